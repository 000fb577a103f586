// The window channel's "open" message, written by the service and read by the window process: the
// same on every platform, whichever way the channel is carried.
#include "platform/window_channel.h"

#include <climits>
#include <utility>

#include "base/json.h"

namespace platform {

namespace {

// Only integer JSON numbers in 1..INT_MAX pass. A missing key, a float, a string or zero gives
// nullopt. The value is read as int64_t so the upper bound is checked before narrowing: 3000000000
// is refused rather than wrapped into an int.
std::optional<int> positive_int(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<int64_t>();
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Writes `out` only when json::member yields a value, so a failed read leaves the field untouched.
// The bool lets read_open_message chain every field in one condition.
template <class T>
bool take_member(const nlohmann::json& object, const char* key, T& out) {
  auto value = json::member<T>(object, key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Null unless the key names a JSON object; an array, string or null member counts as absent.
const nlohmann::json* object_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Needs exactly width*height*4 entries, one per RGBA byte, so a 2x3 icon needs 24. The product is
// taken in size_t, and the reserve comes only after that check, so an oversized claim is refused
// before anything is allocated.
std::optional<RgbaImage> read_icon(const nlohmann::json& icon) {
  auto width = positive_int(icon, "width");
  auto height = positive_int(icon, "height");
  auto pixels = icon.find("pixels");
  if (!width || !height || pixels == icon.end() || !pixels->is_array()) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<uint32_t>(*width);
  image.height = static_cast<uint32_t>(*height);
  if (pixels->size() != size_t{image.width} * image.height * 4) return std::nullopt;
  image.pixels.reserve(pixels->size());
  for (const auto& byte : *pixels) {
    // A negative or fractional entry fails is_number_unsigned; one above 255 is refused rather
    // than truncated to a byte.
    if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) return std::nullopt;
    image.pixels.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
  }
  return image;
}

}  // namespace

// The inverse of read_open_message: inner_width and inner_height travel as "width" and "height",
// and "icon" appears only when an icon is set.
nlohmann::json open_message(const WindowOpen& open) {
  const WindowSpec& w = open.window;
  nlohmann::json message = {
      {"type", "open"},
      {"window",
       {{"label", w.label},
        {"page", w.page},
        {"title", w.title},
        {"width", w.inner_width},
        {"height", w.inner_height},
        {"resizable", w.resizable},
        {"centered", w.centered}}},
      {"key", open.key},
      {"app", {{"name", open.app_name}, {"version", open.app_version}, {"id", open.app_id}}},
  };
  if (open.icon)
    message["icon"] = {{"width", open.icon->width}, {"height", open.icon->height}, {"pixels", open.icon->pixels}};
  return message;
}

std::optional<WindowOpen> read_open_message(const nlohmann::json& message) {
  // A missing or non-string "type" fails here too, since the comparison is then not equal to
  // "open".
  if (json::member<std::string>(message, "type") != "open") return std::nullopt;
  const nlohmann::json* window = object_member(message, "window");
  const nlohmann::json* app = object_member(message, "app");
  if (!window || !app) return std::nullopt;
  WindowOpen open;
  WindowSpec& w = open.window;
  auto width = positive_int(*window, "width");
  auto height = positive_int(*window, "height");
  // Every field is required. One missing or mistyped member rejects the whole message rather than
  // leaving a default in place.
  if (!width || !height || !take_member(*window, "label", w.label) || !take_member(*window, "page", w.page) ||
      !take_member(*window, "title", w.title) || !take_member(*window, "resizable", w.resizable) ||
      !take_member(*window, "centered", w.centered) || !take_member(message, "key", open.key) ||
      !take_member(*app, "name", open.app_name) || !take_member(*app, "version", open.app_version) ||
      !take_member(*app, "id", open.app_id))
    return std::nullopt;
  w.inner_width = *width;
  w.inner_height = *height;
  // Only an absent "icon" means no icon. One that is present but not an object, or that holds a
  // bad image, rejects the message.
  if (message.contains("icon")) {
    const nlohmann::json* icon = object_member(message, "icon");
    if (!icon || !(open.icon = read_icon(*icon))) return std::nullopt;
  }
  return open;
}

}  // namespace platform
