// The POSIX backend of the system layer: app-data folders, env, pipes, error texts, file writes.
#include "platform/system.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "core/log.h"
#include "file_text.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// nullptr unsets a variable. APPDATA wins whenever it is set, even when empty, which gives an
// empty root and a relative data folder. An APPDATA that is not valid UTF-8 gives no root, and the
// data folder falls back to "./". Without APPDATA, an absolute XDG_CONFIG_HOME wins, an empty or
// relative one falls back to HOME/.config, and with nothing set the fallback is
// "./ombrix/service".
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
    ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto got = platform::roaming_app_data_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.roaming) << (c.appdata ? c.appdata : "(unset)");
    EXPECT_EQ(get_data_dir().string(), c.data_dir);
  }
  // With LOCALAPPDATA and XDG_DATA_HOME unset, the local folder is HOME/.local/share. A
  // LOCALAPPDATA that is set takes precedence.
  ScopedEnv env;
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/h");
  EXPECT_EQ(platform::local_app_data_dir(), fs::path("/h/.local/share"));
  env.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(platform::local_app_data_dir(), fs::path("/l"));
}

// env_var tells a variable set to empty, which returns "", apart from an unset one. A value that
// is not valid UTF-8 reads as unset. temp_dir uses TMPDIR and otherwise falls back to /tmp.
TEST(System, EnvAndTempFolder) {
  ScopedEnv env;
  env.set("OMBRIX_TEST_VAR", "");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), "");
  env.set("OMBRIX_TEST_VAR", "\xC3\x28");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  env.set("OMBRIX_TEST_VAR", nullptr);
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  env.set("TMPDIR", "/some/tmp");
  EXPECT_EQ(platform::temp_dir(), fs::path("/some/tmp"));
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
}

// The error text is the system's message followed by " (os error N)".
TEST(System, ErrorTextAndProcess) {
  EXPECT_EQ(platform::os_error_text(98), "Address already in use (os error 98)");
  EXPECT_EQ(platform::os_error_text(2), "No such file or directory (os error 2)");
  ASSERT_TRUE(platform::current_exe_path());
  EXPECT_EQ(platform::current_exe_path()->filename(), "unit_tests");
  EXPECT_EQ(platform::current_process_id(), static_cast<uint32_t>(getpid()));
}

