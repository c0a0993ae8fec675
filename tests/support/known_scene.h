#pragma once

// The values of the known scenes of the simulated scans: probes, objects, random fields and the
// jitter of the grid positions, each a function of its arguments alone.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "core/types.h"

namespace zantho_test {

// The known scene: its objects, the probe and how the positions scatter around the grid.
enum class scene {
  // Smooth random blobs in amplitude and phase; a probe of stronger curvature and stronger
  // further modes; the windows cover the objects from row and column 0.
  blobs,
  // Smooth waves in amplitude and phase; a probe of weaker curvature and weaker further modes;
  // the windows start up to two pixels into the objects.
  waves,
};

namespace known_scene {

using cplx = std::complex<double>;
using zantho::index_t;

// A probe with a soft edge and a curved phase; mode m > 0 adds m turns of a phase vortex and
// drops in strength by `decay` per mode, so the modes differ in shape.
inline cplx probe_value(index_t n, std::uint32_t mode, index_t i, index_t j, double curvature, double decay) {
  const double c = 0.5 * double(n - 1), r0 = 0.3 * double(n);
  const double y = (double(i) - c) / r0, x = (double(j) - c) / r0, r2 = x * x + y * y;
  const cplx base = std::exp(-r2 * r2) * std::polar(1.0, curvature * r2);
  if (mode == 0) return base;
  return std::pow(decay, mode) * std::sqrt(r2) * base * std::polar(1.0, double(mode) * std::atan2(y, x));
}

// Smooth random blobs in amplitude and phase, the amplitude within [1 - depth, 1].
inline std::vector<cplx> blob_field(index_t rows, index_t cols, unsigned seed, double depth, double phase_range) {
  std::mt19937 rng(seed);
  std::vector<double> amp(rows * cols, 0.0), phase(rows * cols, 0.0);
  std::uniform_real_distribution<double> where_r(0.0, double(rows)), where_c(0.0, double(cols)), width(2.0, 8.0),
      weight(-1.0, 1.0);
  const std::size_t nblobs = std::max<std::size_t>(20, rows * cols / 300);
  for (std::size_t b = 0; b < nblobs; ++b) {
    const double ci = where_r(rng), cj = where_c(rng), w = width(rng), a = weight(rng), p = weight(rng);
    const double reach = 4 * w;
    const index_t i0 = index_t(std::max(0.0, ci - reach)), i1 = index_t(std::min(double(rows), ci + reach));
    const index_t j0 = index_t(std::max(0.0, cj - reach)), j1 = index_t(std::min(double(cols), cj + reach));
    for (index_t i = i0; i < i1; ++i)
      for (index_t j = j0; j < j1; ++j) {
        const double g = std::exp(-((i - ci) * (i - ci) + (j - cj) * (j - cj)) / (2 * w * w));
        amp[i * cols + j] += a * g;
        phase[i * cols + j] += p * g;
      }
  }
  std::vector<cplx> out(rows * cols);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = (1 - depth * 0.5 * (1 - std::tanh(amp[k]))) * std::polar(1.0, phase_range * std::tanh(phase[k]));
  return out;
}

// Blobs of object k, slice s, mode l: deep ones in slice 0, shallow ones further in, further
// modes weaker.
inline std::vector<cplx> blob_slice(index_t rows, index_t cols, unsigned k, std::uint32_t s, std::uint32_t l) {
  const unsigned seed = unsigned(1000 * k + 100 * s + l + 1);
  std::vector<cplx> f = s == 0 ? blob_field(rows, cols, seed, 0.5, 1.0) : blob_field(rows, cols, seed, 0.1, 0.5);
  if (l > 0)
    for (cplx& v : f) v *= 0.5;
  return f;
}

// Smooth waves in amplitude and phase; weaker in the further slices and modes.
inline cplx wave_value(std::uint32_t slice, std::uint32_t mode, index_t r, index_t c) {
  const double y = double(r), x = double(c);
  const double s = slice == 0 ? 1.0 : 0.3;
  const double amplitude = 1 - s * 0.3 * (1 + std::sin(0.37 * x + 0.5 * mode) * std::cos(0.29 * y));
  const double phase = s * (0.8 * std::sin(0.21 * x + 0.13 * y + mode) + 0.4 * std::cos(0.31 * y - 0.17 * x));
  return (mode == 0 ? 1.0 : 0.4) * std::polar(amplitude, phase);
}

// A jitter of 0, 1 or 2 pixels that depends only on the grid point (gi, gj) of object k, one
// pattern per scene.
inline index_t jittered(scene truth, index_t base, unsigned k, unsigned gi, unsigned gj, bool column) {
  if (truth == scene::blobs) {
    const unsigned a = column ? k + 7 : k, b = column ? gj : gi, c = column ? gi : gj;
    return base + (((a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u)) >> 7) % 3;
  }
  const unsigned a = column ? gj + 7 : gi + 3 * k, b = column ? gi + k : gj;
  return base + index_t((a * 73856093u ^ b * 19349663u) >> 5) % 3;
}

// A uniform value in [-1, 1) that depends only on its arguments.
inline double hashed(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned v : {a, b, c, d, e}) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return double(h >> 11) / double(1ull << 52) - 1.0;
}

inline cplx hashed_complex(unsigned kind, unsigned layer, unsigned mode, index_t r, index_t c) {
  return {hashed(kind, layer, mode, unsigned(r), unsigned(c)),
          hashed(kind + 100, layer, mode, unsigned(r), unsigned(c))};
}

// The factor of a radial perturbation of size e at probe pixel (i, j) of an n x n frame: a
// defocus-like phase and a stronger or weaker core, no shift and no phase ramp (which the data
// could not tell from a shifted or ramped object).
inline cplx probe_error_factor(index_t n, index_t i, index_t j, double e) {
  const double c = 0.5 * double(n - 1), r0 = 0.3 * double(n);
  const double r2 = ((double(i) - c) * (double(i) - c) + (double(j) - c) * (double(j) - c)) / (r0 * r0);
  return std::polar(std::exp(e * (0.5 - r2)), e * r2);
}

// A flat start for object mode l at pixel (r, c) of a rows x cols object: 1 in mode 0; weaker,
// slightly structured further modes so that the modes can separate.
inline cplx flat_object_value(std::uint32_t l, index_t r, index_t c, index_t rows, index_t cols) {
  constexpr double pi = 3.141592653589793;
  if (l == 0) return 1.0;
  const double x = double(c) / double(cols), y = double(r) / double(rows);
  return std::polar(0.5, 0.3 * std::sin(2 * pi * (x + double(l) * y)));
}

}  // namespace known_scene
}  // namespace zantho_test
