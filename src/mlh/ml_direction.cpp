// Conjugate-gradient search directions of the Polak-Ribiere-plus kind: the new gradient taken
// from the accumulator, the direction update and the restart decision. Their dot products run
// over the partitioned vectors: object rows that this process owns count here, the held rows
// that a neighbouring process owns are updated without counting, the probe part (whole on every
// process) and the distance coordinate count once.
#include <omp.h>

#include <cmath>
#include <iostream>

#include "core/assertion.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"
#include "mlh/ml_kernels.h"

namespace zantho {
namespace {

// Values handed out at a time to the threads in the held rows that others own.
constexpr index_t chunk_values = 1024;

fp_t* values(complex_t* p) { return reinterpret_cast<fp_t*>(p); }

// The held rows of one object that this process does not own: at most two bands.
struct held_bands {
  range<index_t> band[2];
};

held_bands unowned_rows(range<index_t> held, range<index_t> owned) {
  held_bands out;
  if (owned.empty()) {
    out.band[0] = held;
  } else {
    if (held.first < owned.first) out.band[0] = {held.first, std::min(owned.first, held.last)};
    if (owned.last < held.last) out.band[1] = {std::max(owned.last, held.first), held.last};
  }
  return out;
}

template <int N>
void reduce_sums(max_likelihood& ml, const fp_t (&in)[N], fp_t (&out)[N]) {
  if constexpr (N == 1)
    out[0] = ml.reduce_scalar(in[0]);
  else
    ml.reduce_pair(in[0], in[1], out[0], out[1]);
}

// d := beta d + g, counting <g, d>.
struct direction_update {
  fp_t beta;
  void owned(fp_t* d, const fp_t* g, index_t n, fp_t (&s)[1]) const {
    s[0] += ml_kernels::update_direction(d, g, beta, n);
  }
  void held(fp_t* d, const fp_t* g, index_t n) const { ml_kernels::update_direction(d, g, beta, n); }
  void dist(fp_t& d, const fp_t& g, fp_t (&s)[1]) const {
    d = beta * d + g;
    s[0] += g * d;
  }
};

// g := accumulated, accumulated := 0, counting |g|^2 and <g, g_prev>.
struct gradient_take {
  void owned(fp_t* g, fp_t* a, index_t n, fp_t (&s)[2]) const { ml_kernels::take_gradient(g, a, n, s[0], s[1]); }
  void held(fp_t* g, fp_t* a, index_t n) const { ml_kernels::move_and_clear(g, a, n); }
  void dist(fp_t& g, fp_t& a, fp_t (&s)[2]) const {
    const fp_t p = g, v = a;
    g = v;
    a = 0;
    s[0] += v * v;
    s[1] += v * p;
  }
};

}  // namespace

template <int N, typename Op, typename B>
void max_likelihood::partitioned_sums(ml_vector& a, B& b, Op& op, fp_t (&result)[N]) {
  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  const partition_info& ppart = get_proc_part_info();
  const int t = omp_get_thread_num();
  const partition_info& tpart = get_thread_part_info(static_cast<listidx_t>(t));
  const std::size_t rank = static_cast<std::size_t>(mpi_iter::rank());

  // Owned rows of the thread.
  fp_t sums[N] = {};
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<index_t> own = tpart[o];
    if (own.empty()) continue;
    const index_t r0 = pdiv.row_ranges[o][rank].first;
    ZANTHO_ASSERT(own.first >= r0);
    for (std::size_t s = 0; s < a.object_views[o].size(); ++s)
      for (std::size_t m = 0; m < a.object_views[o][s].size(); ++m) {
        const index_t W = a.object_views[o][s][m].ncols;
        const index_t offset = (own.first - r0) * 2 * W, n = (own.last - own.first) * 2 * W;
        op.owned(values(a.object_views[o][s][m].elements) + offset, values(b.object_views[o][s][m].elements) + offset,
                 n, sums);
      }
  }
  fp_t owned_sums[N];
  reduce_sums<N>(*this, sums, owned_sums);
#ifdef USE_MPI
  if (ml::lead_thread()) {
    for (int i = 0; i < N; ++i) dot_send[i] = owned_sums[i];
    MPI_Iallreduce(dot_send, dot_result, N, mpi_fp_type(), MPI_SUM, mpi_iter::mpi_com(), &dot_request);
  }
#endif

