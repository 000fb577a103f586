// Task reports on the board, their notices, queue.json's written form, racing saves and restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/board.h"
#include "core/state.h"
#include "data_home.h"
#include "file_text.h"
#include "log_capture.h"

namespace {

class Board : public ::testing::Test {
 protected:
  // The clock is pinned at 1000 ms and tests move it forward by assigning `now`. TearDown restores
  // the real clock, because the lambda captures this fixture.
  void SetUp() override {
    now = 1000;
    set_clock_for_tests([this] { return now; });
  }
  void TearDown() override { set_clock_for_tests({}); }

  // Reports go through the same function the application uses; only the notice of the result is
  // kept.
  std::optional<TaskNotice> report(const nlohmann::json& data) { return apply_task_report(state.board, data).notice; }
  TaskBoard board() {
    // Returns a copy made inside `with`, so tests inspect a snapshot rather than the live board.
    return state.board.with([](TaskBoard& b) { return b; });
  }
  std::filesystem::path queue() const { return home.data_dir() / "queue.json"; }

  DataHome home;
  AppState state{TaskBoard{}};
  uint64_t now = 0;
};

TEST_F(Board, StartRecordsDefaultsAndRestartReplaces) {
  // A start gives no notice. Missing fields get the defaults "?", "agent", "running" and "".
  EXPECT_FALSE(report({{"taskId", "a"}, {"event", "start"}}));
  TaskBoard b = board();
  ASSERT_EQ(b.active.count("a"), 1u);
  const TaskRec& r = b.active.at("a");
  EXPECT_EQ(r.kind, "?");
  EXPECT_EQ(r.source, "agent");
  EXPECT_EQ(r.stage, "running");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.started_ms, 1000u);

  now = 2000;
  // A second start for the same id replaces the whole record, started_ms included, rather than
  // adding a second one.
  report({{"taskId", "a"}, {"event", "start"}, {"kind", "k2"}, {"source", "s2"}, {"note", "n2"}});
  b = board();
  ASSERT_EQ(b.active.size(), 1u);
  EXPECT_EQ(b.active.at("a").kind, "k2");
  EXPECT_EQ(b.active.at("a").source, "s2");
  EXPECT_EQ(b.active.at("a").note, "n2");
  EXPECT_EQ(b.active.at("a").started_ms, 2000u);
  // A start does not write queue.json.
  EXPECT_FALSE(std::filesystem::exists(queue()));  // only ends are saved
}

TEST_F(Board, ProgressUpdatesOnlyKnownTasks) {
  report({{"taskId", "a"}, {"event", "start"}, {"note", "first"}});
  now = 1500;
  // A progress report without a note keeps the old note but still moves updated_ms to the current
  // time.
  EXPECT_FALSE(report({{"taskId", "a"}, {"event", "progress"}}));
  EXPECT_EQ(board().active.at("a").note, "first");
  EXPECT_EQ(board().active.at("a").updated_ms, 1500u);
  report({{"taskId", "a"}, {"event", "progress"}, {"note", "half"}});
  EXPECT_EQ(board().active.at("a").note, "half");
  // A progress report for an unknown id is ignored rather than creating a record.
  EXPECT_FALSE(report({{"taskId", "zz"}, {"event", "progress"}, {"note", "x"}}));
  EXPECT_EQ(board().active.size(), 1u);
}

TEST_F(Board, IgnoredReportsChangeNothing) {
  // The cases cover: not an object, a missing id or event, an empty or non-string id, and a
  // wrongly cased event.
  const nlohmann::json cases[] = {
      nullptr,
      nlohmann::json::array({"a", "done"}),
      {{"event", "done"}},
      {{"taskId", "a"}},
      {{"taskId", ""}, {"event", "done"}},
      {{"taskId", 5}, {"event", "done"}},
      {{"taskId", "a"}, {"event", "Done"}},  // events are matched exactly
  };
  // None of these gives a notice, counts toward a total or writes the file.
  for (const auto& data : cases) EXPECT_FALSE(report(data)) << data.dump();
  TaskBoard b = board();
  EXPECT_EQ(b.total_done, 0u);
  EXPECT_TRUE(b.active.empty());
  EXPECT_FALSE(std::filesystem::exists(queue()));
}

