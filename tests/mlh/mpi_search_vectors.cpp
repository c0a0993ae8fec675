// The vector operations of the conjugate directions (the new gradient taken from the accumulator,
// the direction update, the Polak-Ribiere-plus step) and of the line search (its trial points,
// the acceptance of one), on the vectors of a small simulated scan, with the slice distance a
// free coordinate and without. The element values are small integers, so that every dot product
// is exact whatever the order of its additions: the distance coordinate's share of a result is
// then exactly the difference from the same operation with the distance fixed.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/max_likelihood.h"
#include "refinement_runs.h"

using namespace zantho;
using namespace zantho_test;

namespace {

const layout_case layouts[] = {
    {"one mode, one slice", 1, 1, 1, 1},
    {"three slices, two probe modes", 2, 1, 3, 1},
    {"two objects, two object modes", 1, 2, 1, 2},
};

fp_t* floats(complex_t* p) { return reinterpret_cast<fp_t*>(p); }

// Calls f(k, value) for every float that the vector operations update, k its index in the
// buffer: the probe part whole (alignment gaps included), then the held rows of every object
// view.
template <typename F>
void for_each_float(ml_vector& v, F f) {
  fp_t* const base = floats(v.prb_elements());
  for (index_t k = 0; k < 2 * v.prb_extent(); ++k) f(k, base[k]);
  for (auto& object : v.object_views)
    for (auto& slice : object)
      for (auto& view : slice) {
        fp_t* p = floats(view.elements);
        for (index_t i = 0; i < 2 * view.nelements(); ++i) f(index_t(p + i - base), p[i]);
      }
}

// Integers from -4 to 4, a different sequence for every seed.
fp_t pattern(index_t k, unsigned seed) { return fp_t(int((k * 7 + seed * 3) % 9) - 4); }

void fill(ml_vector& v, unsigned seed, fp_t dist) {
  for_each_float(v, [&](index_t k, fp_t& value) { value = pattern(k, seed); });
  v.dist = dist;
}

// The plain dot product of two patterns, the first one transformed by a, over the floats that
// for_each_float visits in a vector of layout's shape.
template <typename F>
double plain_dot(ml_vector& layout, unsigned seed_a, F a, unsigned seed_b) {
  double sum = 0;
  for_each_float(layout, [&](index_t k, fp_t&) { sum += double(a(pattern(k, seed_a))) * double(pattern(k, seed_b)); });
  return sum;
}

class search_vectors : public ::testing::Test {
 protected:
  void TearDown() override { reset_options(); }
};

constexpr unsigned g_seed = 1, d_seed = 2, a_seed = 3;

}  // namespace

// d := beta d + g and dd := <g, d> of the updated d. While the distance is free, its coordinate
// is updated the same way and adds g.dist * d.dist once (not once per process); while it is
// fixed, it takes no part and d keeps its distance.
TEST_F(search_vectors, direction_update_takes_the_free_distance_into_the_product_once) {
  const fp_t beta = 2, g_dist = 3, d_dist = -5;
  const double d_dist_after = double(beta) * double(d_dist) + double(g_dist);  // -7
  for (const layout_case& c : layouts)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      simulated_scan scan(spec_of(c));
      scan.set_up(threads);
      ml_vector g, d;
      g.init_structure(*scan.solution);
      d.init_structure(*scan.solution);
      double dd[2] = {}, dist_after[2] = {};
      int wrong_elements[2] = {};
      refinement_engine ml(scan);
      ml.region([&] {
        for (bool free : {false, true}) {
          if (omp_get_thread_num() == 0) {
            fill(g, g_seed, g_dist);
            fill(d, d_seed, d_dist);
          }
          ml->data().optimize_distance = free;
          team_barrier();
          fp_t result = 0;
          ml->csdp(g, d, result, beta);
          team_barrier();
          if (omp_get_thread_num() == 0) {
            dd[free] = double(result);
            dist_after[free] = double(d.dist);
            for_each_float(d, [&](index_t k, fp_t& value) {
              if (value != beta * pattern(k, d_seed) + pattern(k, g_seed)) ++wrong_elements[free];
            });
          }
          team_barrier();
        }
      });
      for (bool free : {false, true}) EXPECT_EQ(wrong_elements[free], 0) << "distance free: " << free;
      EXPECT_EQ(dist_after[false], double(d_dist));
      EXPECT_EQ(dist_after[true], d_dist_after);
      EXPECT_EQ(dd[true] - dd[false], double(g_dist) * d_dist_after);
      // With one process the result is the plain dot product over the whole vector.
      if (mpi_iter::size() == 1) {
        EXPECT_EQ(dd[false], plain_dot(d, d_seed, [&](fp_t x) { return beta * x; }, g_seed) +
                                 plain_dot(d, g_seed, [](fp_t x) { return x; }, g_seed));
      }
    }
}

