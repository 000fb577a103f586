// Long lines on the real port: a line of brackets and a large valid envelope cost the service about
// the line's own size in memory (peak resident size from /proc), and it keeps answering.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// The peak resident size of a process so far, in bytes.
size_t peak_resident(int pid) {
  const size_t kib = harness::peak_resident_kib(pid);
  EXPECT_GT(kib, 0u) << "no VmHWM for " << pid;
  return kib * 1024;
}

TEST(LongLine, CostsAboutItsOwnSizeAndTheServiceKeepsAnswering) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"warm\"}\n"));
  ASSERT_TRUE(client->read_line(10s));
  const size_t before = peak_resident(service->pid());

  const size_t size = 4u << 20;
  ASSERT_TRUE(client->send(std::string(size, '[') + "\n"));
  auto bad = client->read_line(30s);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("\"type\":\"error.badMessage\""), std::string::npos) << *bad;

  // A valid ping whose bulk is an array under a key the envelope does not have.
  std::string big = R"({"v":1,"type":"hello.ping","id":"big","skip":[)";
  while (big.size() < size) big += R"({"k":[1,2.5,"ab",true,null]},)";
  big += "0]}\n";
  ASSERT_TRUE(client->send(big));
  auto pong = client->read_line(30s);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"replyTo\":\"big\""), std::string::npos) << *pong;

  auto other = harness::connect_when_up(5s);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"after\"}\n"));
  auto after = other->read_line(10s);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("\"replyTo\":\"after\""), std::string::npos) << *after;

  // The connection holds the line while it is read; the reader adds next to nothing to that.
  const size_t growth = peak_resident(service->pid()) - before;
  EXPECT_LT(growth, 4 * size + (8u << 20)) << "peak grew by " << growth << " bytes for lines of " << size;
}

}  // namespace

namespace {

// One budget for the unfinished lines of all connections: once they hold more than 64 MiB
// together, the connection with the largest one is closed (with a log line) and the others go on
// to be answered.
TEST(LongLine, PastTheBudgetOfAllConnectionsTheLargestUnfinishedLineIsClosed) {
  constexpr size_t kMiB = 1u << 20;
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto start = [](size_t bytes, const std::string& id) {
    std::string head = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"" + id + "\",\"skip\":\"";
    return head + std::string(bytes - head.size(), 'x');
  };
  // 15 + 3 × 12 MiB held, then a fifth line passes 64 MiB in all while it is at 13 MiB.
  const std::vector<size_t> sizes = {15 * kMiB, 12 * kMiB, 12 * kMiB, 12 * kMiB, 15 * kMiB};
  std::vector<harness::Client> peers;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto c = harness::connect_when_up(5s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(start(sizes[i], "p" + std::to_string(i))));
    std::this_thread::sleep_for(300ms);  // read by the service before the next one starts
    peers.push_back(std::move(*c));
  }
  EXPECT_TRUE(home.wait_for_log("] [ipc] buffered input over 64 MiB → conn closed (its unfinished line: " +
                                std::to_string(sizes[0]) + " bytes)\n"))
      << home.read_log();
  EXPECT_EQ(peers[0].read_line(5s), std::nullopt);  // closed, nothing answered
  for (size_t i = 1; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i].send("\"}\n"));
    auto pong = peers[i].read_line(20s);
    ASSERT_TRUE(pong) << i;
    EXPECT_NE(pong->find("\"replyTo\":\"p" + std::to_string(i) + "\""), std::string::npos) << *pong;
  }
}

}  // namespace

namespace {

// Peers that never read, each sending pings whose 8 MiB id the reply echoes: their queued replies
// count against the same 64 MiB budget as unfinished lines, so the one holding the most is closed
// past it, the service keeps answering others and holds far less than what the peers ask for.
TEST(LongLine, PeersThatNeverReadTheirRepliesAreHeldToTheBudget) {
  constexpr size_t kMiB = 1u << 20;
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto probe = [] {
    auto c = harness::connect_when_up(5s);
    if (!c || !c->send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"other\"}\n")) return false;
    auto pong = c->read_line(10s);
    return pong && pong->find("\"replyTo\":\"other\"") != std::string::npos;
  };
  ASSERT_TRUE(probe());
  const size_t before = harness::status_kib(service->pid(), "VmRSS");

  const std::string line = R"({"v":1,"type":"hello.ping","id":")" + std::string(8 * kMiB, 'i') + "\"}\n";
  constexpr size_t kLinesEach = 8;  // 64 MiB of replies asked for by each peer
  std::vector<harness::Client> peers(4);
  std::vector<size_t> sent(peers.size(), 0);
  for (auto& p : peers) ASSERT_TRUE(p.connect());
  // Each peer writes as much as the service takes and never reads, until one of them is closed.
  const std::string closed = "] [ipc] buffered input over 64 MiB → conn closed (its unfinished line: ";
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    if (round % 20 == 0 && home.read_log().find(closed) != std::string::npos) break;
    bool all_sent = true;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (sent[i] >= kLinesEach * line.size()) continue;
      all_sent = false;
      const size_t at = sent[i] % line.size();
      ssize_t n = ::send(peers[i].fd(), line.data() + at, line.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
    }
    if (all_sent) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(home.wait_for_log(closed)) << home.read_log();
  EXPECT_TRUE(probe());
  const size_t now = harness::status_kib(service->pid(), "VmRSS");
  const size_t growth_mib = (now > before ? now - before : 0) / 1024;
  EXPECT_LT(growth_mib, 160u) << "resident growth with " << peers.size() << " peers that never read";
}

}  // namespace
