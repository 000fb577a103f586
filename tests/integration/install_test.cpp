// The program installed with `cmake --install` into a private prefix and started from there, as a
// user starts it: it finds its modules and its agent beside itself, registers the installed path,
// uses nothing of the build folder, and the README's relay command line reaches its agent; and
// another build installed over the running program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "desktop_support.h"
#include "frames.h"
#include "harness.h"
#include "platform/desktop_files.h"
#include "platform/shell_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;
using harness::Process;
using harness::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Installed {
  fs::path prefix;
  fs::path dir;  // PREFIX/lib/ombrix-service
  fs::path exe;  // the executable in it
  fs::path bin;  // PREFIX/bin/ombrix-service
  fs::path script;
};

// `cmake --install` of this build into a prefix inside the home.
Installed install_into(const TempHome& home) {
  Installed in;
  in.prefix = home.root() / "prefix";
  in.dir = in.prefix / "lib" / "ombrix-service";
  in.exe = in.dir / "ombrix-service";
  in.bin = in.prefix / "bin" / "ombrix-service";
  in.script = in.dir / "agent" / "ombrix-agent.mjs";
  Process::Options o;
  o.program = OMBRIX_CMAKE_COMMAND;
  o.args = {"--install", OMBRIX_BUILD_DIR, "--prefix", in.prefix.string()};
  o.env = home.env();
  o.capture_stdout = true;
  Process install(o);
  const std::string out = install.read_stdout(64 << 20, 120s);  // every file it installs, until it ends
  EXPECT_EQ(install.wait(), 0) << out;
  return in;
}

std::string exec_line(const fs::path& exe) { return "\nExec=" + *platform::desktop_exec_value(exe.string()) + "\n"; }

// The native-messaging host a manifest names.
fs::path host_path(const fs::path& manifest) {
  return nlohmann::json::parse(harness::read_file(manifest)).at("path").get<std::string>();
}

TEST(Installed, RunsFromItsPrefixAndRegistersOnlyTheInstalledPaths) {
  TempHome home;
  const Installed in = install_into(home);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fs::read_symlink(in.bin), "../lib/ombrix-service/ombrix-service");
  for (const fs::path& file : {in.dir / "ombrix-service-shell.so", in.dir / "ombrix-service-window.so", in.script,
                               in.dir / "agent/node_modules/@modelcontextprotocol/sdk/package.json",
                               in.prefix / "share/icons/hicolor/256x256/apps/cn.zelvo.mcp.png"})
    EXPECT_TRUE(fs::is_regular_file(file)) << file;

  const fs::path desktop = home.root() / "home" / "Desktop";
  fs::create_directories(desktop);
  auto service = harness::start_service(home, {{"OMBRIX_AGENT_CORE", std::nullopt}}, in.bin);
  ASSERT_TRUE(home.wait_for_log("core agent started (device \"Zelvo MCP\"", 20s)) << home.read_log();
  ASSERT_TRUE(home.wait_for_log("] [shortcuts] created", 10s)) << home.read_log();
  std::vector<int> agents = harness::agents_of(home);
  const std::string agent_cmdline = agents.empty() ? "" : harness::read_file("/proc/" + std::to_string(agents[0]) + "/cmdline");
  const std::string maps = harness::read_file("/proc/" + std::to_string(service->pid()) + "/maps");

  // The agent is the installed script, and the service runs on the installed files alone.
  EXPECT_EQ(agents.size(), 1u);
  EXPECT_THAT(agent_cmdline, HasSubstr(std::string(1, '\0') + in.script.string() + '\0'));
  EXPECT_THAT(home.read_log(), HasSubstr("[mcp] core agent spawning: " + in.script.string() + "\n"));
  EXPECT_THAT(maps, HasSubstr(in.dir.string() + "/ombrix-service-shell.so\n"));
  EXPECT_THAT(maps, Not(HasSubstr(std::string(OMBRIX_BUILD_DIR) + "/")));

  // Every registration names the installed executable.
  const fs::path manifest = home.localappdata() / "ombrix/native-host/com.ombrix.service.json";
  EXPECT_EQ(host_path(manifest), in.exe);
  for (const char* browser : {"google-chrome", "microsoft-edge"})
    EXPECT_EQ(host_path(home.root() / "xdg-config" / browser / "NativeMessagingHosts/com.ombrix.service.json"), in.exe)
        << browser;
  for (const fs::path& entry : {home.root() / "xdg-data/applications/Zelvo MCP.desktop", desktop / "Zelvo MCP.desktop",
                                home.root() / "xdg-data/applications/cn.zelvo.mcp.desktop"})
    EXPECT_THAT(harness::read_file(entry), HasSubstr(exec_line(in.exe))) << entry;

  // A browser starts the host the manifest names, and it reaches the service.
  Process::Options o;
  o.program = host_path(manifest);
  o.args = {"chrome-extension://ombrixtestextension/"};
  o.env = home.env();
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  Process bridge(o);
  ASSERT_TRUE(bridge.write_stdin(frame_test::frame(R"({"v":1,"type":"hello.ping","id":"installed"})")));
  auto reply = frame_test::read_frame(bridge);
  ASSERT_TRUE(reply) << home.read_log();
  EXPECT_EQ(nlohmann::json::parse(*reply).value("replyTo", ""), "installed");
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait(), 0);

  service->kill_now(SIGKILL);
  for (int pid : agents) ::kill(pid, SIGKILL);
}

