// The layout steps of start-up on every process of the run: division with the exchange of row
// ranges, stripe communicators, process and thread partitions, and the solution vector's rows.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/partitions.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"
#include "support/layout_simulation.h"

using namespace zantho;
using zantho_test::geometry_builder;

namespace {

// The end point is included: steps(0, 10, 2) gives 0, 2, 4, 6, 8, 10. A step of 0 would never end.
std::vector<index_t> steps(index_t first, index_t last, index_t step) {
  std::vector<index_t> rows;
  for (index_t r = first; r <= last; r += step) rows.push_back(r);
  return rows;
}

// Three objects, two probes of different sizes; object 1 has two modes and three slices.
void install_scan() {
  geometry_builder g;
  // Each scan ends flush with its object, so no row is left uncovered: the last window of a ends
  // at 16 + 8 = 24, of b at 32 + 8 = 40 and of c, with the 6-row probe q, at 10 + 6 = 16.
  const auto p = g.probe(8, 8, 2), q = g.probe(6, 8);
  const auto a = g.object(24, 16), b = g.object(40, 16, 2, 3), c = g.object(16, 16);
  g.rows(a, p, steps(0, 16, 4));
  for (index_t r : steps(0, 32, 4)) g.position(b, p, 32 - r, r % 3);  // reversed input order
  g.rows(c, q, steps(0, 10, 2));
  g.install();
}

unsigned int my_rank() { return static_cast<unsigned int>(mpi_iter::rank()); }
unsigned int nprocs() { return static_cast<unsigned int>(mpi_iter::size()); }

// Every rank's partition, as gathered from the processes.
std::vector<partition_info> gather_partitions(const partition_info& mine) {
  // Every entry starts as a copy of this process's partition, which is already the full answer for
  // a build without MPI.
  std::vector<partition_info> all(nprocs(), mine);
#ifdef USE_MPI
  // A range travels as two 64-bit integers, hence the factor 2 in both counts. All processes must
  // pass the same number of objects; the entries of rank r then begin at r * mine.size().
  std::vector<range<index_t>> flat(mine.size() * nprocs());
  MPI_Allgather(mine.data(), static_cast<int>(2 * mine.size()), MPI_UINT64_T, flat.data(),
                static_cast<int>(2 * mine.size()), MPI_UINT64_T, mpi_iter::mpi_com());
  for (unsigned int r = 0; r < nprocs(); ++r)
    all[r].assign(flat.begin() + r * mine.size(), flat.begin() + (r + 1) * mine.size());
#endif
  return all;
}

void run_start_up_layout() {
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  calculate_proc_layout();
}

#ifdef USE_MPI
// Checks the stripes of a division against the row ranges of all ranks: one entry per band
// between distinct end points, a communicator exactly on the processes holding the band.
void check_stripes(const division_info& div) {
  const overlap_info& info = get_overlap_info();
  const auto& stripes = mpi_iter::stripes();
  ASSERT_EQ(stripes.size(), div.row_ranges.size());
  int reqs = 0, reqs_ms = 0;
  for (std::size_t o = 0; o < div.row_ranges.size(); ++o) {
    const auto& ranges = div.row_ranges[o];
    // The expected bands come from the end points of all ranks. Ranges 0-24 and 16-40 give the
    // ends 0, 16, 24, 40 and so three bands: 0-16 for the first rank, 16-24 for both, 24-40 for
    // the second.
    std::vector<index_t> ends;
    for (const auto& r : ranges) ends.insert(ends.end(), {r.first, r.last});
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    const auto& list = stripes[o];
    ASSERT_EQ(list.size(), ends.size());
    // Entry 0 is no band: it only marks the lower end of the first one and has no communicator, so
    // the loop below starts at 1 and reads band k as ends[k - 1] to ends[k].
    EXPECT_EQ(list[0].end, 0u);
    EXPECT_EQ(list[0].comm, MPI_COMM_NULL);
    for (std::size_t k = 1; k < list.size(); ++k) {
      EXPECT_EQ(list[k].end, ends[k]);
      int holders = 0, mask = 0;
      // Every end point is in the list, so a range either contains a band whole or misses it. Bit
      // r of the mask records that rank r holds the band.
      for (unsigned int r = 0; r < nprocs(); ++r)
        if (ranges[r].first <= ends[k - 1] && ends[k] <= ranges[r].last && !ranges[r].empty()) {
          ++holders;
          mask |= 1 << r;
        }
      const bool mine = (mask >> my_rank()) & 1;
      ASSERT_EQ(list[k].comm != MPI_COMM_NULL, mine) << "object " << o << " stripe " << k;
      // A process outside the band has a null communicator, which the MPI calls below must not be
      // given.
      if (!mine) continue;
      // Requests are counted for the stripes this process holds: one per mode, or one per mode and
      // slice. A stripe of object 1, with two modes and three slices, adds 2 to the first count
      // and 6 to the second.
      reqs += static_cast<int>(info.groups[o].nmodes);
      reqs_ms += static_cast<int>(info.groups[o].nmodes * info.groups[o].nslices);
      int size = 0, sum = 0, bit = 1 << my_rank();
      MPI_Comm_size(list[k].comm, &size);
      EXPECT_EQ(size, holders);
      // The size alone does not tell which ranks are members. Each rank adds its own bit, so ranks
      // 0 and 2 give 1 + 4 = 5, the same value as their mask. All holders reach this call in the
      // same order of objects and stripes, as a collective call needs.
      MPI_Allreduce(&bit, &sum, 1, MPI_INT, MPI_SUM, list[k].comm);
      EXPECT_EQ(sum, mask) << "object " << o << " stripe " << k;
    }
  }
  EXPECT_EQ(mpi_iter::nstripe_reqs(false), reqs);
  EXPECT_EQ(mpi_iter::nstripe_reqs(true), reqs_ms);
}
#endif

}  // namespace

