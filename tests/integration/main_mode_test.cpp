// The entry's choice of mode and the tray-mode start, seen from outside: the real executable in a
// private home, its mode read from the first line each mode writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRelayLine = "] [mcp] --mcp";
constexpr const char* kBridgeLine = "] [bridge] started (spawned by browser)";
constexpr const char* kTrayLine = "] [tray] service v1.6.2 starting (tray mode)";

enum class Mode { Relay, Bridge, Tray, None };

std::string name(Mode m) {
  switch (m) {
    case Mode::Relay: return "relay";
    case Mode::Bridge: return "bridge";
    case Mode::Tray: return "tray";
    default: return "none";
  }
}

Mode mode_in_log(const std::string& log) {
  if (log.find(kRelayLine) != std::string::npos) return Mode::Relay;
  if (log.find(kBridgeLine) != std::string::npos) return Mode::Bridge;
  if (log.find(kTrayLine) != std::string::npos) return Mode::Tray;
  return Mode::None;
}

// How standard input is given to the program.
enum class In { Null, Pipe, File, Closed };

// Starts the executable with `args` and the stdin kind, waits for its first mode line, ends it.
Mode observe_mode(const harness::TempHome& home, const std::vector<std::string>& args, In in) {
  harness::Process::Options o;
  o.env = home.env({{"OMBRIX_AGENT_SCRIPT", (home.root() / "no-such-script.mjs").string()}});
  if (in == In::File || in == In::Closed) {
    // The shell sets stdin up, then becomes the program.
    std::ofstream(home.root() / "stdin.txt") << "not a pipe";
    o.program = "/bin/sh";
    std::string redirect = in == In::File ? "<\"$ROOT/stdin.txt\"" : "<&-";
    o.args = {"-c", "exec \"$0\" \"$@\" " + redirect, harness::service_exe().string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env.push_back("ROOT=" + home.root().string());
  } else {
    o.args = args;
    o.in = in == In::Pipe ? harness::Stdin::Pipe : harness::Stdin::Null;
  }
  harness::Process p(o);
  Mode seen = Mode::None;
  harness::wait_until([&] { return (seen = mode_in_log(home.read_log())) != Mode::None; }, 15s);
  p.kill_now();
  p.wait(5s);
  return seen;
}

}  // namespace

TEST(MainMode, ChosenFromArgumentsThenStdin) {
  struct Case {
    std::vector<std::string> args;
    In in;
    Mode mode;
  } cases[] = {
      {{}, In::Null, Mode::Tray},
      {{}, In::Pipe, Mode::Bridge},
      {{}, In::File, Mode::Tray},
      {{}, In::Closed, Mode::Tray},
      {{"--mcp"}, In::Null, Mode::Relay},
      {{"--mcp"}, In::Pipe, Mode::Relay},  // the --mcp test comes first
      {{"--parent-window=123", "--mcp"}, In::Null, Mode::Relay},
      {{"--MCP"}, In::Null, Mode::Tray},
      {{" --mcp"}, In::Null, Mode::Tray},
      {{"--mcp "}, In::Null, Mode::Tray},
      {{"--mcp=1"}, In::Null, Mode::Tray},
      {{"--MCP"}, In::Pipe, Mode::Bridge},
      {{"--parent-window=123"}, In::Null, Mode::Bridge},
      {{"chrome-extension://abc/", "--parent-windowX"}, In::Null, Mode::Bridge},  // a prefix test
      {{"--parent-window"}, In::File, Mode::Bridge},
      {{"-parent-window=1"}, In::Null, Mode::Tray},
      {{"--PARENT-WINDOW=1"}, In::Null, Mode::Tray},
      {{"", "\xff\xfe\x80", std::string(100'000, 'x')}, In::Null, Mode::Tray},  // bad input: no crash
  };
  for (const auto& c : cases) {
    harness::TempHome home;
    std::string label;
    for (const auto& a : c.args) label += "[" + a.substr(0, 30) + "]";
    EXPECT_EQ(name(observe_mode(home, c.args, c.in)), name(c.mode)) << label << " stdin kind " << int(c.in);
  }
}

TEST(MainMode, RelayEndsWithTheAgentsExitCode) {
  harness::TempHome home;
  fs::path script = home.root() / "agent.mjs";
  std::ofstream(script) << "process.exit(7);\n";
  harness::Process::Options o;
  o.args = {"--mcp"};
  o.env = home.env({{"OMBRIX_AGENT_SCRIPT", script.string()}});
  harness::Process p(o);
  EXPECT_EQ(p.wait(20s), 7);
}

TEST(MainMode, BridgeWithNoServiceEndsWithZero) {
  harness::TempHome home;
  harness::Process::Options o;
  o.args = {"--parent-window=42"};
  o.env = home.env();
  harness::Process p(o);
  EXPECT_EQ(p.wait(20s), 0);
  EXPECT_THAT(home.read_log(), Not(HasSubstr(kTrayLine)));
}
