// Flow tables of the proxy transport, ordered from least to most recently active. Device flows
// are keyed by the application's port; local proxy clients by their address and port.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <unordered_map>

class Relay;

// One flow. UDP items use only its relay (context), activeTime and the list position.
struct NatEntry {
  Relay* context = nullptr;  // owned by the item; none after its relay was closed
  uint32_t dstAddress = 0;       // network order
  uint16_t dstPort = 0;          // network order
  time_t activeTime = 0;
  std::list<uint64_t>::iterator position;
};

class NatTable {
 public:
  using Key = uint64_t;
  using Order = std::list<Key>;

  NatEntry* find(Key key);
  // Finds the item, or inserts a zeroed one at the end (most recent) of the list.
  NatEntry& getOrCreate(Key key);
  // Removes the item and its list entry; the caller has dealt with its relay.
  void erase(Key key);
  void moveToEnd(NatEntry& item);
  size_t size() const { return items_.size(); }
  const Order& order() const { return order_; }
  // All items, in no particular order (for the owner's destruction).
  std::unordered_map<Key, NatEntry>& items() { return items_; }

 private:
  std::unordered_map<Key, NatEntry> items_;
  Order order_;
};
