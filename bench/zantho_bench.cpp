// zantho_bench: seconds per difference-map iteration on a simulated scan held in memory, next
// to the time the transforms alone take on the same frames with the same threads (one forward
// and one backward transform per position and view, measured in the same run).
//
//   zantho_bench [--grid G] [--frame N] [--step S] [--iterations K] [--threads T]
//
// G x G positions (default 32 x 32 = 1024) of N x N frames (default 128) S pixels apart
// (default 24), K timed iterations with a free probe (default 10) after two untimed ones, T
// threads (default: every processor). The load average of the machine is printed before and
// after, since other work on the machine changes the times.
#include <omp.h>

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
#include "engine/diff_map.h"
#include "engine/fft_cache.h"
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
  int threads = 0;
};

settings parse(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    else if (a == "--threads")
      s.threads = int(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (s.threads <= 0) s.threads = omp_get_num_procs();
  return s;
}

void parse_options() {
  static char program[] = "zantho_bench", fixed[] = "--dm_fixed_probe_iter=0", feedback[] = "--feedback_interval=0",
              measurements[] = "measurements.h5", initial[] = "initial.h5";
  static char* argv[] = {program, fixed, feedback, measurements, initial, nullptr};
  Args::parse(5, argv);
}

struct timings {
  double iteration = 0;   // seconds per iteration
  double update = 0;      // seconds of one object and probe update
  double transforms = 0;  // seconds of one forward and one backward transform of every frame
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

timings measure(zantho_test::simulated_scan& scan, unsigned iterations) {
  fourier_projection fproj(scan.measurements, scan.detectors, fp_t(0.2));
  overlap_projection oproj(fp_t(0.1));
  difference_map dm(fproj, oproj, scan.measurements, scan.iterates);
  timings t;
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
    fproj.initThreadData();
    oproj.initThreadData();
    dm.initThreadData();
#pragma omp single nowait
    oproj.probe_fixed = false;
    team_barrier();
    for (int k = 0; k < 2; ++k) dm.iter(&scan.solution, scan.iterates);
    team_barrier();
    const double start = omp_get_wtime();
    for (unsigned k = 0; k < iterations; ++k) dm.iter(&scan.solution, scan.iterates);
    team_barrier();
    const double end = omp_get_wtime();

    // The transforms alone, on the same frames: forward and backward, three rounds.
    const std::vector<matrix<complex_t>*> frames = own_frames(dm);
    team_barrier();
    const double fft_start = omp_get_wtime();
    for (int round = 0; round < 3; ++round)
      for (matrix<complex_t>* f : frames) {
        const fft_descriptor& h = get_fft_handle(f->nrows, f->ncols);
        check_status(h.compute_forward(f->elements));
        check_status(h.compute_backward(f->elements));
      }
    team_barrier();
    const double fft_end = omp_get_wtime();

    // One object and probe update on its own (the accumulators hold nothing now).
    const double update_start = omp_get_wtime();
    oproj.object_probe_update(dm.thread_data[omp_get_thread_num()]->descriptor, scan.solution, dm.xo);
    team_barrier();
    const double update_end = omp_get_wtime();
#pragma omp single nowait
    {
      t.iteration = (end - start) / iterations;
      t.transforms = (fft_end - fft_start) / 3;
      t.update = update_end - update_start;
    }
    team_barrier();
  });
  relay.rethrow();
  return t;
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
    zantho_test::simulated_scan scan(spec);
    const std::string load_before = load_average();
    const double setup_start = omp_get_wtime();
    scan.set_up(s.threads);
    const double setup = omp_get_wtime() - setup_start;
    const timings t = measure(scan, s.iterations);
    std::printf("precision            %s\n", sizeof(fp_t) == 4 ? "single" : "double");
    std::printf("positions            %zu (%u x %u), frames %llu x %llu, object %llu x %llu\n", scan.npositions(), s.grid,
                s.grid, (unsigned long long)s.frame, (unsigned long long)s.frame,
                (unsigned long long)scan.object_rows(0), (unsigned long long)scan.object_cols(0));
    std::printf("threads              %d (processes %d)\n", s.threads, mpi_iter::size());
    std::printf("set-up               %.3f s\n", setup);
    std::printf("iteration            %.6f s  (mean of %u)\n", t.iteration, s.iterations);
    std::printf("  object+probe update %.6f s\n", t.update);
    std::printf("transforms alone     %.6f s  (forward + backward of every frame)\n", t.transforms);
    std::printf("ratio                %.2f\n", t.iteration / t.transforms);
    std::printf("load average         before %s, after %s\n", load_before.c_str(), load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception: %s\n", e.what());
    status = 1;
  }
  mpi_iter::finalize();
  return status;
}