TEST(mpi_layout, divisions_exchange_every_ranks_rows) {
  install_scan();
  run_start_up_layout();
  // The simulation yields the division of every rank inside one process, so the row ranges
  // received from the other ranks can be compared too, not just this rank's own.
  const auto simulated = zantho_test::simulate_proc_divisions(nprocs());
  const division_info& div = get_proc_div_info();
  ASSERT_EQ(div.row_ranges.size(), 3u);
  for (std::size_t o = 0; o < 3; ++o) {
    EXPECT_EQ(div.element_ranges[o], simulated[my_rank()].element_ranges[o]);
    ASSERT_EQ(div.row_ranges[o].size(), nprocs());
    for (unsigned int r = 0; r < nprocs(); ++r)
      EXPECT_EQ(div.row_ranges[o][r], simulated[r].row_ranges[o][r]) << "object " << o << " rank " << r;
  }
  // The positions of object 1 were entered from row 32 down to row 0, so ascending rows here show
  // that they have been sorted since.
  const auto& b = get_overlap_info().groups[1].elements;
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.position.row < y.position.row;
  }));
}

#ifdef USE_MPI
TEST(mpi_layout, stripes_follow_the_row_ranges) {
  install_scan();
  run_start_up_layout();
  check_stripes(get_proc_div_info());

  // Hand-made ranges: rank r holds [16r, 16r + 24) of object 0 and only the last rank holds
  // object 1, so the others split with an undefined colour throughout.
  division_info d;
  d.row_ranges.assign(2, std::vector<range<index_t>>(nprocs()));
  d.element_ranges.resize(2);
  // With three ranks the ranges are 0-24, 16-40 and 32-56, so neighbours share the bands 16-24 and
  // 32-40 and hold the others alone.
  for (unsigned int r = 0; r < nprocs(); ++r) d.row_ranges[0][r] = {16 * r, 16 * r + 24};
  d.row_ranges[1][nprocs() - 1] = {0, 64};
  // The new stripes must replace those of start-up, not add to them: check_stripes() now expects
  // two objects instead of three, and request counts for these alone. It still takes modes and
  // slices from the installed geometry.
  mpi_iter::calculate_stripes(d);
  check_stripes(d);
  EXPECT_EQ(mpi_iter::stripes()[1].size(), 2u);
  EXPECT_EQ(mpi_iter::stripes()[1][1].end, 64u);
}
#endif

