#pragma once

// The feedback listings that the program prints at the end of a phase with debug bit 13: a
// heading ("Sum of squared residuals:" for the difference map, "Max likelihood function value
// feedback:" for the refinement) followed by "<i>: id=<iteration>, value=<value>" lines.

#include <string>
#include <vector>

namespace zantho_test {

struct feedback_record {
  unsigned id;
  double value;
};

// The records of the listing under `heading` in a run's output, in order; none when the
// heading is missing.
std::vector<feedback_record> listing(const std::string& out, const std::string& heading);

const std::string dm_listing = "Sum of squared residuals:";
const std::string mlh_listing = "Max likelihood function value feedback:";

}  // namespace zantho_test
