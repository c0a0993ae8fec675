#include "support/parsed_options.h"

#include "core/args.h"
#include "core/debug.h"

namespace zantho_test {
namespace {
// The registry keeps pointers into the argument vector (file names), so it lives here.
std::vector<std::string> storage;
std::vector<char*> argv;
}  // namespace

void parse_options(const std::vector<std::string>& options, const std::string& solution_file) {
  reset_options();
  storage = {"zantho"};
  storage.insert(storage.end(), options.begin(), options.end());
  storage.push_back("measurements.h5");
  storage.push_back("initial.h5");
  if (!solution_file.empty()) storage.push_back(solution_file);
  argv.clear();
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  zantho::Args::parse(static_cast<int>(storage.size()), argv.data());
}

void reset_options() {
  zantho::Args::cleanup();
  zantho::debug::level(0);
}

}  // namespace zantho_test
