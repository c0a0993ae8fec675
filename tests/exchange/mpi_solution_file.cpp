// The HDF5 initial setup and solution writer on 1 to 4 processes, in process: a grouped scan
// with two probes, two objects, a detector with a gap, bad pixels and a max_sum group is read,
// modes and slices are generated, and the solution is written without iterations.
//
// The solution file must hold the initial conditions bit for bit where they were read, the
// generated modes that one process would draw for the run's seed (whatever the process
// layout), every object row written once, and the layout, filters and attributes of a
// solution file.
#include <gtest/gtest.h>
#include <hdf5.h>
#ifdef USE_MPI
#include <mpi.h>
#endif
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/area_map.h"
#include "core/args.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "exchange/file_io.h"
#include "exchange/mode_generator.h"
#include "exchange/mode_seeds.h"
#include "support/h5_fixture.h"
#include "support/parsed_options.h"
#include "support/run_program.h"
#include "support/simulated_run.h"

using namespace zantho;
using namespace zantho_test;

namespace {

constexpr unsigned used_modes = 3;

// The scan: probe 0 (2 stored modes) on object 0 (20 x 20, 2 stored modes), probe 1 (1 stored
// mode with a mode axis) on object 1 (20 x 16, no mode axis); 8 x 8 detector whose column 3
// is a gap; group 1 stores intensities (max_sum) and per-pattern bad pixels; two slices (the
// second one copied) from a stored slice distance.
scan_fixture make_scan() {
  scan_fixture s = scan_fixture::grid(20, 20, 8, 8, 4, 4, 4);
  s.probes[0].modes = 2;
  s.objects[0].modes = 2;
  s.probes.push_back({8, 8, 1, true});
  s.objects.push_back({20, 16});
  s.detectors[0].modules = {{8, 3, 0, 0}, {8, 4, 0, 4}};
  s.detectors[0].bad_pixels = {{0, 0}};
  fixture_group g1;
  g1.probe = 1;
  g1.object = 1;
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 3; ++c) g1.positions.push_back({r * 4, c * 4});
  g1.max_sum = 64;  // 8 x 8 pixels: amplitudes are the square roots of the stored values
  g1.bad_pixels.resize(g1.positions.size());
  g1.bad_pixels[1] = {{2, 2}, {7, 7}};
  g1.bad_pixels[4] = {{5, 0}};
  s.groups.push_back(g1);
  s.real_attributes = {{"wavelength", 1e-10}, {"drow", 1e-8}};
  s.slice_distances = {2e-6};
  return s;
}

std::string common_scratch_dir() {
  std::string dir;
  if (mpi_iter::rank() == 0) dir = scratch_dir("mpi_solution_file");
#ifdef USE_MPI
  unsigned long n = dir.size();
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG, 0, mpi_iter::mpi_com());
  dir.resize(n);
  MPI_Bcast(&dir[0], int(n), MPI_CHAR, 0, mpi_iter::mpi_com());
#endif
  return dir;
}

void barrier() {
#ifdef USE_MPI
  MPI_Barrier(mpi_iter::mpi_com());
#endif
}

// One run of the back end as the driver makes it, up to the written solution.
struct run_state {
  std::string dir;
  scan_fixture scan = make_scan();
  std::uint64_t first_seed = 0, last_seed = 0;  // the run's seed lies between them
  mode_generator generator;
  std::unique_ptr<file_io> io;
  solution_vec solution;
  measurement_vector measurements;
  detector_list detectors;
  gaps_list gaps;
  iteration_vector iterates;
  feedback_list dm{{0, fp_t(0.5)}, {10, fp_t(0.25)}, {20, fp_t(0.125)}};
  feedback_list mlh{{3, fp_t(0.0625)}};

  run_state() {
    dir = common_scratch_dir();
    if (mpi_iter::rank() == 0) {
      scan.write_measurements(dir + "/meas.h5");
      scan.write_initial_conditions(dir + "/init.h5");
    }
    barrier();
    parse_command_line({"--diffmap_iterations=0", "--max_mlh_iterations=0", "--probe_modes=3", "--object_modes=3",
                        "--compress=12", "--feedback_interval=1", dir + "/meas.h5", dir + "/init.h5",
                        dir + "/sol.h5:run/one"});

    io = std::make_unique<file_io>(generator);
    io->init_overlap_info();
    lay_out_run(omp_get_max_threads());
    solution.init_structure(&get_proc_div_info(), listidx_t(mpi_iter::rank()));

    first_seed = mode_generator::clock_seed();
    io->read_initial_setup(measurements, detectors, gaps, &solution, iterates);
    last_seed = mode_generator::clock_seed();
#ifdef USE_MPI
    MPI_Bcast(&first_seed, 1, MPI_UINT64_T, 0, mpi_iter::mpi_com());
    MPI_Bcast(&last_seed, 1, MPI_UINT64_T, 0, mpi_iter::mpi_com());
#endif
    io->write_solution(&solution, &dm, &mlh);
    // Every process returns once the file has its name.
  }
};

