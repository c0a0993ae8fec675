#pragma once

// The propagation model between the exit wave behind the specimen and the detector plane: the
// three propagator kinds, the run's active propagator with its transfer function, and the
// forward and backward propagation of one frame.

#include <cstdint>
#include <string>

#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

enum class propagator_id_t : std::uint8_t { fft = 0, fresnel = 1, nearfield = 2 };

// The data of the fresnel and nearfield kinds (empty for fft).
struct propagator_support_t {
  matrix<complex_t> transfer_function;  // probe frame size, owning
  fp_t detector_distance = 0;
  fp_t wavelength = 0;
  fp_t drow = 0;  // effective steps, after the fallback of one to the other
  fp_t dcol = 0;
};

struct active_propagator_t {
  propagator_id_t id = propagator_id_t::fft;
  propagator_support_t support;
};

// The kind of a name ("fft", "fresnel", "nearfield"; exact match). Any other name throws
// "Unknown propagator <name>, try one of: fft fresnel nearfield ".
propagator_id_t propagator_id_for(std::string name);
// The name of a kind; an id outside the three kinds is an assertion failure.
const std::string& propagator_name_for(propagator_id_t id);

// The run's propagator: fft until init_propagator has run, then fixed for the run.
const active_propagator_t& get_active_propagator();

// Sets the active propagator from the options (propagator, detector_distance, wavelength, drow,
// dcol) and the probe frame size of the run's geometry. Outside parallel regions, once.
void init_propagator();
// The listing (rank 0, debug bit 8).
void print_propagator_options();

// In-place propagation of one probe-sized frame to the detector plane and back, with the
// calling thread's unitary transform for the frame size (fft_cache). back_propagate is the
// adjoint and the inverse of forward_propagate. Transform failures throw zantho_exception.
void forward_propagate(matrix<complex_t>& wave);
void back_propagate(matrix<complex_t>& wave);

}  // namespace zantho
