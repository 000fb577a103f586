// The message catalogue's replies, state changes and log lines, and the notice throttle.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/line_queue.h"
#include "base/text.h"
#include "core/envelope.h"
#include "core/handler.h"
#include "core/state.h"
#include "core/toast.h"
#include "data_home.h"
#include "fake_toast_sink.h"

namespace {


Envelope request(std::string type, std::optional<nlohmann::json> data = std::nullopt,
                 std::optional<std::string> id = "r1") {
  Envelope e;
  e.type = std::move(type);
  e.id = std::move(id);
  e.data = std::move(data);
  return e;
}

class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<FakeToastSink>();
    set_toast_sink(sink);
    now = 1'700'000'000'000;
    set_clock_for_tests([this] { return now; });
  }
  void TearDown() override {
    set_clock_for_tests({});
    set_toast_sink(nullptr);
  }
  // The reply, whether returned at once or (notify.show's) given once the toast's outcome is known.
  std::optional<Envelope> handle(const Envelope& e, const std::shared_ptr<LineQueue>& tx = nullptr) {
    // handle_envelope gives either a finished optional reply or a LaterEnvelope to start; without
    // a `tx` the reply and any channel change go to the fixture's own queue.
    auto handled = handle_envelope(e, state, tx ? tx : own);
    if (auto* now = std::get_if<std::optional<Envelope>>(&handled)) return *now;
    // The callback holds the slot through a shared_ptr, so it stays valid even if the outcome
    // arrives after this call returns; with the sink answering at once the slot is filled before
    // start returns, and with `answer_later` set it comes back empty.
    auto result = std::make_shared<std::optional<Envelope>>();
    std::get<LaterEnvelope>(handled).start([result](Envelope reply) { *result = std::move(reply); });
    return *result;
  }
  // Takes one line without waiting; nullopt when the queue is empty or the line is not an
  // envelope, so tests can check that nothing was pushed onto a connection.
  static std::optional<Envelope> queued(LineQueue& queue) {
    std::string line;
    if (queue.try_pop(line) != LineQueue::Take::Line) return std::nullopt;
    auto parsed = read_envelope(line);
    if (auto* env = std::get_if<Envelope>(&parsed)) return *env;
    return std::nullopt;
  }
  // A task report that the board turns into a notice of `level` ("success" for done, "warn" for
  // failed) without touching any file.
  void report(const std::string& kind, const std::string& event) {
    // The reply is dropped; only the toast the report causes matters to the callers.
    handle(request("task.report", nlohmann::json{{"taskId", "t"}, {"kind", kind}, {"event", event}}));
  }

  // Declared before `state`, so the data home is built before the board and outlives it.
  DataHome home;  // task reports save queue.json
  AppState state{TaskBoard{}};
  std::shared_ptr<LineQueue> own = std::make_shared<LineQueue>();
  std::shared_ptr<FakeToastSink> sink;
  uint64_t now = 0;
};

// Known types reply with their own pair and carry the request id back; unknown types (case counts,
// and the empty type too) get error.unknownType with the offending type as data and no replyTo.
TEST_F(Handler, RepliesByTypeWithReplyToRules) {
  struct Case {
    const char* type;
    const char* reply_type;
    bool reply_to;
  } cases[] = {
      {"hello.hello", "hello.ack", true},      {"hello.ping", "hello.pong", true},
      {"auth.snapshot", "auth.ack", true},     {"notify.show", "notify.result", true},
      {"task.report", "task.ack", true},       {"Hello.Ping", "error.unknownType", false},
      {"task.dispatch", "error.unknownType", false}, {"", "error.unknownType", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto reply = handle(request(c.type));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, c.reply_type);
    EXPECT_EQ(reply->reply_to.has_value(), c.reply_to);
    if (c.reply_to) {
      EXPECT_EQ(*reply->reply_to, "r1");
    } else {
      EXPECT_EQ(reply->data, nlohmann::json(c.type));
    }
    // Without an id a reply carries no replyTo either.
    auto anonymous = handle(request(c.type, std::nullopt, std::nullopt));
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->reply_to);
  }
}

