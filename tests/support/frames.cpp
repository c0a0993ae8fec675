/*
 * Makes, copies and compares complex frames through their flat element index.
 */
#include "support/frames.h"

#include <algorithm>
#include <complex>
#include <random>

using namespace zantho;

namespace zantho_test {

matrix<complex_t> random_frame(index_t rows, index_t cols, unsigned seed) {
  auto m = matrix<complex_t>::zeros(rows, cols);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (index_t i = 0; i < m.nelements(); ++i) m[i] = complex_t(fp_t(u(gen)), fp_t(u(gen)));
  return m;
}

matrix<complex_t> copy_of(const matrix<complex_t>& m) {
  // The copy gets its own storage first; assignElements then fills it.
  auto c = matrix<complex_t>::zeros(m.nrows, m.ncols);
  c.assignElements(m);
  return c;
}

// The difference is taken in double whatever the precision of complex_t. b is read up to a's
// element count; empty frames give 0.
double max_difference(const matrix<complex_t>& a, const matrix<complex_t>& b) {
  double d = 0;
  for (index_t i = 0; i < a.nelements(); ++i)
    d = std::max(d, std::abs(std::complex<double>(a[i]) - std::complex<double>(b[i])));
  return d;
}

}  // namespace zantho_test
