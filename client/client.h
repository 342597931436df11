// The one process-wide client object: settings, device identity, session key material,
// the session values from the server, the event base and the active transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/transport.h"
#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device.h"
#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"

struct event_base;
struct event;
class DnsRelay;

enum ClientState : int {
  StateStopped = 0,
  StatePrepared = 100,
  StateUpgrading = 101,
  StateAuthenticating = 102,
  StateConnected = 200,
};

// What the status line reports, copied under the stop-field lock.
struct ClientStatus {
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  int state = 0;
  bool retriable = false;
  std::string stopReason;
  std::string stopDetail;
};

extern const char* const kCoreVersion;  // "20241105-1"

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // State machine and stop rules.
  void switchState(int newState);
  void switchStateStopped(const char* reason, const char* detail);
  int getState() const { return state.load(); }
  void clean();
  void addTxBytes(size_t n) { txBytes.fetch_add(static_cast<int64_t>(n)); }
  void addRxBytes(size_t n) { rxBytes.fetch_add(static_cast<int64_t>(n)); }
  ClientStatus statusSnapshot() const;
  std::string getStopReason() const;
  std::string getStopDetail() const;

  // Session preparation.
  bool prepare();
  void resetSession();
  // A session that may not run at all: a fresh, stopped session record that carries the reason
  // and detail (a final reason, so the application does not retry). No session may be running.
  void refuseSession(const char* reason, const char* detail);

  // Authentication vocabulary.
  MessageMap buildAuthRequest();
  MessageMap buildPing();
  void handleAuthResponse(MessageMap map);

  // Device attachment, event-loop slices, DNS proxy.
  bool attachDev(const TunDevPtr& handle);
  void runSlice(int seconds);
  bool launchDnsProxy(const char* address);

  // Fields, in the documented order.
  // state, stateChanged, stateTime and wasActive are also written by a stop from the control
  // thread, hence atomic.
  std::atomic<int> state{0};
  std::atomic<bool> stateChanged{false};
  bool transportStarted = false;
  int protocolVersion = 2;
  std::string serverNat64Prefix;
  std::string serverAddress;
  std::atomic<int> serverPort{0};
  std::atomic<int> implType{0};
  std::string userName;
  std::string password;
  std::string clientUniqueId;
  std::string clientExtra;
  std::string clientSite;
  std::string clientVersion;
  std::string platformName;
  std::string deviceModel;
  std::string osVersion;
  std::string osDeviceIdMap;
  std::string rsaModulus;
  std::string rsaExponent;
  std::atomic<bool> networkLock{false};
  // "blockIpv6": -1 never sent (the default for the implementation and route mode), 0 off, 1 on.
  std::atomic<int> blockIpv6{-1};
  event_base* eventBase = nullptr;
  Mt19937 randomGenerator;
  TunDevPtr tunDev;
  event* devEvent = nullptr;
  // Frames read from the device and the packets split out of them; made by attachDev.
  std::unique_ptr<TunReadBatch> devBatch;
  uint32_t serverIp4 = 0;
  int mtu = 0;
  std::vector<uint8_t> sessionKey;
  std::unique_ptr<AesContext> encryptContext;
  std::unique_ptr<AesContext> decryptContext;
  std::vector<uint8_t> keyBlock;
  std::atomic<time_t> stateTime{0};
  time_t sessionStartTime = 0;
  std::atomic<bool> wasActive{false};
  std::string sessionId;
  std::string serverTunnelIp;
  std::string clientTunnelIp;
  uint32_t clientTunnelIp4 = 0;
  time_t lastRecvTime = 0;
  int keepAliveInterval = 0;
  int keepAliveTimeout = 0;
  int keepAliveFactor = 1;
  std::vector<std::string> dnsServers;
  std::atomic<bool> retriable{false};
  std::atomic<int64_t> txBytes{0};
  std::atomic<int64_t> rxBytes{0};
  std::shared_ptr<DnsRelay> dnsProxy;
  std::shared_ptr<Transport> transport;

  // Guards the text settings: the control thread writes them, the driver thread reads them
  // (a line may arrive while a session runs).
  mutable std::mutex settingsLock;
  // serverAddress as it stands now, read under settingsLock.
  std::string serverAddressSnapshot() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return serverAddress;
  }

 private:
  // Guards eventBase against the control thread breaking the loop while preparation creates it.
  mutable std::mutex eventBaseLock_;
  // Guards stopReason and stopDetail, which the status line reads from the control thread.
  mutable std::mutex stopLock_;
  std::string stopReason_;
  std::string stopDetail_;
  void setStopFields(const std::string& reason, const std::string& detail);
  void breakLoop();
};

// The process-wide instance.
Client& theClient();

// Creates the transport for implType (0: the tunnel, otherwise the proxy). Replaceable so tests
// can run the client with a transport of their own; nullptr restores the default.
using TransportFactory = std::shared_ptr<Transport> (*)(Client* client, int implType);
void setTransportFactoryForTest(TransportFactory factory);

// Pass length and the pause after a failed transport start of runSlice, in milliseconds
// (2000 and 1000). For tests; 0 restores the default.
void setSliceTimingForTest(int passMs, int startPauseMs);