// The first hello with no browser name is filed under "unknown" with empty texts, stamped with the
// fixed clock, and its connection's queue becomes the plugin channel.
TEST_F(Handler, HelloWithoutDataRegistersUnknownAndTakesThePluginChannel) {
  auto reply = handle(request("hello.hello"));
  ASSERT_TRUE(reply && reply->data);
  EXPECT_EQ(*reply->data, (nlohmann::json{{"capabilities", {"registry", "auth", "notify", "task", "mcp"}},
                                          {"serviceVersion", "1.6.2"},
                                          {"uptimeSec", 0}}));
  state.registry.with([&](auto& reg) {
    ASSERT_EQ(reg.count("unknown"), 1u);
    const BrowserInfo& info = reg.at("unknown");
    EXPECT_EQ(info.extension_id, "");
    EXPECT_EQ(info.extension_version, "");
    EXPECT_EQ(info.build_stamp, "");
    EXPECT_EQ(info.last_seen_ms, now);
  });
  state.presence.with([&](auto& p) { EXPECT_EQ(p.count("unknown"), 1u); });
  state.plugin_tx.with([&](auto& slot) { EXPECT_EQ(slot, own); });
}

// Both hellos name "chrome", so the second replaces the first (the size stays 1) and the channel
// moves to the newer connection's queue.
TEST_F(Handler, SecondHelloReplacesEntryAndTakesChannelOver) {
  auto other = std::make_shared<LineQueue>();
  handle(request("hello.hello", nlohmann::json{{"browser", "chrome"}, {"extensionVersion", "1.0"}}));
  handle(request("hello.hello", nlohmann::json{{"browser", "chrome"},
                                               {"extensionId", "abc"},
                                               {"extensionVersion", "2.0"},
                                               {"pluginBuildStamp", "b7"}}),
         other);
  state.registry.with([&](auto& reg) {
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg.at("chrome").extension_id, "abc");
    EXPECT_EQ(reg.at("chrome").extension_version, "2.0");
    EXPECT_EQ(reg.at("chrome").build_stamp, "b7");
  });
  state.plugin_tx.with([&](auto& slot) { EXPECT_EQ(slot, other); });
  // Wrong kinds fall back to the defaults; an empty browser name stays empty.
  handle(request("hello.hello", nlohmann::json{{"browser", ""}, {"extensionId", 5}}));
  state.registry.with([&](auto& reg) { EXPECT_EQ(reg.count(""), 1u); });
}

// The reply's timestamp never depends on the data; presence is cleared before each case so each
// count shows only that case's ping.
TEST_F(Handler, PingTouchesPresenceOnlyForATextBrowser) {
  struct Case {
    std::optional<nlohmann::json> data;
    bool touches;
  } cases[] = {{std::nullopt, false},
               {nlohmann::json{{"browser", 42}}, false},
               {nlohmann::json::array({"chrome"}), false},
               {nlohmann::json{{"browser", "chrome"}}, true}};
  for (const auto& c : cases) {
    state.presence.with([](auto& p) { p.clear(); });
    auto reply = handle(request("hello.ping", c.data));
    ASSERT_TRUE(reply && reply->data);
    EXPECT_EQ(*reply->data, (nlohmann::json{{"ts", now}}));
    state.presence.with([&](auto& p) { EXPECT_EQ(p.count("chrome"), c.touches ? 1u : 0u); });
  }
  state.registry.with([](auto& reg) { EXPECT_TRUE(reg.empty()); });  // a ping never registers
}

// An auth.snapshot that is itself a reply gets no answer but its data is still stored; one without
// data is answered with receivedAt and leaves the stored snapshot as it was; non-object data such
// as 7 is stored as given.
TEST_F(Handler, AuthSnapshotStoresDataAndAnswersOnlyWithoutReplyTo) {
  auto with_reply_to = request("auth.snapshot", nlohmann::json{{"loggedIn", "yes"}});
  with_reply_to.reply_to = "x";
  EXPECT_FALSE(handle(with_reply_to));
  state.auth_snapshot.with([](auto& s) { EXPECT_EQ(s, (nlohmann::json{{"loggedIn", "yes"}})); });

  auto no_data = handle(request("auth.snapshot"));
  ASSERT_TRUE(no_data && no_data->data);
  EXPECT_EQ(*no_data->data, (nlohmann::json{{"receivedAt", now}}));
  state.auth_snapshot.with([](auto& s) { EXPECT_EQ(s, (nlohmann::json{{"loggedIn", "yes"}})); });  // kept

  handle(request("auth.snapshot", nlohmann::json(7)));
  state.auth_snapshot.with([](auto& s) { EXPECT_EQ(s, nlohmann::json(7)); });
}

