#pragma once

// The FFTW calls of one precision behind one name, so code over fp_t reaches the single- or
// double-precision library alike: two-dimensional in-place plans, execution on another frame,
// the library's alignment class of a frame, and forgetting the process's wisdom.

#include <fftw3.h>

namespace zantho {

template <typename T>
struct fftw_api;

template <>
struct fftw_api<float> {
  using plan = fftwf_plan;
  using complex = fftwf_complex;
  static plan make(int rows, int cols, complex* frame, int sign, unsigned flags) {
    return fftwf_plan_dft_2d(rows, cols, frame, frame, sign, flags);
  }
  static void execute(plan p, complex* frame) { fftwf_execute_dft(p, frame, frame); }
  static void forget_wisdom() { fftwf_forget_wisdom(); }
  static void destroy(plan p) { fftwf_destroy_plan(p); }
  static int alignment_of(complex* frame) { return fftwf_alignment_of(reinterpret_cast<float*>(frame)); }
};

template <>
struct fftw_api<double> {
  using plan = fftw_plan;
  using complex = fftw_complex;
  static plan make(int rows, int cols, complex* frame, int sign, unsigned flags) {
    return fftw_plan_dft_2d(rows, cols, frame, frame, sign, flags);
  }
  static void execute(plan p, complex* frame) { fftw_execute_dft(p, frame, frame); }
  static void forget_wisdom() { fftw_forget_wisdom(); }
  static void destroy(plan p) { fftw_destroy_plan(p); }
  static int alignment_of(complex* frame) { return fftw_alignment_of(reinterpret_cast<double*>(frame)); }
};

}  // namespace zantho
