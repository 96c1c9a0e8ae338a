// Many `merl` processes at once on one home: senders queue into one offline perch while
// other processes list and run doctor in loops. Every message must land in the spool exactly
// once and every command must answer with exit status 0. The figures are small here so the
// case takes seconds; MERL_STRESS_SENDERS and MERL_STRESS_MESSAGES (messages per sender)
// scale it up (scripts/stress.sh).
#ifndef _WIN32

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.hpp"
#include "support/merl_cli.hpp"
#include "support/perch.hpp"
#include "support/temp_home.hpp"

namespace merl::testing {
namespace {

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// Failures seen by the worker threads, kept for the report at the end.
class Failures {
 public:
  void add(const std::string& what, const MerlRun& run) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 10) {
      list_.push_back(what + ": exit " + std::to_string(run.exit_code) + ", stdout [" + run.out +
                      "], stderr [" + run.err + "]");
    }
    ++count_;
  }
  int count() const { return count_.load(); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : list_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  std::atomic<int> count_{0};
};

TEST(Stress, ConcurrentSendersListAndDoctorLoseNothing) {
  const int senders = env_number("MERL_STRESS_SENDERS", 4);
  const int per_sender = env_number("MERL_STRESS_MESSAGES", 15);
  TempHome home;
  NoGitOnPath no_git;
  make_layout(home.path());
  // Offline: a readable record whose process is gone, no ready marker. list shows it with
  // its pending count.
  const fs::path perch = home.make_perch("inbox");
  write_text(perch / "info.json", info_json("listener", "0"));
  // A few bystanders that list and doctor walk past; they must come out unchanged.
  for (const char* id : {"alpha", "beta", "gamma"}) {
    write_text(home.make_perch(id) / "info.json",
               info_json("listener", std::to_string(::getpid())));
    write_text(home.merlery() / id / "ready", "");
    ASSERT_TRUE(answered(run_merl({"send", id, std::string("hello ") + id})));
  }
  const auto before = snapshot(home.path());

  Failures failures;
  std::atomic<int> senders_left{senders};
  std::atomic<int> list_runs{0};
  std::atomic<int> doctor_runs{0};
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int m = 0; m < per_sender; ++m) {
        const std::string body = "message " + std::to_string(s) + "-" + std::to_string(m);
        const MerlRun run = run_merl({"send", "inbox", body, "--from", "sender"});
        if (!answered(run) ||
            run.json() !=
                nlohmann::json{{"target", "inbox"}, {"status", "queued"}, {"queued", true}}) {
          failures.add("send " + body, run);
        }
      }
      --senders_left;
    });
  }
  // `command` again and again while senders are left; its outcome must hold `member`.
  const auto loop = [&](const char* command, const char* member, std::atomic<int>& runs) {
    return [&, command, member] {
      do {
        const MerlRun run = run_merl({command});
        if (!answered(run) || !run.json().contains(member)) failures.add(command, run);
        ++runs;
      } while (senders_left > 0);
    };
  };
  threads.emplace_back(loop("list", "offline", list_runs));
  threads.emplace_back(loop("doctor", "checks", doctor_runs));
  for (auto& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(failures.count(), 0) << failures.text();

  // Every message exactly once.
  const auto bodies = spool_bodies(perch);
  ASSERT_TRUE(bodies);
  std::map<std::string, int> seen;
  for (const auto& body : *bodies) ++seen[body];
  int missing = 0;
  int repeated = 0;
  for (int s = 0; s < senders; ++s) {
    for (int m = 0; m < per_sender; ++m) {
      const auto found = seen.find("message " + std::to_string(s) + "-" + std::to_string(m));
      if (found == seen.end()) {
        ++missing;
      } else if (found->second != 1) {
        ++repeated;
      }
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(bodies->size(), static_cast<std::size_t>(senders * per_sender));

  // list counts them all; the bystanders are as they were.
  const MerlRun list = run_merl({"list"});
  ASSERT_TRUE(answered(list));
  const auto offline = list.json()["offline"];
  ASSERT_EQ(offline.size(), 1u) << list.out;
  EXPECT_EQ(offline[0]["pending"], senders * per_sender);
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");

  std::printf(
      "stress: %d sender processes x %d messages, %d list and %d doctor runs alongside: "
      "%zu of %d messages in the spool (%d missing, %d repeated), %d failed commands, %.1f s\n",
      senders, per_sender, list_runs.load(), doctor_runs.load(), bodies->size(),
      senders * per_sender, missing, repeated, failures.count(), seconds);
}

}  // namespace
}  // namespace merl::testing

#endif  // _WIN32
