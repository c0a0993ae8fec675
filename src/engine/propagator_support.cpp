/*
 * Turns a wave at the object side into one at the detector and back, through a plain Fourier
 * transform or one combined with a precomputed table of phase factors. Set-up picks the kind from
 * the options, checks the lengths it needs and fills the table once for the frame size shared by
 * the probes. Both propagation directions then work in place on the caller's wave and read the
 * kind and table from one file-wide state, so set-up has to be finished before the first wave is
 * propagated. The two directions differ in whether the table or its conjugate is applied, and in
 * the order of the steps.
 */
#include "engine/propagator_support.h"

#include <cmath>
#include <iostream>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/zantho_exception.h"
#include "engine/fft_cache.h"
#include "engine/propagation_settings.h"
#include "engine/vector_code.h"

namespace zantho {
namespace {

struct propagator_map_element_t {
  std::string name;
  propagator_id_t id;
};

// Search order of both conversions and order of the names in the "Unknown propagator" text.
const propagator_map_element_t propagator_map[] = {
    {"fft", propagator_id_t::fft},
    {"fresnel", propagator_id_t::fresnel},
    {"nearfield", propagator_id_t::nearfield},
};

// Written by init_propagator and read without a lock by the propagation functions, so it must not
// be set up again while threads are propagating.
active_propagator_t active_propagator;

constexpr double pi = 3.141592653589793;

// Fills the transfer function of the fresnel or nearfield kind on an R x C frame.
void build_transfer_function(propagator_support_t& s, propagator_id_t id, index_t R, index_t C) {
  s.transfer_function = matrix<complex_t>::zeros(R, C);
  // The centre index rounds up: 4 rows give cr = 2, 5 rows give cr = 3.
  const index_t cr = (R + 1) / 2;
  const index_t cc = (C + 1) / 2;
  const double fresnel_denominator = double(s.wavelength * s.detector_distance);
  const fp_t N = fp_t(R * C);
  const double qr = double((s.wavelength * s.detector_distance) / (N * s.drow));
  const double qc = double((s.wavelength * s.detector_distance) / (N * s.dcol));
  const double lambda = double(s.wavelength);
  for (index_t r = 0; r < R; ++r)
    for (index_t c = 0; c < C; ++c) {
      // The larger index is always the minuend, so the distance from the centre cannot drop below
      // zero even in an unsigned index type.
      const double a = double(r > cr ? r - cr : cr - r);
      const double b = double(c > cc ? c - cc : cc - c);
      double phase;
      index_t at;
      if (id == propagator_id_t::fresnel) {
        const double y = double(s.drow) * a;
        const double x = double(s.dcol) * b;
        // With wavelength * detector_distance = 8 and drow = dcol = 2, the pixel one row and one
        // column off the centre has y = x = 2, so its phase is pi * 8 / 8 = pi and its factor -1.
        phase = pi * (y * y + x * x) / fresnel_denominator;
        // This table multiplies the wave itself, outside the transform, so it keeps the frame's
        // own layout with the centre in the middle.
        at = r * C + c;
      } else {
        const double u = qr * a;
        const double v = qc * b;
        phase = -6.283185307179586 * double(s.detector_distance) /
                (lambda * std::sqrt(1.0 - (u * u + v * v) * lambda * lambda));
        // This table multiplies a spectrum, whose zero frequency lies at index 0, so the centre is
        // moved there: with R = 4 and cr = 2, row 2 goes to (2 + 2) % 4 = 0 and row 3 to row 1.
        at = ((r + cr) % R) * C + (c + cc) % C;
      }
      // An evanescent frequency (negative radicand) or an overflowing phase would turn every
      // propagated frame into not-a-number; such settings are refused here.
      if (!std::isfinite(phase))
        throw zantho_exception(
            "fresnel/nearfield propagator: transfer function not finite for these detector_distance, wavelength, "
            "drow and dcol values");
      double sn, cs;
      sincos(phase, &sn, &cs);
      // Each factor has modulus 1, so multiplying by it and then by its conjugate restores a pixel
      // up to rounding; no division is needed to go back.
      s.transfer_function[at] = complex_t(fp_t(cs), fp_t(sn));
    }
}

}  // namespace

// The match is exact and case-sensitive; an unknown name throws and lists the accepted ones.
propagator_id_t propagator_id_for(std::string name) {
  for (const auto& e : propagator_map)
    if (e.name == name) return e.id;
  std::string message = "Unknown propagator " + name + ", try one of: ";
  for (const auto& e : propagator_map) message += e.name + " ";
  throw zantho_exception(message);
}

// The reference points into the static table and stays valid for the whole run.
const std::string& propagator_name_for(propagator_id_t id) {
  const propagator_map_element_t* found = nullptr;
  for (const auto& e : propagator_map)
    if (e.id == id) found = &e;
  ZANTHO_ASSERT(found != nullptr);
  return found->name;
}

const active_propagator_t& get_active_propagator() { return active_propagator; }

void init_propagator() {
  active_propagator.id = propagator_id_for(arg_value<std::string>("propagator"));
  // The plain transform uses none of the lengths, so they are neither read nor checked for it.
  if (active_propagator.id == propagator_id_t::fft) return;

  propagator_support_t& s = active_propagator.support;
  // An earlier table is dropped before the checks, so refused settings cannot leave it in use.
  s.transfer_function = matrix<complex_t>();
  s.detector_distance = arg_value<fp_t>("detector_distance");
  s.wavelength = arg_value<fp_t>("wavelength");
  s.drow = arg_value<fp_t>("drow");
  const fp_t dcol = arg_value<fp_t>("dcol");
  if (!positive_setting(s.detector_distance))
    throw zantho_exception("fresnel/nearfield propagator needs a positive detector_distance");
  if (!positive_setting(s.wavelength))
    throw zantho_exception("fresnel/nearfield propagator needs a positive wavelength");
  // One usable pixel distance is enough, as the missing one is copied from it below: drow = 2 with
  // dcol = 0 gives 2 for both, and so does drow = 0 with dcol = 2.
  if (!positive_setting(s.drow) && !positive_setting(dcol))
    throw zantho_exception("fresnel/nearfield propagator needs positive row and column distances (drow, dcol)");
  if (!positive_setting(dcol)) {
    s.dcol = s.drow;
  } else {
    s.dcol = dcol;
    if (!positive_setting(s.drow)) s.drow = s.dcol;
  }

  index_t R, C;
  if (!common_probe_frame(R, C))
    throw zantho_exception(
        "Multiple probes of different dimensions are not yet supported with the fresnel/nearfield propagator");
  build_transfer_function(s, active_propagator.id, R, C);
}

void print_propagator_options() {
  if (!debug::prints(debug::listings)) return;
  const active_propagator_t& p = active_propagator;
  std::cout << "Propagator Options:\n"
            << "  propagator        = " << propagator_name_for(p.id) << "\n";
  // The distances shown are those in use, after a missing one has been filled in; for fft the
  // support fields are not set by init_propagator and are left out.
  if (p.id != propagator_id_t::fft)
    std::cout << "  detector distance = " << double(p.support.detector_distance) << "\n"
              << "  wavelength        = " << double(p.support.wavelength) << "\n"
              << "  drow              = " << double(p.support.drow) << "\n"
              << "  dcol              = " << double(p.support.dcol) << "\n";
  std::cout << std::flush;
}

namespace {
// The transfer function applies to frames of its own size only (every probe has that size).
const matrix<complex_t>& transfer_function_for(const matrix<complex_t>& wave) {
  const matrix<complex_t>& t = active_propagator.support.transfer_function;
  const bool frame_of_transfer_function = wave.nrows == t.nrows && wave.ncols == t.ncols;
  // Both sides are compared, not just the element count: a 2 x 8 wave has as many pixels as a 4 x
  // 4 table but would pair them wrongly, and a larger wave would read past the table's end.
  ZANTHO_ASSERT(frame_of_transfer_function);
  return t;
}
}  // namespace

void forward_propagate(matrix<complex_t>& wave) {
  const fft_descriptor& h = get_fft_handle(wave.nrows, wave.ncols);
  const index_t n = wave.nelements();
  switch (active_propagator.id) {
    case propagator_id_t::fft:
      check_status(h.compute_forward(wave.elements));
      break;
    case propagator_id_t::fresnel:
      // The phase goes on before the transform here, so back_propagate must take it off after its
      // inverse transform.
      vector_code::multiply_conj(wave.elements, transfer_function_for(wave).elements, n);
      check_status(h.compute_forward(wave.elements));
      break;
    case propagator_id_t::nearfield:
      check_status(h.compute_forward(wave.elements));
      vector_code::multiply_conj(wave.elements, transfer_function_for(wave).elements, n);
      // The second transform returns the filtered spectrum to real space, so unlike the other two
      // kinds the result is not left in the frequency domain.
      check_status(h.compute_backward(wave.elements));
      break;
  }
}

void back_propagate(matrix<complex_t>& wave) {
  const fft_descriptor& h = get_fft_handle(wave.nrows, wave.ncols);
  const index_t n = wave.nelements();
  switch (active_propagator.id) {
    case propagator_id_t::fft:
      check_status(h.compute_backward(wave.elements));
      break;
    case propagator_id_t::fresnel:
      check_status(h.compute_backward(wave.elements));
      vector_code::multiply(wave.elements, transfer_function_for(wave).elements, n);
      break;
    // Same sequence as in forward_propagate, since the factor acts on the spectrum in both
    // directions; only the conjugation differs.
    case propagator_id_t::nearfield:
      check_status(h.compute_forward(wave.elements));
      vector_code::multiply(wave.elements, transfer_function_for(wave).elements, n);
      check_status(h.compute_backward(wave.elements));
      break;
  }
}

}  // namespace zantho
