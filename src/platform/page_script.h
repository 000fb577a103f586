// What both settings windows (the Qt one and the WebView2 one) give their page: the script that
// defines window.__OMBRIX__.core.invoke over the web view's own message channel, and the content
// type of an embedded asset.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The page side of the bridge, to run before any script of the page. `invoke(command, args)`
// returns a promise; each call goes out as (id, command, args as JSON text, `key`) through
// `transport`, a JavaScript function body that runs once at the start: it returns null when the
// page has no channel (the script then defines nothing), else a function post(id, command, args,
// key) that sends one call, and it hands every answer to settle(id, ok, value), which resolves
// (ok) or rejects the call of that id with `value`. Ids name the page load: after a reload, a late
// answer to the page that has gone matches no call of the new one and is dropped.
std::string page_bridge_script(const std::string& key, std::string_view transport);

// The MIME type of an embedded asset by its name's ending (any case); "application/octet-stream"
// for an ending not known.
const char* asset_content_type(std::string_view path);

}  // namespace platform
