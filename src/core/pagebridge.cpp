// The rules of the page's script bridge.
#include "core/pagebridge.h"

#include <atomic>
#include <exception>
#include <memory>
#include <random>
#include <variant>

#include "base/json.h"
#include "core/fatal.h"

// Each of the 32 digits takes the low four bits of its own std::random_device draw through % 16,
// and a new device is made on every call.
std::string make_invoke_key() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) key += digits[rd() % 16];
  return key;
}

namespace {

// Compares without an early exit, so the time taken tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early, so keys of equal length are always compared over
  // every byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every differing bit stays set in diff; for "ab" against "ac", 'b' ^ 'c' is 0x01, so diff ends
  // at 1 and the keys differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

PageRespond answer_once(PageRespond respond) {
  // The flag is shared by every copy of the returned function, so copies passed to other threads
  // still let only one answer through.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, respond = std::move(respond)](bool ok, nlohmann::ordered_json value) {
    // exchange sets the flag and returns its old value in one step, so of two racing threads only
    // the one that saw false answers; an empty respond still uses up the one answer.
    if (!answered->exchange(true) && respond) respond(ok, std::move(value));
  };
}

void handle_page_call(const platform::CommandHandler& commands, std::string_view expected_key,
                      std::string_view key, const std::string& command, std::string_view args_json,
                      PageRespond respond_once) {
  // Exactly one answer reaches the page, whatever the handler does after answering.
  const PageRespond respond = answer_once(std::move(respond_once));
  // An empty expected key refuses every call, even one that also carries an empty key.
  if (expected_key.empty() || !same_key(key, expected_key)) return respond(false, "invalid invoke key");
  if (command.starts_with("plugin:"))
    return respond(false, command + " not allowed: no permission is granted to pages");
  auto parsed = json::parse(args_json);
  auto* args = std::get_if<nlohmann::json>(&parsed);
  if (!args || !args->is_object())
    return respond(false, "invalid args for command `" + command + "`: expected an object");
  if (!commands) return respond(false, platform::command_not_found_text(command));

  platform::CommandCall call{command, std::move(*args), respond};
  bool handled = false;
  try {
    handled = commands(std::move(call));
  } catch (...) {
    log_panic(std::current_exception());
    // When the handler answered before throwing, answer_once drops this rejection and the page
    // keeps the first answer.
    return respond(false, "command " + command + " failed: " + exception_text(std::current_exception()));
  }
  // A handler that answered and then returned false keeps its answer, because this not-found text
  // is dropped.
  if (!handled) respond(false, platform::command_not_found_text(command));
}
