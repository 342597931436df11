// Route list generation: include/exclude lines, reserved ranges, server and DNS entries,
// merged and bounded into a list of prefixes "%d.%d.%d.%d/%d".
#pragma once

#include <string>
#include <vector>

class TqRoute {
 public:
  TqRoute();
  ~TqRoute();
  // Clears the object and stores mode (1 include, 2 exclude); always true.
  bool setMode(int mode);
  // Appends line + "\n" to a list: 1 include, 2 exclude, 0 the current mode's list.
  bool addRouteLine(const std::string& line, int selector);
  void setEndpoints(const std::string& serverAddress, const std::vector<std::string>& dnsServers);
  std::vector<std::string> generateRoutes(int limit);
  void clear();

  int mode = 0;
  std::string includeLines;
  std::string excludeLines;
  std::string serverAddress;
  std::vector<std::string> dnsServers;
};

// The process-wide instance.
TqRoute& tqRoute();
