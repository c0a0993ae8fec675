#pragma once

// Element counts of MPI calls are int: a call for more elements is made in pieces. Every MPI
// call whose count can grow with the input goes through these helpers.

#include <algorithm>
#include <climits>
#include <cstddef>

#ifdef USE_MPI
#include <mpi.h>
#endif

#include "core/assertion.h"
#include "core/types.h"

namespace zantho {

// The most elements one MPI call takes.
constexpr index_t mpi_max_count = INT_MAX;

// Number of calls that n elements take with at most `limit` elements per call.
inline index_t mpi_call_count(index_t n, index_t limit = mpi_max_count) { return (n + limit - 1) / limit; }

// Calls call(first, count) for the consecutive pieces [first, first + count) of [0, n), in
// order, each of at most `limit` elements (count as the int of an MPI call).
template <typename Call>
void for_each_mpi_piece(index_t n, Call call, index_t limit = mpi_max_count) {
  ZANTHO_ASSERT(limit > 0 && limit <= mpi_max_count);
  for (index_t first = 0; first < n;) {
    const index_t count = std::min(limit, n - first);
    call(first, static_cast<int>(count));
    first += count;
  }
}

#ifdef USE_MPI
// Starts in-place non-blocking sums over comm of the n values of `type` (each `type_size`
// bytes) at buf, at most `limit` per call; the requests go to req[rqi], req[rqi + 1], ...
// (mpi_call_count(n, limit) of them) and rqi is advanced past them.
inline void start_sum_in_pieces(void* buf, index_t n, MPI_Datatype type, std::size_t type_size, MPI_Comm comm,
                                MPI_Request* req, std::size_t& rqi, index_t limit = mpi_max_count) {
  char* p = static_cast<char*>(buf);
  for_each_mpi_piece(
      n,
      [&](index_t first, int count) {
        MPI_Iallreduce(MPI_IN_PLACE, p + first * type_size, count, type, MPI_SUM, comm, &req[rqi++]);
      },
      limit);
}

// Waits for the n requests at req.
inline void wait_all_in_pieces(MPI_Request* req, std::size_t n) {
  for_each_mpi_piece(n, [&](index_t first, int count) { MPI_Waitall(count, req + first, MPI_STATUSES_IGNORE); });
}
#endif

}  // namespace zantho
