// The listener on 127.0.0.1:17374: the single-instance exit, respawn mode, and many peers at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::count_of;
using ipc_test::replies_before_sentinel;

namespace {

// Another process's hold on the service port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = harness::listen_on_loopback();
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::unique_ptr<harness::Process> start_plain(const harness::TempHome& home,
                                              const std::map<std::string, std::optional<std::string>>& env = {}) {
  harness::Process::Options o;
  o.env = home.env(env);
  return std::make_unique<harness::Process>(o);
}

TEST(Listener, ListensOnceOnTheServiceAddress) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  EXPECT_EQ(replies_before_sentinel(*client, "").size(), 0u);
  EXPECT_EQ(count_of(home.read_log(), "[ipc] listening on 127.0.0.1:17374\n"), 1u);
}

TEST(Listener, PortTakenEndsTheSecondInstanceWithCodeZero) {
  // Outside respawn mode (unset, or any value but exactly "1") there is no retry.
  const std::optional<std::string> values[] = {std::nullopt, "true", " 1", "01"};
  PortHolder holder;
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    harness::TempHome home;
    auto service = start_plain(home, {{"OMBRIX_RESPAWN", value}});
    EXPECT_EQ(service->wait(20s), 0);
    std::string log = home.read_log();
    EXPECT_NE(log.find("[ipc] bind failed (Address already in use (os error 98)) → another instance running, exit\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("respawn mode"), std::string::npos);
    EXPECT_EQ(log.find("listening on"), std::string::npos);
  }
}

TEST(Listener, RespawnModeTakesThePortOnceItIsFreed) {
  harness::TempHome home;
  PortHolder holder;
  auto service = start_plain(home, {{"OMBRIX_RESPAWN", "1"}});
  ASSERT_TRUE(home.wait_for_log(
      "[ipc] bind failed (Address already in use (os error 98)), respawn mode → retry 30s\n", 20s));
  std::this_thread::sleep_for(2500ms);  // two or three retries fail meanwhile
  holder.release();
  ASSERT_TRUE(home.wait_for_log("[ipc] listening on 127.0.0.1:17374\n", 10s));
  EXPECT_TRUE(service->running());
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  EXPECT_EQ(replies_before_sentinel(*client, "").size(), 0u);
  std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "bind failed"), 1u);  // the failed retries leave no lines
}

TEST(Listener, ThousandsOfPeersAtOnceEachGetTheirOwnAnswers) {
  constexpr int kPeers = 3000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, kPeers + 100));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kPeers + 100) GTEST_SKIP() << "this machine allows only " << files.rlim_max << " open files";

  harness::TempHome home;
  auto service = harness::start_service(home);
  std::vector<harness::Client> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto c = harness::connect_when_up(5s);
    ASSERT_TRUE(c) << i;
    peers.push_back(std::move(*c));
  }
  auto ping = [](int i, int round) {
    return "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p" + std::to_string(i) + "_" + std::to_string(round) + "\"}\n";
  };
  for (int i = 0; i < kPeers; ++i) ASSERT_TRUE(peers[i].send(ping(i, 0)));
  for (int i = 0; i < kPeers; ++i) {
    auto line = peers[i].read_line(10s);
    ASSERT_TRUE(line) << i;
    EXPECT_NE(line->find("\"replyTo\":\"p" + std::to_string(i) + "_0\""), std::string::npos) << *line;
  }
  // Closing every other peer, abruptly or not, disturbs none of the rest.
  for (int i = 0; i < kPeers; i += 2) {
    if (i % 4 == 0) peers[i].send("{\"v\":1,\"type\":\"hello.ping\"}\n\xff");
    peers[i].close();
  }
  for (int i = 1; i < kPeers; i += 2) ASSERT_TRUE(peers[i].send(ping(i, 1)));
  for (int i = 1; i < kPeers; i += 2) {
    auto line = peers[i].read_line(10s);
    ASSERT_TRUE(line) << i;
    EXPECT_NE(line->find("\"replyTo\":\"p" + std::to_string(i) + "_1\""), std::string::npos) << *line;
  }
  EXPECT_TRUE(service->running());
}

