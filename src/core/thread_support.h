#pragma once

// Thread-team helpers: the share rule of a count over the threads of a region, the team
// barrier, and the first-exception relay of the regions whose work can fail.

#include <omp.h>

#include <atomic>
#include <exception>
#include <memory>

#include "core/assertion.h"
#include "core/zantho_exception.h"

namespace zantho {

// Sets [start, end) to the calling thread's share of size items: the first
// n - T*(ceil(n/T) - 1) threads take ceil(n/T) items, the others one fewer, in thread order.
template <typename T>
void get_thread_range(T& start, T& end, T size) {
  ZANTHO_ASSERT(size);
  const T nthreads = static_cast<T>(omp_get_num_threads());
  const T t = static_cast<T>(omp_get_thread_num());
  const T chunk = (nthreads + size - 1) / nthreads;
  const T full = size - nthreads * (chunk - 1);
  if (t < full) {
    start = t * chunk;
    end = start + chunk;
  } else {
    start = full + t * (chunk - 1);
    end = start + chunk - 1;
  }
  ZANTHO_ASSERT(start <= end);
}

// The first failure of a region, relayed to the thread that started the region.
//
// Every thread of the region runs its work through run(). A thread whose work throws records
// the first message (inside the critical section critical_exception) and then meets the team
// exactly once more at a barrier; the other threads, at their next team_barrier(), see the
// failure and leave their work. Since no thread passes a barrier while another is missing,
// all threads leave the region together: a failure on any number of threads can never leave
// the team waiting at a barrier. Work inside run() must therefore use team_barrier() for
// every barrier it needs (no implicit barrier of `single` or worksharing constructs), and all
// threads must pass the same number of them.
//
// Each thread counts the barriers it has passed in the region; a failure is stamped with the
// count of the thread that recorded it, and a thread leaves after barrier n only for a failure
// stamped before n. All threads pass every barrier together, so they all take the same
// decision at the same barrier, however late after a barrier a failure is recorded.
class region_relay {
 public:
  region_relay() = default;
  region_relay(const region_relay&) = delete;
  region_relay& operator=(const region_relay&) = delete;

  // Called by every thread of the region.
  template <typename Work>
  void run(Work&& work) {
    const thread_state outer = current();
    current() = thread_state{this, 0};
    bool meet_team = true;
    try {
      work();
    } catch (const abandon&) {
      meet_team = false;  // left at a barrier that the whole team has passed
    } catch (const std::exception& e) {
      record(e.what());
    } catch (...) {
      record("unknown exception");
    }
    if (meet_team) barrier_and_check(false);
    current() = outer;
  }

  bool failed() const { return failure_stamp.load(std::memory_order_acquire) != no_failure; }

  // After the region, on the starting thread: throws the stored failure, if any.
  void rethrow() {
    if (!first_exception) return;
    const std::unique_ptr<zantho_exception> stored = std::move(first_exception);
    throw *stored;
  }

  // Whether the relayed region the calling thread works in has recorded a failure (false
  // outside one). Code that waits for the rest of the team without a barrier polls it, so that
  // a failed thread cannot keep the others waiting; it then goes on to its next team_barrier().
  static bool current_failed() {
    region_relay* r = current().relay;
    return r && r->failed();
  }

  // Barrier of the current relayed region (plain team barrier outside one).
  static void team_barrier() {
    region_relay* r = current().relay;
    if (r)
      r->barrier_and_check(true);
    else {
#pragma omp barrier
    }
  }

 private:
  struct abandon {};
  struct thread_state {
    region_relay* relay;
    unsigned long barriers_passed;
  };
  static constexpr unsigned long no_failure = ~0ul;

  static thread_state& current() {
    static thread_local thread_state state{nullptr, 0};
    return state;
  }

  void record(const char* message) {
    const unsigned long stamp = current().barriers_passed;
#pragma omp critical(critical_exception)
    {
      if (!first_exception) first_exception = std::make_unique<zantho_exception>(message);
      if (stamp < failure_stamp.load(std::memory_order_relaxed)) failure_stamp.store(stamp, std::memory_order_release);
    }
  }

  void barrier_and_check(bool leave_on_failure) {
#pragma omp barrier
    const unsigned long passed = ++current().barriers_passed;
    if (leave_on_failure && failure_stamp.load(std::memory_order_acquire) < passed) throw abandon{};
  }

  std::atomic<unsigned long> failure_stamp{no_failure};
  std::unique_ptr<zantho_exception> first_exception;
};

// Barrier of the calling thread's team; inside a relayed region it also ends the work of every
// thread once another thread has failed.
inline void team_barrier() { region_relay::team_barrier(); }

// Whether a thread of the calling thread's relayed region has failed.
inline bool team_failed() { return region_relay::current_failed(); }

}  // namespace zantho
