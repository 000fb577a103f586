// Entry of the window module: the web engine is set up here, when the first window opens.
#include "platform/qt/window_module.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include "platform/qt/shell_window.h"

namespace platform::qt {
namespace {

class WebWindowSet final : public WindowSet {
 public:
  WebWindowSet(std::span<const EmbeddedAsset> assets, CommandHandler commands) : host_(assets, std::move(commands)) {}
  bool has(const std::string& label) override { return host_.has(label); }
  std::optional<std::string> show(const std::string& label) override { return host_.show(label); }
  std::optional<std::string> focus(const std::string& label) override { return host_.focus(label); }
  std::optional<std::string> create(const WindowSpec& desc) override { return host_.create(desc); }

 private:
  WindowHost host_;
};

}  // namespace
}  // namespace platform::qt

extern "C" __attribute__((visibility("default"))) platform::qt::WindowSet* ombrix_window_set(
    std::span<const platform::EmbeddedAsset> assets, const platform::CommandHandler* commands) {
  using namespace platform::qt;
  // The engine composites the page in software (see the shell's load_windows): a small page needs
  // no GPU, and this keeps the engine's in-process GPU thread and its buffers away.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  prepare_web_engine();
  return new WebWindowSet(assets, *commands);
}
