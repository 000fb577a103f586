// The portable half of whole-file replacement: temporary names, staging and committing, and the
// removal of temporary files that killed processes left; each backend writes and renames.
#include "platform/temp_files.h"

#include <atomic>
#include <utility>

#include "base/text.h"
#include "platform/system.h"

namespace platform {

std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view suffix) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp = target;
  tmp += utf8_path(temp_names::suffix(current_process_id(), counter++, suffix));
  return tmp;
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile::~StagedFile() {
  std::error_code ec;
  if (!temp_.empty()) std::filesystem::remove(temp_, ec);
}

int replace_file_errno(const std::filesystem::path& path, std::string_view bytes) {
  auto staged = StagedFile::write(path, bytes);
  if (auto* err = std::get_if<int>(&staged)) return *err;
  return std::get<StagedFile>(staged).commit();
}

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  if (int err = replace_file_errno(path, bytes)) return os_error_text(err);
  return std::nullopt;
}

void remove_stale_temp_files(const std::filesystem::path& path, std::string_view suffix) {
  const std::string target_name = path_utf8(path.filename());
  const long own = static_cast<long>(current_process_id());
  std::error_code ec;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = temp_names::pid_of(target_name, path_utf8(it->path().filename()), suffix);
    if (!pid || (*pid != own && process_runs(*pid))) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

}  // namespace platform
