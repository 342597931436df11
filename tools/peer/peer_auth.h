// The authentication answer ("aur") that both server sides of the peer give.
#pragma once

#include <string>

#include "protocol/message_map.h"
#include "tools/peer/peer.h"

struct PeerAuthAnswer {
  std::string cip = "10.9.0.2";
  std::string sip = "10.9.0.1";
  std::string dns;  // absent from "aur" when empty
  std::string ka = "10";
  std::string kat = "60";
  std::string kapf = "1";
  std::string mtu = "1400";
  // A failed "aur" when failFt is not empty ("net" when only --fail-fm is given).
  std::string failFt;
  std::string failFm;

  // --cip --sip --dns --ka --kat --kapf --mtu --fail-ft --fail-fm
  void readOptions(const PeerOptions& options);
  bool refuses() const { return !failFt.empty(); }
  // The "aur" message for a session: the failure, or the tunnel settings under that session id.
  MessageMap answer(const std::string& sessionId) const;
};