TEST(mpi_layout, partitions_tile_every_object_inside_held_rows) {
  install_scan();
  run_start_up_layout();
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_proc_div_info();
  const auto all = gather_partitions(get_proc_part_info());
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    // Bands are walked in rank order and each must begin where the last one ended, which rules out
    // both gaps and overlaps. For 24 rows, 0-12 and 12-24 pass, while 0-12 and 8-24 fail at the
    // second band, where 12 is expected.
    index_t next = 0;
    for (unsigned int r = 0; r < nprocs(); ++r) {
      const range<index_t> band = all[r][o];
      if (band.empty()) continue;
      EXPECT_EQ(band.first, next) << "object " << o << " rank " << r;
      EXPECT_GE(band.first, div.row_ranges[o][r].first);
      EXPECT_LE(band.last, div.row_ranges[o][r].last);
      next = band.last;
    }
    EXPECT_EQ(next, info.groups[o].nrows) << "object " << o;
  }
  // The stored partition must equal one computed afresh from the geometry and the division.
  EXPECT_EQ(get_proc_part_info(), proc_partition(info, div, my_rank()));
}

TEST(mpi_layout, threads_split_positions_and_bands) {
  install_scan();
  run_start_up_layout();
  // With dynamic adjustment on, OpenMP may start fewer threads than asked for, and the loop below
  // reads the results of all three.
  omp_set_dynamic(0);
  const int nthreads = 3;
#pragma omp parallel num_threads(nthreads)
  calculate_thread_layout();
  const division_info& div = get_proc_div_info();
  for (std::size_t o = 0; o < div.element_ranges.size(); ++o) {
    // The same walk as over the ranks, but starting at this process's first position and first row
    // instead of 0.
    unsigned int next = div.element_ranges[o].first;
    index_t next_row = get_proc_part_info()[o].first;
    for (listidx_t t = 0; t < nthreads; ++t) {
      const auto e = get_thread_div_info(t).element_ranges[o];
      if (!e.empty()) {
        EXPECT_EQ(e.first, next);
        next = e.last;
      }
      const auto band = get_thread_part_info(t)[o];
      if (!band.empty()) {
        EXPECT_EQ(band.first, next_row);
        next_row = band.last;
      }
    }
    EXPECT_EQ(next, div.element_ranges[o].last);
    // A process without a band has no end row to reach, so only non-empty bands are checked.
    if (!get_proc_part_info()[o].empty()) { EXPECT_EQ(next_row, get_proc_part_info()[o].last); }
  }
  // The threads' results outlive the parallel region so that they can be read here; they are
  // released once the checks are done.
  destroy_thread_storage();
}

TEST(mpi_layout, solution_vector_holds_this_ranks_rows) {
  install_scan();
  run_start_up_layout();
  const division_info& div = get_proc_div_info();
  optspace_vec<complex_t, true> solution;
  solution.init_structure(&div, mpi_iter::rank());
  const overlap_info& info = get_overlap_info();
  ASSERT_EQ(solution.object_views.size(), 3u);
  for (std::size_t o = 0; o < 3; ++o) {
    const range<index_t> rows = div.row_ranges[o][my_rank()];
    // A rank without rows of an object has no slices for it at all, rather than matrices of zero
    // rows, so the views may not be indexed without this check.
    if (rows.empty()) {
      EXPECT_TRUE(solution.object_views[o].empty());
      continue;
    }
    ASSERT_EQ(solution.object_views[o].size(), info.groups[o].nslices);
    // Views are ordered by object, slice and mode. Each matrix is only as high as the rank's row
    // range, not as the whole object.
    for (const auto& modes : solution.object_views[o]) {
      ASSERT_EQ(modes.size(), info.groups[o].nmodes);
      for (const auto& m : modes) EXPECT_EQ(m.nrows, rows.last - rows.first);
    }
  }
  EXPECT_EQ(solution.probe_views[0].size(), 2u);
}

