// The settings commands through dispatch_command, as the page calls them: a private data folder,
// registrations held in memory, a fixed clock, a recording link opener and, for the update
// check, a runtime of the test's own whose waits advance the clock instead of sleeping.
#include "core/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/line_queue.h"
#include "core/autostart.h"
#include "core/envelope.h"
#include "core/fatal.h"
#include "core/log.h"
#include "data_home.h"
#include "fake_registrations.h"
#include "fake_url_opener.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The fixed clock; the expected task ids and timestamps derive from it, e.g. taskId
// t_1700000000000_selftest and lastSeenMs of kNow - 59'999 = 1699999940001.
constexpr uint64_t kNow = 1'700'000'000'000;

// One call's outcome; count is 0 while it is unanswered.
struct Answer {
  bool ok = false;
  std::string value;  // compact JSON as the page receives it
  // Counts every callback, so an answer given twice would show as 2.
  int count = 0;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_, so each wait that advances now_ also moves the time the commands see.
    set_clock_for_tests([this] { return now_; });
    env_.state = std::make_shared<AppState>(TaskBoard{});
    env_.executor = io_.get_executor();
    env_.registrations = registrations_;
    env_.opener = opener_;
    // A wait lets the runtime's other tasks run, as a timer would, and moves the clock on.
    env_.wait = [this](uint64_t ms) -> asio::awaitable<void> {
      // Posting yields to the io_context, so other coroutines such as a second update check run
      // between looks, and the wait only completes while io_.run() is driven.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      waits_.push_back(ms);
      now_ += ms;
      // Called with the number of waits so far, counting from 1, so a case can change state at a
      // chosen look.
      if (on_wait_) on_wait_(waits_.size());
    };
  }
  void TearDown() override { set_clock_for_tests({}); }

  // Calls the command; `handled` false when dispatch_command did not take it.
  std::shared_ptr<Answer> call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                               bool* handled = nullptr) {
    // Held through a shared_ptr captured by the callback, so an answer given later from the
    // runtime still lands here.
    auto answer = std::make_shared<Answer>();
    platform::CommandCall c{command, std::move(args), [answer](bool ok, nlohmann::ordered_json value) {
                              answer->ok = ok;
                              // The value is compared as its compact dump; key order follows the
                              // ordered_json the command built.
                              answer->value = value.dump();
                              ++answer->count;
                            }};
    bool h = dispatch_command(env_, std::move(c));
    if (handled) *handled = h;
    return answer;
  }
  // Answered at once with this outcome.
  void expect_answer(const std::string& command, nlohmann::json args, bool ok, const std::string& value) {
    auto a = call(command, args);
    EXPECT_EQ(a->count, 1) << command << " " << args.dump();
    EXPECT_EQ(a->ok, ok) << command << " " << args.dump();
    EXPECT_EQ(a->value, value) << command << " " << args.dump();
  }

  fs::path config_path() const { return home_.data_dir() / "config.json"; }
  void write_config(const std::string& text) {
    // Creates the data folder first, since the stream cannot open a file in a folder that does not
    // exist.
    fs::create_directories(home_.data_dir());
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  // nullopt means no Run value is registered; any text counts as autostart on.
  std::optional<std::string> run_value() { return registrations_->autostart; }
  void connect_plugin() {
    queue_ = std::make_shared<LineQueue>();
    // Installs a fresh queue as the plugin channel, so dispatches land where queued() reads them.
    env_.state->plugin_tx.with([&](auto& slot) { slot = queue_; });
  }
  // The lines queued for the extension so far, decoded.
  std::vector<Envelope> queued() {
    std::vector<Envelope> out;
    // Pops until try_pop reports something other than Line; std::get throws, failing the test, if
    // a line does not decode to an Envelope.
    for (std::string line; queue_->try_pop(line) == LineQueue::Take::Line;)
      out.push_back(std::get<Envelope>(read_envelope(line)));
    return out;
  }
  void add_browser(const std::string& name, uint64_t last_hello, const std::string& version = "1.0.0") {
    // The id- and stamp- prefixes come back as the list's buildStamp field, so the answer can be
    // matched to each entry.
    env_.state->registry.with([&](auto& r) { r[name] = BrowserInfo{name, "id-" + name, version, "stamp-" + name, last_hello}; });
  }

  DataHome home_;
  uint64_t now_ = kNow;
  std::shared_ptr<FakeRegistrations> registrations_ = std::make_shared<FakeRegistrations>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  asio::io_context io_;
  CommandEnv env_;
  std::vector<uint64_t> waits_;
  // Empty by default; set by the update tests to write a service check record at a chosen look.
  std::function<void(size_t)> on_wait_;
  std::shared_ptr<LineQueue> queue_;
};

}  // namespace

