// The rules of the page's script bridge, the same for every shell backend: which calls of
// `window.__OMBRIX__.core.invoke` reach the program's commands, and the answer of a refused one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

// A fresh random key for one start of the shell (32 lower-case hexadecimal digits). Every call a
// page makes carries it; it is never stored or logged.
std::string make_invoke_key();

using platform::PageRespond;

// `respond` wrapped so that only the first answer goes through, whichever thread gives it.
PageRespond answer_once(PageRespond respond);

// Answers one call from a page through `respond`, exactly once (at once for a refused call; later, from any
// thread, for a command that answers later). In this order:
// - a key other than `expected_key`: rejected with "invalid invoke key";
// - a name of the shell's own functions or plugins ("plugin:..."): rejected with
//   "{command} not allowed: no permission is granted to pages" (pages are granted none);
// - arguments that are not a JSON object: rejected with
//   "invalid args for command `{command}`: expected an object";
// - otherwise the call goes to `commands`; when it reports the name as not handled (or there is
//   no handler), rejected with platform::command_not_found_text ("Command {command} not found"). A handler that throws has its error
//   logged as a panic and the call rejected with "command {command} failed: {the error's text}";
//   the program carries on.
void handle_page_call(const platform::CommandHandler& commands, std::string_view expected_key,
                      std::string_view key, const std::string& command, std::string_view args_json,
                      PageRespond respond);
