// The program lookup order (platform/process.h), the same on every platform: the folder of our own
// executable first, then the system's folders, then PATH; each backend says what a program's file is.
#include "platform/process.h"

#include <utility>

#include "platform/backend.h"

namespace platform {

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const std::filesystem::path file = backend::program_file_name(name);
  std::vector<std::filesystem::path> folders;
  if (auto exe = current_exe_path()) folders.push_back(exe->parent_path());
  for (auto& folder : backend::system_folders()) folders.push_back(std::move(folder));
  for (auto& folder : backend::path_folders()) folders.push_back(std::move(folder));
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / file;
    if (backend::is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform
