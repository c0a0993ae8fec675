/*
 * Supplies the expected command-line texts for the tests and a counter for searching captured
 * output. The usage text is spelled out here and completed with the path of the binary under test,
 * while the licence text is read from the source tree at run time through the same reader that
 * serves other source files. The functions share no state, so they can be called in any order.
 */
#include "support/cli_texts.h"

#include <fstream>
#include <sstream>

namespace zantho_test {

// The option list is a hand-kept copy, so a changed option, default or column width in the
// program's help has to be repeated here character for character. ZANTHO_BINARY must be defined by
// the build as a string.
std::string usage_text() {
  const std::string p = ZANTHO_BINARY;
  // The chain starts from a std::string, so each + appends to it. Neighbouring literals without a
  // + are joined by the compiler: a description split over two source lines is still one printed
  // line, and only \n ends it.
  return "Usage: " + p + " [options] <measurement> <initial conditions>[:<group>] [<solution>[:<group>]]\n" +
         "       " + p + " [options] --address=tcp:<ip>:<port> [<solution>[:<group>]]\n" +
         "\n"
         "   All positional arguments refer to hdf5 files. For the initial conditions and the solution file,\n"
         "   an hdf5 data location group can be specified, separated by : from the file name (use\n"
         "   :: to specify : in the filename, for the group use \\ as an escape character).\n"
         "\n"
         "   Please note that also boolean options must be given an appropriate value (0 or 1).\n"
         "\n"
         "   Information Options:\n"
         "       help                     print this help output\n"
         "       version                  print version and compilation info\n"
         "       license                  print program license\n"
         "       feedback_interval        error function value feedback interval; 0=none (default: 0)\n"
         "       debug_flags              debug output flags (default: 0)\n"
         "       verbose                  verbose output: 0=never, 1=at feedback calculation, 2=every iteration "
         "(default: 0)\n"
         "       compress                 HDF5: solution file compression level; 0=none, 9=highest (default: 5)\n"
         "       address                  TCP: tcp:ip:port address of MATLAB process (empty string: no tcp input) "
         "(default: )\n"
         "   Reconstruction Options:\n"
         "       diffmap_iterations       DM: number of iterations (default: 300)\n"
         "       max_mlh_iterations       MLH: maximum number of iterations (default: 1000)\n"
         "       probe_modes              number of probe modes (as present if 0) (default: 0)\n"
         "       object_modes             number of object modes (as present if 0) (default: 0)\n"
         "       dm_fixed_probe_iter      DM: number of initial iterations with fixed probe (default: 1)\n"
         "       mlh_stop_at              MLH: stop optimization at this error function value (default: 0)\n"
         "       pfft_relaxation          DM: relaxed fft projection factor (default: 0.2)\n"
         "       probe_regularization     DM: overlap projection probe regularization factor (default: 0.1)\n"
         "       probe_radius             probe support radius, normalized to half of the smallest probe dimension; "
         "0=full matrix (default: 0)\n"
         "       signal_radius            MLH: probe fft support radius, normalized to half of the smallest probe "
         "dimension; 0=no support (default: 0)\n"
         "       signal_center_row        MLH: probe fft support center row, normalized to row dimension (default: "
         "0.5)\n"
         "       signal_center_column     MLH: probe fft support center column, normalized to column dimension "
         "(default: 0.5)\n"
         "       background_correction    MLH: background correction addend (default: 0)\n"
         "       wavelength               MS/Fresnel/Nearfield: wavelength of incident light (default: 0)\n"
         "       drow                     MS/Fresnel/Nearfield: real space discretization step between rows (dcol "
         "if absent) (default: 0)\n"
         "       dcol                     MS/Fresnel/Nearfield: real space discretization step between columns "
         "(drow if absent) (default: 0)\n"
         "       detector_distance        MS/Fresnel/Nearfield: distance to detector (default: 0)\n"
         "       propagator               propagator type: fft, fresnel, nearfield (default: fft)\n"
         "       slice_distances          MS: colon separated list (without whitespace) of slice distances "
         "(default: -)\n"
         "       num_slices               MS: number of slices; 0=as present or implied by distances (default: 0)\n"
         "       mlh_distopt_interval     MS: interval for optimizing the slice distances in maximum likelihood; "
         "0=never (default: 0)\n"
         "       mlh_distadj_interval     MS: interval for adjusting the slice distances in maximum likelihood; "
         "0=forever (default: 0)\n"
         "       probe_normalization      DM: probe magnitude normalization interval in percent (0 for no "
         "normalization) (default: 0)\n";
}

// Follows the LICENSE file without a second copy to maintain; if that file cannot be read, the
// expected text is empty.
std::string license_text() { return source_file_text("LICENSE"); }

// The path is taken relative to ZANTHO_SOURCE_DIR, whatever the working directory of the test.
std::string source_file_text(const std::string& relative_path) {
  std::ifstream in(std::string(ZANTHO_SOURCE_DIR) + "/" + relative_path);
  std::ostringstream s;
  // Copies the whole stream buffer, line ends included. A file that did not open inserts nothing,
  // so a missing file and an empty one give the same result.
  s << in.rdbuf();
  return s.str();
}

// An empty `what` matches at each position and at the end, so it gives text.size() + 1, for
// instance 3 for "ab".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last match, not behind it, which is what counts
  // overlaps: "aa" in "aaa" is found at 0 and 1 and gives 2.
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace zantho_test
