#pragma once

#include <complex>
#include <cstdint>

namespace zantho {

// Element precision chosen at build time (cache option FP_T).
using fp_t = FP_T;
using complex_t = std::complex<fp_t>;

using index_t = std::uint64_t;    // counts and indices: rows, columns, extents, positions
using listidx_t = std::uint32_t;  // list indices: rank, thread, probe, object, detector, slice, mode

// Smallest normal float: added to every divisor that is an intensity, weight or squared modulus.
constexpr fp_t tiny_divisor = fp_t(1.17549435e-38f);

// Alignment of every numeric buffer and of every block inside one.
constexpr std::size_t buffer_alignment = 64;

}  // namespace zantho
