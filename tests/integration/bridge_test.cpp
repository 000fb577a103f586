// The bridge as a browser starts it: a pipe on standard input, frames in and out, the service on
// 127.0.0.1:17374. Byte-exact cases run against a stand-in listener that records and sends
// exactly what the test says; the main paths run against the real service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <thread>

#include "frames.h"
#include "harness.h"

using namespace std::chrono_literals;
using frame_test::frame;
using frame_test::header;
using frame_test::read_frame;
using harness::Process;
using harness::TempHome;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
constexpr size_t kMiB = 1048576;

std::unique_ptr<Process> start_bridge(const TempHome& home) {
  Process::Options o;
  o.args = {"chrome-extension://ombrixtestextension/"};  // what a browser passes on Linux
  o.env = home.env();
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  return std::make_unique<Process>(o);
}

// A stand-in for the service: listens on the service port, takes one connection.
class StandIn {
 public:
  StandIn() {
    listen_fd_ = harness::listen_on_loopback();
  }
  ~StandIn() {
    close_connection();
    ::close(listen_fd_);
  }
  bool accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_ = ::accept(listen_fd_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Everything the bridge sends until it closes its side (or the time-out).
  std::string read_until_closed(std::chrono::milliseconds timeout = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{conn_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void close_connection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
};

// How one bridge treats the browser's bytes: what the service receives, and the bridge's end.
struct StdinCase {
  const char* name;
  std::string browser;  // written to the bridge's stdin
  bool then_close = false;  // the browser closes its end after writing
  std::string service_receives;
};

TEST(BridgeFromBrowser, FramesBecomeLinesAndBadInputEndsTheBridge) {
  const std::string max_payload = std::string(kMiB - 2, 'a') + "\xFF" "b";  // 1 MiB with one bad byte
  const std::vector<StdinCase> cases = {
      {"length 0 ends the bridge", frame("{\"n\":1}") + header(0) + frame("{\"n\":2}"), false, "{\"n\":1}\n"},
      {"1 MiB frame forwarded, invalid byte replaced; one byte more ends the bridge",
       frame(max_payload) + header(kMiB + 1) + std::string(16, 'x'), false,
       std::string(kMiB - 2, 'a') + kReplacement + "b\n"},
      {"a line feed inside a message gives two lines; a cut payload is never sent",
       frame("{\"a\":1}\n{\"b\":2}") + header(100) + "{\"cut\"", true, "{\"a\":1}\n{\"b\":2}\n"},
      {"a cut header", frame("x") + std::string("\x07\x00", 2), true, "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    StandIn service;
    auto bridge = start_bridge(home);
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(bridge->write_stdin(c.browser));
    if (c.then_close) bridge->close_stdin();
    EXPECT_EQ(service.read_until_closed(), c.service_receives);
    EXPECT_EQ(bridge->wait(), 0);
    EXPECT_TRUE(home.wait_for_log("[bridge] stdin EOF (browser closed) → bridge exit", 2s)) << home.read_log();
  }
}

TEST(BridgeToBrowser, LinesBecomeFramesUntilTheServiceCloses) {
  TempHome home;
  StandIn service;
  auto bridge = start_bridge(home);
  ASSERT_TRUE(service.accept());
  const std::string max_line(kMiB, 'm');
  service.send("{\"a\":1}\n\nx\r\n" "\xFE" "ok\n" + max_line + "\n" + "tail");
  service.close_connection();
  std::vector<std::string> frames;
  while (auto f = read_frame(*bridge)) frames.push_back(*f);
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "", "x\r", kReplacement + "ok", max_line, "tail"}));
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_TRUE(home.wait_for_log("[bridge] socket closed → bridge exit", 2s)) << home.read_log();
}

TEST(BridgeToBrowser, ServiceLineOverOneMiBEndsTheBridge) {
  TempHome home;
  StandIn service;
  auto bridge = start_bridge(home);
  ASSERT_TRUE(service.accept());
  service.send("first\n" + std::string(kMiB + 1, 'm') + "\nnever\n");
  EXPECT_EQ(read_frame(*bridge), "first");
  EXPECT_EQ(read_frame(*bridge, 5s), std::nullopt);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_THAT(home.read_log(), ::testing::HasSubstr("[bridge] socket closed → bridge exit"));
}

nlohmann::json ping(const std::string& id) { return {{"v", 1}, {"type", "hello.ping"}, {"id", id}}; }

TEST(BridgeWithService, RelaysPingsBothWays) {
  TempHome home;
  auto service = harness::start_service(home);
  auto bridge = start_bridge(home);
  // Two messages in one write, and one message holding two lines: three pongs.
  ASSERT_TRUE(bridge->write_stdin(frame(ping("p1").dump()) + frame(ping("p2").dump() + "\n" + ping("p3").dump())));
  std::vector<std::string> replied_to;
  for (int i = 0; i < 3; ++i) {
    auto f = read_frame(*bridge);
    ASSERT_TRUE(f) << home.read_log();
    auto reply = nlohmann::json::parse(*f);
    EXPECT_EQ(reply["type"], "hello.pong");
    replied_to.push_back(reply["replyTo"]);
  }
  EXPECT_EQ(replied_to, (std::vector<std::string>{"p1", "p2", "p3"}));
  bridge->close_stdin();
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_TRUE(service->running());
  EXPECT_THAT(home.read_log(), ::testing::HasSubstr("[bridge] started (spawned by browser)"));
}

TEST(BridgeWithService, EndsWhenTheServiceGoesAway) {
  TempHome home;
  auto service = harness::start_service(home);
  auto bridge = start_bridge(home);
  ASSERT_TRUE(bridge->write_stdin(frame(ping("before").dump())));
  ASSERT_TRUE(read_frame(*bridge));
  service->kill_now(SIGKILL);
  service->wait();
  EXPECT_EQ(read_frame(*bridge), std::nullopt);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_TRUE(home.wait_for_log("[bridge] socket closed → bridge exit", 2s));
}

// The service a bridge started runs detached from the test; it is found by its run.flag.
void stop_service_from_run_flag(const TempHome& home) {
  std::string pid_text = harness::read_file(home.data_dir() / "run.flag");
  if (int pid = std::atoi(pid_text.c_str()); pid > 0) ::kill(pid, SIGKILL);
  harness::wait_port_free();
}

TEST(BridgeStartsService, WhenRunFlagIsPresent) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // Left behind by a crash. Not a process id, so that a service that never rewrote it cannot
  // make the clean-up below kill some unrelated process.
  { std::ofstream(home.data_dir() / "run.flag") << "stale"; }
  auto bridge = start_bridge(home);
  ASSERT_TRUE(bridge->write_stdin(frame(ping("after-start").dump())));
  auto f = read_frame(*bridge, 15s);
  bool started = home.read_log().find("listening on 127.0.0.1:17374") != std::string::npos;
  stop_service_from_run_flag(home);
  ASSERT_TRUE(f) << home.read_log();
  EXPECT_EQ(nlohmann::json::parse(*f)["replyTo"], "after-start");
  EXPECT_TRUE(started);
  std::string log = home.read_log();
  EXPECT_THAT(log, ::testing::HasSubstr("[bridge] spawn main service: ok"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("run.flag absent")));
  EXPECT_EQ(bridge->wait(), 0);  // its service is gone
}

