#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ipc.h"

using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Another instance: a listener holding a free loopback port.
struct HeldPort {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

struct RespawnEnv {
  explicit RespawnEnv(const char* value) {
    if (value)
      ::setenv("OMBRIX_RESPAWN", value, 1);
    else
      ::unsetenv("OMBRIX_RESPAWN");
  }
  ~RespawnEnv() { ::unsetenv("OMBRIX_RESPAWN"); }
};

struct Listener {
  Listener(tcp::endpoint at, std::chrono::milliseconds retry_interval, int retries = 30) {
    ListenerOptions o;
    o.endpoint = at;
    o.retry_interval = retry_interval;
    o.bind_retries = retries;
    o.exit = [this](int code) { exit_code = code; };
    asio::co_spawn(io, run_listener(std::make_shared<AppState>(TaskBoard{}), std::move(o)),
                   [this](std::exception_ptr) { finished = true; });
  }
  asio::io_context io;
  std::optional<int> exit_code;
  bool finished = false;
};

bool can_connect(tcp::endpoint at) {
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(at, ec);
  return !ec;
}

TEST(Listener, PortHeldOutsideRespawnModeExitsAtOnce) {
  const char* not_respawn[] = {nullptr, "true", " 1", "1 ", "01", ""};
  for (const char* value : not_respawn) {
    SCOPED_TRACE(value ? value : "(unset)");
    RespawnEnv env(value);
    HeldPort other;
    Listener l(other.endpoint(), 1h);
    l.io.run_for(2s);
    EXPECT_EQ(l.exit_code, 0);
    EXPECT_TRUE(l.finished);
  }
}

TEST(Listener, RespawnModeRetriesUntilThePortIsFree) {
  RespawnEnv env("1");
  auto other = std::make_unique<HeldPort>();
  tcp::endpoint at = other->endpoint();
  Listener l(at, 20ms);
  l.io.run_for(100ms);  // a few retries fail meanwhile
  EXPECT_FALSE(l.exit_code);
  other.reset();
  for (int i = 0; i < 50 && !l.exit_code; ++i) {
    l.io.run_for(20ms);
    if (can_connect(at)) break;
  }
  EXPECT_FALSE(l.exit_code);
  EXPECT_TRUE(can_connect(at));
  EXPECT_FALSE(l.finished);  // accepting for ever
}

TEST(Listener, RespawnModeGivesUpAfterItsRetries) {
  RespawnEnv env("1");
  HeldPort other;
  Listener l(other.endpoint(), 5ms, 30);
  auto start = std::chrono::steady_clock::now();
  l.io.run_for(5s);
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_TRUE(l.finished);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // 30 waits of 5 ms went by
}

TEST(PluginChannel, SendNeverWaitsAndNamesEachFailure) {
  AppState state{TaskBoard{}};
  Envelope env;
  env.type = "task.dispatch";
  EXPECT_EQ(send_to_plugin(state, env), "plugin_offline");

  auto queue = std::make_shared<LineQueue>();
  state.plugin_tx.with([&](auto& slot) { slot = queue; });
  for (std::size_t i = 0; i < LineQueue::kCapacity; ++i) ASSERT_EQ(send_to_plugin(state, env), std::nullopt);
  EXPECT_EQ(send_to_plugin(state, env), "no available capacity");
  queue->shut_down();  // the writer ended
  EXPECT_EQ(send_to_plugin(state, env), "channel closed");
}

}  // namespace
