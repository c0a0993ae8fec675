#pragma once

// The pure part of the process partitions: the band of rows of one object that one rank owns
// exclusively, computed from every rank's row ranges. calculate_proc_partitions applies it to
// this process; tests apply it to every rank of a simulated run.

#include <vector>

#include "core/overlap_info.h"

namespace zantho {

// row_ranges[object][rank] as in division_info. The bands of the ranks holding rows of the
// object tile [0, nrows) and each lies inside its rank's row range; an empty band is {0, 0}.
// Throws zantho_exception when rows of the object are touched by no probe window: above the
// lowest scan row ("... uncovered top rows"), below the lowest window end ("... uncovered
// bottom rows"), or between the row ranges of two neighbouring ranks ("... uncovered interior
// rows").
range<index_t> proc_band(const std::vector<std::vector<range<index_t>>>& row_ranges, index_t nrows,
                         std::size_t object, unsigned int rank);

// A rank's process partition of every object ({0, 0} for objects it holds no rows of).
partition_info proc_partition(const overlap_info& info, const division_info& proc_div, unsigned int rank);

}  // namespace zantho
