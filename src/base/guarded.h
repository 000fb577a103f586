// Guarded: a value behind its own mutex.
#pragma once

#include <mutex>
#include <utility>

// A value behind its own mutex. The lock is released however the holder leaves (a fatal error
// unwinds through it), so a later holder always gets the content as it was left.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};
