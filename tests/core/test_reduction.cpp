#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/numa_support.h"
#include "core/reduction.h"
#include "support/simulated_numa.h"

using namespace zantho;

namespace {

constexpr index_t S = rseq_length;

struct probe_shape {
  index_t rows, cols, modes;
};

// One object of the process accumulator: `rows` process rows from object row `first_row`,
// and per thread a row range inside them (possibly empty).
struct object_shape {
  index_t rows, cols, slices, modes, first_row;
  std::vector<range<index_t>> thread_rows;  // process-relative rows
};

struct geometry {
  std::vector<probe_shape> probes;
  std::vector<object_shape> objects;
  int nthreads;
};

// Lays out an accumulator by hand: probe modes, then per object [slice][mode] blocks of the
// given rows, each block starting on a 64-byte boundary; zero-filled.
template <typename T, bool full>
void lay_out(optspace_vec<T, full>& v, const geometry& g, int thread) {
  std::vector<index_t> block_rows;
  index_t extent = 0;
  for (const probe_shape& p : g.probes) extent += p.modes * block_size(p.rows * p.cols, sizeof(T));
  index_t probe_extent = extent;
  for (const object_shape& o : g.objects) {
    const index_t rows = thread < 0 ? o.rows : o.thread_rows[thread].size();
    block_rows.push_back(rows);
    extent += (full ? o.slices : 1) * o.modes * block_size(rows * o.cols, sizeof(T));
  }
  v.elements = matrix<T>::alloc(extent);
  std::memset(static_cast<void*>(v.elements), 0, extent * sizeof(T));
  v.extent = extent;
  v.obj_space = v.elements + probe_extent;
  T* finger = v.elements;
  v.probe_views.resize(g.probes.size());
  for (std::size_t p = 0; p < g.probes.size(); ++p)
    for (index_t m = 0; m < g.probes[p].modes; ++m) {
      v.probe_views[p].emplace_back(g.probes[p].cols, g.probes[p].rows, finger, false);
      finger += block_size(g.probes[p].rows * g.probes[p].cols, sizeof(T));
    }
  v.object_views.resize(g.objects.size());
  for (std::size_t o = 0; o < g.objects.size(); ++o) {
    if (block_rows[o] == 0) continue;
    v.object_views[o].resize(full ? g.objects[o].slices : 1);
    for (auto& modes : v.object_views[o])
      for (index_t m = 0; m < g.objects[o].modes; ++m) {
        modes.emplace_back(g.objects[o].cols, block_rows[o], finger, false);
        finger += block_size(block_rows[o] * g.objects[o].cols, sizeof(T));
      }
  }
}

division_info process_division(const geometry& g) {
  division_info d;
  for (const object_shape& o : g.objects) {
    d.row_ranges.push_back({range<index_t>{o.first_row, o.first_row + o.rows}});
    d.element_ranges.push_back({});
  }
  return d;
}

division_info thread_division(const geometry& g, int t) {
  division_info d;
  for (const object_shape& o : g.objects) {
    const range<index_t> r = o.thread_rows[t];
    d.row_ranges.push_back({r.empty() ? range<index_t>{} : range<index_t>{o.first_row + r.first, o.first_row + r.last}});
    d.element_ranges.push_back({});
  }
  return d;
}

// Random geometry: small and large objects, thread row ranges that overlap, lie inside one
// sequence, are empty or cover everything.
geometry random_geometry(std::mt19937& rng, int nthreads) {
  auto pick = [&](index_t lo, index_t hi) { return lo + rng() % (hi - lo + 1); };
  geometry g;
  g.nthreads = nthreads;
  for (index_t p = pick(1, 2); p > 0; --p) g.probes.push_back({pick(1, 40), pick(1, 40), pick(1, 2)});
  for (index_t k = pick(1, 3); k > 0; --k) {
    object_shape o;
    const bool small = rng() % 2;
    o.cols = small ? pick(1, 24) : pick(20, 300);
    o.rows = small ? pick(1, 12) : pick(1, 60);
    o.slices = pick(1, 2);
    o.modes = pick(1, 2);
    o.first_row = pick(0, 20);
    for (int t = 0; t < nthreads; ++t) {
      range<index_t> r;
      switch (rng() % 6) {
        case 0: break;                          // no rows of this object
        case 1: r = {0, o.rows}; break;         // all of them
        case 2: r.first = pick(0, o.rows - 1); r.last = r.first + 1; break;  // one row
        default: r.first = pick(0, o.rows - 1); r.last = pick(r.first + 1, o.rows);
      }
      o.thread_rows.push_back(r);
    }
    g.objects.push_back(o);
  }
  return g;
}

template <typename T>
T random_value(std::mt19937& rng) {
  // Small integers: every sum is exact, whatever the order of the additions.
  auto v = [&] { return fp_t(int(rng() % 17) - 8); };
  if constexpr (std::is_same_v<T, fp_t>)
    return v();
  else
    return T(v(), v());
}

template <typename T, bool full>
struct reduction_case {
  geometry g;
  optspace_vec<T, full> process;
  std::vector<std::unique_ptr<optspace_vec<T, full>>> own;
  std::vector<std::unique_ptr<rseq_fetch_list_t>> fetches;
  rseq_reservation_list_t locks;
  std::vector<T> expected;  // the process accumulator's values after all rounds

