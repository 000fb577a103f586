// The service's registrations on the Linux desktop: the files the desktop itself reads, and
// nothing else (no store of our own beside them).
#include "platform/registrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/desktop_files.h"
#include "platform/system.h"

namespace platform {

bool same_path_text(std::string_view a, std::string_view b) { return a == b; }

namespace {

namespace fs = std::filesystem;

constexpr long kRegInvalidData = 13;  // ERROR_INVALID_DATA: a text no desktop entry can hold
constexpr long kRegCantRead = 1012;   // ERROR_CANTREAD
constexpr long kRegCantWrite = 1013;  // ERROR_CANTWRITE
constexpr const char* kHostFileName = "com.ombrix.service.json";
// A desktop entry of ours is a few hundred bytes.
constexpr uint64_t kMaxEntryBytes = 64 * 1024;

bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The registry status for a failed look: 2 for what is not there, 5 for what is not allowed.
long read_status(int err) {
  if (err == 0) return kRegSuccess;
  if (err == ENOENT || err == ENOTDIR) return kRegNotFound;
  return denied(err) ? kRegAccessDenied : kRegCantRead;
}

// The registry status for a failed change: 5 for what is not allowed.
long write_status(int err) {
  if (err == 0) return kRegSuccess;
  return denied(err) ? kRegAccessDenied : kRegCantWrite;
}

std::vector<fs::path> host_links(Browser browser) {
  auto config = desktop_config_home();
  if (!config) return {};
  const std::vector<const char*> folders =
      browser == Browser::chrome ? std::vector<const char*>{"google-chrome", "chromium"}
                                 : std::vector<const char*>{"microsoft-edge"};
  std::vector<fs::path> links;
  for (const char* folder : folders) links.push_back(*config / folder / "NativeMessagingHosts" / kHostFileName);
  return links;
}

// 0 when `link` is a symbolic link that leads to the very file `manifest` names.
long check_link(const fs::path& link, const fs::path& manifest) {
  remove_stale_temp_files(link);  // left by a writer killed between the link and its rename
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return read_status(errno);
  if (!S_ISLNK(st.st_mode)) return kRegNotFound;  // a copy, a folder, anything but our link
  struct stat target {}, ours {};
  // A dangling link, or a loop of links.
  if (::stat(link.c_str(), &target) != 0) return denied(errno) ? kRegAccessDenied : kRegNotFound;
  if (::stat(manifest.c_str(), &ours) != 0) return kRegNotFound;
  if (!S_ISREG(target.st_mode) || target.st_dev != ours.st_dev || target.st_ino != ours.st_ino) return kRegNotFound;
  return kRegSuccess;
}

// Makes `link` a symbolic link to `target` through a temporary name and a rename, so a browser
// finds the old or the new link, never none.
long write_link(const fs::path& link, const fs::path& target) {
  if (auto ec = create_private_directories(link.parent_path())) return write_status(ec.value());
  remove_stale_temp_files(link);
  const fs::path tmp = temp_path_beside(link);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return write_status(errno);
  int err = ::rename(tmp.c_str(), link.c_str()) == 0 ? 0 : errno;
  // An empty folder in the link's place is replaced; one with content in it is left alone.
  if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) && ::rmdir(link.c_str()) == 0)
    err = ::rename(tmp.c_str(), link.c_str()) == 0 ? 0 : errno;
  if (err) ::unlink(tmp.c_str());
  return write_status(err);
}

// A desktop entry's text: 2 when there is no regular file of that name.
long read_entry(const fs::path& file, std::string& text) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return read_status(errno);
  if (!S_ISREG(st.st_mode)) return kRegNotFound;
  errno = 0;
  auto bytes = read_file(file, kMaxEntryBytes);
  if (!bytes) return errno ? read_status(errno) : kRegCantRead;
  text = std::move(*bytes);
  return kRegSuccess;
}

long write_entry(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return write_status(ec.value());
  remove_stale_temp_files(file);
  return write_status(replace_file_errno(file, text));
}

std::optional<fs::path> autostart_file() {
  auto config = desktop_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(kRunValueName) + ".desktop");
}

