// The outgoing line queue: a ring that grows with use, and its waiting senders and receiver.
#include "base/line_queue.h"

void LineQueue::wake_all(WaiterList& waiters) {
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

void LineQueue::put(std::string&& line) {
  if (count_ == ring_size_) {
    std::size_t size = ring_size_ == 0 ? 2 : ring_size_ * 2;
    auto ring = std::make_unique<std::string[]>(size);
    // Copies the lines oldest first to index 0 of the doubled ring; masking works because
    // ring_size_ is a power of two, e.g. head_ 3, ring_size_ 4, i 2 gives index 1.
    for (std::size_t i = 0; i < count_; ++i) ring[i] = std::move(ring_[(head_ + i) & (ring_size_ - 1)]);
    ring_ = std::move(ring);
    ring_size_ = size;
    head_ = 0;
  }
  bytes_ += line.size();
  ring_[(head_ + count_) & (ring_size_ - 1)] = std::move(line);
  ++count_;
}

std::string LineQueue::take() {
  // Only called with count_ above zero, as try_pop checks first.
  std::string line = std::move(ring_[head_]);
  head_ = (head_ + 1) & (ring_size_ - 1);
  bytes_ -= line.size();
  if (--count_ == 0) {
    // Emptied: an idle queue holds no ring.
    ring_.reset();
    ring_size_ = head_ = 0;
  }
  return line;
}

std::optional<LineQueue::PushError> LineQueue::try_push(std::string&& line) {
  // Waiters are swapped out under the lock and woken only after it is released.
  WaiterList woken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushError::Closed;
    if (!fits(line.size())) return PushError::Full;
    put(std::move(line));
    // Every receiver waiting is woken for each line; a woken handler must call try_pop again,
    // which may find Empty.
    woken.swap(pop_waiters_);
  }
  wake_all(woken);
  return std::nullopt;
}

LineQueue::Take LineQueue::try_pop(std::string& line) {
  WaiterList woken;
  {
    std::lock_guard lock(mutex_);
    // Finished only once no lines are left, so lines queued before close() still drain.
    if (count_ == 0) return closed_ ? Take::Finished : Take::Empty;
    line = take();
    woken.swap(push_waiters_);
  }
  wake_all(woken);
  return Take::Line;
}

void LineQueue::close() {
  WaiterList pops, pushes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pops.swap(pop_waiters_);
    pushes.swap(push_waiters_);
  }
  wake_all(pops);
  wake_all(pushes);
}

void LineQueue::shut_down() {
  std::unique_ptr<std::string[]> dropped;
  {
    std::lock_guard lock(mutex_);
    // The ring is moved out so its strings are freed when dropped goes out of scope.
    dropped = std::move(ring_);
    ring_size_ = head_ = count_ = bytes_ = 0;
  }
  close();
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t LineQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}
