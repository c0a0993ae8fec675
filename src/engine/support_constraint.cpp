#include "engine/support_constraint.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <utility>

#include "core/debug.h"
#include "core/zantho_exception.h"

namespace zantho {
namespace {

using frame_size = std::pair<index_t, index_t>;  // (rows, cols)

std::map<frame_size, support_table> support_constraint_maps[2];
bool constraint_active[2] = {false, false};

int slot(support_type_t kind) { return static_cast<int>(kind); }

const char* kind_name(support_type_t kind) { return kind == support_type_t::probe ? "probe" : "signal"; }

// Per row the columns inside the disc of radius r (pixels) around (crow, ccol), clipped to the
// frame, the ends rounded to the nearest column boundary (halves away from zero); rows farther
// than r from the centre get {0, 0}.
support_table disc_rows(index_t rows, index_t cols, fp_t crow, fp_t ccol, fp_t r) {
  support_table table(rows);
  const fp_t fcols = static_cast<fp_t>(cols);
  for (index_t j = 0; j < rows; ++j) {
    const fp_t dy = static_cast<fp_t>(j) - crow;
    if (!(std::fabs(dy) <= r)) continue;
    const fp_t half_width = std::sqrt(r * r - dy * dy);
    const fp_t left = ccol - half_width;
    const fp_t right = ccol + half_width;
    table[j].start = left < 0 ? 0 : static_cast<index_t>(std::round(left));
    table[j].end = right > fcols ? cols : static_cast<index_t>(std::round(right));
  }
  return table;
}

// Turns the disc rows of a centred detector frame into the columns outside the disc, in the
// unshifted transform layout (rows and columns rotated by half the frame).
support_table outside_unshifted(const support_table& centred, index_t rows, index_t cols) {
  support_table table(rows);
  for (index_t j = 0; j < rows; ++j) {
    const support_element_t& in = centred[(j + rows / 2) % rows];
    if (in.start == in.end)
      table[j] = {0, cols};
    else
      table[j] = {(in.end + cols / 2) % cols, (in.start + cols / 2) % cols};
  }
  return table;
}

support_table build_table(support_type_t kind, index_t rows, index_t cols, fp_t radius, fp_t center_row,
                          fp_t center_col) {
  if (!(radius > 0)) {  // no constraint: the probe keeps every column, the signal masks none
    const support_element_t row = kind == support_type_t::probe ? support_element_t{0, cols} : support_element_t{0, 0};
    return support_table(rows, row);
  }
  const fp_t crow = static_cast<fp_t>(rows) * center_row;
  const fp_t ccol = static_cast<fp_t>(cols) * center_col;
  const fp_t r = static_cast<fp_t>(std::min(rows, cols)) * (radius * fp_t(0.5));
  support_table table = disc_rows(rows, cols, crow, ccol, r);
  if (kind == support_type_t::signal) table = outside_unshifted(table, rows, cols);
  return table;
}

void print_table(support_type_t kind, index_t rows, index_t cols, const support_table& table) {
  std::cout << kind_name(kind) << " support mask for dimensions " << rows << "x" << cols << ":" << std::endl;
  for (index_t j = 0; j < table.size(); ++j) std::cout << j << ":[" << table[j].start << "," << table[j].end << "[  ";
  std::cout << std::endl;
}

bool inside_unit_interval(fp_t x) { return x >= 0 && x <= 1; }  // false for NaN

}  // namespace

void prepare_support_constraint(support_type_t kind, fp_t radius, fp_t center_row, fp_t center_col,
                                const std::vector<std::vector<matrix<complex_t>>>& probes) {
  if (radius < 0) throw zantho_exception("illegal negative support constraint radius");
  if (!inside_unit_interval(center_row))
    throw zantho_exception("support constraint center row out of bounds, must be within [0..1]");
  if (!inside_unit_interval(center_col))
    throw zantho_exception("support constraint center column out of bounds, must be within [0..1]");

  constraint_active[slot(kind)] = radius > 0;
  auto& tables = support_constraint_maps[slot(kind)];
  tables.clear();
  const bool show = debug::prints(debug::support_masks);
  for (const auto& modes : probes) {
    if (modes.empty()) continue;
    const index_t rows = modes[0].nrows;
    const index_t cols = modes[0].ncols;
    support_table& table = tables[{rows, cols}];
    if (!table.empty()) continue;
    table = build_table(kind, rows, cols, radius, center_row, center_col);
    if (show) print_table(kind, rows, cols, table);
  }
}

const support_table& get_row_support(support_type_t kind, index_t rows, index_t cols) {
  static const support_table no_table;
  const auto& tables = support_constraint_maps[slot(kind)];
  const auto found = tables.find({rows, cols});
  return found == tables.end() ? no_table : found->second;
}

bool support_constraint_active(support_type_t kind) { return constraint_active[slot(kind)]; }

}  // namespace zantho
