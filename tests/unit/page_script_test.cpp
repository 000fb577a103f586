// The content types of the embedded assets that both settings windows serve.
#include "platform/page_script.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Matching ignores case, as "/INDEX.HTM" and "/a/b/Logo.PNG" show. An empty path and "/html",
// which has no dot before its last word, fall back to application/octet-stream, as does an unknown
// ending such as ".tar".
TEST(PageScript, AssetContentTypeGoesByTheEndingInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},     {"/INDEX.HTM", "text/html"},      {"/app.mjs", "text/javascript"},
      {"/logo.png", "image/png"},       {"/a/b/Logo.PNG", "image/png"},   {"/style.css", "text/css"},
      {"/font.woff2", "font/woff2"},    {"/data.json", "application/json"},
      {"/archive.tar", "application/octet-stream"}, {"", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_STREQ(platform::asset_content_type(path), type) << path;
}

}  // namespace
