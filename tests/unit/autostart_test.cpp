// Autostart: the answer rules with registrations held in memory, and the whole round trip through
// the session's autostart entry in a private config folder.
#include "core/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/appcontext.h"
#include "data_home.h"
#include "fake_registrations.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/desktop_files.h"
#include "platform/process.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(Autostart, AnswerIsWhetherTheRegistrationIsNowAsAsked) {
  const struct Case {
    bool on;
    long status;  // of the write or the removal
    bool result;
  } cases[] = {
      {true, 0, true},   {true, 2, false},  {true, 5, false},  {true, 13, false}, {true, 1013, false},
      {false, 0, true},  {false, 2, true},  // nothing there to remove
      {false, 5, false}, {false, 1013, false},
  };
  for (const auto& c : cases) {
    FakeRegistrations reg;
    reg.fail[c.on ? "write_autostart" : "remove_autostart"] = c.status;
    EXPECT_EQ(set_autostart_value(reg, c.on, fs::path("/opt/z/ombrix-service")), c.result) << c.on << " " << c.status;
    EXPECT_EQ(reg.calls.size(), 1u);
  }
}

TEST(Autostart, ReadingIsOnExactlyWhenTheRegistrationIsFound) {
  DataHome home;
  for (long status : {0L, 2L, 5L, 1012L}) {
    FakeRegistrations reg;
    reg.autostart = "\"/x\"";
    reg.fail["read_autostart"] = status;
    Config config = load_config_with_autostart(reg);
    EXPECT_EQ(config.auto_start, status == 0) << status;
    EXPECT_FALSE(config.default_browser);
  }
}

// The autostart entry (a .desktop file) is the Linux backend's registration.
#ifndef _WIN32
class AutostartEntry : public ::testing::Test {
 protected:
  AutostartEntry() { env.set("XDG_CONFIG_HOME", tmp.path / "config"); }
  fs::path entry() const { return tmp.path / "config" / "autostart" / "ombrix-service.desktop"; }
  bool on() { return load_config_with_autostart(*registrations).auto_start == true; }

  TempDir tmp;
  ScopedEnv env;
  DataHome home;
  std::shared_ptr<platform::Registrations> registrations = platform::current_user_registrations(program_identity());
};

TEST_F(AutostartEntry, RoundTrip) {
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "config.json") << R"({"autoStart":false,"defaultBrowser":"edge"})";
  // Another program's entry under our name reads as on; switching on replaces it.
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
  EXPECT_TRUE(on());

  const fs::path exe = "/home/o'neil/my apps/\"z\"/ombrix-service";
  LogTail log;
  EXPECT_TRUE(set_autostart_value(*registrations, true, exe));
  EXPECT_TRUE(set_autostart_value(*registrations, true, exe));
  const std::string exec = *platform::desktop_exec_value(exe.string());
  EXPECT_EQ(read_text(entry()), "[Desktop Entry]\nType=Application\nName=Zelvo MCP\nExec=" + exec + "\n");
  std::string command;
  EXPECT_EQ(registrations->read_autostart(command), 0);
  EXPECT_EQ(command, "\"/home/o'neil/my apps/\\\"z\\\"/ombrix-service\"");  // Exec= as the session reads it
  Config config = load_config_with_autostart(*registrations);
  EXPECT_EQ(config.auto_start, true);  // the file's false is not the record...
  EXPECT_EQ(config.default_browser, "edge");
  EXPECT_EQ(load_config().auto_start, false);  // ...and stays as it was
  if (auto validate = platform::find_program("desktop-file-validate")) {
    const std::string run = "'" + validate->string() + "' '" + entry().string() + "'";
    EXPECT_EQ(std::system(run.c_str()), 0) << read_text(entry());
  }

  // The entry deleted by hand: autostart reads as off.
  fs::remove(entry());
  EXPECT_FALSE(on());
  EXPECT_TRUE(set_autostart_value(*registrations, true, exe));
  EXPECT_TRUE(on());

  EXPECT_TRUE(set_autostart_value(*registrations, false, exe));
  EXPECT_TRUE(set_autostart_value(*registrations, false, std::nullopt));  // already gone
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(on());
  const std::string as = "(/home/o'neil/my apps/\"z\"/ombrix-service)";
  EXPECT_THAT(log.lines(), ElementsAre("[config] autostart on → true " + as, "[config] autostart on → true " + as,
                                       "[config] autostart on → true " + as, "[config] autostart off → true " + as,
                                       "[config] autostart off → true ()"));
}

// Whatever stands in the way, the answer, the log line and what the session will start agree.
TEST_F(AutostartEntry, AnswerAgreesWithTheEntry) {
  const fs::path exe = "/opt/ombrix-service";
  const struct Case {
    const char* name;
    void (*place)(const fs::path& entry);
    bool on_result;   // switching on
    bool on_after;    // read back after switching on
  } cases[] = {
      {"autostart folder is a file",
       [](const fs::path& e) { std::ofstream(e.parent_path().string()) << "x"; }, false, false},
      {"an empty folder where the entry belongs", [](const fs::path& e) { fs::create_directories(e); }, false, false},
      {"a dangling link", [](const fs::path& e) {
         fs::create_directories(e.parent_path());
         fs::create_symlink("/gone/ombrix-service.desktop", e);
       }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path / "config");
    fs::create_directories(tmp.path / "config");
    c.place(entry());
    EXPECT_FALSE(on());
    LogTail log;
    EXPECT_EQ(set_autostart_value(*registrations, true, exe), c.on_result);
    EXPECT_EQ(on(), c.on_after);
    EXPECT_TRUE(set_autostart_value(*registrations, false, exe));
    EXPECT_FALSE(on());
    EXPECT_THAT(log.lines(), ElementsAre(std::string("[config] autostart on → ") + (c.on_result ? "true" : "false") +
                                             " (/opt/ombrix-service)",
                                         "[config] autostart off → true (/opt/ombrix-service)"));
  }
  // A folder with content in the entry's place is not ours: it stays.
  fs::remove_all(tmp.path / "config");
  fs::create_directories(entry() / "inside");
  EXPECT_FALSE(set_autostart_value(*registrations, true, exe));
  EXPECT_TRUE(set_autostart_value(*registrations, false, exe));
  EXPECT_TRUE(fs::is_directory(entry() / "inside"));
}

TEST_F(AutostartEntry, WithoutAConfigHomeNothingIsOn) {
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_FALSE(set_autostart_value(*registrations, true, fs::path("/opt/o")));
  EXPECT_FALSE(on());
  EXPECT_TRUE(set_autostart_value(*registrations, false, fs::path("/opt/o")));
  // A program no entry can start is refused.
  env.set("XDG_CONFIG_HOME", tmp.path / "config");
  EXPECT_FALSE(set_autostart_value(*registrations, true, std::nullopt));
  EXPECT_FALSE(set_autostart_value(*registrations, true, fs::path("/a\x01" "b")));
  EXPECT_FALSE(fs::exists(entry()));
}

#endif