TEST(System, StdinKinds) {
  const int saved = dup(0);
  // Moves `fd` onto descriptor 0 and closes the original. It then asks, and puts the saved
  // standard input back before returning, so a failed check cannot leave the test runner's stdin
  // replaced.
  auto with_stdin = [&](int fd) {
    dup2(fd, 0);
    close(fd);
    const bool pipe_seen = platform::stdin_is_pipe();
    dup2(saved, 0);
    return pipe_seen;
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  EXPECT_TRUE(with_stdin(p[0]));
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  close(s[1]);
  EXPECT_TRUE(with_stdin(s[0]));
  EXPECT_FALSE(with_stdin(open("/dev/null", O_RDONLY)));
  // With descriptor 0 closed there is no standard input at all, and that reads as no pipe.
  close(0);
  EXPECT_FALSE(platform::stdin_is_pipe());  // no standard input at all
  dup2(saved, 0);
  close(saved);
}

// A replacement shorter than the old content leaves no tail of it behind, and leaves exactly one
// entry in the folder, so nothing staged stays beside it. A failed replace into a missing folder
// returns the error text and leaves the existing file as it was.
TEST(System, WholeFileWrites) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  const fs::path f = dir / "queue.json";
  EXPECT_EQ(platform::read_file(f), std::nullopt);
  EXPECT_EQ(platform::write_file(f, "first version, longer"), std::nullopt);
  EXPECT_EQ(platform::replace_file(f, "second"), std::nullopt);
  EXPECT_EQ(platform::read_file(f), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto err = platform::replace_file(dir / "missing" / "x.json", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory (os error 2)");
  EXPECT_EQ(platform::read_file(f), "second");
}

// Only regular files are read; a FIFO, a folder, a device and a link to a device all give nullopt.
// The second argument is an inclusive size cap: a 100-byte file fails at 99 and reads at 100.
// Links to regular files are followed.
TEST(System, ReadFileTakesOnlyRegularFilesUpToTheCap) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  const fs::path fifo = dir / "config.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file(fifo), std::nullopt);  // returns at once: no writer is waited for
  EXPECT_EQ(platform::read_file(dir), std::nullopt);
  EXPECT_EQ(platform::read_file("/dev/zero"), std::nullopt);
  const fs::path zero_link = dir / "queue.json";
  fs::create_symlink("/dev/zero", zero_link);
  EXPECT_EQ(platform::read_file(zero_link), std::nullopt);

  const fs::path big = dir / "big.json";
  ASSERT_EQ(platform::write_file(big, std::string(100, 'x')), std::nullopt);
  EXPECT_EQ(platform::read_file(big, 99), std::nullopt);
  EXPECT_EQ(platform::read_file(big, 100), std::string(100, 'x'));
  const fs::path link = dir / "link.json";
  fs::create_symlink(big, link);
  EXPECT_EQ(platform::read_file(link), std::string(100, 'x'));
}

namespace {

// lstat reports a link's own mode rather than its target's. Only the permission and special bits
// are kept, and a missing path gives -1.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The system error code of opening `path` for appending (0: opened, and closed again).
int open_append_error(const fs::path& path, bool truncate, bool follow_link) {
  // The result holds either an error number or an AppendFile whose handle is a descriptor. The
  // helper closes that descriptor, so repeated cases do not leak any.
  auto opened = platform::open_append_file(path, truncate, follow_link);
  if (auto* err = std::get_if<int>(&opened)) return *err;
  ::close(static_cast<int>(std::get<platform::AppendFile>(opened).handle));
  return 0;
}

}  // namespace

// The log's open never waits for a FIFO's reader and takes nothing but a regular file; in the
// temporary folder (follow_link false) a link is refused too and the file it names is untouched.
TEST(System, AppendOpenTakesOnlyRegularFilesWithoutBlocking) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  const fs::path fifo = dir / "fifo.log", read_fifo = dir / "read-fifo.log", zero = dir / "zero.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
  // A nonblocking read open of a FIFO returns at once without waiting for a writer. It stays open
  // until the cases run, so this FIFO has a reader.
  const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO someone reads
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/zero", zero);
  const fs::path file = dir / "notes.txt";
  std::ofstream(file) << "precious";
  fs::create_symlink(file, dir / "link.log");
  fs::create_symlink(dir / "missing.txt", dir / "dangling.log");

  const struct {
    fs::path path;
    bool follow_link;
    int error;
  } cases[] = {
      {fifo, true, ENXIO},           {read_fifo, true, EINVAL},        {zero, true, EINVAL},
      {dir, true, EISDIR},           {dir / "link.log", false, ELOOP}, {dir / "dangling.log", false, ELOOP},
      {dir / "link.log", true, 0},   {dir / "new.log", false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(open_append_error(c.path, false, c.follow_link), c.error) << c.path;
  // Truncating does not get past the refused link either. The checks after it show that the named
  // file kept its content and that the dangling link's target was never created.
  EXPECT_EQ(open_append_error(dir / "link.log", true, false), ELOOP);
  ::close(reader);
  EXPECT_EQ(read_text(file), "precious");
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

// Whole-file writes never block on a FIFO and never write into a device.
TEST(System, WholeFileWritesTakeOnlyRegularFiles) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  ASSERT_EQ(mkfifo((dir / "run.flag").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.flag");
  // Each refusal comes back as text in the os_error_text form: a FIFO without a reader, a link to
  // a device, and a folder.
  EXPECT_EQ(platform::write_file(dir / "run.flag", "1"), "No such device or address (os error 6)");
  EXPECT_EQ(platform::write_file(dir / "zero.flag", "1"), "Invalid argument (os error 22)");
  EXPECT_EQ(platform::write_file(dir, "1"), "Is a directory (os error 21)");
}

// Folders the service makes are 0700 and its files 0600 whatever the umask; what exists keeps its
// mode, but for a file whose content the service replaces or empties.
TEST(System, PrivateFoldersAndFilesWhateverTheUmask) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  fs::permissions(dir, fs::perms(0755));
  std::ofstream(dir / "old.log") << "kept\n";
  std::ofstream(dir / "old-fallback.log") << "emptied\n";
  std::ofstream(dir / "old.flag") << "1";
  for (const char* f : {"old.log", "old-fallback.log", "old.flag"}) fs::permissions(dir / f, fs::perms(0644));

  // With the umask at 0, anything left to the umask would keep its full requested mode, so 0700
  // and 0600 show that the modes are set explicitly. The umask is restored straight after the
  // calls that create files.
  const mode_t saved = ::umask(0);
  EXPECT_FALSE(platform::create_private_directories(dir / "ombrix" / "service"));
  EXPECT_FALSE(platform::create_private_directories(dir / "ombrix" / "service"));  // exists: fine
  EXPECT_EQ(platform::write_file(dir / "run.flag", "1"), std::nullopt);
  EXPECT_EQ(platform::write_file(dir / "old.flag", "2"), std::nullopt);
  EXPECT_EQ(platform::replace_file(dir / "queue.json", "{}"), std::nullopt);
  EXPECT_EQ(open_append_error(dir / "new.log", false, true), 0);
  EXPECT_EQ(open_append_error(dir / "old.log", false, true), 0);
  EXPECT_EQ(open_append_error(dir / "old-fallback.log", true, false), 0);
  ::umask(saved);

  // The temporary folder keeps 0755, and old.log, which is only appended to, keeps 0644. old.flag,
  // which was rewritten, and old-fallback.log, which was opened with truncate, both become 0600.
  const std::pair<fs::path, int> modes[] = {
      {dir, 0755},          {dir / "ombrix", 0700},        {dir / "ombrix" / "service", 0700},
      {dir / "run.flag", 0600}, {dir / "old.flag", 0600},  {dir / "queue.json", 0600},
      {dir / "new.log", 0600},  {dir / "old.log", 0644},   {dir / "old-fallback.log", 0600},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;
  // A regular file in the middle of the path gives std::errc::not_a_directory.
  EXPECT_EQ(platform::create_private_directories(dir / "run.flag" / "below"), std::errc::not_a_directory);
}

TEST(System, StagedFileReplacesOnlyWhenCommitted) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  const fs::path target = dir / "queue.json";
  ASSERT_EQ(platform::write_file(target, "old"), std::nullopt);
  {
    // Staging writes a second file beside the target. Destroying the StagedFile without commit
    // removes that file and leaves the target as it was.
    auto staged = platform::StagedFile::write(target, "dropped");
    ASSERT_TRUE(std::holds_alternative<platform::StagedFile>(staged));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
  EXPECT_EQ(platform::read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // the staged file went
  auto staged = platform::StagedFile::write(target, "new");
  ASSERT_TRUE(std::holds_alternative<platform::StagedFile>(staged));
  // commit returns 0 and puts the new content in the target's place, leaving one entry. With a
  // missing parent folder, write returns the error number ENOENT instead of a StagedFile.
  EXPECT_EQ(std::get<platform::StagedFile>(staged).commit(), 0);
  EXPECT_EQ(platform::read_file(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(std::get<int>(platform::StagedFile::write(dir / "missing" / "x", "x")), ENOENT);
}
