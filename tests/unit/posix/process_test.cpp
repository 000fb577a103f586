// Child processes: their streams, environment, exit codes and sessions, and the program lookup.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "file_text.h"
#include "platform/stream.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds options that run `script` through /bin/sh -c, so a single string can drive a child's
// output, exit code or signal. Only program and args are set here, so each test sets the streams
// it needs and leaves the rest at their SpawnOptions defaults.
platform::SpawnOptions shell(const std::string& script) {
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// The mode is set after the file is written, so it ends up exactly `perms` whatever the umask gave
// at creation. The temporary ofstream is flushed and closed at the end of its own statement,
// before the permissions call.
void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Sets PATH for one test and puts it back afterwards.
struct ScopedPath {
  // Members initialise before the constructor body runs, so the old PATH is saved before it is
  // overwritten. An unset PATH is saved as empty, so afterwards PATH is set to an empty string
  // rather than unset.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit ScopedPath(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
  ~ScopedPath() { ::setenv("PATH", saved.c_str(), 1); }
};

// The child sees the parent's environment with env_set laid over it. KEEP passes through, REPLACE
// is overridden and NEW is added, so the first line reads "kept new added".
TEST(Spawn, PipesEnvironmentAndExitCode) {
  ::setenv("OMBRIX_TEST_KEEP", "kept", 1);
  ::setenv("OMBRIX_TEST_REPLACE", "old", 1);
  auto o = shell("echo \"$OMBRIX_TEST_KEEP $OMBRIX_TEST_REPLACE $OMBRIX_TEST_NEW\"; cat; echo err >&2; exit 7");
  o.env_set = {{"OMBRIX_TEST_REPLACE", "new"}, {"OMBRIX_TEST_NEW", "added"}};
  o.in = o.out = o.err = platform::StdStream::Pipe;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  // write_all gives a false value on success. Closing stdin next is what lets cat reach end of
  // input, so the script can go on to write to stderr and exit 7; while stdin stays open, cat
  // never finishes.
  ASSERT_FALSE(child->in.write_all({"from parent\n"}));
  child->in.close();
  EXPECT_EQ(read_all(std::move(child->out)), "kept new added\nfrom parent\n");
  EXPECT_EQ(read_all(std::move(child->err)), "err\n");
  // Both pipes are drained before waiting. A normal exit gives ok with the script's own status, 7.
  auto waited = child->wait();
  EXPECT_TRUE(waited.ok);
  EXPECT_EQ(waited.exit_code, 7);
}

TEST(Spawn, ChildInheritsNoOtherDescriptor) {
  // The descriptor is open in the parent during spawn and closed only after it. "clean" therefore
  // shows that spawn kept this number out of the child, even though exec alone would not close it.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  // /proc/self/fd is read by the shell itself, which is the spawned process, so the test looks at
  // the child's own descriptor table.
  auto o = shell("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo clean");
  o.out = platform::StdStream::Pipe;
  auto [child, error] = platform::spawn(o);
  ::close(leaky);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(read_all(std::move(child->out)), "clean\n");
  child->wait();
}

// The write ends listed in pass_streams should appear in the child as 3 and 4, in list order, and
// nothing should appear as 5. All four ends are owned by StreamHandles here, which close them when
// the test ends.
TEST(Spawn, HandedOverDescriptorsArriveAsThreeFourInOrderAndStayOurs) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  platform::StreamHandle first_read(first[0]), first_write(first[1]), second_read(second[0]), second_write(second[1]);
  auto o = shell("echo one >&3; echo two >&4; test -e /proc/self/fd/5 && echo leaked; exit 0");
  o.out = platform::StdStream::Pipe;
  // Only pointers are passed, so the handles stay the test's own. Writing through first_write
  // afterwards shows that spawn neither closed nor took them.
  o.pass_streams = {&first_write, &second_write};
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(read_all(std::move(child->out)), "");
  child->wait();
  // Ours are still open: write through them, then close them to read to the end.
  EXPECT_FALSE(first_write.write_all({"ours\n"}));
  // read_all reads to end of file, and that comes only once every write end is closed. The child
  // has already been waited for, so the test's own ends are the last ones open.
  first_write.close();
  second_write.close();
  EXPECT_EQ(read_all(std::move(first_read)), "one\nours\n");
  EXPECT_EQ(read_all(std::move(second_read)), "two\n");
}

