// `ombrix-service --mcp`: the relay hands its own standard streams to `node` running the agent
// script and ends with node's exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "harness.h"

using namespace std::chrono_literals;
using harness::Process;
using harness::TempHome;
namespace fs = std::filesystem;

namespace {

// Writes body to a file named name in the home's root, replacing any file already there, and
// returns its path.
fs::path write_script(const TempHome& home, const std::string& name, const std::string& body) {
  fs::path p = home.root() / name;
  std::ofstream(p) << body;
  return p;
}

// Starts the service as a relay with --mcp, with stdin piped and stdout captured. The environment
// comes from home.env, so a nullopt entry removes that variable. An empty program makes Process
// fall back to service_exe().
std::unique_ptr<Process> start_relay(const TempHome& home, const std::map<std::string, std::optional<std::string>>& env,
                                     const fs::path& program = {}) {
  Process::Options o;
  o.args = {"--mcp"};
  o.env = home.env(env);
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  o.program = program;
  return std::make_unique<Process>(o);
}

// The code a process gets when node itself exits with `code`: what the system passes on.
int node_exit_status(const fs::path& script, int code) {
  // Runs node on the script through the shell with CODE set, giving the status a process gets from
  // node alone. WEXITSTATUS then takes the low eight bits of that exit.
  std::string cmd = "CODE=" + std::to_string(code) + " node '" + script.string() + "'";
  int status = std::system(cmd.c_str());
  return WEXITSTATUS(status);
}

TEST(Relay, PassesNodesExitCodeThrough) {
  TempHome home;
  fs::path script = write_script(home, "exit.mjs", "process.exit(Number(process.env.CODE));\n");
  // POSIX keeps the low 8 bits of a code, so 300 arrives as 44 and -2 as 254, as with node alone.
  for (int code : {0, 3, 255, 300, -2}) {
    SCOPED_TRACE(code);
    auto relay = start_relay(home, {{"OMBRIX_AGENT_SCRIPT", script.string()}, {"CODE", std::to_string(code)}});
    EXPECT_EQ(relay->wait(15s), node_exit_status(script, code));
  }
  // Checks that the reference helper itself passes a plain code through unchanged, so the
  // comparisons above are not between two matching wrong values.
  EXPECT_EQ(node_exit_status(script, 3), 3);
  // With no host given, the relay logs the script it runs and the host core.
  EXPECT_THAT(home.read_log(), ::testing::HasSubstr("[mcp] --mcp relay: node " + script.string() + " host=core\n"));
}

TEST(Relay, ChildTalksOnTheRelaysOwnStreamsWithTheHostAndDeviceName) {
  TempHome home;
  fs::path script = write_script(home, "echo.mjs", R"(
process.stdin.setEncoding("utf8");
let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
  process.stdout.write(`${process.env.OMBRIX_AGENT_HOST}|${process.env.OMBRIX_AGENT_DEVICE_NAME}|${input}`);
});
)");
  // A nullopt host or device removes that variable, so the relay's defaults apply. seen is what
  // the script prints before echoing its input.
  struct Case {
    std::optional<std::string> host, device;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "core|Zelvo Agent (core)|"},
      {"claude-desktop", std::nullopt, "claude-desktop|Zelvo Agent (claude-desktop)|"},
      {"cursor", "Work laptop", "cursor|Work laptop|"},
  };
  // Each case gets a fresh relay. Closing stdin fires the script's end handler, which writes the
  // reply and lets node exit.
  for (const auto& c : cases) {
    auto relay = start_relay(home, {{"OMBRIX_AGENT_SCRIPT", script.string()},
                                    {"OMBRIX_AGENT_HOST", c.host},
                                    {"OMBRIX_AGENT_DEVICE_NAME", c.device}});
    ASSERT_TRUE(relay->write_stdin("hello from the client"));
    relay->close_stdin();
    EXPECT_EQ(relay->read_stdout(4096, 10s), c.seen + "hello from the client");
    EXPECT_EQ(relay->wait(), 0);
  }
}

// A copy of the executable in a folder of its own, to control what lies beside it.
fs::path copy_of_executable(const TempHome& home) {
  // The copy sits alone in "install", so only files a test puts beside it can be found there.
  fs::path dir = home.root() / "install";
  fs::create_directories(dir);
  fs::copy_file(harness::service_exe(), dir / "ombrix-service");
  return dir / "ombrix-service";
}

// owner_all makes the shell script executable by its owner.
void write_program(const fs::path& p, const std::string& body) {
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all);
}

// The fake node echoes its first argument and exits 42. The output shows the relay ran the file
// beside it with the script path as first argument, and the status shows node's code passed
// through.
TEST(Relay, PrefersTheNodeBesideTheExecutable) {
  TempHome home;
  fs::path exe = copy_of_executable(home);
  write_program(exe.parent_path() / "node", "#!/bin/sh\necho \"beside: $1\"\nexit 42\n");
  fs::path script = write_script(home, "any.mjs", "");
  auto relay = start_relay(home, {{"OMBRIX_AGENT_SCRIPT", script.string()}}, exe);
  relay->close_stdin();
  EXPECT_EQ(relay->read_stdout(4096, 10s), "beside: " + script.string() + "\n");
  EXPECT_EQ(relay->wait(), 42);
}

TEST(Relay, NodeFoundNowhereEndsWithCodeOne) {
  TempHome home;
  fs::path exe = copy_of_executable(home);
  fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // PATH holds only this folder, which has node.cmd and node.exe but no plain node, so no node can
  // be found.
  write_program(bin / "node.cmd", "#!/bin/sh\nexit 0\n");  // another extension does not count
  write_program(bin / "node.exe", "#!/bin/sh\nexit 0\n");
  fs::path script = write_script(home, "any.mjs", "");
  auto relay = start_relay(home, {{"OMBRIX_AGENT_SCRIPT", script.string()}, {"PATH", bin.string()}}, exe);
  EXPECT_EQ(relay->wait(), 1);
  EXPECT_THAT(home.read_log(),
              ::testing::HasSubstr("[mcp] --mcp spawn node: No such file or directory (os error 2)\n"));
}

}  // namespace
