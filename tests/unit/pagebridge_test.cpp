// The page bridge's rules: refused calls, the handler's answer passed on once, the per-start key.
#include "core/pagebridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "matchers.h"

namespace {

// The expected key, 32 lowercase hex characters; the refused cases test near misses of it: one
// character off, a prefix, one character longer, and empty.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// One call of the reply callback: whether the page's promise resolves, and with what value.
struct Answer {
  bool ok;
  nlohmann::ordered_json value;
};

// Runs one call and collects every answer the page would see, and what reached the handler.
struct Call {
  // Every answer the callback produced; the tests check that each call yields exactly one.
  std::vector<Answer> answers;
  // Copies of the calls that reached the handler. An empty vector proves that the bridge refused
  // the call before dispatch.
  std::vector<platform::CommandCall> seen;

  void run(const std::function<bool(platform::CommandCall&)>& body, std::string_view key, const std::string& command,
           std::string_view args) {
    platform::CommandHandler handler;
    // A null body leaves the handler empty, which the bridge must answer as "Command … not found"
    // (see the no_handler case).
    if (body)
      handler = [&](platform::CommandCall call) {
        seen.push_back(call);
        // The body runs on the copy kept in `seen`, so the test inspects exactly what the handler
        // was given.
        return body(seen.back());
      };
    // kKey is the expected key and `key` is what the page sent; the bridge compares the two.
    handle_page_call(handler, kKey, key, command, args,
                     [this](bool ok, nlohmann::ordered_json value) { answers.push_back({ok, std::move(value)}); });
  }
};

// Answering with the arguments themselves lets a test see that they arrived unchanged.
bool echo(platform::CommandCall& call) {
  call.respond(true, call.args);
  return true;
}

// The key check comes first: "plugin:app|version" with a wrong key gets the key error, not the
// permission error. Arguments must be exactly one JSON object, so "{} {}" is refused too.
TEST(PageBridge, RefusedCallsNeverReachTheCommands) {
  struct Case {
    const char* what;
    std::string key;
    std::string command;
    std::string args;
    std::string error;
  } cases[] = {
      {"wrong key", "0123456789abcdef0123456789abcdee", "cmd_get_config", "{}", "invalid invoke key"},
      {"key missing", "", "cmd_get_config", "{}", "invalid invoke key"},
      {"key prefix", "0123456789abcdef", "cmd_get_config", "{}", "invalid invoke key"},
      {"key longer", std::string(kKey) + "0", "cmd_get_config", "{}", "invalid invoke key"},
      {"shell function", kKey, "plugin:notification|notify", "{}",
       "plugin:notification|notify not allowed: no permission is granted to pages"},
      {"shell function, wrong key", "x", "plugin:app|version", "{}", "invalid invoke key"},
      {"number", kKey, "cmd_set_autostart", "5", "invalid args for command `cmd_set_autostart`: expected an object"},
      {"array", kKey, "cmd_set_autostart", "[true]", "invalid args for command `cmd_set_autostart`: expected an object"},
      {"text", kKey, "cmd_open_url", "\"https://a\"", "invalid args for command `cmd_open_url`: expected an object"},
      {"null", kKey, "cmd_get_config", "null", "invalid args for command `cmd_get_config`: expected an object"},
      {"not JSON", kKey, "cmd_get_config", "{", "invalid args for command `cmd_get_config`: expected an object"},
      {"two values", kKey, "cmd_get_config", "{} {}", "invalid args for command `cmd_get_config`: expected an object"},
  };
  for (const auto& c : cases) {
    Call call;
    call.run(echo, c.key, c.command, c.args);
    EXPECT_TRUE(call.seen.empty()) << c.what;
    ASSERT_EQ(call.answers.size(), 1u) << c.what;
    EXPECT_FALSE(call.answers[0].ok) << c.what;
    EXPECT_EQ(call.answers[0].value, c.error) << c.what;
  }
}

TEST(PageBridge, AnObjectWithTheKeyReachesTheCommandAsGiven) {
  Call call;
  call.run(echo, kKey, "cmd_set_config", R"({"defaultBrowser":"<b>\"x\"</b>","n":[1,{}]})");
  ASSERT_EQ(call.seen.size(), 1u);
  EXPECT_EQ(call.seen[0].command, "cmd_set_config");
  ASSERT_EQ(call.answers.size(), 1u);
  EXPECT_TRUE(call.answers[0].ok);
  EXPECT_EQ(call.answers[0].value, nlohmann::ordered_json::parse(R"({"defaultBrowser":"<b>\"x\"</b>","n":[1,{}]})"));
}

// Names are compared exactly: an upper-case name and an empty name are not found.
TEST(PageBridge, UnhandledNamesAreNotFound) {
  for (const char* name : {"cmd_nope", "CMD_GET_CONFIG", ""}) {
    Call call;
    call.run([](platform::CommandCall&) { return false; }, kKey, name, "{}");
    ASSERT_EQ(call.answers.size(), 1u) << name;
    EXPECT_FALSE(call.answers[0].ok);
    EXPECT_EQ(call.answers[0].value, std::string("Command ") + name + " not found");
  }
  Call no_handler;
  no_handler.run(nullptr, kKey, "cmd_get_config", "{}");
  ASSERT_EQ(no_handler.answers.size(), 1u);
  EXPECT_EQ(no_handler.answers[0].value, "Command cmd_get_config not found");
}

// A fatal() error keeps its text in the rejection, while a thrown non-exception value becomes
// "unknown error"; either way the bridge catches it and answers once.
TEST(PageBridge, AFailingCommandRejectsWithItsTextAndTheCallerCarriesOn) {
  Call fatal_call;
  fatal_call.run([](platform::CommandCall&) -> bool { fatal("config exploded"); }, kKey, "cmd_get_config", "{}");
  ASSERT_EQ(fatal_call.answers.size(), 1u);
  EXPECT_FALSE(fatal_call.answers[0].ok);
  EXPECT_EQ(fatal_call.answers[0].value, "command cmd_get_config failed: config exploded");

  Call other;
  other.run([](platform::CommandCall&) -> bool { throw 42; }, kKey, "cmd_get_config", "{}");
  ASSERT_EQ(other.answers.size(), 1u);
  EXPECT_EQ(other.answers[0].value, "command cmd_get_config failed: unknown error");
}

// Once the handler has responded, a second respond, a later throw or a false return does not reach
// the page.
TEST(PageBridge, ThePageSeesOneAnswerPerCall) {
  // Answered, then failed or reported as not handled: the first answer stands alone.
  Call then_throw;
  then_throw.run([](platform::CommandCall& c) -> bool { c.respond(true, 1); fatal("late"); }, kKey, "cmd_x", "{}");
  Call then_unhandled;
  then_unhandled.run([](platform::CommandCall& c) { c.respond(true, 1); c.respond(false, 2); return false; }, kKey,
                     "cmd_x", "{}");
  for (const Call* c : {&then_throw, &then_unhandled}) {
    ASSERT_EQ(c->answers.size(), 1u);
    EXPECT_TRUE(c->answers[0].ok);
    EXPECT_EQ(c->answers[0].value, 1);
  }
}

// FullyMatches uses std::regex, so the {32} count works on every platform.
TEST(PageBridge, KeysAreFreshHexPerStart) {
  const std::string a = make_invoke_key(), b = make_invoke_key();
  EXPECT_THAT(a, FullyMatches("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

}  // namespace
