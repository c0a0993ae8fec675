#pragma once

// Reference transforms for the test scans: unitary in-place transforms of n x n frames in double
// precision, straight over FFTW and independent of the program's own transform layer.

#include <fftw3.h>

#include <complex>

#include "core/types.h"

namespace zantho_test {

class unitary_fft {
 public:
  using cplx = std::complex<double>;

  explicit unitary_fft(zantho::index_t size) : n(size), frame(fftw_alloc_complex(size * size)) {
#pragma omp critical(fftw_planner)
    {
      forward_plan = fftw_plan_dft_2d(int(n), int(n), frame, frame, FFTW_FORWARD, FFTW_ESTIMATE);
      backward_plan = fftw_plan_dft_2d(int(n), int(n), frame, frame, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
  }
  unitary_fft(const unitary_fft&) = delete;
  unitary_fft& operator=(const unitary_fft&) = delete;
  ~unitary_fft() {
    fftw_destroy_plan(forward_plan);
    fftw_destroy_plan(backward_plan);
    fftw_free(frame);
  }
  cplx* wave() { return reinterpret_cast<cplx*>(frame); }
  void forward() { run(forward_plan); }
  void backward() { run(backward_plan); }

 private:
  void run(fftw_plan plan) {
    fftw_execute(plan);
    const double s = 1.0 / double(n);  // 1 / sqrt(n * n)
    for (zantho::index_t e = 0; e < n * n; ++e) wave()[e] *= s;
  }
  zantho::index_t n;
  fftw_complex* frame;
  fftw_plan forward_plan, backward_plan;
};

}  // namespace zantho_test
