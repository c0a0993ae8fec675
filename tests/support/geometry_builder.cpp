/*
 * Collects probes, objects and scan positions in one overlap_info. Probes and objects are added
 * first and return the indices that positions refer to; install then copies the result into the
 * run's global state.
 */
#include "support/geometry_builder.h"

namespace zantho_test {

using namespace zantho;

listidx_t geometry_builder::probe(index_t nrows, index_t ncols, std::uint32_t nmodes) {
  probe_info p;
  p.nrows = nrows;
  p.ncols = ncols;
  p.nmodes = nmodes;
  geometry.pinfos.push_back(std::move(p));
  return static_cast<listidx_t>(geometry.pinfos.size() - 1);
}

listidx_t geometry_builder::object(index_t nrows, index_t ncols, std::uint32_t nmodes, std::uint32_t nslices) {
  overlap_group g;
  g.nrows = nrows;
  g.ncols = ncols;
  g.nmodes = nmodes;
  g.nslices = nslices;
  geometry.groups.push_back(std::move(g));
  return static_cast<listidx_t>(geometry.groups.size() - 1);
}

geometry_builder& geometry_builder::position(listidx_t object, listidx_t probe, index_t row, index_t col) {
  // at() throws for an object or probe that was not added before.
  overlap_group& g = geometry.groups.at(object);
  overlap_element e;
  e.probe = probe;
  e.object = object;
  e.position = {row, col};
  // The count before insertion runs over all objects: after 3 positions on object 0 and 2 on
  // object 1, the next idx is 5.
  e.idx = npositions();
  // Taken before the push_back below, the size is the index the new element will have in its
  // group.
  geometry.pinfos.at(probe).element_ptrs.emplace_back(object, static_cast<listidx_t>(g.elements.size()));
  g.elements.push_back(e);
  return *this;
}

geometry_builder& geometry_builder::rows(listidx_t object, listidx_t probe, const std::vector<index_t>& rows) {
  for (index_t r : rows) position(object, probe, r);
  return *this;
}

index_t geometry_builder::npositions() const {
  index_t n = 0;
  for (const auto& g : geometry.groups) n += g.elements.size();
  return n;
}

void geometry_builder::install() const {
  // This is a copy, so positions added later need another install.
  get_overlap_info() = geometry;
  num_overlap_elements() = static_cast<std::uint32_t>(npositions());
}

}  // namespace zantho_test
