#pragma once

// Circular support constraints: the probe support, a disc in the probe frame, and the signal
// support, a disc in the detector frame. Each is kept as a table per frame size with one column
// interval per frame row, built once at start-up and only read afterwards.

#include <vector>

#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

enum class support_type_t : int { probe = 0, signal = 1 };

// Columns [start, end) of one frame row.
//  probe table:  the columns inside the probe disc, in the probe frame as stored; {0, 0} is a row
//                with no column inside.
//  signal table: the columns outside the signal disc, in the unshifted transform layout
//                (frequency 0 at (0, 0)); start > end wraps around the row (columns start .. cols-1
//                and 0 .. end-1); start == end names no column.
struct support_element_t {
  index_t start = 0;
  index_t end = 0;
};

using support_table = std::vector<support_element_t>;

// Builds the tables of one kind for every distinct mode-0 frame size of the probes (indexed
// [probe][mode]) and sets whether the constraint is in force (a radius that is positive; 0 and
// NaN leave it inactive). radius is relative to half the smaller frame dimension, the centre
// fractions to the frame's rows and columns. A new call for a kind replaces that kind's tables.
// Throws zantho_exception on a negative radius or a centre outside [0, 1] (NaN included), before
// anything of that kind changes. Called outside parallel regions.
void prepare_support_constraint(support_type_t kind, fp_t radius, fp_t center_row, fp_t center_col,
                                const std::vector<std::vector<matrix<complex_t>>>& probes);

// The table of a kind for a frame size; an empty table for a size that was never built (nothing
// is inserted, so concurrent lookups are safe).
const support_table& get_row_support(support_type_t kind, index_t rows, index_t cols);

bool support_constraint_active(support_type_t kind);

}  // namespace zantho
