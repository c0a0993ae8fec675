#pragma once

// Reduction sequences: every thread's private accumulator (an optspace_vec laid out from the
// thread's division) is added into the process accumulator, sequence by sequence.
//
// The process accumulator is cut into sequences of rseq_length values (4096 bytes), each
// guarded by its own lock. A thread's private view of n values starting at value L of a process
// view covers whole sequences first_seq .. end_seq - 1, a head of `head` values before them and
// a tail of `tail` values after them. Whole sequences are claimed one at a time through an
// atomic counter, so a thread that is done helps the others (its own NUMA node first); head
// and tail, shared with the neighbouring views, are added by their owner under the lock of
// their sequence. A view that lies inside one sequence is added whole by its owner under that
// sequence's lock. Every source value is zeroed once it is added, so after a reduction every
// private accumulator of that part is zero again.
//
// Usage (every thread of one parallel region): init_rseq_locks on the process accumulator's
// lock list, init_rseq_fetches on the thread's own fetch list, a barrier; then, per
// accumulation, do_reduction for the object part and do_probe_reduction for the probe part,
// every thread calling the same reductions in the same order.

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "core/assertion.h"
#include "core/debug.h"
#include "core/numa_support.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "core/types.h"

namespace zantho {

// fp_t values per sequence: 1024 in single, 512 in double precision.
constexpr index_t rseq_length = 4096 / sizeof(fp_t);

// The lock of one sequence of a process accumulator, on a cache line of its own.
class alignas(64) rseq_reservation_t {
 public:
  rseq_reservation_t() { omp_init_lock(&lock); }
  ~rseq_reservation_t() { omp_destroy_lock(&lock); }
  rseq_reservation_t(const rseq_reservation_t&) = delete;
  rseq_reservation_t& operator=(const rseq_reservation_t&) = delete;

  omp_lock_t lock;
};

inline void lock_rseq(rseq_reservation_t& r) { omp_set_lock(&r.lock); }
inline void unlock_rseq(rseq_reservation_t& r) { omp_unset_lock(&r.lock); }

// The locks of one process view, one per sequence.
using rseq_lock_list = std::vector<std::unique_ptr<rseq_reservation_t>>;

// The locks of one process accumulator.
struct rseq_reservation_list_t {
  rseq_lock_list probe_locks;                                       // [sequence]
  std::vector<std::vector<std::vector<rseq_lock_list>>> object_locks;  // [object][slice][mode][sequence]
};

// Destroys every lock of the list, object locks first.
void destroy_rseq_reservation_list(rseq_reservation_list_t& list);

// Work record of one private view: where it lies in its process view, and the next whole
// sequence to claim. The claim counter has a cache line of its own.
struct alignas(64) rseq_fetch_t {
  std::atomic<std::uint64_t> next_seq{0};
  alignas(64) std::uint64_t first_seq = 0;  // first sequence wholly inside the view, ceil(L / S)
  std::uint64_t end_seq = 0;                // one past the last whole sequence, floor(E / S)
  std::uint64_t head = 0;                   // values before first_seq: first_seq * S - L
  std::uint64_t tail = 0;                   // values after the last whole sequence: E mod S

  rseq_fetch_t() = default;
  rseq_fetch_t(const rseq_fetch_t& other) { *this = other; }
  rseq_fetch_t& operator=(const rseq_fetch_t& other) {
    next_seq.store(other.next_seq.load(std::memory_order_relaxed), std::memory_order_relaxed);
    first_seq = other.first_seq;
    end_seq = other.end_seq;
    head = other.head;
    tail = other.tail;
    return *this;
  }

