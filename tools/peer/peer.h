// norvane-peer: the VPN server side used by tests, benchmarks and the demo.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

struct event_base;

// Options from the command line: --key value or --key=value; a flag alone has the value "1".
struct PeerOptions {
  std::map<std::string, std::string> values;
  bool has(const std::string& key) const { return values.count(key) != 0; }
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  int getInt(const std::string& key, int fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::atoi(it->second.c_str());
  }
};

// The UDP tunnel side (--udp-port) and the TCP proxy side (--tcp-port); false on a set-up error.
bool startUdpSide(event_base* base, const PeerOptions& options);
bool startTcpSide(event_base* base, const PeerOptions& options);
