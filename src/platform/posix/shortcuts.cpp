// The launchers on the Linux desktop: two freedesktop desktop entries.
#include "platform/shortcuts.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/desktop_files.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "platform/system.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// What `xdg-user-dir DESKTOP` prints (its last line feed removed), when it runs and names an
// absolute folder.
std::optional<fs::path> xdg_desktop_dir() {
  auto program = find_program("xdg-user-dir");
  if (!program) return std::nullopt;
  SpawnOptions options;
  options.program = *program;
  options.args = {"DESKTOP"};
  options.in = StdStream::Null;
  options.out = StdStream::Pipe;
  options.err = StdStream::Null;
  auto [child, error] = spawn(options);
  if (!child) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ReadResult r = child->out.read(buf, sizeof buf);
    if (r.kind != ReadResult::Kind::Data) break;
    if (out.size() < 64 * 1024) out.append(buf, r.bytes);
  }
  child->out.close();
  WaitResult waited = child->wait();
  if (!waited.ok || waited.exit_code != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || out.find('\n') != std::string::npos || out.front() != '/') return std::nullopt;
  return fs::path(out);
}

std::optional<fs::path> desktop_dir() {
  if (auto dir = xdg_desktop_dir()) return dir;
  auto home = env_var("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return fs::path(*home) / "Desktop";
}

// nullopt when the path or the name cannot be written into an entry.
std::optional<std::string> launcher_text(const ShortcutJob& job) {
  auto name = desktop_string_value(job.name);
  auto comment = desktop_string_value(job.comment);
  auto exec = desktop_exec_value(job.exe.string());
  if (!name || !comment || !exec) return std::nullopt;
  return desktop_entry_text({{"Name", *name},
                             {"Comment", *comment},
                             {"Exec", *exec},
                             {"Icon", desktop_icon_value(job.icon_app_id)},
                             {"Terminal", "false"},
                             {"Categories", "Utility;"}});
}

}  // namespace

bool run_shortcut_script(const ShortcutJob& job) {
  const auto text = launcher_text(job);
  if (!text) return false;
  const std::string file_name = job.name + ".desktop";
  // The icon the launchers name; without it they still start the program.
  (void)write_desktop_icon(job.icon_app_id, job.icon_png);

  bool menu_done = false;
  if (auto data = desktop_data_home()) menu_done = !write_desktop_file(*data / "applications" / file_name, *text);

  // No desktop folder: nothing to put there. One that is there but does not take the file fails.
  bool desktop_done = true;
  std::error_code ec;
  auto desktop = desktop_dir();
  if (desktop && fs::status(*desktop, ec).type() != fs::file_type::not_found) {
    desktop_done = false;
    if (fs::is_directory(*desktop, ec) && !replace_file(*desktop / file_name, *text)) {
      // A launcher on the desktop is started only when it may be executed.
      fs::permissions(*desktop / file_name, fs::perms::owner_exec, fs::perm_options::add, ec);
      desktop_done = !ec;
    }
  }
  return menu_done && desktop_done;
}

}  // namespace platform
