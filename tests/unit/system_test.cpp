// The POSIX backend of the system layer: app-data folders, env, pipes, error texts, file writes.
#include "platform/system.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "log.h"
#include "scoped_env.h"

namespace fs = std::filesystem;

// Each row sets APPDATA, XDG_CONFIG_HOME and HOME, and checks both the roaming folder and the data
// dir built on it. A nullptr field leaves the variable unset, which is not the same as empty. An
// empty APPDATA gives an empty roaming path, so the data dir becomes the relative
// "ombrix/service". An APPDATA value that is not accepted gives no folder, and the data dir falls
// back to "./". With APPDATA unset, an absolute XDG_CONFIG_HOME is used; an empty or relative one
// falls back to HOME/.config.
TEST(System, AppDataFolders) {
  const struct {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> roaming;  // nullopt: none
    std::string data_dir;
  } cases[] = {
      {"/r/app", "/x", "/h", "/r/app", "/r/app/ombrix/service"},
      {"", "/x", "/h", "", "ombrix/service"},
      {"\xFF", "/x", "/h", std::nullopt, "./ombrix/service"},
      {nullptr, "/x", "/h", "/x", "/x/ombrix/service"},
      {nullptr, "", "/h", "/h/.config", "/h/.config/ombrix/service"},
      {nullptr, "relative", "/h", "/h/.config", "/h/.config/ombrix/service"},
      {nullptr, nullptr, nullptr, std::nullopt, "./ombrix/service"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so its scope ends with each row.
    ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto got = platform::roaming_app_data_dir();
    // Only the failure message names the row, by its APPDATA value, because the expected paths
    // repeat across rows.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.roaming) << (c.appdata ? c.appdata : "(unset)");
    EXPECT_EQ(get_data_dir().string(), c.data_dir);
  }
  // local_app_data_dir takes the same shape on its own pair of variables: LOCALAPPDATA when set,
  // else HOME/.local/share.
  ScopedEnv env;
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/h");
  EXPECT_EQ(platform::local_app_data_dir(), fs::path("/h/.local/share"));
  env.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(platform::local_app_data_dir(), fs::path("/l"));
}

TEST(System, EnvAndTempFolder) {
  ScopedEnv env;
  // An empty variable is set and reads as "", unlike an unset one.
  env.set("OMBRIX_TEST_VAR", "");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), "");
  // A value that env_var does not accept as text reads as nullopt, the same as an unset variable.
  env.set("OMBRIX_TEST_VAR", "\xC3\x28");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  env.set("OMBRIX_TEST_VAR", nullptr);
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  env.set("TMPDIR", "/some/tmp");
  EXPECT_EQ(platform::temp_dir(), fs::path("/some/tmp"));
  // With TMPDIR unset, temp_dir falls back to /tmp.
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
}

TEST(System, ErrorTextAndProcess) {
  // The text is the system's message followed by " (os error N)". The exact wording comes from the
  // C library the tests run on.
  EXPECT_EQ(platform::os_error_text(98), "Address already in use (os error 98)");
  EXPECT_EQ(platform::os_error_text(2), "No such file or directory (os error 2)");
  ASSERT_TRUE(platform::current_exe_path());
  // Tied to the test binary's name, so renaming the target breaks this check.
  EXPECT_EQ(platform::current_exe_path()->filename(), "unit_tests");
  EXPECT_EQ(platform::current_process_id(), static_cast<uint32_t>(getpid()));
}

// Fd 0 is swapped for each probe. The real stdin is saved with dup, the probe descriptor is moved
// onto 0 and closed, and the saved one is put back before the next probe.
TEST(System, StdinKinds) {
  const int saved = dup(0);
  auto with_stdin = [&](int fd) {
    dup2(fd, 0);
    close(fd);
    const bool pipe_seen = platform::stdin_is_pipe();
    dup2(saved, 0);
    return pipe_seen;
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The write end is closed at once: the read end still counts as a pipe, with no writer and no
  // data needed.
  close(p[1]);
  EXPECT_TRUE(with_stdin(p[0]));
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  close(s[1]);
  // A socket counts as a pipe too; /dev/null does not.
  EXPECT_TRUE(with_stdin(s[0]));
  EXPECT_FALSE(with_stdin(open("/dev/null", O_RDONLY)));
  // With no fd 0 at all, the call must answer false rather than fail.
  close(0);
  EXPECT_FALSE(platform::stdin_is_pipe());  // no standard input at all
  dup2(saved, 0);
  close(saved);
}

// Needs OMBRIX_UNIT_PRIVATE_HOME to be set to a writable folder.
TEST(System, WholeFileWrites) {
  const fs::path dir = fs::path(std::getenv("OMBRIX_UNIT_PRIVATE_HOME")) / "files";
  fs::create_directories(dir);
  const fs::path f = dir / "queue.json";
  // read_file gives nullopt for a missing file. write_file and replace_file give nullopt on
  // success and an error text otherwise.
  EXPECT_EQ(platform::read_file(f), std::nullopt);
  EXPECT_EQ(platform::write_file(f, "first version, longer"), std::nullopt);
  // A shorter text replaces a longer one with no tail of the old bytes left behind.
  EXPECT_EQ(platform::replace_file(f, "second"), std::nullopt);
  EXPECT_EQ(platform::read_file(f), "second");
  // Exactly one entry remains, so a successful replace_file leaves no temporary file in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A missing parent folder gives os_error_text's wording, and the existing file stays as it was.
  auto err = platform::replace_file(dir / "missing" / "x.json", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory (os error 2)");
  EXPECT_EQ(platform::read_file(f), "second");
}

// Only regular files are read. A FIFO (answered at once), a folder, a device and a link to a
// device all give nullopt.
TEST(System, ReadFileTakesOnlyRegularFilesUpToTheCap) {
  const fs::path dir = fs::path(std::getenv("OMBRIX_UNIT_PRIVATE_HOME")) / "odd-files";
  fs::create_directories(dir);
  const fs::path fifo = dir / "config.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file(fifo), std::nullopt);  // returns at once: no writer is waited for
  EXPECT_EQ(platform::read_file(dir), std::nullopt);
  EXPECT_EQ(platform::read_file("/dev/zero"), std::nullopt);
  const fs::path zero_link = dir / "queue.json";
  fs::create_symlink("/dev/zero", zero_link);
  EXPECT_EQ(platform::read_file(zero_link), std::nullopt);

  // The second argument is a cap in bytes: a 100-byte file is refused at 99 and read whole at 100.
  const fs::path big = dir / "big.json";
  ASSERT_EQ(platform::write_file(big, std::string(100, 'x')), std::nullopt);
  EXPECT_EQ(platform::read_file(big, 99), std::nullopt);
  EXPECT_EQ(platform::read_file(big, 100), std::string(100, 'x'));
  // A link to a regular file is followed and read.
  const fs::path link = dir / "link.json";
  fs::create_symlink(big, link);
  EXPECT_EQ(platform::read_file(link), std::string(100, 'x'));
}
