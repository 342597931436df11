// Bitwise trie over the IPv4 address space used while a route list is generated. Each slot
// holds a child node or one of two markers: the region goes through the tunnel or it does not.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RoutePrefix {
  uint32_t address;
  int length;
};

class RouteTrie {
 public:
  // Slot values below zero are markers; values from zero up are node indices.
  static constexpr int32_t routedMark = -1;
  static constexpr int32_t unroutedMark = -2;

  // Insertions from now on write "not routed"; creates the root (all routed) if there is none.
  void writeUnrouted();
  // Insertions from now on write "routed"; creates the root (all unrouted) if there is none.
  void writeRouted();

  // Inserts one prefix with the current write marker. A length above 32 is ignored.
  void insert(uint32_t address, int length);
  // Splits text at "\n" and inserts every line that is not empty or a comment and that parses.
  void insertLines(const std::string& text);
  // Parses and inserts one line; valid lines inserted as "not routed" are kept as protected.
  // False when it does not parse.
  bool insertProtected(const std::string& line);
  // Parses and inserts one line; its prefix in `out`. False when it does not parse.
  bool insertLine(const std::string& line, RoutePrefix* out = nullptr);

  // Addresses inside which the emission walk always follows the trie down to exact boundaries,
  // besides the protected prefixes (used for the DNS servers' host routes).
  void addExactAddress(uint32_t address) { exactAddresses_.push_back(address); }

  // Depth-first emission for prefix limit P. Stops and returns false as soon as more than
  // `maxCount` prefixes have come out.
  bool emit(int prefixLimit, size_t maxCount, std::vector<RoutePrefix>& out);

  uint64_t processed() const { return processed_; }
  const std::vector<std::pair<int, uint32_t>>& protectedPrefixes() const { return protected_; }
  // Nodes currently allocated (root included); for tests and memory bounds.
  size_t liveNodes() const { return nodes_.size() - free_.size(); }

 private:
  struct Node {
    int32_t slot[2];
  };

  int32_t allocNode(int32_t fill);
  void freeSlot(int32_t slot);
  bool mustDescend(uint32_t prefix, int length) const;
  bool emitNode(int32_t node, uint32_t address, int depth, int prefixLimit, size_t maxCount,
                std::vector<RoutePrefix>& out) const;

  std::vector<Node> nodes_;
  std::vector<int32_t> free_;
  int32_t root_ = -1;
  uint64_t processed_ = 0;
  int32_t writeMark_ = routedMark;
  int32_t otherMark_ = unroutedMark;
  std::vector<std::pair<int, uint32_t>> protected_;
  std::vector<uint32_t> exactAddresses_;
  std::vector<uint32_t> descendBases_;  // protected bases and exact addresses, sorted, for emission
};
