// The listener's bind and respawn retries, the plugin channel, and connections on a live runtime.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include <asio/buffers_iterator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include "core/fatal.h"
#include "core/handler.h"
#include "core/ipc.h"
#include "core/plugin_channel.h"
#include "core/runtime.h"
#include "core/toast.h"
#include "fake_toast_sink.h"
#include "platform/toast_sink.h"
#include "scoped_env.h"
#include "test_socket.h"

using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Another instance: a listener holding a free loopback port.
struct HeldPort {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

struct Listener {
  Listener(tcp::endpoint at, std::chrono::milliseconds retry_interval, int retries = 30) {
    ListenerOptions o;
    o.endpoint = at;
    o.retry_interval = retry_interval;
    o.bind_retries = retries;
    o.exit = [this](int code) { exit_code = code; };
    asio::co_spawn(io, run_listener(service_sessions(std::make_shared<AppState>(TaskBoard{})), std::move(o)),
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

struct LineClient {
  explicit LineClient(tcp::endpoint at) { socket.connect(at); }
  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
  // The next line, or nullopt at the end of the stream.
  std::optional<std::string> line() {
    std::error_code ec;
    std::size_t n = asio::read_until(socket, buffer, '\n', ec);
    if (ec) return std::nullopt;
    std::string out(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    buffer.consume(n);
    return out;
  }
  asio::io_context io;
  tcp::socket socket{io};
  asio::streambuf buffer;
};

// A listener on a free loopback port, its connections spread over a runtime's loops.
struct LiveService {
  LiveService() {
    HeldPort probe;
    at = probe.endpoint();
    probe.acceptor.close();
    ListenerOptions o;
    o.endpoint = at;
    o.exit = [](int) {};
    o.connection_executor = [this] { return runtime.executor(); };
    asio::co_spawn(runtime.executor(), run_listener(service_sessions(state), o), asio::detached);
  }
  // A client whose reads give up after 10 s, so a lost line fails the test instead of hanging it.
  std::unique_ptr<LineClient> connect() {
    for (int i = 0; i < 100; ++i) {
      try {
        auto c = std::make_unique<LineClient>(at);
        test_socket::set_receive_timeout(c->socket.native_handle(), 10);
        return c;
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    throw std::runtime_error("listener not up");
  }
  // Ends a client's connection and waits until the service has closed its side too, so nothing
  // of it is left when the runtime stops.
  static void finish(LineClient& client) {
    client.socket.shutdown(tcp::socket::shutdown_send);
    while (client.line()) {
    }
  }
  std::shared_ptr<AppState> state = std::make_shared<AppState>(TaskBoard{});
  Runtime runtime{4};
  tcp::endpoint at;
};

std::string ping(const std::string& id) { return "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"" + id + "\"}\n"; }

TEST(Listener, PortHeldOutsideRespawnModeExitsAtOnce) {
  const char* not_respawn[] = {nullptr, "true", " 1", "1 ", "01", ""};
  for (const char* value : not_respawn) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv env;
    env.set("OMBRIX_RESPAWN", value);
    HeldPort other;
    Listener l(other.endpoint(), 1h);
    l.io.run_for(2s);
    EXPECT_EQ(l.exit_code, 0);
    EXPECT_TRUE(l.finished);
  }
}

TEST(Listener, RespawnModeRetriesUntilThePortIsFree) {
  ScopedEnv env;
  env.set("OMBRIX_RESPAWN", "1");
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
  ScopedEnv env;
  env.set("OMBRIX_RESPAWN", "1");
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

TEST(Connection, FatalErrorEndsOnlyItsOwnConnectionAndFreesThePluginChannel) {
  LiveService service;
  // A notification service that fails the way a bug would: with a fatal error.
  auto exploding = std::make_shared<FakeToastSink>();
  exploding->on_show = [] { fatal("sink exploded"); };
  set_toast_sink(exploding);
  auto a = service.connect();
  auto b = service.connect();
  a->send("{\"v\":1,\"type\":\"hello.hello\",\"id\":\"h\"}\n");
  ASSERT_TRUE(a->line());
  service.state->plugin_tx.with([](auto& slot) { EXPECT_TRUE(slot); });

  a->send("{\"v\":1,\"type\":\"notify.show\",\"id\":\"n\"}\n");
  EXPECT_FALSE(a->line());  // its connection ends, without a reply
  for (int i = 0; i < 200 && service.state->plugin_tx.with([](auto& slot) { return bool(slot); }); ++i)
    std::this_thread::sleep_for(5ms);
  service.state->plugin_tx.with([](auto& slot) { EXPECT_FALSE(slot); });

  b->send(ping("p"));
  auto pong = b->line();
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"replyTo\":\"p\""), std::string::npos);

  set_toast_sink(nullptr);
  LiveService::finish(*b);
}

TEST(PluginChannel, SendsFromAnotherThreadAndRepliesLeaveInTheOrderQueued) {
  LiveService service;
  auto plugin = service.connect();
  plugin->send("{\"v\":1,\"type\":\"hello.hello\",\"id\":\"h\"}\n");
  ASSERT_TRUE(plugin->line());

  // Strictly alternating: a send queued before a ping comes out before its pong.
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(send_to_plugin(*service.state, make_text_envelope("task.dispatch", "s" + std::to_string(k))), std::nullopt);
    plugin->send(ping("p" + std::to_string(k)));
    auto first = plugin->line(), second = plugin->line();
    ASSERT_TRUE(first && second) << k;
    EXPECT_NE(first->find("\"data\":\"s" + std::to_string(k) + "\""), std::string::npos) << *first;
    EXPECT_NE(second->find("\"replyTo\":\"p" + std::to_string(k) + "\""), std::string::npos) << *second;
  }

  // At the same time: sends from a thread of their own while the peer pings; nothing is lost and
  // each kind keeps its order.
  constexpr int kEach = 2000;
  std::thread sender([&] {
    for (int k = 0; k < kEach;) {
      auto error = send_to_plugin(*service.state, make_text_envelope("task.dispatch", "c" + std::to_string(k)));
      if (!error) {
        ++k;
      } else {
        ASSERT_EQ(*error, "no available capacity");
        std::this_thread::yield();
      }
    }
  });
  int sends = 0, pongs = 0;
  auto take = [&](const std::string& line) {
    if (line.find("\"data\":\"c" + std::to_string(sends) + "\"") != std::string::npos)
      ++sends;
    else if (line.find("\"replyTo\":\"q" + std::to_string(pongs) + "\"") != std::string::npos)
      ++pongs;
    else
      ADD_FAILURE() << "out of order after " << sends << " sends and " << pongs << " pongs: " << line;
  };
  for (int k = 0; k < kEach; ++k) {
    plugin->send(ping("q" + std::to_string(k)));
    while (pongs == k) {
      auto line = plugin->line();
      ASSERT_TRUE(line) << "no pong " << k;
      take(*line);
    }
  }
  while (sends < kEach) {
    auto line = plugin->line();
    ASSERT_TRUE(line) << "lost after " << sends << " sends";
    take(*line);
  }
  sender.join();
  EXPECT_EQ(pongs, kEach);
  LiveService::finish(*plugin);
}

TEST(Connection, PeerThatStopsReadingGetsEveryReplyIntactOnceItReads) {
  // Far more replies than the socket buffers and the queue of 64 hold: the reader waits for room
  // again and again, and no reply may be lost, emptied or reordered meanwhile.
  LiveService service;
  auto peer = service.connect();
  constexpr int kPings = 40000;
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kPings; ++i) batch += ping("r" + std::to_string(i));
    peer->send(batch);  // blocks while the service holds off
  });
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < kPings; ++i) {
    auto line = peer->line();
    ASSERT_TRUE(line) << i;
    ASSERT_NE(line->find("\"replyTo\":\"r" + std::to_string(i) + "\""), std::string::npos) << i << ": " << *line;
  }
  sender.join();
  LiveService::finish(*peer);
}

}  // namespace