  explicit reduction_case(geometry geo) : g(std::move(geo)) {
    lay_out(process, g, -1);
    expected.assign(process.extent, T(0));
    for (int t = 0; t < g.nthreads; ++t) {
      own.push_back(std::make_unique<optspace_vec<T, full>>());
      lay_out(*own.back(), g, t);
      fetches.push_back(std::make_unique<rseq_fetch_list_t>());
    }
  }

  rseq_args_t<T, full> args() {
    rseq_args_t<T, full> a;
    a.vector_of = [this](int t) -> optspace_vec<T, full>& { return t < 0 ? process : *own[t]; };
    a.fetches_of = [this](int t) -> rseq_fetch_list_t& { return *fetches[t]; };
    a.locks = &locks;
    return a;
  }

  // Fills thread t's private accumulator with random values (alignment gaps stay zero) and adds
  // them to the expected sums.
  void fill(int t, std::mt19937& rng) {
    optspace_vec<T, full>& v = *own[t];
    for (std::size_t p = 0; p < v.probe_views.size(); ++p)
      for (std::size_t m = 0; m < v.probe_views[p].size(); ++m) {
        matrix<T>& view = v.probe_views[p][m];
        T* target = process.probe_views[p][m].elements;
        for (index_t i = 0; i < view.nelements(); ++i) {
          view[i] = random_value<T>(rng);
          expected[target - process.elements + i] += view[i];
        }
      }
    for (std::size_t o = 0; o < v.object_views.size(); ++o)
      for (std::size_t s = 0; s < v.object_views[o].size(); ++s)
        for (std::size_t m = 0; m < v.object_views[o][s].size(); ++m) {
          matrix<T>& view = v.object_views[o][s][m];
          T* target = process.object_views[o][s][m].elements + g.objects[o].thread_rows[t].first * view.ncols;
          for (index_t i = 0; i < view.nelements(); ++i) {
            view[i] = random_value<T>(rng);
            expected[target - process.elements + i] += view[i];
          }
        }
  }

  // Runs `rounds` accumulations in one region: set-up, then per round every thread fills its
  // accumulator, the object part and the probe part are reduced. Threads arrive at random delays.
  void run(int rounds, unsigned seed) {
    std::vector<std::mt19937> rngs;
    for (int t = 0; t < g.nthreads; ++t) rngs.emplace_back(seed + 7919u * t);
    const division_info proc_div = process_division(g);
    std::vector<division_info> thread_divs;
    for (int t = 0; t < g.nthreads; ++t) thread_divs.push_back(thread_division(g, t));
    auto a = args();
#pragma omp parallel num_threads(g.nthreads)
    {
      const int t = omp_get_thread_num();
      init_rseq_locks(locks, process);
      init_rseq_fetches(*fetches[t], *own[t], proc_div, 0, thread_divs[t]);
      for (int round = 0; round < rounds; ++round) {
        // fill() adds to the shared expected sums: one thread at a time.
#pragma omp critical(test_fill)
        fill(t, rngs[t]);
#pragma omp barrier
        if (rngs[t]() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rngs[t]() % 2000));
        do_reduction(a);
        if (rngs[t]() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rngs[t]() % 2000));
        do_probe_reduction(a);
      }
    }
  }

  void expect_summed_and_cleared() {
    const T* values = process.elements;
    for (index_t i = 0; i < process.extent; ++i) ASSERT_EQ(values[i], expected[i]) << "process value " << i;
    for (int t = 0; t < g.nthreads; ++t)
      for (index_t i = 0; i < own[t]->extent; ++i)
        ASSERT_EQ(own[t]->elements[i], T(0)) << "thread " << t << " value " << i;
  }
};

