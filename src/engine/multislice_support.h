#pragma once

// The multislice model: the object as several thin slices along the beam, the wave carried
// from slice g to slice g + 1 across gap g by a free-space propagator. Holds the run's slice
// count, gap distances, wavelength and discretisation steps, the grid of longitudinal wave
// numbers kz on the probe frame and one propagator prh per gap.

#include <vector>

#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

class multislice_support {
 public:
  // Longitudinal wave number of every spatial frequency of the probe frame, in transform
  // order (frequency 0 at index 0); always double precision. Empty with one slice.
  matrix<double> kz;
  // Per gap g: exp(i * dvec[g] * kz), probe frame size. Empty with one slice.
  std::vector<matrix<complex_t>> prh;
  // Per gap g: the distance between slice g and slice g + 1.
  std::vector<fp_t> dvec;
  fp_t wavelength = 0;
  fp_t drow = 0;  // effective steps, after the fallback of one to the other
  fp_t dcol = 0;
  listidx_t nslices = 0;  // 0 until handle_fargs has run

  // The run's model.
  static multislice_support& get();

  // Resolves the slice count and distances from the options num_slices and slice_distances
  // and the distances the input supplies, checks what several slices require (wavelength and a
  // discretisation step), stores the effective values and writes them back into the options.
  // Called once by the input's geometry reader, on every process.
  static void handle_fargs(std::vector<fp_t>&& input_distances);
  // Appends the distances of the option slice_distances to dvec; returns the slice count
  // they imply (0 for "-").
  static listidx_t parse_distances();
  // Stores dvec as the option slice_distances ("-" when empty) unless the option was given.
  static void set_distances();
  // Builds kz and the gap propagators for the run's probe frame. Once, after the initial setup.
  static void init();
  // The listing (rank 0, debug bit 8).
  static void print_options();
  // Slices from .. from + num - 1 of one object become copies of slice from - 1.
  static void add_slices(slice_list<complex_t>& slist, listidx_t from, listidx_t num);
  // Every gap distance := d; the propagators are recomputed (once, then copied to every gap).
  // Throws zantho_exception, changing nothing, when d is not a finite number above 0.
  static void assign_distances(fp_t d);
  // Recomputes the gap propagators from dvec and kz; with all_equal only gap 0 is computed
  // and copied to the others.
  static void assign_prh(bool all_equal);
};

}  // namespace zantho
