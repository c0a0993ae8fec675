#pragma once

// The scan that the TCP tests send: two probes on two objects, an 8 x 8 detector whose
// column 3 is a gap between two modules, a bad detector pixel, and a second measurement group
// that sends intensities (a normalisation count) with bad pixels of its own; and which pixels
// of it are never used.

#include <cmath>
#include <complex>
#include <cstdint>

#include "support/h5_fixture.h"

namespace zantho_test {

// Never inlined: one compiled body gives the peer and the checks the same bits.
[[gnu::noinline]] inline double pattern_value(std::uint32_t f, std::uint64_t r, std::uint64_t c) {
  return 1.0 + 0.5 * f + 0.01 * double(r * 8 + c) + 0.001 * std::sin(double(r + 2 * c + f));
}
[[gnu::noinline]] inline std::complex<double> probe_value(unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
  return {1.0 + 0.25 * m + 0.1 * i + 0.01 * double(r), 0.02 * double(c) - 0.03 * m};
}
[[gnu::noinline]] inline std::complex<double> object_value(unsigned i, unsigned s, unsigned m, std::uint64_t r,
                                                           std::uint64_t c) {
  return {0.9 - 0.1 * m - 0.05 * s + 0.01 * i + 0.001 * double(r), 0.002 * double(c) + 0.01 * s};
}

// The pixels of the scan below that no engine uses: the detector's bad pixel (0, 0), its gap
// column 3 and the bad pixels of patterns 13 and 14.
inline bool unused_pixel(std::uint32_t f, std::uint64_t r, std::uint64_t c) {
  return (r == 0 && c == 0) || c == 3 || (f == 13 && r == c && (r == 2 || r == 7)) || (f == 14 && r == 5 && c == 0);
}

// probe 0 (8 x 8, 2 modes) on object 0 (16 x 20, 2 slices, 2 modes): 3 x 4 positions 4 apart;
// probe 1 (8 x 8, 1 mode) on object 1 (12 x 12): 2 x 2 positions 4 apart, with a normalisation
// count of 64 and bad pixels of patterns 1 and 2 of that group.
inline scan_fixture peer_scan() {
  scan_fixture s = scan_fixture::grid(16, 20, 8, 8, 3, 4, 4);
  s.probes[0].modes = 2;
  s.objects[0].modes = 2;
  s.objects[0].slices = 2;
  s.probes.push_back({8, 8, 1});
  s.objects.push_back({12, 12});
  s.detectors[0].modules = {{8, 3, 0, 0}, {8, 4, 0, 4}};
  s.detectors[0].bad_pixels = {{0, 0}};
  fixture_group g1;
  g1.probe = 1;
  g1.object = 1;
  g1.positions = {{0, 0}, {0, 4}, {4, 0}, {4, 4}};
  g1.max_sum = 64;
  g1.bad_pixels.resize(4);
  g1.bad_pixels[1] = {{2, 2}, {7, 7}};
  g1.bad_pixels[2] = {{5, 0}};
  s.groups.push_back(g1);
  s.pattern = pattern_value;
  s.probe_value = probe_value;
  s.object_value = object_value;
  return s;
}

}  // namespace zantho_test
