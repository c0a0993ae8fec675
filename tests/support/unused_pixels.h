#pragma once

// Rewrites the patterns of a measurement file (either layout, one detector) so that the pixels
// that the program never uses hold a chosen value: the detector's bad pixels, every pattern's
// own bad pixels and the pixels outside every module.

#include <string>

namespace zantho_test {

// Stores value (as a double; NaN and infinities too) at those pixels of every pattern of the
// file; the other pixels keep what they hold.
void store_at_unused_pixels(const std::string& measurement_file, double value);

}  // namespace zantho_test
