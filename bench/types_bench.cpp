// Reading perch records: parse_info_json on a typical record and on one with a long
// project history and a large unknown member, as list and doctor read one per perch.
#include <benchmark/benchmark.h>

#include <string>

#include "common/types.hpp"

namespace {

const std::string kTypical =
    R"({"merl_id":"agent-7","started":"2024-05-01T10:00:00Z","mode":"listen","pid":4242,)"
    R"("session_id":"0b9f2c1e","state":"listener","parent_pid":4100,"parent_id":null,)"
    R"("agent_id":"a-7","cwd":"/home/u/src","project_history":["web","api"]})";

std::string large_record() {
  std::string history;
  for (int i = 0; i < 200; ++i)
    history += (i ? "," : "") + std::string("\"project-") + std::to_string(i) + "\"";
  std::string extra;
  for (int i = 0; i < 200; ++i) extra += (i ? "," : "") + std::string("{\"k\":[1,2.5,null,\"v\"]}");
  return R"({"merl_id":"agent-7","started":"t","mode":"m","pid":"4242","session_id":"s",)"
         R"("state":"glim","extra":[)" +
         extra + R"(],"project_history":[)" + history + "]}";
}

void BM_ParseInfoJsonTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(merl::parse_info_json(kTypical));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTypical.size()));
}
BENCHMARK(BM_ParseInfoJsonTypical);

void BM_ParseInfoJsonLarge(benchmark::State& state) {
  const std::string text = large_record();
  for (auto _ : state) benchmark::DoNotOptimize(merl::parse_info_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseInfoJsonLarge);

// A record whose unknown member holds `state.range(0)` numbers too large for a double:
// the time grows with the size of the record, not with its square.
void BM_ParseInfoJsonOverflowingNumbers(benchmark::State& state) {
  std::string junk;
  for (std::int64_t i = 0; i < state.range(0); ++i) junk += (i ? ",1e999" : "1e999");
  const std::string text = R"({"merl_id":"m","started":"t","mode":"m","pid":1,"session_id":"s",)"
                           R"("state":"glim","junk":[)" +
                           junk + "]}";
  for (auto _ : state) benchmark::DoNotOptimize(merl::parse_info_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseInfoJsonOverflowingNumbers)->Arg(1000)->Arg(40000);

}  // namespace
