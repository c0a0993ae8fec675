#pragma once

// A small scan held in memory for the overlap projection tests: the geometry laid out for this
// process and a chosen number of threads; probes, object rows, iterates and exit waves filled
// with values that depend only on their coordinates in the whole run (so every process fills
// its own part of the same run); the overlap projection run as the difference map drives it;
// and a direct serial evaluation of the update formulas over the whole run, in double
// precision, to compare with.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/divisions.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "engine/fft_descriptor.h"
#include "engine/overlap_projection.h"
#include "engine/support_constraint.h"
#include "support/geometry_builder.h"

namespace overlap_test {

using namespace zantho;
using cd = std::complex<double>;

// A value in the unit square from coordinates (splitmix64 of their mix).
inline cd sample(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t z = a * 0x9E3779B97F4A7C15ull + b * 0xBF58476D1CE4E5B9ull + c * 0x94D049BB133111EBull + 1;
  auto next = [&z] {
    z += 0x9E3779B97F4A7C15ull;
    std::uint64_t x = z;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) / 9007199254740992.0 * 2 - 1;
  };
  const double re = next();
  return cd(re, next());
}

// What the scan's buffers hold before the update; `wave_scale` sets the size of the corrected
// waves against the probe (large values drive |N| above D, where the clamp acts).
struct scan_values {
  double wave_scale = 1;
  cd probe(std::size_t p, std::size_t m, index_t pixel) const { return sample(1, p * 64 + m, pixel); }
  cd object(std::size_t k, std::size_t s, std::size_t l, index_t row, index_t col) const {
    const cd v = sample(2, (k * 16 + s) * 16 + l, row * 100003 + col);
    return v * (0.5 + 0.25 * std::abs(v)) / (std::abs(v) + 1e-3);
  }
  cd iterate(std::size_t vid, std::size_t g, index_t pixel) const { return sample(3, vid * 64 + g, pixel); }
  cd wave(std::size_t s, std::size_t vid, std::size_t g, index_t pixel) const {
    return wave_scale * sample(4 + s, vid * 64 + g, pixel);
  }
};

inline complex_t fp(cd v) { return complex_t(fp_t(v.real()), fp_t(v.imag())); }
inline cd dbl(complex_t v) { return cd(v.real(), v.imag()); }

// Two objects, one of two modes scanned by a probe of two modes, one scanned by a narrower
// probe of one mode. Object 0's columns 40 to 49 lie under no window.
inline zantho_test::geometry_builder two_object_scan() {
  zantho_test::geometry_builder g;
  const listidx_t p0 = g.probe(16, 16, 2), p1 = g.probe(12, 12, 1);
  const listidx_t o0 = g.object(40, 50, 2), o1 = g.object(30, 30, 1);
  for (index_t r : {0, 6, 12, 18, 24})
    for (index_t c : {24, 0, 18, 6, 12}) g.position(o0, p0, r, c);
  for (index_t r : {0, 9, 18})
    for (index_t c : {0, 9, 18}) g.position(o1, p1, r, c);
  return g;
}

// Makes the builder's geometry the run's, with the sharing sets, this process's division and,
// with MPI, the stripes.
inline void install_geometry(const zantho_test::geometry_builder& g) {
  g.install();
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  calculate_proc_divisions();
#ifdef USE_MPI
  mpi_iter::calculate_stripes(get_proc_div_info());  // in place of the stripes of an earlier scan
#endif
}

// Thread storage, NUMA hierarchy and thread divisions for teams of nthreads.
inline void layout_threads(int nthreads) {
  destroy_thread_storage();
  omp_set_dynamic(0);
  omp_set_num_threads(nthreads);
#pragma omp parallel
  {
    numa::init_hierarchy();
    init_thread_storage();
    calculate_thread_divisions(get_proc_div_info());
  }
}

// The buffers of this process: solution (probes and its object rows), iterates and exit waves
// of its positions.
struct scan_state {
  optspace_vec<complex_t, true> solution;
  iteration_vector y;
  exit_wave_list xo;