// With Null streams, stdin is at its end at once and output goes nowhere. The exit code 0 is the
// status of the script's last echo.
TEST(Spawn, NullStreamsReadEndAndSwallowOutput) {
  auto o = shell("cat; echo gone; echo gone >&2");
  o.in = o.out = o.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  auto waited = child->wait();  // cat sees end of input at once
  EXPECT_EQ(waited.exit_code, 0);
}

// The shell sends SIGKILL to its own pid. wait still reports ok, but with no exit code and with
// signal 9.
TEST(Spawn, SignalledChildHasNoExitCode) {
  auto [child, error] = platform::spawn(shell("kill -9 $$"));
  ASSERT_TRUE(child) << error;
  auto waited = child->wait();
  EXPECT_TRUE(waited.ok);
  EXPECT_EQ(waited.exit_code, std::nullopt);
  EXPECT_EQ(waited.signal, 9);
}

// With no file at the program path, there is no child and the error text carries errno 2 in the
// "(os error N)" form of os_error_text.
TEST(Spawn, MissingProgramIsAnOsError) {
  platform::SpawnOptions o;
  o.program = "/nonexistent/program";
  auto [child, error] = platform::spawn(o);
  EXPECT_FALSE(child);
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
}

// The fields of /proc/<pid>/stat are pid, comm, state, ppid, pgrp and session, in that order.
// Reading comm with >> works here only because "(sleep)" holds no space.
TEST(Spawn, DetachedChildLeadsItsOwnSession) {
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.in = o.out = o.err = platform::StdStream::Null;
  o.detached = true;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  std::ifstream stat("/proc/" + std::to_string(child->id()) + "/stat");
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  // kill ends the 30-second sleep so the child does not outlive the test.
  EXPECT_FALSE(child->wait().ok);  // reaped in the background, never here
  EXPECT_TRUE(child->kill());
}

// A StreamHandle built from a raw descriptor owns it. When writer leaves its scope, the pipe's
// write end closes, so the reader reaches end of input after "abc"; the empty piece adds nothing.
// After read_all has consumed reader, fcntl returning -1 shows that fds[0] was closed too.
TEST(StreamHandle, AnOwnedEndClosesWhenItGoesAndABorrowedOneNever) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::StreamHandle reader(fds[0]);
  {
    platform::StreamHandle writer(fds[1]);
    ASSERT_FALSE(writer.write_all({"a", "", "bc"}));
  }
  EXPECT_EQ(read_all(std::move(reader)), "abc");  // the end after the writer went
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  { auto out = platform::standard_output(); }
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(FindProgram, TakesTheFirstExecutableFileOnPathAndNeverTheCurrentFolder) {
  TempDir dir;
  for (const char* sub : {"plain", "folder", "good", "later", "cwd"}) fs::create_directories(dir.path / sub);
  write_file(dir.path / "plain" / "tool", "not executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path / "folder" / "tool");
  write_file(dir.path / "good" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "later" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "cwd" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "good" / "tool.cmd", "#!/bin/sh\n", fs::perms::owner_all);

  auto cwd = fs::current_path();
  // The working directory is moved into a folder holding an executable tool, so any use of the
  // current folder would find it. The change is process-wide and is undone at the end. The checks
  // only EXPECT, so the restore is always reached.
  fs::current_path(dir.path / "cwd");
  {
    ScopedPath path(":.:cwd:" + (dir.path / "plain").string() + ":" + (dir.path / "folder").string() + ":" +
                    (dir.path / "good").string() + ":" + (dir.path / "later").string());
    EXPECT_EQ(platform::find_program("tool"), dir.path / "good" / "tool");
    EXPECT_EQ(platform::find_program("tool.exe"), std::nullopt);
  }
  {
    // Even with the current folder named twice, nothing is found.
    ScopedPath path(":.");
    EXPECT_EQ(platform::find_program("tool"), std::nullopt);
  }
  fs::current_path(cwd);
}

}  // namespace
