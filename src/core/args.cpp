#include "core/args.h"

#include <getopt.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include "core/build_info.h"
#include "core/debug.h"
#include "core/mpi_iter.h"

namespace zantho {

int carg_t::next_id = 0;

const char* Args::progname = nullptr;
const char* Args::measurements_file = nullptr;
const char* Args::initial_conditions_file = nullptr;
const char* Args::solution_file = nullptr;
std::uint64_t Args::debug_flags = 0;

namespace {

// Parser values of the options that have no option object.
constexpr int opt_help = 1000;
constexpr int opt_version = 1001;
constexpr int opt_license = 1002;

std::map<std::string, carg_t*> option_map;
std::vector<std::unique_ptr<carg_t>> all_options;
std::vector<carg_t*> rec_options;
std::vector<carg_t*> inf_options;

// The form in which the files keep a number of type T.
template <typename T>
constexpr stored_form number_form() {
  if constexpr (std::is_same_v<T, unsigned int>)
    return stored_form::unsigned_number;
  else if constexpr (std::is_same_v<T, fp_t>)
    return stored_form::real_number;
  else
    return stored_form::none;
}

// An option that the files keep is stored as a number of its type unless `form` says otherwise;
// the files complete only scalar options.
template <typename T>
void add_option(const char* name, option_role role, T default_value, const char* help_text,
                stored_form form = number_form<T>()) {
  const bool kept = role.completed_from_file || role.recorded_in_solution;
  ZANTHO_ASSERT(!kept || (role.is_reconstruction && form != stored_form::none));
  ZANTHO_ASSERT(!role.completed_from_file || form != stored_form::distance_list);
  auto option = std::make_unique<arg_t<T>>(name, role, kept ? form : stored_form::none, help_text, default_value);
  carg_t* p = option.get();
  option_map.emplace(p->name, p);
  (role.is_reconstruction ? rec_options : inf_options).push_back(p);
  all_options.push_back(std::move(option));
}

// The 28 options; the order fixes the ids, the listings, the usage text and the order of the
// attributes of a solution.
void create_option_map() {
  using u32 = unsigned int;
  using u64 = unsigned long;
  // R: a reconstruction option that the initial conditions complete and a solution records;
  // R_recorded: one that a solution records only; R_unstored: one that no file keeps;
  // I: an information option.
  constexpr option_role R{true, true, true}, R_recorded{true, false, true}, R_unstored{true, false, false},
      I{false, false, false};
  add_option<u32>("diffmap_iterations", R, 300, "DM: number of iterations");
  add_option<u32>("max_mlh_iterations", R, 1000, "MLH: maximum number of iterations");
  add_option<u32>("probe_modes", R, 0, "number of probe modes (as present if 0)");
  add_option<u32>("object_modes", R, 0, "number of object modes (as present if 0)");
  add_option<u32>("dm_fixed_probe_iter", R, 1, "DM: number of initial iterations with fixed probe");
  add_option<fp_t>("mlh_stop_at", R, fp_t(0), "MLH: stop optimization at this error function value");
  add_option<fp_t>("pfft_relaxation", R, fp_t(0.2), "DM: relaxed fft projection factor");
  add_option<fp_t>("probe_regularization", R, fp_t(0.1), "DM: overlap projection probe regularization factor");
  add_option<fp_t>("probe_radius", R, fp_t(0),
                   "probe support radius, normalized to half of the smallest probe dimension; 0=full matrix");
  add_option<fp_t>("signal_radius", R, fp_t(0),
                   "MLH: probe fft support radius, normalized to half of the smallest probe dimension; 0=no support");
  add_option<fp_t>("signal_center_row", R, fp_t(0.5), "MLH: probe fft support center row, normalized to row dimension");
  add_option<fp_t>("signal_center_column", R, fp_t(0.5),
                   "MLH: probe fft support center column, normalized to column dimension");
  add_option<fp_t>("background_correction", R, fp_t(0), "MLH: background correction addend");
  add_option<fp_t>("wavelength", R, fp_t(0), "MS/Fresnel/Nearfield: wavelength of incident light");
  add_option<fp_t>("drow", R, fp_t(0),
                   "MS/Fresnel/Nearfield: real space discretization step between rows (dcol if absent)");
  add_option<fp_t>("dcol", R, fp_t(0),
                   "MS/Fresnel/Nearfield: real space discretization step between columns (drow if absent)");
  add_option<fp_t>("detector_distance", R, fp_t(0), "MS/Fresnel/Nearfield: distance to detector");
  add_option<std::string>("propagator", R, "fft", "propagator type: fft, fresnel, nearfield",
                          stored_form::propagator_number);
  add_option<std::string>("slice_distances", R_recorded, "-",
                          "MS: colon separated list (without whitespace) of slice distances",
                          stored_form::distance_list);
  add_option<u32>("num_slices", R_unstored, 0, "MS: number of slices; 0=as present or implied by distances");
  add_option<u32>("mlh_distopt_interval", R, 0,
                  "MS: interval for optimizing the slice distances in maximum likelihood; 0=never");
  add_option<u32>("mlh_distadj_interval", R, 0,
                  "MS: interval for adjusting the slice distances in maximum likelihood; 0=forever");
  add_option<fp_t>("probe_normalization", R, fp_t(0),
                   "DM: probe magnitude normalization interval in percent (0 for no normalization)");
  add_option<u32>("feedback_interval", I, 0, "error function value feedback interval; 0=none");
  add_option<u64>("debug_flags", I, 0, "debug output flags");
  add_option<u32>("verbose", I, 0, "verbose output: 0=never, 1=at feedback calculation, 2=every iteration");
  add_option<u32>("compress", I, 5, "HDF5: solution file compression level; 0=none, 9=highest");
  add_option<std::string>("address", I, "", "TCP: tcp:ip:port address of MATLAB process (empty string: no tcp input)");
  ZANTHO_ASSERT((int)option_map.size() == zantho::carg_t::next_id);
  ZANTHO_ASSERT((int)all_options.size() == zantho::carg_t::next_id);
}

// Long-option table for getopt_long: one entry per option (value = id), then help, version,
// licence and the terminating empty entry.
std::vector<option> long_option_table() {
  const std::size_t sz = all_options.size();
  std::vector<option> table(sz + 4);
  int i = 0;
  for (const auto& arg : all_options) {
    ZANTHO_ASSERT(arg->id == i);
    ZANTHO_ASSERT(i <= 1000);
    table[i] = {arg->name.c_str(), required_argument, nullptr, arg->id};
    ++i;
  }
  table[i++] = {"help", no_argument, nullptr, opt_help};
  table[i++] = {"version", no_argument, nullptr, opt_version};
  table[i++] = {"license", no_argument, nullptr, opt_license};
  table[i++] = {nullptr, 0, nullptr, 0};
  ZANTHO_ASSERT(i == (int)sz + 4);
  return table;
}

void print_option_help(std::ostream& os, const carg_t& arg) {
  os << "       " << std::left << std::setw(25) << arg.name << arg.help_text << " (default: " << arg.sdefault() << ")"
     << '\n';
}

void print_listing(const char* heading, const std::vector<carg_t*>& options) {
  std::cout << heading << '\n';
  for (const carg_t* arg : options)
    std::cout << "  " << std::left << std::setw(25) << arg->name << "= " << arg->svalue() << std::endl;
}


// Every process ends here after help, version, licence or a usage error: the process layer
// is finalised first so that the launcher sees an orderly end.
[[noreturn]] void end_program(int status) {
  std::cout.flush();
  std::cerr.flush();
#ifdef USE_MPI
  MPI_Barrier(mpi_iter::mpi_com());
#endif
  mpi_iter::finalize();
  std::exit(status);
}

// The text form of a value; reals are written as double with six significant digits, so the
// single-precision 0.2 shows as 0.2.
template <typename T>
std::string text_of(const T& v) {
  std::ostringstream os;
  if constexpr (std::is_floating_point_v<T>)
    os << static_cast<double>(v);
  else
    os << v;
  return os.str();
}

// The white space that the stream extraction skips.
constexpr const char* white_space = " \t\n\v\f\r";

// Whether the text, after leading white space, starts with a minus sign.
bool starts_negative(const std::string& text) {
  const std::size_t first = text.find_first_not_of(white_space);
  return first != std::string::npos && text[first] == '-';
}

// A value of type T read from the start of a text with the standard stream extraction, and
// what it took of the text.
template <typename T>
struct extraction {
  T value{};
  value_reading reading;
};

template <typename T>
extraction<T> extract(const char* text) {
  extraction<T> x;
  const std::string s = text ? text : "";
  std::istringstream is(s);
  if (!(is >> x.value)) return x;
  // The standard extraction wraps a negative number around for an unsigned type; such a value
  // is as invalid as one outside the type's range (minus zero is zero).
  if constexpr (std::is_unsigned_v<T>)
    if (x.value != 0 && starts_negative(s)) return x;
  const std::size_t end = is.eof() ? s.size() : std::size_t(is.tellg());
  const std::size_t first = s.find_first_not_of(white_space);
  x.reading.read = true;
  x.reading.taken = s.substr(first, end - first);
  x.reading.whole = s.find_first_not_of(white_space, end) == std::string::npos;
  return x;
}

// One line on standard error (rank 0) when the parser does not use a value text whole: the
// value it read from the start of the text, or that it read none, so that the option stays as
// it was (at its default, which the input files may still complete). An empty text for an
// option whose value is the empty text (the address in file mode) says what the option keeps
// and gives no warning.
void warn_unless_used_whole(const carg_t& arg, const char* text) {
  const std::string written = text ? text : "";
  const value_reading r = arg.read_text(text);
  if (r.whole) return;
  if (!r.read && written.find_first_not_of(white_space) == std::string::npos && arg.svalue().empty()) return;
  if (mpi_iter::rank() != 0) return;
  std::string line = "Warning: option " + arg.name + ": value \"" + written + "\" ";
  if (r.read)
    line += "read as " + r.taken;
  else
    line += std::string("not read; the option keeps its ") + (arg.given ? "earlier value" : "default");
  // One write, so that the lines of other processes or a launcher cannot land inside it.
  std::cerr << (line + "\n") << std::flush;
}

// An option's value text on the command line: the warning, then the option's own rules.
void take_value(carg_t& arg, const char* text) {
  warn_unless_used_whole(arg, text);
  arg.parse(text);
}

}  // namespace

template <typename T>
std::string arg_t<T>::svalue() const {
  return text_of(value);
}

template <typename T>
std::string arg_t<T>::sdefault() const {
  return text_of(default_value);
}

template <typename T>
bool arg_t<T>::parse(const char* text) {
  const extraction<T> x = extract<T>(text);
  if (!x.reading.read) return false;
  if (given) return true;
  value = x.value;
  given = true;
  return true;
}

template <typename T>
value_reading arg_t<T>::read_text(const char* text) const {
  return extract<T>(text).reading;
}

template class arg_t<fp_t>;
template class arg_t<unsigned int>;
template class arg_t<unsigned long>;
template class arg_t<std::string>;

void Args::parse(int argc, char** argv) {
  std::cout.setf(std::ios::left, std::ios::adjustfield);
  std::cerr.setf(std::ios::left, std::ios::adjustfield);
  create_option_map();
  progname = argv[0];
  measurements_file = initial_conditions_file = solution_file = nullptr;

  {
    const std::vector<option> table = long_option_table();
    opterr = 0;
    optind = 0;  // full re-initialisation of the parser's state
    for (;;) {
      // No short options; the leading ':' tells a missing value apart from an unknown name.
      const int c = getopt_long(argc, argv, ":", table.data(), nullptr);
      if (c == -1) break;
      if (c >= 0 && c < carg_t::next_id)
        take_value(*all_options[c], optarg);
      else if (c == opt_help)
        usage(nullptr);
      else if (c == opt_version)
        print_version();
      else if (c == opt_license)
        print_license();
      else if (c == '?')
        usage("Unknown option error!");
      else if (c == ':')
        usage("Missing options value error!");
      else
        usage("Internal - unknown getopt_long return value!");
    }
  }

  int next = optind;
  const bool file_mode = arg_value<std::string>("address").empty();
  if (file_mode) {
    if (argc - next < 2) usage("Missing program arguments!");
    measurements_file = argv[next++];
    initial_conditions_file = argv[next++];
  }
  if (next < argc) solution_file = argv[next++];
  if (next < argc) usage("Too many program arguments!");

  debug_flags = arg_value<unsigned long>("debug_flags");
  debug::level(debug_flags);

  if (debug::prints(debug::listings)) {
    std::cout << "Command line arguments\n" << "Arguments:\n";
    if (file_mode) {
      std::cout << "  measurements_file        = " << measurements_file << "\n"
                << "  initial_conditions_file  = " << initial_conditions_file << "\n"
                << "  solution_file            = " << (solution_file ? solution_file : "none") << std::endl;
    }
    print_information_options();
    print_reconstruction_options();
  }
}

carg_t* Args::arg(const char* name) {
  ZANTHO_ASSERT(option_map.count(name) == 1u);
  return option_map.find(name)->second;
}

void Args::usage(const char* message) {
  if (mpi_iter::rank() == 0) {
    std::ostream& os = message ? std::cerr : std::cout;
    if (message) os << "Error: " << message << '\n';
    os << "Usage: " << progname << " [options] <measurement> <initial conditions>[:<group>] [<solution>[:<group>]]\n"
       << "       " << progname << " [options] --address=tcp:<ip>:<port> [<solution>[:<group>]]\n"
       << "\n"
       << "   All positional arguments refer to hdf5 files. For the initial conditions and the solution file,\n"
       << "   an hdf5 data location group can be specified, separated by : from the file name (use\n"
       << "   :: to specify : in the filename, for the group use \\ as an escape character).\n"
       << "\n"
       << "   Please note that also boolean options must be given an appropriate value (0 or 1).\n"
       << "\n"
       << "   Information Options:\n"
       << "       help                     print this help output\n"
       << "       version                  print version and compilation info\n"
       << "       license                  print program license\n";
    for (const carg_t* arg : inf_options) print_option_help(os, *arg);
    os << "   Reconstruction Options:\n";
    for (const carg_t* arg : rec_options) print_option_help(os, *arg);
    os.flush();
  }
  end_program(message ? 1 : 0);
}

// Version and licence are printed once per run (by rank 0), and the process layer is
// finalised before the orderly exit, so a launcher of several processes reports success.
void Args::print_version() {
  if (mpi_iter::rank() == 0) {
    std::cout << "(Version) " << VERSION_INFO << '\n'
              << "(Compiler) " << CVERSION_INFO << '\n'
              << "(Options) " << COPTIONS_INFO << '\n'
              << "(Linkage) " << LOPTIONS_INFO << std::endl;
  }
  end_program(0);
}

void Args::print_license() {
  if (mpi_iter::rank() == 0) std::cout << LICENSE_INFO << std::endl;
  end_program(0);
}

void Args::print_information_options() { print_listing("Information Options:", inf_options); }

void Args::print_reconstruction_options() { print_listing("Reconstruction Options:", rec_options); }

const std::vector<carg_t*>& Args::reconstruction_options() { return rec_options; }

void Args::cleanup() {
  option_map.clear();
  rec_options.clear();
  inf_options.clear();
  all_options.clear();
  carg_t::next_id = 0;
}

}  // namespace zantho