  // Describes the view of values [L, E) of its process view.
  void set_view(index_t L, index_t E) {
    ZANTHO_ASSERT(L <= E);
    first_seq = (L + rseq_length - 1) / rseq_length;
    end_seq = E / rseq_length;
    head = first_seq * rseq_length - L;
    tail = E % rseq_length;
    next_seq.store(first_seq, std::memory_order_relaxed);
  }
  index_t view_begin() const { return first_seq * rseq_length - head; }
  index_t view_end() const { return end_seq * rseq_length + tail; }
  // The view touches no sequence boundary: no whole sequence, one partial one.
  bool within_one_sequence() const { return first_seq > end_seq; }
};

// The work records of one thread for one accumulator.
struct rseq_fetch_list_t {
  // Reductions of this accumulator that the thread has entered.
  alignas(64) std::atomic<std::uint64_t> arrivals{0};
  rseq_fetch_t probe_fetch;
  std::vector<std::vector<std::vector<rseq_fetch_t>>> object_fetches;  // [object][slice][mode]
};

// Arguments of one reduction: thread t's private accumulator (vector_of(t), any negative t the
// process accumulator), thread t's fetch list and the process accumulator's locks.
template <typename T, bool full>
struct rseq_args_t {
  std::function<optspace_vec<T, full>&(int)> vector_of;
  std::function<rseq_fetch_list_t&(int)> fetches_of;
  rseq_reservation_list_t* locks = nullptr;
};

// Claims and adds whole sequences of one view until none is left: `source` points at value
// `head` of the private view, `destination` at value first_seq * S of the process view.
void reduce_buf(rseq_lock_list& locks, fp_t* source, fp_t* destination, rseq_fetch_t& fetch);

// Adds the partial first and last sequence of one view (or the whole view when it lies inside
// one sequence): `source` points at the private view's first value, `destination` at value L
// of the process view.
void head_tail_reduce_buf(rseq_fetch_t& fetch, rseq_lock_list& locks, fp_t* source, fp_t* destination);

// Each thread of the region creates its contiguous share of the list's locks (the first
// n mod T threads one more).
void create_rseq_locks(rseq_lock_list& locks);

namespace rseq_detail {

template <typename T>
constexpr index_t values_per_element() {
  static_assert(sizeof(T) % sizeof(fp_t) == 0, "accumulator elements are made of fp_t values");
  return sizeof(T) / sizeof(fp_t);
}

template <typename T>
fp_t* values(T* p) {
  return reinterpret_cast<fp_t*>(p);
}

// Waiting without burning the core: pauses that grow, then yielding to the system.
class backoff {
 public:
  void wait();

