// config.json read forgivingly and written whole in its fixed form.
#include "core/config.h"

#include <mutex>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/system.h"

const json::Record<Config>& json_record(const Config*) {
  static const json::Record<Config> record{
      "Config",
      {json::field("autoStart", &Config::auto_start), json::field("defaultBrowser", &Config::default_browser),
       json::field("agentScript", &Config::agent_script)}};
  return record;
}

std::filesystem::path get_config_path() { return get_data_dir() / "config.json"; }

Config load_config() {
  const auto text = platform::read_file(get_config_path());
  if (!text || !is_valid_utf8(*text)) return {};
  auto read = json::read<Config>(*text);
  if (auto* config = std::get_if<Config>(&read)) return std::move(*config);
  return {};
}

Config ConfigCache::current() {
  // The stamp is taken before the read: a change during the read shows as a new stamp next time.
  std::optional<platform::FileStamp> stamp = platform::file_stamp(get_config_path());
  std::lock_guard lock(mutex_);
  if (!read_once_ || stamp != last_stamp_) {
    last_ = load_config();
    last_stamp_ = stamp;
    read_once_ = true;
  }
  return last_;
}

std::string encode_config(const Config& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.auto_start) doc["autoStart"] = *config.auto_start;
  if (config.default_browser) doc["defaultBrowser"] = *config.default_browser;
  if (config.agent_script) doc["agentScript"] = *config.agent_script;
  // Texts come from JSON or the settings page and are UTF-8; a stray byte is replaced, not lost.
  return json::pretty(doc, json::Invalid::replace);
}

std::optional<std::string> save_config(const Config& config) {
  const std::string text = encode_config(config);
  // A file the reader refuses would read back as no settings at all: the old file is kept instead.
  if (text.size() > platform::kMaxReadBytes)
    return "config.json would hold " + std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(platform::kMaxReadBytes) + " it is read up to";
  (void)create_data_dir();  // a failure shows in the write below
  return platform::replace_file(get_config_path(), text);
}
