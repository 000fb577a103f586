// config.json: the user's settings.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system.h"

struct Config {
  std::optional<bool> auto_start;              // "autoStart"
  std::optional<std::string> default_browser;  // "defaultBrowser"
  std::optional<std::string> agent_script;     // "agentScript"
};

std::filesystem::path get_config_path();

// Reads config.json afresh; every problem gives all fields absent. Never logs.
Config load_config();

// load_config for a reader that asks again and again (the tray's status line), kept in AppState:
// config.json is read again only when its stamp (which file, its size, its modification time)
// changed since the last read; otherwise the settings of that read. Any thread.
class ConfigCache {
 public:
  Config current();

 private:
  std::mutex mutex_;
  std::optional<platform::FileStamp> last_stamp_;
  bool read_once_ = false;
  Config last_;
};

// The written form: pretty, keys in declaration order, absent fields left out, "{}" when empty.
std::string encode_config(const Config& config);

// Writes config.json whole through a temporary file and a rename. Returns the error text on failure
// (the file is then as it was); a record whose text is above what load_config reads is not written.
std::optional<std::string> save_config(const Config& config);
