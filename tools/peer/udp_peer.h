// The peer's UDP tunnel side: opens sessions from "OPV2" datagrams, answers "ob", "au", "ping",
// can end a session with "off" or fall silent, and forwards tunnelled packets to a tun device.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/udp/udp_batch.h"
#include "hostnet/udp/udp_send_queue.h"
#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"
#include "protocol/server_codec.h"
#include "tools/peer/peer.h"
#include "tools/peer/peer_auth.h"

struct event_base;
struct event;


// The "aur" answer comes from PeerAuthAnswer.
struct UdpPeerConfig : PeerAuthAnswer {
  std::string listenAddress = "0.0.0.0";
  int port = 0;  // 0: a system-chosen port (tests)
  std::string keyPath;
  // "off" this many seconds after a successful "aur" (-1: never).
  int offAfter = -1;
  std::string offFt = "session.kick";
  std::string offFm = "kicked by the server";
  // Stop answering this many seconds after a successful "aur" (-1: never), or at once.
  int silentAfter = -1;
  bool silent = false;
  // Tunnel packets: a tun device of this name (empty: none); packets to clients as NetPkt commands.
  std::string tunName;
  bool netPktCommands = false;
  bool verbose = false;  // one log line per datagram
  // Without a tun device: keep every tunnelled packet (the first 4096) for tests to compare.
  bool recordPackets = false;
  // Sessions kept at most, and dropped after this long without a datagram.
  size_t maxSessions = 1024;
  int idleSeconds = 600;
};

// Reads the UDP side's options (--listen, --udp-port, --key, --cip, --sip, --dns, --ka, --kat,
// --kapf, --mtu, --fail-ft, --fail-fm, --off-after, --off-ft, --off-fm, --silent-after,
// --silent, --tun [NAME], --netpkt). False with a message in error when a value is unusable.
bool udpPeerConfigFromOptions(const PeerOptions& options, UdpPeerConfig& config, std::string& error);

class UdpPeer {
 public:
  struct Session {
    std::string id;
    struct sockaddr_storage address;
    socklen_t addressLength = 0;
    std::vector<uint8_t> sessionKey;
    ServerSessionKeys keys;
    Mt19937 generator;
    bool authenticated = false;
    bool connected = false;  // "con" seen
    bool silent = false;
    bool offSent = false;
    time_t authTime = 0;
    time_t lastSeen = 0;
  };

  struct Counters {
    uint64_t openings = 0;       // opening datagrams accepted
    uint64_t authRequests = 0;   // "au" received
    uint64_t pings = 0;          // "ping" received
    uint64_t pongs = 0;          // "pong" received
    uint64_t cons = 0;           // "con" received
    uint64_t offsReceived = 0;   // "off" received
    uint64_t offsSent = 0;
    uint64_t packetsIn = 0;      // tunnelled packets from clients
    uint64_t packetsOut = 0;     // packets sent to clients
    uint64_t dropped = 0;        // datagrams dropped (garbage, unknown session, wrong source)
    uint64_t coalescedReceives = 0;  // receives that handed over a run of datagrams at once
  };

  UdpPeer(event_base* base, UdpPeerConfig config);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Loads the key, binds the socket, opens the tun device. False (logged) on any failure.
  bool start();
  void stop();
  uint16_t boundPort() const { return boundPort_; }

  // Periodic work (off-after, silent-after, idle sessions); run every second by a timer.
  void tick();
  // Control message to a session (the "off" of a test, for instance).
  void sendControl(Session& session, const MessageMap& message);
  // An IP packet to a session, raw or as a NetPkt command.
  void sendPacket(Session& session, const uint8_t* packet, size_t length, bool asCommand);
  // Packets sent between these two go out in one batch, as those of one tun wake-up do.
  void beginPacketBatch() { batching_ = true; }
  void endPacketBatch();
  // A datagram as it stands to a session's address.
  void sendRaw(const Session& session, const std::vector<uint8_t>& datagram);

  void setSilent(bool silent) { config_.silent = silent; }
  Session* findSession(const std::string& id);
  Session* latestSession();
  size_t sessionCount() const { return sessions_.size(); }
  const Counters& counters() const { return counters_; }
  // The last packet a client tunnelled (tests without a tun device).
  const std::vector<uint8_t>& lastPacket() const { return lastPacket_; }
  std::vector<std::vector<uint8_t>>& recordedPackets() { return recordedPackets_; }
  const UdpPeerConfig& config() const { return config_; }

  void onDatagram();
  void onTunReadable();

 private:
  void handleDatagram(uint8_t* data, size_t length, const struct sockaddr_storage& source, socklen_t sourceLength);
  void handleOpening(const OpenedObscurePacket& opened, const struct sockaddr_storage& source, socklen_t length);
  void handleControl(Session& session, const MessageMap& message);
  void deliverToTun(const uint8_t* packet, size_t length);
  void flushPackets();
  std::string newSessionId();

  event_base* base_;
  UdpPeerConfig config_;
  RsaPrivateKey privateKey_;
  int socketFd_ = -1;
  int tunFd_ = -1;
  uint16_t boundPort_ = 0;
  event* readEvent_ = nullptr;
  event* tunEvent_ = nullptr;
  event* tickEvent_ = nullptr;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::string latestSessionId_;
  Counters counters_;
  Mt19937 generator_;
  std::vector<uint8_t> receiveBuffer_;
  std::vector<UdpMessage> receiveMessages_;
  std::vector<uint8_t> sendBuffer_;
  // Packets from the tun device are framed into this queue, back to back, and sent in one batch
  // per wake-up (runs of equal datagrams as one buffer where the system segments).
  UdpSendQueue packetQueue_;
  bool batching_ = false;
  std::unique_ptr<TunReadBatch> tunBatch_;
  // Packets for the tun device from one receive batch, written (coalesced) at its end.
  TunWriteBatch tunWrites_;
  bool receiving_ = false;
  uint32_t clientAddress_ = 0;  // config_.cip, network order (0: not an IPv4 address)
  std::vector<uint8_t> lastPacket_;
  std::vector<std::vector<uint8_t>> recordedPackets_;
};

// Ends the UDP side started by startUdpSide (before the event base is freed).
void stopUdpSide();
