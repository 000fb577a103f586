// Autostart through the Registry interface: the status rules with a scripted registry, and the
// whole round trip with a store file of the test's own.
#include "autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "data_home.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/desktop_files.h"
#include "platform/registry.h"

using ::testing::HasSubstr;

namespace {

// Answers each call with the status it was given and records what was asked.
class ScriptedRegistry final : public platform::Registry {
 public:
  long open_status = platform::kRegSuccess;
  long change_status = platform::kRegSuccess;  // set_string and delete_value
  long query_status = platform::kRegSuccess;
  std::vector<std::string> calls;

  long create_key(std::string_view key) override {
    calls.push_back("create " + std::string(key));
    return platform::kRegSuccess;
  }
  long open_key(std::string_view key) override {
    calls.push_back("open " + std::string(key));
    return open_status;
  }
  long set_string(std::string_view key, std::string_view name, std::string_view value) override {
    calls.push_back("set " + std::string(key) + " " + std::string(name) + "=" + std::string(value));
    return change_status;
  }
  long query_string(std::string_view, std::string_view name, std::string&) override {
    calls.push_back("query " + std::string(name));
    return query_status;
  }
  long delete_value(std::string_view, std::string_view name) override {
    calls.push_back("delete " + std::string(name));
    return change_status;
  }
};

}  // namespace

TEST(Autostart, StatusRulesOfSwitchingOnAndOff) {
  struct Case {
    bool on;
    long open, change;
    bool result;
    size_t calls;  // open only, or open and the change
  } cases[] = {
      {true, 0, 0, true, 2},  {true, 0, 5, false, 2},   {true, 0, 1013, false, 2},
      {true, 0, 2, false, 2},  // the key went away before the write: nothing is on
      {true, 2, 0, false, 1}, {true, 5, 0, false, 1},   // no key: nothing written, never created
      {false, 0, 0, true, 2}, {false, 0, 2, true, 2},   // already absent
      {false, 0, 5, false, 2}, {false, 2, 5, true, 1},  {false, 5, 5, true, 1},  // no key: nothing to remove
  };
  for (const auto& c : cases) {
    ScriptedRegistry registry;
    registry.open_status = c.open;
    registry.change_status = c.change;
    EXPECT_EQ(set_autostart_value(registry, c.on, std::filesystem::path("/opt/z/ombrix-service")), c.result)
        << c.on << " " << c.open << " " << c.change;
    EXPECT_EQ(registry.calls.size(), c.calls) << c.on << " " << c.open << " " << c.change;
    EXPECT_EQ(registry.calls[0], std::string("open ") + kRunKey);
    for (const auto& call : registry.calls) EXPECT_FALSE(call.starts_with("create"));
  }
}

TEST(Autostart, ReadingIsOnExactlyWhenTheKeyOpensAndTheValueIsFound) {
  DataHome home;
  struct Case {
    long open, query;
    bool on;
  } cases[] = {{0, 0, true}, {0, 2, false}, {0, 5, false}, {2, 0, false}, {5, 0, false}};
  for (const auto& c : cases) {
    ScriptedRegistry registry;
    registry.open_status = c.open;
    registry.query_status = c.query;
    Config config = load_config_with_autostart(registry);
    EXPECT_EQ(config.auto_start, c.on) << c.open << " " << c.query;
    EXPECT_FALSE(config.default_browser);
  }
}

TEST(Autostart, RoundTripThroughAStoreFile) {
  DataHome home;
  auto registry = platform::open_file_registry(home.root() / "registry.json");
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "config.json") << R"({"autoStart":false,"defaultBrowser":"edge"})";
  auto value = [&]() -> std::optional<std::string> {
    std::string v;
    if (registry->query_string(kRunKey, kRunValueName, v) != platform::kRegSuccess) return std::nullopt;
    return v;
  };

  // Another program's path under our name reads as on; switching on replaces it.
  ASSERT_EQ(registry->set_string(kRunKey, kRunValueName, "C:\\other.exe"), platform::kRegSuccess);
  EXPECT_EQ(load_config_with_autostart(*registry).auto_start, true);

  const std::filesystem::path exe = "/home/o'neil/my apps/\"z\"/ombrix-service";
  LogTail log;
  EXPECT_TRUE(set_autostart_value(*registry, true, exe));
  EXPECT_TRUE(set_autostart_value(*registry, true, exe));
  EXPECT_EQ(value(), "\"/home/o'neil/my apps/\"z\"/ombrix-service\"");
  Config config = load_config_with_autostart(*registry);
  EXPECT_EQ(config.auto_start, true);  // the file's false is not the record...
  EXPECT_EQ(config.default_browser, "edge");
  EXPECT_EQ(load_config().auto_start, false);  // ...and stays as it was

  // The desktop's autostart entry follows the value; without it autostart reads as off.
  const auto entry = *platform::desktop_config_home() / "autostart" / "ombrix-service.desktop";
  EXPECT_THAT(read_text(entry), HasSubstr("\nExec=" + *platform::desktop_exec_value(exe.string()) + "\n"));
  std::filesystem::remove(entry);
  EXPECT_EQ(load_config_with_autostart(*registry).auto_start, false);
  EXPECT_TRUE(set_autostart_value(*registry, true, exe));
  EXPECT_TRUE(std::filesystem::exists(entry));

  EXPECT_TRUE(set_autostart_value(*registry, false, exe));
  EXPECT_TRUE(set_autostart_value(*registry, false, std::nullopt));
  EXPECT_FALSE(value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(load_config_with_autostart(*registry).auto_start, false);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("[config] autostart on → true (/home/o'neil/my apps/\"z\"/ombrix-service)",
                                                 "[config] autostart on → true (/home/o'neil/my apps/\"z\"/ombrix-service)",
                                                 "[config] autostart on → true (/home/o'neil/my apps/\"z\"/ombrix-service)",
                                                 "[config] autostart off → true (/home/o'neil/my apps/\"z\"/ombrix-service)",
                                                 "[config] autostart off → true ()"));
}