// g_prev := g, g := accumulated, accumulated := 0, with |g|^2 and <g, g_prev>. While the distance
// is free, its coordinate moves the same way and adds a.dist^2 and a.dist * g.dist once; while it
// is fixed, it takes no part and both vectors keep their distances.
TEST_F(search_vectors, new_gradient_takes_the_free_distance_into_both_products_once) {
  const fp_t previous_dist = -2, accumulated_dist = 3;
  for (const layout_case& c : layouts)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      simulated_scan scan(spec_of(c));
      scan.set_up(threads);
      ml_vector g, accumulated;
      g.init_structure(*scan.solution);
      accumulated.init_structure(*scan.solution);
      double gnorm[2] = {}, gdot[2] = {}, g_dist[2] = {}, a_dist[2] = {};
      int wrong_elements[2] = {};
      refinement_engine ml(scan);
      ml.region([&] {
        for (bool free : {false, true}) {
          if (omp_get_thread_num() == 0) {
            fill(g, g_seed, previous_dist);
            fill(accumulated, a_seed, accumulated_dist);
          }
          ml->data().optimize_distance = free;
          team_barrier();
          fp_t dot = 0, norm = 0;
          ml->agcndp(g, accumulated, dot, norm);
          team_barrier();
          if (omp_get_thread_num() == 0) {
            gnorm[free] = double(norm);
            gdot[free] = double(dot);
            g_dist[free] = double(g.dist);
            a_dist[free] = double(accumulated.dist);
            for_each_float(g, [&](index_t k, fp_t& value) { wrong_elements[free] += value != pattern(k, a_seed); });
            for_each_float(accumulated, [&](index_t, fp_t& value) { wrong_elements[free] += value != 0; });
          }
          team_barrier();
        }
      });
      for (bool free : {false, true}) EXPECT_EQ(wrong_elements[free], 0) << "distance free: " << free;
      EXPECT_EQ(g_dist[false], double(previous_dist));
      EXPECT_EQ(a_dist[false], double(accumulated_dist));
      EXPECT_EQ(g_dist[true], double(accumulated_dist));
      EXPECT_EQ(a_dist[true], 0);
      EXPECT_EQ(gnorm[true] - gnorm[false], 9);  // 3 * 3
      EXPECT_EQ(gdot[true] - gdot[false], -6);   // 3 * -2
      if (mpi_iter::size() == 1) {
        const auto same = [](fp_t x) { return x; };
        EXPECT_EQ(gnorm[false], plain_dot(g, a_seed, same, a_seed));
        EXPECT_EQ(gdot[false], plain_dot(g, a_seed, same, g_seed));
      }
    }
}

// out := x + a d, the product rounded before the sum, over the probe part and every held row of
// every object, slice and mode; the distance of the trial point is a d.dist + x.dist while the
// distance is free, and out keeps its own while it is fixed.
TEST_F(search_vectors, trial_point_lies_along_the_direction_with_its_distance_when_free) {
  const fp_t a = fp_t(0.3), x_dist = fp_t(2e-6), d_dist = fp_t(-1e-6), untouched = 99;
  for (const layout_case& c : layouts)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      simulated_scan scan(spec_of(c));
      scan.set_up(threads);
      ml_vector out, x, d;
      out.init_structure(*scan.solution);
      x.init_structure(*scan.solution);
      d.init_structure(*scan.solution);
      fill(x, g_seed, x_dist);
      fill(d, d_seed, d_dist);
      double out_dist[2] = {};
      int wrong_elements[2] = {};
      refinement_engine ml(scan);
      ml.region([&] {
        for (bool free : {false, true}) {
          if (omp_get_thread_num() == 0) {
            for_each_float(out, [&](index_t, fp_t& value) { value = untouched; });
            out.dist = untouched;
          }
          ml->data().optimize_distance = free;
          team_barrier();
          ml->evaluation_point(out, x, d, a);
          team_barrier();
          if (omp_get_thread_num() == 0) {
            out_dist[free] = double(out.dist);
            for_each_float(out, [&](index_t k, fp_t& value) {
              const fp_t step = a * pattern(k, d_seed);
              if (value != step + pattern(k, g_seed)) ++wrong_elements[free];
            });
          }
          team_barrier();
        }
      });
      for (bool free : {false, true}) EXPECT_EQ(wrong_elements[free], 0) << "distance free: " << free;
      EXPECT_EQ(out_dist[false], double(untouched));
      const fp_t along = a * d_dist;
      EXPECT_EQ(out_dist[true], double(along + x_dist));
      EXPECT_NEAR(out_dist[true], 1.7e-6, 1e-6 * 1.7e-6);
    }
}

