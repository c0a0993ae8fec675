/*
 * Starts and ends MPI and keeps the rank, size, communicator and stripes in file-level variables
 * that the static methods share. init comes first and finalize last; stage follows them and the
 * assertions test it. calculate_stripes cuts each object's rows wherever a process's range begins
 * or ends and splits off one communicator per band. use_communicator drops these stripes, since
 * they belong to the communicator it replaces.
 */
#include "core/mpi_iter.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "core/assertion.h"
#include "core/debug.h"

namespace zantho {
namespace {

constexpr int s_0 = 0;
constexpr int s_ini = 1;

// Runs from s_0 to s_ini in init and to -1 in finalize, so a test for >= s_ini fails both before
// the start and after the end.
int stage = s_0;
int rank_ = 0;
int size_ = 1;

#ifdef USE_MPI
MPI_Comm com = MPI_COMM_NULL;
int thread_model = -1;
std::vector<std::vector<mpi_stripe>> svec;
// Both counts cover the stripes this process holds: nsreqs takes one per mode, nsreqs_ms one per
// mode and slice.
int nsreqs = 0;
int nsreqs_ms = 0;

// The communicator of the processes that call it with colour 0 (MPI_COMM_NULL for colour
// MPI_UNDEFINED); collective over com.
unique_comm split(int colour) {
  MPI_Comm comm = MPI_COMM_NULL;
  // With the same key everywhere, the processes keep their relative order from com.
  MPI_Comm_split(com, colour, 0, &comm);
  return unique_comm(comm);
}

const char* thread_level_name(int level) {
  switch (level) {
    case MPI_THREAD_SINGLE: return "MPI_THREAD_SINGLE";
    case MPI_THREAD_FUNNELED: return "MPI_THREAD_FUNNELED";
    case MPI_THREAD_SERIALIZED: return "MPI_THREAD_SERIALIZED";
    case MPI_THREAD_MULTIPLE: return "MPI_THREAD_MULTIPLE";
    default: return nullptr;
  }
}
#endif

}  // namespace

void mpi_iter::init(int* argc, char*** argv) {
  ZANTHO_ASSERT(::zantho::stage == s_0);
  ZANTHO_ASSERT(argc != nullptr);
  ZANTHO_ASSERT(argv != nullptr);
#ifdef USE_MPI
  // The library may grant another level than the one asked for; thread_model keeps the granted one
  // for debug_output.
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &thread_model);
  com = MPI_COMM_WORLD;
  MPI_Comm_size(com, &size_);
  MPI_Comm_rank(com, &rank_);
#endif
  stage = s_ini;
}

int mpi_iter::rank() {
  ZANTHO_ASSERT(::zantho::stage >= s_ini);
  return rank_;
}

int mpi_iter::size() {
  ZANTHO_ASSERT(::zantho::stage >= s_ini);
  return size_;
}

bool mpi_iter::finalized() { return stage < 0; }

void mpi_iter::debug_output() {
  ZANTHO_ASSERT(::zantho::stage == s_ini);
#ifdef USE_MPI
  if (debug::prints(debug::mpi_thread_level)) {
    const char* name = thread_level_name(thread_model);
    std::cout << "Provided MPI thread model: " << (name ? name : "") << std::endl;
  }
#endif
}

void mpi_iter::finalize() {
  ZANTHO_ASSERT(::zantho::stage >= s_ini);
#ifdef USE_MPI
  // The stripe communicators must go while MPI still runs, because their owners free nothing after
  // MPI_Finalize.
  svec.clear();
  MPI_Finalize();
#endif
  stage = -1;
}

#ifdef USE_MPI
MPI_Comm& mpi_iter::mpi_com() {
  ZANTHO_ASSERT(::zantho::stage >= s_ini);
  return com;
}

std::vector<std::vector<mpi_stripe>>& mpi_iter::stripes() { return svec; }

int mpi_iter::nstripe_reqs(bool all_slices) { return all_slices ? nsreqs_ms : nsreqs; }

void mpi_iter::use_communicator(MPI_Comm comm) {
  ZANTHO_ASSERT(::zantho::stage == s_ini);
  ZANTHO_ASSERT(!omp_in_parallel());
  svec.clear();
  nsreqs = nsreqs_ms = 0;
  com = comm;
  MPI_Comm_size(com, &size_);
  MPI_Comm_rank(com, &rank_);
}

// Collective over com: the splits match only if every process passes the same ranges and so meets
// the same boundaries in the same order. With ranges 0-60 and 40-100 the sorted ends are 0, 40,
// 60, 100, which gives stripe 0-40 to rank 0, 40-60 to both and 60-100 to rank 1.
void mpi_iter::calculate_stripes(const division_info& proc_div) {
  ZANTHO_ASSERT(::zantho::stage >= s_ini);
  ZANTHO_ASSERT(!omp_in_parallel());
  const overlap_info& info = get_overlap_info();
  const bool show = debug::traces(debug::mpi_stripes);
  const std::size_t nobjects = proc_div.row_ranges.size();
  svec.clear();
  svec.resize(nobjects);
  nsreqs = 0;
  nsreqs_ms = 0;
  for (std::size_t o = 0; o < nobjects; ++o) {
    const auto& ranges = proc_div.row_ranges[o];
    ZANTHO_ASSERT(ranges.size() == static_cast<std::size_t>(size_));
    const range<index_t> mine = ranges[rank_];
    if (show) std::cout << "group " << o << " on rank " << rank_ << ": " << mine.first << "-" << mine.last << std::endl;
    std::vector<index_t> ends;
    ends.reserve(2 * ranges.size());
    for (const auto& r : ranges) {
      ends.push_back(r.first);
      ends.push_back(r.last);
    }
    std::sort(ends.begin(), ends.end());
    // Entry 0 has no rows; it lets the first real stripe find its start in the entry before it,
    // like the others.
    svec[o].push_back({0, unique_comm()});
    if (show) std::cout << ". stripe " << o << "/0 end=0" << std::endl;
    for (std::size_t j = 1; j < ends.size(); ++j) {
      const index_t s = ends[j - 1], u = ends[j];
      // Ranges that share a boundary put it in the list twice; the empty band between the copies
      // gets no stripe.
      if (s == u) continue;
      // No range begins or ends inside a stripe, so a process holds all of it or nothing. An empty
      // range holds no stripe, since s < u here.
      const bool held = !(s < mine.first || u > mine.last);
      // Processes without these rows must call split too, or the others would wait in it for ever.
      unique_comm comm = split(held ? 0 : MPI_UNDEFINED);
      if (!held) {
        ZANTHO_ASSERT(comm == MPI_COMM_NULL);
      } else {
        ZANTHO_ASSERT(comm != MPI_COMM_NULL);
        nsreqs += static_cast<int>(info.groups[o].nmodes);
        nsreqs_ms += static_cast<int>(info.groups[o].nmodes * info.groups[o].nslices);
      }
      if (show)
        std::cout << (held ? "+" : "-") << " stripe " << o << "/" << svec[o].size() << " end=" << u << std::endl;
      svec[o].push_back({u, std::move(comm)});
    }
  }
  if (show)
    std::cout << "number of request structures for all stripes: " << nsreqs << "ss / " << nsreqs_ms << "ms"
              << std::endl;
}

MPI_Datatype mpi_fp_type() { return sizeof(fp_t) == sizeof(float) ? MPI_FLOAT : MPI_DOUBLE; }
MPI_Datatype mpi_complex_type() { return sizeof(fp_t) == sizeof(float) ? MPI_C_FLOAT_COMPLEX : MPI_C_DOUBLE_COMPLEX; }
#endif

}  // namespace zantho
