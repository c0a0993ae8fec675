#pragma once

// The option registry: 28 named options with typed values, the command-line parser, the
// usage text, version and licence output and the option listings. Each option also says whether
// the HDF5 files keep it and in which form, so that the back ends take their lists from here.

#include <cstdint>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/types.h"

namespace zantho {

// The form of an option's value in an attribute of an HDF5 file.
enum class stored_form {
  none,               // no file keeps the option
  unsigned_number,    // a scalar unsigned 32-bit number
  real_number,        // a scalar fp_t
  propagator_number,  // the propagator's number (0 fft, 1 fresnel, 2 nearfield), a scalar unsigned 32-bit number
  distance_list,      // the multislice model's slice distances, a one-dimensional list of fp_t
};

// The group of an option in the listings, and which HDF5 files keep it.
struct option_role {
  bool is_reconstruction;
  bool completed_from_file;   // an initial-conditions attribute supplies it when it is not given
  bool recorded_in_solution;  // a solution records it as an attribute when it is given
};

// What the parser makes of a value text: whether the text begins with a value of the option's
// type, the characters that gave it (leading white space dropped), and whether nothing but white
// space follows them.
struct value_reading {
  bool read = false;
  std::string taken;
  bool whole = false;
};

// An option. `given` is set once the option received a value (from the command line, or
// derived from the input by a later stage).
class carg_t {
 public:
  carg_t(std::string option_name, option_role role, stored_form stored, const char* help)
      : name(std::move(option_name)),
        is_reconstruction(role.is_reconstruction),
        completed_from_file(role.completed_from_file),
        recorded_in_solution(role.recorded_in_solution),
        form(stored),
        help_text(help),
        id(next_id++) {}
  virtual ~carg_t() = default;
  virtual std::string svalue() const = 0;
  virtual std::string sdefault() const = 0;
  // Stores a value given as text; the first valid occurrence wins. False if the text holds
  // no valid value (nothing changes then).
  virtual bool parse(const char* text) = 0;
  // What parse would read from the text, whether the option is given or not.
  virtual value_reading read_text(const char* text) const = 0;

  std::string name;
  bool is_reconstruction;
  bool completed_from_file;
  bool recorded_in_solution;
  stored_form form;
  const char* help_text;
  bool given = false;
  int id;

  static int next_id;
};

template <typename T>
class arg_t : public carg_t {
 public:
  arg_t(std::string option_name, option_role role, stored_form stored, const char* help, T fallback)
      : carg_t(std::move(option_name), role, stored, help), value(fallback), default_value(fallback) {}
  std::string svalue() const override;
  std::string sdefault() const override;
  bool parse(const char* text) override;
  value_reading read_text(const char* text) const override;

  T value;
  T default_value;
};

extern template class arg_t<fp_t>;
extern template class arg_t<unsigned int>;
extern template class arg_t<unsigned long>;
extern template class arg_t<std::string>;

class Args {
 public:
  // Parses the command line into the registry. May end the program (help, version,
  // licence, usage errors).
  static void parse(int argc, char** argv);
  // The option of that name; a name that is no option is an assertion failure.
  static carg_t* arg(const char* name);
  [[noreturn]] static void usage(const char* message);
  [[noreturn]] static void print_version();
  [[noreturn]] static void print_license();
  static void print_information_options();
  static void print_reconstruction_options();
  // The reconstruction options in creation order: the order of their listing and of the
  // attributes of a solution.
  static const std::vector<carg_t*>& reconstruction_options();
  static void cleanup();

  static const char* progname;
  static const char* measurements_file;
  static const char* initial_conditions_file;
  static const char* solution_file;
  static std::uint64_t debug_flags;
};

// Typed access to an option's value: arg_value<unsigned int>("diffmap_iterations").
template <typename T>
T& arg_value(const char* name) {
  auto* a = dynamic_cast<arg_t<T>*>(Args::arg(name));
  ZANTHO_ASSERT(a != nullptr);
  return a->value;
}

}  // namespace zantho
