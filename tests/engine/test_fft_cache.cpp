/*
 * Checks the per-thread store of transform descriptors: a parallel region prepares it from the
 * frame sizes of a probe list, and lookups then return the calling thread's descriptor for a size.
 * Tests build a probe_set, pass its views through prepare_in_region, then look sizes up from the
 * main thread or from a chosen thread. Preparation has to come first, since a size or thread it
 * did not cover ends in an assertion.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <set>
#include <vector>

#include "core/matrix.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"

using namespace zantho;

namespace {

using probe_list = std::vector<std::vector<matrix<complex_t>>>;

// Probe views over one owned buffer: per probe (rows, cols, modes).
struct probe_set {
  // Owns the frames that the views in probes refer to, so it must live as long as they are used.
  std::vector<matrix<complex_t>> buffers;
  probe_list probes;
  void add(index_t rows, index_t cols, int modes) {
    probes.emplace_back();
    for (int m = 0; m < modes; ++m) {
      buffers.push_back(matrix<complex_t>::zeros(rows, cols));
      probes.back().push_back(buffers.back().view());
    }
  }
};

void prepare_in_region(const probe_list& probes, int nthreads) {
  region_relay relay;
#pragma omp parallel num_threads(nthreads)
  // An exception must not leave an OpenMP region, so the relay holds it until rethrow() runs after
  // the region.
  relay.run([&] { prepare_fft_handles(probes); });
  relay.rethrow();
}

// Looks a size up from thread `thread` of a region one thread larger.
void look_up_from_thread(int thread, index_t rows, index_t cols) {
#pragma omp parallel num_threads(thread + 1)
  if (omp_get_thread_num() == thread) get_fft_handle(rows, cols);
}

}  // namespace

TEST(fft_cache, one_unitary_descriptor_per_size_and_thread) {
  probe_set p;
  p.add(8, 12, 2);
  p.add(8, 12, 1);
  p.add(5, 7, 1);
  p.add(3, 3, 0);  // a probe without modes has no frame
  const int nthreads = 4;
  prepare_in_region(p.probes, nthreads);

  std::vector<const fft_descriptor*> a(nthreads), b(nthreads);
  std::vector<int> stable(nthreads, 0);
#pragma omp parallel num_threads(nthreads)
  {
    const int t = omp_get_thread_num();
    a[t] = &get_fft_handle(8, 12);
    b[t] = &get_fft_handle(5, 7);
    stable[t] = (&get_fft_handle(8, 12) == a[t]) && (&get_fft_handle(5, 7) == b[t]);
  }
  std::set<const fft_descriptor*> distinct;
  for (int t = 0; t < nthreads; ++t) {
    EXPECT_TRUE(stable[t]);
    distinct.insert(a[t]);
    distinct.insert(b[t]);
    EXPECT_TRUE(a[t]->committed());
    EXPECT_EQ(a[t]->rows(), 8u);
    EXPECT_EQ(a[t]->cols(), 12u);
    EXPECT_EQ(b[t]->rows(), 5u);
    EXPECT_EQ(a[t]->forward_scale(), fp_t(1) / std::sqrt(fp_t(96)));
    EXPECT_EQ(a[t]->backward_scale(), a[t]->forward_scale());
    EXPECT_EQ(b[t]->forward_scale(), fp_t(1) / std::sqrt(fp_t(35)));
  }
  // Two sizes on 4 threads give 8 addresses: the two 8 x 12 probes share a descriptor within a
  // thread, but no two threads share one.
  EXPECT_EQ(distinct.size(), 2u * nthreads);

  // A transform of all ones puts sqrt(rows*cols) into element 0 and returns with the inverse.
  auto f = matrix<complex_t>::zeros(5, 7);
  for (index_t i = 0; i < f.nelements(); ++i) f[i] = 1;
  check_status(get_fft_handle(5, 7).compute_forward(f.elements));
  EXPECT_NEAR(f[0].real(), std::sqrt(35.0), 1e-5);
  check_status(get_fft_handle(5, 7).compute_backward(f.elements));
  for (index_t i = 0; i < f.nelements(); ++i) EXPECT_NEAR(std::abs(f[i] - complex_t(1)), 0, 1e-5);
}

TEST(fft_cache, a_new_preparation_replaces_the_caches) {
  probe_set first, second;
  first.add(4, 4, 1);
  second.add(6, 2, 1);
  prepare_in_region(first.probes, 3);
  prepare_in_region(second.probes, 2);
  EXPECT_EQ(get_fft_handle(6, 2).rows(), 6u);
  // The threadsafe style starts the test binary afresh for the death test, because a plain fork
  // would not carry over the OpenMP worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(get_fft_handle(4, 4), "frame_size_prepared");
}

TEST(fft_cache, unprepared_size_is_an_assertion) {
  probe_set p;
  p.add(4, 6, 1);
  prepare_in_region(p.probes, 2);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(get_fft_handle(6, 4), "frame_size_prepared");
  // Size 4 x 6 is prepared, but for threads 0 and 1; thread 2 of a region of three has no cache.
  EXPECT_DEATH(look_up_from_thread(2, 4, 6), "thread_prepared");
}

TEST(fft_cache, transform_failure_is_relayed_from_the_region) {
  probe_set p;
  p.add(4, 4, 1);
  p.add(0, 4, 1);  // no transform exists for an empty frame
  EXPECT_THROW(prepare_in_region(p.probes, 3), zantho_exception);
}
