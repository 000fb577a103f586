// Names of the service's files in the Linux desktop's per-user folders.
#include "platform/desktop_files.h"

#include <string>

namespace platform {

std::optional<std::filesystem::path> desktop_entry_path(std::string_view app_id) {
  auto data = desktop_data_home();
  if (!data) return std::nullopt;
  return *data / "applications" / (std::string(app_id) + ".desktop");
}

std::optional<std::filesystem::path> desktop_icon_path(std::string_view app_id) {
  auto data = desktop_data_home();
  if (!data) return std::nullopt;
  return *data / "icons" / "hicolor" / "32x32" / "apps" / (std::string(app_id) + ".png");
}

std::string desktop_entry_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return desktop_entry_value(quoted);
}

}  // namespace platform
