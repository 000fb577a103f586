// The listener's connection count with its heap release, and the descriptor room it feeds.
#include "core/connection_registry.h"

#include <algorithm>

#include "platform/resources.h"

void ConnectionRegistry::opened() {
  std::lock_guard lock(mutex_);
  high_ = std::max(high_, ++open_);
}

void ConnectionRegistry::closed() {
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    --open_;
    ++closed_;
    // Releases only when the count has at least halved and fallen by kReleaseStep or more. With
    // high 300 and open 150, it releases and resets the mark to 150. With high 200 and open 100,
    // it does not, since the gap is only 100.
    if (open_ <= high_ / 2 && high_ - open_ >= kReleaseStep) {
      high_ = open_;
      release = true;
    }
  }
  // Called after the lock is dropped, so opened() and closed() on other threads do not wait on the
  // release.
  if (release) platform::release_free_heap();
}

uint64_t ConnectionRegistry::closed_so_far() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<std::size_t> DescriptorRoom::too_few() {
  if (reserve_ == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // Measures again when there is no earlier measure, after a second, or once the estimate is
  // within 2*reserve+1, so near the limit each call reads the real count. Each measure restarts
  // taken_ and the close baseline that estimate() counts from.
  if (!measured_at_ || now - *measured_at_ >= std::chrono::seconds(1) || (room_ && estimate() <= 2 * reserve_ + 1)) {
    room_ = platform::descriptor_room();
    measured_at_ = now;
    taken_ = 0;
    closed_at_measure_ = connections_.closed_so_far();
  }
  if (!room_) return std::nullopt;  // no limit to keep a reserve of
  const std::size_t left = estimate();
  if (left > reserve_) return std::nullopt;
  return left;
}

std::size_t DescriptorRoom::estimate() const {
  const uint64_t closed = connections_.closed_so_far() - closed_at_measure_;
  const uint64_t room = *room_ + closed;
  return room > taken_ ? static_cast<std::size_t>(room - taken_) : 0;
}
