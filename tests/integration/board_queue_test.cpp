// The task board through task.report on the real port on Linux: a save that fails, racing saves and
// the temporary files of killed saves. (Its restore at the next start runs on both platforms:
// tests/service/board_restore_test.cpp.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "core/board.h"
#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::count_of;
using ipc_test::replies_before_sentinel;

namespace {

std::string report(const std::string& data) {
  return "{\"v\":1,\"type\":\"task.report\",\"id\":\"r\",\"data\":" + data + "}\n";
}

TEST(BoardQueue, SaveFailureIsLoggedAndTheReplyStillComes) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  std::filesystem::create_directories(home.data_dir() / "queue.json");  // a folder where the file goes
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  auto acks = replies_before_sentinel(*client, report(R"({"taskId":"n","event":"failed","kind":"version.check","note":"t/o"})"));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(home.wait_for_log("] [version] check failed: t/o\n"));
  EXPECT_TRUE(home.wait_for_log("] [task] board persist failed: "));
  EXPECT_EQ(count_of(home.read_log(), "board persist failed: Is a directory (os error 21)"), 1u) << home.read_log();
}

// Reports that end tasks on several connections at once save at once; the file must still end
// with the board as it is after the last of them, never with an earlier snapshot renamed last.
TEST(BoardQueue, RacingSavesLeaveTheLatestBoard) {
  constexpr int kConnections = 8;
  constexpr int kRounds = 30;
  harness::TempHome home;
  auto service = harness::start_service(home);
  std::vector<harness::Client> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto c = harness::connect_when_up(5s);
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  auto task = [](int round, int i) { return "r" + std::to_string(round) + "c" + std::to_string(i); };
  int stale_rounds = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      const std::string id = task(round, i);
      ASSERT_TRUE(clients[i].send(report(R"({"taskId":")" + id + R"(","event":"start","kind":"search_notes"})") +
                                  report(R"({"taskId":")" + id + R"(","event":"done","kind":"search_notes"})")));
    }
    for (auto& client : clients)
      for (int ack = 0; ack < 2; ++ack) ASSERT_TRUE(client.read_line(10s)) << "round " << round;
    // Every save of this round has finished before its ack was sent.
    auto saved = nlohmann::json::parse(harness::read_file(home.data_dir() / "queue.json"));
    std::set<std::string> newest, expected;
    for (int i = 0; i < kConnections; ++i) {
      newest.insert(saved["recent"][i]["task_id"].get<std::string>());
      expected.insert(task(round, i));
    }
    if (saved["total_done"] != kConnections * round || newest != expected) ++stale_rounds;
  }
  EXPECT_EQ(stale_rounds, 0);
  EXPECT_TRUE(home.read_log().find("board persist failed") == std::string::npos) << home.read_log();
}

// A service killed in the middle of a save leaves its temporary file; the next start removes
// those of processes that no longer run, and nothing else.
TEST(BoardQueue, TemporaryFilesOfKilledSavesAreRemovedAtTheNextStart) {
  harness::TempHome home;
  int dead_pid;
  {
    harness::Process::Options o;
    o.program = "/bin/true";
    harness::Process gone(o);
    ASSERT_EQ(gone.wait(), 0);
    dead_pid = gone.pid();
  }
  const std::string dead = std::to_string(dead_pid), alive = std::to_string(::getpid());
  std::filesystem::create_directories(home.data_dir());
  const std::vector<std::string> removed = {"queue.json." + dead + ".0.tmp", "queue.json." + dead + ".17.tmp",
                                            "config.json." + dead + ".2.tmp"};
  const std::vector<std::string> kept = {"queue.json." + alive + ".0.tmp", "queue.json.old.tmp", "queue.json.1.tmp",
                                         "notes.json." + dead + ".0.tmp"};
  for (const auto& name : removed) std::ofstream(home.data_dir() / name) << "{\"total_done\":";
  for (const auto& name : kept) std::ofstream(home.data_dir() / name) << "x";
  auto service = harness::start_service(home);
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(home.data_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(home.data_dir() / name)) << name;
}

}  // namespace

namespace {

// The fullest board peers can make (50 finished tasks whose every text is far longer than a
// record keeps, all of it control characters, six bytes each when written) saves to a queue.json
// that the next start restores whole.
TEST(BoardQueue, TheLargestBoardSavesWithinWhatItsReaderTakes) {
  constexpr size_t kTasks = 50;
  constexpr size_t kTextBytes = 20'000;
  std::string control;
  for (size_t i = 0; i < kTextBytes; ++i) control += "\\u0001";
  harness::TempHome home;
  {
    auto service = harness::start_service(home);
    auto client = harness::connect_when_up(5s);
    ASSERT_TRUE(client);
    for (size_t i = 0; i < kTasks; ++i) {
      const std::string id = std::to_string(i) + control;
      auto acks = replies_before_sentinel(
          *client, report("{\"taskId\":\"" + id + "\",\"event\":\"start\",\"kind\":\"" + control + "\",\"source\":\"" +
                          control + "\"}") +
                       report("{\"taskId\":\"" + id + "\",\"event\":\"done\",\"kind\":\"k\",\"note\":\"" + control + "\"}"));
      ASSERT_EQ(acks.size(), 2u);
    }
  }
  const auto saved = std::filesystem::file_size(home.data_dir() / "queue.json");
  EXPECT_LE(saved, 16u << 20);
  const std::string text = harness::read_file(home.data_dir() / "queue.json");
  EXPECT_EQ(count_of(text, "…[" + std::to_string(kTextBytes - kMaxRecordText) + " bytes cut]\""), kTasks * 3);  // kind, source, note

  auto service = harness::start_service(home);
  EXPECT_TRUE(home.wait_for_log("] [task] board restored: done=50 failed=0 recent=50\n"));
  // Saved again after one more task, the board is still the restored one.
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  replies_before_sentinel(*client, report(R"({"taskId":"more","event":"done","kind":"k"})"));
  EXPECT_NE(harness::read_file(home.data_dir() / "queue.json").find("\"total_done\": 51,"), std::string::npos);
}

}  // namespace
