// Iteration control of the refinement: one conjugate-gradient iteration with its restart and
// stop rules, the feedback records, and the region body that counts the iterations, prints the
// progress and switches the slice-distance optimisation and adjustment on their intervals.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/numa_support.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/multislice_support.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"

namespace zantho {

bool insufficient_progress(fp_t f, const fp_t (&history)[3]) { return f * (1 + ml::eps) > history[2]; }

restart_choice restart_rule(bool insufficient, std::uint32_t restarts, unsigned code) {
  if (!insufficient) return {false, 0, code};
  if (restarts > 1) return {true, restarts, code};
  return {false, restarts + 1, code | ml_reset_direction};
}

bool max_likelihood::iter() {
  using ml::trace_line;
  mlh_thread_data_t& r = data();
  fp_t f = r.fvalue;
  fp_t dd = 0;
  int F = r.flags;
  unsigned code = 0;
  // No search can start from a value of x, or along a gradient, that is not finite: the driver
  // ends the refinement.
  const auto unusable_start = [&] {
    if (std::isfinite(f) && std::isfinite(r.gnorm)) return false;
    r.fvalue = f;
    return true;
  };
  for (;;) {
    if (F & ml_evaluate) {
      trace_line("MLH Optimization Start ...");
      f = fval(*r.x);
      trace_line("MLH Initial Function Value = ", double(f));
      if (unusable_start()) return true;
    }
    if (F & ml_gradient) {
      trace_line("MLH Calculating Gradient ...");
      r.gnorm_prev = r.gnorm;
      neggrad(*r.x, g, dd, r.gnorm);
      // The distance derivative leaves x at its second point: the search starts from the value
      // there, not from the value before the derivative.
      if (r.optimize_distance) f = r.fvalue;
      if (unusable_start()) return true;
    }
    bool search = true;
    if (F & (ml_reset_direction | ml_reset_step)) {
      if (F & ml_reset_direction) {
        trace_line("MLH Reset Search Direction ...");
        d = g;
        dd = r.gnorm;
      }
      if (F & ml_reset_step) {
        trace_line("MLH Reset step size to ", double(ml::initial_step));
        r.step = ml::initial_step;
      }
    } else {
      trace_line("MLH Calculate Search Direction ...");
      code = static_cast<unsigned>(pollak_ribiere_plus(d, g, dd));
      search = code == 0;
    }
    if (search) {
      trace_line("MLH Line Search ...");
      code = line_search(r.trial, r.x, f, d, dd);
    }
    if (code & ml_accepted) break;
    if (r.flags & code & (ml_reset_direction | ml_reset_step)) {
      ml::symbol("!");
      trace_line("MLH Failed after reset");
      r.fvalue = f;  // the value of x, not of the last trial rejected
      return true;
    }
    r.flags = static_cast<int>(code);
    F = static_cast<int>(code);
  }

  trace_line("MLH Function Value = ", double(f));
  r.fvalue = f;
  const bool stalled = insufficient_progress(f, r.fvalue_history);
  if (stalled) trace_line("MLH Insufficient progress, old value = ", double(r.fvalue_history[2]));
  const restart_choice next = restart_rule(stalled, r.restarts, code);
  if (next.stop) {
    ml::symbol("~");
    return true;
  }
  if (stalled) {
    trace_line("MLH Try restart");
    ml::symbol("*");
  }
  r.restarts = next.restarts;
  code = next.code;
  r.fvalue_history[2] = r.fvalue_history[1];
  r.fvalue_history[1] = r.fvalue_history[0];
  r.fvalue_history[0] = f;
  if (f * ml::sqrt_eps() > r.gnorm) {
    trace_line("MLH Tiny gradient, gnorm = ", double(r.gnorm));
    ml::symbol("-");
    return true;
  }
  r.flags = static_cast<int>(code);
  return false;
}

void max_likelihood::record_feedback(std::uint32_t iteration) {
  if (!ml::lead_thread()) return;
  if (debug::prints(debug::feedback)) std::cout << "Adding feedback for iteration " << iteration << '\n';
  feedback.emplace_back(iteration, data().fvalue * Globals::inv_valid_pixels);
}

namespace {

// The failure of an error value of the current iterate, or of the squared norm of its gradient,
// that is not finite. Both are equal in every thread and process, so all of them end the
// refinement at the same point.
zantho_exception non_finite_value(const std::string& which) {
  return zantho_exception("Maximum likelihood refinement: the error value " + which + " is not finite");
}
zantho_exception non_finite_gradient(unsigned j) {
  return zantho_exception("Maximum likelihood refinement: the squared norm of the gradient of iteration " +
                          std::to_string(j) + " is not finite");
}

void verbose_line(unsigned level, unsigned j) {
  if (arg_value<unsigned int>("verbose") != level || !debug::prints()) return;
  std::cout << (Args::solution_file ? Args::solution_file : "") << ": (MLH) iteration " << j << '\n';
}

}  // namespace

void run_max_likelihood(max_likelihood& ml) {
  numa::reinit_hierarchy();
  ml.initThreadData();

  const unsigned int N = arg_value<unsigned int>("max_mlh_iterations");
  const double start = omp_get_wtime();
  const unsigned int feedback_interval = arg_value<unsigned int>("feedback_interval");
  const fp_t stop_at = arg_value<fp_t>("mlh_stop_at");
  const unsigned int adjust_interval = arg_value<unsigned int>("mlh_distadj_interval");
  // With one slice there is no distance to optimise: its state stays off.
  const unsigned int optimize_interval =
      multislice_support::get().nslices > 1 ? arg_value<unsigned int>("mlh_distopt_interval") : 0;
  unsigned int cf = feedback_interval, ca = adjust_interval, co = optimize_interval;
  bool distopt = false;
  if (feedback_interval != 0 && ml::lead_thread()) ml.get_feedback().reserve(N / feedback_interval + 2);
  mlh_thread_data_t& r = ml.data();

  unsigned int n = N;
  for (unsigned int j = 0; j < N; ++j) {
    const bool stop = ml.iter();
    if (!std::isfinite(r.fvalue)) throw non_finite_value("of iteration " + std::to_string(j));
    if (!std::isfinite(r.gnorm)) throw non_finite_gradient(j);
    if (stop && !distopt) {
      n = j;
      break;
    }
    if (stop) {
      if (debug::prints(debug::slice_distances)) std::cout << "MLH-MS distance optimization failed: reset\n";
      // The forward model of x is evaluated afresh: the slice waves may belong to a rejected
      // trial point.
      r.flags |= ml_evaluate | ml_gradient | ml_reset_direction;
      r.optimize_distance = false;
      if (ml::lead_thread()) r.x->dist = multislice_support::get().dvec.back();
      co = optimize_interval;
      distopt = false;
      continue;
    }
    if (cf != 0 && --cf == 0) {
      cf = feedback_interval;
      ml.record_feedback(j);
      verbose_line(1, j);
    }
    const fp_t v = r.fvalue * Globals::inv_valid_pixels;
    if (debug::prints(debug::progress) || debug::prints(debug::refinement_progress))
      std::cout << "MLH " << j << ": " << double(v) << '\n';
    if (stop_at >= v) {
      if (debug::prints(debug::refinement_trace) || debug::prints(debug::refinement_progress))
        std::cout << "MLH " << j << ": stop value reached\n";
      n = j;
      break;
    }
    verbose_line(2, j);
    if (co != 0) {
      if (co == 1) {
        distopt = !distopt;
        if (debug::prints(debug::slice_distances))
          std::cout << "MLH-MS switch " << (distopt ? "on" : "off") << " distance optimization\n";
        ml.enable_distopt(distopt);
        co = optimize_interval;
      } else {
        --co;
      }
    }
    if (ca != 0) {
      if (ca == 1) {
        ml.enable_distadj(true);
        ml.distance_adjustment();
        ml.enable_distadj(false);
        team_barrier();
        ca = adjust_interval;
      } else {
        --ca;
      }
    }
  }

  // A distance adjustment or reset may have left a rejected trial's value, or the value under the
  // distances before: the final record and the result belong to the current iterate.
  if (r.flags & ml_evaluate) ml.fval(*r.x);
  if (!std::isfinite(r.fvalue)) throw non_finite_value("of the result");
  if (feedback_interval != 0) ml.record_feedback(n);
  if (debug::prints(debug::refinement_progress))
    std::cout << "result: " << double(r.fvalue * Globals::inv_valid_pixels) << '\n';
  const double elapsed = omp_get_wtime() - start;
  const unsigned int m = n < N ? n + 1 : N;
  if (debug::prints(debug::timings)) {
    debug::timing_line("MLH optimization time", elapsed, " seconds");
    debug::timing_line("    per iteration", elapsed / std::max(m, 1u), " seconds");
    debug::timing_line("    iterations", m, "");
  }
  if (debug::prints()) std::cout.flush();
  team_barrier();
}

}  // namespace zantho
