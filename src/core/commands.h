// The settings window's seven commands and their dispatcher.
//
// The page calls them through window.__OMBRIX__.core.invoke(name, args); each call ends in exactly
// one answer, a JSON result or a rejection whose value is a text:
//
//   cmd_get_config     {}                                       {"autoStart":b[,"defaultBrowser":s][,"agentScript":s]}
//   cmd_set_config     {defaultBrowser?: s|null, agentScript?: s|null}   the same, read back after saving
//   cmd_set_autostart  {on: b}                                  true / false (the Run value written / removed)
//   cmd_selftest       {}                                       "已派出，请留意完成通知"
//   cmd_list_browsers  {}                                       {"browsers":[{"browser","buildStamp",
//                                                               "extensionVersion","idleMin","lastSeenMs",
//                                                               "name","online"}, ...]}, newest hello first
//   cmd_check_update   {}                                       {"current":"1.6.2","latest":s|null,
//                                                               "upToDate":b,"url":s|null}, up to ~20 s later
//   cmd_open_url       {url: s}                                 null (opened only when it begins "https://")
//
// Rejections:
// - a name that is none of these (case matters): dispatch_command returns false and the shell
//   rejects with "Command {name} not found";
// - a required argument missing: "command {name} missing required key {key}"; an argument of the
//   wrong JSON type: "invalid args `{key}` for command `{name}`: {the JSON reader's fault}"; nothing
//   runs then. Keys a command does not take are ignored; null is the same as absent for optional ones;
// - cmd_selftest, cmd_check_update: "插件不在线：先打开浏览器里的Zelvo插件" when no extension holds the
//   plugin channel, else the channel's own text ("no available capacity", "channel closed");
//   cmd_check_update also "检查超时：当前浏览器里的插件版本可能过旧，或网络不畅。稍后再试" when no newer service
//   check came back within 40 looks 500 ms apart;
// - anything that goes wrong inside a command (an exception included): "command {name} failed:
//   {what}", logged as a panic line. The service carries on.
// cmd_set_config, cmd_set_autostart, cmd_get_config and cmd_list_browsers never reject on their own:
// a failed save is logged and answered with what config.json still holds; a Run value that cannot
// be set answers false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.h"
#include "core/runtime.h"
#include "core/state.h"
#include "platform/shell.h"

namespace platform {
class Registrations;
class UrlOpener;
}  // namespace platform

// What the commands reach.
struct CommandEnv {
  AppStateHandle state;
  asio::any_io_executor executor;                 // runs cmd_check_update
  std::shared_ptr<platform::Registrations> registrations;  // autostart
  std::shared_ptr<platform::UrlOpener> opener;    // cmd_open_url
  TaskSleep wait = sleep_on_timer;                // the update check's pause between two looks
};

inline constexpr int kUpdateLooks = 40;
inline constexpr uint64_t kUpdateLookIntervalMs = 500;

// Called by the shell on the main thread for every page command. True when the name is one of the
// seven (the call is then answered by it: at once, or for cmd_check_update later from a worker
// thread); false leaves the call untouched. Never throws.
bool dispatch_command(const CommandEnv& env, platform::CommandCall call);