TEST_F(CommandsTest, OnlyTheSevenExactNamesAreHandled) {
  for (const char* name : {"cmd_get_config", "cmd_set_config", "cmd_selftest", "cmd_list_browsers", "cmd_open_url",
                           "cmd_set_autostart", "cmd_check_update"}) {
    bool handled = false;
    call(name, nlohmann::json::object(), &handled);
    EXPECT_TRUE(handled) << name;
  }
  // Each variant differs from a handled name only by case, a blank, a newline or a cut, and none
  // of them is taken.
  for (const char* name : {"CMD_GET_CONFIG", "Cmd_get_config", "cmd_get_config ", " cmd_get_config", "cmd_get",
                           "", "plugin:notification|notify", "cmd_get_config\n"}) {
    bool handled = true;
    auto a = call(name, nlohmann::json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    // A command that is not taken is never answered.
    EXPECT_EQ(a->count, 0) << name;
  }
}

// Argument errors reject before the command does anything: no file, no Run value, no log line.
TEST_F(CommandsTest, ArgumentsOfTheWrongTypeOrMissingAreRejectedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {"cmd_set_autostart", nlohmann::json::object(), "command cmd_set_autostart missing required key on"},
      {"cmd_set_autostart", {{"On", true}}, "command cmd_set_autostart missing required key on"},
      {"cmd_set_autostart", {{"on", "true"}},
       "invalid args `on` for command `cmd_set_autostart`: invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"cmd_set_autostart", {{"on", 1}},
       "invalid args `on` for command `cmd_set_autostart`: invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"cmd_set_autostart", {{"on", nullptr}},
       "invalid args `on` for command `cmd_set_autostart`: invalid type: null, expected a boolean at line 1 column 4"},
      {"cmd_set_autostart", {{"on", nlohmann::json::array({true})}},
       "invalid args `on` for command `cmd_set_autostart`: invalid type: sequence, expected a boolean at line 1 column 1"},
      {"cmd_open_url", nlohmann::json::object(), "command cmd_open_url missing required key url"},
      {"cmd_open_url", {{"url", 5}},
       "invalid args `url` for command `cmd_open_url`: invalid type: integer `5`, expected a string at line 1 column 1"},
      {"cmd_open_url", {{"url", {{"href", "https://x"}}}},
       "invalid args `url` for command `cmd_open_url`: invalid type: map, expected a string at line 1 column 1"},
      {"cmd_set_config", {{"defaultBrowser", 5}},
       "invalid args `defaultBrowser` for command `cmd_set_config`: invalid type: integer `5`, expected a string at line 1 column 1"},
      {"cmd_set_config", {{"defaultBrowser", "edge"}, {"agentScript", false}},
       "invalid args `agentScript` for command `cmd_set_config`: invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"cmd_set_config", {{"agentScript", 1.5}},
       "invalid args `agentScript` for command `cmd_set_config`: invalid type: floating point `1.5`, expected a string at line 1 column 3"},
  };
  LogTail log;
  // Each error text is answered as a JSON string, so it is dumped with its quotes and escapes
  // before comparing.
  for (const auto& c : cases) expect_answer(c.command, c.args, false, nlohmann::json(c.error).dump());
  nlohmann::json deep = nlohmann::json::array();
  // Each step moves the array built so far into a new one-element array, giving 200'000 levels
  // without recursion.
  for (int i = 0; i < 200'000; ++i) deep = nlohmann::json::array({std::move(deep)});
  nlohmann::json deep_args = nlohmann::json::object();
  deep_args["url"] = std::move(deep);  // moved all the way: a copy or a dump of it would recurse
  auto a = call("cmd_open_url", std::move(deep_args));
  EXPECT_EQ(a->value,
            R"("invalid args `url` for command `cmd_open_url`: invalid type: sequence, expected a string at line 1 column 1")");
  // Together these show the rejected calls left no file, no Run value, no opened link and no log
  // line.
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(run_value());
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(CommandsTest, ConfigAnswerTakesAutostartFromTheRunValueNotTheFile) {
  // With no file and no Run value, only autoStart is answered.
  expect_answer("cmd_get_config", {}, true, R"({"autoStart":false})");
  write_config(R"({"agentScript":"C:\\a.mjs","autoStart":true,"defaultBrowser":"edge"})");
  // Keys in the record's order; the file's own autoStart never reaches the page.
  expect_answer("cmd_get_config", {}, true, R"({"autoStart":false,"defaultBrowser":"edge","agentScript":"C:\\a.mjs"})");
  // Any Run value counts as on, whatever text it holds.
  registrations_->autostart = "another program";
  write_config(R"({"autoStart":false})");
  expect_answer("cmd_get_config", {{"ignored", 1}}, true, R"({"autoStart":true})");
  write_config("not json");
  // An unreadable file drops every other field but still answers autoStart.
  expect_answer("cmd_get_config", {}, true, R"({"autoStart":true})");
}

TEST_F(CommandsTest, SetConfigRewritesTheFileWithWhatWasGiven) {
  const std::string markup = "<img src=x onerror=alert(1)>\"'&";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // config.json, nullopt: none
    nlohmann::json args;
    std::string file;    // afterwards
    std::string answer;  // autoStart is false: no Run value
  } cases[] = {
      {"empty text removes the pin, the rest stays",
       R"({"autoStart":true,"defaultBrowser":"edge","agentScript":"/a.mjs"})", {{"defaultBrowser", ""}},
       "{\n  \"autoStart\": true,\n  \"agentScript\": \"/a.mjs\"\n}", R"({"autoStart":false,"agentScript":"/a.mjs"})"},
      {"blanks around a name are kept", std::nullopt, {{"defaultBrowser", " edge "}},
       "{\n  \"defaultBrowser\": \" edge \"\n}", R"({"autoStart":false,"defaultBrowser":" edge "})"},
      {"blanks and tabs only remove it", R"({"defaultBrowser":"edge"})", {{"defaultBrowser", " \t\u3000 "}}, "{}",
       R"({"autoStart":false})"},
      {"null or absent keeps the field; unknown keys and extra args dropped",
       R"({"x":1,"defaultBrowser":"chrome","agentScript":"/s"})",
       {{"defaultBrowser", nullptr}, {"autoStart", true}, {"other", "x"}},
       "{\n  \"defaultBrowser\": \"chrome\",\n  \"agentScript\": \"/s\"\n}",
       R"({"autoStart":false,"defaultBrowser":"chrome","agentScript":"/s"})"},
      {"an invalid file becomes {}", "{\"defaultBrowser\":", nlohmann::json::object(), "{}", R"({"autoStart":false})"},
      {"markup and quotes are stored and answered literally", std::nullopt,
       {{"defaultBrowser", markup}, {"agentScript", "C:\\Users\\o'neil\\a.mjs"}},
       "{\n  \"defaultBrowser\": \"<img src=x onerror=alert(1)>\\\"'&\",\n  \"agentScript\": \"C:\\\\Users\\\\o'neil\\\\a.mjs\"\n}",
       R"({"autoStart":false,"defaultBrowser":"<img src=x onerror=alert(1)>\"'&","agentScript":"C:\\Users\\o'neil\\a.mjs"})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous case's file; the error_code form does not throw when there is none.
    fs::remove(config_path(), ec);
    if (c.before) write_config(*c.before);
    expect_answer("cmd_set_config", c.args, true, c.answer);
    // The file is written pretty-printed with two-space indents, holding only the known fields
    // that remain after the arguments were applied.
    EXPECT_EQ(read_text(config_path()), c.file) << c.name;
  }
}

