// The service's folders and files on disk: files in its folders that are not what it made there
// (a FIFO, a link to /dev/zero, a huge file), which may not stop, stall or bloat the start (the
// port opens, and each reads or writes as a file that cannot be used, with the line the service
// gives for that); and the modes it makes its own folders and files with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

enum class Kind { Fifo, DevZero, Huge };

struct OddFile {
  const char* name;
  const char* file;  // in the data folder
  Kind kind;
};

void PrintTo(const OddFile& c, std::ostream* out) { *out << c.name; }

class OddFiles : public ::testing::TestWithParam<OddFile> {};

TEST_P(OddFiles, StartGoesOnAndTheFileReadsAsUnusable) {
  const OddFile& c = GetParam();
  harness::TempHome home;
  const fs::path path = home.data_dir() / c.file;
  fs::create_directories(path.parent_path());
  switch (c.kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::DevZero: fs::create_symlink("/dev/zero", path); break;
    case Kind::Huge:
      // 1 GiB, sparse: no disk needed, and far above any real size of the file.
      std::ofstream(path).close();
      ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
      break;
  }
  const bool log_is_odd = std::string(c.file) == "service.log";
  const fs::path log_path = log_is_odd ? home.tmp() / "ombrix-service.log" : home.log_path();
  auto read_log = [&] { return harness::read_file(log_path); };

  harness::Process::Options o;
  o.env = home.env();
  harness::Process service(o);
  auto client = harness::connect_when_up(20s);
  ASSERT_TRUE(client) << "the port never opened; log:\n" << read_log();
  EXPECT_EQ(ipc_test::replies_before_sentinel(*client, "").size(), 0u);  // the runtime answers
  std::string log;
  harness::wait_until(
      [&] {
        log = read_log();
        return log.find("tray built") != std::string::npos && log.find("listening on") != std::string::npos;
      },
      10s);
  EXPECT_THAT(log, HasSubstr("] [ipc] listening on 127.0.0.1:17374\n"));
  EXPECT_THAT(log, HasSubstr("] [runflag] touched (allow tray-resident)\n"));
  const std::string file = c.file;
  if (file == "queue.json") {
    EXPECT_THAT(log, Not(HasSubstr("board restored")));
  }
  EXPECT_THAT(log, HasSubstr("] [notify] AUMID registered: cn.zelvo.mcp"));
  // The odd file is left as it was.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (c.kind == Kind::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  } else if (c.kind == Kind::DevZero) {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFiles,
    ::testing::Values(OddFile{"ConfigFifo", "config.json", Kind::Fifo}, OddFile{"ConfigZero", "config.json", Kind::DevZero},
                      OddFile{"QueueFifo", "queue.json", Kind::Fifo}, OddFile{"QueueZero", "queue.json", Kind::DevZero},
                      OddFile{"QueueHuge", "queue.json", Kind::Huge},
                      OddFile{"LogFifo", "service.log", Kind::Fifo}, OddFile{"LogZero", "service.log", Kind::DevZero},
                      OddFile{"RunFlagFifo", "run.flag", Kind::Fifo}, OddFile{"RunFlagZero", "run.flag", Kind::DevZero}),
    [](const ::testing::TestParamInfo<OddFile>& info) { return std::string(info.param.name); });

// Per-user data stays with its user: the folders the service makes are 0700 and its files 0600,
// even under a umask that takes nothing away.
TEST(FileModes, FoldersArePrivateAndFilesTooWhateverTheUmask) {
  harness::TempHome home;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const int appdata_mode = mode_of(home.appdata());
  const mode_t old_umask = ::umask(0);  // the service inherits it
  auto service = harness::start_service(home);
  ::umask(old_umask);
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  ipc_test::replies_before_sentinel(*client, "{\"v\":1,\"type\":\"task.report\",\"data\":{\"taskId\":\"a\",\"event\":\"done\"}}\n");
  ASSERT_TRUE(fs::exists(home.data_dir() / "queue.json"));

  const fs::path local = home.localappdata() / "ombrix";
  for (const fs::path& dir : {home.appdata() / "ombrix", home.data_dir(), local, local / "native-host"})
    EXPECT_EQ(mode_of(dir), 0700) << dir;
  for (const fs::path& file : {home.log_path(), home.data_dir() / "run.flag", home.data_dir() / "queue.json",
                               local / "native-host" / "com.ombrix.service.json"})
    EXPECT_EQ(mode_of(file), 0600) << file;
  // Folders the service did not make keep their modes.
  EXPECT_EQ(mode_of(home.appdata()), appdata_mode);
}

}  // namespace
