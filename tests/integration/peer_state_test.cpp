// What peers can make the service keep: many browsers with long names, tasks that never end, long
// task ids and notes, and long toasts for a desktop that never answers. The service keeps what it
// cuts, not what was sent (resident size from /proc), and keeps answering; queue.json and the log
// stay small.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::replies_before_sentinel;

namespace {

constexpr size_t kMiB = 1u << 20;
// What any of these attacks may leave the service holding: well under the 256 MiB of the budget.
constexpr size_t kMaxGrowth = 64 * kMiB;

size_t resident(int pid) { return harness::status_kib(pid, "VmRSS") * 1024; }

std::string envelope(const std::string& type, const std::string& data) {
  return "{\"v\":1,\"type\":\"" + type + "\",\"data\":" + data + "}\n";
}

std::string text(size_t bytes, char fill, const std::string& head = "") {
  return head + std::string(bytes - head.size(), fill);
}

// The service in a fresh home with one client, warmed up by a first reply.
struct Attacked {
  explicit Attacked(const std::map<std::string, std::optional<std::string>>& env = {})
      : service(harness::start_service(home, env)), client(harness::connect_when_up(5s)) {
    EXPECT_TRUE(client);
    if (client) {
      replies_before_sentinel(*client, "");
    }
    before = resident(service->pid());
  }
  // The service's resident growth since the warm-up, once a new connection has been answered.
  size_t growth() {
    auto other = harness::connect_when_up(5s);
    EXPECT_TRUE(other);
    if (other) {
      EXPECT_TRUE(replies_before_sentinel(*other, "").empty());
    }
    const size_t now = resident(service->pid());
    return now > before ? now - before : 0;
  }
  harness::TempHome home;
  std::unique_ptr<harness::Process> service;
  std::optional<harness::Client> client;
  size_t before = 0;
};

TEST(PeerState, DistinctBrowsersWithLongNamesLeaveOnlyTheirCutNames) {
  Attacked a;
  ASSERT_TRUE(a.client);
  for (int i = 0; i < 60; ++i) {
    const std::string name = text(kMiB, 'b', "b" + std::to_string(i) + "-");
    auto acks = replies_before_sentinel(
        *a.client, envelope("hello.hello", "{\"browser\":\"" + name + "\",\"extensionId\":\"" + name + "\"}"));
    ASSERT_EQ(acks.size(), 1u) << i;
  }
  a.client->close();
  const size_t growth = a.growth();
  EXPECT_LT(growth, kMaxGrowth) << "grew by " << growth / kMiB << " MiB";
  EXPECT_LT(std::filesystem::file_size(a.home.log_path()), 2 * kMiB);
}

TEST(PeerState, TasksThatNeverEndAreCappedAndLongIdsCut) {
  Attacked a;
  ASSERT_TRUE(a.client);
  constexpr int kStarts = 4000;
  constexpr int kBatch = 100;
  for (int i = 0; i < kStarts; i += kBatch) {
    std::string lines;
    for (int j = i; j < i + kBatch; ++j)
      lines += envelope("task.report", "{\"taskId\":\"" + text(32 * 1024, 'i', std::to_string(j) + "-") +
                                           "\",\"event\":\"start\",\"kind\":\"k\"}");
    ASSERT_EQ(replies_before_sentinel(*a.client, lines).size(), size_t{kBatch}) << i;
  }
  EXPECT_TRUE(a.home.wait_for_log("] [task] running tasks over 1024 → the oldest are dropped\n")) << a.home.read_log();
  const size_t growth = a.growth();
  EXPECT_LT(growth, kMaxGrowth) << "grew by " << growth / kMiB << " MiB";
  const std::string log = a.home.read_log();
  EXPECT_EQ(ipc_test::count_of(log, " → the oldest are dropped"), 1u);
  EXPECT_LT(log.size(), 2 * kMiB);
}

TEST(PeerState, LongNotesAndTaskIdsAreCutBeforeTheyAreKept) {
  Attacked a;
  ASSERT_TRUE(a.client);
  const std::string note = text(10 * kMiB, 'n');
  for (int i = 0; i < 6; ++i) {
    const std::string id = "\"taskId\":\"t" + std::to_string(i) + "\"";
    auto acks = replies_before_sentinel(
        *a.client, envelope("task.report", "{" + id + ",\"event\":\"start\",\"kind\":\"k\"}") +
                       envelope("task.report", "{" + id + ",\"event\":\"done\",\"kind\":\"k\",\"note\":\"" + note + "\"}"));
    ASSERT_EQ(acks.size(), 2u) << i;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string id = text(10 * kMiB, 'i', "long" + std::to_string(i) + "-");
    ASSERT_EQ(replies_before_sentinel(*a.client, envelope("task.report", "{\"taskId\":\"" + id +
                                                                            "\",\"event\":\"start\",\"kind\":\"k\"}"))
                  .size(),
              1u)
        << i;
  }
  const size_t growth = a.growth();
  EXPECT_LT(growth, kMaxGrowth) << "grew by " << growth / kMiB << " MiB";
  const std::string saved = harness::read_file(a.home.data_dir() / "queue.json");
  EXPECT_LT(saved.size(), 256u * 1024);
  EXPECT_NE(saved.find("\"total_done\": 6,"), std::string::npos) << saved.substr(0, 200);
  EXPECT_EQ(ipc_test::count_of(saved, "…[" + std::to_string(10 * kMiB - 8192) + " bytes cut]\""), 6u);
  EXPECT_LT(std::filesystem::file_size(a.home.log_path()), 2 * kMiB);
}

// With a notification server that never answers, toasts wait (one per connection, whose next line
// waits for its outcome): each keeps its cut texts, and the service answers everything else
// meanwhile.
TEST(PeerState, LongToastsForADesktopThatNeverAnswersKeepOnlyTheirCutTexts) {
  harness::TempHome bus_home;
  ipc_test::SessionBus bus{bus_home};
  ipc_test::NotificationServer server(bus_home, bus, "hang");
  Attacked a({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(a.client);
  const std::string body = text(3 * kMiB, 'x');
  std::vector<harness::Client> peers;
  for (int i = 0; i < 32; ++i) {
    auto peer = harness::connect_when_up(5s);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send("{\"v\":1,\"type\":\"notify.show\",\"id\":\"n" + std::to_string(i) +
                           "\",\"data\":{\"title\":\"T\",\"body\":\"" + body + "\"}}\n"));
    peers.push_back(std::move(*peer));
  }
  ASSERT_TRUE(a.home.wait_for_log("] [notify] show: T | xxx", 10s));
  ASSERT_TRUE(harness::wait_until([&] { return ipc_test::count_of(a.home.read_log(), "] [notify] show: T | ") == 32; },
                                  20s));
  // Beside what the toasts keep, the heap still holds what the 32 lines of 3 MiB took while they
  // were read; the requests themselves (twice each before) are not kept.
  const size_t growth = a.growth();
  EXPECT_LT(growth, 2 * kMaxGrowth) << "grew by " << growth / kMiB << " MiB";
  ASSERT_TRUE(harness::wait_until([&] { return !server.calls().empty(); }, 10s));
  EXPECT_EQ(server.calls().front()["body"].get<std::string>().size(), 4096 + std::string("…[3141632 bytes cut]").size());
  EXPECT_LT(std::filesystem::file_size(a.home.log_path()), 2 * kMiB);
}

}  // namespace
