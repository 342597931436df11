// The bound on how often a rewritten DNS override is put back.
#include <gtest/gtest.h>

#include "hostnet/dns/dns_reapply_budget.h"

using Verdict = DnsReapplyBudget::Verdict;

TEST(DnsReapplyBudget, SlidingWindowWithOneWarningPerPause) {
  DnsReapplyBudget budget;
  static_assert(DnsReapplyBudget::kMaxReapplies == 5, "the table below spells out five");
  struct Step {
    int64_t at;
    Verdict expected;
  } steps[] = {
      {0, Verdict::Reapply},        {1000, Verdict::Reapply},    {2000, Verdict::Reapply},
      {3000, Verdict::Reapply},     {4000, Verdict::Reapply},    {5000, Verdict::PausedWarn},
      {30000, Verdict::Paused},     {59999, Verdict::Paused},
      {60000, Verdict::Reapply},    // the one at 0 has left the window
      {60001, Verdict::PausedWarn}, // a new pause warns again
      {61000, Verdict::Reapply},    // the one at 1000 has left
  };
  for (const Step& s : steps) {
    EXPECT_EQ(budget.take(s.at), s.expected) << "at " << s.at;
  }
  budget.reset();
  EXPECT_EQ(budget.take(61001), Verdict::Reapply);
}
