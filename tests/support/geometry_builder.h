#pragma once

// Scan geometry built in memory: probes, objects and scan positions, installed as the run's
// geometry in place of what an input reader would fill.

#include <vector>

#include "core/overlap_info.h"

namespace zantho_test {

class geometry_builder {
 public:
  zantho::listidx_t probe(zantho::index_t nrows, zantho::index_t ncols, std::uint32_t nmodes = 1);
  zantho::listidx_t object(zantho::index_t nrows, zantho::index_t ncols, std::uint32_t nmodes = 1,
                           std::uint32_t nslices = 1);
  // One scan position; positions keep the order of the calls (the readers' input order).
  geometry_builder& position(zantho::listidx_t object, zantho::listidx_t probe, zantho::index_t row,
                             zantho::index_t col = 0);
  // One position per row, all in column 0.
  geometry_builder& rows(zantho::listidx_t object, zantho::listidx_t probe, const std::vector<zantho::index_t>& rows);

  const zantho::overlap_info& info() const { return geometry; }
  zantho::index_t npositions() const;
  // Makes this the run's geometry (get_overlap_info, num_overlap_elements).
  void install() const;

 private:
  zantho::overlap_info geometry;
};

}  // namespace zantho_test
