/*
 * Keeps a map of the IPv4 space in which every region is routed or not, and reads it back as a
 * list of prefixes. The first write call fixes the default for the whole space; each insertion
 * then overwrites its region with the current marker, so the order of insertions decides overlaps.
 * Nodes live in one vector, refer to each other by index and are recycled through a free list.
 * Emission walks the tree without changing it, so it can be repeated with different limits.
 */
#include "hostnet/route/route_trie.h"

#include <algorithm>
#include <cstring>

#include "hostnet/route/route_plan.h"

namespace {

bool isTrimmable(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Both halves get the same marker, so splitting a region does not change its meaning. The vector
// may grow here, which invalidates references into nodes_; callers store the returned index
// afterwards.
int32_t RouteTrie::allocNode(int32_t fill) {
  int32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<int32_t>(nodes_.size());
    nodes_.push_back(Node{});
  }
  nodes_[index].slot[0] = fill;
  nodes_[index].slot[1] = fill;
  return index;
}

void RouteTrie::freeSlot(int32_t slot) {
  if (slot < 0) {
    return;
  }
  // Iterative: a subtree is at most 32 levels deep, but may be wide.
  std::vector<int32_t> stack;
  stack.push_back(slot);
  while (!stack.empty()) {
    int32_t node = stack.back();
    stack.pop_back();
    for (int32_t child : nodes_[node].slot) {
      if (child >= 0) {
        stack.push_back(child);
      }
    }
    // The node's slots have been read by now, and nothing is allocated during the walk that could
    // reuse it.
    free_.push_back(node);
  }
}

void RouteTrie::writeUnrouted() {
  writeMark_ = unroutedMark;
  otherMark_ = routedMark;
  // Only the first of the two write calls creates the root; later ones just switch the marker.
  if (root_ < 0) {
    root_ = allocNode(routedMark);
  }
}

void RouteTrie::writeRouted() {
  writeMark_ = routedMark;
  otherMark_ = unroutedMark;
  if (root_ < 0) {
    root_ = allocNode(unroutedMark);
  }
}

void RouteTrie::insert(uint32_t address, int length) {
  if (static_cast<unsigned>(length) > 32u) {
    return;
  }
  if (root_ < 0) {
    // No direction chosen yet: the default is the opposite of what is written.
    root_ = allocNode(otherMark_);
  }
  // Counts insertions that change nothing as well; generateRoutes chooses its first prefix limit
  // from this number.
  ++processed_;
  // The root has no parent slot that could hold a marker, so the whole space is written as its two
  // halves.
  if (length == 0) {
    freeSlot(nodes_[root_].slot[0]);
    freeSlot(nodes_[root_].slot[1]);
    nodes_[root_].slot[0] = writeMark_;
    nodes_[root_].slot[1] = writeMark_;
    return;
  }
  // path[i] is the node reached through bit i; it sits at depth i + 1.
  int32_t path[32];
  int32_t current = root_;
  for (int i = 0; i < length - 1; ++i) {
    int bit = (address >> (31 - i)) & 1u;
    int32_t slot = nodes_[current].slot[bit];
    // A larger region already carries this marker, so the prefix adds nothing.
    if (slot == writeMark_) {
      return;
    }
    // Split the region: both halves keep the old marker and only the path to the prefix is
    // followed further.
    if (slot == otherMark_) {
      slot = allocNode(otherMark_);
      nodes_[current].slot[bit] = slot;
    }
    current = slot;
    path[i] = current;
  }
  int lastBit = (address >> (31 - (length - 1))) & 1u;
  int32_t& last = nodes_[current].slot[lastBit];
  if (last == writeMark_) {
    return;
  }
  // The old subtree is released after its slot is overwritten. The reference stays valid because
  // freeSlot does not resize nodes_.
  int32_t old = last;
  last = writeMark_;
  freeSlot(old);
  // Merge upwards while a node has become uniform; the root stays.
  for (int i = length - 2; i >= 0; --i) {
    int32_t node = path[i];
    if (nodes_[node].slot[0] != writeMark_ || nodes_[node].slot[1] != writeMark_) {
      break;
    }
    int32_t parent = i > 0 ? path[i - 1] : root_;
    int bit = (address >> (31 - i)) & 1u;
    nodes_[parent].slot[bit] = writeMark_;
    free_.push_back(node);
  }
}

bool RouteTrie::insertLine(const std::string& line, RoutePrefix* out) {
  uint32_t address;
  int length;
  if (!parseRouteLine(line, address, length)) {
    return false;
  }
  insert(address, length);
  if (out != nullptr) {
    out->address = address;
    out->length = length;
  }
  return true;
}

void RouteTrie::insertLines(const std::string& text) {
  size_t start = 0;
  // The comparison includes the end of the text, so a last line without a newline is handled;
  // start then moves past the end and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    // Trim only to decide whether the piece is blank or a comment; the piece is parsed as received.
    size_t b = start;
    size_t e = end;
    while (b < e && isTrimmable(static_cast<unsigned char>(text[b]))) {
      ++b;
    }
    while (e > b && isTrimmable(static_cast<unsigned char>(text[e - 1]))) {
      --e;
    }
    if (b < e && text[b] != '#') {
      insertLine(text.substr(start, end - start));
    }
    start = end + 1;
  }
}

bool RouteTrie::insertProtected(const std::string& line) {
  RoutePrefix prefix;
  if (!insertLine(line, &prefix)) {
    return false;
  }
  if (writeMark_ == unroutedMark) {
    uint32_t mask = prefix.length == 0 ? 0 : (prefix.length >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix.length));
    protected_.emplace_back(prefix.length, prefix.address & mask);
  }
  return true;
}

bool RouteTrie::mustDescend(uint32_t prefix, int length) const {
  // Is any protected or exact base address inside [prefix, prefix + size - 1]?
  uint32_t mask = length >= 32 ? 0xffffffffu : ~(0xffffffffu >> length);
  uint32_t first = prefix & mask;
  uint32_t last = first | ~mask;
  auto it = std::lower_bound(descendBases_.begin(), descendBases_.end(), first);
  return it != descendBases_.end() && *it <= last;
}

// The node covers address/depth and each child is one bit longer. Visiting bit 0 first puts the
// prefixes out in ascending address order.
bool RouteTrie::emitNode(int32_t node, uint32_t address, int depth, int prefixLimit, size_t maxCount,
                         std::vector<RoutePrefix>& out) const {
  for (int bit = 0; bit < 2; ++bit) {
    uint32_t child = bit ? (address | (0x80000000u >> depth)) : address;
    int length = depth + 1;
    int32_t slot = nodes_[node].slot[bit];
    if (slot == unroutedMark) {
      continue;
    }
    // A mixed region is followed below the limit only while it holds a protected or exact base.
    // With limit 8, a mixed /8 without one comes out as a single routed /8, including its unrouted
    // parts.
    if (slot >= 0 && (length < prefixLimit || mustDescend(child, length))) {
      if (!emitNode(slot, child, depth + 1, prefixLimit, maxCount, out)) {
        return false;
      }
      continue;
    }
    // Routed, or a mixed region merged whole at the prefix limit.
    out.push_back(RoutePrefix{child, length});
    if (out.size() > maxCount) {
      return false;
    }
  }
  return true;
}

// The bases are gathered again on each call, so additions since the last one count. When it
// returns false, out holds an incomplete list; without a root it succeeds with an empty one.
bool RouteTrie::emit(int prefixLimit, size_t maxCount, std::vector<RoutePrefix>& out) {
  out.clear();
  descendBases_.clear();
  for (const auto& p : protected_) {
    descendBases_.push_back(p.second);
  }
  descendBases_.insert(descendBases_.end(), exactAddresses_.begin(), exactAddresses_.end());
  std::sort(descendBases_.begin(), descendBases_.end());
  if (root_ < 0) {
    return true;
  }
  return emitNode(root_, 0, 0, prefixLimit, maxCount, out);
}
