// A fresh temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>

#include "remove_tree.h"
#include "temp_folder.h"

struct TempDir {
  std::filesystem::path path;
  TempDir() : path(test_folders::make_temp_folder("ombrix-unit-")) {}
  ~TempDir() { remove_tree(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};
