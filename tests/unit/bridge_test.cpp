// Bridge mode over fake streams: frames to lines, lines to frames, and connecting to the service.
#include "core/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "core/log.h"

namespace {

using platform::ReadResult;

// Packs n into four bytes, least significant first, as a frame's length prefix; header(5) gives 05
// 00 00 00, header(0x01020304) gives 04 03 02 01.
std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}
// A whole frame is the payload's byte count as a header, then the payload: frame("[2]") is 03 00
// 00 00 followed by "[2]", seven bytes in all.
std::string frame(std::string_view payload) { return header(static_cast<uint32_t>(payload.size())) + std::string(payload); }

// A stream that hands out its bytes a few at a time, then ends (or fails).
struct FakeInput {
  // The whole stream the reader walks through; offset marks how much of it the pump has consumed,
  // so a test can count what was left unread.
  std::string bytes;
  // The most bytes handed out per call; 3 splits every 4-byte header over two reads, so the pumps
  // must join partial headers and payloads.
  size_t chunk = 3;
  bool fail_at_end = false;
  size_t offset = 0;
  ReadSome reader() {
    // The lambda captures this, so the FakeInput must outlive every call made through the returned
    // reader.
    return [this](char* buf, size_t cap) {
      if (offset == bytes.size()) {
        ReadResult r;
        // Once the bytes run out, a default ReadResult comes back, marked Error only when
        // fail_at_end is set.
        if (fail_at_end) r.kind = ReadResult::Kind::Error;
        return r;
      }
      // Each read gives min(cap, chunk, remaining); with 7 bytes left, chunk 3 and cap 8192 it
      // gives 3.
      size_t n = std::min({cap, chunk, bytes.size() - offset});
      std::memcpy(buf, bytes.data() + offset, n);
      offset += n;
      return ReadResult{ReadResult::Kind::Data, n, {}};
    };
  }
};

// Collects what is written; fails every write from the `fail_from`-th on.
struct FakeOutput {
  std::string bytes;
  int writes = 0;
  // -1 never fails. From call number fail_from (counting from 0) every call returns "broken pipe"
  // without appending or counting, so writes holds only accepted writes.
  int fail_from = -1;
  WriteAll writer() {
    return [this](std::initializer_list<std::string_view> parts) -> std::optional<std::string> {
      if (fail_from >= 0 && writes >= fail_from) return std::string("broken pipe");
      ++writes;
      // All parts of one call are appended together, so a header and payload passed in one call
      // arrive as one write.
      for (auto p : parts) bytes.append(p);
      return std::nullopt;
    };
  }
};

