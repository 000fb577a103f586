// Tests of the Windows program itself under Wine: each start gets its own APPDATA, LOCALAPPDATA
// and temp folder (in a folder whose name has non-ASCII letters and a space) through the
// environment block it is created with.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    static int counter = 0;
    root_ = platform::temp_dir() /
            utf8_path("ombrix home \xC3\xA9\xE8\xAE\xBE " + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(counter++));
    for (const char* sub : {"Roaming", "Local", "Temp"}) fs::create_directories(root_ / sub);
  }
  ~PrivateHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path data_dir() const { return root_ / "Roaming" / "ombrix" / "service"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    const std::string root = path_utf8(root_);
    return {{"APPDATA", root + "\\Roaming"}, {"LOCALAPPDATA", root + "\\Local"}, {"TEMP", root + "\\Temp"},
            {"TMP", root + "\\Temp"},        {"USERPROFILE", root},              {"OMBRIX_AGENT_CORE", "0"}};
  }
  std::string log() const { return platform::read_file(data_dir() / "service.log").value_or(""); }
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path root_;
};

// The program started in tray mode: standard streams on the null device, not detached.
platform::SpawnedProcess start_service(const PrivateHome& home) {
  platform::SpawnOptions options;
  options.program = utf8_path(OMBRIX_SERVICE_EXE);
  options.env_set = home.env();
  options.in = options.out = options.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(options);
  EXPECT_TRUE(child) << error;
  return child.value_or(platform::SpawnedProcess{});
}

// The shell's message-only window, once the service has made it.
HWND shell_window() {
  for (int i = 0; i < 200; ++i) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"OmbrixServiceShell", nullptr)) return window;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

constexpr char kListening[] = "[ipc] listening on 127.0.0.1:17374";

TEST(WindowsService, KeepsItsFilesInTheDataFolderAndASecondInstanceEndsWithZero) {
  PrivateHome home;
  auto first = start_service(home);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "run.flag"));
  EXPECT_NE(home.log().find("[tray] tray built"), std::string::npos);

  // The second copy finds the port held and leaves.
  PrivateHome other;
  auto second = start_service(other);
  ASSERT_GT(second.pid, 0);
  const auto done = platform::wait_process(second.pid);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(other.wait_for_log("another instance running, exit", 5s)) << other.log();
  EXPECT_NE(other.log().find("(os error 10048)"), std::string::npos) << other.log();

  EXPECT_TRUE(platform::kill_process(first.pid));
  (void)platform::wait_process(first.pid);
}

TEST(WindowsService, TheTrayMenusQuitEndsTheProcessWithZero) {
  PrivateHome home;
  auto service = start_service(home);
  ASSERT_GT(service.pid, 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
  HWND window = shell_window();
  ASSERT_NE(window, nullptr);
  // The menu is status (disabled), then 退出: this build has no settings item.
  // Clicking an item sends its command to the window: the disabled status line does nothing.
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0));
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0));
  const auto done = platform::wait_process(service.pid);
  EXPECT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.exit_code, 0);
}

}  // namespace