// An end report's notice comes from its kind, its event and its note.
TEST_F(Board, EndReportsGiveTheirNotices) {
  struct Case {
    const char* kind;
    const char* event;
    const char* note;  // nullptr: no note key
    std::optional<TaskNotice> notice;
  } cases[] = {
      {"search_notes", "done", nullptr, TaskNotice{"success", "笔记搜索完成", "任务已完成"}},
      {"search_notes", "done", "12 条", TaskNotice{"success", "笔记搜索完成", "12 条"}},
      {"note", "done", "", TaskNotice{"success", "note完成", "任务已完成"}},
      {"search_notes", "done", " ", TaskNotice{"success", "笔记搜索完成", " "}},
      {"search_notes", "failed", nullptr, TaskNotice{"warn", "笔记搜索失败", "可重试；若反复失败请查看日志"}},
      {"test.ping", "done", "pong 往返 12ms", TaskNotice{"success", "链路自测通过", "连接正常 · 响应 12ms"}},
      {"test.ping", "done", "", TaskNotice{"success", "链路自测通过", "连接正常"}},
      {"test.ping", "failed", "", TaskNotice{"warn", "链路自测失败", "可重试；若反复失败请查看日志"}},
      {"version.check", "done", "{}", std::nullopt},
      {"svc.version.check", "done", "{}", std::nullopt},
      {"version.check", "failed", "timeout", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.event);
    nlohmann::json data{{"taskId", "x"}, {"kind", c.kind}, {"event", c.event}};
    if (c.note) data["note"] = c.note;
    auto notice = report(data);
    ASSERT_EQ(notice.has_value(), c.notice.has_value());
    if (notice) {
      EXPECT_EQ(notice->level, c.notice->level);
      EXPECT_EQ(notice->title, c.notice->title);
      EXPECT_EQ(notice->body, c.notice->body);
    }
  }
  TaskBoard b = board();
  // Done: three search_notes, note, two test.ping and two version checks, which makes 8. Failed:
  // search_notes, test.ping and version.check, which makes 3.
  EXPECT_EQ(b.total_done, 8u);
  EXPECT_EQ(b.total_failed, 3u);
  // An end for a task that was never running adds to the totals but not to `recent`.
  EXPECT_TRUE(b.recent.empty());  // none of these tasks was seen starting
  // Any end report saves the board, even when no record moved.
  EXPECT_TRUE(std::filesystem::exists(queue()));
}

TEST_F(Board, DoneMovesTheRecordToTheFrontAndSaves) {
  report({{"taskId", "a"}, {"event", "start"}, {"kind", "search_notes"}, {"source", "chrome"}, {"note", "go"}});
  report({{"taskId", "b"}, {"event", "start"}, {"kind", "note_detail"}});
  now = 5000;
  // The done report's kind and source are ignored. Having no note, it leaves the record's note
  // empty, as checked below.
  report({{"taskId", "a"}, {"event", "done"}, {"kind", "other"}, {"source", "ignored"}});
  report({{"taskId", "b"}, {"event", "failed"}, {"note", "boom"}});
  TaskBoard b = board();
  EXPECT_TRUE(b.active.empty());
  ASSERT_EQ(b.recent.size(), 2u);
  // `recent` is newest first, so the later failure of b comes before a.
  EXPECT_EQ(b.recent[0].task_id, "b");
  EXPECT_EQ(b.recent[0].stage, "failed");
  EXPECT_EQ(b.recent[0].note, "boom");
  // The record keeps what the start report said; the done report's note replaces the note.
  EXPECT_EQ(b.recent[1].kind, "search_notes");
  EXPECT_EQ(b.recent[1].source, "chrome");
  EXPECT_EQ(b.recent[1].note, "");
  EXPECT_EQ(b.recent[1].started_ms, 1000u);
  EXPECT_EQ(b.recent[1].updated_ms, 5000u);
  // The saved file is byte for byte encode_persist of the current board.
  EXPECT_EQ(read_text(queue()), encode_persist(b));
}

TEST_F(Board, RecentKeepsTheNewestFifty) {
  for (int i = 0; i < 51; ++i) {
    std::string id = "t" + std::to_string(i);
    report({{"taskId", id}, {"event", "start"}});
    report({{"taskId", id}, {"event", "done"}});
  }
  TaskBoard b = board();
  ASSERT_EQ(b.recent.size(), 50u);
  // After 51 ends only the newest 50 remain: t0 is dropped, t50 leads and t1 is last. The totals
  // still count all 51.
  EXPECT_EQ(b.recent.front().task_id, "t50");
  EXPECT_EQ(b.recent.back().task_id, "t1");
  EXPECT_EQ(b.total_done, 51u);
  auto saved = nlohmann::json::parse(read_text(queue()));
  EXPECT_EQ(saved["recent"].size(), 50u);
  EXPECT_EQ(saved["recent"][0]["task_id"], "t50");
}

