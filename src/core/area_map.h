#pragma once

// Module layout of one detector: which rectangles are module (valid) area and which are gap.
//
// The root map covers the whole detector. Once the first module is inserted it holds a stack of
// full-width horizontal bands, top to bottom without gap; each band is a row of areas, left to
// right without gap, all of the band's height. Gap areas form a circular list through `next`:
// the root's `next` is the first gap area (the root itself when there is none), each gap area's
// `next` the following one, the last one's the root; a valid area's `next` is null.
// Overlapping modules mark the union of their rectangles valid.
//
// A map is built by one thread; afterwards is_gap and the gap walk only read it and may run on
// several threads at once.

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

class area_map {
 public:
  using band_t = std::vector<std::unique_ptr<area_map>>;

  // Only the root has bands; an area's list is empty.
  std::vector<band_t> bands;
  // Gap-list link (see above).
  area_map* next = nullptr;
  index_t x = 0;
  index_t y = 0;
  index_t w = 0;
  index_t h = 0;

  // A root for a detector of ncols x nrows pixels: no bands, no gap.
  area_map(index_t ncols, index_t nrows);
  // One area (valid until linked into a gap list).
  area_map(index_t x, index_t y, index_t w, index_t h);

  area_map(const area_map&) = delete;
  area_map& operator=(const area_map&) = delete;

  // Marks the module rectangle of columns [X, X + W) and rows [Y, Y + H) valid; the part of it
  // outside the detector is ignored. Called on the root, once per module.
  void insert(index_t X, index_t Y, index_t W, index_t H);

  // Whether pixel (row, col), which must lie inside the detector, lies in a gap area.
  bool is_gap(index_t row, index_t col) const;

  // Sets every pixel of the gap areas of frame, a frame of the detector's size, to 0. Called on
  // the root.
  template <typename T>
  void clear_gaps(matrix<T>& frame) const {
    for (const area_map* a = next; a != nullptr && a != this; a = a->next) {
      ZANTHO_ASSERT(a->y + a->h <= frame.nrows && a->x + a->w <= frame.ncols);
      for (index_t row = a->y; row < a->y + a->h; ++row)
        std::fill_n(frame.elements + row * frame.ncols + a->x, a->w, T(0));
    }
  }

  // Writes the map: a header, the first gap, then one line per band.
  void print(std::ostream& os) const;

 private:
  bool vsplit(listidx_t& i, index_t& Y, index_t& H);
  void hsplit(listidx_t i, index_t X, index_t W);
  band_t split_band(band_t& band, index_t row);
  void unlink_gap(area_map* area);

  // A module covered the whole detector: later modules change nothing.
  bool covered = false;
};

}  // namespace zantho
