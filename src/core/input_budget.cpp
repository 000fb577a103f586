// The input budget's shares and the choice of the share that must end past the limit.
#include "core/input_budget.h"

#include <algorithm>

std::size_t InputBudget::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

InputBudget::Share::Share(InputBudget& budget, std::function<void(std::size_t)> over_budget)
    : budget_(budget), over_budget_(std::move(over_budget)) {}

InputBudget::Share::~Share() { hold(0); }

bool InputBudget::Share::taken_off() const {
  std::lock_guard lock(budget_.mutex_);
  return taken_off_;
}

void InputBudget::Share::hold(std::size_t bytes) {
  std::function<void(std::size_t)> end_victim;  // called once the lock is released
  std::size_t victim_bytes = 0;
  {
    std::lock_guard lock(budget_.mutex_);
    if (taken_off_ || bytes == bytes_) return;
    auto& holding = budget_.holding_;
    if (bytes_ == 0) holding.push_back(this);
    budget_.total_ = budget_.total_ - bytes_ + bytes;
    bytes_ = bytes;
    if (bytes_ == 0) holding.erase(std::find(holding.begin(), holding.end(), this));
    if (budget_.total_ <= budget_.limit_) return;
    auto most = std::max_element(holding.begin(), holding.end(),
                                 [](const Share* a, const Share* b) { return a->bytes_ < b->bytes_; });
    Share* victim = *most;
    holding.erase(most);
    victim_bytes = victim->bytes_;
    budget_.total_ -= victim_bytes;
    victim->bytes_ = 0;
    victim->taken_off_ = true;
    end_victim = victim->over_budget_;  // the share may be gone by the time it runs; the copy is not
  }
  end_victim(victim_bytes);
}
