#pragma once

// A simulated ptychographic scan held in memory: known probes and objects (with optional probe
// modes, object modes and object slices), scan positions on a jittered grid with overlap, and
// far-field amplitudes of the truth under the unitary transform, summed incoherently over the
// views. set_up lays out a run of this process (its rank of the run's communicator) with a
// chosen team size and builds every record of the initial setup as the readers would: the
// solution vector at the chosen start, the measurement, detector, gap and iteration vectors, the
// run-wide pixel counts, multislice propagators, probe normalisation, support tables and the
// transform descriptors. The options must have been parsed before.
//
// Besides, the scan evaluates the refinement's error function directly, in double precision
// and serially over every scan position of the run, at any point truth + a * perturbation +
// b * direction of the iterate space, so that every process can check values and derivatives
// against the same reference.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/types.h"
#include "support/known_scene.h"

namespace zantho_test {

// Where the solution vector starts.
enum class start_point {
  flat_objects,  // every probe mode radially perturbed by probe_error, flat objects
  near_truth,    // truth + perturbation * a fixed random field
};

struct scan_spec {
  zantho::index_t probe_size = 32;  // square probe frames and detector
  std::uint32_t probe_modes = 1;
  std::uint32_t object_modes = 1;
  std::uint32_t slices = 1;
  unsigned int objects = 1;         // objects scanned with the one probe
  unsigned int grid = 7;            // grid x grid positions per object
  zantho::index_t step = 6;         // pixels between neighbouring grid positions
  // The grid's rows laid side by side on row 0 of the object (one row of grid x grid positions,
  // step apart, without jitter down the rows): every process then holds the same object rows.
  bool single_row = false;
  double probe_error = 0.3;         // size of the perturbation of a flat_objects start
  double slice_distance = 2e-6;     // gap between slices the patterns are recorded with
  scene truth = scene::blobs;
  start_point start = start_point::flat_objects;
  double perturbation = 0.05;    // weight a of the near_truth start truth + a * perturbation
  double pixel_size = 1e-8;      // object pixel size (wavelength 1e-10)
  double model_distance = 0;     // the gap the run's model starts from (0: slice_distance)
  std::vector<double> model_distances;  // or one distance per gap to start from
  // A detector of two modules with a gap band of two rows between them, the lower one narrower
  // with rows that neither start nor end at a multiple of eight pixels; the detector has a bad
  // pixel and every pattern one of its own. Otherwise one module covers the detector.
  bool flawed_detector = false;
  // With flawed_detector, the bad-pixel lists repeat pixels: the detector lists its bad pixel
  // 100 times and a pixel of the gap between the modules; each pattern lists its own bad pixel
  // twice, the detector's, and another gap pixel. Each pixel still counts once.
  bool repeated_bad_pixels = false;
  // With flawed_detector, the amplitude that every pattern holds at the bad pixels, as a
  // saturated or hot pixel reads; none: the truth's amplitude, as a working pixel would read.
  std::optional<double> bad_pixel_value;
};

class simulated_scan {
 public:
  using cplx = std::complex<double>;
  using vector_t = zantho::optspace_vec<zantho::complex_t, true>;

  explicit simulated_scan(const scan_spec& spec);
  simulated_scan(const simulated_scan&) = delete;
  simulated_scan& operator=(const simulated_scan&) = delete;

  // The run of this process with nthreads threads per process: geometry, multislice settings,
  // layout, initial setup. May be called again (with another team size or communicator).
  void set_up(int nthreads);

  // v := truth + a * perturbation + b * direction over v's layout (this process's rows), with
  // the distance coordinate `dist`.
  void fill(vector_t& v, double a, double b, double dist = 0) const;

  // The error function at truth + a * perturbation + b * direction with every slice gap
  // `distance` (the scan description's distance when not given), over every scan position of
  // the run.
  double reference_error(double a, double b) const;
  double reference_error(double a, double b, double distance) const;

  // <v, direction> over the object rows this process owns and, on rank 0, the probes (both
  // parts of a complex element counted as reals), summed over the processes.
  double dot_direction(const vector_t& v) const;

  // The number of valid pixels (inside a module, not a bad pixel) over every scan position of
  // the run.
  std::uint64_t valid_pixels() const;

  // Relative distance of object k (slice s, mode l) of x from the truth over its well
  // illuminated pixels, after the best complex factor (global phase and scale). The rows of
  // every process count once; collective over the run's communicator.
  double object_error(const vector_t& x, std::size_t k = 0, std::size_t s = 0, std::size_t l = 0) const;
  // The same after also removing a linear phase ramp: the measurements cannot tell a solution
  // from one whose object carries a phase ramp (and its probe the opposite one).
  double object_error_up_to_ramp(const vector_t& x, std::size_t k = 0, std::size_t s = 0,
                                 std::size_t l = 0) const;
  // Relative distance of probe mode 0 of x from the truth after the best complex factor.
  double probe_error(const vector_t& x) const;

  // Whether object pixel (row, col) is well illuminated: the summed intensity of probe mode 0
  // over the positions reaches a tenth of its peak there.
  bool illuminated(std::size_t k, zantho::index_t row, zantho::index_t col) const {
    return shapes[k].illuminated[row * shapes[k].cols + col] != 0;
  }

  const scan_spec& spec() const { return spec_; }
  std::size_t npositions() const { return positions.size(); }
  zantho::index_t object_rows(std::size_t k) const { return shapes[k].rows; }
  zantho::index_t object_cols(std::size_t k) const { return shapes[k].cols; }

  std::unique_ptr<vector_t> solution;
  zantho::measurement_vector measurements;
  zantho::detector_list detectors;
  zantho::gaps_list gaps;  // owned area maps
  zantho::iteration_vector iterates;

 private:
  struct field {
    zantho::index_t rows = 0, cols = 0;
    std::vector<cplx> values;  // row-major
    cplx& at(zantho::index_t r, zantho::index_t c) { return values[r * cols + c]; }
    const cplx& at(zantho::index_t r, zantho::index_t c) const { return values[r * cols + c]; }
  };
  // One point of the iterate space in full: probes [mode], objects [object][slice][mode].
  struct point {
    std::vector<field> probe;
    std::vector<std::vector<std::vector<field>>> object;
  };
  struct scan_position {
    std::size_t object;
    zantho::index_t row, col;
  };
  struct object_shape {
    zantho::index_t rows = 0, cols = 0;
    std::vector<std::uint8_t> illuminated;  // pixels well illuminated by probe mode 0
  };

  void place_positions();
  void make_fields();
  void mark_illuminated();
  point combination(double a, double b) const;
  std::vector<double> intensity(const point& x, const scan_position& p, double distance) const;
  const std::vector<zantho::fp_t>& measured(std::size_t idx) const;
  double position_error(const point& x, std::size_t idx, double distance) const;
  void install_geometry() const;
  void set_multislice_options() const;
  void write(vector_t& v, const point& x) const;
  void fill_records();
  bool valid_pixel(std::size_t idx, zantho::index_t row, zantho::index_t col) const;
  void object_sums(const vector_t& x, std::size_t k, std::size_t s, std::size_t l, double row_slope,
                   double col_slope, double (&sums)[4]) const;

  scan_spec spec_;
  std::vector<object_shape> shapes;      // [object]
  point truth, perturbation, direction;
  point flat_start;  // the start of a flat_objects run
  std::vector<scan_position> positions;  // input order = flat index
  // Amplitudes of the truth at every position of the run, computed when first asked for.
  mutable std::vector<std::vector<zantho::fp_t>> measured_amplitudes;
};

}  // namespace zantho_test
