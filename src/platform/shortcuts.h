// The program's two launchers, one in the user's menu of applications and one on the desktop, made
// once per user by the shortcut step of the start-up.
//
// On Windows the job runs `program` with `args` (PowerShell with a script that makes the two .lnk
// files): no window, input from the null device, output and error read and dropped, waited for
// without a time-out; it succeeded when the exit code is 0.
//
// POSIX backend (posix/shortcuts.cpp): writes "{name}.desktop", a freedesktop desktop entry
// starting `exe` without arguments, described by `comment`, filed under Utility, with the icon of
// `icon_app_id` (desktop_icon_path, written from `icon_png`), into {data home}/applications (created when missing) and into
// the desktop folder that `xdg-user-dir DESKTOP` names (else ~/Desktop; it is not created).
// `program` and `args` are not used. It succeeded when the menu's file was written and the desktop
// folder either does not exist (many desktops have none: there is no launcher to put there) or
// took its file; an existing file of that name is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ShortcutJob {
  std::filesystem::path exe;      // what both launchers start
  std::string name;               // the launchers' name
  std::string comment;            // their one-line description
  std::string icon_app_id;        // whose desktop icon they show
  std::span<const uint8_t> icon_png;  // that icon: the product's 32-pixel PNG
  std::string program;            // the Windows command
  std::vector<std::string> args;
};

// Makes the launchers; true when they were made as above. Blocks until done.
bool run_shortcut_script(const ShortcutJob& job);

}  // namespace platform