template <typename T, bool full>
void run_random_cases(unsigned seed, int cases) {
  std::mt19937 rng(seed);
  for (int c = 0; c < cases; ++c) {
    const int nthreads = 1 + c % 15;
    reduction_case<T, full> rc(random_geometry(rng, nthreads));
    SCOPED_TRACE("case " + std::to_string(c) + ", " + std::to_string(nthreads) + " threads");
    rc.run(2, rng());
    rc.expect_summed_and_cleared();
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

TEST(reduction, sequence_is_4096_bytes) { EXPECT_EQ(rseq_length * sizeof(fp_t), 4096u); }

// Where a view lies in its process view: whole sequences, head and tail.
TEST(reduction, view_records) {
  struct view_case {
    index_t L, E, first_seq, end_seq, head, tail;
  };
  const std::vector<view_case> cases = {
      {0, 0, 0, 0, 0, 0},
      {0, 3 * S, 0, 3, 0, 0},                 // on boundaries at both ends
      {S, 2 * S + 5, 1, 2, 0, 5},
      {10, 20, 1, 0, S - 10, 20},            // inside one sequence
      {S + 3, 2 * S, 2, 2, S - 3, 0},        // ends on a boundary, no whole sequence
      {5, S + 5, 1, 1, S - 5, 5},            // crosses one boundary, no whole sequence
      // An object 100 columns wide, process rows from 10, thread rows 20 to 39: complex
      // numerator and real denominator.
      {2000, 6000, (2000 + S - 1) / S, 6000 / S, (2000 + S - 1) / S * S - 2000, 6000 % S},
      {1000, 3000, (1000 + S - 1) / S, 3000 / S, (1000 + S - 1) / S * S - 1000, 3000 % S},
  };
  for (const view_case& c : cases) {
    rseq_fetch_t r;
    r.set_view(c.L, c.E);
    EXPECT_EQ(r.first_seq, c.first_seq) << c.L << " " << c.E;
    EXPECT_EQ(r.end_seq, c.end_seq) << c.L << " " << c.E;
    EXPECT_EQ(r.head, c.head) << c.L << " " << c.E;
    EXPECT_EQ(r.tail, c.tail) << c.L << " " << c.E;
    EXPECT_EQ(r.view_begin(), c.L);
    EXPECT_EQ(r.view_end(), c.E);
    EXPECT_EQ(r.within_one_sequence(), c.first_seq > c.end_seq);
  }
  if (S == 1024) {  // the single-precision values of the example above
    rseq_fetch_t num, den;
    num.set_view(2000, 6000);
    den.set_view(1000, 3000);
    EXPECT_EQ(std::vector<index_t>({num.first_seq, num.end_seq, num.head, num.tail}),
              std::vector<index_t>({2, 5, 48, 880}));
    EXPECT_EQ(std::vector<index_t>({den.first_seq, den.end_seq, den.head, den.tail}),
              std::vector<index_t>({1, 2, 24, 952}));
  }
}

TEST(reduction, layout_lines) {
  // Probe 10 x 10 (one mode); object 0: 8 process rows from row 4, 100 columns, thread rows 6 to
  // 8; object 1: the thread holds no rows of it.
  geometry g{{{10, 10, 1}}, {{8, 100, 1, 1, 4, {{2, 4}}}, {3, 5, 1, 1, 0, {{}}}}, 1};
  reduction_case<complex_t, false> rc(g);
  const division_info proc_div = process_division(g), thread_div = thread_division(g, 0);
  testing::internal::CaptureStdout();
  debug::level(std::uint64_t(1) << debug::reduction_layout);
#pragma omp parallel num_threads(1)
  {
    init_rseq_locks(rc.locks, rc.process);
    init_rseq_fetches(*rc.fetches[0], *rc.own[0], proc_div, 0, thread_div);
  }
  debug::level(0);
  const std::string out = testing::internal::GetCapturedStdout();
  // 100 complex probe elements, rounded to whole cache lines (208 values in single precision).
  const std::string probe = std::to_string(2 * block_size(100, sizeof(complex_t)));
  const index_t L = 2 * 100 * 2, E = 4 * 100 * 2;
  rseq_fetch_t r;
  r.set_view(L, E);
  const std::string expected = "prb extent = " + probe + " : #rseqs = 1\n"
                               "obj[0,*,*] extent = 1600 : #rseqs = " + std::to_string((1600 + S - 1) / S) + "\n"
                               "obj[1,*,*] extent = 30 : #rseqs = 1\n"
                               "(thread 0) prb extent = " + probe + " : #rseqs = 0, tail = " + probe + "\n"
                               "(thread 0) obj[0,*] sequence = (" + std::to_string(r.first_seq) + "," +
                               std::to_string(r.end_seq) + "), head = " + std::to_string(r.head) +
                               ", tail = " + std::to_string(r.tail) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(rc.locks.probe_locks.size(), 1u);
  EXPECT_EQ(rc.locks.object_locks[0][0][0].size(), (1600 + S - 1) / S);
  EXPECT_TRUE(rc.fetches[0]->object_fetches[1].empty());
}

// A 40 x 30 object under a 16 x 16 probe: every thread view is far smaller than a sequence.
TEST(reduction, small_object_views_inside_one_sequence) {
  geometry g{{{16, 16, 1}}, {{30, 40, 1, 1, 0, {{0, 16}, {7, 23}, {14, 30}, {3, 4}}}}, 4};
  reduction_case<complex_t, false> rc(g);
  rc.run(3, 11);
  rc.expect_summed_and_cleared();
}

TEST(reduction, one_thread_adds_and_clears_everything) {
  std::mt19937 rng(3);
  for (int c = 0; c < 10; ++c) {
    reduction_case<complex_t, true> rc(random_geometry(rng, 1));
    rc.run(2, 5 + c);
    rc.expect_summed_and_cleared();
  }
}

TEST(reduction, random_views_complex_one_slice) { run_random_cases<complex_t, false>(101, 45); }
TEST(reduction, random_views_complex_all_slices) { run_random_cases<complex_t, true>(202, 30); }
TEST(reduction, random_views_real) { run_random_cases<fp_t, false>(303, 30); }

TEST(reduction, random_views_on_a_real_hierarchy) {
  for (int nthreads : {4, 15}) {
#pragma omp parallel num_threads(nthreads)
    numa::init_hierarchy();
    std::mt19937 rng(404 + nthreads);
    reduction_case<complex_t, false> rc(random_geometry(rng, nthreads));
    rc.run(3, 9);
    rc.expect_summed_and_cleared();
  }
  numa::singleton.reset();
}

TEST(reduction, random_views_on_two_simulated_nodes) {
  std::vector<int> cpus;
  for (int t = 0; t < 15; ++t) cpus.push_back((t * 7) % 15);  // nodes interleaved
  simulated_numa sim(2, cpus);
  std::mt19937 rng(505);
  for (int c = 0; c < 20; ++c) {
    const int nthreads = 1 + c % 15;
#pragma omp parallel num_threads(nthreads)
    numa::init_hierarchy();
    // Some threads move to the other node before the reductions.
    sim.cpu_of_thread[c % nthreads] += 1;
#pragma omp parallel num_threads(nthreads)
    numa::reinit_hierarchy();
    reduction_case<complex_t, false> rc(random_geometry(rng, nthreads));
    SCOPED_TRACE("case " + std::to_string(c));
    rc.run(2, rng());
    rc.expect_summed_and_cleared();
    if (HasFatalFailure()) return;
  }
}

// A thread that fails before the reduction must not keep the others waiting for its arrival.
TEST(reduction, failed_thread_does_not_hang_the_team) {
  std::mt19937 rng(606);
  reduction_case<complex_t, false> rc(random_geometry(rng, 4));
  const division_info proc_div = process_division(rc.g);
  std::vector<division_info> thread_divs;
  for (int t = 0; t < 4; ++t) thread_divs.push_back(thread_division(rc.g, t));
  auto a = rc.args();
  region_relay relay;
#pragma omp parallel num_threads(4)
  relay.run([&] {
    const int t = omp_get_thread_num();
    init_rseq_locks(rc.locks, rc.process);
    init_rseq_fetches(*rc.fetches[t], *rc.own[t], proc_div, 0, thread_divs[t]);
    team_barrier();
    if (t == 2) throw zantho_exception("thread 2 failed");
    do_reduction(a);
  });
  try {
    relay.rethrow();
    FAIL() << "the failure was not relayed";
  } catch (const zantho_exception& e) {
    EXPECT_STREQ(e.what(), "thread 2 failed");
  }
}