const run_state& run() {
  static run_state state;
  return state;
}

// A complex dataset read whole in the build's precision.
struct complex_data {
  std::vector<hsize_t> dims;
  std::vector<complex_t> values;
};

struct h5 {
  hid_t id;
  herr_t (*close)(hid_t);
  h5(hid_t identifier, herr_t (*closer)(hid_t)) : id(identifier), close(closer) { EXPECT_GE(id, 0); }
  ~h5() {
    if (id >= 0) close(id);
  }
  operator hid_t() const { return id; }
};

hid_t memory_complex_type() {
  const hid_t fp = sizeof(fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
  const hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(complex_t));
  H5Tinsert(t, "r", 0, fp);
  H5Tinsert(t, "i", sizeof(fp_t), fp);
  return t;
}

complex_data read_complex(const std::string& file, const std::string& path) {
  h5 f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  h5 set(H5Dopen2(f, path.c_str(), H5P_DEFAULT), H5Dclose);
  h5 space(H5Dget_space(set), H5Sclose);
  complex_data d;
  d.dims.resize(std::size_t(H5Sget_simple_extent_ndims(space)));
  H5Sget_simple_extent_dims(space, d.dims.data(), nullptr);
  d.values.resize(std::size_t(H5Sget_simple_extent_npoints(space)));
  h5 type(memory_complex_type(), H5Tclose);
  EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values.data()), 0);
  return d;
}

bool same_bits(const complex_t* a, const complex_t* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(complex_t)) == 0;
}

// Modes as one process generates them for a seed: mode 0 .. stored - 1 from `stored`, the rest
// from the mode list's own sequence over whole modes.
std::vector<matrix<complex_t>> reference_modes(const complex_t* stored, unsigned nstored, index_t rows, index_t cols,
                                               std::uint64_t seed) {
  std::vector<matrix<complex_t>> modes;
  for (unsigned m = 0; m < used_modes; ++m) modes.push_back(matrix<complex_t>::zeros(rows, cols));
  for (unsigned m = 0; m < nstored; ++m)
    std::memcpy(static_cast<void*>(modes[m].elements), stored + m * rows * cols, rows * cols * sizeof(complex_t));
  mode_generator g;
  g.seed(seed);
  for (unsigned m = nstored; m < used_modes; ++m) g(modes, m);
  return modes;
}

const std::string solution_group = "/run/one";

}  // namespace

TEST(solution_file, read_parts_reproduce_the_initial_conditions_bit_for_bit) {
  const run_state& r = run();
  const std::string init = r.dir + "/init.h5", sol = r.dir + "/sol.h5";
  const complex_data p0 = read_complex(init, "probes/probe_0"), s0 = read_complex(sol, solution_group + "/probes/probe_0");
  ASSERT_EQ(s0.dims, (std::vector<hsize_t>{3, 8, 8}));
  EXPECT_TRUE(same_bits(s0.values.data(), p0.values.data(), 2 * 64));
  const complex_data p1 = read_complex(init, "probes/probe_1"), s1 = read_complex(sol, solution_group + "/probes/probe_1");
  EXPECT_TRUE(same_bits(s1.values.data(), p1.values.data(), 64));

  // Objects: (slices, modes, rows, cols); every row of the stored modes of slice 0, whichever
  // process wrote it.
  const complex_data o0 = read_complex(init, "objects/object_0"), w0 = read_complex(sol, solution_group + "/objects/object_0");
  ASSERT_EQ(w0.dims, (std::vector<hsize_t>{2, 3, 20, 20}));
  EXPECT_TRUE(same_bits(w0.values.data(), o0.values.data(), 2 * 400));
  const complex_data o1 = read_complex(init, "objects/object_1"), w1 = read_complex(sol, solution_group + "/objects/object_1");
  ASSERT_EQ(w1.dims, (std::vector<hsize_t>{2, 3, 20, 16}));
  EXPECT_TRUE(same_bits(w1.values.data(), o1.values.data(), 320));
  // The added slice is a copy of slice 0, generated modes included.
  EXPECT_TRUE(same_bits(w0.values.data() + 3 * 400, w0.values.data(), 3 * 400));
  EXPECT_TRUE(same_bits(w1.values.data() + 3 * 320, w1.values.data(), 3 * 320));
}

