// zantho_bench: seconds per difference-map and per refinement iteration on a simulated scan
// held in memory, next to two transform floors on the same frames with the same threads: the
// program's own transforms alone (its plans, one forward and one backward transform per position
// and view) and a plain FFTW loop (an in-place FFTW_MEASURE plan of the frame size executed on
// the same frames).
//
//   zantho_bench [--grid G] [--frame N] [--step S] [--iterations K] [--refinement R]
//                [--threads T] [--flawed-detector]
//
// G x G positions (default 32 x 32 = 1024) of N x N frames (default 128) S pixels apart
// (default 24; a larger S gives a larger object for the same positions), K timed
// difference-map iterations with a free probe (default 10) after two untimed ones, then R
// timed refinement iterations from where they end (default 10; fewer when
// the refinement stops), T threads per process (default: the processors shared among the
// processes). --flawed-detector uses two detector modules with a gap between them and bad
// pixels of the detector and of every pattern. Under MPI every process runs its part of the scan
// and each time is the largest over the processes; rank 0 prints. The load average of the
// machine and the peak resident memory are printed too, since other work on the machine changes
// the times.
#include <omp.h>
#include <sys/resource.h>

#ifdef USE_MPI
#include <mpi.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/divisions.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/diff_map.h"
#include "engine/fft_cache.h"
#include "engine/fftw_api.h"
#include "mlh/refinement_runs.h"
#include "support/simulated_scan.h"

using namespace zantho;

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct settings {
  unsigned grid = 32;
  index_t frame = 128;
  index_t step = 24;
  unsigned iterations = 10;
  unsigned refinement = 10;
  int threads = 0;
  bool flawed_detector = false;
};

settings parse(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--flawed-detector") {
      s.flawed_detector = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value of %s\n", a.c_str());
      std::exit(2);
    }
    const unsigned long v = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--grid")
      s.grid = unsigned(v);
    else if (a == "--frame")
      s.frame = v;
    else if (a == "--step")
      s.step = v;
    else if (a == "--iterations")
      s.iterations = unsigned(v);
    else if (a == "--refinement")
      s.refinement = unsigned(v);
    else if (a == "--threads")
      s.threads = int(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (s.threads <= 0) s.threads = std::max(1, omp_get_num_procs() / mpi_iter::size());
  if (s.iterations == 0) s.iterations = 1;
  return s;
}

void parse_options() {
  static char program[] = "zantho_bench", fixed[] = "--dm_fixed_probe_iter=0", feedback[] = "--feedback_interval=0",
              measurements[] = "measurements.h5", initial[] = "initial.h5";
  static char* argv[] = {program, fixed, feedback, measurements, initial, nullptr};
  Args::parse(5, argv);
}

struct timings {
  std::vector<double> iterations;  // seconds of each timed difference-map iteration
  std::vector<double> refinement;  // seconds of each timed refinement iteration
  double update = 1e300;           // seconds of one object and probe update, best of three
  // Seconds of one forward and one backward transform of every frame, best of three: with the
  // program's plans and with a plain FFTW plan.
  double transforms = 1e300;
  double plain_fftw = 1e300;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A forward and a backward FFTW_MEASURE plan of n x n frames, in place, planned on a scratch
// frame and executed on any frame of the same alignment (from any thread). The library's wisdom
// (which holds the program's own plans of the size by now) is forgotten first, so the plans are
// the ones a plain FFTW program gets.
class plain_fftw {
  using api = fftw_api<fp_t>;

 public:
  explicit plain_fftw(index_t n) : size(n) {
    matrix<complex_t> scratch = matrix<complex_t>::zeros(n, n);
    api::forget_wisdom();
    forward = api::make(int(n), int(n), cast(scratch), FFTW_FORWARD, FFTW_MEASURE);
    backward = api::make(int(n), int(n), cast(scratch), FFTW_BACKWARD, FFTW_MEASURE);
    planned_alignment = api::alignment_of(cast(scratch));
    if (forward == nullptr || backward == nullptr) throw zantho_exception("FFTW made no plan of the frame size");
  }
  ~plain_fftw() {
    if (forward != nullptr) api::destroy(forward);
    if (backward != nullptr) api::destroy(backward);
  }
  plain_fftw(const plain_fftw&) = delete;
  plain_fftw& operator=(const plain_fftw&) = delete;

