// What embed_assets generates, for a build without the settings window (Windows): no front-end
// assets and no copy of icons/icon.ico, whose images are the executable's icon resource instead.
// Without assets nothing can be read from them.
#include "core/appcontext.h"

std::span<const platform::EmbeddedAsset> embedded_assets() { return {}; }
std::span<const uint8_t> embedded_icon_ico() { return {}; }
std::optional<std::string> read_embedded_asset(std::span<const platform::EmbeddedAsset>, std::string_view) {
  return std::nullopt;
}