TEST(BridgeStartsService, NotWhenRunFlagIsAbsent) {
  TempHome home;
  auto bridge = start_bridge(home);
  EXPECT_EQ(bridge->wait(10s), 0);
  EXPECT_EQ(read_frame(*bridge, 100ms), std::nullopt);
  std::string log = home.read_log();
  EXPECT_THAT(log, ::testing::HasSubstr("[bridge] run.flag absent (user quit ZV MCP) → skip spawn, retry connect once"));
  EXPECT_THAT(log, ::testing::HasSubstr("[bridge] FATAL: main service unreachable after 3 tries"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("spawn main service")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("starting (tray mode)")));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "run.flag"));
}

}  // namespace

namespace {

// A frame that announces the largest length and has sent a few bytes of it costs the bridge those
// bytes, not the announced megabyte; once the rest comes it is relayed whole.
TEST(BridgeFromBrowser, MemoryGrowsWithTheBytesOfAFrameNotItsDeclaredLength) {
  TempHome home;
  StandIn service;
  auto bridge = start_bridge(home);
  ASSERT_TRUE(service.accept());
  ASSERT_TRUE(bridge->write_stdin(frame("warm")));
  std::this_thread::sleep_for(300ms);
  const size_t before = harness::status_kib(bridge->pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  const std::string payload(kMiB, 'p');
  ASSERT_TRUE(bridge->write_stdin(header(kMiB) + payload.substr(0, 16)));
  std::this_thread::sleep_for(500ms);
  const size_t waiting = harness::status_kib(bridge->pid(), "VmRSS");
  EXPECT_LT(waiting, before + 256) << "resident grew from " << before << " to " << waiting << " KiB";

  ASSERT_TRUE(bridge->write_stdin(payload.substr(16)));
  bridge->close_stdin();
  EXPECT_EQ(service.read_until_closed(), "warm\n" + payload + "\n");
  EXPECT_EQ(bridge->wait(), 0);
}

}  // namespace
