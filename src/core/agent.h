// The core agent supervisor and the --mcp relay: `node` running the agent script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"

inline constexpr uint64_t kAgentNoScriptWaitMs = 60000;
inline constexpr uint64_t kAgentPausesSec[] = {1, 3, 10, 30};

// The places the agent script is looked for, in order: OMBRIX_AGENT_SCRIPT, agentScript of
// config.json, agent/ombrix-agent.mjs beside our executable, the build's development path.
std::vector<std::filesystem::path> agent_script_candidates();
// The first candidate that is an existing file (links followed; folders do not count).
std::optional<std::filesystem::path> find_agent_script();

// Runs the agent script under `node` on our own standard streams and waits for it: its exit code
// (128 + the signal when it was killed), or 1 when no script is found or node cannot be started
// or waited for.
int run_mcp_relay();
// The supervisor: keeps one core agent running, with the pauses below between starts.
[[noreturn]] void run_core_agent();
void run_core_agent_thread();  // thread body of "core-agent-guard"

// "Some(n)" or "None" (no exit code: waiting failed, or the child was killed by a signal).
std::string format_exit_code(std::optional<int> code);

// The pause after `count` pauses since the counter was last reset: 1, 3, 10, then 30 s.
uint64_t agent_pause_seconds(uint64_t count);

// OMBRIX_AGENT_HOST and OMBRIX_AGENT_DEVICE_NAME for the child, from our own values.
std::vector<std::pair<std::string, std::string>> core_agent_env();
std::vector<std::pair<std::string, std::string>> relay_agent_env(const std::optional<std::string>& own_host,
                                                                 const std::optional<std::string>& own_device);

// The script path as node's one argument: a relative path that starts with '-' gets "./" in
// front so node cannot take it for an option.
std::string agent_script_argument(const std::filesystem::path& script);

// Splits a pipe's stream into lines (each with its line feed, the last one possibly without)
// through an 8 KiB buffer and hands each to `on_line`; stops at the end of the stream, a read
// error or a line that is not valid UTF-8.
void read_agent_lines(const std::function<platform::ReadResult(char*, size_t)>& read,
                      const std::function<void(std::string&&)>& on_line);
// A stderr line as it is logged: without its line feed and then one carriage return.
std::string strip_agent_line(std::string line);

// The supervisor loop with its script lookup replaceable (tests); never returns normally.
[[noreturn]] void run_core_agent_with(const std::function<std::optional<std::filesystem::path>()>& find_script);
