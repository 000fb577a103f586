// The settings window's seven commands and their dispatcher.
#include "core/commands.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/autostart.h"
#include "core/envelope.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/pagebridge.h"
#include "core/plugin_channel.h"
#include "core/task_kinds.h"
#include "platform/process.h"

using Respond = platform::PageRespond;

namespace {

// Resolves the call with the config answer: compact, keys in the order autoStart (always, false
// when unknown), defaultBrowser, agentScript, absent fields left out.
void respond_with_config(const Respond& respond, const Config& config) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["autoStart"] = config.auto_start.value_or(false);
  if (config.default_browser) answer["defaultBrowser"] = *config.default_browser;
  if (config.agent_script) answer["agentScript"] = *config.agent_script;
  respond(true, std::move(answer));
}

constexpr const char* kPluginOfflineText = "插件不在线：先打开浏览器里的Zelvo插件";
constexpr const char* kUpdateTimeoutText = "检查超时：当前浏览器里的插件版本可能过旧，或网络不畅。稍后再试";
constexpr const char* kSelftestDispatchedText = "已派出，请留意完成通知";

// A bad argument: the call is rejected with this text before the command does anything.
struct ArgumentError {
  std::string text;
};

// The argument's value read with the strict reader as T.
// Arguments are texts and booleans: an array or an object is refused at its first token whatever it
// holds, so only its kind is handed to the reader (writing out a deeply nested one would recurse).
template <class T>
T read_arg(const platform::CommandCall& call, const std::string& key, const nlohmann::json& value) {
  const nlohmann::json& kind = value.is_array()    ? nlohmann::json::array()
                               : value.is_object() ? nlohmann::json::object()
                                                   : value;
  const std::string text = json::compact(kind, json::Invalid::replace);
  json::Cursor cursor(text);
  T out{};
  if (!json::read_value(cursor, out) || !cursor.finish())
    throw ArgumentError{"invalid args `" + key + "` for command `" + call.command + "`: " + cursor.error()};
  return out;
}

// nullopt when the key is absent or null.
template <class T>
std::optional<T> optional_arg(const platform::CommandCall& call, const std::string& key) {
  if (!call.args.is_object()) return std::nullopt;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  return read_arg<T>(call, key, *it);
}

template <class T>
T required_arg(const platform::CommandCall& call, const std::string& key) {
  auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || it == call.args.end())
    throw ArgumentError{"command " + call.command + " missing required key " + key};
  return read_arg<T>(call, key, *it);
}

// Logs what went wrong in a command and rejects its call; the service carries on.
void reject_failed(const std::string& command, const Respond& respond, const std::exception_ptr& error) {
  log_panic(error);
  respond(false, "command " + command + " failed: " + exception_text(error));
}

// ---- the commands ----------------------------------------------------------------------------

void cmd_get_config(const CommandEnv& env, const Respond& respond) {
  respond_with_config(respond, load_config_with_autostart(*env.registrations));
}

// An empty or blank text removes the field; any other text is kept exactly as given.
void apply_text(std::optional<std::string>& field, const std::optional<std::string>& given) {
  if (!given) return;
  if (trim_unicode_whitespace(*given).empty())
    field.reset();
  else
    field = *given;
}

void cmd_set_config(const CommandEnv& env, const platform::CommandCall& call, const Respond& respond) {
  auto default_browser = optional_arg<std::string>(call, "defaultBrowser");
  auto agent_script = optional_arg<std::string>(call, "agentScript");
  Config config = load_config();
  apply_text(config.default_browser, default_browser);
  apply_text(config.agent_script, agent_script);
  if (auto error = save_config(config)) write_log("config", "save failed: " + *error);
  respond_with_config(respond, load_config_with_autostart(*env.registrations));
}

void cmd_set_autostart(const CommandEnv& env, const platform::CommandCall& call, const Respond& respond) {
  const bool on = required_arg<bool>(call, "on");
  respond(true, set_autostart_value(*env.registrations, on));
}

// Queues a task.dispatch of `kind` for the extension; the error text of the channel when it cannot.
std::optional<std::string> dispatch_task(AppState& state, const std::string& kind, std::string_view id_suffix,
                                         nlohmann::json payload) {
  return send_to_plugin(state, make_task_dispatch(kind, id_suffix, std::move(payload)));
}

std::string dispatch_error_text(const std::string& error) {
  return error == "plugin_offline" ? kPluginOfflineText : error;
}

void cmd_selftest(const CommandEnv& env, const Respond& respond) {
  if (auto error = dispatch_task(*env.state, std::string(kSelfTestKind), kSelfTestIdSuffix, {{"hint", "链路自测"}})) {
    write_log("task", "dispatch failed: " + *error);
    respond(false, dispatch_error_text(*error));
    return;
  }
  write_log("task", "dispatched test.ping");
  respond(true, kSelftestDispatchedText);
}

