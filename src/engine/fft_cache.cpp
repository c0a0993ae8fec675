/*
 * Keeps one map per thread from frame size to a ready transform descriptor. A parallel region
 * fills the maps once, and later lookups take no lock, because a thread reads only the slot of its
 * own number.
 */
#include "engine/fft_cache.h"

#include <omp.h>

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "core/assertion.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"

namespace zantho {
namespace {

using frame_size = std::pair<index_t, index_t>;  // (rows, cols)
using thread_cache = std::map<frame_size, fft_descriptor>;

// Index = OpenMP thread number of the preparing region. Destroyed at program exit, which
// frees every descriptor.
std::vector<std::unique_ptr<thread_cache>> thread_data;

// FFTW does not normalise, so forward then backward multiplies a frame by rows * cols; a 256 x 256
// frame gets 1/256 in each direction, which cancels the 65536. Both scales go in before commit,
// since setting one afterwards would leave the descriptor uncommitted.
fft_descriptor unitary_descriptor(index_t rows, index_t cols) {
  fft_descriptor d;
  check_status(d.create(rows, cols));
  const fp_t scale = fp_t(1) / std::sqrt(static_cast<fp_t>(rows * cols));
  check_status(d.set_forward_scale(scale));
  check_status(d.set_backward_scale(scale));
  check_status(d.commit());
  return d;
}

}  // namespace

void prepare_fft_handles(const std::vector<std::vector<matrix<complex_t>>>& probes) {
  const std::size_t nthreads = static_cast<std::size_t>(omp_get_num_threads());
#pragma omp single nowait
  thread_data.resize(nthreads);
  // Replaces the barrier that nowait removed: no thread may store into its slot while the vector
  // is still being resized.
  team_barrier();

  auto cache = std::make_unique<thread_cache>();
  for (const auto& modes : probes) {
    if (modes.empty()) continue;
    const frame_size size{modes[0].nrows, modes[0].ncols};
    if (cache->count(size) == 0) cache->emplace(size, unitary_descriptor(size.first, size.second));
  }
  // Stored only when complete, so a transform failure above leaves the slot as it was.
  thread_data[static_cast<std::size_t>(omp_get_thread_num())] = std::move(cache);
}

fft_descriptor& get_fft_handle(index_t rows, index_t cols) {
  const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
  const bool thread_prepared = t < thread_data.size() && thread_data[t] != nullptr;
  ZANTHO_ASSERT(thread_prepared);
  thread_cache& cache = *thread_data[t];
  const auto entry = cache.find(frame_size{rows, cols});
  const bool frame_size_prepared = entry != cache.end();
  ZANTHO_ASSERT(frame_size_prepared);
  return entry->second;
}

}  // namespace zantho
