// Loads the desktop shell's modules from the executable's folder with dlopen.
#include "platform/shell_backend.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/system.h"
#include "platform/window_channel.h"

namespace platform {
namespace {

// The address of `symbol` in the module `file_name` of the executable's folder, loading the module
// when it is not loaded yet (modules are never unloaded); else the reason as a text.
std::variant<void*, std::string> find_module_symbol(const char* file_name, const char* symbol) {
  auto exe = current_exe_path();
  if (!exe) return std::string("the program's own path is unknown");
  const std::string path = (exe->parent_path() / file_name).string();
  // Every symbol is bound now, so a module that does not fit fails here with the linker's text
  // instead of at its first call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
