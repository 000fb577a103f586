// Unit tests never write into the real home: before any test runs, the app-data, desktop and
// temporary folders point into a private folder that is removed when the test process ends.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "platform/system.h"
#include "remove_tree.h"
#include "temp_folder.h"
#include "test_env.h"

namespace {

struct PrivateHome {
  std::filesystem::path root;
  uint32_t owner = platform::current_process_id();

  PrivateHome() {
    // A re-executed death-test child keeps the folders its parent set up (and may have changed).
    if (test_env::get("OMBRIX_UNIT_PRIVATE_HOME")) return;
    try {
      root = test_folders::make_temp_folder("ombrix-unit-");
    } catch (const std::runtime_error&) {
      return;
    }
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    for (const char* sub : {"appdata", "localappdata", "config", "data", "tmp", "home"})
      std::filesystem::create_directories(root / sub);
    const auto set = [&](const char* name, const char* sub) { test_env::set(name, path_utf8(root / sub)); };
    set("APPDATA", "appdata");
    set("LOCALAPPDATA", "localappdata");
    set("XDG_CONFIG_HOME", "config");
    set("XDG_DATA_HOME", "data");
    set("HOME", "home");
    set("TMPDIR", "tmp");
    // Where Windows looks for the temporary folder.
    set("TMP", "tmp");
    set("TEMP", "tmp");
    test_env::set("OMBRIX_UNIT_PRIVATE_HOME", path_utf8(root));
  }
  ~PrivateHome() {
    // Death-test children share the folder with their parent: only the owner removes it.
    if (!root.empty() && platform::current_process_id() == owner) remove_tree(root);
  }
};

PrivateHome private_home;

}  // namespace