// The program of a Run value: the text between its enclosing quotation marks, or all of it.
std::string_view run_program(std::string_view data) {
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') return data.substr(1, data.size() - 2);
  return data;
}

class DesktopRegistrations final : public Registrations {
 public:
  explicit DesktopRegistrations(ProgramIdentity program) : program_(std::move(program)) {}

  long check_native_host(Browser browser, const fs::path& manifest) override {
    auto links = host_links(browser);
    if (links.empty()) return kRegNotFound;
    for (const auto& link : links)
      if (long status = check_link(link, manifest)) return status;
    return kRegSuccess;
  }

  long write_native_host(Browser browser, const fs::path& manifest) override {
    auto links = host_links(browser);
    if (links.empty()) return kRegNotFound;
    // A relative target would be taken from the link's folder.
    std::error_code ec;
    const fs::path target = fs::absolute(manifest, ec);
    if (ec) return write_status(ec.value());
    long result = kRegSuccess;
    for (const auto& link : links)
      if (long status = write_link(link, target); status && !result) result = status;
    return result;
  }

  long read_autostart(std::string& command) override {
    auto file = autostart_file();
    if (!file) return kRegNotFound;
    std::string text;
    if (long status = read_entry(*file, text)) return status;
    // An entry the session has switched off (what XFCE and LXQt write when the user unchecks it,
    // and GNOME's own switch) is one it will not start. Booleans are the words, compared exactly.
    if (desktop_entry_value(text, "Hidden") == "true" ||
        desktop_entry_value(text, "X-GNOME-Autostart-enabled") == "false")
      return kRegNotFound;
    command = desktop_entry_value(text, "Exec").value_or("");
    return kRegSuccess;
  }

  long write_autostart(std::string_view command) override {
    auto file = autostart_file();
    if (!file) return kRegNotFound;
    auto exec = desktop_exec_value(run_program(command));
    if (!exec) return kRegInvalidData;
    return write_entry(*file, desktop_entry_text({{"Name", desktop_string_value(program_.name)}, {"Exec", *exec}}));
  }

  long remove_autostart() override {
    auto file = autostart_file();
    if (!file) return kRegNotFound;
    struct stat st {};
    if (::lstat(file->c_str(), &st) != 0) return read_status(errno);
    if (S_ISDIR(st.st_mode)) return kRegNotFound;  // no entry the session could start
    return ::unlink(file->c_str()) == 0 ? kRegSuccess : write_status(errno);
  }

  ToastIdentityStatus write_toast_identity(std::string_view display_name,
                                           const std::optional<std::string>& icon_uri) override {
    ToastIdentityStatus status;
    auto entry = desktop_entry_path(kToastAppId);
    if (!entry) {
      status.key = kRegNotFound;
      return status;
    }
    std::error_code ec;
    fs::create_directories(entry->parent_path(), ec);
    if (ec) {
      status.key = write_status(ec.value());
      return status;
    }
    if (auto name = desktop_string_value(display_name)) {
      std::optional<std::string> exec;
      if (auto exe = current_exe_path()) exec = desktop_exec_value(exe->string());
      status.display_name = write_entry(*entry, desktop_entry_text({{"Name", *name},
                                                                    {"NoDisplay", "true"},
                                                                    {"Icon", desktop_icon_value(kToastAppId)},
                                                                    {"Exec", exec}}));
    } else {
      status.display_name = kRegInvalidData;
    }
    // The icon is the product's own; the URI names the program, of which this desktop shows no icon.
    if (icon_uri) status.icon = write_desktop_icon(kToastAppId, program_.icon_png) ? kRegCantWrite : kRegSuccess;
    return status;
  }

  long read_toast_display_name(std::string& name) override {
    auto entry = desktop_entry_path(kToastAppId);
    if (!entry) return kRegNotFound;
    std::string text;
    if (long status = read_entry(*entry, text)) return status;
    auto value = desktop_entry_value(text, "Name");
    if (!value) return kRegNotFound;
    name = std::move(*value);
    return kRegSuccess;
  }

 private:
  ProgramIdentity program_;
};

}  // namespace

std::shared_ptr<Registrations> current_user_registrations(ProgramIdentity program) {
  return std::make_shared<DesktopRegistrations>(std::move(program));
}

}  // namespace platform
