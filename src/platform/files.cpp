// The portable steps of making private folders and writing whole files (platform/system.h); each
// backend makes one folder and writes one file.
#include "platform/system.h"

#include <utility>

#include "platform/backend.h"

namespace platform {

std::error_code create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) return {};
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path)
    if (auto error = create_private_directories(parent)) return error;
  if (auto made = backend::make_private_directory(path)) return *made;
  if (std::filesystem::is_directory(path, ec)) return {};  // made meanwhile
  return backend::not_a_directory();                        // a file stands where a folder should be
}

std::variant<StagedFile, int> StagedFile::write(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = temp_path_beside(target);
  if (int err = backend::write_whole_file(tmp, bytes, true)) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return err;
  }
  return StagedFile(target, std::move(tmp));
}

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (int err = backend::write_whole_file(path, bytes, false)) return os_error_text(err);
  return std::nullopt;
}

}  // namespace platform
