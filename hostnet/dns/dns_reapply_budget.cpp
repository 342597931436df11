/*
 * Queues the times of granted re-applies, oldest first; refused calls are not queued, so a pause
 * ends once the oldest grant is 60000 ms old.
 */
#include "hostnet/dns/dns_reapply_budget.h"

DnsReapplyBudget::Verdict DnsReapplyBudget::take(int64_t nowMs) {
  while (!recent_.empty() && nowMs - recent_.front() >= kWindowMs) {
    recent_.pop_front();
  }
  if (recent_.size() >= static_cast<size_t>(kMaxReapplies)) {
    if (warned_) {
      return Verdict::Paused;
    }
    warned_ = true;
    return Verdict::PausedWarn;
  }
  warned_ = false;
  recent_.push_back(nowMs);
  return Verdict::Reapply;
}

void DnsReapplyBudget::reset() {
  recent_.clear();
  warned_ = false;
}
