// A private data folder for unit tests that make the service write its files: APPDATA and
// LOCALAPPDATA point into a fresh temporary folder while the object lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/text.h"
#include "remove_tree.h"
#include "temp_folder.h"
#include "test_env.h"

class DataHome {
 public:
  DataHome() {
    root_ = test_folders::make_temp_folder("ombrix-unit-");
    std::filesystem::create_directories(root_ / "appdata");
    std::filesystem::create_directories(root_ / "localappdata");
    saved_appdata_ = test_env::get("APPDATA");
    saved_local_ = test_env::get("LOCALAPPDATA");
    test_env::set("APPDATA", path_utf8(root_ / "appdata"));
    test_env::set("LOCALAPPDATA", path_utf8(root_ / "localappdata"));
  }
  ~DataHome() {
    test_env::set("APPDATA", saved_appdata_);
    test_env::set("LOCALAPPDATA", saved_local_);
    remove_tree(root_);
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "appdata" / "ombrix" / "service"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_appdata_, saved_local_;
};
