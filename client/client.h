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

struct event;
class DnsRelay;
class Nat64Detector;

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

// Pass length and the pause after a failed transport start of runSlice, in milliseconds. Tests
// shorten them; a session of the service keeps these.
struct SliceTiming {
  int passMs = 2000;
  int startPauseMs = 1000;
};

class Client final : public TransportHost {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // State machine and stop rules.
  void switchState(int newState) override;
  void switchStateStopped(const char* reason, const char* detail);
  void stop(const char* reason, const char* detail) override { switchStateStopped(reason, detail); }
  void clean();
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
  MessageMap buildAuthRequest() override;
  MessageMap buildPing() override;
  void handleAuthResponse(MessageMap map) override;

  // Device attachment, event-loop slices, DNS relay.
  bool attachDev(const TunDevPtr& handle);
  void runSlice(int seconds);
  bool launchDnsRelay(const char* address);

  // Fields beside the session values of TransportHost.
  // stateChanged and wasActive are also written by a stop from the control thread, hence atomic.
  std::atomic<bool> stateChanged{false};
  bool transportStarted = false;
  std::string serverAddress;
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
  event* devEvent = nullptr;
  int mtu = 0;
  std::vector<uint8_t> sessionKey;
  std::atomic<bool> wasActive{false};
  std::vector<std::string> dnsServers;
  std::atomic<bool> retriable{false};
  std::shared_ptr<DnsRelay> dnsRelay;
  std::shared_ptr<Transport> transport;
  // Makes the transport at preparation; set by the client's owner. Without one the session
  // stops at its first slice ("internal", "no transport").
  TransportFactory transportFactory;
  SliceTiming sliceTiming;
  // The NAT64 detector preparation asks; the process's own unless the owner gives another.
  Nat64Detector* nat64;

  // Guards the text settings: the control thread writes them, the driver thread reads them
  // (a line may arrive while a session runs).
  mutable std::mutex settingsLock;
  // serverAddress as it stands now, read under settingsLock.
  std::string serverAddressSnapshot() const override {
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