  explicit scan_state(const scan_values& v, std::size_t nslices = 1) {
    const overlap_info& info = get_overlap_info();
    const division_info& pdiv = get_proc_div_info();
    const int rank = mpi_iter::rank();
    solution.init_structure(&pdiv, static_cast<listidx_t>(rank));
    for (std::size_t p = 0; p < solution.probe_views.size(); ++p)
      for (std::size_t m = 0; m < solution.probe_views[p].size(); ++m)
        for (index_t i = 0; i < solution.probe_views[p][m].nelements(); ++i)
          solution.probe_views[p][m][i] = fp(v.probe(p, m, i));
    for (std::size_t k = 0; k < solution.object_views.size(); ++k) {
      const index_t first = pdiv.row_ranges[k][rank].first;
      for (std::size_t s = 0; s < solution.object_views[k].size(); ++s)
        for (std::size_t l = 0; l < solution.object_views[k][s].size(); ++l) {
          matrix<complex_t>& o = solution.object_views[k][s][l];
          for (index_t r = 0; r < o.nrows; ++r)
            for (index_t c = 0; c < o.ncols; ++c) o(r, c) = fp(v.object(k, s, l, first + r, c));
        }
    }
    const std::size_t n = num_overlap_elements();
    y.resize(n);
    xo.assign(nslices, iteration_vector(n));
    for (std::size_t k = 0; k < info.groups.size(); ++k) {
      const range<unsigned int> er = pdiv.element_ranges[k];
      for (unsigned int e = er.first; e < er.last; ++e) {
        const overlap_element& el = info.groups[k].elements[e];
        const probe_info& pinfo = info.pinfos[el.probe];
        const std::size_t vid = el.flat_index();
        for (std::size_t g = 0; g < pinfo.nmodes * info.groups[k].nmodes; ++g) {
          y[vid].push_back(matrix<complex_t>::zeros(pinfo.nrows, pinfo.ncols));
          for (index_t i = 0; i < pinfo.nrows * pinfo.ncols; ++i) y[vid][g][i] = fp(v.iterate(vid, g, i));
          for (std::size_t s = 0; s < nslices; ++s) {
            xo[s][vid].push_back(matrix<complex_t>::zeros(pinfo.nrows, pinfo.ncols));
            for (index_t i = 0; i < pinfo.nrows * pinfo.ncols; ++i) xo[s][vid][g][i] = fp(v.wave(s, vid, g, i));
          }
        }
      }
    }
  }
};

// One iteration's overlap step as the difference map makes it: every thread sets up, makes
// mul2subpo for every view of its positions, then object_probe_update. The probe is held
// fixed unless free_probe. A single slice needs no transform descriptor.
inline void run_overlap(overlap_projection& op, scan_state& st, bool free_probe,
                        const fft_descriptor* descriptor = nullptr) {
  const overlap_info& info = get_overlap_info();
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
    const fft_descriptor none;
    op.initThreadData();
    if (free_probe) {
      team_barrier();
      if (omp_get_thread_num() == 0) op.probe_fixed = false;
      team_barrier();
    }
    const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
    for (std::size_t k = 0; k < info.groups.size(); ++k) {
      const range<unsigned int> er = tdiv.element_ranges[k];
      for (unsigned int e = er.first; e < er.last; ++e) {
        const overlap_element& el = info.groups[k].elements[e];
        const listidx_t np = info.pinfos[el.probe].nmodes, vid = el.flat_index();
        for (listidx_t l = 0; l < info.groups[k].nmodes; ++l)
          for (listidx_t m = 0; m < np; ++m) {
            const listidx_t g = l * np + m;
            op.mul2subpo(st.solution.probe_views[el.probe][m], st.xo.back()[vid][g], st.xo, st.y[vid][g],
                         el.position.row - tdiv.row_ranges[k][0].first, el.position.col, static_cast<listidx_t>(k), l,
                         vid, g);
          }
      }
    }
    op.object_probe_update(descriptor ? *descriptor : none, st.solution, st.xo);
  });
  relay.rethrow();
}

// The update of a single-slice run evaluated directly, over every position of the run.
struct reference {
  std::vector<std::vector<std::vector<cd>>> object;  // [object][mode][row * cols + col]
  std::vector<std::vector<std::vector<cd>>> probe;   // [probe][mode][pixel]
  std::vector<std::vector<std::vector<bool>>> covered;  // [object][mode][pixel]: some window covers it