  // Held rows that a neighbouring process owns and counts.
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<index_t> held = pdiv.row_ranges[o][rank];
    if (held.empty()) continue;
    const held_bands bands = unowned_rows(held, ppart[o]);
    for (const range<index_t>& band : bands.band) {
      if (band.empty()) continue;
      for (std::size_t s = 0; s < a.object_views[o].size(); ++s)
        for (std::size_t m = 0; m < a.object_views[o][s].size(); ++m) {
          const index_t W = a.object_views[o][s][m].ncols;
          fp_t* pa = values(a.object_views[o][s][m].elements) + (band.first - held.first) * 2 * W;
          auto* pb = values(b.object_views[o][s][m].elements) + (band.first - held.first) * 2 * W;
          const index_t n = (band.last - band.first) * 2 * W;
          const long long chunks = static_cast<long long>((n + chunk_values - 1) / chunk_values);
#pragma omp for schedule(dynamic) nowait
          for (long long c = 0; c < chunks; ++c) {
            const index_t begin = index_t(c) * chunk_values;
            op.held(pa + begin, pb + begin, std::min(chunk_values, n - begin));
          }
        }
    }
  }

  // Probe part (alignment gaps included) and distance.
  fp_t more[N] = {};
  const index_t probe_values = 2 * a.prb_extent();
  index_t first, last;
  get_thread_range(first, last, probe_values);
  op.owned(values(a.prb_elements()) + first, values(b.prb_elements()) + first, last - first, more);
  if (ml::lead_thread() && data().optimize_distance) op.dist(a.dist, b.dist, more);
#ifdef USE_MPI
  if (ml::lead_thread()) MPI_Wait(&dot_request, MPI_STATUS_IGNORE);
#endif
  fp_t shared[N];
  reduce_sums<N>(*this, more, shared);
  for (int i = 0; i < N; ++i) {
#ifdef USE_MPI
    result[i] = shared[i] + dot_result[i];
#else
    result[i] = shared[i] + owned_sums[i];
#endif
  }
}

void max_likelihood::agcndp(ml_vector& gradient, ml_vector& accumulated, fp_t& gdot, fp_t& gnorm) {
  gradient_take op;
  fp_t result[2];
  partitioned_sums<2>(gradient, accumulated, op, result);
  gnorm = result[0];
  gdot = result[1];
}

void max_likelihood::csdp(const ml_vector& gradient, ml_vector& direction, fp_t& dd, fp_t beta) {
  direction_update op{beta};
  fp_t result[1];
  partitioned_sums<1>(direction, gradient, op, result);
  dd = result[0];
}

pr_plus_choice pr_plus_rule(fp_t gnorm, fp_t gnorm_prev, fp_t gdot) {
  if (!(fp_t(0.7f) * gnorm > std::fabs(gdot))) return {pr_plus_choice::powell_restart, 0};
  const fp_t beta = (gnorm - gdot) / gnorm_prev;
  return {beta <= 0 ? pr_plus_choice::nonpositive_beta : pr_plus_choice::conjugate, beta};
}

int max_likelihood::pollak_ribiere_plus(ml_vector& direction, const ml_vector& gradient, fp_t& dd) {
  const mlh_thread_data_t& r = data();
  const fp_t G = r.gnorm, Gp = r.gnorm_prev, c = dd;
  const pr_plus_choice choice = pr_plus_rule(G, Gp, c);
  if (choice.rule == pr_plus_choice::powell_restart) {
    ml::trace_line("MLH PR+ powell restart condition: <grad,gprev>=", double(c), " / <grad,grad>=", double(G));
    ml::symbol("#");
    return ml_reset_direction;
  }
  ml::trace_line("MLH PR+   |grad|\xC2\xB2 = ", double(G), " (previously: ", double(Gp), "), beta = ",
                 double(choice.beta));
  if (choice.rule == pr_plus_choice::nonpositive_beta) {
    ml::trace_line("MLH PR+ reset beta to zero");
    ml::symbol("|");
    return ml_reset_direction;
  }
  csdp(gradient, direction, dd, choice.beta);
  return 0;
}

}  // namespace zantho
