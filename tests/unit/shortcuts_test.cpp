// The shortcut step: the PowerShell script as text, the marker rule with a fake launcher maker,
// and the Linux launchers written into private desktop folders.
#include "core/shortcuts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "data_home.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/desktop_files.h"
#include "platform/system.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(ShortcutScript, EverySingleQuotePowerShellKnowsIsDoubled) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\Ann\\app.exe", "C:\\Users\\Ann\\app.exe"},
      {"C:\\Users\\O'Neil\\app.exe", "C:\\Users\\O''Neil\\app.exe"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
      {"''", "''''"},
      {"$env:x;`\"\u201C\u201D", "$env:x;`\"\u201C\u201D"},  // literal inside single quotes; double quotes untouched
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(double_single_quotes(c.in), c.out) << c.in;
}

TEST(ShortcutScript, TheCommandForAWindowsBuild) {
  const auto job = shortcut_job("C:\\Users\\O'Neil\\Zelvo\\ombrix-service.exe", "C:\\Users\\O'Neil\\AppData\\Roaming");
  EXPECT_EQ(job.program, "powershell");
  ASSERT_EQ(job.args.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(job.args.begin(), job.args.begin() + 4),
              ElementsAre("-NoProfile", "-WindowStyle", "Hidden", "-Command"));
  EXPECT_EQ(job.args[4],
            "$ws=New-Object -ComObject WScript.Shell;"
            "$a=$ws.CreateShortcut('C:\\Users\\O''Neil\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Zelvo MCP.lnk');"
            "$a.TargetPath='C:\\Users\\O''Neil\\Zelvo\\ombrix-service.exe';$a.Save();"
            "$d=[Environment]::GetFolderPath('Desktop');$b=$ws.CreateShortcut((Join-Path $d 'Zelvo MCP.lnk'));"
            "$b.TargetPath='C:\\Users\\O''Neil\\Zelvo\\ombrix-service.exe';$b.Save()");
  EXPECT_EQ(job.name, "Zelvo MCP");
  EXPECT_EQ(job.exe, "C:\\Users\\O'Neil\\Zelvo\\ombrix-service.exe");
}

TEST(CreateShortcuts, OneAttemptPerUserMarkedWhateverItsOutcome) {
  struct Case {
    const char* name;
    bool made;
    const char* line;
  } cases[] = {
      {"made", true, "[shortcuts] created (开始菜单 + 桌面：退出后可双击重开)"},
      {"failed", false, "[shortcuts] create failed（不影响运行；重开=到安装目录双击 exe）"},
  };
  for (const auto& c : cases) {
    DataHome home;
    std::vector<platform::ShortcutJob> jobs;
    auto make = [&](const platform::ShortcutJob& job) {
      jobs.push_back(job);
      return c.made;
    };
    LogTail log;
    create_shortcuts(make);
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    EXPECT_EQ(jobs[0].exe, *platform::current_exe_path());
    EXPECT_THAT(jobs[0].args[4], ::testing::HasSubstr((home.root() / "appdata").string() + "\\Microsoft\\Windows"));
    EXPECT_EQ(read_text(home.data_dir() / "shortcuts.done"), "1");
    create_shortcuts(make);  // the second start: nothing run, nothing logged
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.name;
  }
}

TEST(CreateShortcuts, NothingIsTriedWhenMarkedByAnyEntryOrWithoutAppData) {
  int runs = 0;
  auto make = [&](const platform::ShortcutJob&) { return ++runs, true; };
  {
    DataHome home;
    fs::create_directories(home.data_dir() / "shortcuts.done");  // a folder counts as the marker
    create_shortcuts(make);
    fs::remove(home.data_dir() / "shortcuts.done");
#ifndef _WIN32  // MinGW makes no symbolic links
    fs::create_symlink(home.root() / "nowhere", home.data_dir() / "shortcuts.done");  // so does a dead link
    create_shortcuts(make);
#endif
  }
  {
    DataHome home;
    LogTail log;  // the log opened in the private folder first: without a folder it would be "./ombrix"
    ScopedEnv env;
    // A value with no UTF-8 spelling: no folder, no marker.
#ifdef _WIN32
    env.set("APPDATA", "");  // put back afterwards
    SetEnvironmentVariableW(L"APPDATA", L"\xD800");  // the variables are UTF-16 there: a lone surrogate
#else
    env.set("APPDATA", "\xff\xfe");
#endif
    create_shortcuts(make);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(home.data_dir() / "shortcuts.done"));
  }
  EXPECT_EQ(runs, 0);
}