TEST(mpi_layout, diagnostic_lines_name_rank_rows_and_positions) {
  install_scan();
  // The bits are set before the layout runs because the lines are printed while it is computed.
  // Capturing covers this process's own output, so each rank looks for its own lines.
  debug::level((1ull << debug::data_layout) | (1ull << debug::mpi_stripes));
  testing::internal::CaptureStdout();
  run_start_up_layout();
  const std::string out = testing::internal::GetCapturedStdout();
  debug::level(0);
  const division_info& div = get_proc_div_info();
  const std::string rank = std::to_string(my_rank());
  for (std::size_t o = 0; o < 3; ++o) {
    const auto rows = div.row_ranges[o][my_rank()];
    const auto elems = div.element_ranges[o];
    // The wording and spacing are matched exactly. In a run of one process, object 1 with its nine
    // positions gives "rank 0 overlap group 1: row range 0 - 40 / element range 0 - 9".
    const std::string division = "rank " + rank + " overlap group " + std::to_string(o) + ": row range " +
                                 std::to_string(rows.first) + " - " + std::to_string(rows.last) + " / element range " +
                                 std::to_string(elems.first) + " - " + std::to_string(elems.last) + "\n";
    EXPECT_NE(out.find(division), std::string::npos) << division << "in:\n" << out;
    if (!rows.empty()) {
      const auto band = get_proc_part_info()[o];
      const std::string partition = "Object partition for object " + std::to_string(o) + " on rank " + rank + ": " +
                                    std::to_string(band.first) + "-" + std::to_string(band.last) + "\n";
      EXPECT_NE(out.find(partition), std::string::npos) << partition << "in:\n" << out;
    }
#ifdef USE_MPI
    // The group line is expected even from a rank without rows, followed by entry 0 of the stripe
    // list with its end of 0.
    const std::string group =
        "group " + std::to_string(o) + " on rank " + rank + ": " + std::to_string(rows.first) + "-" +
        std::to_string(rows.last) + "\n. stripe " + std::to_string(o) + "/0 end=0\n";
    EXPECT_NE(out.find(group), std::string::npos) << group << "in:\n" << out;
#endif
  }
#ifdef USE_MPI
  EXPECT_NE(out.find("number of request structures for all stripes: " + std::to_string(mpi_iter::nstripe_reqs(false)) +
                     "ss / " + std::to_string(mpi_iter::nstripe_reqs(true)) + "ms\n"),
            std::string::npos);
#endif
}

TEST(mpi_layout, rows_between_processes_are_refused_by_their_holders) {
  // Scan steps of 32 rows with a probe of 8: each process's windows are disjoint from its
  // neighbours' whenever they hold different positions.
  geometry_builder g;
  // Eight windows, 0-8, 32-40 up to 224-232, leave 24 rows free between neighbours. If two
  // processes take four positions each, they hold 0-104 and 128-232, and nobody holds rows 104 to
  // 128.
  g.rows(g.object(8 + 32 * 7, 8), g.probe(8, 8), steps(0, 32 * 7, 32));
  g.install();
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  // Division and partition are called separately here because the division has to succeed and only
  // the partition may throw.
  calculate_proc_divisions();
  // One process holds the single range 0-232, which spans the gaps, so there is nothing to refuse.
  if (nprocs() == 1) {
    EXPECT_NO_THROW(calculate_proc_partitions());
  } else {
    try {
      calculate_proc_partitions();
      FAIL() << "gap between processes accepted";
    } catch (const zantho_exception& e) {
      EXPECT_STREQ(e.what(), "refusing to handle object with uncovered interior rows");
    }
  }
}

TEST(mpi_layout, thread_level_line_on_rank_0_only) {
  debug::level(1ull << debug::mpi_thread_level);
  testing::internal::CaptureStdout();
  mpi_iter::debug_output();
  const std::string out = testing::internal::GetCapturedStdout();
  debug::level(0);
#ifdef USE_MPI
  if (my_rank() == 0) {
    // Which level is provided depends on the MPI library, so three are accepted. Comparing the
    // whole output also requires that nothing else is printed.
    const bool named = out == "Provided MPI thread model: MPI_THREAD_FUNNELED\n" ||
                       out == "Provided MPI thread model: MPI_THREAD_SERIALIZED\n" ||
                       out == "Provided MPI thread model: MPI_THREAD_MULTIPLE\n";
    EXPECT_TRUE(named) << out;
    return;
  }
#endif
  // Reached by the other ranks, and by every run of a build without MPI.
  EXPECT_EQ(out, "");
}