TEST(BoardFile, WrittenFormIsExact) {
  TaskBoard empty;
  // The written form uses a two-space indent and a fixed key order, with no trailing newline.
  EXPECT_EQ(encode_persist(empty), "{\n  \"total_done\": 0,\n  \"total_failed\": 0,\n  \"recent\": []\n}");

  TaskBoard b;
  b.total_done = 3;
  b.total_failed = 1;
  // The note exercises escaping: the quotes, the newline and the 0x01 control character are
  // escaped, while non-ASCII text stays raw. updated_ms is the largest uint64, written in full.
  b.recent.push_back({"t/1", "search_notes", "agent", "done", "说 \"hi\"\n\x01", 1, 18446744073709551615u});
  EXPECT_EQ(encode_persist(b),
            "{\n"
            "  \"total_done\": 3,\n"
            "  \"total_failed\": 1,\n"
            "  \"recent\": [\n"
            "    {\n"
            "      \"task_id\": \"t/1\",\n"
            "      \"kind\": \"search_notes\",\n"
            "      \"source\": \"agent\",\n"
            "      \"stage\": \"done\",\n"
            "      \"note\": \"说 \\\"hi\\\"\\n\\u0001\",\n"
            "      \"started_ms\": 1,\n"
            "      \"updated_ms\": 18446744073709551615\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(BoardFile, KindLabels) {
  // Known kinds map to labels. Any other kind, including one that differs only in case and the
  // empty string, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"test.ping", "链路自测"},       {"svc.version.check", "程序版本检查"}, {"search_notes", "笔记搜索"},
      {"longtail-collect", "长尾词采集"}, {"version.check", "version.check"}, {"Search_notes", "Search_notes"},
      {"?", "?"},                       {"", ""},
  };
  for (const auto& [kind, label] : cases) EXPECT_EQ(kind_label(kind), label) << kind;
}

