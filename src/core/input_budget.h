// InputBudget: one memory budget for what all connections hold for their peers at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

// One budget for what all connections hold for their peers at a time: the long lines they are
// gathering and the replies they have not written yet. A connection's share is what its line
// buffer holds apart (an 8 KiB read buffer is not counted) and its unsent replies. When a change takes
// the total past the limit, the share holding the most is taken off the count and told, once, to
// end (`over_budget`, called outside the budget's lock, on the thread that made the change); it
// counts for nothing from then on. Shares may be changed on any thread.
class InputBudget {
 public:
  explicit InputBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  std::size_t total() const;

  class Share {
   public:
    // `over_budget` gets the bytes the share held when it was taken off the count.
    Share(InputBudget& budget, std::function<void(std::size_t)> over_budget);
    ~Share();  // gives back what it holds
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // The share now holds `bytes`.
    void hold(std::size_t bytes);
    bool taken_off() const;

   private:
    friend class InputBudget;
    InputBudget& budget_;
    std::function<void(std::size_t)> over_budget_;
    std::size_t bytes_ = 0;  // under the budget's lock
    bool taken_off_ = false;
  };

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::vector<Share*> holding_;  // the shares that hold any bytes
};

// Far above what real peers ever have in flight (a bridge's frames are 1 MiB at most, and so are the
// replies it reads).
inline constexpr std::size_t kInputBudgetBytes = 64 * 1024 * 1024;
