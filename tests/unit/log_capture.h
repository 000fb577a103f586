// What code writes to the service log, each record as "[tag] message" without its time. The log is
// opened once per process:
// - records_logged_by runs the code in a fresh child process (a death test in the "threadsafe"
//   style re-executes the test binary up to that point) whose data folder is named after the test,
//   and the parent reads that log afterwards: for code whose records depend on how the log opens;
// - LogTail reads what this process writes from now on through the descriptor it holds, wherever
//   the log was opened (that folder may be gone by now): for checks inside a running test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/text.h"
#include "core/log.h"
#include "remove_tree.h"
#include "test_env.h"

inline std::vector<std::string> records_logged_by(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path appdata = utf8_path(test_env::get("OMBRIX_UNIT_PRIVATE_HOME").value_or("")) / "logged" /
                                        (std::string(info->test_suite_name()) + "." + info->name());
  if (!::testing::internal::InDeathTestChild()) remove_tree(appdata);
  EXPECT_EXIT(
      {
        test_env::set("APPDATA", path_utf8(appdata));
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(appdata / "ombrix" / "service" / "service.log", std::ios::binary);
  std::vector<std::string> records;
  for (std::string line; std::getline(in, line);) {
    auto end_of_time = line.find("] ");
    records.push_back(end_of_time == std::string::npos ? line : line.substr(end_of_time + 2));
  }
  return records;
}

class LogTail {
 public:
  LogTail() : start_(read().size()) {}
  // The lines written since the object was made.
  std::string text() const {
    std::string all = read();
    return all.size() >= start_ ? all.substr(start_) : all;
  }
  // Those lines as "[tag] message", without their time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (size_t space = line.find("] "); line.starts_with("[") && space != std::string::npos) line.erase(0, space + 2);
      out.push_back(std::move(line));
      at = end + 1;
    }
    return out;
  }

 private:
  // Linux names a removed file "… (deleted)".
  static bool is_log(const std::string& path) {
    for (const char* name : {"/service.log", "\\service.log", "/ombrix-service.log", "\\ombrix-service.log"})
      if (path.find(name) != std::string::npos) return true;
    return false;
  }
  // The path of the log file this process holds open.
  static std::filesystem::path open_log() {
    write_log("test", "log tail");  // opens the log if nothing has yet
#ifdef _WIN32
    // Handles are small multiples of 4: each one that is a file on disk is asked for its path.
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
      const HANDLE h = reinterpret_cast<HANDLE>(value);
      if (GetFileType(h) != FILE_TYPE_DISK) continue;
      wchar_t buf[1024];
      const DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0 || n >= 1024) continue;
      const std::filesystem::path path(std::wstring(buf, n));
      if (is_log(path_utf8(path))) return path;
    }
#else
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && is_log(target)) return entry.path();
    }
#endif
    return {};
  }
  static std::string read() {
    static const std::filesystem::path log = open_log();
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t start_;
};
