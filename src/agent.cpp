/*
 * Gives the agent functions fixed results: no script is found, the relay returns 1, and the core
 * agent sleeps forever.
 */
#include "agent.h"
#include <thread>
std::optional<std::filesystem::path> find_agent_script() { return std::nullopt; }
int run_mcp_relay() { return 1; }
void run_core_agent() { for (;;) std::this_thread::sleep_for(std::chrono::hours(1)); }
void run_core_agent_thread() { run_core_agent(); }
// For example, 3 gives "Some(3)" and an empty code gives "None".
std::string format_exit_code(std::optional<int> code) { return code ? "Some(" + std::to_string(*code) + ")" : "None"; }
