// What a piece of code writes to the service log. The log is opened once per process, so the code
// runs in a fresh child process (a death test in the "threadsafe" style re-executes the test
// binary up to that point) whose data folder is a folder named after the test, and the parent
// reads that log afterwards. Each record comes back as "[tag] message", without its time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> records_logged_by(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path appdata = std::filesystem::path(std::getenv("OMBRIX_UNIT_PRIVATE_HOME")) / "logged" /
                                        (std::string(info->test_suite_name()) + "." + info->name());
  if (!::testing::internal::InDeathTestChild()) std::filesystem::remove_all(appdata);
  EXPECT_EXIT(
      {
        ::setenv("APPDATA", appdata.c_str(), 1);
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
