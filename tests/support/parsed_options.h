#pragma once

// The option registry filled from a command line in process, for tests of code that reads
// options: parse_options({"--wavelength=1e-10", ...}) parses "zantho", the options and two
// file names (and a solution file name when one is given); reset_options() empties the registry
// and clears the debug mask again; parse_command_line(args) parses "zantho" and args as they are.

#include <string>
#include <vector>

namespace zantho_test {

void parse_command_line(const std::vector<std::string>& args);
void parse_options(const std::vector<std::string>& options, const std::string& solution_file = "");
void reset_options();

}  // namespace zantho_test
