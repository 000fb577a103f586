#include "config.h"

#include <system_error>

#include "json.h"
#include "log.h"
#include "platform/system.h"
#include "text.h"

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

namespace {

std::string quote_text(const std::string& text) {
  // Texts come from JSON or the settings page and are UTF-8; a stray byte is replaced, not lost.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode_config(const Config& config) {
  std::vector<std::string> lines;
  if (config.auto_start) lines.push_back(std::string("  \"autoStart\": ") + (*config.auto_start ? "true" : "false"));
  if (config.default_browser) lines.push_back("  \"defaultBrowser\": " + quote_text(*config.default_browser));
  if (config.agent_script) lines.push_back("  \"agentScript\": " + quote_text(*config.agent_script));
  if (lines.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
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
