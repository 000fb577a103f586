// What this test process writes to its service log from now on. The log is opened once per
// process, in whatever data folder was current at the first line (that folder may be gone by now),
// so it is read back through the descriptor the process holds.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log.h"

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
  static std::filesystem::path open_log() {
    write_log("test", "log tail");  // opens the log if nothing has yet
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && (target.find("/service.log") != std::string::npos ||
                  target.find("/ombrix-service.log") != std::string::npos))
        return entry.path();
    }
    return {};
  }
  static std::string read() {
    static const std::filesystem::path log = open_log();
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t start_;
};
