#include "log.h"
std::filesystem::path get_data_dir() { return "ombrix/service"; }
std::filesystem::path get_run_flag_path() { return get_data_dir() / "run.flag"; }
void write_log(std::string_view, std::string_view) {}
void touch_run_flag() {}
