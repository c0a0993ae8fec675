// The TCP back end's solution output: every probe mode, every object mode of every slice
// (whole objects, gathered on rank 0 from the rows that the processes own exclusively), the
// feedback of both phases when feedback is on, and "END ".
#ifdef USE_MPI
#include <mpi.h>
#endif
#include <omp.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_handles.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "exchange/tcp_io.h"

namespace zantho {
namespace {

// The token announces the element type of the raw bytes that follow. It comes from the same kind
// constants as the build's types, so elements can be written unconverted: with a double fp_t,
// complex_kind is 2 | 1 = 3 and the token is "CD".
const char* const complex_token = tcp_io::complex_kind & tcp_io::double_bit ? "CD" : "CF";
const char* const real_token = tcp_io::real_kind & tcp_io::double_bit ? "D" : "F";


// The id must bring its own trailing space: "PMODE " with 256 rows and 128 columns gives "PMODE
// 256 128 CD " in a double build.
std::string mode_header(const char* id, index_t rows, index_t cols) {
  return std::string(id) + std::to_string(rows) + " " + std::to_string(cols) + " " + complex_token + " ";
}

// Rank 0 only. Needs no gather because rank 0's probe views are whole. Each count precedes its
// items, so the peer knows how many blocks to read.
void send_probes(const tcp_io& io, const solution_vec& solution) {
  if (debug::prints(debug::tcp_traffic)) std::cout << "Sending result probes..." << std::endl;
  io.write_string("PROBES " + std::to_string(solution.probe_views.size()) + " ");
  for (const std::vector<matrix<complex_t>>& modes : solution.probe_views) {
    io.write_string("PROBE " + std::to_string(modes.size()) + " ");
    for (const matrix<complex_t>& mode : modes) {
      io.write_string(mode_header("PMODE ", mode.nrows, mode.ncols));
      io.write_bytes(mode.elements, mode.nelements() * sizeof(complex_t));
    }
  }
}

void send_feedback(const tcp_io& io, const char* id, const feedback_list& list) {
  // An empty list writes nothing, not even its identifier; the peer then meets the next identifier
  // directly.
  if (list.empty()) return;
  io.write_string(std::string(id) + std::to_string(list.size()) + " " + real_token + " ");
  io.write_bytes(list.data(), list.size() * sizeof(feedback_t));
}

// Object i gathered mode by mode into `whole` on rank 0 and sent from there. The processes
// contribute their partition rows, counted in rows of the object so that no int count of the
// gather can overflow.
void send_object(const tcp_io& io, const solution_vec& solution, std::size_t i) {
  // Collective: every process must call this for the same objects in the same order, even one that
  // contributes no rows, or the gathers would not match up.
  const overlap_group& o = get_overlap_info().groups[i];
  const int rank = mpi_iter::rank();
  // Row counts, displacements and the length of the row type are ints in MPI, so both dimensions
  // must fit. An object of 50000 x 50000 passes although its 2.5e9 elements would overflow an int.
  if (o.nrows > index_t(INT_MAX) || o.ncols > index_t(INT_MAX))
    throw zantho_exception("object " + std::to_string(i) + " too large to gather: " + std::to_string(o.nrows) +
                           " rows of " + std::to_string(o.ncols) + " columns");
  matrix<complex_t> whole;
  if (rank == 0) {
    io.write_string("OBJECT " + std::to_string(o.nslices) + " " + std::to_string(o.nmodes) + " ");
    whole = matrix<complex_t>(o.ncols, o.nrows, matrix<complex_t>::alloc(checked_mul(o.nrows, o.ncols)), true);
  }

  // The process stores the rows `held` but contributes only `own`. With held 100-300, own 120-280
  // and 64 columns, it sends 160 rows to row 120 of the whole object, starting at element 20 * 64
  // = 1280 of its view.
  const range<index_t> held = get_proc_div_info().row_ranges[i][std::size_t(rank)];
  const range<index_t> own = get_proc_part_info()[i];
  // A partition range whose last is 0 marks a process without rows of its own; it still joins the
  // gathers, with count 0.
  const bool empty = own.last == 0;
  const index_t rows = empty ? 0 : own.last - own.first;
  const index_t first_row = empty ? 0 : own.first;
  const index_t start = empty ? 0 : (own.first - held.first) * o.ncols;  // in this process's views
  if (debug::traces(debug::tcp_traffic))
    std::cout << "TCP/IP: rank " << rank << " object " << i << " count " << rows * o.ncols << " displ "
              << first_row * o.ncols << " first " << start << std::endl;
  // Outside the held rows, `start` and the row count would address memory beyond the view.
  ZANTHO_ASSERT(empty || (own.first >= held.first && own.last <= held.last));

#ifdef USE_MPI
  MPI_Comm comm = mpi_iter::mpi_com();
  const int count = int(rows), displ = int(first_row);
  // Only rank 0 needs the per-process tables; elsewhere they stay empty and MPI ignores them.
  std::vector<int> counts(rank == 0 ? std::size_t(mpi_iter::size()) : 0), displs(counts.size());
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  MPI_Gather(&displ, 1, MPI_INT, displs.data(), 1, MPI_INT, 0, comm);
  MPI_Datatype contiguous_row;
  MPI_Type_contiguous(int(o.ncols), mpi_complex_type(), &contiguous_row);
  // One item of this type is a full object row, which lets counts and displacements be given in
  // rows. The handle must live until the last gather below.
  const unique_datatype row = committed(contiguous_row);
#endif
  for (std::uint32_t s = 0; s < o.nslices; ++s)
    for (std::uint32_t m = 0; m < o.nmodes; ++m) {
      if (rank == 0) io.write_string(mode_header("OMODE ", o.nrows, o.ncols));
      // Without own rows the views are not touched, since this process may hold none of the
      // object.
      const complex_t* from = empty ? nullptr : solution.object_views[i][s][m].elements + start;
#ifdef USE_MPI
      MPI_Gatherv(from, count, row, whole.elements, counts.data(), displs.data(), row, 0, comm);
#else
      // The test keeps a null source pointer away from memcpy, which does not allow one even for
      // zero bytes.
      if (rows)
        std::memcpy(static_cast<void*>(whole.elements + first_row * o.ncols), from, rows * o.ncols * sizeof(complex_t));
#endif
      if (rank == 0) io.write_bytes(whole.elements, whole.nelements() * sizeof(complex_t));
    }
}

}  // namespace

// Every process calls this; beyond rank 0 they only feed the gathers, and their feedback pointers
// are not looked at.
void tcp_io::write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                            const feedback_list* mlh_feedback) {
  ZANTHO_ASSERT(omp_get_thread_num() == 0);
  ZANTHO_ASSERT(solution);
  const bool root = mpi_iter::rank() == 0;
  if (root) {
    ZANTHO_ASSERT(dm_feedback && mlh_feedback);
    send_probes(*this, *solution);
    if (debug::prints(debug::tcp_traffic)) std::cout << "Sending result objects..." << std::endl;
    write_string("OBJECTS " + std::to_string(get_overlap_info().groups.size()) + " ");
  }
  for (std::size_t i = 0; i < get_overlap_info().groups.size(); ++i) send_object(*this, *solution, i);
  if (!root) return;

  if (arg_value<unsigned int>("feedback_interval") != 0) {
    if (debug::prints(debug::tcp_traffic)) std::cout << "Sending feedback values..." << std::endl;
    send_feedback(*this, "DMFEEDBACK ", *dm_feedback);
    send_feedback(*this, "MLHFEEDBACK ", *mlh_feedback);
  }
  write_string("END ");
  // Nothing may be written after this call, as it closes the connection.
  end_conversation();
  if (debug::prints(debug::tcp_traffic)) std::cout << "Finished output." << std::endl;
}

}  // namespace zantho