// With no id the toastId is empty; with no level, title or body the sink gets the default app id
// and heading and an empty body. Setting `refuse` makes the reply say not shown, and level success
// puts "✓ " before the title.
TEST_F(Handler, NotifyShowPassesDefaultsAndReportsTheSinkResult) {
  auto reply = handle(request("notify.show", std::nullopt, std::nullopt));
  ASSERT_TRUE(reply && reply->data);
  EXPECT_EQ(*reply->data, (nlohmann::json{{"shown", true}, {"toastId", ""}}));
  ASSERT_EQ(sink->shown.size(), 1u);
  EXPECT_EQ(sink->shown[0].app_id, "cn.zelvo.mcp");
  EXPECT_EQ(sink->shown[0].heading, "Zelvo");  // level "info": the title as it is
  EXPECT_EQ(sink->shown[0].body, "");

  sink->refuse = "server said no";
  reply = handle(request("notify.show", nlohmann::json{{"level", "success"}, {"title", "T"}, {"body", "B"}}));
  ASSERT_TRUE(reply && reply->data);
  EXPECT_EQ(*reply->data, (nlohmann::json{{"shown", false}, {"toastId", "r1"}}));
  EXPECT_EQ(sink->shown.back().heading, "✓ T");
}

// The toast's outcome comes when the desktop answers, from the thread that learns it; until then
// nothing is answered, and the reply for a toast without an outcome in time says it was not shown.
TEST_F(Handler, NotifyResultComesOnceTheToastsOutcomeIsKnown) {
  sink->answer_later = true;
  // Called directly rather than through handle() so the LaterEnvelope, and its prepared timeout
  // reply, can be inspected.
  auto handled = handle_envelope(request("notify.show", nlohmann::json{{"title", "T"}}, "n1"), state, own);
  auto* later = std::get_if<LaterEnvelope>(&handled);
  ASSERT_TRUE(later);
  auto result = std::make_shared<std::optional<Envelope>>();
  later->start([result](Envelope reply) { *result = std::move(reply); });
  EXPECT_FALSE(*result);
  // Before the outcome neither the callback has run nor has anything been queued on the
  // connection.
  EXPECT_FALSE(queued(*own));

  ASSERT_EQ(sink->later.size(), 1u);
  // Runs the held outcome; `refuse` is unset, so the toast counts as shown.
  sink->later[0]();
  ASSERT_TRUE(*result && (*result)->data);
  EXPECT_EQ((*result)->type, "notify.result");
  EXPECT_EQ((*result)->reply_to, "n1");
  EXPECT_EQ(*(*result)->data, (nlohmann::json{{"shown", true}, {"toastId", "n1"}}));

  // on_timeout is built up front with the same type and replyTo but shown false, ready for when no
  // outcome comes in time.
  EXPECT_EQ(later->on_timeout.type, "notify.result");
  EXPECT_EQ(later->on_timeout.reply_to, "n1");
  EXPECT_EQ(*later->on_timeout.data, (nlohmann::json{{"shown", false}, {"toastId", "n1"}}));
}

