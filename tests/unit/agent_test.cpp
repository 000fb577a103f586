// The agent script lookup, exit-code texts, pauses, child environments and the supervisor loop.
#include "core/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>

#include "base/clock.h"
#include "core/config.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using platform::ReadResult;

namespace {

// format_exit_code writes an optional exit code as "None" or as "Some(n)" with the signed value
// unchanged, so a negative code keeps its minus sign. The supervisor's "core agent exited (...)"
// log line below uses this same text.
TEST(AgentExitCode, Formats) {
  EXPECT_EQ(format_exit_code(std::nullopt), "None");
  EXPECT_EQ(format_exit_code(0), "Some(0)");
  EXPECT_EQ(format_exit_code(1), "Some(1)");
  EXPECT_EQ(format_exit_code(-1073741510), "Some(-1073741510)");
}

// The index is the count of pauses in a row. The first four indices come from a table (1, 3, 10
// and 30 s), and every later index stays at the last entry: index 6 gives 30. The supervisor tests
// expect these values times 1000, as millisecond sleeps.
TEST(AgentPause, TableThenThirtyForEver) {
  std::vector<uint64_t> got;
  for (uint64_t i = 0; i < 7; ++i) got.push_back(agent_pause_seconds(i));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 10, 30, 30, 30, 30}));
}

TEST(AgentEnv, CoreAndRelayValues) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The core agent's two variables are fixed, and the pair order is part of what is compared.
  EXPECT_EQ(core_agent_env(), (Env{{"OMBRIX_AGENT_HOST", "core"}, {"OMBRIX_AGENT_DEVICE_NAME", "Zelvo MCP"}}));
  struct Case {
    std::optional<std::string> host, device;
    Env expected;
  };
  // A missing host falls back to "core". A missing device name is built from the host, even an
  // empty host, giving "()". A given device name is used as it stands, even when empty.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {{"OMBRIX_AGENT_HOST", "core"}, {"OMBRIX_AGENT_DEVICE_NAME", "Zelvo Agent (core)"}}},
      {"claude", std::nullopt, {{"OMBRIX_AGENT_HOST", "claude"}, {"OMBRIX_AGENT_DEVICE_NAME", "Zelvo Agent (claude)"}}},
      {"", std::nullopt, {{"OMBRIX_AGENT_HOST", ""}, {"OMBRIX_AGENT_DEVICE_NAME", "Zelvo Agent ()"}}},
      {"x", "My PC", {{"OMBRIX_AGENT_HOST", "x"}, {"OMBRIX_AGENT_DEVICE_NAME", "My PC"}}},
      {std::nullopt, "", {{"OMBRIX_AGENT_HOST", "core"}, {"OMBRIX_AGENT_DEVICE_NAME", ""}}},
  };
  // Each case compares the whole vector, so both the values and the order of the two variables
  // must match.
  for (const auto& c : cases) EXPECT_EQ(relay_agent_env(c.host, c.device), c.expected);
}

// Only a relative path whose first character is '-' gets "./" in front, so the runtime cannot read
// it as a command-line option. Absolute paths and ordinary relative paths, spaces included, pass
// through unchanged.
TEST(AgentScriptArgument, RelativePathThatLooksLikeAnOptionIsPrefixed) {
  EXPECT_EQ(agent_script_argument("--inspect=0.0.0.0"), "./--inspect=0.0.0.0");
  EXPECT_EQ(agent_script_argument("agent/a b.mjs"), "agent/a b.mjs");
  EXPECT_EQ(agent_script_argument("/opt/-x.mjs"), "/opt/-x.mjs");
}

