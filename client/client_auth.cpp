// The authentication vocabulary shared by both transports: the "au" request, the proxy
// transport's ping, and applying the server's "aur".
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

#include "client/client.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"

namespace {

// Tunnel addresses end up in host commands: anything but letters, digits, ':' and '.' turns the
// whole value into 0.0.0.0.
std::string checkedAddress(const std::string& value) {
  for (unsigned char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.';
    if (!ok) {
      return "0.0.0.0";
    }
  }
  return value;
}

std::string nowText() { return toDecimal(static_cast<int64_t>(clockNow())); }

}  // namespace

MessageMap Client::buildAuthRequest() {
  MessageMap map;
  {
    // The settings are copied under one lock, so a line arriving from the control thread cannot
    // leave the request half old and half new.
    std::lock_guard<std::mutex> guard(settingsLock);
    map["t"] = nowText();
    map["c"] = "au";
    map["u"] = userName;
    map["p"] = password;
    map["cuid"] = clientUniqueId;
    map["cseid"] = "";
    map["st"] = clientSite;
    map["v"] = clientVersion;
    map["cv"] = kCoreVersion;
    map["osp"] = platformName;
    map["osd"] = deviceModel;
    map["osv"] = osVersion;
    map["dim"] = osDeviceIdMap;
    map["peip"] = "";
    map["ce"] = clientExtra;
  }
  // An empty map tells the caller there is no request to send. A missing "cuid" below is only
  // logged.
  if (map["dim"].empty()) {
    logError(loggerClient, "empty client 'dim', can not connect to server");
    return MessageMap();
  }
  if (map["cuid"].empty()) {
    logError(loggerClient, "empty client unique id, this may cause vpn connection broken by mistake online kick");
  }
  // The service has no sysenv identifier.
  logError(loggerClient, "empty client sysenv id, this may cause vpn connection broken by mistake online kick");
  return map;
}

// The "sid" comes from the last accepted reply and is empty until handleAuthResponse() has stored
// one.
MessageMap Client::buildPing() {
  MessageMap map;
  map["t"] = nowText();
  map["c"] = "ping";
  map["sid"] = sessionId;
  return map;
}

void Client::handleAuthResponse(MessageMap map) {
  if (state.load() == StateConnected) {
    logDebug(loggerClient, "duplicated aur packet");
  }
  // Looking up a missing key yields an empty text, so a reply without "r" counts as refused.
  if (map["r"] != "ok") {
    std::string reason = map["ft"];
    if (reason.empty()) {
      // A refusal without a reason becomes "net", which switchStateStopped() treats as retriable.
      reason = "net";
    }
    switchStateStopped(reason.c_str(), map["fm"].c_str());
    return;
  }
  sessionId = map["sid"];
  serverTunnelIp = checkedAddress(map["sip"]);
  clientTunnelIp = checkedAddress(map["cip"]);
  // inet_addr gives network byte order, and INADDR_NONE for text that is not IPv4, such as an IPv6
  // address.
  clientTunnelIp4 = inet_addr(clientTunnelIp.c_str());

  dnsServers.clear();
  auto dns = map.find("dns");
  if (dns != map.end()) {
    std::vector<std::string> pieces = split(dns->second, ",");
    // A list whose first entry is empty is ignored whole; later empty entries are kept as they
    // are.
    if (!pieces.empty() && !pieces[0].empty()) {
      for (const std::string& piece : pieces) {
        dnsServers.push_back(piece.empty() ? piece : checkedAddress(piece));
      }
    }
  }

  // A missing or non-numeric value reads as 0, so anything up to 4 is raised to 5.
  keepAliveInterval = atoi(map["ka"].c_str());
  if (keepAliveInterval <= 4) {
    keepAliveInterval = 5;
  }
  keepAliveTimeout = atoi(map["kat"].c_str());
  // In 64 bits: a huge interval must not overflow the product.
  int64_t minimumTimeout = 3 * static_cast<int64_t>(keepAliveInterval);
  // The timeout spans at least three intervals: with "ka" 10 and "kat" 20 it becomes 30. An
  // interval of 1000000000 would need 3000000000, which is cut to INT32_MAX.
  if (keepAliveTimeout < minimumTimeout) {
    keepAliveTimeout = minimumTimeout > INT32_MAX ? INT32_MAX : static_cast<int>(minimumTimeout);
  }
  keepAliveFactor = atoi(map["kapf"].c_str());
  if (keepAliveFactor <= 0) {
    keepAliveFactor = 1;
  }
  mtu = atoi(map["mtu"].c_str());
  // Accepts 577 to 1491; a missing value or 1500 falls back to 1360.
  if (mtu < 577 || mtu > 1491) {
    mtu = 1360;
  }

  // The session values are in place before the state changes, because the change breaks the loop
  // and others may act on it. The transport is told last.
  switchState(StateConnected);

  if (transport) {
    transport->onAuthenticated();
  }
}
