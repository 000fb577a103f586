// Toasts through a recording sink, and the toast identity through registrations held in memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/toast.h"
#include "fake_registrations.h"
#include "fake_toast_sink.h"
#include "log_capture.h"
#include "platform/toast_sink.h"

namespace {

// A mark is added only for exactly "success" or "warn". The match is case-sensitive, so "Success",
// "warning", "info" and "" give the bare title. An empty title under "warn" still keeps the mark
// and its space.
TEST(Toast, HeadingByLevel) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"success", "Done", "✓ Done"}, {"warn", "Hm", "⚠ Hm"},   {"warn", "", "⚠ "},
      {"Success", "T", "T"},         {"warning", "T", "T"},    {"info", "T", "T"},
      {"", "T", "T"},
  };
  for (const auto& [level, title, heading] : cases) EXPECT_EQ(toast_heading(level, title), heading) << level;
}

// The callback gets true only when the sink accepts the toast. A sink that refuses, or no sink at
// all, gives false.
TEST(Toast, ShowReportsWhatTheSinkSays) {
  auto sink = std::make_shared<FakeToastSink>();
  set_toast_sink(sink);
  std::vector<bool> outcomes;
  auto record = [&](bool shown) { outcomes.push_back(shown); };
  show_toast("success", "T", "B", record);
  ASSERT_EQ(sink->shown.size(), 1u);
  // The app id is fixed by show_toast, and the heading already carries the level's mark.
  EXPECT_EQ(sink->shown[0], (ShownToast{"cn.zelvo.mcp", "✓ T", "B"}));
  sink->refuse = "refused";
  show_toast("warn", "W", "B", record);
  // It reaches the sink like show_toast but passes no callback, so outcomes gains no entry from
  // it.
  show_warning("W", "B");  // nobody asks for its outcome
  EXPECT_EQ(sink->shown.back().heading, "⚠ W");
  // With the sink set to null, the callback still runs, with false.
  set_toast_sink(nullptr);
  show_toast("info", "T", "B", record);  // no notification service at all
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false}));
}

// What reaches the sink is cut between whole characters; the toasts waiting for their outcome hold
// at most kMaxToastQueueBytes together, and one alone is never refused for its size.
TEST(Toast, TextsAreCutAndWaitingToastsBoundedInBytes) {
  auto sink = std::make_shared<FakeToastSink>();
  // The fake holds each outcome in `later` until the test calls it. Until then the toast stays
  // waiting and keeps counting against the byte budget.
  sink->answer_later = true;
  set_toast_sink(sink);
  std::string long_text;
  while (long_text.size() < 3 * kMaxToastText) long_text += "说a";
  // Title and body are each cut with cut_text to kMaxToastText before the heading mark is put in
  // front.
  show_toast("success", long_text, long_text);
  ASSERT_EQ(sink->shown.size(), 1u);
  EXPECT_EQ(sink->shown[0].heading, "✓ " + cut_text(long_text, kMaxToastText));
  EXPECT_EQ(sink->shown[0].body, cut_text(long_text, kMaxToastText));

  std::vector<bool> outcomes;
  auto record = [&](bool shown) { outcomes.push_back(shown); };
  // The last argument is the size the toast counts for. Two halves do not both fit: the second is
  // refused at once with false and never reaches the sink.
  show_toast("info", "T", "B", record, kMaxToastQueueBytes / 2);
  show_toast("info", "T", "B", record, kMaxToastQueueBytes / 2);  // no room: refused at once
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_EQ(sink->shown.size(), 2u);
  // Answering the held toast gives its room back.
  for (auto& answer : std::exchange(sink->later, {})) answer();
  // A toast larger than the whole budget still goes when nothing else is waiting.
  show_toast("info", "T", "B", record, 2 * kMaxToastQueueBytes);  // alone: it goes
  EXPECT_EQ(sink->shown.size(), 3u);
  // While that oversized toast waits, even a default-sized one is refused.
  show_toast("info", "T", "B", record);
  EXPECT_EQ(sink->shown.size(), 3u);
  sink->later.clear();  // let go of without an outcome: the room comes back all the same
  show_toast("info", "T", "B", record, kMaxToastQueueBytes / 2);
  EXPECT_EQ(sink->shown.size(), 4u);
  for (auto& answer : std::exchange(sink->later, {})) answer();
  // The dropped oversized toast adds no entry, so four outcomes stand for five calls.
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true, false, true}));
  set_toast_sink(nullptr);
}

TEST(Toast, IconUriFromExecutablePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\Zelvo MCP\\ombrix-service.exe", "file:///C:/Program Files/Zelvo MCP/ombrix-service.exe"},
      {"\\\\server\\share\\app\\o.exe", "file:////server/share/app/o.exe"},
      {"D:/mixed\\path.exe", "file:///D:/mixed/path.exe"},
      {"C:\\用户\\程序.exe", "file:///C:/用户/程序.exe"},
      {"/opt/zelvo mcp/ombrix-service", "file:///opt/zelvo mcp/ombrix-service"},
      {"/a/b\xff", "file:///a/b\xEF\xBF\xBD"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(icon_uri_from_path(path), uri) << path;
}

// The result is UTF-16 with exactly one terminating NUL, even for empty input. A character beyond
// the BMP becomes a surrogate pair.
TEST(Toast, EncodeWideEndsInOneNul) {
  EXPECT_EQ(encode_wide(""), std::u16string(1, u'\0'));
  EXPECT_EQ(encode_wide("Zelvo MCP"), std::u16string(u"Zelvo MCP") + u'\0');
  EXPECT_EQ(encode_wide("说✓"), std::u16string(u"说✓") + u'\0');
  EXPECT_EQ(encode_wide("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00, 0}));
}

// The identity's log line for each outcome of the registration, and what was asked of it.
TEST(ToastIdentity, LogsTheOutcomeOfEachStep) {
  // Each case names the registration step that fails and its code, and expects exactly one log
  // line. A missing exe path or a refused icon still registers, with "icon skip". A refused name
  // or identity key logs a failure line instead.
  const std::string registered = "[notify] AUMID registered: cn.zelvo.mcp (icon ok)";
  const struct Case {
    const char* name;
    std::optional<std::filesystem::path> exe;
    std::map<std::string, long> fail;
    std::string line;
  } cases[] = {
      {"all written", std::filesystem::path("/opt/zelvo/ombrix-service"), {}, registered},
      {"path unknown", std::nullopt, {}, "[notify] AUMID registered: cn.zelvo.mcp (icon skip)"},
      {"icon refused", std::filesystem::path("/x"), {{"toast icon", 5}}, "[notify] AUMID registered: cn.zelvo.mcp (icon skip)"},
      {"name refused", std::filesystem::path("/x"), {{"toast name", 5}}, "[notify] AUMID set DisplayName failed（来源行将显示原始 ID）"},
      {"identity denied", std::filesystem::path("/x"), {{"toast key", 5}}, "[notify] AUMID register failed (code 5：toast 可能不显示)"},
      {"no identity folder", std::filesystem::path("/x"), {{"toast key", 2}}, "[notify] AUMID register failed (code 2：toast 可能不显示)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistrations reg;
    reg.fail = c.fail;
    LogTail log;
    register_toast_identity(reg, c.exe);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    if (!c.fail.empty()) continue;
    EXPECT_EQ(reg.toast_name, "Zelvo MCP");
    EXPECT_EQ(reg.toast_icon, c.exe ? std::optional<std::string>("file://" + c.exe->string()) : std::nullopt);
  }
}

}  // namespace
