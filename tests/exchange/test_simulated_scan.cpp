// A simulated scan reconstructed through the program, from the files that zantho_scan writes
// to the solution file: the difference map approaches the known object; the older and the
// grouped layout of the same data, and one or three processes, give the same solution to
// rounding.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace zantho_test;

namespace {

const int iterations = 150;

struct scan_files {
  std::string dir;
  explicit scan_files(const std::string& name, bool grouped) : dir(scratch_dir(name)) {
    std::vector<std::string> argv{ZANTHO_SCAN_BINARY, "simulate", "--probe", "32", "--object", "96", "--step", "4"};
    if (grouped) argv.push_back("--grouped");
    argv.push_back(dir);
    const program_result r = run_program(argv, 60);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

// Difference map only; np processes of two threads.
program_result reconstruct(const scan_files& s, const std::string& solution, int np) {
  const std::vector<std::string> args = {"--diffmap_iterations=" + std::to_string(iterations),
                                         "--max_mlh_iterations=0", s.path("measurements.h5"),
                                         s.path("initial.h5"), solution};
  if (np > 1) return run_zantho_mpi(np, 2, args, 300);
  std::vector<std::string> argv{ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 300, {"OMP_NUM_THREADS=2"});
}

// The object error that zantho_scan compare prints (the number after the last colon).
double object_error(const scan_files& s, const std::string& solution) {
  const program_result r = run_program({ZANTHO_SCAN_BINARY, "compare", s.path("truth.h5"), solution}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t colon = r.out.rfind(':');
  return colon == std::string::npos ? 1e9 : std::strtod(r.out.c_str() + colon + 1, nullptr);
}

std::vector<std::complex<double>> read_object(const std::string& file) {
  std::vector<std::complex<double>> v;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(f, 0) << file;
  const hid_t set = H5Dopen2(f, "objects/object_0", H5P_DEFAULT);
  EXPECT_GE(set, 0) << file;
  const hid_t space = H5Dget_space(set);
  v.resize(std::size_t(H5Sget_simple_extent_npoints(space)));
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(std::complex<double>));
  H5Tinsert(type, "r", 0, H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "i", sizeof(double), H5T_NATIVE_DOUBLE);
  EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
  H5Tclose(type);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(f);
  return v;
}

// Largest element difference relative to the largest element.
double relative_difference(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
  EXPECT_EQ(a.size(), b.size());
  double diff = 0, peak = 0;
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    diff = std::max(diff, std::abs(a[k] - b[k]));
    peak = std::max(peak, std::abs(a[k]));
  }
  return diff / peak;
}

// Rounding of the build's precision, grown over the iterations.
const double same_to_rounding = sizeof(FP_T) == 4 ? 1e-3 : 1e-9;

}  // namespace

TEST(simulated_scan, the_difference_map_approaches_the_known_object_in_both_layouts) {
  const scan_files older("simulated_older", false), grouped("simulated_grouped", true);
  const double before = object_error(older, older.path("initial.h5"));
  EXPECT_GT(before, 0.3);

  program_result r = reconstruct(older, older.path("solution.h5"), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  const double after = object_error(older, older.path("solution.h5"));
  EXPECT_LT(after, 0.1) << "from " << before;

  r = reconstruct(grouped, grouped.path("solution.h5"), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  // max_sum intensities give back the amplitudes to rounding, so the runs agree to rounding.
  EXPECT_LT(relative_difference(read_object(older.path("solution.h5")), read_object(grouped.path("solution.h5"))),
            same_to_rounding);

#ifdef ZANTHO_MPIRUN
  r = reconstruct(older, older.path("solution3.h5"), 3);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(relative_difference(read_object(older.path("solution.h5")), read_object(older.path("solution3.h5"))),
            same_to_rounding);
#endif
}
