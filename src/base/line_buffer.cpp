// The line buffer: lines found in place, long lines gathered apart up to the cap.
#include "base/line_buffer.h"

#include <algorithm>
#include <cstring>

void LineBuffer::settle() {
  if (long_given_) {
    std::vector<char>().swap(long_);
    long_given_ = false;
  }
}

void LineBuffer::gather(const char* bytes, std::size_t n) {
  std::size_t need = long_.size() + n;
  if (need > long_.capacity()) {
    // Grown by hand, never past the cap and one read (need never is, see commit): doubling up to
    // 1 MiB (as long as a bridge's frames), then straight to the most a line can take, so a copy
    // never holds two large blocks at once. Pages untouched by the line cost no memory.
    constexpr std::size_t kDoublingLimit = 1024 * 1024;
    std::size_t grown = std::max(need, 2 * long_.capacity());
    if (grown > kDoublingLimit) grown = kMaxLineBytes + 1 + kReadSize;
    long_.reserve(grown);
  }
  long_.insert(long_.end(), bytes, bytes + n);
}

LineBuffer::Next LineBuffer::next(std::string_view& line) {
  settle();
  if (too_long_) return Next::TooLong;
  if (long_done_) {
    long_done_ = false;
    long_given_ = true;
    std::size_t n = long_.size();
    if (n > 0 && long_[n - 1] == '\r') --n;
    if (n > kMaxLineBytes) {
      too_long_ = true;
      return Next::TooLong;
    }
    line = std::string_view(long_.data(), n);
    return Next::Line;
  }
  if (!long_.empty()) return Next::NeedBytes;  // still gathering a long line; buf_ is empty
  const char* start = buf_.data() + head_;
  const auto* nl = static_cast<const char*>(std::memchr(start + scanned_, '\n', tail_ - head_ - scanned_));
  if (!nl) {
    scanned_ = tail_ - head_;
    return Next::NeedBytes;
  }
  std::size_t n = static_cast<std::size_t>(nl - start);
  head_ += n + 1;
  scanned_ = 0;
  if (n > 0 && start[n - 1] == '\r') --n;
  line = std::string_view(start, n);
  return Next::Line;
}

LineBuffer::Next LineBuffer::last(std::string_view& line) {
  settle();
  if (too_long_) return Next::TooLong;
  if (!long_.empty()) {
    long_given_ = true;
    if (long_.size() > kMaxLineBytes) {
      too_long_ = true;
      return Next::TooLong;
    }
    line = std::string_view(long_.data(), long_.size());
    return Next::Line;
  }
  if (head_ == tail_) return Next::NeedBytes;
  line = std::string_view(buf_.data() + head_, tail_ - head_);
  head_ = tail_ = scanned_ = 0;
  return Next::Line;
}

std::span<char> LineBuffer::space() {
  settle();
  if (!long_.empty() || head_ == tail_) {
    head_ = tail_ = scanned_ = 0;
  } else if (tail_ == kReadSize) {
    if (head_ > 0) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    } else {
      // The whole buffer is one unfinished line: it is gathered apart from here on.
      long_.reserve(2 * kReadSize);
      gather(buf_.data(), tail_);
      head_ = tail_ = scanned_ = 0;
    }
  }
  return std::span<char>(buf_.data() + tail_, kReadSize - tail_);
}

void LineBuffer::commit(std::size_t n) {
  tail_ += n;
  if (long_.empty()) return;
  // Gathering a long line: the part up to a line feed joins it, the rest stays in buf_.
  const auto* nl = static_cast<const char*>(std::memchr(buf_.data(), '\n', tail_));
  std::size_t part = nl ? static_cast<std::size_t>(nl - buf_.data()) : tail_;
  gather(buf_.data(), part);
  if (nl) {
    long_done_ = true;
    head_ = part + 1;
  } else {
    head_ = tail_ = 0;
    // One carriage return may still be dropped before the line feed; more cannot be.
    if (long_.size() > kMaxLineBytes + 1) too_long_ = true;
  }
  scanned_ = 0;
}
