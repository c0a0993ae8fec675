#pragma once

// Initial conditions of the TCP tests' scan (scan_peer.h) with zeros in them, for both back
// ends: a probe whose modes are all zero, or an object whose used slices and modes are all
// zero, gives nothing to reconstruct and is refused; a zero mode beside a non-zero one is not.
// The scan's probe 0 and object 0 hold two modes; object 0 holds two slices of which the run
// uses the first only (no slice distances).

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/types.h"
#include "scan_peer.h"

namespace zantho_test {

struct zero_start_case {
  const char* name;
  std::function<void(scan_fixture&)> edit;
  std::string message;  // "" when the run goes on
};

inline std::vector<zero_start_case> zero_start_cases() {
  using probe_fn = std::function<bool(unsigned probe, unsigned mode)>;
  using object_fn = std::function<bool(unsigned object, unsigned slice, unsigned mode)>;
  // The scan with the probe modes or object slices and modes that `zero` names set to 0.
  const auto zero_probes = [](probe_fn zero) {
    return [zero](scan_fixture& s) {
      s.probe_value = [zero](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
        return zero(i, m) ? std::complex<double>(0, -0.0) : probe_value(i, m, r, c);
      };
    };
  };
  const auto zero_objects = [](object_fn zero) {
    return [zero](scan_fixture& s) {
      s.object_value = [zero](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
        return zero(i, sl, m) ? std::complex<double>(-0.0, 0) : object_value(i, sl, m, r, c);
      };
    };
  };
  const bool single = sizeof(zantho::fp_t) == 4;
  return {
      {"every_probe_zero", zero_probes([](unsigned, unsigned) { return true; }), "Initial probe 0 is zero everywhere"},
      {"second_probe_zero", zero_probes([](unsigned i, unsigned) { return i == 1; }),
       "Initial probe 1 is zero everywhere"},
      {"probe_mode_0_zero_beside_mode_1", zero_probes([](unsigned i, unsigned m) { return i == 0 && m == 0; }), ""},
      {"first_object_zero", zero_objects([](unsigned i, unsigned, unsigned) { return i == 0; }),
       "Initial object 0 is zero everywhere"},
      {"second_object_zero", zero_objects([](unsigned i, unsigned, unsigned) { return i == 1; }),
       "Initial object 1 is zero everywhere"},
      {"object_mode_0_zero_beside_mode_1",
       zero_objects([](unsigned i, unsigned, unsigned m) { return i == 0 && m == 0; }), ""},
      // Only the slice that the run drops is non-zero.
      {"used_object_slice_zero", zero_objects([](unsigned i, unsigned sl, unsigned) { return i == 0 && sl == 0; }),
       "Initial object 0 is zero everywhere"},
      // Sent and stored in double precision; zero once rounded to single precision.
      {"probe_below_single_precision",
       [](scan_fixture& s) {
         s.probe_value = [](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 1 ? 1e-50 * probe_value(i, m, r, c) : probe_value(i, m, r, c);
         };
       },
       single ? "Initial probe 1 is zero everywhere" : ""},
  };
}

}  // namespace zantho_test