TEST(solution_file, generated_modes_do_not_depend_on_the_process_layout) {
  const run_state& r = run();
  const std::string init = r.dir + "/init.h5", sol = r.dir + "/sol.h5";
  const complex_data p0 = read_complex(init, "probes/probe_0"), p1 = read_complex(init, "probes/probe_1");
  const complex_data o0 = read_complex(init, "objects/object_0"), o1 = read_complex(init, "objects/object_1");
  const complex_data s0 = read_complex(sol, solution_group + "/probes/probe_0");
  const complex_data s1 = read_complex(sol, solution_group + "/probes/probe_1");
  const complex_data w0 = read_complex(sol, solution_group + "/objects/object_0");
  const complex_data w1 = read_complex(sol, solution_group + "/objects/object_1");
  const int rank = mpi_iter::rank();
  const division_info& div = get_proc_div_info();

  // The run's seed is rank 0's clock second during the setup: one of these candidates.
  bool matched = false;
  for (std::uint64_t seed = r.first_seed; seed <= r.last_seed && !matched; ++seed) {
    const auto rp0 = reference_modes(p0.values.data(), 2, 8, 8, mode_list_seed(seed, probe_mode_list(0)));
    const auto rp1 = reference_modes(p1.values.data(), 1, 8, 8, mode_list_seed(seed, probe_mode_list(1)));
    const auto ro0 = reference_modes(o0.values.data(), 2, 20, 20, mode_list_seed(seed, object_mode_list(2, 0, 0)));
    const auto ro1 = reference_modes(o1.values.data(), 1, 20, 16, mode_list_seed(seed, object_mode_list(2, 1, 0)));
    bool all = true;
    for (unsigned m = 0; m < used_modes; ++m) {
      // The file (whole objects, rows from every process) ...
      all &= same_bits(s0.values.data() + m * 64, rp0[m].elements, 64);
      all &= same_bits(s1.values.data() + m * 64, rp1[m].elements, 64);
      all &= same_bits(w0.values.data() + m * 400, ro0[m].elements, 400);
      all &= same_bits(w1.values.data() + m * 320, ro1[m].elements, 320);
      // ... and this process's own probes and rows.
      all &= same_bits(r.solution.probe_views[0][m].elements, rp0[m].elements, 64);
      all &= same_bits(r.solution.probe_views[1][m].elements, rp1[m].elements, 64);
      const std::vector<const matrix<complex_t>*> refs = {&ro0[m], &ro1[m]};
      for (std::size_t o = 0; o < 2; ++o) {
        const range<index_t> rows = div.row_ranges[o][std::size_t(rank)];
        if (rows.last == 0) continue;
        const matrix<complex_t>& mine = r.solution.object_views[o][0][m];
        all &= same_bits(mine.elements, refs[o]->elements + rows.first * mine.ncols, mine.nelements());
      }
    }
    matched = all;
  }
  EXPECT_TRUE(matched) << "generated modes differ from those of one process with the run's seed";
}

TEST(solution_file, measurements_bad_pixels_and_flat_indices) {
  const run_state& r = run();
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_proc_div_info();
  std::size_t read = 0;
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    for (unsigned e = div.element_ranges[o].first; e < div.element_ranges[o].last; ++e) {
      const overlap_element& el = info.groups[o].elements[e];
      const std::uint64_t g = el.idx >> group_shift;
      const std::uint32_t f = el.flat_index();
      ASSERT_LT(f, r.measurements.size());
      const diffpat* dp = r.measurements[f];
      ASSERT_NE(dp, nullptr);
      ASSERT_EQ(dp->nrows, 8u);
      ASSERT_EQ(dp->ncols, 8u);
      const std::size_t jj = f >= 16 ? f - 16 : 99;  // index in group 1
      for (index_t row = 0; row < 8; ++row)
        for (index_t col = 0; col < 8; ++col) {
          // The detector's bad pixel, its gap column and the patterns' own bad pixels hold 0.
          const bool unused = (row == 0 && col == 0) || col == 3 ||
                              (jj == 1 && row == col && (row == 2 || row == 7)) || (jj == 4 && row == 5 && col == 0);
          const double stored = unused ? 0 : 1.0 + f + 0.01 * double(row) + 0.0001 * double(col);
          const fp_t want = g == 1 ? std::sqrt(fp_t(stored)) * fp_t(1) : fp_t(stored);
          ASSERT_EQ((*dp)(row, col), want) << f << " " << row << " " << col;
        }
      const std::size_t nbad = jj == 1 ? 2 : jj == 4 ? 1 : 0;
      EXPECT_EQ(dp->bad_pixels.size(), nbad) << f;
      EXPECT_EQ(r.iterates[f].size(), std::size_t(used_modes * used_modes));
      for (const auto& frame : r.iterates[f]) {
        ASSERT_EQ(frame.nrows, 8u);
        for (index_t k = 0; k < frame.nelements(); ++k) ASSERT_EQ(frame[k], complex_t(0));
      }
      ++read;
    }
  EXPECT_GT(read, 0u);
  ASSERT_EQ(r.detectors.size(), 1u);
  EXPECT_EQ(r.detectors[0].modules.size(), 2u);
  EXPECT_EQ(r.detectors[0].bad_pixels.size(), 1u);
  ASSERT_EQ(r.gaps.size(), 1u);
  EXPECT_TRUE(r.gaps[0]->is_gap(5, 3));
  EXPECT_FALSE(r.gaps[0]->is_gap(5, 4));
}

