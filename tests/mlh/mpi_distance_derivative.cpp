// The distance component of the negative gradient against the derivative of the error function
// with respect to the common slice distance, taken from a direct double evaluation by central
// differences with steps far below the refinement's own 1e-7 and extrapolated to a step of 0.
//
// The refinement differentiates by a central difference of 1e-7 on either side and scales the
// result by 0.05 / (number of pixels): its component is -(dE/dd) * 0.05 / pixels up to the
// truncation of that difference, about (1e-7)^2 / 6 * E'''(d), which is large where E'(d) is
// small: on the scans below 0.16 %, 13 % and 0.06 % of the derivative. Single precision adds the
// rounding of two error values 2e-7 apart, which was within 0.5 % of the derivative here.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/globals.h"
#include "mlh/max_likelihood.h"
#include "refinement_runs.h"

using namespace zantho;
using namespace zantho_test;

namespace {

struct derivative_case {
  const char* name;
  std::uint32_t slices;
  double distance;  // recorded with and refined from
  double perturbation;
};

const derivative_case cases[] = {
    {"two slices 2e-6 apart", 2, 2e-6, 0.05},
    {"three slices 5e-6 apart", 3, 5e-6, 0.05},
    {"two slices 1e-5 apart, farther from the truth", 2, 1e-5, 0.2},
};

class distance_derivative : public ::testing::Test {
 protected:
  void TearDown() override { reset_options(); }
};

}  // namespace

TEST_F(distance_derivative, is_the_scaled_derivative_of_the_error_function_to_the_truncation_of_its_step) {
  for (const derivative_case& c : cases) {
    SCOPED_TRACE(c.name);
    parse_options({});
    scan_spec spec = refinement_spec();
    spec.slices = c.slices;
    spec.slice_distance = c.distance;
    spec.perturbation = c.perturbation;
    simulated_scan scan(spec);
    scan.set_up(2);
    const double a = spec.perturbation, d = double(fp_t(c.distance));
    auto central = [&](double step) {
      return (scan.reference_error(a, 0, d + step) - scan.reference_error(a, 0, d - step)) / (2 * step);
    };
    // dE/dd: central differences of 1e-4 and 2e-4 times the distance, extrapolated (Richardson) to
    // a step of 0. Shorter steps drown in the rounding of the propagator's phase d * kz (some
    // 1e5 rad); the same extrapolation from steps three times as long agrees to 2e-5.
    auto extrapolated = [&](double step) { return (4 * central(step) - central(2 * step)) / 3; };
    const double derivative = extrapolated(1e-4 * d);
    ASSERT_NE(derivative, 0);
    EXPECT_NEAR(extrapolated(3e-4 * d), derivative, 2e-5 * std::fabs(derivative));

    // The refinement's own step: its central difference is off the derivative by its truncation.
    const double h = double(1e-7f);
    const double truncation = std::fabs(central(h) - derivative);

    const distance_gradient got = distance_gradient_at_start(scan);
    const double scale = double(Globals::inv_pixels) * 0.05;
    const double found = -got.component / scale;
    EXPECT_NEAR(found, derivative, 1.05 * truncation + (single_precision ? 0.03 : 1e-5) * std::fabs(derivative))
        << "truncation of the step 1e-7: " << truncation / std::fabs(derivative);
    EXPECT_GT(found * derivative, 0);
    // The derivative is taken around the model's distance and leaves the iterate 1e-7 beyond it.
    EXPECT_NEAR(std::fabs(got.dist_after - d), h, 1e-3 * h);
  }
}
