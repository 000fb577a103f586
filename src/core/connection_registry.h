// ConnectionRegistry: the listener's count of its open connections, and DescriptorRoom, the
// descriptors its accept loop may still take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

// The connections one listener has open. Owned by the listener and shared with its connections,
// which report their end on any thread. Once their number has fallen to half its last high mark
// (and by enough connections to matter), the heap their buffers took goes back to the system.
class ConnectionRegistry {
 public:
  void opened();
  void closed();
  // How many of its connections have closed since the listener started.
  uint64_t closed_so_far() const;

 private:
  static constexpr std::size_t kReleaseStep = 128;  // about a megabyte of read buffers
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t high_ = 0;
  uint64_t closed_ = 0;
};

// The accept loop's view of the descriptors still free. A pass over the open descriptors measures
// it when the room may be near the reserve, and at least once a second; in between it is counted
// down by each connection taken and up by each one the registry saw close.
class DescriptorRoom {
 public:
  DescriptorRoom(std::size_t reserve, const ConnectionRegistry& connections)
      : reserve_(reserve), connections_(connections) {}

  // How many are left when taking one more connection would dip into the reserve; nullopt when
  // one may be taken.
  std::optional<std::size_t> too_few();
  void took_one() { ++taken_; }
  // The count is wrong (an accept ran out of descriptors): too_few() measures again.
  void measure_again() { measured_at_.reset(); }

 private:
  std::size_t estimate() const;

  const std::size_t reserve_;
  const ConnectionRegistry& connections_;
  std::optional<std::chrono::steady_clock::time_point> measured_at_;
  std::optional<std::size_t> room_;
  uint64_t taken_ = 0;
  uint64_t closed_at_measure_ = 0;
};
