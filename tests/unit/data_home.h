// A private data folder for unit tests that make the service write its files: APPDATA and
// LOCALAPPDATA point into a fresh temporary folder while the object lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

class DataHome {
 public:
  DataHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("ombrix-unit-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "appdata");
    std::filesystem::create_directories(root_ / "localappdata");
    saved_appdata_ = get("APPDATA");
    saved_local_ = get("LOCALAPPDATA");
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "localappdata").c_str(), 1);
  }
  ~DataHome() {
    restore("APPDATA", saved_appdata_);
    restore("LOCALAPPDATA", saved_local_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "appdata" / "ombrix" / "service"; }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_appdata_, saved_local_;
};
