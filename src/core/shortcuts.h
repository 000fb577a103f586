// Start-menu and desktop shortcuts, made once per user at the first start of the resident service.
//
// The marker shortcuts.done in the data folder (content "1") records that the attempt was made,
// successful or not: while anything of that name exists, nothing is tried again. Without our own
// executable's path (or one that is not UTF-8) or the roaming app-data folder, nothing is tried,
// nothing marked and nothing logged. Otherwise the launchers are made (platform/shortcuts.h), the
// marker is written and the outcome is logged under `shortcuts`.
//
// The Windows command: powershell -NoProfile -WindowStyle Hidden -Command {script}, the script
// making "Zelvo MCP.lnk" at {appdata}\Microsoft\Windows\Start Menu\Programs and on the desktop,
// each pointing at the executable; the paths sit inside single-quoted PowerShell strings, with
// every single quote PowerShell knows (' ‘ ’ ‚ ‛) doubled.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shortcuts.h"

inline constexpr const char* kShortcutsMarkerName = "shortcuts.done";

// The text with ' U+2018 U+2019 U+201A U+201B each written twice.
std::string double_single_quotes(std::string_view text);
// The whole job for the executable and the roaming app-data folder.
platform::ShortcutJob shortcut_job(const std::filesystem::path& exe, std::string_view appdata);

// The shortcut thread's body: the attempt as described above, with `make` doing the launchers.
void create_shortcuts(const std::function<bool(const platform::ShortcutJob&)>& make);
// The same with the platform's launchers.
void create_shortcuts();
