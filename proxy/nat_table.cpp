/*
 * Looks flows up by hash and keeps their keys in an age-ordered list, tied together by each
 * entry's position.
 */
#include "proxy/nat_table.h"

NatEntry* NatTable::find(Key key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

NatEntry& NatTable::getOrCreate(Key key) {
  auto it = items_.find(key);
  if (it != items_.end()) {
    return it->second;
  }
  NatEntry& item = items_[key];
  item.position = order_.insert(order_.end(), key);
  return item;
}

void NatTable::erase(Key key) {
  auto it = items_.find(key);
  if (it == items_.end()) {
    return;
  }
  order_.erase(it->second.position);
  items_.erase(it);
}

// Splicing relinks the node without copying, so position stays valid.
void NatTable::moveToEnd(NatEntry& item) { order_.splice(order_.end(), order_, item.position); }
