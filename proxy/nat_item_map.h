// Port-keyed flow tables of the proxy transport, ordered from least to most recently active.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <unordered_map>

class EvContext;

// One flow. UDP items use only context, activeTime and the list position.
struct TqNatItem {
  EvContext* context = nullptr;  // owned by the item; none after its context was closed
  uint32_t dstAddress = 0;       // network order
  uint16_t dstPort = 0;          // network order
  time_t activeTime = 0;
  std::list<uint16_t>::iterator position;
};

class TqNatItemMap {
 public:
  using Order = std::list<uint16_t>;

  TqNatItem* find(uint16_t port);
  // Finds the item, or inserts a zeroed one at the end (most recent) of the list.
  TqNatItem& getOrCreate(uint16_t port);
  // Removes the item and its list entry; the caller has dealt with its context.
  void erase(uint16_t port);
  void moveToEnd(TqNatItem& item);
  size_t size() const { return items_.size(); }
  const Order& order() const { return order_; }
  // All items, in no particular order (for the owner's destruction).
  std::unordered_map<uint16_t, TqNatItem>& items() { return items_; }

 private:
  std::unordered_map<uint16_t, TqNatItem> items_;
  Order order_;
};
