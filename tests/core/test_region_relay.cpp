// The first-exception relay of parallel regions: failures injected on one and on several
// threads of regions that meet at team barriers; the region must end (never hang), keep
// exactly one message (the first), and let the surviving threads stop at the next barrier.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/thread_support.h"

using namespace zantho;

namespace {

// Ends the test program if a region does not finish in time: a hang is a failure, not a
// stuck test run.
class watchdog {
 public:
  explicit watchdog(const char* what) : guard([this, what] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [this] { return done; })) {
      std::fprintf(stderr, "region did not finish (hang): %s\n", what);
      std::_Exit(3);
    }
  }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    guard.join();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard;
};

constexpr int phases = 5;

struct outcome {
  bool thrown = false;
  std::string message;
  int max_phase_started = -1;  // highest phase whose work any thread began
  int threads_finished = 0;    // threads that completed all phases
};

// A region of `threads` threads doing `phases` phases separated by team barriers, one phase
// also with the single-nowait-plus-barrier pattern. fail(t, phase) says whether thread t
// throws in that phase (before the phase's barrier).
template <typename Fail>
outcome run_region(int threads, Fail fail) {
  outcome o;
  region_relay relay;
  std::atomic<int> max_phase{-1};
  std::atomic<int> finished{0};
  std::atomic<int> singles{0};
  {
    watchdog w("relay region");
#pragma omp parallel num_threads(threads)
    relay.run([&] {
      const int t = omp_get_thread_num();
      for (int phase = 0; phase < phases; ++phase) {
        int seen = max_phase.load();
        while (seen < phase && !max_phase.compare_exchange_weak(seen, phase)) {
        }
        fail(t, phase, relay);
        if (phase == 2) {
#pragma omp single nowait
          singles.fetch_add(1);
        }
        team_barrier();
      }
      finished.fetch_add(1);
    });
  }
  EXPECT_LE(singles.load(), 1);
  o.max_phase_started = max_phase.load();
  o.threads_finished = finished.load();
  try {
    relay.rethrow();
  } catch (const zantho_exception& e) {
    o.thrown = true;
    o.message = e.what();
  }
  return o;
}

class relay_threads : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { omp_set_dynamic(0); }
};

}  // namespace

TEST_P(relay_threads, region_without_failure_completes) {
  const int n = GetParam();
  const outcome o = run_region(n, [](int, int, region_relay&) {});
  EXPECT_FALSE(o.thrown);
  EXPECT_EQ(o.threads_finished, n);
  EXPECT_EQ(o.max_phase_started, phases - 1);
}

TEST_P(relay_threads, failure_on_one_thread_ends_the_region_at_the_next_barrier) {
  const int n = GetParam();
  for (int failing : {0, n - 1}) {
    for (int phase : {0, 2, phases - 1}) {
      const outcome o = run_region(n, [&](int t, int p, region_relay&) {
        if (t == failing && p == phase) throw zantho_exception("thread " + std::to_string(t) + " failed");
      });
      SCOPED_TRACE("failing thread " + std::to_string(failing) + ", phase " + std::to_string(phase));
      EXPECT_TRUE(o.thrown);
      EXPECT_EQ(o.message, "thread " + std::to_string(failing) + " failed");
      EXPECT_EQ(o.threads_finished, 0);
      EXPECT_EQ(o.max_phase_started, phase);  // nobody starts work after the failing phase
    }
  }
}

TEST_P(relay_threads, failures_on_several_threads_keep_the_first_message) {
  const int n = GetParam();
  // Thread n-1 fails first; every other thread fails only once it sees that failure, so the
  // first message is known.
  const outcome o = run_region(n, [n](int t, int p, region_relay& relay) {
    if (p != 1) return;
    if (t == n - 1) throw std::runtime_error("first failure");
    while (!relay.failed()) std::this_thread::yield();
    throw std::runtime_error("later failure of thread " + std::to_string(t));
  });
  EXPECT_TRUE(o.thrown);
  EXPECT_EQ(o.message, "first failure");
  EXPECT_EQ(o.threads_finished, 0);
  EXPECT_EQ(o.max_phase_started, 1);
}

TEST_P(relay_threads, failures_in_different_phases) {
  // Every thread fails, each in its own phase: the earliest one ends the region.
  const int n = GetParam();
  const outcome o = run_region(n, [](int t, int p, region_relay&) {
    if (p == t % phases) throw std::runtime_error("phase " + std::to_string(p));
  });
  EXPECT_TRUE(o.thrown);
  EXPECT_EQ(o.message, "phase 0");
  EXPECT_EQ(o.max_phase_started, 0);
}

TEST_P(relay_threads, failure_after_the_last_barrier) {
  const int n = GetParam();
  region_relay relay;
  std::atomic<int> done{0};
  {
    watchdog w("failure after the last barrier");
#pragma omp parallel num_threads(n)
    relay.run([&] {
      team_barrier();
      done.fetch_add(1);
      if (omp_get_thread_num() == n / 2) throw zantho_exception("late");
    });
  }
  EXPECT_EQ(done.load(), n);
  EXPECT_THROW(
      {
        try {
          relay.rethrow();
        } catch (const zantho_exception& e) {
          EXPECT_STREQ(e.what(), "late");
          throw;
        }
      },
      zantho_exception);
  EXPECT_NO_THROW(relay.rethrow());  // the stored failure is thrown once
}

TEST_P(relay_threads, failure_right_after_a_barrier_while_others_still_wake_up) {
  // The failing thread throws as soon as it has passed a barrier, while the other threads may
  // not yet have looked for failures after that same barrier; they must still meet it once
  // more. Repeated, since the window is short.
  const int n = GetParam();
  watchdog w("failure right after a barrier");
  for (int round = 0; round < 300; ++round) {
    region_relay relay;
    std::atomic<int> past_second{0};
#pragma omp parallel num_threads(n)
    relay.run([&] {
      const int t = omp_get_thread_num();
      team_barrier();
      if (t == round % n) throw zantho_exception("fast failure");
      team_barrier();
      past_second.fetch_add(1);
      team_barrier();
    });
    ASSERT_EQ(past_second.load(), 0) << "round " << round;
    ASSERT_THROW(relay.rethrow(), zantho_exception);
  }
}

INSTANTIATE_TEST_SUITE_P(thread_counts, relay_threads, ::testing::Values(1, 2, 3, 4, 8));

TEST(region_relay, rethrow_hands_over_the_stored_exception_once) {
  region_relay relay;
#pragma omp parallel num_threads(3)
  relay.run([] {
    if (omp_get_thread_num() == 1) throw zantho_exception("owned by the caller");
  });
  std::string message;
  try {
    relay.rethrow();
  } catch (const zantho_exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "owned by the caller");
  EXPECT_NO_THROW(relay.rethrow());
}

TEST(region_relay, team_barrier_outside_a_relayed_region_is_a_plain_barrier) {
  std::atomic<int> before{0};
  std::set<int> seen_after;
  std::mutex m;
#pragma omp parallel num_threads(4)
  {
    before.fetch_add(1);
    team_barrier();
    std::lock_guard<std::mutex> lock(m);
    seen_after.insert(before.load());
  }
  EXPECT_EQ(seen_after, std::set<int>{4});
}
