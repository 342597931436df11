/*
 * Pairs a hash map for lookup with a list for age; each item holds its list iterator, so erasing
 * or reordering needs no search.
 */
#include "proxy/nat_item_map.h"

TqNatItem* TqNatItemMap::find(Key key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

TqNatItem& TqNatItemMap::getOrCreate(Key key) {
  auto it = items_.find(key);
  if (it != items_.end()) {
    return it->second;
  }
  TqNatItem& item = items_[key];
  item.position = order_.insert(order_.end(), key);
  return item;
}

void TqNatItemMap::erase(Key key) {
  auto it = items_.find(key);
  if (it == items_.end()) {
    return;
  }
  // Must precede the map erase, which destroys the stored iterator.
  order_.erase(it->second.position);
  items_.erase(it);
}

void TqNatItemMap::moveToEnd(TqNatItem& item) { order_.splice(order_.end(), order_, item.position); }
