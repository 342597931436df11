// Session preparation: dirty-state check, per-session reset, session key and key block,
// AES contexts, state 100, NAT64 prefix, and the transport for the chosen implementation.
#include <arpa/inet.h>
#include <event2/event.h>

#include <cstring>

#include "client/client.h"
#include "nat64/nat64_detector.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {

// Room for the largest modulus the crypto library accepts, so a misconfigured key can never
// write past the key block.
constexpr size_t kRsaScratchSize = 1024;
// The 4-byte "OAEP" tag plus the 128-byte wrapped key.
constexpr size_t kKeyBlockSize = 132;
constexpr size_t kRsaBlockSize = 128;

}  // namespace

// Puts session values back to their defaults but leaves the key material, event base, device and
// transport alone. The keep-alive pair 8 and 40 holds until the server's reply replaces it.
void Client::resetSession() {
  sessionId.clear();
  serverTunnelIp.clear();
  clientTunnelIp.clear();
  clientTunnelIp4 = 0;
  lastRecvTime = 0;
  keepAliveInterval = 8;
  keepAliveTimeout = 40;
  dnsServers.clear();
  setStopFields(std::string(), std::string());
  retriable = false;
  mtu = 0;
  txBytes = 0;
  rxBytes = 0;
  stateTime = 0;
  sessionStartTime = 0;
  // Assigned directly, so no change is flagged and no loop is broken. From here switchState()
  // accepts only StatePrepared as a way out.
  state = StateStopped;
  wasActive = false;
  stateChanged = false;
  transportStarted = false;
}

void Client::refuseSession(const char* reason, const char* detail) {
  resetSession();
  // Set after the reset, which clears both texts and leaves retriable false.
  setStopFields(reason != nullptr ? reason : "", detail != nullptr ? detail : "");
}

bool Client::prepare() {
  // Leftovers of an earlier session block preparation, so clean() has to come first.
  if (dnsRelay || transport) {
    switchStateStopped("internal", "dirty state");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(eventBaseLock_);
    // The base is created once and reused by later sessions; the lock keeps breakLoop() away
    // meanwhile.
    if (eventBase == nullptr) {
      eventBase = event_base_new();
    }
  }
  if (eventBase == nullptr) {
    logError(loggerClient, "can not create event base");
    switchStateStopped("internal", "event base failed");
    return false;
  }
  logDebug(loggerClient, "prepare core = %s, protocolVersion = %d, implType = %d", kCoreVersion, protocolVersion,
           implType.load());
  resetSession();

  SecureRandom random;
  sessionKey.assign(kCipherKeySize, 0);
  keyBlock.assign(kKeyBlockSize, 0);
  if (random.create() != 0 || random.fill(sessionKey.data(), sessionKey.size()) != 0) {
    logError(loggerClient, "can not draw the session key");
    switchStateStopped("internal", "random failed");
    return false;
  }
  // Layout: bytes 0 to 3 hold the tag, bytes 4 to 131 the wrapped key.
  memcpy(keyBlock.data(), "OAEP", 4);
  std::vector<uint8_t> scratch(kRsaScratchSize, 0);
  if (rsaEncryptOaep(rsaModulus.c_str(), rsaExponent.c_str(), sessionKey, scratch.data()) != 0) {
    logError(loggerClient, "can not wrap the session key");
    switchStateStopped("internal", "rsa encrypt failed");
    return false;
  }
  memcpy(keyBlock.data() + 4, scratch.data(), kRsaBlockSize);

  serverIp4 = inet_addr(serverAddressSnapshot().c_str());
  // One session key serves both directions, but each context needs its own key schedule. The 128
  // is in bits.
  encryptContext->setKeyEnc(sessionKey.data(), 128);
  decryptContext->setKeyDec(sessionKey.data(), 128);
  switchState(StatePrepared);
  sessionStartTime = clockNow();

  // Done before the transport is made, so the prefix is already there for it.
  nat64->refresh(2000, nullptr);
  serverNat64Prefix = nat64->prefix();
  logDebug(loggerClient, "prepare serverNat64Prefix = %s", serverNat64Prefix.c_str());

  if (transportFactory) {
    transport = transportFactory(*this, implType.load());
  } else {
    // Preparation still succeeds here; the first runSlice() then stops the session for lack of a
    // transport.
    logError(loggerClient, "prepare without a transport factory");
  }
  return true;
}
