#pragma once

// Runs the refinement engine on a simulated scan in the ways the tests need: one relayed region
// of the scan's team, the engine built from the scan's records, and the scan's solution pointer
// kept valid whichever iterate buffer ends up current.

#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_support.h"
#include "mlh/max_likelihood.h"
#include "support/parsed_options.h"
#include "support/simulated_scan.h"

namespace zantho_test {

constexpr bool single_precision = sizeof(zantho::fp_t) == sizeof(float);

// The scan of the refinement tests: 4 x 4 positions of a 16 x 16 probe on smooth objects, a
// detector with gaps and bad pixels, and a start near the truth.
inline scan_spec refinement_spec() {
  scan_spec s;
  s.probe_size = 16;
  s.grid = 4;
  s.step = 4;
  s.truth = scene::waves;
  s.start = start_point::near_truth;
  s.flawed_detector = true;
  return s;
}

// A layout of probe and object modes, slices and objects for the refinement scan.
struct layout_case {
  const char* name;
  std::uint32_t probe_modes, object_modes, slices, objects;
};

// The refinement scan with a layout's modes, slices and objects.
inline scan_spec spec_of(const layout_case& c) {
  scan_spec s = refinement_spec();
  s.probe_modes = c.probe_modes;
  s.object_modes = c.object_modes;
  s.slices = c.slices;
  s.objects = c.objects;
  return s;
}

// The engine over a scan; on destruction the scan's solution becomes the engine's current
// iterate, as the program entry does after the refinement region.
class refinement_engine {
 public:
  explicit refinement_engine(simulated_scan& run)
      : scan(run),
        ml(std::make_unique<zantho::max_likelihood>(scan.solution.get(), scan.measurements, scan.detectors, scan.gaps,
                                                    scan.iterates)) {}
  ~refinement_engine() {
    zantho::ml_vector* current = ml->get_solution();
    scan.solution.release();
    ml.reset();
    scan.solution.reset(current);
  }
  zantho::max_likelihood& operator*() { return *ml; }
  zantho::max_likelihood* operator->() { return ml.get(); }

  // Runs work on every thread of one relayed region, after the per-thread set-up.
  void region(const std::function<void()>& work) {
    zantho::region_relay relay;
#pragma omp parallel
    relay.run([&] {
      ml->initThreadData();
      work();
    });
    relay.rethrow();
  }

 private:
  simulated_scan& scan;
  std::unique_ptr<zantho::max_likelihood> ml;
};

// The distance component of the negative gradient at the scan's start, with the distance a free
// coordinate, and the distance the iterate keeps afterwards.
struct distance_gradient {
  double component = 0, dist_after = 0;
};

inline distance_gradient distance_gradient_at_start(simulated_scan& scan) {
  distance_gradient out;
  zantho::ml_vector gradient;
  gradient.init_structure(*scan.solution);
  refinement_engine ml(scan);
  ml.region([&] {
    ml->enable_distopt(true);
    ml->fval(*scan.solution);
    zantho::fp_t gdot = 0, gnorm = 0;
    ml->neggrad(*scan.solution, gradient, gdot, gnorm);
    if (omp_get_thread_num() == 0) out = {double(gradient.dist), double(scan.solution->dist)};
  });
  return out;
}

}  // namespace zantho_test
