#include "platform/process.h"
namespace platform {
std::pair<std::optional<SpawnedProcess>, std::string> spawn(const SpawnOptions&) { return {std::nullopt, "not built"}; }
WaitResult wait_process(int) { return {}; }
std::optional<std::filesystem::path> find_program(const std::string&) { return std::nullopt; }
bool open_url(const std::string&) { return false; }
}
