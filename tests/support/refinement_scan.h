#pragma once

// A small simulated scan for the refinement, held in memory: known probes and objects (with
// optional probe modes, object modes and slices), positions on a jittered grid, a detector of
// two modules with gaps between them and bad pixels, far-field amplitudes of the truth, and a
// start near the truth. Besides building every record of the initial setup as the readers would
// (on this process of the run's communicator, with a chosen team size), it evaluates the
// refinement's error function directly, in double precision and serially over every scan
// position of the run, at any point truth + a * perturbation + b * direction of the iterate
// space, so that every process can check values and derivatives against the same reference.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho_test {

struct refinement_spec {
  zantho::index_t probe_size = 16;  // square probe frames and detector
  std::uint32_t probe_modes = 1;
  std::uint32_t object_modes = 1;
  std::uint32_t slices = 1;
  unsigned int objects = 1;      // objects scanned with the one probe
  unsigned int grid = 4;         // grid x grid positions per object
  zantho::index_t step = 4;      // pixels between neighbouring grid positions
  double pixel_size = 1e-8;      // object pixel size (wavelength 1e-10)
  double slice_distance = 2e-6;  // gap between slices
  double model_distance = 0;     // the gap the run's model starts from (0: slice_distance)
  std::vector<double> model_distances;  // or one distance per gap to start from
  double perturbation = 0.05;    // weight a of the start truth + a * perturbation
  // The bad-pixel lists repeat pixels: the detector lists its bad pixel 100 times and a pixel of
  // the gap between the modules; each pattern lists its own bad pixel twice, the detector's, and
  // another gap pixel. Each pixel still counts once.
  bool repeated_bad_pixels = false;
};

class refinement_scan {
 public:
  using cplx = std::complex<double>;
  using vector_t = zantho::optspace_vec<zantho::complex_t, true>;

  explicit refinement_scan(const refinement_spec& spec);
  ~refinement_scan();
  refinement_scan(const refinement_scan&) = delete;
  refinement_scan& operator=(const refinement_scan&) = delete;

  // The run of this process with nthreads threads per process: geometry, multislice settings,
  // layout and initial setup, the start being truth + perturbation * perturbation field. The
  // options must have been parsed before. May be called again (another team size or
  // communicator).
  void set_up(int nthreads);

  // v := truth + a * perturbation + b * direction over v's layout (this process's rows), with
  // the distance coordinate `dist`.
  void fill(vector_t& v, double a, double b, double dist = 0) const;

  // The error function at truth + a * perturbation + b * direction with every slice gap
  // `distance` (the scan description's distance when not given), over every scan position of the run.
  double reference_error(double a, double b) const;
  double reference_error(double a, double b, double distance) const;

  // <v, direction> over the object rows this process owns and, on rank 0, the probes (both
  // parts of a complex element counted as reals), summed over the processes.
  double dot_direction(const vector_t& v) const;

  // The number of valid pixels (inside a module, not a bad pixel) over every scan position of
  // the run.
  std::uint64_t valid_pixels() const;

  // Relative distance of an object (slice s, mode 0) and of probe mode 0 from the truth over the
  // well illuminated pixels, after the best complex factor; collective over the processes.
  double object_error(const vector_t& x, std::size_t object = 0, std::size_t slice = 0) const;
  double probe_error(const vector_t& x) const;

  const refinement_spec& spec() const { return spec_; }
  std::size_t npositions() const { return positions.size(); }

  std::unique_ptr<vector_t> solution;
  zantho::measurement_vector measurements;
  zantho::detector_list detectors;
  zantho::gaps_list gaps;  // owned area maps
  zantho::iteration_vector iterates;

 private:
  struct field {
    zantho::index_t rows = 0, cols = 0;
    std::vector<cplx> values;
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

  void make_fields();
  point combination(double a, double b) const;
  double position_error(const point& x, const scan_position& p, std::size_t idx, double distance,
                        std::vector<double>* amplitudes) const;
  void install_geometry() const;
  void set_multislice_options() const;
  void lay_out(int nthreads) const;
  void fill_records();
  void free_gaps();
  bool valid_pixel(std::size_t idx, zantho::index_t row, zantho::index_t col) const;

  refinement_spec spec_;
  std::vector<object_shape> shapes;
  point truth, perturbation, direction;
  std::vector<scan_position> positions;                        // input order = flat index
  std::vector<std::vector<zantho::fp_t>> measured_amplitudes;  // every position of the run
};

}  // namespace zantho_test
