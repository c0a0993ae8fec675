/*
 * Builds an argument vector in static storage and passes it to the option parser. parse_options
 * appends the file names and goes through parse_command_line, which empties the registry first, so
 * no option carries over from an earlier call.
 */
#include "support/parsed_options.h"

#include "core/args.h"
#include "core/debug.h"

namespace zantho_test {
namespace {
// The registry keeps pointers into the argument vector (file names), so it lives here.
std::vector<std::string> storage;
std::vector<char*> argv;
}  // namespace

void parse_command_line(const std::vector<std::string>& args) {
  reset_options();
  storage = {"zantho"};
  storage.insert(storage.end(), args.begin(), args.end());
  argv.clear();
  // Pointers are taken once storage is complete, because growing it could move the strings.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  zantho::Args::parse(static_cast<int>(storage.size()), argv.data());
}

void parse_options(const std::vector<std::string>& options, const std::string& solution_file) {
  std::vector<std::string> args = options;
  args.push_back("measurements.h5");
  args.push_back("initial.h5");
  if (!solution_file.empty()) args.push_back(solution_file);
  parse_command_line(args);
}

void reset_options() {
  zantho::Args::cleanup();
  zantho::debug::level(0);
}

}  // namespace zantho_test
