// Loads the desktop shell's modules from the executable's folder with dlopen.
#include "platform/shell_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mutex>

#include "platform/system.h"
#include "platform/window_channel.h"

namespace platform {
namespace {

// Whether the file open on `fd` holds `needle` (read through once, never loaded).
bool file_holds(int fd, std::string_view needle) {
  std::string window;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    window.append(buf, static_cast<size_t>(n));
    if (window.find(needle) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
  }
}

// The address of `symbol` in the module `file_name` of the program's folder, loading the module
// when it is not loaded yet (modules are never unloaded); else the reason as a text. Only a module
// of this very build is loaded: one that does not carry its identity (the program was updated
// since this process started, say) is refused before anything of it runs.
std::variant<void*, std::string> find_module_symbol(const char* file_name, const char* symbol) {
  auto exe = current_exe_path();
  if (!exe) return std::string("the program's own path is unknown");
  const std::string path = (exe->parent_path() / file_name).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": cannot open shared object file: " + std::strerror(errno);
  const std::string_view identity(kBuildIdentity, std::strlen(kBuildIdentity) + 1);  // with its end
  if (!file_holds(fd, identity)) {
    ::close(fd);
    return path + ": a module of another build of the program (it was updated since this copy started), not loaded";
  }
  // The very file checked, whatever its name holds meanwhile. Every symbol is bound now, so a
  // module that does not fit fails here with the linker's text instead of at its first call.
  void* module = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!module) {
    const char* why = ::dlerror();
    return std::string(why ? why : "cannot load " + path);
  }
  void* address = ::dlsym(module, symbol);
  if (!address) return path + ": not a module of this build (no " + symbol + ")";
  return address;
}

}  // namespace

std::variant<const ShellBackend*, std::string> load_shell_backend() {
  static std::once_flag once;
  static std::variant<const ShellBackend*, std::string> result;
  std::call_once(once, [] {
    auto found = find_module_symbol(kShellModuleName, "ombrix_shell_backend");
    if (auto* error = std::get_if<std::string>(&found)) {
      result = *error;
      return;
    }
    using Entry = const ShellBackend* (*)();
    const ShellBackend* backend = reinterpret_cast<Entry>(std::get<void*>(found))();
    if (!backend || backend->interface_version != ShellBackend::kInterfaceVersion || !backend->claim_main_thread ||
        !backend->make_shell || !backend->decode_png || !backend->make_toast_sink)
      result = std::string(kShellModuleName) + ": not a module of this build (interface)";
    else
      result = backend;
  });
  return result;
}

int run_window_process(StreamHandle channel_end, int& argc, char** argv, const AssetReader& read_asset) {
  WindowChannel channel(std::move(channel_end));
  auto found = find_module_symbol(kWindowModuleName, "ombrix_window_process");
  if (auto* error = std::get_if<std::string>(&found)) {
    send_failed(channel, *error, std::chrono::seconds(5));
    return 1;
  }
  return reinterpret_cast<WindowProcessEntry>(std::get<void*>(found))(&channel, &argc, argv, &read_asset);
}

}  // namespace platform
