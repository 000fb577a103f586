// send_to_plugin: an envelope queued on the plugin channel.
#include "core/plugin_channel.h"

#include "base/line_queue.h"

std::optional<std::string> send_to_plugin(AppState& state, const Envelope& env) {
  // The pointer is copied out of plugin_tx, so the queue stays alive for this push even if the
  // slot is cleared or replaced meanwhile.
  std::shared_ptr<LineQueue> queue = state.plugin_tx.with([](std::shared_ptr<LineQueue>& slot) { return slot; });
  if (!queue) return std::string("plugin_offline");
  auto error = queue->try_push(encode_envelope(env));
  if (!error) return std::nullopt;
  return std::string(*error == LineQueue::PushError::Closed ? "channel closed" : "no available capacity");
}