TEST(solution_file, datasets_chunks_filters_attributes_and_feedback) {
  const run_state& r = run();
  h5 f(H5Fopen((r.dir + "/sol.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  h5 g(H5Gopen2(f, solution_group.c_str(), H5P_DEFAULT), H5Gclose);

  struct expected_set {
    const char* path;
    std::vector<hsize_t> chunk;
  } sets[] = {
      {"probes/probe_0", {1, 8, 8}},
      {"probes/probe_1", {1, 8, 8}},
      {"objects/object_0", {1, 1, 1, 20}},
      {"objects/object_1", {1, 1, 1, 16}},
      {"feedback/difference_map", {3}},
      {"feedback/max_likelihood", {1}},
  };
  for (const auto& s : sets) {
    h5 set(H5Dopen2(g, s.path, H5P_DEFAULT), H5Dclose);
    h5 dcpl(H5Dget_create_plist(set), H5Pclose);
    ASSERT_EQ(H5Pget_layout(dcpl), H5D_CHUNKED) << s.path;
    std::vector<hsize_t> chunk(s.chunk.size());
    EXPECT_EQ(H5Pget_chunk(dcpl, int(chunk.size()), chunk.data()), int(chunk.size())) << s.path;
    EXPECT_EQ(chunk, s.chunk) << s.path;
    ASSERT_EQ(H5Pget_nfilters(dcpl), 2) << s.path;
    unsigned flags = 0, level = 0;
    std::size_t nvalues = 1;
    EXPECT_EQ(H5Pget_filter2(dcpl, 0, &flags, &nvalues, &level, 0, nullptr, nullptr), H5Z_FILTER_SHUFFLE);
    nvalues = 1;
    EXPECT_EQ(H5Pget_filter2(dcpl, 1, &flags, &nvalues, &level, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
    EXPECT_EQ(level, 9u) << "compress 12 gives level 9";
  }

  // Feedback records in list order.
  {
    h5 set(H5Dopen2(g, "feedback/difference_map", H5P_DEFAULT), H5Dclose);
    h5 type(H5Tcreate(H5T_COMPOUND, sizeof(feedback_t)), H5Tclose);
    H5Tinsert(type, "iteration", offsetof(feedback_t, iteration), H5T_NATIVE_UINT);
    H5Tinsert(type, "value", offsetof(feedback_t, value), sizeof(fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE);
    std::vector<feedback_t> records(3);
    ASSERT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, records.data()), 0);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(records[k].iteration, r.dm[k].iteration);
      EXPECT_EQ(records[k].value, r.dm[k].value);
    }
  }

  // Given options become attributes (unsigned 32-bit or fp_t); others are absent.
  auto read_unsigned = [&](const char* name) {
    h5 a(H5Aopen(g, name, H5P_DEFAULT), H5Aclose);
    h5 type(H5Aget_type(a), H5Tclose);
    EXPECT_TRUE(H5Tequal(type, H5T_NATIVE_UINT) > 0) << name;
    unsigned v = 12345;
    H5Aread(a, H5T_NATIVE_UINT, &v);
    return v;
  };
  EXPECT_EQ(read_unsigned("diffmap_iterations"), 0u);
  EXPECT_EQ(read_unsigned("max_mlh_iterations"), 0u);
  EXPECT_EQ(read_unsigned("probe_modes"), 3u);
  EXPECT_EQ(read_unsigned("object_modes"), 3u);
  for (const char* absent : {"pfft_relaxation", "propagator", "compress", "feedback_interval", "num_slices",
                             "dm_fixed_probe_iter", "debug_flags"})
    EXPECT_EQ(H5Aexists(g, absent), 0) << absent;
  {
    // Completed from the initial conditions: given, so recorded, as fp_t.
    h5 a(H5Aopen(g, "wavelength", H5P_DEFAULT), H5Aclose);
    h5 type(H5Aget_type(a), H5Tclose);
    EXPECT_EQ(H5Tget_size(type), sizeof(fp_t));
    fp_t v = 0;
    H5Aread(a, sizeof(fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE, &v);
    EXPECT_EQ(v, fp_t(1e-10));
  }
  {
    h5 a(H5Aopen(g, "slice_distances", H5P_DEFAULT), H5Aclose);
    h5 space(H5Aget_space(a), H5Sclose);
    EXPECT_EQ(H5Sget_simple_extent_npoints(space), 1);
    fp_t v = 0;
    H5Aread(a, sizeof(fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE, &v);
    EXPECT_EQ(v, fp_t(2e-6));
  }
}
