// Environment variables set or removed for one test or case, the previous values put back after.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "test_env.h"

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // nullptr removes the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      saved_[name] = test_env::get(name);
    }
    test_env::set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // A path, as UTF-8.
  void set(const char* name, const std::filesystem::path& value) { set(name, path_utf8(value).c_str()); }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      test_env::set(name.c_str(), value);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};