// The desktop's launchers (.desktop files) are the Linux backend's shortcuts.
#ifndef _WIN32
namespace {

// Private desktop folders and a PATH whose xdg-user-dir names the desktop folder.
class Launchers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", root_.path / "data");
    env_.set("HOME", root_.path / "home");
    env_.set("PATH", root_.path / "bin");
    fs::create_directories(root_.path / "bin");
    fs::create_directories(root_.path / "home");
    desktop_ = root_.path / "Schreibtisch";
    write_xdg_user_dir("echo '" + desktop_.string() + "'");
  }
  void write_xdg_user_dir(const std::string& body) {
    const fs::path script = root_.path / "bin" / "xdg-user-dir";
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = DESKTOP ] || exit 3\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path menu_entry() const { return root_.path / "data" / "applications" / "Zelvo MCP.desktop"; }
  fs::path icon() const { return *platform::desktop_icon_path("cn.zelvo.mcp"); }

  TempDir root_;
  fs::path desktop_;
  ScopedEnv env_;
  platform::ShortcutJob job_ = shortcut_job("/home/o'neil/My Apps/$x/ombrix-service", "/ignored");
};

}  // namespace

TEST_F(Launchers, BothEntriesStartTheExecutableWithTheTrayIcon) {
  fs::create_directories(desktop_);
  ASSERT_TRUE(platform::run_shortcut_script(job_));
  const std::string expected = "[Desktop Entry]\nType=Application\nName=Zelvo MCP\n"
                               "Comment=本地常驻服务 · 连接 Agent 客户端与浏览器插件\n"
                               "Exec=\"/home/o'neil/My Apps/\\\\$x/ombrix-service\"\n"
                               "Icon=" + icon().string() + "\nTerminal=false\nCategories=Utility;\n";
  EXPECT_EQ(read_text(menu_entry()), expected);
  EXPECT_EQ(read_text(desktop_ / "Zelvo MCP.desktop"), expected);
  EXPECT_TRUE(read_text(icon()).starts_with("\x89PNG"));  // the icon the entries name is there
  struct stat st {};
  ASSERT_EQ(::stat((desktop_ / "Zelvo MCP.desktop").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);  // desktops start only launchers that may be executed

  // A second run (the marker removed by hand) replaces both.
  job_.exe = "/opt/new/ombrix-service";
  ASSERT_TRUE(platform::run_shortcut_script(job_));
  EXPECT_THAT(read_text(desktop_ / "Zelvo MCP.desktop"), ::testing::HasSubstr("Exec=\"/opt/new/ombrix-service\"\n"));
}

TEST_F(Launchers, DesktopFolderFallsBackToHomeDesktopAndIsNotCreated) {
  struct Case {
    const char* name;
    std::string script;  // xdg-user-dir's body; empty: none on PATH
    bool make_home_desktop;
    bool made;  // a launcher on the desktop
  } cases[] = {
      {"no xdg-user-dir", "", true, true},
      {"xdg-user-dir fails", "exit 1", true, true},
      {"xdg-user-dir prints a relative path", "echo Desktop", true, true},
      {"no desktop folder at all", "", false, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(root_.path / "home" / "Desktop", ec);
    fs::remove(root_.path / "bin" / "xdg-user-dir", ec);
    if (!c.script.empty()) write_xdg_user_dir(c.script);
    if (c.make_home_desktop) fs::create_directories(root_.path / "home" / "Desktop");
    // Without a desktop folder the menu's launcher alone is the whole job.
    EXPECT_TRUE(platform::run_shortcut_script(job_)) << c.name;
    EXPECT_EQ(fs::exists(root_.path / "home" / "Desktop" / "Zelvo MCP.desktop"), c.made) << c.name;
    EXPECT_TRUE(fs::exists(menu_entry())) << c.name;  // the menu entry is made either way
  }
  EXPECT_FALSE(fs::exists(root_.path / "home" / "Desktop"));
}

TEST_F(Launchers, AFolderThatIsThereButTakesNoLauncherIsAFailure) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      // A desktop folder whose launcher name is taken by a folder of its own.
      {"desktop", [&] { fs::create_directories(desktop_ / "Zelvo MCP.desktop" / "x"); }},
      // The desktop's name held by a file, not a folder.
      {"desktop is a file", [&] { std::ofstream(desktop_) << "x"; }},
      {"menu", [&] {
         fs::create_directories(desktop_);
         fs::create_directories(menu_entry() / "x");
       }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(desktop_, ec);
    fs::remove_all(root_.path / "data", ec);
    c.spoil();
    EXPECT_FALSE(platform::run_shortcut_script(job_)) << c.name;
  }
}

#endif
