/*
 * Times writing, parsing and the depth check on one small record that is built before each loop,
 * so only the call itself is measured.
 */
#include <benchmark/benchmark.h>

#include "core/base/json.h"

namespace {

using quillmere::base::Json;

Json Record() {
  Json j;
  j["hostId"] = "3f2a9c0d4e5b6a7c";
  // The angle brackets make both writer benchmarks go through the HTML escape.
  j["name"] = "Studio PC <main>";
  j["devices"] = Json::array();
  for (int i = 0; i < 20; ++i) {
    // A braced list of pairs that each begin with a string becomes an object, so each turn adds
    // one device object to the array.
    j["devices"].push_back({{"id", "device-" + std::to_string(i)}, {"pairedAt", 1700000000000 + i}, {"kind", "phone"}});
  }
  return j;
}

void BM_WriteJsonStandard(benchmark::State& state) {
  const Json j = Record();
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::WriteJson(j));
}
BENCHMARK(BM_WriteJsonStandard);

void BM_WriteJsonFile(benchmark::State& state) {
  const Json j = Record();
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::WriteJson(j, quillmere::base::kJsonFile));
}
BENCHMARK(BM_WriteJsonFile);

// A record's text read back: the depth check before the library's parse.
void BM_ParseJson(benchmark::State& state) {
  const std::string text = quillmere::base::WriteJson(Record());
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::ParseJson(text));
}
BENCHMARK(BM_ParseJson);

void BM_JsonTooDeep(benchmark::State& state) {
  const std::string text = quillmere::base::WriteJson(Record());
  // The record nests three levels, so this times the bracket count alone; DepthWalk does not run.
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::JsonTooDeep(text));
}
BENCHMARK(BM_JsonTooDeep);

}  // namespace