TEST(Listener, PeerThatNeverReadsStallsOnlyItself) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto flooder = harness::connect_when_up(5s);
  ASSERT_TRUE(flooder);
  // Requests whose replies fill the flooder's socket buffers and its queue of 64; its sends then
  // block, which the thread below stops by closing the socket.
  std::atomic<bool> flood_done{false};
  std::thread flood([&] {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"" + std::string(200, 'f') + "\"}\n";
    for (int i = 0; i < 2000 && flooder->send(batch); ++i) {
    }
    flood_done = true;
  });
  std::this_thread::sleep_for(1s);
  // Peers on every loop of the service (connections are handed to the loops in turn), the
  // flooder's own among them.
  std::vector<harness::Client> others;
  for (unsigned i = 0; i < 2 * std::max(2u, std::thread::hardware_concurrency()); ++i) {
    auto c = harness::connect_when_up(5s);
    ASSERT_TRUE(c);
    others.push_back(std::move(*c));
  }
  for (int round = 0; round < 5; ++round)
    for (auto& other : others) EXPECT_EQ(replies_before_sentinel(other, "").size(), 0u);
  EXPECT_FALSE(flood_done);  // the flooder is still held up, not served to its end
  ::shutdown(flooder->fd(), SHUT_RDWR);
  flood.join();
  EXPECT_EQ(replies_before_sentinel(others[0], "").size(), 0u);
  EXPECT_TRUE(service->running());
}

}  // namespace

namespace {

// The service under an open-file limit (soft and hard, so raising the soft one does not help),
// once it listens.
std::unique_ptr<harness::Process> start_with_descriptor_limit(
    const harness::TempHome& home, int limit, const std::map<std::string, std::optional<std::string>>& env = {}) {
  harness::Process::Options o;
  o.program = "/usr/bin/prlimit";
  o.args = {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), harness::service_exe().string()};
  o.env = home.env(env);
  auto service = std::make_unique<harness::Process>(o);
  EXPECT_TRUE(home.wait_for_log("[ipc] listening on 127.0.0.1:17374\n", 20s)) << home.read_log();
  return service;
}

// `n` peers, each with a ping sent; the kernel completes every handshake, whether or not the
// service takes the connection.
std::vector<harness::Client> pinging_peers(int n) {
  std::vector<harness::Client> peers;
  for (int i = 0; i < n; ++i) {
    harness::Client c;
    EXPECT_TRUE(c.connect()) << i;
    EXPECT_TRUE(c.send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p\"}\n"));
    peers.push_back(std::move(c));
  }
  return peers;
}

// Idle peers cannot take the service's last descriptors: the accept loop pauses while only the
// reserve is left, so what the rest of the service opens later (a first toast's D-Bus and GLib
// pipes, a saved file) still finds descriptors; once peers leave, the waiting ones are served.
TEST(Listener, IdlePeersLeaveTheReserveOfDescriptorsAndWaitUntilOthersLeave) {
  constexpr int kLimit = 64;
  harness::TempHome home;
  ipc_test::SessionBus bus(home);
  ipc_test::NotificationServer server(home, bus, "accept");
  ASSERT_TRUE(harness::wait_port_free());
  auto started = start_with_descriptor_limit(home, kLimit, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  harness::Process& service = *started;

  // More peers than the service has descriptors: it takes what it can and leaves the rest waiting.
  std::vector<harness::Client> peers = pinging_peers(2 * kLimit);
  ASSERT_TRUE(peers[0].read_line(5s));
  std::this_thread::sleep_for(1s);  // the others that were taken are answered meanwhile
  size_t answered = 1;
  for (size_t i = 1; i < peers.size(); ++i)
    if (peers[i].read_line(1ms)) ++answered;
  EXPECT_LT(answered, peers.size());
  EXPECT_TRUE(home.wait_for_log("] [ipc] descriptors low ("));
  EXPECT_TRUE(service.running());

  // The first toast of the service's life, while the peers hold all they may.
  ASSERT_TRUE(peers[0].send("{\"v\":1,\"type\":\"notify.show\",\"id\":\"n\",\"data\":{\"title\":\"t\"}}\n"));
  auto shown = peers[0].read_line(10s);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("\"shown\":true"), std::string::npos) << *shown;
  EXPECT_TRUE(service.running());

  // Once the peers go, the waiting ones are taken and a new peer is served.
  peers.clear();
  auto late = harness::connect_when_up(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(replies_before_sentinel(*late, "").size(), 0u);
  EXPECT_TRUE(service.running());
  std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "descriptors low"), 1u) << log;  // one line for the whole burst
  EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("bind failed"), std::string::npos) << log;
}

