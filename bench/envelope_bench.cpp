// Reading and encoding envelopes of a few sizes: the work of every line on the local TCP service.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "core/envelope.h"

namespace {

// A task.report-like envelope whose payload holds `items` entries.
std::string make_line(int items) {
  nlohmann::json data = {{"taskId", "t_1700000000000_versioncheck"}, {"kind", "version.check"}, {"stage", "done"}};
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < items; ++i)
    list.push_back({{"name", "笔记 " + std::to_string(i)}, {"url", "https://example.invalid/n/" + std::to_string(i)},
                    {"likes", i * 7}, {"tags", {"a", "b"}}});
  data["items"] = list;
  Envelope env = make_envelope("task.report", data);
  env.reply_to = "m_1700000000000_41";
  return encode_envelope(env);
}

void BM_ReadEnvelope(benchmark::State& state) {
  const std::string line = make_line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = read_envelope(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void BM_EncodeEnvelope(benchmark::State& state) {
  const std::string line = make_line(static_cast<int>(state.range(0)));
  const Envelope env = std::get<Envelope>(read_envelope(line));
  for (auto _ : state) {
    std::string text = encode_envelope(env);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

// The same line through nlohmann's own DOM parser, for comparison.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string line = make_line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

// A 1 MiB hello.ping whose bulk is an array under a key the envelope does not have: skipped by the
// reader, built whole by the DOM parse beside it.
std::string make_skipped_line() {
  std::string line = R"({"v":1,"type":"hello.ping","id":"big","skip":[)";
  while (line.size() < (1u << 20)) line += R"({"k":[1,2.5,"ab",true,null]},)";
  return line + "0]}";
}

void BM_ReadSkippedArray(benchmark::State& state) {
  const std::string line = make_skipped_line();
  for (auto _ : state) {
    auto r = read_envelope(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_NlohmannParseSkippedArray(benchmark::State& state) {
  const std::string line = make_skipped_line();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_ReadDeeplyNestedSkip(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::string line = R"({"v":1,"type":"x","skip":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  for (auto _ : state) {
    auto r = read_envelope(line);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_ReadEnvelope)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_EncodeEnvelope)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_ReadSkippedArray);
BENCHMARK(BM_NlohmannParseSkippedArray);
BENCHMARK(BM_ReadDeeplyNestedSkip)->Arg(100000);

BENCHMARK_MAIN();
