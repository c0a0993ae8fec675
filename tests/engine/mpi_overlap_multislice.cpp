// The overlap projection of a two-slice object: slice 1 from the waves that reach it, then the
// walk back through the gap to slice 0 and the probe, against a direct evaluation that carries
// every view back with the same gap propagator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/debug.h"
#include "engine/multislice_support.h"
#include "engine/slice_propagator.h"
#include "overlap_scan.h"
#include "support/unitary_descriptor.h"

namespace {

using namespace zantho;
using namespace overlap_test;
using zantho_test::unitary_descriptor;

// This one value goes to both the engine and the direct evaluation. It is the weight of the old
// probe in the update: 0.1 of the old probe stays and 0.9 comes from the new estimate.
const fp_t regularization = fp_t(0.1);

// One object of two slices and two modes, one probe of two modes.
zantho_test::geometry_builder two_slice_scan() {
  // Windows of 16 start every 6 pixels, and the last start of 24 ends at 40, the object's edge.
  // Every object pixel therefore lies under at least one window, and no pixel is left with an
  // empty denominator for lack of cover.
  zantho_test::geometry_builder g;
  const listidx_t p = g.probe(16, 16, 2);
  const listidx_t o = g.object(40, 40, 2, 2);
  for (index_t r : {0, 6, 12, 18, 24})
    for (index_t c : {0, 6, 12, 18, 24}) g.position(o, p, r, c);
  return g;
}

// The object formula with the unit-modulus clamp.
cd clamped(cd n, double d) {
  // With n = 3+4i the modulus is 5: d = 4 gives 0.6+0.8i, cut to modulus one, while d = 10 gives
  // about 0.3+0.4i. A zero numerator returns early, so n / a never divides by zero.
  const double a = std::abs(n);
  return a <= 0 ? cd(0) : a > d ? n / a : n / (d + std::numeric_limits<fp_t>::min());
}

// Direct evaluation: [slice][mode][pixel] objects and [mode][pixel] probe after the update.
struct two_slice_reference {
  std::vector<std::vector<std::vector<cd>>> object;
  std::vector<std::vector<cd>> probe;

