// The service log, run.flag and the fatal-error handler. The log is opened once per process, so
// every case runs in a fresh child process (a death test in the "threadsafe" style re-executes
// the test binary) and the parent looks at the files afterwards.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "core/fatal.h"
#include "core/log.h"
#include "file_text.h"
#include "matchers.h"
#include "platform/system.h"
#include "remove_tree.h"
#include "test_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death-test children run this again: everything here gives the same result the second time.
    root_ = utf8_path(test_env::get("OMBRIX_UNIT_PRIVATE_HOME").value_or("")) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Only the parent empties the folder; the child, running SetUp again, must keep files a test
    // prepared before EXPECT_EXIT (as in AppendsToWhatIsThere and the fallback test).
    if (!::testing::internal::InDeathTestChild()) remove_tree(root_);
    // Only tmp is made in advance; the appdata tree is left for the code under test to create.
    fs::create_directories(root_ / "tmp");
    set_app_data(root_ / "appdata");
    set_temp(root_ / "tmp");
  }
  static void set_app_data(const fs::path& dir) { test_env::set("APPDATA", path_utf8(dir)); }
  // The temporary folder: TMPDIR, or on Windows TMP and TEMP.
  static void set_temp(const fs::path& dir) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) test_env::set(name, path_utf8(dir));
  }

  // Where the log and run.flag are expected when APPDATA is usable.
  fs::path data_dir() const { return root_ / "appdata" / "ombrix" / "service"; }
  fs::path fallback() const { return root_ / "tmp" / "ombrix-service.log"; }
  // A path that cannot be a folder, even for root: it goes through a regular file.
  fs::path through_file() {
    // Below a regular file, so creating "below" as a folder fails with "not a directory".
    std::ofstream(root_ / "plain-file") << "x";
    return root_ / "plain-file" / "below";
  }

  fs::path root_;
};

}  // namespace

TEST_F(LogTest, LineFormatAndDataFolderCreated) {
  // The fixed clock makes the time field exact: 0 and then 1700000000123 milliseconds.
  EXPECT_EXIT(
      {
        set_clock_for_tests([] { return uint64_t{0}; });
        write_log("tray", "first");
        set_clock_for_tests([] { return uint64_t{1700000000123}; });
        write_log("ipc", "two\nlines");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A record is "[time] [tag] message\n"; the line feed inside the message is written as
  // backslash-n, so two records give exactly two lines.
  EXPECT_EQ(read_text(data_dir() / "service.log"), "[0] [tray] first\n[1700000000123] [ipc] two\\nlines\n");
}

// One record is one line, whatever a message holds: control characters are written escaped,
// everything else (Chinese, backslashes, other escapes' look-alikes) as it is.
TEST_F(LogTest, ControlCharactersInAMessageAreEscaped) {
  // Each pair is a message and its written form; C1 controls such as U+0085 and U+009B are
  // escaped, while U+00A0 and a lone trailing 0xC2 byte stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {"\t\b\f", "\\t\\b\\f"},
      {std::string("nul\0!", 5), "nul\\u0000!"},
      {"\x1b[31mred\x1b[0m \x7f", "\\u001b[31mred\\u001b[0m \\u007f"},
      {"next line\xC2\x85 csi\xC2\x9b \xC2\xA0nbsp \xC2", "next line\\u0085 csi\\u009b \xC2\xA0nbsp \xC2"},
      {"已登录 · C:\\path \\n", "已登录 · C:\\path \\n"},
  };
  EXPECT_EXIT(
      {
        for (const auto& c : cases) write_log("ipc", c.first);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream in(read_text(data_dir() / "service.log"));
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(in, line));
    // The offset 8 is the length of "] [ipc] ", so the rest of the line is the written message.
    EXPECT_EQ(line.substr(line.find("] [ipc] ") + 8), c.second);
  }
  // No extra line: each message, even with line breaks, became a single record.
  EXPECT_FALSE(std::getline(in, line));
}

// A message is written up to kMaxLogMessageBytes of its written form (escapes count as what they
// take), cut between whole characters and marked with the number of its own bytes left out.
TEST_F(LogTest, LongMessagesAreCutBetweenWholeCharactersAndMarked) {
  // Exactly at the cap, so written whole and without a mark.
  const std::string fits(kMaxLogMessageBytes, 'f');
  // The 3-byte character would end 2 bytes past the cap, so the cut falls before it: 3 + 100 = 103
  // bytes of the message are left out, as the expected mark says.
  const std::string over = std::string(kMaxLogMessageBytes - 1, 'o') + "说" + std::string(100, 'o');
  const std::string controls(kMaxLogMessageBytes, '\x01');  // six bytes each when written
  EXPECT_EXIT(
      {
        for (const auto* m : {&fits, &over, &controls}) write_log("ipc", *m);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream in(read_text(data_dir() / "service.log"));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find("] [ipc] ") + 8));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], fits);
  EXPECT_EQ(messages[1], std::string(kMaxLogMessageBytes - 1, 'o') + "…[103 bytes cut]");
  std::string six;
  for (size_t i = 0; i < kMaxLogMessageBytes / 6; ++i) six += "\\u0001";
  // Each \x01 takes six written bytes, so kMaxLogMessageBytes / 6 of them fit; the mark counts the
  // other input bytes, not their escaped length.
  EXPECT_EQ(messages[2], six + "…[" + std::to_string(kMaxLogMessageBytes - kMaxLogMessageBytes / 6) + " bytes cut]");
}

