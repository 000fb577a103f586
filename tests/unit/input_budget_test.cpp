// The one budget for unfinished lines across connections: which share is ended past it, and what
// the count holds afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/input_budget.h"

namespace {

struct Shares {
  explicit Shares(std::size_t limit, std::size_t n) : budget(limit) {
    for (std::size_t i = 0; i < n; ++i)
      shares.push_back(std::make_unique<InputBudget::Share>(budget, [this, i](std::size_t held) {
        ended.emplace_back(i, held);
      }));
  }
  InputBudget budget;
  std::vector<std::pair<std::size_t, std::size_t>> ended;  // (share, bytes it held)
  std::vector<std::unique_ptr<InputBudget::Share>> shares;
};

TEST(InputBudget, PastTheLimitTheLargestShareIsEndedOnceAndCountsNoMore) {
  Shares s(100, 3);
  s.shares[0]->hold(50);
  s.shares[1]->hold(30);
  s.shares[2]->hold(20);  // exactly at the limit: nothing ends
  EXPECT_TRUE(s.ended.empty());
  s.shares[2]->hold(25);  // the growing share is not the largest: share 0 ends
  ASSERT_EQ(s.ended.size(), 1u);
  EXPECT_EQ(s.ended[0], std::make_pair(std::size_t{0}, std::size_t{50}));
  EXPECT_EQ(s.budget.total(), 55u);
  EXPECT_TRUE(s.shares[0]->taken_off());
  s.shares[0]->hold(90);  // an ended share's later changes count for nothing
  EXPECT_EQ(s.budget.total(), 55u);

  s.shares[2]->hold(80);  // now it is the largest itself
  ASSERT_EQ(s.ended.size(), 2u);
  EXPECT_EQ(s.ended[1], std::make_pair(std::size_t{2}, std::size_t{80}));
  EXPECT_EQ(s.budget.total(), 30u);
}

TEST(InputBudget, SharesGiveBackWhatTheyHoldWhenReleasedOrGone) {
  Shares s(100, 2);
  s.shares[0]->hold(60);
  s.shares[1]->hold(40);
  s.shares[0]->hold(0);  // its line was handed out
  EXPECT_EQ(s.budget.total(), 40u);
  s.shares[1].reset();  // its connection ended
  EXPECT_EQ(s.budget.total(), 0u);
  s.shares[0]->hold(100);
  EXPECT_TRUE(s.ended.empty());
}

}  // namespace
