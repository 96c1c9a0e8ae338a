// The spool on a real SQLite file in a temporary home: queuing one message (a connection
// opened, brought up to date, one insert, closed) and counting the pending ones, as send and
// list do once per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/merlery.hpp"
#include "common/spool.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary home that ZUND_HOME names while the benchmark runs.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "merl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::setenv("ZUND_HOME", path_.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

 private:
  fs::path path_;
};

void BM_EnqueueMessage(benchmark::State& state) {
  BenchHome home;
  const fs::path merlery = merl::merlery_dir();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    if (!merl::enqueue_message("inbox", "sender", body, merlery)) state.SkipWithError("enqueue");
  }
}
BENCHMARK(BM_EnqueueMessage)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_PendingCount(benchmark::State& state) {
  BenchHome home;
  const fs::path merlery = merl::merlery_dir();
  for (int i = 0; i < state.range(0); ++i) {
    (void)merl::enqueue_message("inbox", "", "queued " + std::to_string(i), merlery);
  }
  for (auto _ : state) benchmark::DoNotOptimize(merl::pending_count("inbox", merlery));
}
BENCHMARK(BM_PendingCount)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