TEST_F(LogTest, AppendsToWhatIsThere) {
  fs::create_directories(data_dir());
  // Written by the parent before EXPECT_EXIT; the child's SetUp does not remove it.
  std::ofstream(data_dir() / "service.log", std::ios::binary) << "old\n";
  EXPECT_EXIT({ write_log("bridge", "new"); std::exit(0); }, ::testing::ExitedWithCode(0), "");
  // The old line is kept as it was and the new record comes after it.
  EXPECT_THAT(read_text(data_dir() / "service.log"), FullyMatches("old\n\\[[0-9]+\\] \\[bridge\\] new\n"));
}

TEST_F(LogTest, TwoProcessesKeepWholeLines) {
#ifdef _WIN32
  GTEST_SKIP() << "the writers are forked processes";
#else
  constexpr int kLines = 2000;
  // Two forked writers share one log file, each writing kLines records whose body is 200 copies of
  // its own letter.
  EXPECT_EXIT(
      {
        pid_t kids[2];
        for (int k = 0; k < 2; ++k) {
          kids[k] = fork();
          if (kids[k] == 0) {
            const std::string body(200, static_cast<char>('a' + k));
            for (int i = 0; i < kLines; ++i) write_log("p" + std::to_string(k), std::to_string(i) + body);
            _exit(0);
          }
        }
        for (pid_t kid : kids) waitpid(kid, nullptr, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream in(read_text(data_dir() / "service.log"));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // "[ms] [pK] {i}{200 times the letter of K}"
    ASSERT_THAT(line, FullyMatches("\\[[0-9]+\\] \\[p[01]\\] [0-9]+[ab]+")) << line;
    // tag points at the digit K after "] [p"; tag + 3 skips "K] " to reach the number.
    const size_t tag = line.find("] [p") + 4;
    const char letter = line[tag] == '0' ? 'a' : 'b';
    const size_t number = tag + 3;
    const size_t body = line.find_first_not_of("0123456789", number);
    ASSERT_EQ(line.substr(body), std::string(200, letter)) << line;
    // The key "K:i" names one writer's record; 2 × kLines distinct keys means each record of both
    // writers is there.
    seen.insert(line.substr(tag, 1) + ":" + line.substr(number, body - number));
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
#endif
}

TEST_F(LogTest, FallsBackToTheTempFolderEmptiedFirst) {
  // The data folder cannot be made, so the log goes to the temporary folder, where an earlier file
  // waits.
  set_app_data(through_file());
  std::ofstream(fallback(), std::ios::binary) << "lines of an earlier process\n";
  EXPECT_EXIT({ write_log("bridge", "fallback works"); std::exit(0); }, ::testing::ExitedWithCode(0), "");
  // Only the new record remains: the fallback file is emptied when opened.
  EXPECT_THAT(read_text(fallback()), FullyMatches("\\[[0-9]+\\] \\[bridge\\] fallback works\n"));
}

TEST_F(LogTest, NeitherFileOpensStopsTheProcessWith101) {
  set_app_data(through_file());
#ifdef _WIN32
  const std::string error = "\\(os error 3\\)";  // the path is not found
#else
  // The failed fallback open is reported with the system's text and its error number.
  const std::string error = "Not a directory \\(os error 20\\)";
#endif
  EXPECT_EXIT(
      {
        set_temp(through_file());  // in the child alone: GoogleTest on Windows needs its own
        install_panic_handler();
        std::exit(run_main_guarded([] {
          write_log("tray", "service v1.6.2 starting (tray mode)");
          return 0;
        }));
      },
      ::testing::ExitedWithCode(101),
      "thread 'main' panicked at .*log\\.cpp:" OMBRIX_RE_DIGITS ":\nfallback log: .*" + error);
  // The fallback path runs through a file too, so nothing could be created there.
  EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(LogTest, RunFlagHoldsThePidAlone) {
  EXPECT_EXIT(
      {
        touch_run_flag();
        std::ofstream(root_ / "pid") << platform::current_process_id();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // run.flag holds exactly the text the same child wrote as its pid, with nothing added.
  EXPECT_EQ(read_text(data_dir() / "run.flag"), read_text(root_ / "pid"));
  EXPECT_THAT(read_text(data_dir() / "service.log"), HasSubstr("] [runflag] touched (allow tray-resident)\n"));
}

TEST_F(LogTest, RunFlagUnwritableStillLogs) {
  // run.flag cannot be opened as a file, yet the child still exits 0 and the record is written.
  fs::create_directories(data_dir() / "run.flag");  // a folder where the file should be
  EXPECT_EXIT({ touch_run_flag(); std::exit(0); }, ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(read_text(data_dir() / "service.log"), HasSubstr("[runflag] touched (allow tray-resident)"));
}

// The next line holds the call to fatal, so the log's "PANIC at file:line" can be matched exactly.
const int kFatalLine = __LINE__ + 1;
[[noreturn]] void give_up() { fatal("error while running ombrix service: no display"); }

TEST_F(LogTest, FatalOnTheMainThreadLogsAndEnds101) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        std::exit(run_main_guarded([]() -> int { give_up(); }));
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked at .*log_test\\.cpp:" OMBRIX_RE_DIGITS ":\nerror while running");
  // The log names this file and the fatal line, followed by the message.
  EXPECT_THAT(read_text(data_dir() / "service.log"),
              HasSubstr(std::string("] [panic] PANIC at ") + __FILE__ + ":" + std::to_string(kFatalLine) +
                        ": error while running ombrix service: no display\n"));
}

TEST_F(LogTest, FatalInAThreadEndsOnlyThatThread) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        std::thread([] {
          set_thread_name("watchdog");
          // run_guarded returns false when the body ended in fatal; the thread then goes on and
          // logs "thread ended".
          bool ok = run_guarded([] { fatal("probe failed"); });
          write_log("watchdog", ok ? "went on" : "thread ended");
        }).join();
        std::thread([] { run_guarded([] { throw 42; }); }).join();
        write_log("tray", "main goes on");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "thread 'watchdog' panicked at .*\nprobe failed\nthread '<unnamed>' panicked:\nunknown panic");
  const std::string log = read_text(data_dir() / "service.log");
  EXPECT_THAT(log, HasSubstr(": probe failed\n"));
  EXPECT_THAT(log, HasSubstr("[panic] PANIC: unknown panic\n"));
  EXPECT_THAT(log, HasSubstr("[watchdog] thread ended\n"));
  EXPECT_THAT(log, HasSubstr("[tray] main goes on\n"));
}

TEST_F(LogTest, WhatEscapesIsLoggedAndEnds101) {
  // The exception escapes a plain std::thread with no run_guarded around it, so the whole process
  // ends with 101 after logging it.
  EXPECT_EXIT(
      {
        install_panic_handler();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "escaped");
  EXPECT_THAT(read_text(data_dir() / "service.log"), HasSubstr("[panic] PANIC: escaped\n"));
}
