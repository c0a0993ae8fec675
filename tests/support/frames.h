#pragma once

// Complex frames for the tests of the transforms and propagators: random contents and their
// comparison.

#include "core/matrix.h"

namespace zantho_test {

// A rows x cols frame of complex values with parts uniform in [-1, 1), the same for one seed.
zantho::matrix<zantho::complex_t> random_frame(zantho::index_t rows, zantho::index_t cols, unsigned seed);

// An owning copy of a frame.
zantho::matrix<zantho::complex_t> copy_of(const zantho::matrix<zantho::complex_t>& m);

// The largest modulus of the element-wise difference of two frames of the same size.
double max_difference(const zantho::matrix<zantho::complex_t>& a, const zantho::matrix<zantho::complex_t>& b);

}  // namespace zantho_test
