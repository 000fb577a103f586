// The resident service's start, seen from outside: log order, run.flag, the core-agent switch and
// the service's named threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTrayBuilt = "] [tray] tray built (menu: status/queue/settings/quit)";

std::unique_ptr<harness::Process> start_tray(const harness::TempHome& home,
                                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  harness::Process::Options o;
  o.env = home.env(env);
  auto p = std::make_unique<harness::Process>(o);
  EXPECT_TRUE(home.wait_for_log(kTrayBuilt, 20s)) << home.read_log();
  return p;
}

std::set<std::string> thread_names(int pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = harness::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

// An agent script that ends at once: the supervisor starts it, logs, and tries again later.
fs::path quick_agent(const harness::TempHome& home) {
  fs::path script = home.root() / "agent.mjs";
  std::ofstream(script) << "process.exit(0);\n";
  return script;
}

}  // namespace

TEST(MainStart, LogLinesInOrderAndRunFlag) {
  harness::TempHome home;
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "queue.json") << R"({"total_done": 3, "total_failed": 1, "recent": []})";
  auto service = start_tray(home);
  // The listener may come up before the setup hook has written its last lines.
  ASSERT_TRUE(home.wait_for_log("] [mcp] core agent disabled by env\n"));
  const std::string log = home.read_log();
  size_t at = 0;
  for (const char* line : {"] [tray] service v1.6.2 starting (tray mode)\n", "] [runflag] touched (allow tray-resident)\n",
                           "] [notify] AUMID registered: cn.zelvo.mcp", "] [task] board restored: done=3 failed=1 recent=0\n",
                           "] [tray] tray built (menu: status/queue/settings/quit)\n"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
    at = found;
  }
  EXPECT_THAT(log, Not(HasSubstr("PANIC")));
  EXPECT_EQ(harness::read_file(home.data_dir() / "run.flag"), std::to_string(service->pid()));
  EXPECT_TRUE(service->running());
}

TEST(MainStart, NamedThreadsOfTheService) {
  harness::TempHome home;
  auto service = start_tray(home, {{"OMBRIX_AGENT_CORE", "1"}, {"OMBRIX_AGENT_SCRIPT", quick_agent(home).string()}});
  std::set<std::string> names;
  harness::wait_until(
      [&] {
        names = thread_names(service->pid());
        return names.count("watchdog") && names.count("core-agent-guar");
      },
      2s);
  EXPECT_TRUE(names.count("watchdog"));
  EXPECT_TRUE(names.count("core-agent-guar"));  // Linux keeps 15 bytes of a thread's name
}

TEST(MainStart, CoreAgentOffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool runs;
  } cases[] = {{"0", false}, {" 0", true}, {"0 ", true}, {"false", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    harness::TempHome home;
    fs::path script = quick_agent(home);
    auto service = start_tray(home, {{"OMBRIX_AGENT_CORE", c.value}, {"OMBRIX_AGENT_SCRIPT", script.string()}});
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.runs) {
      EXPECT_TRUE(home.wait_for_log("] [mcp] core agent spawning: " + script.string(), 10s)) << label;
      EXPECT_THAT(home.read_log(), Not(HasSubstr("core agent disabled by env"))) << label;
    } else {
      EXPECT_TRUE(home.wait_for_log("] [mcp] core agent disabled by env\n")) << label;
      std::this_thread::sleep_for(300ms);
      EXPECT_THAT(home.read_log(), Not(HasSubstr("core agent spawning"))) << label;
    }
  }
}

TEST(MainStart, ShellThatCannotStartEndsWith101) {
  harness::TempHome home;
  harness::Process::Options o;
  o.env = home.env({{"QT_QPA_PLATFORM", "xcb"}});  // and no display to connect to
  o.capture_stderr = true;
  harness::Process p(o);
  p.read_all_stderr(20s);
  EXPECT_EQ(p.wait(20s), 101);
  EXPECT_THAT(home.read_log(), HasSubstr("PANIC at "));
  EXPECT_THAT(home.read_log(), HasSubstr(": error while running ombrix service: "));
  EXPECT_THAT(home.read_log(), Not(HasSubstr("tray built")));
}

// Threads read the environment, so changing it while they run is a race: the tray start settles
// it (the web engine's sandbox switched off for root) before its first thread, and nothing
// changes it later. A preloaded probe records each change with the threads the process had then.
TEST(MainStart, EnvironmentIsSettledBeforeAnyThreadStarts) {
  harness::TempHome home;
  const fs::path record = home.root() / "env-changes.txt";
  auto service = harness::start_service(home, {{"LD_PRELOAD", OMBRIX_ENV_PROBE},
                                               {"OMBRIX_ENV_PROBE_LOG", record.string()}});
  ASSERT_TRUE(home.wait_for_log(kTrayBuilt));
  const std::string changes = harness::read_file(record);
  std::istringstream lines(changes);
  for (std::string line; std::getline(lines, line);) EXPECT_THAT(line, ::testing::EndsWith(" threads=1"));
  if (::geteuid() == 0) EXPECT_THAT(changes, HasSubstr("setenv QTWEBENGINE_DISABLE_SANDBOX threads=1\n"));
  else EXPECT_THAT(changes, Not(HasSubstr("QTWEBENGINE_DISABLE_SANDBOX")));
}
