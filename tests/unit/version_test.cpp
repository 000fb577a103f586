// Version texts, the extension and service version checks, and the timing of their dispatcher.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/line_queue.h"
#include "base/text.h"
#include "core/board.h"
#include "core/handler.h"
#include "core/state.h"
#include "core/toast.h"
#include "core/version.h"
#include "data_home.h"
#include "fake_toast_sink.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/toast_sink.h"

// Lets gtest failure messages show a Version as major.minor.patch.
void PrintTo(const Version& v, std::ostream* os) { *os << v.major << '.' << v.minor << '.' << v.patch; }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Accepts two or three dot-separated decimal parts, with the patch defaulting to 0. Surrounding
// white space, Unicode included, is trimmed. Each part may carry one leading '+' and any number of
// leading zeros, and must fit in uint64_t. Inner blanks, '-', letters, a 'v' prefix, commas,
// non-ASCII digits, invalid UTF-8 and 2^64 are rejected.
TEST(VersionText, ParseTable) {
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"1.2", Version{1, 2, 0}},
      {" 1.2.3\t\n", Version{1, 2, 3}},
      {"\u30001.2\u00a0", Version{1, 2, 0}},  // Unicode white space
      {"+1.2", Version{1, 2, 0}},
      {"1.+2.+3", Version{1, 2, 3}},
      {"007.0010", Version{7, 10, 0}},
      {"18446744073709551615.0.18446744073709551615", Version{UINT64_MAX, 0, UINT64_MAX}},
      {"1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1. 2", std::nullopt},
      {"1 .2", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.-2", std::nullopt},
      {"++1.2", std::nullopt},
      {"+.2", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2a", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1,2", std::nullopt},
      {"\xef\xbc\x91.2", std::nullopt},  // a full-width digit one
      {"1.2\xff", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"18446744073709551616.0", std::nullopt},  // 2^64
      {"1.99999999999999999999", std::nullopt},
  };
  // The quoted text is printed on failure so blank and white-space rows can be told apart.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << '"' << text << '"';
}

// Comparison is numeric, part by part. 1.9.9 < 1.10 because 9 < 10, and a missing patch equals 0.
TEST(VersionText, ComparesAsATuple) {
  EXPECT_EQ(*parse_version("1.2"), *parse_version("1.2.0"));
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10"));
  EXPECT_LT(*parse_version("1.6.2"), *parse_version("1.7"));
  EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
}

