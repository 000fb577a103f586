// Where the Linux desktop reads the files that make the service's registrations take effect: the
// notification identity (a hidden desktop entry and its icon), launchers and autostart entries.
#pragma once

#include <filesystem>
#include <optional>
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

// A string value of a desktop entry that reads back as `text`: backslash, line feed, tab and
// carriage return written as \\, \n, \t and \r, a leading blank as \s.
std::string desktop_entry_value(std::string_view text);
// One argument of an Exec= key that reads back as `arg`, whatever it holds: between double
// quotation marks, with ", `, $ and \ escaped by a backslash and % doubled, then written as a
// string value (so a literal backslash becomes four of them, a dollar sign \\$).
std::string desktop_exec_arg(std::string_view arg);

}  // namespace platform
