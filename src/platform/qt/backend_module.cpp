// Entry of the shell module: what the executable finds with dlsym once it has loaded the module.
#include "platform/qt/notifications.h"
#include "platform/qt/shell_qt.h"
#include "platform/shell_backend.h"

extern "C" __attribute__((visibility("default"))) const platform::ShellBackend* ombrix_shell_backend() {
  static const platform::ShellBackend backend{
      .interface_version = platform::ShellBackend::kInterfaceVersion,
      .claim_main_thread = platform::qt::claim_main_thread,
      .make_shell = platform::qt::make_shell,
      .decode_png = platform::qt::decode_png,
      .make_toast_sink = platform::make_dbus_toast_sink,
  };
  return &backend;
}

// The build the module belongs to: what links the identity into its file, where the loader reads it.
extern "C" __attribute__((visibility("default"))) const char* ombrix_build_identity() { return platform::kBuildIdentity; }