  // Throws unless the plans may run on frame.
  void check(matrix<complex_t>& frame) const {
    if (frame.nrows != size || frame.ncols != size || api::alignment_of(cast(frame)) != planned_alignment)
      throw zantho_exception("a frame differs in size or alignment from the plain FFTW plans");
  }
  void round_trip(matrix<complex_t>& frame) const {
    api::execute(forward, cast(frame));
    api::execute(backward, cast(frame));
  }

 private:
  static api::complex* cast(matrix<complex_t>& frame) { return reinterpret_cast<api::complex*>(frame.elements); }

  index_t size;
  api::plan forward = nullptr, backward = nullptr;
  int planned_alignment = 0;
};

// The calling thread's working frames.
std::vector<matrix<complex_t>*> own_frames(difference_map& dm) {
  std::vector<matrix<complex_t>*> frames;
  const overlap_info& info = get_overlap_info();
  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  for (std::size_t k = 0; k < info.groups.size(); ++k)
    for (unsigned e = tdiv.element_ranges[k].first; e < tdiv.element_ranges[k].last; ++e)
      for (matrix<complex_t>& f : dm.xo.back()[info.groups[k].elements[e].flat_index()]) frames.push_back(&f);
  return frames;
}

// Seconds of `work` on the whole team: from a barrier to the barrier after it (read on
// thread 0).
template <typename Work>
double team_time(Work&& work) {
  team_barrier();
  const double start = omp_get_wtime();
  work();
  team_barrier();
  return omp_get_wtime() - start;
}

// The difference-map iterations, the object and probe update alone and both transform floors.
timings measure(zantho_test::simulated_scan& scan, unsigned iterations) {
  const plain_fftw plain(scan.spec().probe_size);
  fourier_projection fproj(scan.measurements, scan.detectors, fp_t(0.2));
  overlap_projection oproj(fp_t(0.1));
  difference_map dm(fproj, oproj, scan.measurements, scan.iterates);
  zantho::ml_vector scratch;
  scratch.init_structure(*scan.solution);
  timings t;
  t.iterations.resize(iterations);
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
    const bool master = omp_get_thread_num() == 0;
    fproj.initThreadData();
    oproj.initThreadData();
    dm.initThreadData();
#pragma omp single nowait
    oproj.probe_fixed = false;
    team_barrier();
    for (int k = 0; k < 2; ++k) dm.iter(scan.solution.get(), scan.iterates);
    for (unsigned k = 0; k < iterations; ++k) {
      const double seconds = team_time([&] { dm.iter(scan.solution.get(), scan.iterates); });
      if (master) t.iterations[k] = seconds;
    }

    // The object and probe update on its own, into a copy of the solution, which the
    // refinement starts from (the accumulators hold nothing now, the traffic is the same).
    scratch = *scan.solution;
    for (int round = 0; round < 3; ++round) {
      const double seconds =
          team_time([&] { oproj.object_probe_update(dm.thread_data[omp_get_thread_num()]->descriptor, scratch, dm.xo); });
      if (master) t.update = std::min(t.update, seconds);
    }
    // The transforms alone on the same frames, forward and backward: the program's plans, then
    // the plain ones (the frames are of no further use).
    const std::vector<matrix<complex_t>*> frames = own_frames(dm);
    for (int round = 0; round < 3; ++round) {
      const double seconds = team_time([&] {
        for (matrix<complex_t>* f : frames) {
          const fft_descriptor& h = get_fft_handle(f->nrows, f->ncols);
          check_status(h.compute_forward(f->elements));
          check_status(h.compute_backward(f->elements));
        }
      });
      if (master) t.transforms = std::min(t.transforms, seconds);
    }
    for (matrix<complex_t>* f : frames) plain.check(*f);
    for (int round = 0; round < 3; ++round) {
      const double seconds = team_time([&] {
        for (matrix<complex_t>* f : frames) plain.round_trip(*f);
      });
      if (master) t.plain_fftw = std::min(t.plain_fftw, seconds);
    }
  });
  relay.rethrow();
  return t;
}

// Seconds of each refinement iteration from the scan's solution: one untimed iteration (it also
// evaluates the start), then up to `iterations` timed ones; fewer when the refinement stops.
std::vector<double> refine(zantho_test::simulated_scan& scan, unsigned iterations) {
  std::vector<double> per_iteration;
  per_iteration.reserve(iterations);
  zantho_test::refinement_engine ml(scan);
  ml.region([&] {
    // Every thread takes the same branch: the stop decision is summed over the threads.
    if (ml->iter()) return;
    for (unsigned k = 0; k < iterations; ++k) {
      bool stop = false;
      const double seconds = team_time([&] { stop = ml->iter(); });
      if (omp_get_thread_num() == 0) per_iteration.push_back(seconds);
      if (stop) return;
    }
  });
  return per_iteration;
}

