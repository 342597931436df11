// A session's transport (the packet tunnel or the proxy) and what it may use of the session
// that runs it. Transports include nothing else from client/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device.h"
#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"

struct event_base;

enum ClientState : int {
  StateStopped = 0,
  StatePrepared = 100,
  StateUpgrading = 101,
  StateAuthenticating = 102,
  StateConnected = 200,
};

// The session as its transport sees it. The values are plain fields, read and written on the
// driver thread without a call in between (the data paths touch several per packet); the state
// and the byte counters are atomic because the control thread reads them. What needs the
// session's own rules (state changes, stops, the authentication vocabulary) is virtual: a
// transport calls it per exchange, never per packet.
class TransportHost {
 public:
  virtual ~TransportHost() = default;

  // Moves the session to newState (a stopped session is only left through preparation).
  virtual void switchState(int newState) = 0;
  // Ends the session with a reason word and a detail for the status line.
  virtual void stop(const char* reason, const char* detail) = 0;
  // The server address as the control channel set it.
  virtual std::string serverAddressSnapshot() const = 0;
  // The authentication vocabulary: the "au" request, the proxy transport's "ping", and the
  // server's "aur" applied to the session values below.
  virtual MessageMap buildAuthRequest() = 0;
  virtual MessageMap buildPing() = 0;
  virtual void handleAuthResponse(MessageMap map) = 0;

  int getState() const { return state.load(); }
  void addTxBytes(size_t n) { txBytes.fetch_add(static_cast<int64_t>(n)); }
  void addRxBytes(size_t n) { rxBytes.fetch_add(static_cast<int64_t>(n)); }

  // Written by a stop from the control thread too, hence atomic.
  std::atomic<int> state{0};
  std::atomic<time_t> stateTime{0};
  std::atomic<int64_t> txBytes{0};
  std::atomic<int64_t> rxBytes{0};

  // The loop every socket and timer of the session runs on, and the device with its batch.
  event_base* eventBase = nullptr;
  TunDevPtr tunDev;
  // Frames read from the device and the packets split out of them; made by attachDev.
  std::unique_ptr<TunReadBatch> devBatch;

  // Key material and randomness.
  Mt19937 randomGenerator;
  std::vector<uint8_t> keyBlock;
  std::unique_ptr<AesContext> encryptContext{new AesContext(AesUse::Datagrams)};
  std::unique_ptr<AesContext> decryptContext{new AesContext(AesUse::Datagrams)};

  // Session values: the server, and what the server sent.
  int protocolVersion = 2;
  std::string serverNat64Prefix;
  std::atomic<int> serverPort{0};
  uint32_t serverIp4 = 0;
  std::string sessionId;
  std::string serverTunnelIp;
  std::string clientTunnelIp;
  uint32_t clientTunnelIp4 = 0;
  time_t sessionStartTime = 0;
  time_t lastRecvTime = 0;
  int keepAliveInterval = 0;
  int keepAliveTimeout = 0;
  int keepAliveFactor = 1;
};

class Transport {
 public:
  explicit Transport(TransportHost& owner) : host(owner) {}
  virtual void devInput(const uint8_t* packet, size_t length) = 0;
  virtual void onTimer() = 0;
  virtual bool startTransport() = 0;
  virtual void implClean() = 0;
  virtual void onDevReady() = 0;
  virtual void sendOff() = 0;
  // The server's "aur" was accepted and the session is connected.
  virtual void onAuthenticated() {}
  // The device pump brackets the packets of one wake-up with these, so a transport may gather
  // its output and send it at the end. devInput outside a bracket sends at once.
  // A frame from a device with offloads, whole: the virtio-net header, then the packet (a TCP
  // super-packet of up to 64 KiB, or a packet whose checksum is left to the receiver). The
  // transport may rewrite it in place. False leaves it to the pump, which splits it into plain
  // packets for devInput.
  virtual bool devInputFrame(uint8_t* /*frame*/, size_t /*length*/) { return false; }
  virtual void devBatchBegin() {}
  virtual void devBatchEnd() {}
  virtual ~Transport() = default;

  TransportHost& host;
};

// Makes the transport of an implementation (0: the packet tunnel, otherwise the proxy) for a
// session. The session's owner hands one to the client.
using TransportFactory = std::function<std::shared_ptr<Transport>(TransportHost& host, int implType)>;
