#pragma once

// Element counts of MPI calls are int: a transfer of more elements is cut into pieces.

#ifdef USE_MPI
#include <mpi.h>

#include <climits>
#include <cstddef>

#include "core/types.h"

namespace zantho {

// The most elements one MPI call takes.
constexpr index_t mpi_max_count = INT_MAX;

// Number of calls a transfer of n elements takes with at most `limit` elements per call.
inline index_t mpi_call_count(index_t n, index_t limit = mpi_max_count) { return (n + limit - 1) / limit; }

// Starts in-place non-blocking sums over comm of the n values of `type` (each `type_size`
// bytes) at buf, at most `limit` per call; the requests go to req[rqi], req[rqi + 1], ...
// (mpi_call_count(n, limit) of them) and rqi is advanced past them.
inline void start_sum_in_pieces(void* buf, index_t n, MPI_Datatype type, std::size_t type_size, MPI_Comm comm,
                                MPI_Request* req, std::size_t& rqi, index_t limit = mpi_max_count) {
  char* p = static_cast<char*>(buf);
  for (index_t done = 0; done < n;) {
    const index_t piece = n - done < limit ? n - done : limit;
    MPI_Iallreduce(MPI_IN_PLACE, p + done * type_size, static_cast<int>(piece), type, MPI_SUM, comm, &req[rqi++]);
    done += piece;
  }
}

}  // namespace zantho
#endif
