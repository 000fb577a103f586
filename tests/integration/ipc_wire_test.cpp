// The local TCP service on its real port: line framing, error replies, the catalogue's exact reply
// bytes, the end of a connection and the plugin channel's log lines.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::count_of;
using ipc_test::masked;
using ipc_test::replies_before_sentinel;

namespace {

class Wire : public ::testing::Test {
 protected:
  void SetUp() override { service = harness::start_service(home); }
  harness::Client connect() {
    auto c = harness::connect_when_up(5s);
    if (!c) throw std::runtime_error("cannot connect");
    return std::move(*c);
  }
  harness::TempHome home;
  std::unique_ptr<harness::Process> service;
};

TEST_F(Wire, EachKindOfLineGetsItsReply) {
  const std::string pong_a = R"({"v":1,"type":"hello.pong","id":"ID","replyTo":"a","ts":T,"data":{"ts":T}})";
  const std::string bad = R"({"v":1,"type":"error.badMessage","id":"ID","ts":T,"data":"unparsable envelope"})";
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> replies;  // masked
  } cases[] = {
      {"blank line", "   \t \n", {}},
      {"lone carriage return", "\r\n", {}},
      {"blanks and CR around an envelope", "  {\"v\":1,\"type\":\"hello.ping\",\"id\":\"a\"}  \r\n", {pong_a}},
      {"Unicode white space around it", "\u3000\u2028{\"v\":1,\"type\":\"hello.ping\",\"id\":\"a\"}\u00a0\n", {pong_a}},
      {"array form", "[1,\"hello.ping\",\"a\"]\n", {pong_a}},
      {"not JSON", "hello\n", {bad}},
      {"wrong kind of v", "{\"v\":\"1\",\"type\":\"hello.ping\",\"id\":\"a\"}\n", {bad}},
      {"missing type", "{\"v\":1,\"id\":\"a\"}\n", {bad}},
      {"nested too deep", "{\"v\":1,\"type\":\"hello.ping\",\"data\":" + std::string(200, '[') + std::string(200, ']') + "}\n",
       {bad}},
      {"version 2", "{\"v\":2,\"type\":\"hello.ping\",\"id\":\"a\"}\n",
       {R"({"v":1,"type":"error.unsupportedVersion","id":"ID","ts":T,"data":"drop whole message"})"}},
      {"unknown type", "{\"v\":1,\"type\":\"Hello.Ping\",\"id\":\"a\"}\n",
       {R"({"v":1,"type":"error.unknownType","id":"ID","ts":T,"data":"Hello.Ping"})"}},
      {"two lines in one write", "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"a\"}\n{\"v\":1,\"type\":\"task.report\"}\n",
       {pong_a, R"({"v":1,"type":"task.ack","id":"ID","ts":T,"data":{"ok":true}})"}},
      {"auth snapshot with replyTo", "{\"v\":1,\"type\":\"auth.snapshot\",\"replyTo\":\"q\",\"data\":{}}\n", {}},
      {"auth snapshot without data", "{\"v\":1,\"type\":\"auth.snapshot\",\"id\":\"a\",\"data\":null}\n",
       {R"({"v":1,"type":"auth.ack","id":"ID","replyTo":"a","ts":T,"data":{"receivedAt":T}})"}},
      {"line feed in a text", "{\"v\":1,\"type\":\"bad\\ntype\"}\n",
       {R"({"v":1,"type":"error.unknownType","id":"ID","ts":T,"data":"bad\ntype"})"}},
  };
  harness::Client client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& line : replies_before_sentinel(client, c.sent)) got.push_back(masked(line));
    EXPECT_EQ(got, c.replies);
  }
  std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "[ipc] bad json: "), 4u);
  EXPECT_NE(log.find("[ipc] unknown type: Hello.Ping\n"), std::string::npos);
}