  // The steps depend on each other: slice 1 is finished first, the views are divided by it and
  // carried back, slice 0 is finished from those views, and the probe comes last from the new
  // slice 0. Only group 0 and probe 0 are read, so the geometry must hold one object and one
  // probe.
  explicit two_slice_reference(const scan_values& v) {
    const overlap_info& info = get_overlap_info();
    const overlap_group& grp = info.groups[0];
    const probe_info& pi = info.pinfos[0];
    const index_t R = pi.nrows, C = pi.ncols, cols = grp.ncols, n = grp.nrows * cols;
    const fft_descriptor d = unitary_descriptor(R, C);
    object.assign(2, std::vector<std::vector<cd>>(grp.nmodes, std::vector<cd>(n)));
    std::vector<std::vector<cd>> num(grp.nmodes, std::vector<cd>(n));
    std::vector<std::vector<double>> den(grp.nmodes, std::vector<double>(n));
    // Closes a slice from the sums of all views, then clears them, because slice 0 is accumulated
    // in the same num and den.
    auto finish = [&](std::size_t s) {
      for (std::size_t l = 0; l < grp.nmodes; ++l)
        for (index_t o = 0; o < n; ++o) {
          object[s][l][o] = clamped(num[l][o], den[l][o]);
          num[l][o] = 0;
          den[l][o] = 0;
        }
    };
    // Twice the last slice's exit wave minus the iterate. Both are rounded to fp_t first, so the
    // evaluation starts from the very numbers that the engine's buffers hold.
    auto target = [&](std::size_t vid, std::size_t g, index_t px) {
      return 2.0 * dbl(fp(v.wave(1, vid, g, px))) - dbl(fp(v.iterate(vid, g, px)));
    };
    // Slice 1, lit by the waves carried across the gap.
    for (const overlap_element& el : grp.elements)
      for (std::size_t g = 0; g < grp.nmodes * pi.nmodes; ++g)
        for (index_t px = 0; px < R * C; ++px) {
          // Maps a view pixel to an object pixel: with the window at (6, 12) and 16 columns, px =
          // 35 is row 2, column 3 of the view, hence object row 8, column 15, and o = 8 * 40 + 15
          // = 335.
          const index_t o = (el.position.row + px / C) * cols + el.position.col + px % C;
          const cd w = dbl(fp(v.wave(0, el.flat_index(), g, px)));
          // A view index is object mode * probe modes + probe mode, so the quotient picks the
          // object mode and the remainder the probe mode: g = 3 is mode 1 of both.
          num[g / pi.nmodes][o] += target(el.flat_index(), g, px) * std::conj(w);
          den[g / pi.nmodes][o] += std::norm(w);
        }
    finish(1);
    // Back through slice 1 and the gap to slice 0, lit by the probe.
    std::vector<std::vector<std::vector<cd>>> back(grp.elements.size());
    matrix<complex_t> frame = matrix<complex_t>::zeros(R, C);
    for (std::size_t e = 0; e < grp.elements.size(); ++e) {
      const overlap_element& el = grp.elements[e];
      for (std::size_t g = 0; g < grp.nmodes * pi.nmodes; ++g) {
        for (index_t px = 0; px < R * C; ++px) {
          const cd o = object[1][g / pi.nmodes][(el.position.row + px / C) * cols + el.position.col + px % C];
          // Divides the new slice 1 out of the target; tiny_divisor keeps the quotient finite
          // where the object is zero.
          frame[px] = fp(target(el.flat_index(), g, px) * std::conj(o) / (std::norm(o) + double(tiny_divisor)));
        }
        // Works in place: frame holds the wave behind slice 0 afterwards, and the next view
        // overwrites it, hence the copy into back.
        propagate<true, fp_t>(d, frame.elements, R * C, 0);
        back[e].emplace_back(R * C);
        for (index_t px = 0; px < R * C; ++px) {
          const index_t o = (el.position.row + px / C) * cols + el.position.col + px % C;
          const cd w = dbl(fp(v.probe(0, g % pi.nmodes, px)));
          back[e][g][px] = dbl(frame[px]);
          num[g / pi.nmodes][o] += back[e][g][px] * std::conj(w);
          den[g / pi.nmodes][o] += std::norm(w);
        }
      }
    }
    // Must wait until every view has been carried back, since each one adds to the sums of slice
    // 0.
    finish(0);
    // The probe, lit by slice 0.
    std::vector<std::vector<cd>> pnum(pi.nmodes, std::vector<cd>(R * C));
    std::vector<std::vector<double>> pden(pi.nmodes, std::vector<double>(R * C));
    for (std::size_t e = 0; e < grp.elements.size(); ++e) {
      const overlap_element& el = grp.elements[e];
      for (std::size_t g = 0; g < grp.nmodes * pi.nmodes; ++g)
        for (index_t px = 0; px < R * C; ++px) {
          const cd o = object[0][g / pi.nmodes][(el.position.row + px / C) * cols + el.position.col + px % C];
          // Uses the updated slice 0, and sums over positions and object modes, so each probe mode
          // gets a single estimate.
          pnum[g % pi.nmodes][px] += back[e][g][px] * std::conj(o);
          pden[g % pi.nmodes][px] += std::norm(o);
        }
    }
    probe.assign(pi.nmodes, std::vector<cd>(R * C));
    for (std::size_t m = 0; m < pi.nmodes; ++m)
      for (index_t px = 0; px < R * C; ++px)
        probe[m][px] = (1 - double(regularization)) * pnum[m][px] / (pden[m][px] + double(tiny_divisor)) +
                       double(regularization) * dbl(fp(v.probe(0, m, px)));
  }
};

TEST(overlap_projection_multislice, WalksBackThroughTheGapToSliceZeroAndTheProbe) {
  Args::cleanup();
  const char* argv[] = {"zantho", "--slice_distances=2e-6", "--wavelength=1e-10", "--drow=1e-8", "meas.h5", "init.h5"};
  Args::parse(6, const_cast<char**>(argv));
  debug::level(0);
  install_geometry(two_slice_scan());
  // One slice distance describes one gap and so two slices, which the assertion below confirms
  // before buffers are sized for two.
  multislice_support::handle_fargs({});
  multislice_support::init();
  ASSERT_EQ(multislice_support::get().nslices, 2u);

  const scan_values values;
  const two_slice_reference ref(values);
  for (int nthreads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(nthreads));
    layout_threads(nthreads);
    scan_state st(values, 2);
    // Radius 0 leaves every probe pixel inside the support. The direct evaluation applies no
    // support, so a real radius would make the two differ.
    prepare_support_constraint(support_type_t::probe, 0, fp_t(0.5), fp_t(0.5), st.solution.probe_views);
    overlap_projection op(regularization);
    const fft_descriptor d = unitary_descriptor(16, 16);
    run_overlap(op, st, true, &d);

    const division_info& pdiv = get_proc_div_info();
    const int rank = mpi_iter::rank();
    // The views hold just this process's rows, so local row r is compared with row first + r of
    // the whole object.
    if (!st.solution.object_views[0].empty()) {
      const index_t first = pdiv.row_ranges[0][rank].first;
      for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t l = 0; l < 2; ++l) {
          const matrix<complex_t>& o = st.solution.object_views[0][s][l];
          for (index_t r = 0; r < o.nrows; ++r)
            for (index_t c = 0; c < o.ncols; ++c)
              ASSERT_TRUE(close(o(r, c), ref.object[s][l][(first + r) * o.ncols + c], 10))
                  << "slice " << s << " mode " << l << " row " << first + r << " col " << c;
        }
    }
    // Every process compares the whole probe. The scale of 100, against 10 for the object, allows
    // for rounding gathered through both slices and the sums over all positions.
    for (std::size_t m = 0; m < 2; ++m)
      for (index_t i = 0; i < 16 * 16; ++i)
        ASSERT_TRUE(close(st.solution.probe_views[0][m][i], ref.probe[m][i], 100)) << "mode " << m << " pixel " << i;
  }
  destroy_thread_storage();
}

}  // namespace
