// The UTF-8 helpers on text of the sizes other programs hand us: a pid file, a git listing,
// a large message body.
#include <benchmark/benchmark.h>

#include <string>

#include "common/text.hpp"

namespace {

// `size` bytes of mixed text: ASCII, two-, three- and four-byte characters, and now and
// then a byte that is not UTF-8.
std::string mixed_text(std::size_t size, bool with_invalid) {
  const std::string pieces[] = {"agent-7 ", "\xC3\xA9", "\xE2\x86\x92", "\xF0\x9F\x98\x80",
                                with_invalid ? "\xFF" : "x"};
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % 5];
  text.resize(size);
  return text;
}

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(merl::is_valid_utf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IsValidUtf8)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void BM_LossyUtf8(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(merl::lossy_utf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LossyUtf8)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void BM_TrimUnicode(benchmark::State& state) {
  const std::string padding(static_cast<std::size_t>(state.range(0)), ' ');
  const std::string text = padding + "\xE3\x80\x80" + "4242" + "\xC2\xA0\r\n" + padding;
  for (auto _ : state) benchmark::DoNotOptimize(merl::trim_unicode(text));
}
BENCHMARK(BM_TrimUnicode)->Arg(0)->Arg(1 << 10);

void BM_PidFile(benchmark::State& state) {
  const std::string text = " 4242\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(merl::parse_unsigned(merl::trim_unicode(text), UINT32_MAX));
  }
}
BENCHMARK(BM_PidFile);

}  // namespace
