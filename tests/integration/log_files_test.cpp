// The data folder, service.log, its fallback in the temp folder and run.flag, seen from outside:
// each case runs the real executable (mostly as a bridge with nothing to reach, which logs a few
// lines on its main thread and ends) in a private home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "harness.h"
#include "ipc_support.h"

using ipc_test::count_of;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A bridge started by a browser, with no service to reach and no run.flag: it logs and ends.
int run_bridge_once(const harness::TempHome& home, const std::map<std::string, std::optional<std::string>>& env,
                    std::string* stderr_text = nullptr, const fs::path& cwd = {}) {
  harness::Process::Options o;
  o.env = home.env(env);
  o.in = harness::Stdin::Pipe;
  o.capture_stderr = stderr_text != nullptr;
  o.cwd = cwd;
  harness::Process p(o);
  p.close_stdin();
  if (stderr_text) *stderr_text = p.read_all_stderr(20s);
  auto code = p.wait(20s);
  return code ? *code : -1;
}

// A path no one can create a folder at, root included: it goes through a regular file.
std::string through_file(const harness::TempHome& home) {
  std::ofstream(home.root() / "plain-file") << "x";
  return (home.root() / "plain-file" / "below").string();
}

void expect_well_formed_lines(const std::string& log) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_THAT(line, ::testing::MatchesRegex("\\[[0-9]+\\] \\[[a-z]+\\] .*"));
  }
}

}  // namespace

TEST(LogFiles, ServiceLogInTheDataFolder) {
  harness::TempHome home;
  EXPECT_EQ(run_bridge_once(home, {}), 0);
  const std::string log = home.read_log();
  EXPECT_THAT(log, HasSubstr("] [bridge] started (spawned by browser)\n"));
  expect_well_formed_lines(log);
}

TEST(LogFiles, ProcessesAppendToTheSameLog) {
  harness::TempHome home;
  std::vector<std::unique_ptr<harness::Process>> bridges;
  for (int i = 0; i < 4; ++i) {
    harness::Process::Options o;
    o.env = home.env();
    o.in = harness::Stdin::Pipe;
    bridges.push_back(std::make_unique<harness::Process>(o));
  }
  for (auto& b : bridges) b->close_stdin();
  for (auto& b : bridges) EXPECT_EQ(b->wait(20s), 0);
  const std::string log = home.read_log();
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("[bridge] started", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 4u);
  expect_well_formed_lines(log);
}

TEST(LogFiles, DataFolderPlacement) {
  // APPDATA empty, or not valid UTF-8: the relative folder ombrix/service under the current folder.
  for (const std::string& appdata : {std::string(), std::string("\xFF\xFE")}) {
    harness::TempHome home;
    const fs::path cwd = home.root() / "cwd";
    fs::create_directories(cwd);
    EXPECT_EQ(run_bridge_once(home, {{"APPDATA", appdata}}, nullptr, cwd), 0);
    EXPECT_THAT(harness::read_file(cwd / "ombrix" / "service" / "service.log"), HasSubstr("[bridge] started"));
  }
  // No APPDATA on this desktop: the roaming folder is XDG_CONFIG_HOME.
  harness::TempHome home;
  EXPECT_EQ(run_bridge_once(home, {{"APPDATA", std::nullopt}}), 0);
  EXPECT_THAT(harness::read_file(home.root() / "xdg-config" / "ombrix" / "service" / "service.log"),
              HasSubstr("[bridge] started"));
}

TEST(LogFiles, FallbackInTheTempFolderIsEmptiedFirst) {
  harness::TempHome home;
  const fs::path fallback = home.tmp() / "ombrix-service.log";
  std::ofstream(fallback) << "[1] [bridge] a line of an earlier process\n";
  EXPECT_EQ(run_bridge_once(home, {{"APPDATA", through_file(home)}}), 0);
  const std::string log = harness::read_file(fallback);
  EXPECT_THAT(log, HasSubstr("[bridge] started (spawned by browser)"));
  EXPECT_THAT(log, Not(HasSubstr("earlier process")));
  expect_well_formed_lines(log);
}

