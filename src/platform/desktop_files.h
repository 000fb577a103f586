// Where the Linux desktop reads the files that make the service's registrations take effect: the
// notification identity (a hidden desktop entry and its icon), launchers and autostart entries;
// and the rules those files are written and read by. (The browsers' profiles: browsers.h.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// $XDG_CONFIG_HOME when it is set (valid UTF-8) and absolute, else ~/.config; nullopt without either.
std::optional<std::filesystem::path> desktop_config_home();
// $XDG_DATA_HOME when it is set (valid UTF-8) and absolute, else ~/.local/share; nullopt without either.
std::optional<std::filesystem::path> desktop_data_home();

// The desktop entry that names an application id: {data home}/applications/{id}.desktop.
std::optional<std::filesystem::path> desktop_entry_path(std::string_view app_id);
// Its icon, a 32-pixel PNG: {data home}/icons/hicolor/32x32/apps/{id}.png.
std::optional<std::filesystem::path> desktop_icon_path(std::string_view app_id);

// Writes `bytes` whole (a temporary file and a rename) to `path`, creating missing folders.
// nullopt on success, else the fault's os_error_text.
std::optional<std::string> write_desktop_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `png`, the product's colour icon (a 32-pixel PNG file), to desktop_icon_path(app_id) as
// above. nullopt on success, else the fault's text (also for an empty `png`).
std::optional<std::string> write_desktop_icon(std::string_view app_id, std::span<const uint8_t> png);

// A desktop-entry string value: backslash, line feed, tab, carriage return and a leading blank
// (\s, since readers drop the blanks before a value) escaped; nullopt for text that no entry can
// hold (other control characters, invalid UTF-8).
std::optional<std::string> desktop_string_value(std::string_view text);
// One "key=value" line of a desktop entry, its value already written as the entry holds it
// (escaped); a field without a value is left out.
struct DesktopField {
  std::string_view key;
  std::optional<std::string> value;
};
// An application's desktop entry: "[Desktop Entry]" and "Type=Application", then each field that
// has a value, in the order given, one line each.
std::string desktop_entry_text(std::initializer_list<DesktopField> fields);
// The Icon value that names desktop_icon_path(app_id); nullopt without a data folder or for a
// path that desktop_string_value refuses.
std::optional<std::string> desktop_icon_value(std::string_view app_id);

// The value of `key` in the [Desktop Entry] group of an entry's text, its escapes (\s, \n, \t,
// \r, \\) undone; nullopt when the group has no such key.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// The Exec value that starts `program` with no arguments: the path in double quotes with '"',
// '`', '$' and '\' escaped, '%' doubled, then escaped as a string value. nullopt for an empty
// path or one that desktop_string_value refuses.
std::optional<std::string> desktop_exec_value(std::string_view program);

}  // namespace platform