// A save that fails is logged and answered with what config.json still holds; nothing is left
// half-written beside it.
TEST_F(CommandsTest, SetConfigThatCannotSaveAnswersWhatTheFileStillHolds) {
  LogTail log;
  // config.json is a folder.
  fs::create_directories(config_path());
  // The save fails, so the answer reflects what can be read back, which here is nothing but
  // autoStart.
  expect_answer("cmd_set_config", {{"defaultBrowser", "edge"}}, true, R"({"autoStart":false})");
  EXPECT_TRUE(fs::is_directory(config_path()));
  fs::remove(config_path());

  // A text far above what is ever read back would lose every setting: the old file stays.
  write_config(R"({"agentScript":"/keep.mjs"})");
  // A value of kMaxReadBytes characters would make a file too long to read back, so the save is
  // refused and the old file stays.
  expect_answer("cmd_set_config", {{"defaultBrowser", std::string(platform::kMaxReadBytes, 'e')}}, true,
                R"({"autoStart":false,"agentScript":"/keep.mjs"})");
  EXPECT_EQ(read_text(config_path()), R"({"agentScript":"/keep.mjs"})");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.data_dir()))
    if (entry.path().filename() != "service.log") names.push_back(path_utf8(entry.path().filename()));
  // Apart from the log, only config.json remains, so no temporary file was left behind.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("config.json"));
  const std::string logged = log.text();
  #ifdef _WIN32
  const int folder_in_the_way = 5;  // ERROR_ACCESS_DENIED
