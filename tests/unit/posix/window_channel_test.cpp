// The window process's channel: JSON lines over a socket pair, its end, and how a process learns
// from its environment that it is the window process. (The "open" message: window_open_test.cpp.)
#include "platform/window_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "scoped_env.h"

using namespace std::chrono_literals;
using platform::WindowChannel;

namespace {

// Both ends of a fresh pair: ours as a channel, the other as a plain stream.
struct Pair {
  std::unique_ptr<WindowChannel> channel;
  platform::StreamHandle peer;
  Pair() {
    auto made = platform::make_channel_pair();
    auto& [ours, theirs] = std::get<std::pair<platform::StreamHandle, platform::StreamHandle>>(made);
    channel = std::make_unique<WindowChannel>(std::move(ours));
    peer = std::move(theirs);
  }
  void write(const std::string& bytes) { ASSERT_FALSE(peer.write_all({bytes})); }
  std::string read_all() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(peer.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

}  // namespace

TEST(WindowChannel, MessagesArriveWholeAndInOrderAcrossSplitWrites) {
  Pair p;
  p.write("{\"type\":\"a\"}\n{\"type\":");
  p.channel->receive();
  EXPECT_EQ(p.channel->take(), (nlohmann::json{{"type", "a"}}));
  EXPECT_EQ(p.channel->take(), std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    p.write("\"b\",\"text\":\"设置\"}\n");
  });
  EXPECT_EQ(p.channel->wait_for_message(10s), (nlohmann::json{{"type", "b"}, {"text", "设置"}}));
  later.join();
  EXPECT_FALSE(p.channel->ended());

  p.channel->send({{"type", "show"}});
  p.channel->send({{"type", "answer"}, {"id", "7"}});
  EXPECT_TRUE(p.channel->drain(5s));
  EXPECT_EQ(p.read_all(), "{\"type\":\"show\"}\n{\"id\":\"7\",\"type\":\"answer\"}\n");
}

TEST(WindowChannel, EndsOnThePeersCloseAfterWhatWasSentBefore) {
  Pair p;
  p.write("{\"type\":\"invoke\"}\n{\"type\":\"cut");
  p.peer.close();
  EXPECT_EQ(p.channel->wait_for_message(5s), (nlohmann::json{{"type", "invoke"}}));
  EXPECT_EQ(p.channel->wait_for_message(5s), std::nullopt);  // the line cut off is dropped
  EXPECT_TRUE(p.channel->ended());
  p.channel->send({{"type", "show"}});  // nothing, and no SIGPIPE
  EXPECT_FALSE(p.channel->has_queued());
}

TEST(WindowChannel, EndsOnALineThatIsNoJsonObject) {
  for (const std::string line : {"[1,2]\n", "not json\n", "\"text\"\n"}) {
    Pair p;
    p.write("{\"type\":\"ready\"}\n" + line + "{\"type\":\"after\"}\n");
    p.channel->receive();
    EXPECT_TRUE(p.channel->ended()) << line;
    EXPECT_EQ(p.channel->take(), (nlohmann::json{{"type", "ready"}})) << line;
    EXPECT_EQ(p.channel->take(), std::nullopt) << line;
  }
}

// A peer takes a bounded share: a batch of messages per receive, so many in a second, so many bytes
// left unread; past the last two it has flooded the channel, which ends.
TEST(WindowChannel, TakesBatchesAndEndsWhenThePeerFloodsIt) {
  {
    Pair p;
    std::string lines;
    for (size_t i = 0; i < platform::kChannelMessagesPerReceive + 10; ++i) lines += "{\"type\":\"pong\"}\n";
    p.write(lines);
    size_t taken = 0;
    p.channel->receive();
    while (p.channel->take()) ++taken;
    EXPECT_EQ(taken, platform::kChannelMessagesPerReceive);
    EXPECT_TRUE(p.channel->has_unread());
    p.channel->receive();
    while (p.channel->take()) ++taken;
    EXPECT_EQ(taken, platform::kChannelMessagesPerReceive + 10);
    EXPECT_FALSE(p.channel->has_unread());
    EXPECT_FALSE(p.channel->flooded());
  }
  {
    Pair p;
    std::thread flood([&] {
      const std::string pong = "{\"type\":\"pong\"}\n";
      for (size_t i = 0; i < 20 * platform::kChannelMaxMessagesPerSecond; ++i)
        if (::send(p.peer.native_handle(), pong.data(), pong.size(), MSG_NOSIGNAL) != ssize_t(pong.size())) break;
    });
    size_t taken = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !p.channel->ended() && std::chrono::steady_clock::now() < deadline;) {
      p.channel->receive();
      while (p.channel->take()) ++taken;
    }
    flood.join();
    EXPECT_TRUE(p.channel->flooded());
    EXPECT_GE(taken, platform::kChannelMaxMessagesPerSecond);
    EXPECT_LT(taken, 20 * platform::kChannelMaxMessagesPerSecond);
  }
  {
    Pair p;  // a line the peer would refuse is not sent
    EXPECT_FALSE(p.channel->send({{"type", "answer"}, {"value", std::string(16 << 20, 'x')}}));
    EXPECT_FALSE(p.channel->has_queued());
    EXPECT_FALSE(p.channel->ended());
  }
  {
    Pair p;  // sends, and never reads
    const nlohmann::json big = {{"type", "answer"}, {"value", std::string(1 << 20, 'x')}};
    size_t sent = 0;
    while (!p.channel->ended() && sent < 64) p.channel->send(big), ++sent;
    EXPECT_TRUE(p.channel->flooded());
    EXPECT_LE(sent * (1 << 20), platform::kChannelMaxQueuedBytes + (4u << 20));
    EXPECT_FALSE(p.channel->has_queued());
  }
}

