/*
 * Holds the debug mask of the process and writes the aligned timing lines.
 */
#include "core/debug.h"

#include <omp.h>

#include <iostream>

#include "core/mpi_iter.h"

namespace zantho {
namespace debug {
namespace {
std::uint64_t debug_level = 0;
}

std::uint64_t level() { return debug_level; }
void level(std::uint64_t mask) { debug_level = mask; }

bool prints() { return mpi_iter::rank() == 0 && omp_get_thread_num() == 0; }

void timing_line(const std::string& label, double value, const char* unit) {
  // Longer labels get no blanks, since the unsigned 31 - size would wrap around.
  std::cout << label << std::string(label.size() < 31 ? 31 - label.size() : 0, ' ') << value << unit << '\n';
}

}  // namespace debug
}  // namespace zantho
