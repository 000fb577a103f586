// Temporary files beside a target, between the portable half of the file operations (temp_files.cpp)
// and each backend: their names ("{name}.{pid}.{n}{suffix}", the suffix ".tmp" unless a caller
// names its own) and what a backend gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::temp_names {

inline constexpr std::string_view kSuffix = ".tmp";

// What is added to the target's name for temporary file `n` of process `pid`.
inline std::string suffix(unsigned long long pid, unsigned long long n, std::string_view ending = kSuffix) {
  return "." + std::to_string(pid) + "." + std::to_string(n) + std::string(ending);
}

// The process id in a temporary file name of `target_name`, if `name` is one.
inline std::optional<long> pid_of(const std::string& target_name, const std::string& name,
                                  std::string_view ending = kSuffix) {
  if (name.size() <= target_name.size() + ending.size() || !name.starts_with(target_name + ".") ||
      !name.ends_with(ending))
    return std::nullopt;
  std::string_view middle(name);
  middle.remove_prefix(target_name.size() + 1);
  middle.remove_suffix(ending.size());
  auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
  for (size_t i = 0; i < middle.size(); ++i)
    if (i != dot && (middle[i] < '0' || middle[i] > '9')) return std::nullopt;
  if (dot > 9) return std::nullopt;  // no process id is that long
  return std::stol(std::string(middle.substr(0, dot)));
}

}  // namespace platform::temp_names

namespace platform {

// Whether a process with this id still runs (another user's counts): each backend's own.
bool process_runs(long pid);

}  // namespace platform
