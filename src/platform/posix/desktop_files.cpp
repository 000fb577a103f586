// Names of the service's files in the Linux desktop's per-user folders, and their writing rules.
#include "platform/desktop_files.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/system.h"

namespace platform {

// The id is appended as given, without checks. For example, "x" gives {data
// home}/applications/x.desktop.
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

// Creates the folders before the file is replaced. A path without a parent skips that step, and a
// folder error returns its text without touching the file.
std::optional<std::string> write_desktop_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return os_error_text(ec.value());
  return replace_file(path, bytes);
}

// The missing data folder is checked before the empty icon, so it is the fault reported when both
// hold.
std::optional<std::string> write_desktop_icon(std::string_view app_id, std::span<const uint8_t> png) {
  auto path = desktop_icon_path(app_id);
  if (!path) return std::string("no desktop data folder (neither XDG_DATA_HOME nor HOME)");
  if (png.empty()) return std::string("the embedded icon has no 32-pixel PNG entry");
  // The PNG bytes are passed as chars, unchanged.
  return write_desktop_file(*path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// Validating UTF-8 first means the loop below only meets bytes of well-formed text. Bytes of 0x80
// and above pass unchanged.
std::optional<std::string> desktop_string_value(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string out;
  // One extra byte covers the leading blank growing into "\s". For example, "  a" becomes "\s a",
  // because only the first blank needs the escape.
  out.reserve(text.size() + 1);
  // Readers drop the blanks before a value, so a leading one is written as its escape.
  if (text.starts_with(' ')) {
    out += "\\s";
    text.remove_prefix(1);
  }
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Any other byte below 0x20, and DEL (0x7f), makes the whole value refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
  }
  return out;
}

// Keys are written as given, without escaping. For example, {{"Name","X"},{"Icon",nullopt}} gives
// "[Desktop Entry]\nType=Application\nName=X\n".
std::string desktop_entry_text(std::initializer_list<DesktopField> fields) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  for (const auto& [key, value] : fields)
    if (value) text.append(key).append("=").append(*value).append("\n");
  return text;
}

// Reads line by line, dropping a trailing carriage return. Each group header switches in_group,
// and the first matching key in the group wins. Because '=' must follow the key and blanks,
// "NameX=" and "Name[de]=" do not match "Name".
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  while (!text.empty()) {
    // Without another line feed, the rest of the text is the last line.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // For the last line, end+1 would pass the end, so the step is clamped.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    std::string value;
    for (size_t i = 0; i < rest.size(); ++i) {
      // A backslash at the very end of the value is kept as a literal character.
      if (rest[i] != '\\' || i + 1 == rest.size()) {
        value += rest[i];
        continue;
      }
      switch (rest[++i]) {
        case 's': value += ' '; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        // Unknown escapes are kept as written, so "\;" stays "\;".
        default: value.append({'\\', rest[i]});
      }
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> desktop_icon_value(std::string_view app_id) {
  auto icon = desktop_icon_path(app_id);
  if (!icon) return std::nullopt;
  return desktop_string_value(icon->string());
}

// Exec quoting is applied first and string escaping afterwards. For example, /x$y% becomes
// "/x\$y%%", which the entry then holds as "/x\\$y%%".
std::optional<std::string> desktop_exec_value(std::string_view program) {
  if (program.empty()) return std::nullopt;
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return desktop_string_value(quoted);
}

}  // namespace platform
