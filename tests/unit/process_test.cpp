// Child processes: their streams, environment, exit codes and sessions, and the program lookup.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/stream.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads until read_fd reports anything but data (end of stream or an error), then closes the
// descriptor, so each caller hands its descriptor over and must not use it again.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = platform::read_fd(fd, buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  platform::close_fd(fd);
  return out;
}

// The script runs under /bin/sh -c; the streams keep whatever SpawnOptions defaults to unless a
// test sets them.
platform::SpawnOptions shell(const std::string& script) {
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// The temporary stream is flushed and closed at the end of its statement, so the permissions apply
// to the finished file.
void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Sets PATH for one test and puts it back afterwards.
struct ScopedPath {
  // The default member initializer runs before the constructor body, so the old PATH is saved
  // before it is replaced; an unset PATH comes back as an empty one, not as unset.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit ScopedPath(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
  ~ScopedPath() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(Spawn, PipesEnvironmentAndExitCode) {
  ::setenv("OMBRIX_TEST_KEEP", "kept", 1);
  ::setenv("OMBRIX_TEST_REPLACE", "old", 1);
  auto o = shell("echo \"$OMBRIX_TEST_KEEP $OMBRIX_TEST_REPLACE $OMBRIX_TEST_NEW\"; cat; echo err >&2; exit 7");
  // One inherited variable is replaced and one added, while the untouched one passes through:
  // hence "kept new added".
  o.env_set = {{"OMBRIX_TEST_REPLACE", "new"}, {"OMBRIX_TEST_NEW", "added"}};
  o.in = o.out = o.err = platform::StdStream::Pipe;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  // Closing stdin is what lets cat see end of input and the shell exit; without it the read of
  // stdout below would block.
  ASSERT_FALSE(platform::write_all_fd(child->stdin_fd, {"from parent\n"}));
  platform::close_fd(child->stdin_fd);
  EXPECT_EQ(read_all(child->stdout_fd), "kept new added\nfrom parent\n");
  EXPECT_EQ(read_all(child->stderr_fd), "err\n");
  auto waited = platform::wait_process(child->pid);
  EXPECT_TRUE(waited.ok);
  EXPECT_EQ(waited.exit_code, 7);
}

TEST(Spawn, ChildInheritsNoOtherDescriptor) {
  // Without close-on-exec only spawn itself can keep this from reaching the child, which checks
  // for it under /proc/self/fd.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto o = shell("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo clean");
  o.out = platform::StdStream::Pipe;
  auto [child, error] = platform::spawn(o);
  ::close(leaky);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(read_all(child->stdout_fd), "clean\n");
  platform::wait_process(child->pid);
}

TEST(Spawn, HandedOverDescriptorsArriveAsThreeFourInOrderAndStayOurs) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  // Descriptor 5 must be absent: the two handed over take 3 and 4 and nothing follows them.
  auto o = shell("echo one >&3; echo two >&4; test -e /proc/self/fd/5 && echo leaked; exit 0");
  o.out = platform::StdStream::Pipe;
  o.pass_fds = {first[1], second[1]};
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  // Empty output means "one" and "two" went to 3 and 4 and no "leaked" line was printed.
  EXPECT_EQ(read_all(child->stdout_fd), "");
  platform::wait_process(child->pid);
  // Ours are still open: write through them, then close them to read to the end.
  EXPECT_EQ(::write(first[1], "ours\n", 5), 5);
  ::close(first[1]);
  ::close(second[1]);
  // End of stream comes only once every write end is gone: the child's copies with its exit, ours
  // just above; "ours" follows "one" because the child had exited first.
  EXPECT_EQ(read_all(first[0]), "one\nours\n");
  EXPECT_EQ(read_all(second[0]), "two\n");
}

TEST(Spawn, NullStreamsReadEndAndSwallowOutput) {
  auto o = shell("cat; echo gone; echo gone >&2");
  o.in = o.out = o.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  // A null stdin is at its end at once, so cat returns without waiting for input.
  auto waited = platform::wait_process(child->pid);  // cat sees end of input at once
  EXPECT_EQ(waited.exit_code, 0);
}

TEST(Spawn, SignalledChildHasNoExitCode) {
  // $$ is the shell's own pid, so the shell dies of SIGKILL instead of exiting.
  auto [child, error] = platform::spawn(shell("kill -9 $$"));
  ASSERT_TRUE(child) << error;
  auto waited = platform::wait_process(child->pid);
  EXPECT_TRUE(waited.ok);
  EXPECT_EQ(waited.exit_code, std::nullopt);
  EXPECT_EQ(waited.signal, 9);
}

TEST(Spawn, MissingProgramIsAnOsError) {
  platform::SpawnOptions o;
  o.program = "/nonexistent/program";
  auto [child, error] = platform::spawn(o);
  EXPECT_FALSE(child);
  // Error 2 is ENOENT, the errno for a path that does not exist.
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
}

TEST(Spawn, DetachedChildLeadsItsOwnSession) {
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.in = o.out = o.err = platform::StdStream::Null;
  o.detached = true;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  // The first six fields of /proc/<pid>/stat are pid, comm, state, ppid, pgrp and session; reading
  // comm with >> holds because "sleep" has no spaces.
  std::ifstream stat("/proc/" + std::to_string(child->pid) + "/stat");
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  ::kill(child->pid, SIGKILL);
}

TEST(FindProgram, TakesTheFirstExecutableFileOnPathAndNeverTheCurrentFolder) {
  TempDir dir;
  for (const char* sub : {"plain", "folder", "good", "later", "cwd"}) fs::create_directories(dir.path / sub);
  write_file(dir.path / "plain" / "tool", "not executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path / "folder" / "tool");
  write_file(dir.path / "good" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "later" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "cwd" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  // tool.cmd sits beside tool, yet the lookup of "tool.exe" below still finds nothing.
  write_file(dir.path / "good" / "tool.cmd", "#!/bin/sh\n", fs::perms::owner_all);

  auto cwd = fs::current_path();
  // The current folder holds an executable tool, so any PATH entry resolved against it would find
  // that one.
  fs::current_path(dir.path / "cwd");
  {
    // The entries in order: empty, ".", relative "cwd", a non-executable file, a directory named
    // tool, then good and later; good wins, so the first three are skipped, the next two rejected,
    // and later never reached.
    ScopedPath path(":.:cwd:" + (dir.path / "plain").string() + ":" + (dir.path / "folder").string() + ":" +
                    (dir.path / "good").string() + ":" + (dir.path / "later").string());
    EXPECT_EQ(platform::find_program("tool"), dir.path / "good" / "tool");
    EXPECT_EQ(platform::find_program("tool.exe"), std::nullopt);
  }
  {
    // Only entries that mean the current folder, so the lookup finds nothing.
    ScopedPath path(":.");
    EXPECT_EQ(platform::find_program("tool"), std::nullopt);
  }
  fs::current_path(cwd);
}

}  // namespace
