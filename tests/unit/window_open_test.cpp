// The window channel's "open" message both ways, on every platform.
#include "platform/window_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Fills every field the message carries, including a non-ASCII title and an icon, so a round trip
// through writing and reading touches all of them.
platform::WindowOpen sample_open() {
  platform::WindowOpen open;
  open.window = {.label = "main", .page = "index.html", .title = "Zelvo MCP · 设置", .inner_width = 360,
                 .inner_height = 460, .resizable = false, .centered = true};
  open.key = "0123456789abcdef0123456789abcdef";
  open.app_name = "Zelvo MCP";
  open.app_version = "1.2.3";
  open.app_id = "zelvo-mcp";
  // One by two pixels at four bytes each gives the eight bytes listed; the case that erases one of
  // them depends on this count.
  open.icon = platform::RgbaImage{.width = 1, .height = 2, .pixels = {0, 1, 2, 3, 250, 251, 252, 255}};
  return open;
}

}  // namespace

// The icon is optional, so its absence must survive writing and reading just as its presence does.
TEST(WindowOpenMessage, ReadsBackWhatWasWritten) {
  const auto open = sample_open();
  EXPECT_EQ(platform::read_open_message(platform::open_message(open)), open);
  auto without_icon = open;
  without_icon.icon.reset();
  EXPECT_EQ(platform::read_open_message(platform::open_message(without_icon)), without_icon);
}

// Each case spoils one field of an otherwise valid message, and reading must refuse it; the case
// name is printed on failure.
TEST(WindowOpenMessage, RefusesWhatCannotBeShown) {
  const nlohmann::json good = platform::open_message(sample_open());
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> cases = {
      {"another type", [](auto& m) { m["type"] = "show"; }},
      {"no key", [](auto& m) { m.erase("key"); }},
      {"zero width", [](auto& m) { m["window"]["width"] = 0; }},
      {"width as text", [](auto& m) { m["window"]["width"] = "360"; }},
      {"no title", [](auto& m) { m["window"].erase("title"); }},
      {"app not an object", [](auto& m) { m["app"] = "Zelvo"; }},
      {"icon short of pixels", [](auto& m) { m["icon"]["pixels"].erase(0); }},
      {"icon byte over 255", [](auto& m) { m["icon"]["pixels"][0] = 256; }},
      {"icon not an object", [](auto& m) { m["icon"] = nullptr; }},
  };
  for (const auto& [name, spoil] : cases) {
    // A fresh copy each time keeps the spoils from piling up, so each refusal is due to its own
    // change alone.
    nlohmann::json message = good;
    spoil(message);
    EXPECT_EQ(platform::read_open_message(message), std::nullopt) << name;
  }
}