TEST(WindowChannel, WaitGivesUpWhenNothingComes) {
  Pair p;
  EXPECT_EQ(p.channel->wait_for_message(50ms), std::nullopt);
  EXPECT_FALSE(p.channel->ended());
}

TEST(TakeWindowChannel, OnlyAnOpenSocketNamedByTheVariableMakesTheWindowProcess) {
  ScopedEnv env;
  env.set(platform::kWindowChannelVariable, nullptr);
  EXPECT_EQ(platform::take_window_channel(), std::nullopt);

  const std::string parent = std::to_string(::getppid());
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const std::string& value : std::vector<std::string>{"", "three", "3x", "-1", std::to_string(file)}) {
    env.set(platform::kWindowChannelVariable, value.c_str());
    env.set(platform::kWindowParentVariable, parent.c_str());
    auto taken = platform::take_window_channel();
    ASSERT_TRUE(taken) << value;
    EXPECT_TRUE(std::holds_alternative<std::string>(*taken)) << value;
    EXPECT_EQ(std::getenv(platform::kWindowChannelVariable), nullptr) << "left in the environment: " << value;
    EXPECT_EQ(std::getenv(platform::kWindowParentVariable), nullptr) << "left in the environment: " << value;
  }
  ::close(file);

  auto made = platform::make_channel_pair();
  auto& [ours, their_end] = std::get<std::pair<platform::StreamHandle, platform::StreamHandle>>(made);
  // As the spawn hands it over: a copy without close-on-exec, which the last take below owns.
  const int theirs = ::dup(their_end.native_handle());
  ASSERT_GE(theirs, 0);
  // The service that started it must be its parent still: a missing or another process id is
  // a service that has gone.
  const std::pair<const char*, const char*> parents[] = {
      {nullptr, "OMBRIX_WINDOW_PARENT names no process: \"\""},
      {"x1", "OMBRIX_WINDOW_PARENT names no process: \"x1\""},
      {"1", "the service that started this window process has gone"},
  };
  for (const auto& [value, error] : parents) {
    env.set(platform::kWindowChannelVariable, std::to_string(theirs).c_str());
    env.set(platform::kWindowParentVariable, value);
    auto taken = platform::take_window_channel();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(std::holds_alternative<std::string>(*taken));
    EXPECT_EQ(std::get<std::string>(*taken), error);
  }

  env.set(platform::kWindowChannelVariable, std::to_string(theirs).c_str());
  env.set(platform::kWindowParentVariable, parent.c_str());
  auto taken = platform::take_window_channel();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(std::holds_alternative<platform::StreamHandle>(*taken));
  EXPECT_EQ(std::get<platform::StreamHandle>(*taken).native_handle(), theirs);
  EXPECT_EQ(std::getenv(platform::kWindowChannelVariable), nullptr);
  EXPECT_EQ(::fcntl(theirs, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // nothing it starts inherits it
  ::prctl(PR_SET_PDEATHSIG, 0);  // this test process is no window process
}
