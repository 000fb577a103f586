// The resident service's core agent: `node` on the agent script, restarted when it ends, its
// error stream logged line by line under `agent`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using harness::TempHome;
using ipc_test::count_of;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

TEST(CoreAgent, RestartsAnAgentThatEndsAndLogsItsErrorLines) {
  TempHome home;
  fs::path script = home.root() / "short.mjs";
  std::ofstream(script) << R"(process.stderr.write(`x\r\n\n${process.env.OMBRIX_AGENT_HOST}/${process.env.OMBRIX_AGENT_DEVICE_NAME}\nlast\r`);
process.exitCode = 1;
)";
  // Whatever the service's own environment says, the core agent is host "core", "Zelvo MCP".
  auto service = harness::start_service(home, {{"OMBRIX_AGENT_CORE", std::nullopt},
                                               {"OMBRIX_AGENT_SCRIPT", script.string()},
                                               {"OMBRIX_AGENT_HOST", "elsewhere"},
                                               {"OMBRIX_AGENT_DEVICE_NAME", "other"}});
  ASSERT_TRUE(home.wait_for_log("[mcp] respawn core agent in 1s\n", 10s)) << home.read_log();
  // A second round follows after its one-second pause.
  harness::wait_until([&] { return count_of(home.read_log(), "core agent exited (Some(1))") >= 2; }, 10s, 50ms);
  std::string log = home.read_log();
  EXPECT_GE(count_of(log, "[mcp] core agent spawning: " + script.string() + "\n"), 2u);
  EXPECT_GE(count_of(log, "[mcp] core agent exited (Some(1))\n"), 2u) << log;
  EXPECT_THAT(log, HasSubstr("[agent] x\n"));
  EXPECT_THAT(log, HasSubstr("[agent] \n"));
  EXPECT_THAT(log, HasSubstr("[agent] core/Zelvo MCP\n"));
  // No line feed of its own: the CR stays, written escaped so the record stays one line.
  EXPECT_THAT(log, HasSubstr("[agent] last\\r\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("respawn core agent in 3s")));
}

TEST(CoreAgent, OurAgentScriptStaysRunningAsTheCoreAgent) {
  TempHome home;
  auto service = harness::start_service(home, {{"OMBRIX_AGENT_CORE", std::nullopt}});
  bool started = home.wait_for_log("core agent started (device \"Zelvo MCP\"", 15s);
  std::vector<int> agents = harness::children_of(service->pid());
  std::this_thread::sleep_for(1s);
  std::string log = home.read_log();
  service->kill_now(SIGKILL);
  for (int pid : agents) ::kill(pid, SIGKILL);
  ASSERT_TRUE(started) << log;
  EXPECT_THAT(log, HasSubstr("[mcp] core agent spawning: "));
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[agent\\] ombrix-agent 1\\.6\\.2 core agent started"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("core agent exited")));
  EXPECT_EQ(agents.size(), 1u);
}

// The agent ends by itself within a few seconds once the service that started it is gone, also
// when that service was killed without a chance to do anything (the quit: tray_menu_test.cpp).
TEST(CoreAgent, OurAgentEndsSoonAfterItsServiceIsKilled) {
  TempHome home;
  auto service = harness::start_service(home, {{"OMBRIX_AGENT_CORE", std::nullopt}});
  ASSERT_TRUE(home.wait_for_log("core agent started (device \"Zelvo MCP\"", 15s)) << home.read_log();
  std::vector<int> agents = harness::agents_of(home);
  EXPECT_EQ(agents.size(), 1u);
  service->kill_now(SIGKILL);
  EXPECT_EQ(service->wait(5s), 128 + SIGKILL);
  for (int pid : agents) {
    EXPECT_TRUE(harness::wait_process_gone(pid, 20s)) << "agent " << pid << " outlived its service";
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(harness::agents_of(home).empty());
}

}  // namespace
