// The current user's registry kept in one JSON file under the local app-data folder:
//   { "<key path>": { "<value name>": "<text>", ... }, ... }
// Every change reads the file, changes it and writes it whole through a temporary file and a
// rename, all under an exclusive lock on a lock file beside it, so processes never lose each
// other's changes and a reader never sees half a file.
//
// A few values are also files of the Linux desktop (see "Mirrors" below): setting one writes its
// file first (a failure leaves the value as it was), reading one reports it missing when its file
// is gone, deleting one removes its file.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop_files.h"
#include "platform/system.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr long kRegBadPath = 161;   // ERROR_BAD_PATHNAME
constexpr long kRegCantRead = 1012;  // ERROR_CANTREAD
constexpr long kRegCantWrite = 1013;  // ERROR_CANTWRITE
constexpr long kRegCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT
constexpr long kRegInvalidData = 13;  // ERROR_INVALID_DATA

constexpr std::string_view kBuiltInKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

long status_of_errno(int err, long otherwise) {
  if (err == EACCES || err == EPERM || err == EROFS) return kRegAccessDenied;
  return otherwise;
}

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same(std::string_view a, std::string_view b) { return a.size() == b.size() && fold(a) == fold(b); }

// Every prefix of a key path that ends at a backslash, and the path itself.
std::vector<std::string> key_and_parents(std::string_view key) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] == '\\') out.emplace_back(key.substr(0, i));
  out.emplace_back(key);
  return out;
}

bool valid_key_path(std::string_view key) {
  if (key.empty() || key.front() == '\\' || key.back() == '\\') return false;
  return key.find("\\\\") == std::string_view::npos;
}

bool is_built_in(std::string_view key) {
  for (const auto& k : key_and_parents(kBuiltInKey))
    if (same(k, key)) return true;
  return false;
}

// ---- Mirrors: values whose meaning on this desktop is a file ---------------------------------

constexpr std::string_view kChromeHostKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ombrix.service";
constexpr std::string_view kEdgeHostKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ombrix.service";
constexpr std::string_view kHostFileName = "com.ombrix.service.json";
constexpr std::string_view kRunValue = "ombrix-service";
constexpr std::string_view kToastKey = "Software\\Classes\\AppUserModelID\\cn.zelvo.mcp";
constexpr std::string_view kToastAppId = "cn.zelvo.mcp";
// A host manifest is a few hundred bytes; this is far above any real one.
constexpr uint64_t kMaxManifestBytes = 1024 * 1024;

long status_of_write_error(const std::optional<std::string>& error) { return error ? kRegCantWrite : kRegSuccess; }

// The browser's own copy of the host manifest that the value names.
long write_host_manifest(std::string_view manifest_path, const fs::path& file) {
  auto bytes = platform::read_file(fs::path(std::string(manifest_path)), kMaxManifestBytes);
  if (!bytes) return kRegCantRead;
  return status_of_write_error(write_desktop_file(file, *bytes));
}

std::optional<fs::path> host_file(size_t browser) {
  auto roots = browser_profile_roots();
  if (roots.size() <= browser) return std::nullopt;
  return roots[browser] / "NativeMessagingHosts" / std::string(kHostFileName);
}

// The program of a Run value: the text between its enclosing quotation marks, or all of it.
std::string_view run_program(std::string_view data) {
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') return data.substr(1, data.size() - 2);
  return data;
}

// An autostart entry that starts the program the Run value names at the next login.
long write_autostart_entry(std::string_view data, const fs::path& file) {
  auto exec = desktop_exec_value(run_program(data));
  if (!exec) return kRegInvalidData;
  const std::string text = desktop_entry_text({{"Name", std::string(kRunValue)}, {"Exec", *exec}});
  return status_of_write_error(write_desktop_file(file, text));
}

std::optional<fs::path> autostart_file() {
  auto config = desktop_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(kRunValue) + ".desktop");
}

// The hidden entry that gives the notifications of the application id their name and icon.
long write_toast_entry(std::string_view display_name, const fs::path& file) {
  auto name = desktop_string_value(display_name);
  if (!name) return kRegInvalidData;
  std::optional<std::string> exec;
  if (auto exe = current_exe_path()) exec = desktop_exec_value(exe->string());
  const std::string text = desktop_entry_text(
      {{"Name", *name}, {"NoDisplay", "true"}, {"Icon", desktop_icon_value(kToastAppId)}, {"Exec", exec}});
  return status_of_write_error(write_desktop_file(file, text));
}

long write_toast_icon(std::string_view, const fs::path&) {
  return status_of_write_error(write_desktop_icon(kToastAppId));
}

struct Mirror {
  std::string_view key;
  std::string_view name;
  std::optional<fs::path> (*file)();
  long (*write)(std::string_view value, const fs::path& file);
};

const Mirror kMirrors[] = {
    {kChromeHostKey, "", [] { return host_file(0); }, write_host_manifest},
    {kEdgeHostKey, "", [] { return host_file(1); }, write_host_manifest},
    {kBuiltInKey, kRunValue, autostart_file, write_autostart_entry},
    {kToastKey, "DisplayName", [] { return desktop_entry_path(kToastAppId); }, write_toast_entry},
    {kToastKey, "IconUri", [] { return desktop_icon_path(kToastAppId); }, write_toast_icon},
};

// The mirror of a value and the path of its file; nullopt when the value has none here.
std::optional<std::pair<const Mirror*, fs::path>> mirror_of(std::string_view key, std::string_view name) {
  for (const auto& m : kMirrors) {
    if (!same(m.key, key) || !same(m.name, name)) continue;
    auto file = m.file();
    if (!file) return std::nullopt;
    return std::make_pair(&m, *file);
  }
  return std::nullopt;
}

