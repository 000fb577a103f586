#include "config.h"
#include "log.h"
std::filesystem::path get_config_path() { return get_data_dir() / "config.json"; }
Config load_config() { return {}; }
std::string encode_config(const Config&) { return "{}"; }
std::optional<std::string> save_config(const Config&) { return std::string("not built"); }
