#pragma once

// The pixels of a frame whose measurement counts, as one lane mask per pixel (flat index
// row * ncols + col): every bit set where the pixel counts, none where it is left out. The
// pixel kernels AND each pixel's residual term with its mask, so a left-out pixel adds exactly
// +0 whatever it holds (a dead pixel's 0 or a saturated or hot pixel's huge value), and the
// magnitude projection blends its wave back unchanged; the counted pixels keep their
// arithmetic. Every pixel counts, except the bad pixels of the scan position in hand
// while `leaving_out` runs the work. One per thread, of the largest frame, so nothing is
// allocated during the iterations.

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/assertion.h"
#include "core/matrix.h"
#include "core/overlap_info.h"
#include "core/types.h"
#include "engine/simd.h"

namespace zantho {

class pixel_mask {
 public:
  using bits = simd<fp_t>::bits;

  pixel_mask() = default;  // of no frame
  explicit pixel_mask(index_t frame_size) : mask(matrix<bits>::zeros(1, frame_size)) {
    std::fill(mask.elements, mask.elements + frame_size, counted);
  }

  // The masks of the frame's pixels.
  const bits* lanes() const { return mask.elements; }

  // Runs work() with the pixels of two lists left out (either list may repeat a pixel or share
  // pixels with the other) of a frame `ncols` wide; every pixel counts again afterwards, also
  // when work throws.
  template <typename Work>
  void leaving_out(const std::vector<pixel>& first, const std::vector<pixel>& second, index_t ncols, Work&& work) {
    set(first, second, ncols, 0);
    struct count_again {
      pixel_mask& mask;
      const std::vector<pixel>& first;
      const std::vector<pixel>& second;
      index_t ncols;
      ~count_again() { mask.set(first, second, ncols, counted); }
    } restore{*this, first, second, ncols};
    work();
  }

 private:
  static constexpr bits counted = ~bits(0);

  void set(const std::vector<pixel>& first, const std::vector<pixel>& second, index_t ncols, bits value) {
    for (const std::vector<pixel>* list : {&first, &second})
      for (const pixel& p : *list) {
        ZANTHO_ASSERT(p.col < ncols);
        const index_t k = p.row * ncols + p.col;
        ZANTHO_ASSERT(k < mask.nelements());
        mask.elements[k] = value;
      }
  }

  matrix<bits> mask;
};

}  // namespace zantho
