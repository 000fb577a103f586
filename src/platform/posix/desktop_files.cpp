// Names of the service's files in the Linux desktop's per-user folders.
#include "platform/desktop_files.h"

#include <string>

namespace platform {

std::optional<std::filesystem::path> desktop_entry_path(std::string_view app_id) {
  auto data = desktop_data_home();
  if (!data) return std::nullopt;
  return *data / "applications" / (std::string(app_id) + ".desktop");
}

std::optional<std::filesystem::path> desktop_icon_path(std::string_view app_id) {
  auto data = desktop_data_home();
  if (!data) return std::nullopt;
  return *data / "icons" / "hicolor" / "32x32" / "apps" / (std::string(app_id) + ".png");
}

}  // namespace platform
