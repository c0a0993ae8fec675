/*
 * Writes the records to standard output from thread 0 of rank 0 only, and does nothing unless both
 * debug bit 13 and a non-zero feedback interval are set.
 */
#include "core/feedback_listing.h"

#include <omp.h>

#include <iostream>

#include "core/args.h"
#include "core/debug.h"
#include "core/mpi_iter.h"

namespace zantho {

void print_feedback_listing(const char* heading, const feedback_list& records) {
  if (mpi_iter::rank() != 0 || omp_get_thread_num() != 0 || !debug::bit(13)) return;
  if (arg_value<unsigned int>("feedback_interval") == 0) return;
  std::cout << heading << "\n";
  for (std::size_t i = 0; i < records.size(); ++i)
    std::cout << i << ": id=" << records[i].iteration << ", value=" << static_cast<double>(records[i].value) << "\n";
  // The lines end in a plain newline, which does not force them out.
  std::cout << std::flush;
}

}  // namespace zantho