// Each element := its largest value over the processes.
void largest_over_processes(std::vector<double>& v) {
#ifdef USE_MPI
  if (!v.empty()) MPI_Allreduce(MPI_IN_PLACE, v.data(), int(v.size()), MPI_DOUBLE, MPI_MAX, mpi_iter::mpi_com());
#else
  (void)v;
#endif
}

double total_over_processes(double v) {
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_SUM, mpi_iter::mpi_com());
#endif
  return v;
}

// Peak resident memory of this process in MB.
double peak_memory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024;  // kilobytes on Linux
}

void print(const settings& s, const zantho_test::simulated_scan& scan, double setup, const timings& t,
           const std::vector<double>& memory, double all_memory, const std::string& load_before) {
  const double dm = median(t.iterations);
  std::printf("precision            %s\n", sizeof(fp_t) == 4 ? "single" : "double");
  std::printf("positions            %zu (%u x %u), frames %llu x %llu, object %llu x %llu\n", scan.npositions(), s.grid,
              s.grid, (unsigned long long)s.frame, (unsigned long long)s.frame,
              (unsigned long long)scan.object_rows(0), (unsigned long long)scan.object_cols(0));
  std::printf("detector             %s\n",
              s.flawed_detector ? "two modules with a gap, bad pixels of the detector and of every pattern"
                                : "one module, no bad pixels");
  std::printf("processes x threads  %d x %d\n", mpi_iter::size(), s.threads);
  std::printf("set-up               %.3f s\n", setup);
  std::printf("transforms alone     %.6f s (the program's plans, forward + backward of every frame, best of 3)\n",
              t.transforms);
  std::printf("plain FFTW loop      %.6f s (FFTW_MEASURE in place on the same frames, best of 3)\n", t.plain_fftw);
  std::printf("difference map       %.6f s median, %.6f s best of %zu\n", dm, best(t.iterations),
              t.iterations.size());
  std::printf("  of it the update   %.6f s (object and probe update alone, best of 3)\n", t.update);
  std::printf("  ratio              %.2f to transforms alone, %.2f to plain FFTW (median)\n", dm / t.transforms,
              dm / t.plain_fftw);
  if (t.refinement.empty()) {
    std::printf("refinement           stopped before a timed iteration\n");
  } else {
    const double ml = median(t.refinement);
    std::printf("refinement           %.6f s median, %.6f s best of %zu%s\n", ml, best(t.refinement),
                t.refinement.size(), t.refinement.size() < s.refinement ? " (stopped)" : "");
    std::printf("  ratio              %.2f to plain FFTW, %.2f to a difference-map iteration (median)\n",
                ml / t.plain_fftw, ml / dm);
  }
  std::printf("peak memory          %.1f MB (largest process), %.1f MB over all processes\n", memory[0], all_memory);
  std::printf("load average         before %s, after %s\n", load_before.c_str(), load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  mpi_iter::init(&argc, &argv);
  const settings s = parse(argc, argv);
  int status = 0;
  try {
    parse_options();
    omp_set_dynamic(0);
    zantho_test::scan_spec spec;
    spec.probe_size = s.frame;
    spec.grid = s.grid;
    spec.step = s.step;
    spec.flawed_detector = s.flawed_detector;
    zantho_test::simulated_scan scan(spec);
    const std::string load_before = load_average();
    const double setup_start = omp_get_wtime();
    scan.set_up(s.threads);
    std::vector<double> setup{omp_get_wtime() - setup_start};
    timings t = measure(scan, s.iterations);
    t.refinement = refine(scan, s.refinement);
    std::vector<double> floors{t.update, t.transforms, t.plain_fftw};
    std::vector<double> memory{peak_memory()};
    const double all_memory = total_over_processes(memory[0]);
    for (std::vector<double>* v : {&setup, &t.iterations, &t.refinement, &floors, &memory}) largest_over_processes(*v);
    t.update = floors[0];
    t.transforms = floors[1];
    t.plain_fftw = floors[2];
    if (mpi_iter::rank() == 0) print(s, scan, setup[0], t, memory, all_memory, load_before);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception: %s\n", e.what());
    status = 1;
#ifdef USE_MPI
    // The other processes may wait in a collective operation.
    if (mpi_iter::size() > 1) MPI_Abort(MPI_COMM_WORLD, 1);
#endif
  }
  mpi_iter::finalize();
  return status;
}