// Accepting a trial point swaps the two iterate buffers and keeps its value and step. While the
// distance is free, every slice gap takes the accepted point's distance, unless it equals the
// last gap's (unequal gaps then stay as they are) or is not a number; while it is fixed, the gaps
// keep theirs.
TEST_F(search_vectors, accepted_point_sets_every_gap_to_its_distance_when_free) {
  const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
  const std::vector<fp_t> start = {fp_t(1e-6), fp_t(3e-6)};
  struct accept_case {
    const char* name;
    bool free;
    fp_t distance;
    std::vector<fp_t> gaps;
  };
  const accept_case cases[] = {
      {"a new distance, free", true, fp_t(2e-6), {fp_t(2e-6), fp_t(2e-6)}},
      {"a new distance, fixed", false, fp_t(2e-6), start},
      {"the last gap's distance, free", true, fp_t(3e-6), start},
      {"no number, free", true, nan, start},
  };
  for (const accept_case& c : cases)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      scan_spec spec = spec_of(layouts[1]);
      spec.model_distances = {double(start[0]), double(start[1])};
      simulated_scan scan(spec);
      scan.set_up(threads);
      ml_vector current, trial;
      current.init_structure(*scan.solution);
      trial.init_structure(*scan.solution);
      trial.dist = c.distance;
      int wrong = 0;
      refinement_engine ml(scan);
      ml.region([&] {
        ml->data().optimize_distance = c.free;
        ml_vector *x = &current, *t = &trial;
        fp_t f = 7;
        const unsigned code = ml->result(x, t, f, fp_t(1.5), fp_t(0.25));
        if (code != 0x12 || x != &trial || t != &current || f != fp_t(1.5) || ml->data().step != fp_t(0.25)) {
#pragma omp atomic
          ++wrong;
        }
      });
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(multislice_support::get().dvec, c.gaps);
    }
}

// The Polak-Ribiere-plus step on the vectors: a conjugate step updates d with
// beta = (|g|^2 - <g, g_prev>) / |g_prev|^2 and leaves <g, d> in dd; a restart (Powell's, or a
// coefficient that is not positive) leaves d and dd as they were.
TEST_F(search_vectors, polak_ribiere_plus_updates_the_direction_only_for_a_conjugate_step) {
  const fp_t tiny = std::numeric_limits<fp_t>::min(), huge = std::numeric_limits<fp_t>::max();
  struct step_case {
    const char* name;
    fp_t gnorm, gnorm_prev, gdot;
    int code;
    fp_t beta;
  };
  const step_case cases[] = {
      {"conjugate", 10, 4, 2, 0, 2},
      {"conjugate, opposed gradients", 10, 8, -6, 0, 2},
      {"Powell's restart", 10, 4, 8, 4, 0},
      {"coefficient that underflows", tiny, huge, 0, 4, 0},
  };
  const fp_t g_dist = 3, d_dist = -5;
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    parse_options({});
    simulated_scan scan(spec_of(layouts[1]));
    scan.set_up(3);
    ml_vector g, d;
    g.init_structure(*scan.solution);
    d.init_structure(*scan.solution);
    fill(g, g_seed, g_dist);
    double dd = 0, direct = 0, dist_after = 0;
    int code = -1, wrong_elements = 0;
    refinement_engine ml(scan);
    ml.region([&] {
      mlh_thread_data_t& r = ml->data();
      r.optimize_distance = true;
      r.gnorm = c.gnorm;
      r.gnorm_prev = c.gnorm_prev;
      if (omp_get_thread_num() == 0) fill(d, d_seed, d_dist);
      team_barrier();
      fp_t result = c.gdot;
      const int got = ml->pollak_ribiere_plus(d, g, result);
      team_barrier();
      if (omp_get_thread_num() == 0) {
        code = got;
        dd = double(result);
        dist_after = double(d.dist);
        for_each_float(d, [&](index_t k, fp_t& value) {
          const fp_t before = pattern(k, d_seed);
          if (value != (got == 0 ? c.beta * before + pattern(k, g_seed) : before)) ++wrong_elements;
        });
        fill(d, d_seed, d_dist);
      }
      team_barrier();
      fp_t reference = 0;
      ml->csdp(g, d, reference, c.beta);
      if (omp_get_thread_num() == 0) direct = double(reference);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(wrong_elements, 0);
    if (c.code == 0) {
      EXPECT_EQ(dd, direct);
      EXPECT_EQ(dist_after, double(c.beta) * double(d_dist) + double(g_dist));
    } else {
      EXPECT_EQ(dd, double(c.gdot));
      EXPECT_EQ(dist_after, double(d_dist));
    }
  }
}
