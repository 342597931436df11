// The peer's TCP proxy side: authentication connections ("au" -> "aur", "ping" -> "pong"),
// and relays: a SOCKS5 CONNECT record (or an application's own SOCKS5 request) connects to
// the destination and answers 05 00; an HTTP-proxy request (CONNECT or an absolute-URI GET)
// is answered as an HTTP proxy would; UDP frames are sent as real datagrams and the answers
// framed back.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/mt19937.h"
#include "protocol/server_codec.h"
#include "tools/peer/peer.h"
#include "tools/peer/peer_auth.h"

struct event;
struct event_base;
struct evconnlistener;

// The "aur" answer comes from PeerAuthAnswer.
struct TcpPeerConfig : PeerAuthAnswer {
  std::string listenAddress = "0.0.0.0";
  int port = 0;
  std::string keyPath;
  // Relays: refuse the handshake (with these "ft"/"fm" when not empty), or answer 05 05.
  bool relayRefuse = false;
  std::string relayFt;
  std::string relayFm;
  bool badSocksReply = false;
  // Leave pings unanswered (the connection is held open until the client drops it).
  bool silentPings = false;
  // The "code" of authentication handshake responses (empty: none); the answer in the body
  // decides either way.
  std::string authCode = "200";
  // Log every UDP datagram relayed to its destination.
  bool verbose = false;
};

bool tcpPeerConfigFromOptions(const PeerOptions& options, TcpPeerConfig& config, std::string& error);

class TcpPeer {
 public:
  struct Session {
    std::string id;
    ServerSessionKeys keys;
  };
  struct Counters {
    uint64_t authRequests = 0;
    uint64_t pings = 0;
    uint64_t relays = 0;
    uint64_t refused = 0;
  };
  class Connection;

  TcpPeer(event_base* base, TcpPeerConfig config);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool start();
  uint16_t boundPort() const { return boundPort_; }
  const Counters& counters() const { return counters_; }
  const TcpPeerConfig& config() const { return config_; }
  void setConfig(const TcpPeerConfig& config) { config_ = config; }

  // Internal, used by the connections.
  event_base* base() const { return base_; }
  Session* findSession(const std::string& id);
  Session* openSession(const std::vector<uint8_t>& keyBlock);
  RsaPrivateKey& privateKey() { return privateKey_; }
  Mt19937& generator() { return generator_; }
  Counters& mutableCounters() { return counters_; }
  void release(Connection* connection);

 private:
  static void onAccept(evconnlistener* listener, int fd, sockaddr* address, int length, void* arg);
  static void onReleaseTimer(int, short, void* arg);

  event_base* base_;
  TcpPeerConfig config_;
  RsaPrivateKey privateKey_;
  evconnlistener* listener_ = nullptr;
  event* releaseTimer_ = nullptr;  // hands free allocator memory back, as the service does
  uint16_t boundPort_ = 0;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::set<Connection*> connections_;
  Mt19937 generator_;
  Counters counters_;
  uint64_t nextSession_ = 1;
};

// Frees the TCP side started by startTcpSide (call before the event base is freed).
void stopTcpSide();