#else
  const int folder_in_the_way = EISDIR;
#endif
  // Two failures are logged: the OS error from the folder in the way, and the refusal of the
  // over-long text.
  EXPECT_THAT(logged, HasSubstr("[config] save failed: " + platform::os_error_text(folder_in_the_way) + "\n"));
  EXPECT_THAT(logged, HasSubstr("[config] save failed: config.json would hold "));
}

TEST_F(CommandsTest, SetConfigWhoseTemporaryFileCannotBeMadeKeepsTheOldFile) {
#ifdef _WIN32
  GTEST_SKIP() << "made for Linux's 4096-byte path limit";
#endif
  // The data folder's path leaves room for "config.json" but not for the temporary file beside it.
  const size_t folder_size = 4094 - std::string("/ombrix/service/config.json").size();
  fs::path deep = home_.root() / "deep";
  while (deep.string().size() + 201 < folder_size) deep /= std::string(200, 'd');
  // The last part fills the path to exactly folder_size; the 1 is its separator.
  deep /= std::string(folder_size - deep.string().size() - 1, 'e');
  ASSERT_EQ((deep / "ombrix" / "service" / "config.json").string().size(), 4094u);
  fs::create_directories(deep / "ombrix" / "service");
  test_env::set("APPDATA", path_utf8(deep));
  {
    std::ofstream(deep / "ombrix" / "service" / "config.json") << R"({"defaultBrowser":"chrome"})";
  }
  LogTail log;
  // The save fails, so the answer reads the untouched file and still shows chrome.
  expect_answer("cmd_set_config", {{"defaultBrowser", "edge"}}, true, R"({"autoStart":false,"defaultBrowser":"chrome"})");
  EXPECT_EQ(read_text(deep / "ombrix" / "service" / "config.json"), R"({"defaultBrowser":"chrome"})");
  EXPECT_THAT(log.text(), HasSubstr("[config] save failed: File name too long (os error 36)\n"));
}

TEST_F(CommandsTest, SetAutostartWritesTheQuotedExecutableAndAnswersTheOutcome) {
  const std::string exe = platform::current_exe_path()->string();
  write_config(R"({"autoStart":false})");
  expect_answer("cmd_set_autostart", {{"on", true}}, true, "true");
  // Turning autostart on twice answers true both times and leaves one value.
  expect_answer("cmd_set_autostart", {{"on", true}}, true, "true");  // twice: same data
  // The Run value is the executable's path in double quotes.
  EXPECT_EQ(run_value(), "\"" + exe + "\"");
  expect_answer("cmd_get_config", {}, true, R"({"autoStart":true})");
  expect_answer("cmd_set_autostart", {{"on", false}}, true, "true");
  // Removing a value that is already gone still answers true.
  expect_answer("cmd_set_autostart", {{"on", false}}, true, "true");  // already gone
  EXPECT_FALSE(run_value());
  EXPECT_EQ(read_text(config_path()), R"({"autoStart":false})");  // the file is never the record

  // A registration that cannot be written: false, never an error.
  registrations_->fail["write_autostart"] = platform::kRegAccessDenied;
  expect_answer("cmd_set_autostart", {{"on", true}}, true, "false");
  expect_answer("cmd_get_config", {}, true, R"({"autoStart":false})");
}

