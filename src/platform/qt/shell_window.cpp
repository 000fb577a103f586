#include "platform/qt/shell_window.h"

namespace platform::qt {

struct WindowHost::Impl {
  std::span<const EmbeddedAsset> assets;
  CommandHandler commands;
};

void prepare_web_engine() {}

WindowHost::WindowHost(std::span<const EmbeddedAsset> assets, CommandHandler commands)
    : impl_(std::make_unique<Impl>(Impl{assets, std::move(commands)})) {}
WindowHost::~WindowHost() = default;
bool WindowHost::has(const std::string&) { return false; }
std::optional<std::string> WindowHost::show(const std::string& label) { return "no window " + label; }
std::optional<std::string> WindowHost::focus(const std::string& label) { return "no window " + label; }
std::optional<std::string> WindowHost::create(const WindowSpec&) { return std::string("web view not available"); }

}  // namespace platform::qt
