#pragma once

// The process layer: start and end of MPI, rank, size, the run's communicator and the stripe
// communicators of every object. Without MPI it reports rank 0 of 1.

#include <vector>

#ifdef USE_MPI
#include <mpi.h>
#endif

#include "core/mpi_handles.h"
#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

#ifdef USE_MPI
// A band of rows of one object held by a fixed set of processes.
struct mpi_stripe {
  index_t end;       // one past the stripe's last row; it starts at the previous entry's end
  unique_comm comm;  // the processes holding the rows; MPI_COMM_NULL elsewhere and for entry 0
};
#endif

class mpi_iter {
 public:
  static void init(int* argc, char*** argv);
  static int rank();
  static int size();
  static void debug_output();
  static void finalize();
  static bool finalized();
#ifdef USE_MPI
  static MPI_Comm& mpi_com();
  static void calculate_stripes(const division_info& proc_div);
  static std::vector<std::vector<mpi_stripe>>& stripes();
  static int nstripe_reqs(bool all_slices);
  // Makes comm the run's communicator (rank and size follow it) and drops the stripes; outside
  // parallel regions. Lets a test of several processes compute a one-process reference on
  // MPI_COMM_SELF and return to MPI_COMM_WORLD.
  static void use_communicator(MPI_Comm comm);
#endif
};

#ifdef USE_MPI
// MPI datatypes of the build's element precision.
MPI_Datatype mpi_fp_type();
MPI_Datatype mpi_complex_type();
#endif

}  // namespace zantho