// One entry of the browser list.
nlohmann::json browser_list_entry(const BrowserInfo& info, uint64_t now, const std::vector<std::string>& online) {
  const uint64_t idle_min = info.last_seen_ms > now ? 0 : (now - info.last_seen_ms) / 60'000;
  return {{"browser", info.browser},
          {"buildStamp", info.build_stamp},
          {"extensionVersion", info.extension_version},
          {"idleMin", idle_min},
          {"lastSeenMs", info.last_seen_ms},
          {"name", capitalize_first(info.browser)},
          {"online", std::find(online.begin(), online.end(), info.browser) != online.end()}};
}

void cmd_list_browsers(const CommandEnv& env, const Respond& respond) {
  const uint64_t now = get_now_ms();
  const std::vector<std::string> online = list_online_browsers(*env.state);
  nlohmann::json entries = env.state->registry.with([&](const auto& registry) {
    std::vector<const BrowserInfo*> infos;
    for (const auto& [name, info] : registry) infos.push_back(&info);
    // Newest hello first.
    std::stable_sort(infos.begin(), infos.end(),
                     [](const BrowserInfo* a, const BrowserInfo* b) { return b->last_seen_ms < a->last_seen_ms; });
    nlohmann::json out = nlohmann::json::array();
    for (const BrowserInfo* info : infos) out.push_back(browser_list_entry(*info, now, online));
    return out;
  });
  respond(true, nlohmann::json{{"browsers", std::move(entries)}});
}

nlohmann::ordered_json update_check_result(const std::optional<SvcUpdate>& found) {
  nlohmann::ordered_json result;
  result["current"] = kAppVersion;
  result["latest"] = found ? nlohmann::ordered_json(found->version) : nlohmann::ordered_json(nullptr);
  result["upToDate"] = !found;
  result["url"] = found ? nlohmann::ordered_json(found->url) : nlohmann::ordered_json(nullptr);
  return result;
}

// Dispatches a service version check and waits, sleeping between looks, for a check recorded
// after the dispatch: any such record answers, whichever dispatch it came from.
asio::awaitable<void> check_update_task(AppStateHandle state, TaskSleep wait, Respond respond) {
  if (auto error = dispatch_task(*state, std::string(kServiceVersionCheckKind), kServiceVersionCheckIdSuffix, nlohmann::json::object())) {
    write_log("version", "dispatch failed: " + *error);
    respond(false, dispatch_error_text(*error));
    co_return;
  }
  write_log("version", "dispatched svc.version.check (manual)");
  const uint64_t dispatched_ms = get_now_ms();
  for (int look = 0; look < kUpdateLooks; ++look) {
    co_await wait(kUpdateLookIntervalMs);
    SvcCheck check = state->svc_check.with([](const SvcCheck& c) { return c; });
    if (check.checked_ms > dispatched_ms) {
      respond(true, update_check_result(check.found));
      co_return;
    }
  }
  respond(false, kUpdateTimeoutText);
}

void cmd_check_update(const CommandEnv& env, const Respond& respond) {
  asio::co_spawn(env.executor, check_update_task(env.state, env.wait, respond),
                 [respond](const std::exception_ptr& error) {
                   if (error) reject_failed("cmd_check_update", respond, error);
                 });
}

void cmd_open_url(const CommandEnv& env, const platform::CommandCall& call, const Respond& respond) {
  const std::string url = required_arg<std::string>(call, "url");
  // Only an encrypted web link is handed on; the opener gets it as its one argument.
  if (url.starts_with("https://")) (void)env.opener->open(url);
  respond(true, nullptr);
}

}  // namespace


bool dispatch_command(const CommandEnv& env, platform::CommandCall call) {
  enum class Command { GetConfig, SetConfig, SetAutostart, Selftest, ListBrowsers, CheckUpdate, OpenUrl };
  static constexpr std::pair<std::string_view, Command> kCommands[] = {
      {"cmd_get_config", Command::GetConfig},       {"cmd_set_config", Command::SetConfig},
      {"cmd_set_autostart", Command::SetAutostart}, {"cmd_selftest", Command::Selftest},
      {"cmd_list_browsers", Command::ListBrowsers}, {"cmd_check_update", Command::CheckUpdate},
      {"cmd_open_url", Command::OpenUrl},
  };
  const auto* match = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const auto& entry) { return entry.first == call.command; });
  if (match == std::end(kCommands)) return false;

  const Respond respond = answer_once(std::move(call.respond));
  try {
    try {
      switch (match->second) {
        case Command::GetConfig: cmd_get_config(env, respond); break;
        case Command::SetConfig: cmd_set_config(env, call, respond); break;
        case Command::SetAutostart: cmd_set_autostart(env, call, respond); break;
        case Command::Selftest: cmd_selftest(env, respond); break;
        case Command::ListBrowsers: cmd_list_browsers(env, respond); break;
        case Command::CheckUpdate: cmd_check_update(env, respond); break;
        case Command::OpenUrl: cmd_open_url(env, call, respond); break;
      }
    } catch (const ArgumentError& error) {
      respond(false, error.text);
    } catch (...) {
      reject_failed(call.command, respond, std::current_exception());
    }
  } catch (...) {
    // Answering failed as well (out of memory): nothing is left to tell the page; the service goes on.
  }
  return true;
}
