// Presence (who counts as online, and for how long) and a fresh AppState.
#include "core/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_tests([this] { return now_; });
  }
  void TearDown() override { set_clock_for_tests({}); }

  uint64_t now_ = 1'700'000'000'000;
  AppState state_{TaskBoard{}};
};

}  // namespace

TEST_F(Presence, NothingSeen) {
  EXPECT_FALSE(is_plugin_online(state_));
  EXPECT_THAT(list_online_browsers(state_), IsEmpty());
}

TEST_F(Presence, WindowBoundaries) {
  touch_browser(state_, "edge");
  const uint64_t seen = now_;
  for (auto [later, online] : {std::pair{29'999u, true}, {30'000u, true}, {30'001u, false}}) {
    now_ = seen + later;
    EXPECT_EQ(is_plugin_online(state_), online) << later;
    EXPECT_EQ(list_online_browsers(state_).size(), online ? 1u : 0u) << later;
  }
  EXPECT_EQ(state_.presence.with([](auto& m) { return m.at("edge"); }), seen);  // kept, not removed
  touch_browser(state_, "edge");
  EXPECT_TRUE(is_plugin_online(state_));
}

TEST_F(Presence, NamesAreExactKeys) {
  touch_browser(state_, "edge");
  now_ += 20'000;
  touch_browser(state_, "Edge");
  touch_browser(state_, "");
  EXPECT_THAT(list_online_browsers(state_), UnorderedElementsAre("edge", "Edge", ""));
  now_ += 15'000;  // "edge" is 35 s old now
  EXPECT_THAT(list_online_browsers(state_), UnorderedElementsAre("Edge", ""));
}

TEST_F(Presence, EarlyClockDoesNotWrap) {
  // Before 1970 the clock reads 0: the cut-off saturates at 0, so everything ever seen is online.
  now_ = 0;
  touch_browser(state_, "chrome");
  now_ = 5'000;
  touch_browser(state_, "edge");
  now_ = 0;
  EXPECT_THAT(list_online_browsers(state_), UnorderedElementsAre("chrome", "edge"));
  now_ = 30'000;
  EXPECT_THAT(list_online_browsers(state_), UnorderedElementsAre("chrome", "edge"));
  now_ = 30'001;
  EXPECT_THAT(list_online_browsers(state_), UnorderedElementsAre("edge"));
}

TEST_F(Presence, TimeSetBackCountsAsOnline) {
  touch_browser(state_, "edge");
  now_ -= 100'000;
  EXPECT_TRUE(is_plugin_online(state_));
}

TEST(AppStateFresh, InitialValues) {
  TaskBoard board;
  board.total_done = 3;
  AppState state{board};
  EXPECT_EQ(state.svc_check.with([](auto& c) { return c.checked_ms; }), 0u);
  EXPECT_FALSE(state.svc_check.with([](auto& c) { return c.found.has_value(); }));
  EXPECT_FALSE(state.svc_update.with([](auto& u) { return u.has_value(); }));
  EXPECT_FALSE(state.auth_snapshot.with([](auto& a) { return a.has_value(); }));
  EXPECT_FALSE(state.plugin_tx.with([](auto& p) { return p != nullptr; }));
  EXPECT_EQ(state.board.with([](auto& b) { return b.total_done; }), 3u);
}
