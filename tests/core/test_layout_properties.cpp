// Randomised layouts: many small scan geometries divided over 1 to 8 simulated processes with
// 1 to 4 threads each. Divisions must hand every position to exactly one process and thread,
// partitions must tile each object inside held rows, and refusals must match the geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/partitions.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"
#include "support/layout_simulation.h"

using namespace zantho;
using zantho_test::geometry_builder;

namespace {

// One scan position held back until the heights of the objects are known, so that positions of
// different objects can be shuffled together before the builder gets them.
struct position_spec {
  listidx_t object, probe;
  index_t row, col;
};

// A random geometry: one probe over all objects, one probe per object, or one object scanned
// with two probes of different heights. Positions mostly overlap; some steps leave gaps, some
// objects start below row 0 or end beyond the last window.
geometry_builder random_geometry(std::mt19937& rng) {
  // Both bounds are inclusive and lo must not exceed hi; the calls below keep to that, as when at
  // most two probes per object meet the upper bound 12.
  auto uniform = [&](index_t lo, index_t hi) { return std::uniform_int_distribution<index_t>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  geometry_builder g;
  const auto mode = uniform(0, 2);
  const auto nobjects = mode == 2 ? 1 : uniform(1, 3);
  std::vector<std::vector<listidx_t>> probes_of(nobjects);
  if (mode == 0) {
    const auto p = g.probe(uniform(1, 8), uniform(1, 4));
    for (auto& ps : probes_of) ps = {p};
  } else if (mode == 1) {
    for (auto& ps : probes_of) ps = {g.probe(uniform(1, 8), uniform(1, 4))};
  } else {
    probes_of[0] = {g.probe(uniform(1, 4), 2), g.probe(uniform(5, 12), 2)};
  }
  std::vector<position_spec> positions;
  std::vector<index_t> nrows(nobjects);
  for (listidx_t o = 0; o < nobjects; ++o) {
    // A start at row 1 or 2 leaves the rows above it uncovered, which the test expects to be
    // refused.
    index_t row = chance(0.1) ? uniform(1, 2) : 0, end = 0;
    const auto n = uniform(probes_of[o].size(), 12);
    for (index_t i = 0; i < n; ++i) {  // every probe scans at least once
      const listidx_t p = probes_of[o][i < probes_of[o].size() ? i : uniform(0, probes_of[o].size() - 1)];
      const index_t h = g.info().pinfos[p].nrows;
      // Columns up to 3 and probes at most 4 wide end by column 7, so each window fits the 8
      // columns given to the objects below.
      positions.push_back({o, p, row, uniform(0, 3)});
      end = std::max(end, row + h);
      // For h = 4 an ordinary step is at most 4, so the next window still touches this one. A step
      // of 4 + 2 leaves two rows uncovered, unless an earlier, taller window of the two-probe mode
      // reaches over them.
      row += chance(0.08) ? h + uniform(1, 4) : uniform(0, h);
    }
    // The extra rows lie beyond the last window and make the bottom of the object uncovered.
    nrows[o] = end + (chance(0.08) ? uniform(1, 2) : 0);
  }
  for (listidx_t o = 0; o < nobjects; ++o) g.object(nrows[o], 8);
  std::shuffle(positions.begin(), positions.end(), rng);  // input order is not scan order
  for (const auto& p : positions) g.position(p.object, p.probe, p.row, p.col);
  return g;
}

// Rows of an object touched by any probe window.
std::vector<bool> covered_rows(const overlap_info& info, std::size_t o) {
  const overlap_group& group = info.groups[o];
  std::vector<bool> covered(group.nrows, false);
  for (const auto& e : group.elements)
    for (index_t r = e.position.row; r < e.position.row + info.pinfos[e.probe].nrows && r < group.nrows; ++r)
      covered[r] = true;
  return covered;
}

// The smallest half-open row range around the windows of the given positions. Windows on rows {2,
// 5} and {7, 9} give {2, 9}: a gap between them is not visible here, which is why covered_rows
// looks at single rows.
range<index_t> expected_rows(const overlap_info& info, std::size_t o, range<unsigned int> elems) {
  if (elems.empty()) return {};
  // The start values are neutral for min and max, so the first window sets both ends; the early
  // return keeps them from escaping for an empty range.
  range<index_t> rows{~index_t(0), 0};
  for (unsigned int i = elems.first; i < elems.last; ++i) {
    const auto& e = info.groups[o].elements[i];
    rows.first = std::min(rows.first, e.position.row);
    rows.last = std::max(rows.last, e.position.row + info.pinfos[e.probe].nrows);
  }
  return rows;
}

bool inside(range<index_t> band, range<index_t> held) {
  return band.first >= held.first && band.last <= held.last;
}

// Non-empty bands, in owner order, cover [first, last) without gap or overlap; empty bands are {0, 0}.
void expect_tiling(const std::vector<range<index_t>>& bands, range<index_t> whole, const std::string& where) {
  // The first row not yet covered. For {0, 10} the bands {0, 4}, {0, 0}, {4, 10} move it from 0 to
  // 4 to 10; a gap or an overlap shows as a band that starts elsewhere.
  index_t next = whole.first;
  for (const auto& b : bands) {
    if (b.empty()) {
      EXPECT_TRUE(b.first == 0 && b.last == 0) << where;
      continue;
    }
    EXPECT_EQ(b.first, next) << where;
    next = b.last;
  }
  EXPECT_EQ(next, whole.last) << where;
}

void check_divisions(const overlap_info& info, const std::vector<division_info>& divs, const std::string& where) {
  const auto nprocs = static_cast<unsigned int>(divs.size());
  index_t total = 0;
  for (const auto& g : info.groups) total += g.elements.size();
  // The share rounded up: 10 positions over 4 processes give 3, and the processes take 3 or 2
  // each.
  const index_t quota = (total + nprocs - 1) / nprocs;
  // Walking the sequence object by object, the owners of the positions never go back and
  // every position has exactly one owner.
  unsigned int owner = 0;
  // Like owner, the counts run on across the objects, because the positions are divided as one
  // sequence and a process may hold the end of one object and the start of the next.
  std::vector<index_t> taken(nprocs, 0);
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    for (unsigned int i = 0; i < info.groups[o].elements.size(); ++i) {
      int owners = 0;
      for (unsigned int r = 0; r < nprocs; ++r) {
        const auto e = divs[r].element_ranges[o];
        if (i >= e.first && i < e.last) {
          ++owners;
          EXPECT_GE(r, owner) << where;
          owner = r;
          ++taken[r];
        }
      }
      EXPECT_EQ(owners, 1) << where << " object " << o << " position " << i;
    }
    for (unsigned int r = 0; r < nprocs; ++r) {
      const auto e = divs[r].element_ranges[o];
      if (e.empty()) { EXPECT_TRUE(e.first == 0 && e.last == 0) << where; }
      // Each process k has its own copy of the table of row ranges, and proc_band is later given
      // the copy of the rank it works for. The bands can only fit together if the copies agree.
      for (unsigned int k = 0; k < nprocs; ++k)
        EXPECT_EQ(divs[k].row_ranges[o][r], expected_rows(info, o, e)) << where << " object " << o << " rank " << r;
    }
  }
  // Together with the single owner of each position this fixes the balance: for 12 positions over
  // 4 processes a share of 2 passes here, but the shares could then no longer add up to 12.
  for (unsigned int r = 0; r < nprocs; ++r) EXPECT_TRUE(taken[r] == quota || taken[r] + 1 == quota) << where;
}

void check_threads(const overlap_info& info, const division_info& proc_div, const partition_info& proc_part,
                   int nthreads, const std::string& where) {
  // Divides one process's share again among its threads. A thread's division is read at index 0 of
  // the row ranges, not at the thread number.
  const auto layout = zantho_test::simulate_thread_layout(proc_div, proc_part, nthreads);
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const auto pe = proc_div.element_ranges[o];
    // Threads must take consecutive pieces of the process's range: {3, 8} may become {3, 6} and
    // {6, 8}. A thread without positions is skipped and leaves the expected start as it is.
    unsigned int next = pe.first;
    std::vector<range<index_t>> bands;
    for (int t = 0; t < nthreads; ++t) {
      const auto e = layout.divisions[t].element_ranges[o];
      EXPECT_EQ(layout.divisions[t].row_ranges[o][0], expected_rows(info, o, e)) << where;
      if (e.empty()) {
        EXPECT_TRUE(e.first == 0 && e.last == 0) << where;
      } else {
        EXPECT_EQ(e.first, next) << where;
        next = e.last;
      }
      bands.push_back(layout.partitions[t][o]);
    }
    EXPECT_EQ(next, pe.last) << where << " object " << o;
    // A process can hold positions of an object and still own no rows of it, when its band is
    // empty; its threads must then own none either.
    if (proc_part[o].empty())
      for (const auto& b : bands) EXPECT_TRUE(b.first == 0 && b.last == 0) << where;
    else
      expect_tiling(bands, proc_part[o], where + " threads of object " + std::to_string(o));
  }
}

}  // namespace

