// The shortcut step of the first start: the PowerShell script, the marker and the outcome line.
#include "core/shortcuts.h"

#include <optional>
#include <system_error>

#include "base/text.h"
#include "core/appcontext.h"
#include "core/log.h"
#include "core/toast.h"
#include "platform/system.h"

namespace fs = std::filesystem;

// A PowerShell single-quoted string treats each of these quotes as its end unless the quote is
// doubled: O'Brien becomes O''Brien. The curly quotes are matched as whole UTF-8 sequences, so no
// character is split.
std::string double_single_quotes(std::string_view text) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool doubled = false;
    for (std::string_view quote : kQuotes) {
      if (text.substr(i).starts_with(quote)) {
        out.append(quote).append(quote);
        i += quote.size();
        doubled = true;
        break;
      }
    }
    // Any other byte is copied as it is, including the bytes of other multi-byte characters.
    if (!doubled) out += text[i++];
  }
  return out;
}

// "{appdata}\Microsoft\Windows\Start Menu\Programs\Zelvo MCP.lnk".
static std::string start_menu_shortcut_path(std::string_view appdata) {
  return std::string(appdata) + "\\Microsoft\\Windows\\Start Menu\\Programs\\" + kProductName + ".lnk";
}

// The PowerShell script for the two shortcuts.
static std::string shortcut_script(std::string_view start_menu_path, std::string_view exe) {
  const std::string menu = double_single_quotes(start_menu_path);
  const std::string target = double_single_quotes(exe);
  // Makes the Start menu shortcut at the given path and a desktop shortcut in the Desktop folder
  // that PowerShell finds when it runs, both pointing at exe.
  return "$ws=New-Object -ComObject WScript.Shell;$a=$ws.CreateShortcut('" + menu + "');$a.TargetPath='" + target +
         "';$a.Save();$d=[Environment]::GetFolderPath('Desktop');$b=$ws.CreateShortcut((Join-Path $d '" +
         kProductName + ".lnk'));$b.TargetPath='" + target + "';$b.Save()";
}

platform::ShortcutJob shortcut_job(const fs::path& exe, std::string_view appdata) {
  platform::ShortcutJob job;
  job.exe = exe;
  job.name = kProductName;
  job.comment = kProductSubtitle;
  job.icon_app_id = kToastAppId;
  job.icon_png = program_identity().icon_png;
  job.program = "powershell";
  job.args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
              shortcut_script(start_menu_shortcut_path(appdata), path_utf8(exe))};
  return job;
}

void create_shortcuts(const std::function<bool(const platform::ShortcutJob&)>& make) {
  const fs::path marker = get_data_dir() / kShortcutsMarkerName;
  std::error_code ec;
  // Any entry of that name counts, a folder or a link that leads nowhere as well.
  if (fs::symlink_status(marker, ec).type() != fs::file_type::not_found) return;

  const auto exe = platform::current_exe_path();
  // A name that has no UTF-8 spelling cannot go into the script.
  if (!exe || utf8_path(path_utf8(*exe)).native() != exe->native()) return;
  const auto appdata = platform::roaming_app_data_dir();
  if (!appdata) return;

  const bool made = make(shortcut_job(*exe, path_utf8(*appdata)));

  (void)create_data_dir();
  (void)platform::write_file(marker, "1");
  write_log("shortcuts", made ? "created (开始菜单 + 桌面：退出后可双击重开)" : "create failed（不影响运行；重开=到安装目录双击 exe）");
}

// The default form runs the job through platform::run_shortcut_script.
void create_shortcuts() { create_shortcuts(platform::run_shortcut_script); }