 private:
  unsigned round = 0;
};

// One private view of a reduction, as the steps below see it.
struct view_t {
  rseq_fetch_t& fetch;
  rseq_lock_list& locks;
  fp_t* source;       // the private view's first value
  fp_t* destination;  // the process view's first value
  index_t values;     // values of the process view
};

inline void add_partial(const view_t& v) {
  head_tail_reduce_buf(v.fetch, v.locks, v.source, v.destination + v.fetch.view_begin());
}

inline void add_whole(const view_t& v) {
  if (v.fetch.first_seq < v.fetch.end_seq)
    reduce_buf(v.locks, v.source + v.fetch.head, v.destination + v.fetch.first_seq * rseq_length, v.fetch);
}

// Calls f(view) for every object view of thread g, in [object][slice][mode] order.
template <typename T, bool full, typename F>
void for_each_object_view(const rseq_args_t<T, full>& args, int g, F&& f) {
  optspace_vec<T, full>& own = args.vector_of(g);
  optspace_vec<T, full>& process = args.vector_of(-1);
  rseq_fetch_list_t& fetches = args.fetches_of(g);
  constexpr index_t e = values_per_element<T>();
  ZANTHO_ASSERT(fetches.object_fetches.size() == own.object_views.size());
  for (std::size_t o = 0; o < own.object_views.size(); ++o) {
    const slice_list<T>& views = own.object_views[o];
    if (views.empty()) continue;
    ZANTHO_ASSERT(fetches.object_fetches[o].size() == views.size() && process.object_views[o].size() == views.size());
    for (std::size_t s = 0; s < views.size(); ++s)
      for (std::size_t m = 0; m < views[s].size(); ++m)
        f(view_t{fetches.object_fetches[o][s][m], args.locks->object_locks[o][s][m], values(views[s][m].elements),
                 values(process.object_views[o][s][m].elements), e * process.object_views[o][s][m].nelements()});
  }
}

template <typename T, bool full, typename F>
void for_each_probe_view(const rseq_args_t<T, full>& args, int g, F&& f) {
  optspace_vec<T, full>& process = args.vector_of(-1);
  constexpr index_t e = values_per_element<T>();
  f(view_t{args.fetches_of(g).probe_fetch, args.locks->probe_locks, values(args.vector_of(g).prb_elements()),
           values(process.prb_elements()), e * process.prb_extent()});
}

// The layout a view must have before the protocol may touch it.
inline void check_view(const view_t& v) {
  ZANTHO_ASSERT(v.fetch.view_end() <= v.values);
  ZANTHO_ASSERT(v.locks.size() == (v.values + rseq_length - 1) / rseq_length);
}

// Helping: walks the team, the calling thread's NUMA node first, adding the whole sequences
// of every thread that has entered reduction number `a`, until one round finds every thread
// arrived (or another thread of the region has failed).
template <typename Arrivals, typename TakeOver>
void help_team(std::uint64_t a, Arrivals&& arrivals_of, TakeOver&& take_over) {
  const int nthreads = omp_get_num_threads();
  const int t = omp_get_thread_num();
  const numa* h = numa::singleton.get();
  const bool by_node = h && static_cast<int>(h->thread.size()) == nthreads && h->thread[t] && h->thread[t]->parent;
  const std::size_t nodes = by_node ? h->socket.size() : 1;
  const std::size_t home = by_node ? static_cast<std::size_t>(h->thread[t]->parent->num) : 0;

  // Visits every other thread once; false when one of them has not arrived yet.
  auto visit = [&](int g) {
    if (g == t) return true;
    if (arrivals_of(g).load(std::memory_order_acquire) != a) return false;
    take_over(g);
    return true;
  };
  backoff wait;
  for (;;) {
    bool all_arrived = true;
    for (std::size_t k = 0; k < nodes; ++k) {
      if (by_node) {
        const auto& members = h->socket[(home + k) % nodes]->threads;
        const std::size_t n = members.size();
        for (std::size_t v = 1; v <= n; ++v) all_arrived &= visit(members[(t + v) % n]->num);
      } else {
        for (int v = 1; v <= nthreads; ++v) all_arrived &= visit((t + v) % nthreads);
      }
    }
    if (all_arrived || team_failed()) return;
    wait.wait();
  }
}

// The protocol on the calling thread, for the views that for_each(g, f) lists for thread g.
template <typename T, bool full, typename ForEach>
void reduce(const rseq_args_t<T, full>& args, ForEach&& for_each) {
  const int t = omp_get_thread_num();
  rseq_fetch_list_t& own = args.fetches_of(t);
  ZANTHO_ASSERT(args.locks);
  for_each(t, [](const view_t& v) {
    check_view(v);
    v.fetch.next_seq.store(v.fetch.first_seq, std::memory_order_relaxed);
  });
  // Publishes the resets with the arrival.
  const std::uint64_t a = own.arrivals.fetch_add(1, std::memory_order_acq_rel) + 1;
  for_each(t, add_partial);
  for_each(t, add_whole);
  help_team(
      a, [&](int g) -> std::atomic<std::uint64_t>& { return args.fetches_of(g).arrivals; },
      [&](int g) { for_each(g, add_whole); });
  team_barrier();
}

}  // namespace rseq_detail

// Adds the object part of every thread's private accumulator into the process accumulator and
// zeroes it. Collective: every thread of the region calls it; it ends with a barrier.
template <typename T, bool full>
void do_reduction(const rseq_args_t<T, full>& args) {
  rseq_detail::reduce(args, [&](int g, auto&& f) { rseq_detail::for_each_object_view(args, g, f); });
}

// The same for the probe part (one view per thread, probe_fetch and probe_locks).
template <typename T, bool full>
void do_probe_reduction(const rseq_args_t<T, full>& args) {
  rseq_detail::reduce(args, [&](int g, auto&& f) { rseq_detail::for_each_probe_view(args, g, f); });
}

// Sizes the lock list of a process accumulator and creates its locks: one per sequence of the
// probe part (alignment gaps included) and of every mode block of every object view. Debug
// bit 16 lists the extents. Collective; ends with a barrier.
template <typename T, bool full>
void init_rseq_locks(rseq_reservation_list_t& list, const optspace_vec<T, full>& process) {
  constexpr index_t e = rseq_detail::values_per_element<T>();
  auto sequences = [](index_t values) { return (values + rseq_length - 1) / rseq_length; };
#pragma omp single nowait
  {
    const bool listing = debug::traces(debug::reduction_layout);
    const index_t probe_values = e * process.prb_extent();
    list.probe_locks.clear();
    list.probe_locks.resize(sequences(probe_values));
    if (listing) {
#pragma omp critical(cout)
      std::cout << "prb extent = " << probe_values << " : #rseqs = " << list.probe_locks.size() << std::endl;
    }
    list.object_locks.clear();
    list.object_locks.resize(process.object_views.size());
    for (std::size_t o = 0; o < process.object_views.size(); ++o) {
      const slice_list<T>& views = process.object_views[o];
      if (views.empty()) continue;
      const index_t values = e * views[0][0].nelements();
      list.object_locks[o].resize(views.size());
      for (auto& modes : list.object_locks[o]) {
        modes.resize(views[0].size());
        for (rseq_lock_list& locks : modes) locks.resize(sequences(values));
      }
      if (listing) {
#pragma omp critical(cout)
        std::cout << "obj[" << o << ",*,*] extent = " << values << " : #rseqs = " << sequences(values) << std::endl;
      }
    }
  }
  team_barrier();
  create_rseq_locks(list.probe_locks);
  for (auto& slices : list.object_locks)
    for (auto& modes : slices)
      for (rseq_lock_list& locks : modes) create_rseq_locks(locks);
  team_barrier();
}

// Fills the calling thread's fetch list for its private accumulator `own`, laid out from the
// thread's division `thread_div` inside the process division `proc_div` of process `rank`.
// Debug bit 16 lists the records. The threads meet at a barrier before the first reduction.
template <typename T, bool full>
void init_rseq_fetches(rseq_fetch_list_t& fetches, const optspace_vec<T, full>& own, const division_info& proc_div,
                       listidx_t rank, const division_info& thread_div) {
  constexpr index_t e = rseq_detail::values_per_element<T>();
  const bool listing = debug::traces(debug::reduction_layout);
  const int t = omp_get_thread_num();
  fetches.arrivals.store(0, std::memory_order_relaxed);

  const index_t probe_values = e * own.prb_extent();
  fetches.probe_fetch.set_view(0, probe_values);
  if (listing) {
#pragma omp critical(cout)
    std::cout << "(thread " << t << ") prb extent = " << probe_values << " : #rseqs = " << fetches.probe_fetch.end_seq
              << ", tail = " << fetches.probe_fetch.tail << std::endl;
  }

  fetches.object_fetches.clear();
  fetches.object_fetches.resize(own.object_views.size());
  for (std::size_t o = 0; o < own.object_views.size(); ++o) {
    const slice_list<T>& views = own.object_views[o];
    const range<index_t> rows = thread_div.row_ranges[o][0];
    ZANTHO_ASSERT(views.empty() == rows.empty());
    if (views.empty()) continue;
    const index_t first_row = proc_div.row_ranges[o][rank].first;
    ZANTHO_ASSERT(rows.first >= first_row);
    const index_t row_values = e * views[0][0].ncols;
    rseq_fetch_t record;
    record.set_view((rows.first - first_row) * row_values, (rows.last - first_row) * row_values);
    fetches.object_fetches[o].assign(views.size(), std::vector<rseq_fetch_t>(views[0].size(), record));
    if (listing) {
#pragma omp critical(cout)
      std::cout << "(thread " << t << ") obj[" << o << ",*] sequence = (" << record.first_seq << "," << record.end_seq
                << "), head = " << record.head << ", tail = " << record.tail << std::endl;
    }
  }
}

}  // namespace zantho
