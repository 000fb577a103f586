// UTF-8 checking and repair against a plain copy of the same bytes (memcpy), on 1 MiB texts:
// ASCII JSON, Chinese text with ASCII punctuation, and ASCII with one invalid byte per 4 KiB.
// Each figure is the median of many passes, taken in interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds for one pass of `f`, the median over `passes`.
double time_us(const std::function<void()>& f, int passes) {
  std::vector<double> t;
  for (int i = 0; i < passes; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(t);
}

std::string repeat_to(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() + unit.size() <= n) s += unit;
  s.append(n - s.size(), ' ');
  return s;
}

}  // namespace

int main() {
  constexpr size_t kSize = 1 << 20;
  std::string json = repeat_to(R"({"v":1,"type":"task.report","id":"m_1700000000000_42","data":{"kind":"x","n":12}},)", kSize);
  std::string chinese = repeat_to("任务已完成，结果：成功。", kSize);
  std::string broken = json;
  for (size_t i = 100; i < broken.size(); i += 4096) broken[i] = '\xFF';
  struct Input {
    const char* name;
    const std::string* text;
  } inputs[] = {{"ASCII JSON", &json}, {"Chinese text", &chinese}, {"ASCII, a bad byte per 4 KiB", &broken}};

  std::string sink(kSize, '\0');
  volatile bool keep = false;
  std::printf("| 1 MiB of | memcpy | is_valid_utf8 | replace_invalid_utf8 | check / copy | repair / copy |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& in : inputs) {
    std::vector<double> copy, check, repair;
    for (int round = 0; round < 5; ++round) {
      copy.push_back(time_us([&] { std::memcpy(sink.data(), in.text->data(), kSize); keep = sink[7] == 'x'; }, 50));
      check.push_back(time_us([&] { keep = is_valid_utf8(*in.text); }, 50));
      repair.push_back(time_us([&] { keep = replace_invalid_utf8(*in.text).size() == 7; }, 50));
    }
    double c = median(copy), v = median(check), r = median(repair);
    std::printf("| %s | %.0f µs | %.0f µs | %.0f µs | %.1fx | %.1fx |\n", in.name, c, v, r, v / c, r / c);
  }
  (void)keep;
  return 0;
}