TEST(layout_properties, random_geometries_over_processes_and_threads) {
  // The fixed seed repeats the same trials with a given standard library, which the minimum counts
  // at the end rely on.
  std::mt19937 rng(20240611);
  int refused = 0, accepted = 0;
  for (int trial = 0; trial < 160; ++trial) {
    geometry_builder g = random_geometry(rng);
    // The geometry must be installed first: simulate_proc_divisions gets only a process count and
    // so depends on this shared state.
    g.install();
    calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
    const overlap_info& info = get_overlap_info();
    struct process {
      division_info div;
      partition_info part;
      std::string where;
    };
    // Collects the ranks of all process counts of this trial, with copies of their layouts, for
    // the thread checks after the loop.
    std::vector<process> processes;
    // With no more processes than positions, each process gets at least one position.
    for (unsigned int nprocs = 1; nprocs <= 8 && nprocs <= g.npositions(); ++nprocs) {
      const std::string where = "trial " + std::to_string(trial) + ", " + std::to_string(nprocs) + " processes";
      const auto divs = zantho_test::simulate_proc_divisions(nprocs);
      check_divisions(info, divs, where);

      std::vector<partition_info> parts(nprocs, partition_info(info.groups.size()));
      std::vector<bool> rank_failed(nprocs, false);
      for (std::size_t o = 0; o < info.groups.size(); ++o) {
        const auto covered = covered_rows(info, o);
        const bool top = !covered.front();
        const bool bottom = expected_rows(info, o, {0, static_cast<unsigned int>(info.groups[o].elements.size())})
                                .last != info.groups[o].nrows;
        // Uncovered top or bottom rows count as gaps too, so an object without gaps must be
        // accepted by each rank that holds rows of it.
        const bool gaps = std::find(covered.begin(), covered.end(), false) != covered.end();
        std::vector<std::string> errors;
        std::vector<range<index_t>> bands;
        for (unsigned int r = 0; r < nprocs; ++r) {
          const range<index_t> held = divs[r].row_ranges[o][r];
          // A rank without rows of this object has no band to compute; its entry in parts stays
          // empty.
          if (held.empty()) continue;
          try {
            const auto band = proc_band(divs[r].row_ranges, info.groups[o].nrows, o, r);
            EXPECT_TRUE(band.empty() || inside(band, held)) << where << " rank " << r;
            parts[r][o] = band;
            bands.push_back(band);
          } catch (const zantho_exception& e) {
            errors.push_back(e.what());
            // One refused object spoils the whole rank, whose partition is then neither compared
            // nor divided among threads.
            rank_failed[r] = true;
          }
        }
        // The order of the cases matters: an object uncovered at both ends must be refused for its
        // top rows.
        if (top) {
          EXPECT_EQ(errors, std::vector<std::string>(errors.size(), "refusing to handle object with uncovered top rows"))
              << where;
        } else if (bottom) {
          EXPECT_EQ(errors,
                    std::vector<std::string>(errors.size(), "refusing to handle object with uncovered bottom rows"))
              << where;
        } else if (!errors.empty()) {
          // A gap allows a refusal but does not demand one: it may lie inside the row range held
          // by a single rank. If no rank refuses, the bands must still tile the object, gap
          // included.
          EXPECT_TRUE(gaps && errors == std::vector<std::string>(errors.size(),
                                                                 "refusing to handle object with uncovered interior rows"))
              << where;
        }
        if (top || bottom) { EXPECT_FALSE(bands.size()) << where << ": every holder refuses"; }
        if (!gaps) { EXPECT_TRUE(errors.empty()) << where; }
        if (errors.empty()) expect_tiling(bands, {0, info.groups[o].nrows}, where + " object " + std::to_string(o));
        (errors.empty() ? accepted : refused)++;
      }
      for (unsigned int r = 0; r < nprocs; ++r) {
        if (rank_failed[r]) continue;
        // The partition computed for all objects at once must equal the bands computed object by
        // object above.
        EXPECT_EQ(proc_partition(info, divs[r], r), parts[r]) << where;
        processes.push_back({divs[r], parts[r], where + ", rank " + std::to_string(r)});
      }
    }
    for (int nthreads = 1; nthreads <= 4; ++nthreads)  // one team size at a time
      for (const auto& p : processes) check_threads(info, p.div, p.part, nthreads, p.where);
  }
  // The generator reaches both outcomes often.
  EXPECT_GT(refused, 100);
  EXPECT_GT(accepted, 1000);
}
