// Names of the temporary files that whole-file replacement writes beside its target
// ("{name}.{pid}.{n}.tmp"), shared by the backends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::temp_names {

inline constexpr std::string_view kSuffix = ".tmp";

// The suffix added to the target's name for temporary file `n` of process `pid`.
inline std::string suffix(unsigned long long pid, unsigned long long n) {
  return "." + std::to_string(pid) + "." + std::to_string(n) + std::string(kSuffix);
}

// The process id in a temporary file name of `target_name`, if `name` is one.
inline std::optional<long> pid_of(const std::string& target_name, const std::string& name) {
  if (name.size() <= target_name.size() + kSuffix.size() || !name.starts_with(target_name + ".") ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view middle(name);
  middle.remove_prefix(target_name.size() + 1);
  middle.remove_suffix(kSuffix.size());
  auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
  for (size_t i = 0; i < middle.size(); ++i)
    if (i != dot && (middle[i] < '0' || middle[i] > '9')) return std::nullopt;
  if (dot > 9) return std::nullopt;  // no process id is that long
  return std::stol(std::string(middle.substr(0, dot)));
}

}  // namespace platform::temp_names
