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
  double iteration_median = 0;  // seconds per iteration
  double iteration_best = 0;
  double update = 0;       // seconds of one object and probe update, best of three
  double transforms = 0;   // seconds of one forward and one backward transform of every frame, best of three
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

timings measure(zantho_test::simulated_scan& scan, unsigned iterations) {
  fourier_projection fproj(scan.measurements, scan.detectors, fp_t(0.2));
  overlap_projection oproj(fp_t(0.1));
  difference_map dm(fproj, oproj, scan.measurements, scan.iterates);
  std::vector<double> per_iteration(iterations);
  timings t;
  t.update = t.transforms = 1e300;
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
      if (master) per_iteration[k] = seconds;
    }

    // The transforms alone on the same frames, forward and backward.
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
    // The object and probe update on its own (the accumulators hold nothing now, the traffic
    // is the same).
    for (int round = 0; round < 3; ++round) {
      const double seconds = team_time(
          [&] { oproj.object_probe_update(dm.thread_data[omp_get_thread_num()]->descriptor, *scan.solution, dm.xo); });
      if (master) t.update = std::min(t.update, seconds);
    }
  });
  relay.rethrow();
  std::sort(per_iteration.begin(), per_iteration.end());
  t.iteration_median = per_iteration[iterations / 2];
  t.iteration_best = per_iteration[0];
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
    std::printf("iteration            %.6f s median, %.6f s best of %u\n", t.iteration_median, t.iteration_best,
                s.iterations);
    std::printf("  of it the update   %.6f s (object and probe update alone, best of 3)\n", t.update);
    std::printf("transforms alone     %.6f s (forward + backward of every frame, best of 3)\n", t.transforms);
    std::printf("ratio                %.2f median, %.2f best\n", t.iteration_median / t.transforms,
                t.iteration_best / t.transforms);
    std::printf("load average         before %s, after %s\n", load_before.c_str(), load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception: %s\n", e.what());
    status = 1;
  }
  mpi_iter::finalize();
  return status;
}
