// The core agent supervisor and the --mcp relay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

std::optional<std::filesystem::path> find_agent_script();
int run_mcp_relay();
[[noreturn]] void run_core_agent();
void run_core_agent_thread();  // thread body of "core-agent-guard"
std::string format_exit_code(std::optional<int> code);