  // clamp: the object formula without normalisation; b: the probe regularisation; the probe
  // support of every probe from get_row_support.
  reference(const scan_values& v, bool clamp, double b) {
    const overlap_info& info = get_overlap_info();
    const double smallest = std::numeric_limits<fp_t>::min();
    std::vector<std::vector<std::vector<cd>>> num(info.groups.size());
    std::vector<std::vector<std::vector<double>>> den(info.groups.size());
    object.resize(info.groups.size());
    covered.resize(info.groups.size());
    for (std::size_t k = 0; k < info.groups.size(); ++k) {
      const overlap_group& grp = info.groups[k];
      const std::size_t n = grp.nrows * grp.ncols;
      num[k].assign(grp.nmodes, std::vector<cd>(n));
      den[k].assign(grp.nmodes, std::vector<double>(n));
      covered[k].assign(grp.nmodes, std::vector<bool>(n));
      for (const overlap_element& el : grp.elements) {
        const probe_info& pi = info.pinfos[el.probe];
        for (std::size_t l = 0; l < grp.nmodes; ++l)
          for (std::size_t m = 0; m < pi.nmodes; ++m)
            for (index_t i = 0; i < pi.nrows; ++i)
              for (index_t j = 0; j < pi.ncols; ++j) {
                const index_t px = i * pi.ncols + j, o = (el.position.row + i) * grp.ncols + el.position.col + j;
                const std::size_t g = l * pi.nmodes + m;
                const cd w = v.probe(el.probe, m, px), f = v.wave(0, el.flat_index(), g, px);
                const cd c = 2.0 * f - v.iterate(el.flat_index(), g, px);
                num[k][l][o] += c * std::conj(w);
                den[k][l][o] += std::norm(w);
                covered[k][l][o] = true;
              }
      }
      object[k].assign(grp.nmodes, std::vector<cd>(n));
      for (std::size_t l = 0; l < grp.nmodes; ++l)
        for (std::size_t o = 0; o < n; ++o) {
          const cd nv = num[k][l][o];
          const double d = den[k][l][o], a = std::abs(nv);
          cd r = nv / (d + smallest);
          if (clamp) r = a <= 0 ? cd(0) : a > d ? nv / a : r;
          object[k][l][o] = r;
        }
    }
    probe.resize(info.pinfos.size());
    std::vector<std::vector<std::vector<cd>>> pnum(info.pinfos.size());
    std::vector<std::vector<std::vector<double>>> pden(info.pinfos.size());
    for (std::size_t p = 0; p < info.pinfos.size(); ++p) {
      const std::size_t n = info.pinfos[p].nrows * info.pinfos[p].ncols;
      pnum[p].assign(info.pinfos[p].nmodes, std::vector<cd>(n));
      pden[p].assign(info.pinfos[p].nmodes, std::vector<double>(n));
    }
    for (std::size_t k = 0; k < info.groups.size(); ++k) {
      const overlap_group& grp = info.groups[k];
      for (const overlap_element& el : grp.elements) {
        const probe_info& pi = info.pinfos[el.probe];
        const support_table& support = get_row_support(support_type_t::probe, pi.nrows, pi.ncols);
        for (std::size_t l = 0; l < grp.nmodes; ++l)
          for (std::size_t m = 0; m < pi.nmodes; ++m)
            for (index_t i = 0; i < pi.nrows; ++i)
              for (index_t j = support[i].start; j < support[i].end; ++j) {
                const index_t px = i * pi.ncols + j, o = (el.position.row + i) * grp.ncols + el.position.col + j;
                const std::size_t g = l * pi.nmodes + m;
                const cd c = 2.0 * v.wave(0, el.flat_index(), g, px) - v.iterate(el.flat_index(), g, px);
                pnum[el.probe][m][px] += c * std::conj(object[k][l][o]);
                pden[el.probe][m][px] += std::norm(object[k][l][o]);
              }
      }
    }
    for (std::size_t p = 0; p < info.pinfos.size(); ++p) {
      probe[p].resize(info.pinfos[p].nmodes);
      for (std::size_t m = 0; m < info.pinfos[p].nmodes; ++m)
        for (std::size_t px = 0; px < pnum[p][m].size(); ++px)
          probe[p][m].push_back((1 - b) * pnum[p][m][px] / (pden[p][m][px] + double(tiny_divisor)) +
                                b * v.probe(p, m, px));
    }
  }
};

// Relative tolerance of a comparison with the double-precision evaluation.
constexpr double tolerance = sizeof(fp_t) == 4 ? 2e-5 : 1e-12;

inline ::testing::AssertionResult close(complex_t got, cd want, double scale = 1) {
  const double err = std::abs(dbl(got) - want);
  if (err <= tolerance * (scale + std::abs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.real() << "," << got.imag() << ") want " << want
                                       << " error " << err;
}

// Compares this process's object rows (slice 0) and every probe with the reference.
inline void expect_matches(const scan_state& st, const reference& ref, bool probes) {
  const division_info& pdiv = get_proc_div_info();
  const int rank = mpi_iter::rank();
  for (std::size_t k = 0; k < st.solution.object_views.size(); ++k) {
    if (st.solution.object_views[k].empty()) continue;
    const index_t first = pdiv.row_ranges[k][rank].first;
    for (std::size_t l = 0; l < st.solution.object_views[k][0].size(); ++l) {
      const matrix<complex_t>& o = st.solution.object_views[k][0][l];
      for (index_t r = 0; r < o.nrows; ++r)
        for (index_t c = 0; c < o.ncols; ++c)
          ASSERT_TRUE(close(o(r, c), ref.object[k][l][(first + r) * o.ncols + c]))
              << "object " << k << " mode " << l << " row " << first + r << " col " << c << " rank " << rank;
    }
  }
  if (!probes) return;
  for (std::size_t p = 0; p < st.solution.probe_views.size(); ++p)
    for (std::size_t m = 0; m < st.solution.probe_views[p].size(); ++m)
      for (index_t i = 0; i < st.solution.probe_views[p][m].nelements(); ++i)
        ASSERT_TRUE(close(st.solution.probe_views[p][m][i], ref.probe[p][m][i], 10))
            << "probe " << p << " mode " << m << " pixel " << i << " rank " << rank;
}

}  // namespace overlap_test