TEST(AgentScript, EnvironmentFirstThenTheFollowingCandidates) {
  TempDir dir;
  fs::path script = dir.path / "mine.mjs";
  // An empty file is enough, because the lookup only needs a regular file at the path, not any
  // content.
  std::ofstream(script) << "";
  // A directory with a script-like name, used below to show that a path merely existing does not
  // make it a usable script.
  fs::create_directories(dir.path / "folder.mjs");

  {
    ScopedEnv env;
    env.set("OMBRIX_AGENT_SCRIPT", script);
    // The variable names an existing regular file, so it wins the lookup and also heads the
    // candidate list.
    EXPECT_EQ(find_agent_script(), script);
    EXPECT_EQ(agent_script_candidates().front(), script);
  }
  // A missing file or a folder is passed over; this build's development script comes last.
  const fs::path dev = OMBRIX_DEV_AGENT_SCRIPT;
  // The empty path is included too: even an empty or unusable value still appears as the first
  // candidate, and the lookup just moves on to the next one.
  for (const fs::path& bad : {dir.path / "missing.mjs", dir.path / "folder.mjs", fs::path()}) {
    ScopedEnv env;
    env.set("OMBRIX_AGENT_SCRIPT", bad);
    auto candidates = agent_script_candidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), bad);
    // The development path is empty when the build defines none, and find_agent_script only falls
    // back to it when it really exists on disk, hence both guards.
    if (!dev.empty()) {
      EXPECT_EQ(candidates.back(), dev);
      if (fs::is_regular_file(dev)) {
        EXPECT_EQ(find_agent_script(), dev);
      }
    }
  }
}

TEST(AgentScript, ConfiguredScriptComesSecondAndRelativePathsFollowTheCurrentFolder) {
  TempDir dir;
  std::ofstream(dir.path / "configured.mjs") << "";
  std::ofstream(dir.path / "from-env.mjs") << "";
  fs::create_directories(get_config_path().parent_path());
  // The configured path is relative. It is kept exactly as written, not made absolute, which the
  // comparisons with "configured.mjs" below rely on.
  std::ofstream(get_config_path()) << R"({"agentScript": "configured.mjs"})";
  auto cwd = fs::current_path();
  // Relative candidates are resolved against the current folder, so the test moves into the
  // temporary folder and restores it at the end. EXPECT failures do not abort, so the restore
  // still runs.
  fs::current_path(dir.path);
  {
    ScopedEnv env;
    // Passing nullptr unsets the variable, which leaves the config entry as the first candidate.
    env.set("OMBRIX_AGENT_SCRIPT", nullptr);
    EXPECT_EQ(agent_script_candidates().front(), "configured.mjs");
    EXPECT_EQ(find_agent_script(), "configured.mjs");
  }
  {
    ScopedEnv env;
    // With the variable set again, it takes precedence over config.json even though both files
    // exist.
    env.set("OMBRIX_AGENT_SCRIPT", "from-env.mjs");
    EXPECT_EQ(find_agent_script(), "from-env.mjs");
  }
  fs::current_path(cwd);
  // The config file is removed so that later tests do not inherit the configured script.
  fs::remove(get_config_path());
}

// A stream handed out in the given pieces, then the end (or an error).
std::function<ReadResult(char*, size_t)> pieces(std::deque<std::string> parts, bool fail_at_end = false) {
  // The queue sits behind a shared_ptr because std::function copies its callable, and every copy
  // must consume the same pieces.
  auto state = std::make_shared<std::deque<std::string>>(std::move(parts));
  // Each call hands out at most `cap` bytes from the front piece, so a piece larger than the
  // reader's buffer is served over several calls.
  return [state, fail_at_end](char* buf, size_t cap) {
    if (state->empty()) {
      ReadResult r;
      // A default ReadResult stands for the end of the stream. Switching its kind to Error instead
      // tests how a failing read ends the line splitting.
      if (fail_at_end) r.kind = ReadResult::Kind::Error;
      return r;
    }
    std::string& front = state->front();
    size_t n = std::min(cap, front.size());
    std::memcpy(buf, front.data(), n);
    // The consumed prefix is erased so the next call continues mid-piece, and the piece is only
    // popped once it is fully read.
    front.erase(0, n);
    if (front.empty()) state->pop_front();
    return ReadResult{ReadResult::Kind::Data, n, {}};
  };
}

std::vector<std::string> logged_lines(std::function<ReadResult(char*, size_t)> read) {
  std::vector<std::string> out;
  // Every line goes through strip_agent_line, as it would on its way to the log, so the
  // expectations show the final logged text.
  read_agent_lines(read, [&](std::string&& line) { out.push_back(strip_agent_line(std::move(line))); });
  return out;
}

