// Placeholders for the HDF5 back end's initial-setup reader and solution writer until their
// sources (file_io_setup.cpp, file_io_solution.cpp) are in the tree; remove this file with them.
#include "exchange/file_io.h"

namespace zantho {

void file_io::read_initial_setup(measurement_vector&, detector_list&, gaps_list&, solution_vec*, iteration_vector&) {
  throw zantho_exception("Reading the initial setup from HDF5 files is not available in this build yet");
}

void file_io::write_solution(const solution_vec*, const feedback_list*, const feedback_list*) {
  throw zantho_exception("Writing the solution to an HDF5 file is not available in this build yet");
}

}  // namespace zantho