TEST_F(CommandsTest, SelftestQueuesItsDispatchOrRejectsWithTheChannelsError) {
  LogTail log;
  // With no plugin queue the call is rejected with this text and plugin_offline is logged.
  expect_answer("cmd_selftest", {}, false, R"("插件不在线：先打开浏览器里的Zelvo插件")");
  EXPECT_THAT(log.text(), HasSubstr("[task] dispatch failed: plugin_offline\n"));

  connect_plugin();
  expect_answer("cmd_selftest", {}, true, R"("已派出，请留意完成通知")");
  auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "task.dispatch");
  EXPECT_EQ(sent[0].ts, kNow);
  // The task id joins the clock's milliseconds and the task name.
  EXPECT_EQ(sent[0].data->dump(),
            R"({"kind":"test.ping","payload":{"hint":"链路自测"},"taskId":"t_1700000000000_selftest"})");
  EXPECT_THAT(log.text(), HasSubstr("[task] dispatched test.ping\n"));

  // Fills the queue to capacity, so the next dispatch is refused with the queue's own error text.
  for (size_t i = 0; i < LineQueue::kCapacity; ++i) ASSERT_FALSE(queue_->try_push("x"));
  expect_answer("cmd_selftest", {}, false, R"("no available capacity")");
  queue_->close();
  // Once the queue is closed, the channel's text is answered and logged.
  expect_answer("cmd_selftest", {}, false, R"("channel closed")");
  EXPECT_THAT(log.text(), HasSubstr("[task] dispatch failed: channel closed\n"));
}

