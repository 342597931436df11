/*
 * Builds the "aur" answer from the command line's options: a refusal when a failure type is set,
 * otherwise the tunnel settings.
 */
#include "tools/peer/peer_auth.h"

void PeerAuthAnswer::readOptions(const PeerOptions& options) {
  cip = options.get("cip", cip);
  sip = options.get("sip", sip);
  dns = options.get("dns", dns);
  ka = options.get("ka", ka);
  kat = options.get("kat", kat);
  kapf = options.get("kapf", kapf);
  mtu = options.get("mtu", mtu);
  failFt = options.get("fail-ft", failFt);
  failFm = options.get("fail-fm", failFm);
  // Only failFt decides whether the answer refuses, so a failure text without a type would have no
  // effect; "net" makes it count.
  if (failFt.empty() && options.has("fail-fm")) {
    failFt = "net";
  }
}

MessageMap PeerAuthAnswer::answer(const std::string& sessionId) const {
  if (refuses()) {
    return MessageMap{{"c", "aur"}, {"r", "fail"}, {"ft", failFt}, {"fm", failFm}};
  }
  MessageMap map{{"c", "aur"}, {"r", "ok"},     {"sid", sessionId}, {"sip", sip}, {"cip", cip},
                 {"ka", ka},   {"kat", kat},    {"kapf", kapf},     {"mtu", mtu}};
  if (!dns.empty()) {
    map["dns"] = dns;
  }
  return map;
}
