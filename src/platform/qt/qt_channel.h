// The window process's channel driven by Qt's event loop, on the main thread, for both of its ends.
#pragma once

#include <QMetaObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/window_channel.h"

namespace platform::qt {

// Hands each message to `on_message` as it arrives, writes queued bytes as the socket takes them,
// and calls `on_end` once when the channel has ended (after every message read before). Either
// callback may destroy the pump.
class ChannelPump {
 public:
  using OnMessage = std::function<void(const nlohmann::json&)>;

  ChannelPump(WindowChannel& channel, OnMessage on_message, std::function<void()> on_end)
      : channel_(channel), on_message_(std::move(on_message)), on_end_(std::move(on_end)) {
    read_ = new QSocketNotifier(channel_.native_handle(), QSocketNotifier::Read);
    write_ = new QSocketNotifier(channel_.native_handle(), QSocketNotifier::Write);
    write_->setEnabled(channel_.has_queued());
    QObject::connect(read_, &QSocketNotifier::activated, read_, [this] { pump(); });
    QObject::connect(write_, &QSocketNotifier::activated, write_, [this] {
      channel_.flush();
      settle();
    });
    // Messages read before the pump existed wait in the channel: the socket will not say so.
    QMetaObject::invokeMethod(read_, [this] { pump(); }, Qt::QueuedConnection);
  }

  ~ChannelPump() {
    *alive_ = false;
    for (QSocketNotifier* n : {read_, write_}) {
      n->setEnabled(false);
      n->deleteLater();  // never under its own signal
    }
  }

  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  // As WindowChannel::send.
  bool send(const nlohmann::json& message) {
    const bool sent = channel_.send(message);
    settle();
    return sent;
  }

  // Hands over what the socket holds now, as its notifier would.
  void poll() { pump(); }

 private:
  // One batch of messages per wake-up: what is left is handed over at the next turn of the event
  // loop, after the loop's other work.
  void pump() {
    const auto alive = alive_;
    channel_.receive();
    while (auto message = channel_.take()) {
      const OnMessage handle = on_message_;
      handle(*message);
      if (!*alive) return;
    }
    if (channel_.has_unread() && !channel_.ended()) {
      QMetaObject::invokeMethod(
          read_, [this, alive] { if (*alive) pump(); }, Qt::QueuedConnection);
    }
    settle();
  }

  void settle() {
    if (!channel_.ended()) {
      write_->setEnabled(channel_.has_queued());
      return;
    }
    if (ended_) return;
    ended_ = true;
    read_->setEnabled(false);
    write_->setEnabled(false);
    const std::function<void()> end = on_end_;
    end();
  }

  WindowChannel& channel_;
  OnMessage on_message_;
  std::function<void()> on_end_;
  QSocketNotifier* read_ = nullptr;
  QSocketNotifier* write_ = nullptr;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::qt
