/*
 * Turns the options and the input's slice distances into one checked multislice setup, then builds
 * from it the wave-number grid and one propagator per gap. handle_fargs has to run first, since it
 * fills the distances, steps and slice count; init follows and computes the propagators from the
 * grid it has just filled. The state lives in a single file-local object, so a later
 * assign_distances changes the propagators for the whole process. With one slice there is no gap,
 * and the distances, grid and propagators stay empty.
 */
#include "engine/multislice_support.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/zantho_exception.h"
#include "engine/propagation_settings.h"

namespace zantho {
namespace {

multislice_support msobj;

constexpr double pi = 3.141592653589793;

// What several slices need: a wavelength and at least one discretisation step.
void require_wavelength_and_steps() {
  if (!positive_setting(arg_value<fp_t>("wavelength")))
    throw zantho_exception("missing or nonpositive wavelength argument");
  // One positive step is enough, because handle_fargs copies it to the direction that lacks one.
  if (!positive_setting(arg_value<fp_t>("drow")) && !positive_setting(arg_value<fp_t>("dcol")))
    throw zantho_exception("missing or nonpositive discretisation steps in row and column direction");
}

// Takes the first `count` distances the input supplies; a distance that is not a finite number
// would make every propagated wave not-a-number.
void take_input_distances(const std::vector<fp_t>& input, std::size_t count) {
  // Only finiteness is checked here, so zero and negative distances pass, unlike those of the
  // option text; entries of the input beyond count are ignored.
  for (std::size_t g = 0; g < count; ++g) {
    if (!std::isfinite(input[g])) throw zantho_exception("slice distance from the input is not a finite number");
    msobj.dvec.push_back(input[g]);
  }
}

// kz on an R x C frame: 2 pi / lambda * sqrt(1 - x^2 - y^2) with the row frequency scaled by
// dcol and the column frequency by drow, stored so that frequency 0 lands at index 0.
void fill_kz(index_t R, index_t C) {
  msobj.kz = matrix<double>::zeros(R, C);
  const double lambda = double(msobj.wavelength);
  const double row_step = 1.0 / double(fp_t(R) * msobj.dcol);
  const double col_step = 1.0 / double(fp_t(C) * msobj.drow);
  const index_t cr = (R + 1) / 2;
  const index_t cc = (C + 1) / 2;
  for (index_t r = 0; r < R; ++r) {
    const double y = double(r > cr ? r - cr : cr - r) * lambda * row_step;
    // Moves the centre row cr to index 0 and wraps the rows before it to the end. With R = 4, cr
    // is 2: r = 2 goes to row 0, r = 3 to row 1, r = 0 to row 2 and r = 1 to row 3.
    const index_t row = (r + R - cr % R) % R;
    for (index_t c = 0; c < C; ++c) {
      const double x = double(c > cc ? c - cc : cc - c) * lambda * col_step;
      const double value = (2 * std::sqrt(1 - (x * x + y * y))) * pi / lambda;
      // Evanescent frequencies (x^2 + y^2 > 1) have no real wave number; their propagator
      // would turn every propagated wave into not-a-number, so such settings are refused.
      if (!std::isfinite(value))
        throw zantho_exception(
            "multislice wave numbers not finite for these wavelength, drow and dcol values (evanescent frequencies)");
      msobj.kz[row * C + (c + C - cc % C) % C] = value;
    }
  }
}

}  // namespace

multislice_support& multislice_support::get() { return msobj; }

// Reads number, colon, number and so on until the text ends right after a number, so a trailing
// colon fails at the next number. The values are appended to dvec, which is why handle_fargs
// clears it first.
listidx_t multislice_support::parse_distances() {
  const std::string& text = arg_value<std::string>("slice_distances");
  if (text == "-") return 0;
  std::istringstream in(text);
  listidx_t count = 0;
  for (;;) {
    fp_t d;
    if (!(in >> d)) throw zantho_exception("bad number in argument slice_distances");
    // Written as a negated comparison so that not-a-number is refused too.
    if (!(d > 0)) throw zantho_exception("nonpositive number in argument slice_distances");
    msobj.dvec.push_back(d);
    ++count;
    char separator;
    if (!(in >> separator)) {
      if (in.eof()) break;
      throw zantho_exception("unable to read separator character in argument slice_distances");
    }
    if (separator != ':')
      throw zantho_exception("bad list item separator in argument slice_distances (should be : (colon))");
  }
  // Distances lie between slices: "2:3" holds two of them and implies three slices.
  return count + 1;
}

void multislice_support::set_distances() {
  carg_t* option = Args::arg("slice_distances");
  if (option->given) return;
  std::string text = "-";
  if (!msobj.dvec.empty()) {
    text.clear();
    for (std::size_t g = 0; g < msobj.dvec.size(); ++g) {
      std::ostringstream os;
      os << double(msobj.dvec[g]);
      text += (g ? ":" : "") + os.str();
    }
  }
  arg_value<std::string>("slice_distances") = text;
  option->given = true;
}

// The option text takes precedence over the input's distances. Without it, num_slices = 1 ignores
// the input, 0 takes all m distances and gives m + 1 slices, and a larger n takes the first n - 1.
// Wavelength and steps are demanded only when there is more than one slice.
void multislice_support::handle_fargs(std::vector<fp_t>&& input_distances) {
  const unsigned int n = arg_value<unsigned int>("num_slices");
  const std::size_t m = input_distances.size();
  msobj.dvec.clear();
  listidx_t slices;
  if (arg_value<std::string>("slice_distances") != "-") {
    const listidx_t implied = parse_distances();
    if (n != 0 && n != implied) throw zantho_exception("num_slices inconsistent with slice_distances");
    slices = implied;
    require_wavelength_and_steps();
  } else if (n == 1) {
    slices = 1;
  } else if (n == 0) {
    take_input_distances(input_distances, m);
    slices = static_cast<listidx_t>(m + 1);
    set_distances();
    if (m >= 1) require_wavelength_and_steps();
  } else {
    if (m < std::size_t(n) - 1) throw zantho_exception("missing slice distances");
    take_input_distances(input_distances, n - 1);
    slices = n;
    set_distances();
    require_wavelength_and_steps();
  }

  const fp_t option_drow = arg_value<fp_t>("drow");
  const fp_t option_dcol = arg_value<fp_t>("dcol");
  msobj.wavelength = arg_value<fp_t>("wavelength");
  // The order matters: drow falls back to dcol first, then dcol to the resolved drow. With drow =
  // 0 and dcol = 2 both become 2.
  msobj.drow = positive_setting(option_drow) ? option_drow : option_dcol;
  msobj.dcol = positive_setting(option_dcol) ? option_dcol : msobj.drow;
  msobj.nslices = slices;
  carg_t* num_slices = Args::arg("num_slices");
  if (!num_slices->given) {
    arg_value<unsigned int>("num_slices") = slices;
    num_slices->given = true;
  }
  if (debug::prints(debug::object_slices)) std::cout << "(MS) number of slices: " << slices << std::endl;
}

void multislice_support::init() {
  ZANTHO_ASSERT(msobj.nslices > 0);
  if (msobj.nslices == 1) return;
  index_t R, C;
  if (!common_probe_frame(R, C))
    throw zantho_exception("Multiple probes of different dimensions not yet supported in multislice code");
  // The grid has to be complete before assign_prh reads it; the propagators are sized here because
  // assign_prh only overwrites their elements.
  fill_kz(R, C);
  msobj.prh.resize(msobj.nslices - 1);
  for (auto& p : msobj.prh) p = matrix<complex_t>::zeros(R, C);
  assign_prh(false);
}

void multislice_support::assign_prh(bool all_equal) {
  ZANTHO_ASSERT(msobj.nslices > 1);
  ZANTHO_ASSERT(msobj.prh.size() + 1 == msobj.nslices && msobj.dvec.size() == msobj.prh.size());
  const index_t n = msobj.kz.nelements();
  for (std::size_t g = 0; g + 1 < msobj.nslices; ++g) {
    matrix<complex_t>& p = msobj.prh[g];
    // Copying the previous gap is valid only if all distances are equal, which assign_distances
    // ensures before it passes true.
    if (g > 0 && all_equal) {
      p.assignElements(msobj.prh[g - 1]);
      continue;
    }
    const double d = double(msobj.dvec[g]);
    for (index_t e = 0; e < n; ++e) {
      double s, c;
      // The phase is formed in double precision and only the cosine and sine are narrowed to fp_t.
      // A distance of many wavelengths gives a large phase, and in single precision its rounding
      // error could reach a visible part of a turn.
      sincos(d * msobj.kz.elements[e], &s, &c);
      p.elements[e] = complex_t(fp_t(c), fp_t(s));
    }
  }
}

void multislice_support::assign_distances(fp_t d) {
  if (!std::isfinite(d)) throw zantho_exception("slice distance is not a finite number");
  if (!(d > 0)) throw zantho_exception("slice distance not above 0");
  for (fp_t& g : msobj.dvec) g = d;
  assign_prh(true);
}

void multislice_support::add_slices(slice_list<complex_t>& slist, listidx_t from, listidx_t num) {
  // Slice 0 has no predecessor to copy from. The list must already have its final length: with
  // from = 1 and num = 2 it holds three slices, and slices 1 and 2 receive the elements of slice
  // 0.
  ZANTHO_ASSERT(from != 0);
  ZANTHO_ASSERT(std::size_t(from) + num == slist.size());
  const auto& source = slist[from - 1];
  for (std::size_t s = from; s < slist.size(); ++s) {
    ZANTHO_ASSERT(slist[s].size() <= source.size());
    for (std::size_t i = 0; i < slist[s].size(); ++i) slist[s][i].assignElements(source[i]);
  }
}

void multislice_support::print_options() {
  if (!debug::prints(debug::listings)) return;
  std::cout << "Multislice Options:\n"
            << "  nslices    = " << msobj.nslices << "\n"
            << "  wavelength = " << double(msobj.wavelength) << "\n"
            << "  drow       = " << double(msobj.drow) << "\n"
            << "  dcol       = " << double(msobj.dcol) << "\n"
            << "  distances  =";
  for (fp_t d : msobj.dvec) std::cout << " " << double(d);
  std::cout << std::endl;
}

}  // namespace zantho
