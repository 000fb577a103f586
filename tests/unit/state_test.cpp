// Presence (who counts as online, and for how long) and a fresh AppState.
#include "core/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "log_capture.h"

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

// Names are kept cut as the board's texts are; past kMaxBrowsers the one seen least recently goes,
// the registry's with its announced version, and the first drop of each map writes one line.
TEST_F(Presence, RegistryAndPresenceAreCappedOldestFirst) {
  LogTail log;
  const std::string long_name(3 * kMaxRecordText, 'b');
  touch_browser(state_, long_name);
  record_browser(state_, BrowserInfo{cut_text(long_name, kMaxRecordText), "", "", "", now_});
  state_.presence.with([&](auto& p) {
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.begin()->first, cut_text(long_name, kMaxRecordText));
    EXPECT_LT(p.begin()->first.capacity(), kMaxRecordText + 64);
  });
  touch_browser(state_, long_name);  // the same browser again, not a second one
  EXPECT_EQ(state_.presence.with([](auto& p) { return p.size(); }), 1u);

  auto seen = [&](const std::string& name, const std::string& id = "id") {
    ++now_;
    touch_browser(state_, name);
    record_browser(state_, BrowserInfo{name, id, "1.0.0", "s", now_});
  };
  for (size_t i = 0; i + 1 < kMaxBrowsers; ++i) {  // full: the long name and these
    seen("b" + std::to_string(i));
    state_.ext_notified.with([&](auto& n) { n["b" + std::to_string(i)] = "2.0.0"; });
  }
  seen("b0", "id2");  // seen again: after the long name, "b1" is the oldest now
  seen("new1");
  seen("new2");

  const std::string long_key = cut_text(long_name, kMaxRecordText);
  state_.presence.with([&](auto& p) {
    EXPECT_EQ(p.size(), kMaxBrowsers);
    EXPECT_EQ(p.count(long_key) + p.count("b1"), 0u);
    EXPECT_EQ(p.count("b0") + p.count("b2") + p.count("new1") + p.count("new2"), 4u);
  });
  state_.registry.with([&](auto& r) {
    EXPECT_EQ(r.size(), kMaxBrowsers);
    EXPECT_EQ(r.count(long_key) + r.count("b1"), 0u);
    EXPECT_EQ(r.at("b0").extension_id, "id2");
    EXPECT_EQ(r.count("new1") + r.count("new2"), 2u);
  });
  state_.ext_notified.with([&](auto& n) {
    EXPECT_EQ(n.count("b1"), 0u);
    EXPECT_EQ(n.count("b0") + n.count("b2"), 2u);
  });
  const std::string over = " over " + std::to_string(kMaxBrowsers) + " browsers → the oldest are dropped";
  EXPECT_THAT(log.lines(), ::testing::IsSupersetOf({"[registry] presence" + over, "[registry] registry" + over}));
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" over ") != std::string::npos; }), 2);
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