// A toast waiting for the desktop keeps its cut texts and the request's id: the id counts toward
// the toasts' room, so with one large id waiting the next toast is refused at once.
TEST_F(Handler, NotifyShowKeepsCutTextsAndCountsTheIdItKeeps) {
  sink->answer_later = true;
  const std::string body(1u << 20, 'b');
  // One byte over half of kMaxToastQueueBytes, so two waiting toasts carrying this id cannot both
  // fit.
  const std::string big_id(kMaxToastQueueBytes / 2 + 1, 'i');
  auto first = std::make_shared<std::optional<Envelope>>();
  auto start = [&](std::optional<nlohmann::json> data, std::shared_ptr<std::optional<Envelope>> result) {
    auto handled = handle_envelope(request("notify.show", std::move(data), big_id), state, own);
    std::get<LaterEnvelope>(handled).start([result](Envelope reply) { *result = std::move(reply); });
  };
  start(nlohmann::json{{"body", body}}, first);
  ASSERT_EQ(sink->shown.size(), 1u);
  // The 1 MiB body reaches the sink already cut to kMaxToastText.
  EXPECT_EQ(sink->shown[0].body, cut_text(body, kMaxToastText));
  auto refused = std::make_shared<std::optional<Envelope>>();
  start(std::nullopt, refused);
  ASSERT_TRUE(*refused && (*refused)->data);
  EXPECT_EQ(*(*refused)->data, (nlohmann::json{{"shown", false}, {"toastId", big_id}}));
  // The refused toast never reached the sink, and the first one is still waiting for its outcome.
  EXPECT_EQ(sink->shown.size(), 1u);
  EXPECT_FALSE(*first);
  // Exchanging first empties the sink's list, so each held answer runs once.
  for (auto& answer : std::exchange(sink->later, {})) answer();
  ASSERT_TRUE(*first && (*first)->data);
  EXPECT_EQ((*first)->reply_to, big_id);
  EXPECT_EQ(*(*first)->data, (nlohmann::json{{"shown", true}, {"toastId", big_id}}));
}

// Three test.ping reports at the same instant each show a toast. A report with an empty taskId is
// ignored by the board yet acknowledged with ok true.
TEST_F(Handler, SelfTestNoticesBypassTheThrottle) {
  for (int i = 0; i < 3; ++i) report("test.ping", "done");
  EXPECT_EQ(sink->shown.size(), 3u);
  // A report the board ignores is still acknowledged, with no toast.
  auto reply = handle(request("task.report", nlohmann::json{{"taskId", ""}, {"event", "done"}}));
  ASSERT_TRUE(reply && reply->data);
  EXPECT_EQ(*reply->data, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(sink->shown.size(), 3u);
}

// With a 300 s window per level: the report at 0 s shows, 60 s and 120 s are held back and
// counted, 301 s is past the window and shows carrying the count 2, and 302 s falls in the new
// window.
TEST_F(Handler, ThrottleShowsOnePerLevelPerWindowAndCountsTheRest) {
  const uint64_t t0 = now;
  // Seconds after the first report, and whether that report's toast is shown.
  struct Step {
    uint64_t at_s;
    bool shown;
  } steps[] = {{0, true}, {60, false}, {120, false}, {301, true}, {302, false}};
  for (const auto& s : steps) {
    now = t0 + s.at_s * 1000;
    std::size_t before = sink->shown.size();
    report("search_notes", "done");
    EXPECT_EQ(sink->shown.size(), before + (s.shown ? 1 : 0)) << "at " << s.at_s << " s";
  }
  ASSERT_EQ(sink->shown.size(), 2u);
  EXPECT_EQ(sink->shown[0].body, "任务已完成");
  EXPECT_EQ(sink->shown[1].heading, "✓ 笔记搜索完成");
  EXPECT_EQ(sink->shown[1].body, "任务已完成（另有 2 条同类）");

  // Levels are apart: a warning right after a success is shown.
  report("search_notes", "failed");
  ASSERT_EQ(sink->shown.size(), 3u);
  EXPECT_EQ(sink->shown[2].heading, "⚠ 笔记搜索失败");

  // A clock set back counts as no time passed.
  now = t0;
  report("search_notes", "failed");
  EXPECT_EQ(sink->shown.size(), 3u);
}

TEST_F(Handler, ThrottleWindowEdgeIsExactly300000Ms) {
  // throttle_notice gives the number of notices held back since the last shown one, or nullopt
  // when this one is held back: 0 for the first, nullopt one millisecond short of the window, then
  // 1 exactly at kNoticeWindowMs.
  EXPECT_EQ(throttle_notice(state, "success"), 0u);
  now += kNoticeWindowMs - 1;
  EXPECT_EQ(throttle_notice(state, "success"), std::nullopt);
  now += 1;
  EXPECT_EQ(throttle_notice(state, "success"), 1u);
}

}  // namespace