TEST(AgentStderr, LinesAsTheyAreLogged) {
  using Lines = std::vector<std::string>;
  // Trace: "x\r\n" gives "x"; "\n" gives an empty line; "a" and "b\n" join across reads into "ab";
  // "c\r\r\n" loses only the one CR before the LF, leaving "c\r".
  EXPECT_EQ(logged_lines(pieces({"x\r\n", "\n", "a", "b\nc\r\r\n"})), (Lines{"x", "", "ab", "c\r"}));
  EXPECT_EQ(logged_lines(pieces({"last\r"})), (Lines{"last\r"}));  // no line feed: the CR stays
  // A byte that is not valid UTF-8 ends the reading: the bad line and every line after it are
  // dropped.
  EXPECT_EQ(logged_lines(pieces({"ok\n", "bad\xFF\n", "never\n"})), (Lines{"ok"}));
  // After a read error the unterminated "partial" is discarded, whereas at a clean end the last
  // unterminated line is still delivered, as the "last\r" case shows.
  EXPECT_EQ(logged_lines(pieces({"ok\npartial"}, /*fail_at_end=*/true)), (Lines{"ok"}));
  const std::string long_line(20000, 'L');  // longer than the 8 KiB buffer
  // A line spanning several buffer fills is reassembled whole rather than split at the buffer
  // size.
  EXPECT_EQ(logged_lines(pieces({long_line + "\n"})), (Lines{long_line}));
}

// The supervisor with its sleeps recorded; a sleep hook that throws ends the loop.
// The agent's cases need a node that runs scripts: on Linux one is always installed for the tests,
// the Wine prefix of the Windows tests has no Node.js for Windows.
bool node_on_path() {
#ifdef _WIN32
  wchar_t found[MAX_PATH];
  // With a null path, SearchPathW uses the system search order, which includes PATH. It returns
  // the length of the found path, or 0 when nothing is found.
  return SearchPathW(nullptr, L"node.exe", nullptr, MAX_PATH, found, nullptr) != 0;
#else
  return true;
#endif
}

class Supervisor : public ::testing::Test {
 protected:
  // The sleep hook throws Stop to get out of run_core_agent_with; these tests have no other way to
  // leave the supervisor loop.
  struct Stop {};
  // Clearing the hook here also covers a test that failed mid-run and left the recording lambda,
  // which refers to a finished stack frame, installed.
  void TearDown() override { set_sleep_for_tests({}); }

  // Runs until `max_sleeps` pauses have been taken; `on_sleep` may change the world between them.
  std::vector<uint64_t> run(std::function<std::optional<fs::path>()> find, size_t max_sleeps,
                            std::function<void(size_t)> on_sleep = {}) {
    std::vector<uint64_t> sleeps;
    // The hook records each requested pause in ms and gives on_sleep the number of pauses so far,
    // letting a test change PATH between cycles. It throws once `max_sleeps` is reached.
    set_sleep_for_tests([&](uint64_t ms) {
      sleeps.push_back(ms);
      if (on_sleep) on_sleep(sleeps.size());
      if (sleeps.size() >= max_sleeps) throw Stop{};
    });
    try {
      run_core_agent_with(find);
    } catch (const Stop&) {
    }
    // The hook captures `sleeps` by reference, so it must be removed before this function returns.
    set_sleep_for_tests({});
    return sleeps;
  }

  fs::path script_exiting_with(int code) {
    // The file name carries the code, so scripts for different codes can exist side by side in the
    // fixture folder.
    fs::path p = dir.path / ("exit" + std::to_string(code) + ".mjs");
    std::ofstream(p) << "process.exit(" << code << ");\n";
    return p;
  }

  TempDir dir;
};