TEST(LogFiles, NeitherLogOpensEndsWith101) {
  harness::TempHome home;
  std::string err;
  EXPECT_EQ(run_bridge_once(home, {{"APPDATA", through_file(home)}, {"TMPDIR", through_file(home)}}, &err), 101);
  EXPECT_THAT(err, ::testing::ContainsRegex("thread 'main' panicked at .*log\\.cpp:[0-9]+:\n"
                                            "fallback log: Not a directory \\(os error 20\\)"));
  EXPECT_FALSE(fs::exists(home.tmp() / "ombrix-service.log"));
}

TEST(LogFiles, TrayStartWritesRunFlagWithItsPid) {
  harness::TempHome home;
  harness::Process::Options o;
  o.env = home.env();
  harness::Process service(o);
  ASSERT_TRUE(home.wait_for_log("] [runflag] touched (allow tray-resident)\n", 20s)) << home.read_log();
  EXPECT_EQ(harness::read_file(home.data_dir() / "run.flag"), std::to_string(service.pid()));
}

// Other users can write the temporary folder: a link there named like the fallback log is not
// followed, it counts as a file that cannot be opened, and the file it names is left untouched.
TEST(LogFiles, FallbackIsNeverOpenedThroughALink) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file of the user's");
    harness::TempHome home;
    const fs::path target = home.root() / "home" / "notes.txt";
    if (!dangling) std::ofstream(target) << "precious\n";
    fs::create_symlink(target, home.tmp() / "ombrix-service.log");
    std::string err;
    EXPECT_EQ(run_bridge_once(home, {{"APPDATA", through_file(home)}}, &err), 101);
    EXPECT_THAT(err, HasSubstr("fallback log: Too many levels of symbolic links (os error 40)"));
    if (dangling)
      EXPECT_FALSE(fs::exists(target));
    else
      EXPECT_EQ(harness::read_file(target), "precious\n");
  }
}

// A peer's text holding line feeds, carriage returns or escape sequences cannot start a record of
// its own (a forged PANIC line): it is written escaped inside the one record that logs it.
TEST(LogFiles, PeerTextCannotForgeARecord) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  const std::string forged = "x\\n[1700000000000] [panic] PANIC at src/ipc.cpp:1: forged\\r\\u001b[2J\\u0085end";
  ASSERT_TRUE(client->send("{\"v\":1,\"type\":\"" + forged + "\",\"id\":\"f\"}\n"));
  ASSERT_TRUE(home.wait_for_log("unknown type: x"));
  const std::string log = home.read_log();
  EXPECT_THAT(log, HasSubstr("] [ipc] unknown type: x\\n[1700000000000] [panic] PANIC at src/ipc.cpp:1: "
                             "forged\\r\\u001b[2J\\u0085end\n"));
  EXPECT_THAT(log, Not(HasSubstr("\n[1700000000000] [panic]")));
  expect_well_formed_lines(log);
}

// What a peer sends reaches the log cut to a few KiB per line, with a mark that says how much was
// left out: ten messages with a megabyte-long type add some 40 KiB, not 10 MB.
TEST(LogFiles, PeerTextIsCutToAFewKiBPerLine) {
  harness::TempHome home;
  auto service = harness::start_service(home);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  const size_t before = fs::file_size(home.log_path());
  const std::string type(1'000'000, 't');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->send("{\"v\":1,\"type\":\"" + type + "\",\"id\":\"u\"}\n"));
    ASSERT_TRUE(client->read_line(10s));
  }
  const std::string hello = "{\"v\":1,\"type\":\"hello.hello\",\"data\":{\"browser\":\"" + std::string(100'000, 'b') +
                            "\",\"extensionVersion\":\"" + std::string(100'000, 'v') + "\"}}\n";
  ASSERT_TRUE(client->send(hello));
  ASSERT_TRUE(client->read_line(10s));
  const size_t growth = fs::file_size(home.log_path()) - before;
  EXPECT_LT(growth, 11 * (kMaxLogMessageBytes + 256)) << growth;

  const std::string log = home.read_log();
  const size_t kept = kMaxLogMessageBytes - std::string("unknown type: ").size();
  EXPECT_EQ(count_of(log, "] [ipc] unknown type: " + std::string(kept, 't') + "…[" +
                              std::to_string(type.size() - kept) + " bytes cut]\n"),
            10u);
  EXPECT_THAT(log, HasSubstr("] [registry] hello from bbbb"));
  expect_well_formed_lines(log);
}
