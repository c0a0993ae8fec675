/*
 * Adds a thread's private accumulator values into the shared process accumulator and zeroes them,
 * sequence by sequence. head_tail_reduce_buf handles a view's partial ends, and reduce_buf its
 * whole sequences, which several threads may claim through one fetch record. Both work through
 * add_locked, so create_rseq_locks must have filled the lock lists first.
 */
#include "core/reduction.h"

#include <immintrin.h>
#include <sched.h>

namespace zantho {

namespace {

// destination[k] += source[k], then source[k] = 0, for k < n, n a multiple of 256 bits.
inline void add_and_clear_vectors(float* __restrict destination, float* __restrict source, index_t n) {
  const __m256 zero = _mm256_setzero_ps();
  for (index_t k = 0; k < n; k += 8) {
    _mm256_storeu_ps(destination + k, _mm256_add_ps(_mm256_loadu_ps(destination + k), _mm256_loadu_ps(source + k)));
    _mm256_storeu_ps(source + k, zero);
  }
}

inline void add_and_clear_vectors(double* __restrict destination, double* __restrict source, index_t n) {
  const __m256d zero = _mm256_setzero_pd();
  for (index_t k = 0; k < n; k += 4) {
    _mm256_storeu_pd(destination + k, _mm256_add_pd(_mm256_loadu_pd(destination + k), _mm256_loadu_pd(source + k)));
    _mm256_storeu_pd(source + k, zero);
  }
}

// destination[k] += source[k], then source[k] = 0, for k < n.
void add_and_clear(fp_t* __restrict destination, fp_t* __restrict source, index_t n) {
  constexpr index_t lanes = 32 / sizeof(fp_t);
  // Heads and tails can have any length: 27 floats go as 24 in vectors and 3 singly.
  const index_t body = n - n % lanes;
  add_and_clear_vectors(destination, source, body);
  for (index_t k = body; k < n; ++k) {
    destination[k] += source[k];
    source[k] = 0;
  }
}

// Adds n values under the lock of one sequence; the lock orders the additions of all threads
// into that sequence.
void add_locked(rseq_reservation_t& lock, fp_t* destination, fp_t* source, index_t n) {
  lock_rseq(lock);
  add_and_clear(destination, source, n);
  unlock_rseq(lock);
}

rseq_reservation_t& lock_of(rseq_lock_list& locks, index_t seq) {
  ZANTHO_ASSERT(seq < locks.size() && locks[seq]);
  return *locks[seq];
}

}  // namespace

void destroy_rseq_reservation_list(rseq_reservation_list_t& list) {
  list.object_locks.clear();
  list.probe_locks.clear();
}

// Threads fill disjoint slots of an already sized vector, so the writes need no lock.
void create_rseq_locks(rseq_lock_list& locks) {
  if (locks.empty()) return;
  std::size_t first, last;
  get_thread_range(first, last, locks.size());
  for (std::size_t i = first; i < last; ++i) locks[i] = std::make_unique<rseq_reservation_t>();
}

void reduce_buf(rseq_lock_list& locks, fp_t* source, fp_t* destination, rseq_fetch_t& fetch) {
  std::uint64_t i = fetch.next_seq.load(std::memory_order_relaxed);
  while (i < fetch.end_seq) {
    // A failed exchange loads the current counter into i, so the loop tests end_seq again. Relaxed
    // order suffices because the counter only hands out indices.
    if (!fetch.next_seq.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
    const index_t offset = (i - fetch.first_seq) * rseq_length;
    add_locked(lock_of(locks, i), destination + offset, source + offset, rseq_length);
    i = fetch.next_seq.load(std::memory_order_relaxed);
  }
}

void head_tail_reduce_buf(rseq_fetch_t& fetch, rseq_lock_list& locks, fp_t* source, fp_t* destination) {
  // With 1024 values per sequence, the view [100, 300) gives first_seq 1, end_seq 0, head 924 and
  // tail 300. Both counts exceed the view, so its 200 values are added once, under lock 0.
  if (fetch.within_one_sequence()) {
    const index_t n = fetch.view_end() - fetch.view_begin();
    if (n > 0) add_locked(lock_of(locks, fetch.end_seq), destination, source, n);
    return;
  }
  if (fetch.head > 0) add_locked(lock_of(locks, fetch.first_seq - 1), destination, source, fetch.head);
  // A view ending on a sequence boundary has tail 0, and end_seq may then lie past the last lock.
  if (fetch.tail > 0) {
    const index_t offset = fetch.head + (fetch.end_seq - fetch.first_seq) * rseq_length;
    add_locked(lock_of(locks, fetch.end_seq), destination + offset, source + offset, fetch.tail);
  }
}

namespace rseq_detail {

void backoff::wait() {
  constexpr unsigned spinning_rounds = 10;
  // Ten calls pause 1, 2, 4 up to 512 times; later calls yield.
  if (round < spinning_rounds) {
    for (unsigned k = 0; k < (1u << round); ++k) _mm_pause();
    ++round;
  } else {
    sched_yield();
  }
}

}  // namespace rseq_detail

}  // namespace zantho