// Another build installed over the program, as `cmake --install` does it (each file replaced by a
// new one): the same files, carrying another build identity.
void install_another_build(const Installed& in) {
  const std::string ours = platform::kBuildIdentity;
  std::string theirs = ours;
  for (size_t i = ours.find(':') + 1; i < theirs.size(); ++i) theirs[i] = theirs[i] == '0' ? '1' : '0';
  for (const fs::path& file :
       {in.exe, in.dir / platform::kShellModuleName, in.dir / platform::kWindowModuleName}) {
    std::string bytes = harness::read_file(file);
    size_t replaced = 0;
    for (size_t at = bytes.find(ours); at != std::string::npos; at = bytes.find(ours, at + 1), ++replaced)
      bytes.replace(at, ours.size(), theirs);
    ASSERT_GE(replaced, 1u) << file;
    const fs::path next = file.string() + ".next";
    std::ofstream(next, std::ios::binary) << bytes;
    fs::permissions(next, fs::status(file).permissions());
    fs::rename(next, file);
  }
}

// Another build installed under the running service: what it registers and logs names the
// installed program, never the replaced image; the copies it starts are of its own image, and one
// that finds the new build's modules refuses them with its reason; a respawned service gives way
// to the program installed now.
TEST(Installed, AnUpgradeUnderTheRunningServiceLeavesItsCopiesStarting) {
  desktop_test::Desktop d;
  const Installed in = install_into(d.home);
  ASSERT_FALSE(HasFailure());
  auto service = harness::start_service(d.home, d.env(), in.bin);
  ASSERT_EQ(d.tray.wait_for_menu_with("设置", 30s).size(), 3u) << d.home.read_log();
  ASSERT_NO_FATAL_FAILURE(install_another_build(in));

  // The window's process starts, and refuses the other build's module.
  ASSERT_TRUE(d.tray.click("设置"));
  const std::string refused = "] [settings] open failed: " + (in.dir / platform::kWindowModuleName).string() +
                              ": a module of another build of the program (it was updated since this copy started), "
                              "not loaded\n";
  EXPECT_TRUE(d.home.wait_for_log(refused, 30s)) << d.home.read_log();

  // The watchdog's respawn: a copy of the running image in respawn mode.
  auto env = d.env();
  env["OMBRIX_RESPAWN"] = "1";
  Process::Options o;
  o.program = "/proc/" + std::to_string(service->pid()) + "/exe";
  o.env = d.home.env(env);
  Process respawned(o);
  EXPECT_TRUE(d.home.wait_for_log("] [tray] the program was updated since this copy started: the installed one "
                                  "takes its place (" + in.exe.string() + ")\n", 20s))
      << d.home.read_log();
  ASSERT_TRUE(d.home.wait_for_log("respawn mode → retry 30s\n", 20s)) << d.home.read_log();
  service->kill_now(SIGKILL);
  EXPECT_TRUE(harness::wait_until(
      [&] { return ipc_test::count_of(d.home.read_log(), "] [ipc] listening on ") == 2; }, 20s))
      << d.home.read_log();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(respawned.pid()) + "/exe"), in.exe);
  EXPECT_THAT(harness::read_file("/proc/" + std::to_string(respawned.pid()) + "/maps"),
              HasSubstr((in.dir / platform::kShellModuleName).string() + "\n"));
  EXPECT_EQ(host_path(d.home.localappdata() / "ombrix/native-host/com.ombrix.service.json"), in.exe);
  EXPECT_THAT(d.home.read_log(), Not(HasSubstr("(deleted)")));
  EXPECT_THAT(d.home.read_log(), Not(HasSubstr("PANIC")));
  respawned.kill_now(SIGKILL);
}

// One line of the relay's standard output, without its line feed.
std::string read_line(Process& p, std::chrono::milliseconds timeout) {
  std::string line;
  for (;;) {
    const std::string c = p.read_stdout(1, timeout);
    if (c.empty() || c == "\n") return line;
    line += c;
  }
}

TEST(Installed, TheReadmesRelayCommandLineStartsTheInstalledAgent) {
  // The README's command line: its one indented line that ends with --mcp.
  std::istringstream readme(harness::read_file(harness::source_dir() / "README.md"));
  std::vector<std::string> commands;
  const std::regex documented(R"(^ {4,}(\S.* --mcp)$)");
  for (std::string line; std::getline(readme, line);)
    if (std::smatch m; std::regex_match(line, m, documented)) commands.push_back(m[1]);
  ASSERT_EQ(commands.size(), 1u);
  const std::string command = commands[0];
  // The client configuration the README gives says the same.
  const std::string program = command.substr(0, command.find(' '));
  EXPECT_EQ(command, program + " --mcp");
  EXPECT_THAT(harness::read_file(harness::source_dir() / "README.md"),
              HasSubstr("`{\"command\": \"" + program + "\", \"args\": [\"--mcp\"]}`"));

  TempHome home;
  const Installed in = install_into(home);
  ASSERT_FALSE(HasFailure());
  const char* path = std::getenv("PATH");
  Process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  o.env = home.env({{"PATH", (in.prefix / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  Process relay(o);
  ASSERT_TRUE(relay.write_stdin(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"install-test","version":"1"}}})"
      "\n"));
  const std::string answer = read_line(relay, 20s);
  ASSERT_FALSE(answer.empty()) << home.read_log();
  const auto reply = nlohmann::json::parse(answer);
  EXPECT_EQ(reply.value("id", 0), 1);
  EXPECT_TRUE(reply.contains("result") && reply["result"].contains("serverInfo")) << answer;
  relay.close_stdin();
  EXPECT_EQ(relay.wait(15s), 0);
  EXPECT_THAT(home.read_log(), HasSubstr("[mcp] --mcp relay: node " + in.script.string() + " host=core\n"));
}

}  // namespace