// Removes only a run of lower-case 'v' at the very start. Upper-case V, a v after a leading blank
// and a trailing v are kept.
TEST(VersionText, StripLeadingV) {
  const std::pair<const char*, const char*> cases[] = {
      {"vv1.0", "1.0"}, {"V1.0", "V1.0"}, {"vV1", "V1"}, {"v", ""}, {"", ""}, {"1.0v", "1.0v"}, {" v1", " v1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_leading_v(text), expected) << text;
}

// After outer trimming, the note must start exactly with "latest=" (lower case, no blank before
// '='). The rest is returned with leading v's stripped but otherwise untouched, so " 2.0" keeps
// its blank. Any other shape gives an empty string.
TEST(VersionNotes, ExtensionNote) {
  const std::pair<const char*, const char*> cases[] = {
      {"latest=2.0", "2.0"},     {"  latest=vv2.0 \n", "2.0"}, {"latest=V2.0", "V2.0"},
      {"latest= 2.0", " 2.0"},   {"2.0", ""},                  {"Latest=2.0", ""},
      {"latest =2.0", ""},       {"latest=", ""},              {"", ""},
      {"x latest=2.0", ""},
  };
  for (const auto& [note, latest] : cases) EXPECT_EQ(read_latest_note(note), latest) << note;
}

// The note is split on '|', and each part is read as key=value. Keys must be exactly "svc.latest"
// or "url". Values are trimmed, and the version also loses leading v's. A later part overrides an
// earlier one, unknown parts are skipped, and a URL ends at the next '|'.
TEST(VersionNotes, ServiceNote) {
  struct Case {
    const char* note;
    const char* version;
    const char* url;
  } cases[] = {
      {"svc.latest=1.7.0|url=https://d/x", "1.7.0", "https://d/x"},
      {" url= https://d/x | svc.latest= vv1.7.0 ", "1.7.0", "https://d/x"},
      {"svc.latest=1.7|svc.latest=1.8|url=a|url=b", "1.8", "b"},  // the later part wins
      {"svc.latest =1.9|URL=c|SVC.LATEST=1.9|x=1", "", ""},        // keys match exactly
      {"foo|svc.latest=2.0|bar=baz", "2.0", ""},
      {"url=https://d/a|b", "", "https://d/a"},  // a "|" ends the link
      {"svc.latest=V2", "V2", ""},
      {"", "", ""},
      {"|||", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    ServiceNote note = read_service_note(c.note);
    EXPECT_EQ(note.version, c.version);
    EXPECT_EQ(note.url, c.url);
  }
}

// Defaulted equality lets the gmock matchers compare whole toasts.
struct Toast {
  std::string heading, body;
  bool operator==(const Toast&) const = default;
};

// A private data folder, a fixed clock and a recording toast sink; `new_log()` gives the lines
// logged under "version" since its last call, as "[version] message" (toasts are seen in the sink).
class VersionChecks : public ::testing::Test {
 protected:
  // The clock hook reads the member now, so tests advance time by assignment. The sink is
  // installed globally and removed in TearDown so no later test sees it.
  void SetUp() override {
    set_clock_for_tests([this] { return now; });
    set_toast_sink(sink);
  }
  void TearDown() override {
    set_toast_sink(nullptr);
    set_clock_for_tests({});
  }

  // Keeps only lines tagged "[version] ".
  std::vector<std::string> new_log() {
    std::vector<std::string> out;
    for (auto& line : log.lines())
      if (line.starts_with("[version] ")) out.push_back(std::move(line));
    // A fresh LogTail starts after everything read so far.
    log = LogTail();
    return out;
  }
  // A registry entry keyed by name, with the given extension version and seen at now. The other
  // fields are fixed.
  void add_browser(const std::string& name, const std::string& version) {
    state.registry.with([&](auto& reg) { reg[name] = BrowserInfo{name, "id-" + name, version, "b", now}; });
  }
  // Returns a copy so assertions run without holding the state's lock.
  std::unordered_map<std::string, std::string> notified() {
    return state.ext_notified.with([](auto& m) { return m; });
  }
  std::optional<SvcUpdate> pending() {
    return state.svc_update.with([](auto& s) { return s; });
  }
  SvcCheck last_check() {
    return state.svc_check.with([](auto& c) { return c; });
  }

  // Declared before log: members are built in declaration order, so the private data folder exists
  // when LogTail opens the log.
  DataHome home;
  AppState state{TaskBoard{}};
  std::shared_ptr<FakeToastSink> sink = std::make_shared<FakeToastSink>();
  // The toasts shown since the last call, as heading and body.
  std::vector<Toast> take_toasts() {
    std::vector<Toast> toasts;
    for (auto& t : sink->take()) toasts.push_back({t.heading, t.body});
    return toasts;
  }
  uint64_t now = 1'700'000'000'000;
  LogTail log;  // after `home`: it opens the log in the private data folder
};

const char* const kExtTitle = "⚠ Zelvo插件有新版本";

// One browser at 1.9.9 receives a series of notes.
TEST_F(VersionChecks, ExtensionUpdateIsToldOncePerLatestText) {
  add_browser("chrome", "1.9.9");
  struct Step {
    const char* note;
    std::vector<std::string> log;  // what the step logs
    bool toast;                     // one toast with the body of the log line
  } steps[] = {
      {"latest=v2.0", {"[version] update available: Chrome：v1.9.9 → v2.0。请到浏览器扩展管理页更新"}, true},
      {" latest=2.0 ", {}, false},  // the same latest text: nothing
      {"latest=vvv2.0", {}, false},
      {"latest=2.0.0", {"[version] update available: Chrome：v1.9.9 → v2.0.0。请到浏览器扩展管理页更新"}, true},
      {"latest=1.9.9", {}, false},  // not older
      {"latest=1.0", {}, false},
      {"latest=2.0", {"[version] update available: Chrome：v1.9.9 → v2.0。请到浏览器扩展管理页更新"}, true},
      {"2.0", {"[version] unparsable latest note: 2.0"}, false},
      {"latest=abc", {"[version] unparsable latest note: latest=abc"}, false},
      {" latest= ", {"[version] unparsable latest note:  latest= "}, false},
      {"", {"[version] unparsable latest note: "}, false},
  };
  // Each step's log line must be the only new one. A toast, when expected, has the log message
  // after "update available: " as its body.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.note);
    check_extension_versions(state, step.note);
    auto log = new_log();
    EXPECT_EQ(log, step.log);
    auto toasts = take_toasts();
    if (step.toast) {
      ASSERT_EQ(log.size(), 1u);
      // The body is the log line after its ": " separator, e.g. "Chrome：v1.9.9 → v2.0。…".
      EXPECT_THAT(toasts, ElementsAre(Toast{kExtTitle, log[0].substr(log[0].find(": ") + 2)}));
    } else {
      EXPECT_THAT(toasts, IsEmpty());
    }
  }
  // ext_notified keeps the last latest text told per browser, normalised without v's and blanks.
  // "2.0.0" and "2.0" differ as text, so each re-tells despite being equal versions. Notes at or
  // below 1.9.9 and unparsable notes leave it alone.
  EXPECT_EQ(notified(), (std::unordered_map<std::string, std::string>{{"chrome", "2.0"}}));
}

// A latest version that only leading zeros make long is kept, for each browser told, cut as a
// record's texts are; the same text told again is still recognised.
TEST_F(VersionChecks, LongLatestTextIsKeptCut) {
  // Three browsers at 1.0. The latest is a megabyte of zeros then "2.0", which parses as 2.0.
  for (int i = 0; i < 3; ++i) add_browser("b" + std::to_string(i), "1.0");
  // 1u << 20 = 1 048 576 leading zeros.
  const std::string latest = std::string(1u << 20, '0') + "2.0";
  check_extension_versions(state, "latest=" + latest);
  ASSERT_EQ(new_log().size(), 1u);
  ASSERT_EQ(take_toasts().size(), 1u);
  for (const auto& [name, kept] : notified()) {
    // Every browser keeps the same cut text, not the full megabyte.
    EXPECT_EQ(kept, cut_text(latest, kMaxRecordText)) << name;
    // Capacity stays near the cut length too, so the stored string does not retain the large
    // buffer.
    EXPECT_LT(kept.capacity(), kMaxRecordText + 64);
  }
  check_extension_versions(state, "latest=" + latest);
  EXPECT_THAT(take_toasts(), IsEmpty());
}

// A browser is skipped when it is at or above the latest, or has an empty, v-prefixed, unparsable
// or four-part version. Nothing is logged, shown or stored.
TEST_F(VersionChecks, ExtensionCheckSkipsBrowsersItCannotCompare) {
  const std::pair<const char*, const char*> silent[] = {
      {"at", "2.0"}, {"newer", "3.1"}, {"empty", ""}, {"prefixed", "v1.0"}, {"junk", "1.x"}, {"long", "1.2.3.4"},
  };
  for (const auto& [name, version] : silent) add_browser(name, version);
  check_extension_versions(state, "latest=2.0.0");
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_THAT(take_toasts(), IsEmpty());
  EXPECT_TRUE(notified().empty());
}

// Three outdated browsers share one log line and one toast. The browser already at 2.1 is left
// out.
TEST_F(VersionChecks, ExtensionCheckJoinsTheBrowsersInOneToast) {
  add_browser("edge", "1.0");
  add_browser("chrome", "1.5 ");
  add_browser("ßrowser", "0.9");
  add_browser("current", "2.1");
  check_extension_versions(state, "latest=2.1");
  auto log = new_log();
  ASSERT_EQ(log.size(), 1u);
  const std::string prefix = "[version] update available: ";
  const std::string suffix = "。请到浏览器扩展管理页更新";
  ASSERT_TRUE(log[0].starts_with(prefix) && log[0].ends_with(suffix)) << log[0];
  std::string joined = log[0].substr(prefix.size(), log[0].size() - prefix.size() - suffix.size());
  std::vector<std::string> lines;  // in the registry's order, which is not fixed
  for (size_t pos = 0;;) {
    // Entries are separated by a full-width semicolon, several bytes long in UTF-8, hence the step
    // by its size.
    size_t sep = joined.find("；", pos);
    lines.push_back(joined.substr(pos, sep == std::string::npos ? sep : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + std::string("；").size();
  }
  // Each entry has the capitalised name (ß becomes SS) and the version as stored, so "1.5 " keeps
  // its blank before the arrow.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("Edge：v1.0 → v2.1", "Chrome：v1.5  → v2.1", "SSrowser：v0.9 → v2.1"));
  EXPECT_THAT(take_toasts(), ElementsAre(Toast{kExtTitle, joined + suffix}));
  EXPECT_EQ(notified(), (std::unordered_map<std::string, std::string>{{"edge", "2.1"}, {"chrome", "2.1"}, {"ßrowser", "2.1"}}));

  // The same note again tells nobody.
  check_extension_versions(state, "latest=2.1");
  EXPECT_THAT(new_log(), IsEmpty());
}

// The body names 1.6.2 as the running service's version, so a note at or below 1.6.2 is not newer.
const std::string kSvcTitle = "⚠ Zelvo MCP 有新版本";
std::string svc_body(const std::string& version) {
  return "当前 v1.6.2 → 最新 v" + version + "。点托盘菜单「下载新版」获取安装器，双击覆盖安装即可（设置与数据保留）";
}

// check_service_version, step by step with the clock advanced each time.
TEST_F(VersionChecks, ServiceNoteRules) {
  struct Step {
    const char* note;
    std::optional<SvcUpdate> pending;  // svc_update afterwards
    bool checked;                      // svc_check rewritten at this step
    std::optional<SvcUpdate> found;    // svc_check.found afterwards
    const char* announced;             // the version of the log line and toast, or nullptr
  } steps[] = {
      {"svc.latest=1.7.0|url=https://d/a", SvcUpdate{"1.7.0", "https://d/a"}, true, SvcUpdate{"1.7.0", "https://d/a"},
       "1.7.0"},
      // The same version text again, parts in the other order: only the check time moves.
      {"url=https://d/a|svc.latest=v1.7.0", SvcUpdate{"1.7.0", "https://d/a"}, true, SvcUpdate{"1.7.0", "https://d/a"},
       nullptr},
      // Another link for it: the first link stays in both.
      {"svc.latest=1.7.0|url=https://d/b", SvcUpdate{"1.7.0", "https://d/a"}, true, SvcUpdate{"1.7.0", "https://d/a"},
       nullptr},
      {"svc.latest=1.8.0|url=https://d/c", SvcUpdate{"1.8.0", "https://d/c"}, true, SvcUpdate{"1.8.0", "https://d/c"},
       "1.8.0"},
      // Compared by text: an older newer-than-ours version replaces the slot again.
      {"svc.latest=1.7.0|url=https://d/d", SvcUpdate{"1.7.0", "https://d/d"}, true, SvcUpdate{"1.7.0", "https://d/d"},
       "1.7.0"},
      {"svc.latest=1.7|url=https://d/e", SvcUpdate{"1.7", "https://d/e"}, true, SvcUpdate{"1.7", "https://d/e"}, "1.7"},
      // Not newer, or newer without a link: nothing found, the pending update stays offered.
      {"svc.latest=v1.6.2|url=https://d/f", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt, nullptr},
      {"svc.latest=1.6", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt, nullptr},
      {"svc.latest=0.1|url=https://d/f", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt, nullptr},
      {"svc.latest=1.9.0", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt, nullptr},
      {"svc.latest=1.9.0|url= ", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt, nullptr},
      {"svc.latest=1.9.0|svc.latest=1.5|url=https://d/g", SvcUpdate{"1.7", "https://d/e"}, true, std::nullopt,
       nullptr},
  };
  // Every readable note rewrites svc_check with the current time. Its found field holds the update
  // only when the version is newer than 1.6.2 and a URL is present. svc_update is replaced only
  // when found carries a version text different from the pending one. So 1.7 after 1.7.0 replaces
  // and announces, while the same text keeps its first URL.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.note);
    // A 1000 ms step per note proves checked_ms was written at this very step.
    now += 1000;
    check_service_version(state, step.note);
    EXPECT_EQ(pending().has_value(), step.pending.has_value());
    if (pending() && step.pending) {
      EXPECT_EQ(pending()->version, step.pending->version);
      EXPECT_EQ(pending()->url, step.pending->url);
    }
    SvcCheck check = last_check();
    EXPECT_EQ(check.checked_ms, now);
    ASSERT_EQ(check.found.has_value(), step.found.has_value());
    if (check.found) {
      EXPECT_EQ(check.found->version, step.found->version);
      EXPECT_EQ(check.found->url, step.found->url);
    }
    if (step.announced) {
      EXPECT_THAT(new_log(), ElementsAre(std::string("[version] svc update available: v") + step.announced));
      EXPECT_THAT(take_toasts(), ElementsAre(Toast{kSvcTitle, svc_body(step.announced)}));
    } else {
      EXPECT_THAT(new_log(), IsEmpty());
      EXPECT_THAT(take_toasts(), IsEmpty());
    }
  }
}

// A note without a readable svc.latest version is logged raw and changes neither the check time
// nor the pending update.
TEST_F(VersionChecks, UnreadableServiceNoteChangesNothing) {
  check_service_version(state, "svc.latest=1.7.0|url=https://d/a");
  const uint64_t checked = now;
  new_log();
  take_toasts();
  // Covers no version, a non-numeric or empty version, key spellings that do not match exactly,
  // the extension's key, and an empty note.
  for (const char* note : {"url=https://d/x", "svc.latest=abc|url=https://d/x", "svc.latest=|url=https://d/x",
                           "svc.latest =1.9|url=https://d/x", "SVC.LATEST=1.9|url=https://d/x", "latest=1.9", ""}) {
    SCOPED_TRACE(note);
    now += 1000;
    check_service_version(state, note);
    EXPECT_THAT(new_log(), ElementsAre(std::string("[version] unparsable svc latest note: ") + note));
    EXPECT_THAT(take_toasts(), IsEmpty());
    EXPECT_EQ(last_check().checked_ms, checked);
    EXPECT_EQ(pending()->url, "https://d/a");
  }
}

// Odd notes: an embedded NUL, invalid UTF-8, only v's, a megabyte of '|', a number far beyond
// uint64_t, only dots and a leading byte-order mark. Each is logged once by each check as
// unparsable.
TEST_F(VersionChecks, NotesOfAnyShapeAreOnlyLogged) {
  add_browser("chrome", "1.0");
  // The length 11 keeps the NUL and the "2.0" after it in the string.
  const std::string odd[] = {
      std::string("latest=\0" "2.0", 11),
      "latest=\xff\xfe",
      "svc.latest=\xc3|url=\xc3",
      "latest=" + std::string(100'000, 'v'),
      std::string(1 << 20, '|'),
      "svc.latest=" + std::string(5000, '9') + "|url=https://d",
      "latest=" + std::string(4000, '.'),
      "\xef\xbb\xbf" "latest=2.0",  // a byte-order mark is not white space
  };
  for (const auto& note : odd) {
    check_extension_versions(state, note);
    check_service_version(state, note);
  }
  auto log = new_log();
  // Two lines per note: one from the extension check and one from the service check.
  EXPECT_EQ(log.size(), 2 * std::size(odd));
  for (const auto& line : log) EXPECT_TRUE(line.starts_with("[version] unparsable ")) << line.substr(0, 80);
  EXPECT_THAT(take_toasts(), IsEmpty());
  // svc_check is never written, so its time stays at zero.
  EXPECT_EQ(last_check().checked_ms, 0u);
}

// The board hands the notes of done reports to the checks once it has saved queue.json; a failed
// report of these kinds is only logged.
TEST_F(VersionChecks, TaskReportsReachTheChecksAfterTheBoardIsSaved) {
  // Edge at 1.0, so "latest=9.0" is outdated for it.
  add_browser("edge", "1.0");
  std::vector<std::string> saved_at_toast;
  // Captures queue.json at each toast, to show the board was saved before the check ran.
  sink->on_show = [&] { saved_at_toast.push_back(read_text(get_queue_path())); };
  auto report = [&](const char* kind, const char* event, const char* note) {
    return handle_task_report(state, {{"taskId", std::string("t-") + kind}, {"kind", kind}, {"event", event}, {"note", note}});
  };

  // A failed report only logs "check failed:" with the raw note. No check runs and nothing becomes
  // pending.
  EXPECT_FALSE(report("svc.version.check", "failed", "svc.latest=1.9|url=https://d/a"));
  EXPECT_FALSE(report("version.check", "failed", "latest=9.0"));
  EXPECT_THAT(new_log(), ElementsAre("[version] check failed: svc.latest=1.9|url=https://d/a",
                                     "[version] check failed: latest=9.0"));
  EXPECT_EQ(last_check().checked_ms, 0u);
  EXPECT_FALSE(pending());

  // Done reports run the matching check. Both calls return false here.
  EXPECT_FALSE(report("svc.version.check", "done", "svc.latest=1.9|url=https://d/a"));
  EXPECT_FALSE(report("version.check", "done", "latest=9.0"));
  EXPECT_THAT(new_log(), ElementsAre("[version] svc update available: v1.9",
                                     "[version] update available: Edge：v1.0 → v9.0。请到浏览器扩展管理页更新"));
  // Each toast saw the board already counting that report as done, with total_done 1 and then 2.
  ASSERT_EQ(saved_at_toast.size(), 2u);
  EXPECT_NE(saved_at_toast[0].find("\"total_done\": 1,"), std::string::npos) << saved_at_toast[0];
  EXPECT_NE(saved_at_toast[1].find("\"total_done\": 2,"), std::string::npos) << saved_at_toast[1];

  // A start or progress report of these kinds runs no check.
  report("svc.version.check", "start", "svc.latest=2.5|url=https://d/b");
  // Start and progress reports run no check, so the pending version stays 1.9.
  report("svc.version.check", "progress", "svc.latest=2.5|url=https://d/b");
  EXPECT_EQ(pending()->version, "1.9");
}

// The dispatcher's rounds against a plugin channel in each of its states.
TEST_F(VersionChecks, RoundDispatchesBothKindsWhileOnline) {
  // With no browser seen, a round sends and logs nothing and asks for the offline wait.
  EXPECT_EQ(run_version_round(state), kVersionOfflineWaitMs);  // nobody seen: nothing sent or logged
  EXPECT_THAT(new_log(), IsEmpty());

  struct Case {
    const char* name;
    std::function<std::shared_ptr<LineQueue>()> channel;
    const char* error;  // nullptr: dispatched
  } cases[] = {
      {"no channel", [] { return nullptr; }, "plugin_offline"},
      {"closed", [] {
         auto q = std::make_shared<LineQueue>();
         q->close();
         return q;
       }, "channel closed"},
      {"full", [] {
         auto q = std::make_shared<LineQueue>();
         // Fills the queue to kCapacity so the next push fails; the push results are discarded.
         for (size_t i = 0; i < LineQueue::kCapacity; ++i) (void)q->try_push("x");
         return q;
       }, "no available capacity"},
      {"open", [] { return std::make_shared<LineQueue>(); }, nullptr},
  };
  // Edge is seen now, so every round below counts as online.
  touch_browser(state, "edge");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = c.channel();
    state.plugin_tx.with([&](auto& slot) { slot = queue; });
    // Once online, a round tries both kinds and returns the long wait even when every dispatch
    // fails. Each failure is logged with its error text.
    EXPECT_EQ(run_version_round(state), kVersionRoundWaitMs);  // a failed dispatch does not shorten it
    if (c.error) {
      std::string line = std::string("[version] dispatch failed: ") + c.error;
      EXPECT_THAT(new_log(), ElementsAre(line, line));
    } else {
      EXPECT_THAT(new_log(), ElementsAre("[version] dispatched version.check", "[version] dispatched svc.version.check"));
      EXPECT_EQ(queue->size(), 2u);
    }
  }
}

// Runs the loop on an io_context of the test's own with sleeps that only move the fake clock.
class Dispatcher : public VersionChecks {
 protected:
  // One recorded call of the sleep.
  struct Wait {
    uint64_t ms;
    size_t queued;  // lines on the plugin channel when the wait began
  };
  // Runs until `count` waits have begun; `during(i)` runs inside wait i (0-based).
  std::vector<Wait> run(size_t count, std::function<void(size_t)> during) {
    // Each sleep records its length and the channel size, moves now forward by that length and
    // calls during. After count sleeps it stops the context.
    asio::io_context context;
    std::vector<Wait> waits;
    TaskSleep sleep = [&](uint64_t ms) -> asio::awaitable<void> {
      waits.push_back({ms, channel->size()});
      now += ms;
      during(waits.size() - 1);
      if (waits.size() == count) context.stop();
      auto executor = co_await asio::this_coro::executor;
      // Suspends on the context instead of returning at once. After stop(), the loop is never
      // resumed and run() returns.
      co_await asio::post(executor, asio::use_awaitable);
    };
    // The loop runs on the handle, not the inherited state, since it takes a shared handle.
    asio::co_spawn(context, version_check_loop(handle, sleep), asio::detached);
    context.run();
    return waits;
  }
  std::vector<nlohmann::json> dispatched() {
    std::vector<nlohmann::json> out;
    // Closing first lets try_pop drain the queued lines and then report the end instead of
    // waiting.
    channel->close();
    for (std::string line; channel->try_pop(line) == LineQueue::Take::Line;) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A separate handle, because version_check_loop takes shared ownership of its state.
  AppStateHandle handle = std::make_shared<AppState>(TaskBoard{});
  std::shared_ptr<LineQueue> channel = std::make_shared<LineQueue>();
};

TEST_F(Dispatcher, LooksEveryNinetySecondsUntilOnlineThenEverySixHours) {
  handle->plugin_tx.with([&](auto& slot) { slot = channel; });
  // The extension says hello during the third wait and stays until the next round.
  std::vector<uint64_t> dispatch_times;
  // Chrome says hello during wait 2, so the next round is online. The hello during wait 3 keeps
  // the round after the six-hour wait online too.
  auto waits = run(6, [&](size_t i) {
    if (i == 2) touch_browser(*handle, "chrome");
    if (i == 3) touch_browser(*handle, "chrome");  // still there 6 h later
  });
  ASSERT_EQ(waits.size(), 6u);
  const uint64_t m = kVersionOfflineWaitMs, h = kVersionRoundWaitMs;
  std::vector<uint64_t> ms;
  std::vector<size_t> queued;
  for (const auto& w : waits) ms.push_back(w.ms), queued.push_back(w.queued);
  // Waits are the first wait, two offline waits, two round waits, then an offline wait again. No
  // hello came during wait 4, so six hours later nobody is online.
  EXPECT_THAT(ms, ElementsAre(kVersionFirstWaitMs, m, m, h, h, m));
  // Lines on the channel as each wait began: two more after each online round, none added by the
  // offline round.
  EXPECT_THAT(queued, ElementsAre(0u, 0u, 0u, 2u, 4u, 4u));

  auto lines = dispatched();
  ASSERT_EQ(lines.size(), 4u);
  const uint64_t start = 1'700'000'000'000;
  // The first round comes after three 90 000 ms waits: 1 700 000 000 000 + 270 000 = 1 700 000 270
  // 000. The second comes one round wait later.
  const uint64_t first_round = start + 90'000 * 3, second_round = first_round + h;
  const std::pair<uint64_t, const char*> expected[] = {
      {first_round, "version.check"}, {first_round, "svc.version.check"},
      {second_round, "version.check"}, {second_round, "svc.version.check"}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& [at, kind] = expected[i];
    std::string compact = kind;
    std::erase(compact, '.');
    // Each line is a task.dispatch envelope with an empty payload. Its taskId is "t_<ms>_<kind
    // without dots>", e.g. t_1700000270000_versioncheck. ts is the same ms, and there is no
    // replyTo.
    EXPECT_EQ(lines[i]["type"], "task.dispatch");
    EXPECT_EQ(lines[i]["data"], (nlohmann::json{{"kind", kind},
                                                {"payload", nlohmann::json::object()},
                                                {"taskId", "t_" + std::to_string(at) + "_" + compact}}));
    EXPECT_EQ(lines[i]["ts"], at);
    EXPECT_FALSE(lines[i].contains("replyTo"));
  }
  // Envelope ids differ even for two dispatches of the same round.
  EXPECT_NE(lines[0]["id"], lines[1]["id"]);
}

TEST_F(Dispatcher, EachDispatchTakesItsOwnTime) {
  handle->plugin_tx.with([&](auto& slot) { slot = channel; });
  // Every clock reading returns a value 1 ms later, so the two dispatches of one round read
  // different times.
  set_clock_for_tests([this] { return now++; });  // every reading a millisecond later
  run(2, [&](size_t i) {
    if (i == 0) touch_browser(*handle, "edge");
  });
  auto lines = dispatched();
  ASSERT_EQ(lines.size(), 2u);
  // Takes the digits between the leading "t_" and the last '_', which is the millisecond part,
  // since the kind has no underscore.
  auto time_of = [](const nlohmann::json& line) {
    std::string id = line["data"]["taskId"];
    return std::stoull(id.substr(2, id.rfind('_') - 2));
  };
  EXPECT_LT(time_of(lines[0]), time_of(lines[1]));
}

}  // namespace
