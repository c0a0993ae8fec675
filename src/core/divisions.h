#pragma once

// The pure parts of the process division: which sorted scan positions of every object one rank
// takes, and the object rows those positions touch. calculate_proc_divisions applies them to the
// run's geometry and exchanges the row ranges; tests apply them to every rank of a simulated run.

#include <vector>

#include "core/overlap_info.h"

namespace zantho {

// Sorts every object's scan positions by row, then column.
void sort_positions(overlap_info& info);

// Offsets into each object's sorted positions that `rank` of `nprocs` processes takes, given
// each object's number of positions. Every rank takes one contiguous run of the sequence
// "object 0's positions, then object 1's, ...": ceil(N/P) positions or one fewer, where a rank
// with the full quota whose run crosses into the next object gives up one position to a rank
// that would otherwise take the reduced one. Ranges of objects the rank does not touch are {0, 0}.
std::vector<range<unsigned int>> divide_positions(const std::vector<unsigned int>& positions_per_object,
                                                  unsigned int nprocs, unsigned int rank);

// The object rows that the probe windows of the positions [elems.first, elems.last) of an
// object touch: from the smallest position row to the largest position row plus probe height;
// {0, 0} for an empty range.
range<index_t> rows_touched(const overlap_info& info, std::size_t object, range<unsigned int> elems);

// Refuses a run whose total thread count exceeds its number of scan positions (equality is
// accepted): some threads would have no position to work on.
void check_positions_for_cores(std::uint32_t num_cores);

// This rank's process division of the sorted geometry: its element ranges, and its own row
// range in entry `rank` of every object's row list (other ranks' entries {0, 0}).
division_info proc_division(const overlap_info& info, unsigned int nprocs, unsigned int rank);

}  // namespace zantho