bool file_gone(const fs::path& file) {
  std::error_code ec;
  return !fs::exists(file, ec);
}

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(fs::path store) : store_(std::move(store)) {}

  long create_key(std::string_view key) override {
    if (!valid_key_path(key)) return kRegBadPath;
    return change([&](json& doc) {
      for (const auto& k : key_and_parents(key))
        if (!find_key(doc, k) && !is_built_in(k)) doc[k] = json::object();
      return kRegSuccess;
    });
  }

  long open_key(std::string_view key) override {
    if (!valid_key_path(key)) return kRegBadPath;
    return read([&](json& doc) { return key_exists(doc, key) ? kRegSuccess : kRegNotFound; });
  }

  long set_string(std::string_view key, std::string_view name, std::string_view value) override {
    if (!valid_key_path(key)) return kRegBadPath;
    return change([&](json& doc) {
      json* values = find_key(doc, key);
      if (!values) {
        if (!is_built_in(key)) return kRegNotFound;
        values = &(doc[std::string(key)] = json::object());
      }
      if (auto mirror = mirror_of(key, name))
        if (long s = mirror->first->write(value, mirror->second)) return s;
      if (auto* existing = find_value(*values, name))
        *existing = std::string(value);
      else
        (*values)[std::string(name)] = std::string(value);
      return kRegSuccess;
    });
  }

  long query_string(std::string_view key, std::string_view name, std::string& value) override {
    if (!valid_key_path(key)) return kRegBadPath;
    return read([&](json& doc) {
      json* values = find_key(doc, key);
      if (!values) return kRegNotFound;
      json* v = find_value(*values, name);
      if (!v) return kRegNotFound;
      if (auto mirror = mirror_of(key, name); mirror && file_gone(mirror->second)) return kRegNotFound;
      value = v->get<std::string>();
      return kRegSuccess;
    });
  }

  long delete_value(std::string_view key, std::string_view name) override {
    if (!valid_key_path(key)) return kRegBadPath;
    return change([&](json& doc) {
      if (auto mirror = mirror_of(key, name)) {
        std::error_code ec;
        fs::remove(mirror->second, ec);
        if (ec) return status_of_errno(ec.value(), kRegCantWrite);
      }
      json* values = find_key(doc, key);
      if (!values) return kRegNotFound;
      for (auto it = values->begin(); it != values->end(); ++it) {
        if (same(it.key(), name)) {
          values->erase(it);
          return kRegSuccess;
        }
      }
      return kRegNotFound;
    });
  }

 private:
  static json* find_key(json& doc, std::string_view key) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (same(it.key(), key)) return &it.value();
    return nullptr;
  }
  static json* find_value(json& values, std::string_view name) {
    for (auto it = values.begin(); it != values.end(); ++it)
      if (same(it.key(), name)) return &it.value();
    return nullptr;
  }
  static bool key_exists(json& doc, std::string_view key) { return find_key(doc, key) || is_built_in(key); }

  // Holds an exclusive lock on the lock file for its lifetime.
  class Lock {
   public:
    explicit Lock(const fs::path& path) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        error_ = errno;
        return;
      }
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return;
      }
    }
    ~Lock() {
      if (fd_ >= 0) ::close(fd_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    int error() const { return error_; }

   private:
    int fd_ = -1;
    int error_ = 0;
  };

  fs::path lock_path() const { return store_.string() + ".lock"; }

  // Loads the store: a missing file is an empty registry.
  long load(json& doc) const {
    std::error_code ec;
    if (!fs::exists(store_, ec)) {
      doc = json::object();
      return kRegSuccess;
    }
    // Read without blocking, only when a regular file, up to the cap: a FIFO or a device reads as
    // a store that cannot be read.
    errno = 0;
    std::optional<std::string> text = platform::read_file(store_);
    if (!text) return status_of_errno(errno, kRegCantRead);
    doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return kRegCorrupt;
    for (auto& [key, values] : doc.items()) {
      (void)key;
      if (!values.is_object()) return kRegCorrupt;
      for (auto& [name, v] : values.items()) {
        (void)name;
        if (!v.is_string()) return kRegCorrupt;
      }
    }
    return kRegSuccess;
  }

  long store(const json& doc) const {
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (int err = platform::replace_file_errno(store_, text)) return status_of_errno(err, kRegCantWrite);
    return kRegSuccess;
  }

  long prepare() const {
    if (auto ec = platform::create_private_directories(store_.parent_path()))
      return status_of_errno(ec.value(), kRegCantWrite);
    return kRegSuccess;
  }

  long read(const std::function<long(json&)>& body) const {
    if (long s = prepare()) return s;
    Lock lock(lock_path());
    if (lock.error()) return status_of_errno(lock.error(), kRegCantRead);
    json doc;
    if (long s = load(doc)) return s;
    return body(doc);
  }

  long change(const std::function<long(json&)>& body) const {
    if (long s = prepare()) return s;
    Lock lock(lock_path());
    if (lock.error()) return status_of_errno(lock.error(), kRegCantWrite);
    json doc;
    if (long s = load(doc)) return s;
    json before = doc;
    if (long s = body(doc)) return s;
    if (doc == before) return kRegSuccess;
    return store(doc);
  }

  fs::path store_;
};

}  // namespace

std::shared_ptr<Registry> open_file_registry(const std::filesystem::path& store) {
  return std::make_shared<FileRegistry>(store);
}

std::shared_ptr<Registry> current_user_registry() {
  std::filesystem::path base = local_app_data_dir().value_or(std::filesystem::path("."));
  return open_file_registry(base / "ombrix" / "registry.json");
}

}  // namespace platform
