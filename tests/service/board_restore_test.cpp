// The task board through task.report on the real port, queue.json on disk, and its restore at the
// next start of the service, on Linux and under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "replies.h"
#include "service.h"

using namespace std::chrono_literals;
using ipc_test::replies_before_sentinel;

namespace {

// Every report carries the same id "r"; the acks carry ids of their own, beginning with m_, as the
// first test checks.
std::string report(const std::string& data) {
  return "{\"v\":1,\"type\":\"task.report\",\"id\":\"r\",\"data\":" + data + "}\n";
}

// Of the five reports, only the ended tasks reach queue.json. Task a, which only started, is
// neither counted nor saved. Task gone, which failed without a start, counts in total_failed but
// has no record in recent.
TEST(BoardQueue, EndedTasksAreSavedAndRestoredAtTheNextStart) {
  harness::TempHome home;
  {
    auto service = harness::start_service(home);
    auto client = harness::connect_when_up(5s);
    ASSERT_TRUE(client);
    auto acks = replies_before_sentinel(
        *client, report(R"({"taskId":"a","event":"start"})") +
                     report(R"({"taskId":"b","event":"start","kind":"search_notes","source":"chrome","note":"go"})") +
                     report(R"({"taskId":"b","event":"progress","note":"half"})") +
                     report(R"({"taskId":"b","event":"done","kind":"search_notes","note":"说 \"3\" 条"})") +
                     report(R"({"taskId":"gone","event":"failed","kind":"capture_profile"})"));
    ASSERT_EQ(acks.size(), 5u);
    for (const auto& ack : acks) EXPECT_NE(ack.find("\"type\":\"task.ack\",\"id\":\"m_"), std::string::npos);

    std::string log = home.read_log();
    // Task a names no source or kind, so the line shows agent and a question mark.
    EXPECT_NE(log.find("] [task] [agent] ? 开始 \n"), std::string::npos) << log;  // empty note: ends in a blank
    EXPECT_NE(log.find("] [task] [chrome] 笔记搜索 开始 go\n"), std::string::npos);

    std::string saved = harness::read_file(home.data_dir() / "queue.json");
    // Masking turns both millisecond times into T, so the comparison holds at any clock; the note
    // keeps its quotes as JSON escapes.
    EXPECT_EQ(ipc_test::masked(saved),
              "{\n"
              "  \"total_done\": 1,\n"
              "  \"total_failed\": 1,\n"
              "  \"recent\": [\n"
              "    {\n"
              "      \"task_id\": \"b\",\n"
              "      \"kind\": \"search_notes\",\n"
              "      \"source\": \"chrome\",\n"
              "      \"stage\": \"done\",\n"
              "      \"note\": \"说 \\\"3\\\" 条\",\n"
              "      \"started_ms\": T,\n"
              "      \"updated_ms\": T\n"
              "    }\n"
              "  ]\n"
              "}");
  }
  // A second start in the same home, after the first service's scope has closed, must read the
  // file back and log the same counts.
  auto service = harness::start_service(home);
  EXPECT_TRUE(home.wait_for_log("] [task] board restored: done=1 failed=1 recent=1\n"));
}

TEST(BoardQueue, MalformedFileStartsEmptyAndIsOverwritten) {
  harness::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // The second record lacks updated_ms: the whole file is discarded, silently.
  std::ofstream(home.data_dir() / "queue.json")
      << R"({"total_done":9,"recent":[{"task_id":"x","kind":"k","source":"s","stage":"done","note":"","started_ms":1,"updated_ms":2},)"
      << R"({"task_id":"y","kind":"k","source":"s","stage":"done","note":"","started_ms":1}]})";
  auto service = harness::start_service(home);
  EXPECT_EQ(home.read_log().find("board restored"), std::string::npos);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  // A done report of kind version.check is counted but, as the expected file shows, adds no record
  // to recent.
  replies_before_sentinel(*client, report(R"({"taskId":"n","event":"done","kind":"version.check","note":"{}"})"));
  // total_done is 1, not 10: nothing of the discarded file's 9 is carried into the rewrite.
  EXPECT_EQ(harness::read_file(home.data_dir() / "queue.json"),
            "{\n  \"total_done\": 1,\n  \"total_failed\": 0,\n  \"recent\": []\n}");
}

}  // namespace
