// The launchers made at the first start, seen from outside: the real executable started from a
// folder whose path holds an apostrophe, a blank, a dollar sign and a semicolon writes both desktop
// entries once, and a desktop's own reader of those entries (gio) starts that very executable; a
// missing desktop folder leaves the menu's launcher alone, one that takes no file is a failure.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "ipc_support.h"
#include "platform/desktop_files.h"

using ::testing::HasSubstr;
using ipc_test::count_of;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCreated = "] [shortcuts] created (开始菜单 + 桌面：退出后可双击重开)\n";
constexpr const char* kFailed = "] [shortcuts] create failed（不影响运行；重开=到安装目录双击 exe）\n";

}  // namespace

TEST(Shortcuts, FirstStartMakesBothLaunchersAndTheyStartThatExecutable) {
  harness::TempHome home;
  const fs::path exe = harness::install_service(home.root() / "o'neil's apps" / "$x; y");
  const fs::path desktop = home.root() / "home" / "Desktop";
  fs::create_directories(desktop);
  const fs::path menu_entry = home.root() / "xdg-data" / "applications" / "Zelvo MCP.desktop";
  {
    auto service = harness::start_service(home, {}, exe);
    ASSERT_TRUE(home.wait_for_log(kCreated)) << home.read_log();
  }
  const std::string entry = harness::read_file(menu_entry);
  EXPECT_EQ(harness::read_file(desktop / "Zelvo MCP.desktop"), entry);
  EXPECT_THAT(entry, HasSubstr("\nExec=" + *platform::desktop_exec_value(exe.string()) + "\n"));
  EXPECT_THAT(entry, HasSubstr("\nIcon=" + (home.root() / "xdg-data/icons/hicolor/32x32/apps/cn.zelvo.mcp.png").string() + "\n"));
  EXPECT_EQ(harness::read_file(home.data_dir() / "shortcuts.done"), "1");
  ASSERT_TRUE(harness::wait_port_free());

  // The desktop starts the launcher: the same executable comes up, and this second start tries nothing.
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  harness::Process::Options o;
  o.program = "/usr/bin/gio";
  o.args = {"launch", (desktop / "Zelvo MCP.desktop").string()};
  o.env = home.env();
  harness::Process gio(o);
  EXPECT_EQ(gio.wait(), 0);
  ASSERT_TRUE(home.wait_for_log("listening on 127.0.0.1:17374", 20s));
  auto started = [&] { return count_of(home.read_log(), "] [tray] service v1.6.2 starting (tray mode)\n"); };
  harness::wait_until([&] { return started() >= 2; }, 10s, 50ms);
  EXPECT_EQ(started(), 2u);
  EXPECT_TRUE(home.wait_for_log("] [tray] tray built"));
  const int pid = std::stoi(harness::read_file(home.data_dir() / "run.flag"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(count_of(home.read_log(), "] [shortcuts] "), 1u);
  EXPECT_TRUE(harness::wait_port_free());
}

TEST(Shortcuts, WithoutADesktopFolderTheMenuLauncherAloneIsTheJob) {
  harness::TempHome home;
  {
    auto service = harness::start_service(home);
    ASSERT_TRUE(home.wait_for_log(kCreated)) << home.read_log();
  }
  EXPECT_FALSE(fs::exists(home.root() / "home" / "Desktop"));
  EXPECT_TRUE(fs::exists(home.root() / "xdg-data" / "applications" / "Zelvo MCP.desktop"));
  EXPECT_EQ(harness::read_file(home.data_dir() / "shortcuts.done"), "1");
}

TEST(Shortcuts, ADesktopFolderThatTakesNoLauncherFailsOnceAndIsMarked) {
  harness::TempHome home;
  // The launcher's name on the desktop is held by a folder.
  fs::create_directories(home.root() / "home" / "Desktop" / "Zelvo MCP.desktop" / "x");
  {
    auto service = harness::start_service(home);
    ASSERT_TRUE(home.wait_for_log(kFailed)) << home.read_log();
  }
  EXPECT_TRUE(fs::exists(home.root() / "xdg-data" / "applications" / "Zelvo MCP.desktop"));
  EXPECT_EQ(harness::read_file(home.data_dir() / "shortcuts.done"), "1");
  ASSERT_TRUE(harness::wait_port_free());
  {
    auto service = harness::start_service(home);
    ASSERT_TRUE(home.wait_for_log("] [tray] tray built"));
  }
  EXPECT_EQ(count_of(home.read_log(), "] [shortcuts] "), 1u);
}
