// A fresh, empty folder for one test under a temporary folder, on every platform: its name is drawn
// at random and taken only when creating it succeeds, so two tests never share one.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_folders {

// "<parent>/<prefix><random digits>", created here and empty; throws when no name could be taken.
inline std::filesystem::path make_temp_folder(const std::string& prefix,
                                              const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
  std::random_device rd;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = parent / (prefix + std::to_string(rd()) + std::to_string(rd()));
    // create_directory is false (no error) when the name exists already: then draw another.
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  throw std::runtime_error("cannot create a temporary folder in " + parent.string());
}

}  // namespace test_folders
