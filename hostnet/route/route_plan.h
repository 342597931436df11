// Route list generation: include/exclude lines, reserved ranges, server and DNS entries,
// merged and bounded into a list of prefixes "%d.%d.%d.%d/%d".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RoutePlan {
 public:
  RoutePlan();
  ~RoutePlan();
  // Clears the object and stores mode (1 include, 2 exclude); always true.
  bool setMode(int mode);
  // Appends line + "\n" to a list: 1 include, 2 exclude, 0 the current mode's list.
  bool addRouteLine(const std::string& line, int selector);
  void setEndpoints(const std::string& serverAddress, const std::vector<std::string>& dnsServers);
  std::vector<std::string> generateRoutes(int limit);
  void clear();

  // The settings arrive on the control thread while the session driver generates and clears,
  // so every member function takes this lock. Direct field access is for single-threaded use.
  std::mutex lock;

  int mode = 0;
  std::string includeLines;
  std::string excludeLines;
  std::string serverAddress;
  std::vector<std::string> dnsServers;
};

// The process-wide instance.
RoutePlan& theRoutePlan();

// One route line: "%d.%d.%d.%d/%d", or (when the line holds a blank) an address and a dotted
// netmask separated by the last blank. The address keeps all its bits; only the top `length`
// bits are meant. False for a line that does not scan or whose length is outside 0 to 32.
bool parseRouteLine(const std::string& line, uint32_t& address, int& length);
