// The watchdog's probe line, its probes against fake services, and its loop of misses and respawn.
#include "core/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "log_capture.h"
#include "test_socket.h"

namespace {

// A listener on an ephemeral loopback port that treats each connection the way `serve` says.
class StandIn {
 public:
  enum class Behaviour { Answer, CloseAtOnce, Silent };

  explicit StandIn(Behaviour b) : behaviour_(b) {
    fd_ = test_socket::tcp();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    // Shutting down wakes the accept on Linux, closing it on Windows.
    ::shutdown(fd_, test_socket::kShutBoth);
    test_socket::close(fd_);
    thread_.join();
    for (auto c : held_) test_socket::close(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      const test_socket::Socket c = ::accept(fd_, nullptr, nullptr);
      if (c == test_socket::kInvalid) return;
      ++accepted_;
      if (behaviour_ == Behaviour::CloseAtOnce) {
        test_socket::close(c);
        continue;
      }
      if (behaviour_ == Behaviour::Silent) {
        held_.push_back(c);
        continue;
      }
      std::string line;
      char ch;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard lock(mutex_);
        received_ += line + "\n";
      }
      ::send(c, "{}\n", 3, test_socket::kNoSignal);
      test_socket::close(c);
    }
  }

  Behaviour behaviour_;
  test_socket::Socket fd_ = test_socket::kInvalid;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<test_socket::Socket> held_;
  std::mutex mutex_;
  std::string received_;
  std::atomic<int> accepted_{0};
};

std::string free_port_address() {
  const test_socket::Socket fd = test_socket::tcp();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  test_socket::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(WatchdogProbe, SucceedsOnAnyAnswerAndSendsOnePingLine) {
  StandIn service(StandIn::Behaviour::Answer);
  set_clock_for_tests([] { return uint64_t{1700000000123}; });
  EXPECT_TRUE(probe_service(service.address()));
  set_clock_for_tests({});
  EXPECT_EQ(service.received(), "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"wd_1700000000123\"}\n");
}

TEST(WatchdogProbe, MissesWhenClosedWithoutAnswerOrRefused) {
  StandIn closing(StandIn::Behaviour::CloseAtOnce);
  EXPECT_FALSE(probe_service(closing.address()));
  EXPECT_FALSE(probe_service(free_port_address()));
}

struct Stop {};

// Runs the watchdog loop with the sleeps recorded, the respawn counted and the exit stopping it.
struct WatchdogRun {
  std::vector<uint64_t> sleeps;
  int respawns = 0;
  std::optional<bool> spawned = true;  // what became of each copy
  std::optional<int> exit_code;

  void run(std::function<bool()> probe) {
    set_sleep_for_tests([this](uint64_t ms) { sleeps.push_back(ms); });
    try {
      run_watchdog_with({std::move(probe), [this] { ++respawns; return spawned; }, [this](int code) {
                           exit_code = code;
                           throw Stop{};
                         }});
    } catch (const Stop&) {
    }
    set_sleep_for_tests({});
  }
};

TEST(Watchdog, OnlyTwoMissesInARowRespawn) {
  std::deque<bool> probes = {true, false, true, false, false};
  WatchdogRun run;
  run.run([&] {
    if (probes.empty()) throw Stop{};
    bool ok = probes.front();
    probes.pop_front();
    return ok;
  });
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(run.respawns, 1);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.sleeps, (std::vector<uint64_t>{20000, 15000, 15000, 15000, 15000, 15000, 300}));
}

// A copy that did not start (or could not be, our own path unknown) leaves this service running,
// and two more misses try again.
TEST(Watchdog, RespawnWhoseCopyDidNotStartLeavesTheServiceRunning) {
  for (std::optional<bool> spawned : {std::optional<bool>(false), std::optional<bool>()}) {
    std::deque<bool> probes = {false, false, true, false, false};
    WatchdogRun run;
    run.spawned = spawned;
    run.run([&] {
      if (probes.empty()) throw Stop{};
      bool ok = probes.front();
      probes.pop_front();
      return ok;
    });
    EXPECT_EQ(run.respawns, 2);
    EXPECT_EQ(run.exit_code, std::nullopt);
  }
}

TEST(Watchdog, HealthyServiceIsNeverRespawned) {
  int probes = 0;
  WatchdogRun run;
  run.run([&] {
    if (++probes > 5) throw Stop{};
    return true;
  });
  EXPECT_EQ(run.respawns, 0);
  EXPECT_EQ(run.exit_code, std::nullopt);
}

// The probes are real: a service that takes the connection but never answers runs into the
// 3-second receive time-out twice, and the watchdog respawns.
TEST(Watchdog, ServiceThatAcceptsButNeverAnswersIsRespawned) {
  StandIn wedged(StandIn::Behaviour::Silent);
  WatchdogRun run;
  run.run([&] { return probe_service(wedged.address()); });
  EXPECT_EQ(wedged.accepted(), 2);
  EXPECT_EQ(run.respawns, 1);
  EXPECT_EQ(run.exit_code, 0);
}

TEST(Watchdog, CopyIsStartedPlainInRespawnMode) {
  platform::SpawnOptions o = respawn_options("/opt/ombrix/ombrix-service");
  EXPECT_EQ(o.program, "/opt/ombrix/ombrix-service");
  EXPECT_TRUE(o.args.empty());
  EXPECT_EQ(o.env_set, (std::vector<std::pair<std::string, std::string>>{{"OMBRIX_RESPAWN", "1"}}));
  EXPECT_EQ(o.in, platform::StdStream::Null);
  EXPECT_EQ(o.out, platform::StdStream::Null);
  EXPECT_EQ(o.err, platform::StdStream::Null);
  EXPECT_TRUE(o.detached);
}

// The watchdog's lines: each miss with its number, the decision to respawn, and what became of
// the copy ("ok", "failed", or nothing when our own path is unknown and nothing was started).
TEST(Watchdog, LogsItsMissesAndWhatBecameOfTheCopy) {
  const std::string missed_twice[] = {"[watchdog] probe failed (1/2)", "[watchdog] probe failed (1/2)",
                                      "[watchdog] probe failed (2/2)", "[watchdog] runtime wedged → respawn & exit"};
  const struct {
    std::optional<bool> spawned;
    const char* line;  // nullptr: none
  } cases[] = {{true, "[watchdog] respawn: ok"}, {false, "[watchdog] respawn: failed"}, {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    auto records = records_logged_by([&] {
      std::deque<bool> probes = {false, true, false, false};
      set_sleep_for_tests([](uint64_t) {});
      try {
        run_watchdog_with({[&] {
                             if (probes.empty()) throw Stop{};  // a copy that did not start: probing goes on
                             bool ok = probes.front();
                             probes.pop_front();
                             return ok;
                           },
                           [&] { return c.spawned; }, [](int) { throw Stop{}; }});
      } catch (const Stop&) {
      }
    });
    std::vector<std::string> expected(std::begin(missed_twice), std::end(missed_twice));
    if (c.line) expected.push_back(c.line);
    EXPECT_EQ(records, expected);
  }
}

}  // namespace