TEST_F(Wire, HelloAckListsItsKeysSorted) {
  harness::Client client = connect();
  auto lines = replies_before_sentinel(client, "{\"v\":1,\"type\":\"hello.hello\",\"id\":\"h1\",\"data\":{\"browser\":\"chrome\","
                                               "\"extensionId\":\"abc\",\"extensionVersion\":\"2.1.0\",\"pluginBuildStamp\":\"b9\"}}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(masked(lines[0]),
            R"({"v":1,"type":"hello.ack","id":"ID","replyTo":"h1","ts":T,"data":{"capabilities":["registry","auth","notify","task","mcp"],"serviceVersion":"1.6.2","uptimeSec":T}})");
  EXPECT_TRUE(home.wait_for_log("[registry] hello from chrome v2.1.0 (abc build b9)\n"));
}

TEST_F(Wire, LastLineWithoutLineFeedIsAnsweredAtEndOfStream) {
  harness::Client client = connect();
  ASSERT_TRUE(client.send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"first\"}\n{\"v\":1,\"type\":\"hello.ping\",\"id\":\"last\"}"));
  client.shutdown_write();
  auto first = client.read_line();
  auto last = client.read_line();
  ASSERT_TRUE(first && last);
  EXPECT_NE(first->find("\"replyTo\":\"first\""), std::string::npos);
  EXPECT_NE(last->find("\"replyTo\":\"last\""), std::string::npos);
  EXPECT_FALSE(client.read_line(5s));  // then the service closes its side
}

TEST_F(Wire, HugeLineIsGatheredAcrossReads) {
  harness::Client client = connect();
  std::string pad(3 * 1024 * 1024, 'x');
  auto lines = replies_before_sentinel(client, "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"big\",\"pad\":\"" + pad + "\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"replyTo\":\"big\""), std::string::npos);
}

TEST_F(Wire, LineOverSixteenMiBEndsOnlyItsConnection) {
  harness::Client holder = connect();
  harness::Client other = connect();
  EXPECT_EQ(replies_before_sentinel(holder, "{\"v\":1,\"type\":\"hello.hello\"}\n").size(), 1u);
  const size_t peak_before = harness::peak_resident_kib(service->pid());

  // 64 MiB without a line feed: the service stops reading once the line passes 16 MiB.
  const std::string chunk(1024 * 1024, 'x');
  size_t sent = 0;
  while (sent < 64 * chunk.size() && holder.send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 64 * chunk.size());  // the service closed the connection first
  EXPECT_FALSE(holder.read_line(10s));
  EXPECT_TRUE(home.wait_for_log("[ipc] line over 16 MiB → conn closed\n"));
  EXPECT_TRUE(home.wait_for_log("[ipc] plugin channel closed → tray goes offline (read exit: line over 16 MiB)\n"));

  // The rest of the service goes on, and the line cost it no more than the cap and a read.
  EXPECT_EQ(replies_before_sentinel(other, "").size(), 0u);
  EXPECT_TRUE(service->running());
  EXPECT_LT(harness::peak_resident_kib(service->pid()), peak_before + 24 * 1024);
}