TEST_F(CommandsTest, BrowserListNewestHelloFirstWithIdleMinutesAndPresence) {
  expect_answer("cmd_list_browsers", {}, true, R"({"browsers":[]})");

  add_browser("edge", kNow - 59'999);
  add_browser("chrome", kNow - 119'999);
  // A hello 5 s in the future would give a negative idle time; it is shown as 0.
  add_browser("<b>ß\"</b>", kNow + 5'000, "<i>2</i>");  // clock set back: idle 0; markup passed as text
  add_browser("brave", kNow - 3'600'000);
  // Presence, not the last hello, decides online: brave pings but said hello an hour ago.
  env_.state->presence.with([&](auto& p) {
    p["brave"] = kNow - 1'000;
    // 30'001 ms since the last ping already counts as offline, while 1'000 ms counts as online.
    p["edge"] = kNow - 30'001;
  });
  // Entries are sorted newest hello first, and idleMin is whole minutes since that hello: 59'999
  // ms gives 0, 119'999 gives 1, 3'600'000 gives 60. lastSeenMs is the hello, not the ping, and
  // known names get a display name while unknown ones are passed through.
  expect_answer(
      "cmd_list_browsers", {}, true,
      R"({"browsers":[)"
      R"({"browser":"<b>ß\"</b>","buildStamp":"stamp-<b>ß\"</b>","extensionVersion":"<i>2</i>","idleMin":0,"lastSeenMs":1700000005000,"name":"<b>ß\"</b>","online":false},)"
      R"({"browser":"edge","buildStamp":"stamp-edge","extensionVersion":"1.0.0","idleMin":0,"lastSeenMs":1699999940001,"name":"Edge","online":false},)"
      R"({"browser":"chrome","buildStamp":"stamp-chrome","extensionVersion":"1.0.0","idleMin":1,"lastSeenMs":1699999880001,"name":"Chrome","online":false},)"
      R"({"browser":"brave","buildStamp":"stamp-brave","extensionVersion":"1.0.0","idleMin":60,"lastSeenMs":1699996400000,"name":"Brave","online":true}]})");
}

TEST_F(CommandsTest, UpdateCheckRunsAsATaskAndAnswersFromTheFirstNewerServiceCheck) {
  struct Case {
    const char* name;
    std::optional<SvcUpdate> found;
    // The look at which a newer record appears; the answer comes at that look.
    size_t recorded_at_look;  // 0: never
    bool ok;
    std::string value;
  } cases[] = {
      {"newer", SvcUpdate{"1.7.0", "https://example.com/<dl>\"1\""}, 6, true,
       R"({"current":"1.6.2","latest":"1.7.0","upToDate":false,"url":"https://example.com/<dl>\"1\""})"},
      {"up to date", std::nullopt, 1, true, R"({"current":"1.6.2","latest":null,"upToDate":true,"url":null})"},
      {"never answered", std::nullopt, 0, false, R"("检查超时：当前浏览器里的插件版本可能过旧，或网络不畅。稍后再试")"},
  };
  connect_plugin();
  for (const auto& c : cases) {
    waits_.clear();
    // This record is stamped before the dispatch, so it must not count as the service's answer.
    env_.state->svc_check.with([&](SvcCheck& s) { s = SvcCheck{now_, std::nullopt}; });  // a record before the dispatch
    on_wait_ = [&](size_t look) {
      if (look == c.recorded_at_look) env_.state->svc_check.with([&](SvcCheck& s) { s = SvcCheck{now_, c.found}; });
    };
    LogTail log;
    auto a = call("cmd_check_update");
    // Answered only from the task that io_.run() drives, never during dispatch.
    EXPECT_EQ(a->count, 0) << c.name;  // the dispatcher returned before any wait
    // restart is needed because the previous case's run left the io_context stopped.
    io_.restart();
    io_.run();
    EXPECT_EQ(a->count, 1) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name;
    EXPECT_EQ(a->value, c.value) << c.name;
    // Without any record the check gives up after kUpdateLooks waits and answers the timeout text.
    const size_t looks = c.recorded_at_look ? c.recorded_at_look : kUpdateLooks;
    EXPECT_EQ(waits_, std::vector<uint64_t>(looks, kUpdateLookIntervalMs)) << c.name;
    EXPECT_THAT(log.text(), HasSubstr("[version] dispatched svc.version.check (manual)\n"));
  }
  auto sent = queued();
  // Each case dispatched one check, so three envelopes are queued; the first was sent at kNow.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data->dump(), R"({"kind":"svc.version.check","payload":{},"taskId":"t_1700000000000_svcversioncheck"})");
}

TEST_F(CommandsTest, UpdateCheckOfflineRejectsAtOnceAndTwoChecksShareOneRecord) {
  LogTail log;
  auto offline = call("cmd_check_update");
  // The offline call is answered without any waits.
  io_.run();
  EXPECT_EQ(offline->value, R"("插件不在线：先打开浏览器里的Zelvo插件")");
  EXPECT_TRUE(waits_.empty());
  EXPECT_THAT(log.text(), HasSubstr("[version] dispatch failed: plugin_offline\n"));

  connect_plugin();
  auto first = call("cmd_check_update");
  auto second = call("cmd_check_update");  // dispatched one look later
  on_wait_ = [&](size_t look) {
    // Both pending checks read the same record written at look 4, so they give the same answer.
    if (look == 4) env_.state->svc_check.with([&](SvcCheck& s) { s = SvcCheck{now_, SvcUpdate{"2.0", "https://x"}}; });
  };
  io_.restart();
  io_.run();
  for (const auto& a : {first, second}) {
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, R"({"current":"1.6.2","latest":"2.0","upToDate":false,"url":"https://x"})");
  }
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(CommandsTest, OpenUrlHandsOnlyHttpsLinksToTheOpenerAndAnswersNull) {
  for (const char* url : {"http://example.com/", "HTTPS://example.com/", "file:///etc/passwd", " https://x", "https:/x",
                          "", "javascript:alert(1)"})
    expect_answer("cmd_open_url", {{"url", url}}, true, "null");
  EXPECT_TRUE(opener_->opened().empty());
  // The opener's result never changes the answer.
  opener_->result = false;  // the opener could not start: still null
  expect_answer("cmd_open_url", {{"url", "https://example.com/a b?c=\"d\"&e=$(f)"}, {"extra", 1}}, true, "null");
  // The link is passed through unchanged, blanks, quotes and shell characters included, and the
  // extra argument is ignored.
  EXPECT_THAT(opener_->opened(), ElementsAre("https://example.com/a b?c=\"d\"&e=$(f)"));
}

// Whatever goes wrong inside a command rejects the call with a text and a panic line; the
// dispatcher itself never throws, on the main thread or in the update check's task.
TEST_F(CommandsTest, AFailingCommandRejectsWithATextAndNeverThrows) {
  LogTail log;
  // Every registration call now throws, so any command that touches the store fails with this
  // text.
  registrations_->throws = "store exploded";
  expect_answer("cmd_get_config", {}, false, R"("command cmd_get_config failed: store exploded")");
  expect_answer("cmd_set_autostart", {{"on", true}}, false, R"("command cmd_set_autostart failed: store exploded")");

  connect_plugin();
  env_.wait = [](uint64_t) -> asio::awaitable<void> {
    throw FatalError("timer gone", std::source_location::current());
    // co_return makes the lambda a coroutine, so the throw happens inside the update check's task
    // when the wait is awaited, not when env_.wait is called.
    co_return;
  };
  auto a = call("cmd_check_update");
  io_.run();
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->value, R"("command cmd_check_update failed: timer gone")");
  const std::string logged = log.text();
  EXPECT_THAT(logged, HasSubstr("[panic] PANIC: store exploded\n"));
  // The panic line carries the source location of the throw, here this test file.
  EXPECT_THAT(logged, HasSubstr("commands_test.cpp:"));
  EXPECT_THAT(logged, HasSubstr(": timer gone\n"));
}