// Peers that hold the service's descriptors at the reserve keep the watchdog's probes waiting in
// the backlog with them, unanswered; the service is alive all the while and is not replaced. Its
// long waits pass ten times as fast here: the first probe about 3.5 s after the start, the next
// 1.5 s after each one ends (an unanswered one after 3 s), so a second miss in a row would come
// about 11 s after the start.
TEST(Listener, AServiceHoldingItsReserveIsNotReplacedByTheWatchdog) {
  constexpr int kLimit = 64;
  harness::TempHome home;
  ASSERT_TRUE(harness::wait_port_free());
  const auto start = std::chrono::steady_clock::now();
  auto service = start_with_descriptor_limit(home, kLimit, {{"LD_PRELOAD", OMBRIX_QUICK_WATCHDOG}});
  std::vector<harness::Client> peers = pinging_peers(2 * kLimit);
  ASSERT_TRUE(home.wait_for_log("] [ipc] descriptors low ("));
  std::this_thread::sleep_until(start + 14s);
  EXPECT_TRUE(service->running());
  peers.clear();
  auto late = harness::connect_when_up(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(replies_before_sentinel(*late, "").size(), 0u);
  EXPECT_TRUE(service->running());
  const std::string log = home.read_log();
  EXPECT_EQ(log.find("] [watchdog] "), std::string::npos) << log;
}

size_t open_descriptors(int pid) {
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}

// The open-file limit lowered on the running service: its count of free descriptors is wrong until
// it looks again, and accept runs out of them. It pauses then as at the reserve: descriptors that
// peers free go to the rest of the service (here the save of queue.json), not to the peers still
// waiting, and once enough are free it accepts again.
TEST(Listener, AcceptOutOfDescriptorsPausesAsAtTheReserve) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto first = harness::connect_when_up(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(replies_before_sentinel(*first, "").size(), 0u);
  // The peer taken a second later has the listener count its free descriptors (once it has taken
  // it: a moment after the reply); the limit is lowered within the second that count stands for,
  // so the peers that follow meet it with that count.
  std::this_thread::sleep_for(1100ms);
  harness::Client counted;
  ASSERT_TRUE(counted.connect());
  EXPECT_EQ(replies_before_sentinel(counted, "").size(), 0u);
  std::this_thread::sleep_for(300ms);
  rlimit limit{};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open_descriptors(service->pid()) + 24;
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<harness::Client> peers = pinging_peers(60);
  ASSERT_TRUE(home.wait_for_log("] [ipc] accept failed (Too many open files (os error 24)) → retry in 100ms\n"))
      << home.read_log();
  ASSERT_TRUE(home.wait_for_log("] [ipc] descriptors low (")) << home.read_log();

  // Five of the peers taken leave; the service keeps what they held.
  std::vector<size_t> answered;
  for (size_t i = 0; i < peers.size(); ++i)
    if (peers[i].read_line(answered.empty() ? 2s : 1ms)) answered.push_back(i);
  ASSERT_GE(answered.size(), 5u);
  for (size_t k = 0; k < 5; ++k) peers[answered[k]].close();
  std::this_thread::sleep_for(1s);
  const std::string task = "\"taskId\":\"t\",\"kind\":\"k\"";
  EXPECT_EQ(replies_before_sentinel(*first, "{\"v\":1,\"type\":\"task.report\",\"data\":{" + task +
                                                ",\"event\":\"start\"}}\n{\"v\":1,\"type\":\"task.report\",\"data\":{" +
                                                task + ",\"event\":\"done\"}}\n")
                .size(),
            2u);
  const std::string saved = harness::read_file(home.data_dir() / "queue.json");
  EXPECT_NE(saved.find("\"total_done\": 1,"), std::string::npos) << saved << home.read_log();

  // Once the peers have gone, it accepts again.
  peers.clear();
  counted.close();
  auto late = harness::connect_when_up(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(replies_before_sentinel(*late, "").size(), 0u);
  EXPECT_TRUE(service->running());
  const std::string log = home.read_log();
  EXPECT_EQ(log.find("board persist failed"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "accept failed"), 1u) << log;
}

}  // namespace
