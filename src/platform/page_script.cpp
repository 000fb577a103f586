// The page side of the settings window's bridge and the content types of the embedded assets.
#include "platform/page_script.h"

#include <utility>

#include "platform/shell.h"

namespace platform {

// The key and the transport body are spliced into the script text as given. The transport body
// sits inside an immediately run function, so its own return statement becomes `post`, and a null
// return stops the script before anything is defined.
std::string page_bridge_script(const std::string& key, std::string_view transport) {
  // LOAD is four random 32-bit words in hex, joined. Ids then run "LOAD-1", "LOAD-2" and so on,
  // and settle ignores any id that is not pending. Arguments that stringify to undefined are sent
  // as "null". The global is non-writable and non-configurable and holds frozen objects, so page
  // scripts cannot replace invoke.
  return R"JS((function () {
  "use strict";
  var KEY = ")JS" + key + R"JS(";
  var pending = new Map();
  var LOAD = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16);
  }).join("");
  var next = 1;
  function settle(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }
  var post = (function () {
)JS" + std::string(transport) + R"JS(
  })();
  if (!post) return;
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = LOAD + "-" + String(next++);
      var json;
      try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      post(id, String(command), json === undefined ? "null" : json, KEY);
    });
  }
  Object.defineProperty(window, ")JS" + std::string(kPageGlobalName) + R"JS(", {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

// Scans the table in order and returns the first ending that matches.
const char* asset_content_type(std::string_view path) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},   {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},
      {".json", "application/json"}, {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
  };
  // Lower-cases ASCII letters only, which is enough because every ending in the table is
  // lower-case ASCII.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [ending, type] : types) {
    // A name shorter than the ending is skipped, so the substr below never starts before the name.
    if (path.size() < ending.size()) continue;
    std::string_view tail = path.substr(path.size() - ending.size());
    bool same = true;
    // Only the name's tail is lowered. For example "App.JS" gives ".JS", which becomes ".js" and
    // yields "text/javascript", while "a.json" has the tail "son" and does not match ".js".
    for (size_t i = 0; i < tail.size() && same; ++i) same = lower(tail[i]) == ending[i];
    if (same) return type;
  }
  return "application/octet-stream";
}

}  // namespace platform
