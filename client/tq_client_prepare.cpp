// Session preparation: dirty-state check, per-session reset, session key and key block,
// AES contexts, state 100, NAT64 prefix, and the transport for the chosen implementation.
#include <arpa/inet.h>
#include <event2/event.h>

#include <atomic>
#include <cstring>

#include "client/tq_client.h"
#include "nat64/tq_net_ipv6_nat64.h"
#include "proxy/tq_client_proxy.h"
#include "support/clock.h"
#include "support/logger.h"
#include "vpn/tq_client_vpn.h"

namespace {

// Prepares a TqClient session and picks the transport that will carry it. prepare() resets the
// session values, draws and wraps a new key, loads both AES contexts, moves to the prepared state
// and looks up the NAT64 prefix before making the transport. Any failure up to the key wrapping
// returns false, so no transport exists then. This atomic pointer overrides the transport choice
// for the whole process; null means the default.
std::atomic<TqTransportFactory> transportFactory{nullptr};

// Type 0 selects the VPN transport, and every other value the proxy.
std::shared_ptr<TqClientWrapper> defaultTransport(TqClient* client, int implType) {
  if (implType == 0) {
    return std::make_shared<TqClientVpn>(client);
  }
  return std::make_shared<TqClientProxy>(client);
}

// Room for the largest modulus the crypto library accepts, so a misconfigured key can never
// write past the key block.
constexpr size_t kRsaScratchSize = 1024;
// Has to equal the 4 tag bytes plus kRsaBlockSize, or the copies in prepare() would not fit
// exactly.
constexpr size_t kKeyBlockSize = 132;
constexpr size_t kRsaBlockSize = 128;

}  // namespace

// Takes effect at the next prepare(); a transport already made is unaffected. Passing null
// restores the default choice.
void setTransportFactoryForTest(TqTransportFactory factory) { transportFactory.store(factory); }

void TqClient::resetSession() {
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
  // The state is stored directly instead of through switchState(), as this is a reset and not a
  // transition.
  state = StateStopped;
  wasActive = false;
  stateChanged = false;
  transportStarted = false;
}

void TqClient::refuseSession(const char* reason, const char* detail) {
  // The reset has to come first, since it empties the stop texts written next.
  resetSession();
  setStopFields(reason != nullptr ? reason : "", detail != nullptr ? detail : "");
}

bool TqClient::prepare() {
  // A relay or transport still in place means the previous session was not cleaned up, and
  // resetting over it would mix the two.
  if (dnsProxy || transport) {
    switchStateStopped("internal", "dirty state");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(eventBaseLock_);
    // An existing base is kept, so only the first preparation creates one.
    if (eventBase == nullptr) {
      eventBase = event_base_new();
    }
  }
  if (eventBase == nullptr) {
    logError(loggerTqClient, "can not create event base");
    switchStateStopped("internal", "event base failed");
    return false;
  }
  logDebug(loggerTqClient, "prepare core = %s, protocolVersion = %d, implType = %d", kCoreVersion, protocolVersion,
           implType.load());
  resetSession();

  SecureRandom random;
  // Both buffers get their full size first, because the draw and the copies below write into them
  // through raw pointers.
  sessionKey.assign(Tq_CipherKeySize, 0);
  keyBlock.assign(kKeyBlockSize, 0);
  if (random.create() != 0 || random.fill(sessionKey.data(), sessionKey.size()) != 0) {
    logError(loggerTqClient, "can not draw the session key");
    switchStateStopped("internal", "random failed");
    return false;
  }
  memcpy(keyBlock.data(), "OAEP", 4);
  std::vector<uint8_t> scratch(kRsaScratchSize, 0);
  if (rsaEncryptOaep(rsaModulus.c_str(), rsaExponent.c_str(), sessionKey, scratch.data()) != 0) {
    logError(loggerTqClient, "can not wrap the session key");
    switchStateStopped("internal", "rsa encrypt failed");
    return false;
  }
  // The wrapped key follows the tag and fills bytes 4 to 131, the rest of the block.
  memcpy(keyBlock.data() + 4, scratch.data(), kRsaBlockSize);

  // The snapshot copies the address, and the temporary lives until inet_addr returns. Text that is
  // not an IPv4 address gives INADDR_NONE.
  serverIp4 = inet_addr(serverAddressSnapshot().c_str());
  encryptContext->setKeyEnc(sessionKey.data(), 128);
  decryptContext->setKeyDec(sessionKey.data(), 128);
  switchState(StatePrepared);
  // Set after resetSession(), which zeroes it.
  sessionStartTime = clockNow();

  TqNetIpv6Nat64::detect(2000, nullptr);
  // Read after detect() and before the transport is created, so the transport finds the prefix in
  // place.
  serverNat64Prefix = TqNetIpv6Nat64::getPrefix();
  logDebug(loggerTqClient, "prepare serverNat64Prefix = %s", serverNat64Prefix.c_str());

  // Loaded once into a local, so the null check and the call use the same pointer even if it is
  // replaced meanwhile.
  TqTransportFactory factory = transportFactory.load();
  transport = factory != nullptr ? factory(this, implType.load()) : defaultTransport(this, implType.load());
  return true;
}