TEST_F(Supervisor, AgentThatEndsAtOnceIsRestartedEverySecond) {
  if (!node_on_path()) GTEST_SKIP() << "the agent runs under Node.js, which is not on PATH";
  fs::path script = script_exiting_with(1);
  // An agent that starts and exits, even with code 1, counts as having run, so every pause stays
  // at the first table entry, 1000 ms, instead of backing off.
  EXPECT_EQ(run([&] { return script; }, 4), (std::vector<uint64_t>(4, 1000)));
}

TEST_F(Supervisor, FailedStartsBackOff) {
  ScopedEnv path;
  // PATH holds only the empty temporary folder, so node cannot be started. Each failed start moves
  // one step along the table: 1000, 3000, 10000, 30000, and then 30000 again.
  path.set("PATH", dir.path);  // no node anywhere
  fs::path script = script_exiting_with(0);
  EXPECT_EQ(run([&] { return script; }, 6), (std::vector<uint64_t>{1000, 3000, 10000, 30000, 30000, 30000}));
}

TEST_F(Supervisor, AfterAnAgentRanFailedStartsPauseFromThreeSeconds) {
  if (!node_on_path()) GTEST_SKIP() << "the agent runs under Node.js, which is not on PATH";
  fs::path script = script_exiting_with(0);
  ScopedEnv no_node;
  // The first pause follows a real run (1000 ms). The starts after it fail, so the pauses continue
  // from the second table entry: 3000, 10000, 30000.
  auto sleeps = run([&] { return script; }, 4, [&](size_t n) {
    if (n == 1) no_node.set("PATH", dir.path);  // node goes away after the first run
  });
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{1000, 3000, 10000, 30000}));
}

TEST_F(Supervisor, MissingScriptIsLookedForEveryMinuteWithoutTouchingTheBackOff) {
  ScopedEnv path;
  path.set("PATH", dir.path);
  fs::path script = script_exiting_with(0);
  int calls = 0;
  auto sleeps = run([&]() -> std::optional<fs::path> {
    // The first two lookups find nothing and each gives a 60000 ms pause. The first failed start
    // after them still gets 1000 ms, which shows that the lookups did not advance the back-off.
    if (++calls <= 2) return std::nullopt;
    return script;
  }, 4);
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{60000, 60000, 1000, 3000}));
}

// The supervisor's lines through one cycle of each kind: no script yet, an agent that ran and
// ended, a start that failed.
TEST_F(Supervisor, LogsEachStepOfItsCycle) {
  if (!node_on_path()) GTEST_SKIP() << "the agent runs under Node.js, which is not on PATH";
  // A place the re-executed child finds too (the fixture's folder is drawn at random).
  const fs::path script = fs::path(std::getenv("OMBRIX_UNIT_PRIVATE_HOME")) / "agent-exit3.mjs";
  std::ofstream(script) << "process.exit(3);\n";
  // records_logged_by collects the log records written while the callable runs.
  auto records = records_logged_by([&] {
    ScopedEnv no_node;
    int calls = 0;
    // Call 1 finds no script, which logs the not-found line and waits 60 s. Call 2 spawns node,
    // which exits with 3 and is followed by a 1 s pause. Call 3 runs after PATH lost node, so the
    // spawn fails and a 3 s pause follows.
    run([&]() -> std::optional<fs::path> { return ++calls == 1 ? std::nullopt : std::optional(script); }, 3,
        [&](size_t n) {
          // Pause 2 is the one after the agent's run, so only the third cycle sees a PATH without
          // node.
          if (n == 2) no_node.set("PATH", dir.path);  // node goes away after the first run
        });
  });
  // The expected lines reuse format_exit_code's "Some(3)" and the pause table in seconds.
  EXPECT_THAT(records, ::testing::ElementsAre(
                           "[mcp] agent script not found（OMBRIX_AGENT_SCRIPT / config.json / exe旁 agent/）→ 60s 重试",
                           "[mcp] core agent spawning: " + script.string(), "[mcp] core agent exited (Some(3))",
                           "[mcp] respawn core agent in 1s", "[mcp] core agent spawning: " + script.string(),
                           "[mcp] spawn failed: No such file or directory (os error 2)（node 不在 PATH？）",
                           "[mcp] respawn core agent in 3s"));
}

}  // namespace