TEST(BoardFile, RacingSavesAlwaysLeaveOneCompleteSnapshot) {
  DataHome home;
  AppState state{TaskBoard{}};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0};
  // The reader reopens and parses queue.json in a loop while four writers save concurrently.
  // `torn` counts reads that were not whole JSON.
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(home.data_dir() / "queue.json", std::ios::binary);
      // The file does not exist until the first end report is saved, so failed opens are simply
      // retried.
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      ++seen;
      if (!nlohmann::json::accept(ss.str())) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        std::string id = std::to_string(w) + "-" + std::to_string(i);
        // Notes of 2000 bytes make each snapshot large enough that a non-atomic write could be
        // caught half-written.
        apply_task_report(state.board, {{"taskId", id}, {"event", "start"}, {"note", std::string(2000, 'n')}});
        apply_task_report(state.board, {{"taskId", id}, {"event", "done"}, {"note", std::string(2000, 'd')}});
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  auto saved = nlohmann::json::parse(read_text(home.data_dir() / "queue.json"));
  // Which of two racing snapshots stays is not defined; each is whole and none is from the future.
  EXPECT_LE(saved["total_done"].get<int>(), 400);
  EXPECT_EQ(state.board.with([](TaskBoard& b) { return b.total_done; }), 400u);
  // No temporary file is left behind.
  for (auto& entry : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace

namespace {

std::string rec_json(int i, const char* drop = nullptr) {
  // A record in object form with all seven fields. `drop` removes one field, to produce an
  // incomplete record.
  nlohmann::ordered_json r{{"task_id", "t" + std::to_string(i)}, {"kind", "k"}, {"source", "s"}, {"stage", "whatever"},
                           {"note", ""},  {"started_ms", 1},   {"updated_ms", 2}};
  if (drop) r.erase(drop);
  return r.dump();
}

TEST(BoardRestore, AllOrNothing) {
  // Sixty valid records, to show that restoring also keeps only the newest 50.
  std::string sixty = "{\"recent\":[";
  for (int i = 0; i < 60; ++i) sixty += (i ? "," : "") + rec_json(i);
  sixty += "]}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool restored;
    uint64_t done = 0, failed = 0;
    // Restoring is all or nothing: any invalid part yields an empty board, and only when
    // `restored` is true are the counts compared. Both an object with known keys and an array
    // [done, failed, recent] whose records are 7-element arrays are accepted.
    std::size_t recent = 0;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"totals only", "{\"total_done\":7}", true, 7, 0, 0},
      {"unknown key skipped", " {\"total_failed\":2,\"x\":[1,{}]}\n", true, 0, 2, 0},
      {"array form", "[7,2]", true, 7, 2, 0},
      {"array record", "[1,2,[[\"a\",\"k\",\"s\",\"done\",\"n\",1,2]]]", true, 1, 2, 1},
      {"sixty records keep fifty", sixty, true, 0, 0, 50},
      {"empty object", "{}", true, 0, 0, 0},
      {"record lacks updated_ms", "{\"total_done\":3,\"recent\":[" + rec_json(0) + "," + rec_json(1, "updated_ms") + "]}",
       false},
      {"duplicate key", "{\"total_done\":1,\"total_done\":2}", false},
      {"null total", "{\"total_done\":null}", false},
      {"negative total", "{\"total_done\":-1}", false},
      {"fraction", "{\"total_done\":1.5}", false},
      {"four elements", "[1,2,[],4]", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing text", "{} x", false},
      {"not UTF-8", "{\"recent\":[[\"\xff\",\"k\",\"s\",\"d\",\"n\",1,2]]}", false},
      {"empty file", "", false},
      {"deep nesting", std::string(5000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    if (c.file) {
      std::filesystem::create_directories(home.data_dir());
      std::ofstream(home.data_dir() / "queue.json", std::ios::binary) << *c.file;
    }
    TaskBoard b = restore_task_board();
    // Running tasks are never restored, only totals and ended records.
    EXPECT_TRUE(b.active.empty());
    EXPECT_EQ(b.total_done, c.restored ? c.done : 0u);
    EXPECT_EQ(b.total_failed, c.restored ? c.failed : 0u);
    EXPECT_EQ(b.recent.size(), c.restored ? c.recent : 0u);
  }
}

TEST(BoardRestore, SavedBoardReadsBackAsItWas) {
  DataHome home;
  AppState state{TaskBoard{}};
  // A start, a done and a failure for an unseen task go through the real save. The note's newline
  // and quotes must survive the round trip.
  apply_task_report(state.board, {{"taskId", "a"}, {"event", "start"}, {"kind", "search_notes"}, {"note", "说\n\"x\""}});
  apply_task_report(state.board, {{"taskId", "a"}, {"event", "done"}, {"note", "ok/完成"}});
  apply_task_report(state.board, {{"taskId", "b"}, {"event", "failed"}});
  TaskBoard b = restore_task_board();
  EXPECT_EQ(b.total_done, 1u);
  EXPECT_EQ(b.total_failed, 1u);
  ASSERT_EQ(b.recent.size(), 1u);
  EXPECT_EQ(b.recent[0].task_id, "a");
  // The done report's note replaced the start note, and the restored record shows that.
  EXPECT_EQ(b.recent[0].note, "ok/完成");
  EXPECT_EQ(b.recent[0].stage, "done");
}

}  // namespace

namespace {

// A record keeps at most kMaxRecordText bytes of each text, cut between whole characters and
// marked; shorter texts, and what the notice shows, are untouched.
TEST_F(Board, LongTextsAreCutBetweenCharactersAndMarked) {
  const std::string at_cap(kMaxRecordText, 'a');
  // 说 takes 3 bytes in UTF-8, so the text is kMaxRecordText + 5 bytes. The cap falls inside the
  // first 说, so the text is cut back to kMaxRecordText - 1 bytes and the 6 bytes of both
  // characters are counted as cut.
  const std::string chinese = std::string(kMaxRecordText - 1, 'x') + "说说";  // the cap falls inside 说
  const std::string long_note(3 * kMaxRecordText, 'n');
  report({{"taskId", "t"}, {"event", "start"}, {"kind", at_cap}, {"source", chinese}, {"note", long_note}});
  TaskRec r = board().active.at("t");
  EXPECT_EQ(r.kind, at_cap);
  EXPECT_EQ(r.source, std::string(kMaxRecordText - 1, 'x') + "…[6 bytes cut]");
  // 3K bytes keep K bytes, and 2K are reported as cut.
  EXPECT_EQ(r.note, std::string(kMaxRecordText, 'n') + "…[" + std::to_string(2 * kMaxRecordText) + " bytes cut]");

  auto notice = report({{"taskId", "t"}, {"event", "done"}, {"kind", "k"}, {"note", long_note}});
  ASSERT_TRUE(notice);
  // The notice body is the record's already cut note, not the full text from the report.
  EXPECT_EQ(notice->body, r.note);
  EXPECT_EQ(board().recent.front().note, r.note);
}

// A record, and the key of a running task, hold what they keep and no more, whatever the report
// sent; reports of a task whose id was cut find it under the cut id.
TEST_F(Board, LongTextsAreCutBeforeTheyAreKept) {
  // The id is 2 + 4K bytes long. It keeps K bytes, the "id" plus K - 2 'i', and 3K + 2 bytes are
  // reported as cut.
  const std::string id = "id" + std::string(4 * kMaxRecordText, 'i');
  const std::string huge(1u << 20, 'n');
  report({{"taskId", id}, {"event", "start"}, {"kind", huge}, {"source", huge}, {"note", huge}});
  report({{"taskId", id}, {"event", "progress"}, {"note", huge}});
  state.board.with([&](TaskBoard& b) {
    ASSERT_EQ(b.active.size(), 1u);
    const auto& [key, rec] = *b.active.begin();
    // Checking capacity rather than size shows the stored strings do not keep the buffer of the 1
    // MiB input.
    EXPECT_LT(key.capacity(), kMaxRecordText + 64);
    for (const std::string* text : {&rec.task_id, &rec.kind, &rec.source, &rec.note})
      EXPECT_LT(text->capacity(), kMaxRecordText + 64);
  });
  auto notice = report({{"taskId", id}, {"event", "done"}, {"kind", "k"}, {"note", huge}});
  ASSERT_TRUE(notice);
  EXPECT_LT(notice->body.capacity(), kMaxRecordText + 64);
  TaskBoard b = board();
  EXPECT_TRUE(b.active.empty());
  ASSERT_EQ(b.recent.size(), 1u);
  EXPECT_EQ(b.recent.front().task_id, "id" + std::string(kMaxRecordText - 2, 'i') + "…[" +
                                          std::to_string(3 * kMaxRecordText + 2) + " bytes cut]");
  EXPECT_LT(b.recent.front().note.capacity(), kMaxRecordText + 64);
}

// Past kMaxActiveTasks a start drops the task that started first; the first drop since the board
// was below its cap writes one line.
TEST_F(Board, RunningTasksAreCappedOldestFirst) {
  LogTail log;
  // Each start moves the clock forward by one, so "oldest" is well defined by start time.
  auto start = [&](const std::string& id) {
    ++now;
    report({{"taskId", id}, {"event", "start"}});
  };
  // K + 2 starts drop t0 and t1, which started first.
  for (size_t i = 0; i < kMaxActiveTasks + 2; ++i) start("t" + std::to_string(i));
  const std::string line = "[task] running tasks over " + std::to_string(kMaxActiveTasks) + " → the oldest are dropped";
  auto lines_of = [&] {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  TaskBoard b = board();
  EXPECT_EQ(b.active.size(), kMaxActiveTasks);
  EXPECT_EQ(b.active.count("t0") + b.active.count("t1"), 0u);
  EXPECT_EQ(b.active.count("t2") + b.active.count("t" + std::to_string(kMaxActiveTasks + 1)), 2u);
  EXPECT_EQ(lines_of(), 1);
  // A restart of t2 replaces its record and makes it the newest. The count does not grow, so
  // nothing is dropped.
  start("t2");  // started again: it is the newest now, and nothing is dropped
  EXPECT_EQ(board().active.size(), kMaxActiveTasks);
  // t3 is now the oldest and is dropped. No second log line follows, because the board never went
  // below its cap in between.
  start("again");
  EXPECT_EQ(board().active.count("t2"), 1u);
  EXPECT_EQ(board().active.count("t3"), 0u);
  EXPECT_EQ(lines_of(), 1);

  // Ending t4 brings the board below the cap. "one" fills it again and "two" drops the oldest
  // task, which writes the second log line.
  report({{"taskId", "t4"}, {"event", "failed"}});  // below the cap again
  start("one");
  start("two");
  EXPECT_EQ(board().active.size(), kMaxActiveTasks);
  EXPECT_EQ(lines_of(), 2);
}

}  // namespace

TEST(BoardRestore, RestoredTextsAreBoundedLikeNewOnes) {
  DataHome home;
  std::filesystem::create_directories(home.data_dir());
  nlohmann::ordered_json rec{{"task_id", std::string(kMaxRecordText + 5, 'i')}, {"kind", "k"}, {"source", "s"},
                             {"stage", "done"}, {"note", ""}, {"started_ms", 1}, {"updated_ms", 2}};
  std::ofstream(home.data_dir() / "queue.json", std::ios::binary) << nlohmann::json{{"recent", {rec}}}.dump();
  TaskBoard b = restore_task_board();
  ASSERT_EQ(b.recent.size(), 1u);
  // Restored records are cut like new ones: K + 5 bytes keep K bytes, and 5 are reported as cut.
  EXPECT_EQ(b.recent.front().task_id, std::string(kMaxRecordText, 'i') + "…[5 bytes cut]");
}
