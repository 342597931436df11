#include "proxy/nat_item_map.h"

TqNatItem* TqNatItemMap::find(uint16_t port) {
  auto it = items_.find(port);
  return it == items_.end() ? nullptr : &it->second;
}

TqNatItem& TqNatItemMap::getOrCreate(uint16_t port) {
  auto it = items_.find(port);
  if (it != items_.end()) {
    return it->second;
  }
  TqNatItem& item = items_[port];
  item.position = order_.insert(order_.end(), port);
  return item;
}

void TqNatItemMap::erase(uint16_t port) {
  auto it = items_.find(port);
  if (it == items_.end()) {
    return;
  }
  order_.erase(it->second.position);
  items_.erase(it);
}

void TqNatItemMap::moveToEnd(TqNatItem& item) { order_.splice(order_.end(), order_, item.position); }