TEST_F(Wire, EndOfConnectionLogLines) {
  const std::string marked_line = "{\"v\":1,\"type\":\"hello.ping\",\"note\":\"hello.hello\"}\n";
  {
    // A watchdog-style probe leaves no line; nor does a bad byte on an unmarked connection.
    harness::Client probe = connect();
    EXPECT_EQ(replies_before_sentinel(probe, "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"wd_1\"}\n").size(), 1u);
    harness::Client unmarked = connect();
    ASSERT_TRUE(unmarked.send("\xff\xfe\n"));
    EXPECT_FALSE(unmarked.read_line(5s));  // the service ends the connection
  }
  {
    // A connection that sent the quoted hello text but never held the channel.
    harness::Client marked = connect();
    EXPECT_EQ(replies_before_sentinel(marked, marked_line).size(), 1u);
    ASSERT_TRUE(marked.send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"\xc3\x28\"}\n"));
    EXPECT_FALSE(marked.read_line(5s));
    EXPECT_TRUE(home.wait_for_log("[ipc] conn closed abnormally: stream did not contain valid UTF-8\n"));
  }
  {
    // The holder of the plugin channel.
    harness::Client holder = connect();
    EXPECT_EQ(replies_before_sentinel(holder, "{\"v\":1,\"type\":\"hello.hello\"}\n").size(), 1u);
    ASSERT_TRUE(holder.send("\x80\n"));
    EXPECT_FALSE(holder.read_line(5s));
    EXPECT_TRUE(home.wait_for_log(
        "[ipc] plugin channel closed → tray goes offline (read exit: stream did not contain valid UTF-8)\n"));
  }
  {
    // A marked connection reset by its peer names the system's error.
    harness::Client reset = connect();
    EXPECT_EQ(replies_before_sentinel(reset, marked_line).size(), 1u);
    linger hard{1, 0};
    ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    reset.close();
    EXPECT_TRUE(home.wait_for_log("[ipc] conn closed abnormally: Connection reset by peer (os error 104)\n"));
  }
  std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "conn closed abnormally"), 2u);
  EXPECT_EQ(count_of(log, "plugin channel closed"), 1u);
}

// Thousands of bad lines and unknown types grow the log by a few lines: a burst of each kind is
// written, the rest counted in one line when the connection ends.
TEST_F(Wire, BadLinesAreLoggedInABurstAndTheRestCounted) {
  harness::Client c = connect();
  constexpr size_t kBad = 5000, kUnknown = 2000;
  std::string lines;
  for (size_t i = 0; i < kBad; ++i) lines += "{\n";
  for (size_t i = 0; i < kUnknown; ++i) lines += "{\"v\":1,\"type\":\"x.y\"}\n";
  const size_t before = home.read_log().size();
  ASSERT_TRUE(c.send(lines));
  c.shutdown_write();
  size_t replies = 0;
  while (c.read_line(10s)) ++replies;
  EXPECT_EQ(replies, kBad + kUnknown);  // every line is still answered
  ASSERT_TRUE(home.wait_for_log("] [ipc] unknown type: … " + std::to_string(kUnknown - 10) + " more like this\n"));
  const std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "] [ipc] bad json: "), 11u);
  EXPECT_NE(log.find("] [ipc] bad json: … " + std::to_string(kBad - 10) + " more like this\n"), std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "] [ipc] unknown type: "), 11u);
  EXPECT_LT(log.size() - before, 3000u);
}

TEST_F(Wire, PluginChannelBelongsToTheLastHello) {
  harness::Client a = connect();
  harness::Client b = connect();
  EXPECT_EQ(replies_before_sentinel(a, "{\"v\":1,\"type\":\"hello.hello\",\"data\":{\"browser\":\"chrome\"}}\n").size(), 1u);
  EXPECT_EQ(replies_before_sentinel(b, "{\"v\":1,\"type\":\"hello.hello\",\"data\":{\"browser\":\"edge\"}}\n").size(), 1u);
  // A lost the channel to B: its end, even an abnormal one, leaves the slot alone.
  ASSERT_TRUE(a.send("\xff\n"));
  EXPECT_FALSE(a.read_line(5s));
  EXPECT_TRUE(home.wait_for_log("[ipc] conn closed abnormally: stream did not contain valid UTF-8\n"));
  // B still answers, and its own end empties the slot.
  EXPECT_EQ(replies_before_sentinel(b, "").size(), 0u);
  b.shutdown_write();
  EXPECT_FALSE(b.read_line(5s));
  EXPECT_TRUE(home.wait_for_log("[ipc] plugin channel closed → tray goes offline (read exit: eof)\n"));
  std::string log = home.read_log();
  EXPECT_EQ(count_of(log, "plugin channel closed"), 1u);
}

}  // namespace