// Splits the written bytes back into frame payloads; the rest, if any, is a cut frame.
std::vector<std::string> frames_of(const std::string& bytes, bool* complete = nullptr) {
  std::vector<std::string> out;
  size_t at = 0;
  // Runs while a full header remains; a payload reaching past the end stops the loop early.
  // "\x02\x00\x00\x00{}" yields {"{}"} with complete true; two extra header bytes leave at 6 of 8,
  // so complete is false.
  while (at + 4 <= bytes.size()) {
    // The cast goes through unsigned char so that bytes of 0x80 and above do not sign-extend into
    // the length.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    uint32_t n = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    if (at + 4 + n > bytes.size()) break;
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  if (complete) *complete = at == bytes.size();
  return out;
}

// The bytes the pumps put in place of each invalid UTF-8 sequence, as the cases expect.
const std::string kReplacement = "\xEF\xBF\xBD";

struct StdinCase {
  const char* name;
  std::string input;
  std::string sent;  // what reaches the socket
  // Bytes the pump must not consume. In "length 0 refused" that is frame("y"), 5 bytes; in "one
  // byte over refused" it is the 3 payload bytes after the refused header.
  size_t left_unread = 0;
};

TEST(BridgeStdinPump, ForwardsFramesAsLinesAndEndsOnBadInput) {
  // Exactly kMaxFrameBytes, the largest payload that is still forwarded; the next case goes one
  // byte past it.
  const std::string max_payload(kMaxFrameBytes, 'a');
  const std::vector<StdinCase> cases = {
      {"two frames", frame(R"({"a":1})") + frame("[2]"), "{\"a\":1}\n[2]\n"},
      {"line feed inside a payload stays", frame("a\nb"), "a\nb\n"},
      {"carriage return kept", frame("x\r"), "x\r\n"},
      {"invalid UTF-8 replaced", frame("a\xFF" "b\xC3"), "a" + kReplacement + "b" + kReplacement + "\n"},
      {"length 0 refused, nothing after it read", frame("x") + header(0) + frame("y"), "x\n", 5},
      {"largest frame accepted", frame(max_payload), max_payload + "\n"},
      {"one byte over refused before its payload", header(kMaxFrameBytes + 1) + "abc", "", 3},
      {"cut header", frame("x") + std::string("\x05\x00", 2), "x\n"},
      {"cut payload not sent", frame("x") + header(10) + "short", "x\n"},
      {"no input at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInput in{c.input};
    FakeOutput sock;
    // Every case ends as InputEnded, including refused lengths and cut frames; only a failed
    // socket write gives another result.
    EXPECT_EQ(pump_stdin_to_socket(in.reader(), sock.writer()), StdinPumpEnd::InputEnded);
    EXPECT_EQ(sock.bytes, c.sent);
    EXPECT_EQ(in.bytes.size() - in.offset, c.left_unread);
  }
}

TEST(BridgeStdinPump, ReadErrorEndsLikeEndOfInput) {
  // One whole frame, then a header announcing 4 bytes with only 2 present, then a read error. Only
  // "x" is forwarded, and the error ends the pump just as a plain end would.
  FakeInput in{frame("x") + header(4) + "ab", 3, /*fail_at_end=*/true};
  FakeOutput sock;
  EXPECT_EQ(pump_stdin_to_socket(in.reader(), sock.writer()), StdinPumpEnd::InputEnded);
  EXPECT_EQ(sock.bytes, "x\n");
}

TEST(BridgeStdinPump, SocketWriteFailureEndsThePump) {
  FakeInput in{frame("one") + frame("two") + frame("three")};
  FakeOutput sock;
  // The first line is accepted and the second write fails, so "three" is never sent.
  sock.fail_from = 1;
  EXPECT_EQ(pump_stdin_to_socket(in.reader(), sock.writer()), StdinPumpEnd::SocketWriteFailed);
  EXPECT_EQ(sock.bytes, "one\n");
}

struct LinesCase {
  const char* name;
  std::string stream;
  // Becomes fail_at_end: the stream reports a read error rather than a clean end.
  bool fails = false;  // the socket fails instead of ending
  std::vector<std::string> frames;
};

TEST(BridgeSocketPump, SplitsLinesIntoFrames) {
  const std::string max_line(kMaxFrameBytes, 'z');
  const std::vector<LinesCase> cases = {
      {"lines", "a\nbc\n", false, {"a", "bc"}},
      {"empty line is an empty frame", "\n\nx\n", false, {"", "", "x"}},
      {"carriage return stays", "x\r\n", false, {"x\r"}},
      {"last line without line feed delivered at the end", "a\ntail", false, {"a", "tail"}},
      {"unfinished line dropped when the receive fails", "a\ntail", true, {"a"}},
      {"invalid UTF-8 replaced", "\xFE" "ok\n", false, {kReplacement + "ok"}},
      {"largest line is one frame", max_line + "\nnext\n", false, {max_line, "next"}},
      {"one byte over ends the pump", "first\n" + max_line + "z\nnever\n", false, {"first"}},
      {"over-long line without line feed ends the pump", max_line + "zz", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of up to 8192 bytes, so the longest lines still span several reads.
    FakeInput sock{c.stream, 8192, c.fails};
    FakeOutput out;
    pump_lines_to_frames(sock.reader(), out.writer());
    bool complete = false;
    EXPECT_EQ(frames_of(out.bytes, &complete), c.frames);
    // A header written without its whole payload leaves frames_of short of the end.
    EXPECT_TRUE(complete) << "a half frame was written";
  }
}

TEST(BridgeSocketPump, StopsAtTheFirstFailedWrite) {
  FakeInput sock{"a\nb\nc\n"};
  FakeOutput out;
  out.fail_from = 1;
  pump_lines_to_frames(sock.reader(), out.writer());
  // writes counts only accepted writes, so this shows that exactly one frame went through, and
  // frames_of shows it was "a".
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(frames_of(out.bytes), std::vector<std::string>{"a"});
}

TEST(BridgeWriteFrame, RefusesOverLongPayloadWithoutWritingAnything) {
  FakeOutput out;
  EXPECT_EQ(write_frame(out.writer(), std::string(kMaxFrameBytes + 1, 'x')), "frame too large");
  // No write was made, so the size check comes before anything reaches the writer.
  EXPECT_EQ(out.writes, 0);
  EXPECT_EQ(write_frame(out.writer(), "{}"), std::nullopt);
  // Two payload bytes give the header 02 00 00 00, six bytes in all.
  EXPECT_EQ(out.bytes, std::string("\x02\x00\x00\x00{}", 6));
}

// The connection attempts, with the service start and the sleeps observed.
class BridgeConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeps are recorded, not taken, so the retry delays can be checked without waiting.
    set_sleep_for_tests([this](uint64_t ms) { sleeps.push_back(ms); });
  }
  // Clears the hook, so the lambda capturing this is not called after the fixture is gone.
  void TearDown() override { set_sleep_for_tests({}); }

  BridgeConnector connector(bool flag, std::optional<bool> spawn_result, int succeed_on_attempt) {
    BridgeConnector c;
    c.connect = [this, succeed_on_attempt]() -> std::optional<platform::TcpSocket> {
      // Succeeds only on attempt number succeed_on_attempt; attempts is at least 1 after the
      // increment, so -1 never succeeds.
      if (++attempts == succeed_on_attempt) return platform::TcpSocket();
      return std::nullopt;
    };
    c.run_flag_exists = [flag] { return flag; };
    c.spawn_service = [this, spawn_result] {
      ++spawns;
      // nullopt stands for "nothing was started", which the log test expects to produce no spawn
      // line.
      return spawn_result;
    };
    return c;
  }

  std::vector<uint64_t> sleeps;
  int attempts = 0;
  int spawns = 0;
};

TEST_F(BridgeConnect, RunningServiceIsReachedAtOnce) {
  EXPECT_TRUE(connect_to_service(connector(true, true, 1)));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(spawns, 0);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(BridgeConnect, WithRunFlagStartsTheServiceOnceAndTriesTenTimes) {
  // Connection never succeeds: one spawn, eleven attempts and ten 700 ms sleeps between them.
  EXPECT_FALSE(connect_to_service(connector(true, true, -1)));
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(sleeps, std::vector<uint64_t>(10, 700));
}

TEST_F(BridgeConnect, WithRunFlagConnectsAsSoonAsTheServiceListens) {
  // The spawn reports failure, yet the attempts go on and the fourth succeeds after three sleeps.
  EXPECT_TRUE(connect_to_service(connector(true, false, 4)));
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(sleeps, std::vector<uint64_t>(3, 700));
}

std::string service_log() {
  std::ifstream in(get_data_dir() / "service.log", std::ios::binary);
  // A missing log yields an empty string, because the stream fails and reading stops at once.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever the start of the service gave, and also when our own executable is unknown and
// nothing was started (no line then), the ten attempts follow.
TEST_F(BridgeConnect, SpawnOutcomeIsLoggedAndTheAttemptsFollowRegardless) {
  struct Case {
    std::optional<bool> spawn_result;
    const char* line;  // nullptr: no spawn line at all
  } cases[] = {{true, "[bridge] spawn main service: ok\n"},
               {false, "[bridge] spawn main service: failed\n"},
               {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    // Only the text added during this case is examined, since the log keeps growing across cases.
    const size_t before = service_log().size();
    // Chained assignment resets both counters for each case.
    attempts = spawns = 0;
    sleeps.clear();
    EXPECT_FALSE(connect_to_service(connector(true, c.spawn_result, -1)));
    EXPECT_EQ(attempts, 11);
    EXPECT_EQ(sleeps, std::vector<uint64_t>(10, 700));
    const std::string logged = service_log().substr(before);
    if (c.line) EXPECT_THAT(logged, ::testing::HasSubstr(c.line));
    else EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("spawn main service")));
  }
}

TEST_F(BridgeConnect, WithoutRunFlagRetriesOnceAfterAPause) {
  // Without the run flag nothing is spawned: one attempt, a single 1200 ms pause, then one retry.
  EXPECT_FALSE(connect_to_service(connector(false, true, -1)));
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(sleeps, std::vector<uint64_t>{1200});
}

}  // namespace
