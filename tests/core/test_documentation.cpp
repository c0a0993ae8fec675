// The README and docs/design.md against the code: the debug bits the README lists carry the
// numbers and values that core/debug.h gives them, every debug mask it shows selects only bits
// that gate something, every option it names is an option of the program, the refinement's
// progress symbols it explains are those the refinement writes, the arithmetic it names is the
// code's, and every source file either page names exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/debug.h"
#include "support/cli_texts.h"

using namespace zantho;

namespace {

// Every named bit of debug::bit_id.
const std::map<std::string, debug::bit_id> bits = {
    {"object_probe_updates", debug::object_probe_updates},
    {"progress", debug::progress},
    {"timings", debug::timings},
    {"hdf5_traffic", debug::hdf5_traffic},
    {"listings", debug::listings},
    {"mpi_thread_level", debug::mpi_thread_level},
    {"refinement_trace", debug::refinement_trace},
    {"refinement_progress", debug::refinement_progress},
    {"detector_layout", debug::detector_layout},
    {"feedback", debug::feedback},
    {"keep_hdf5_errors", debug::keep_hdf5_errors},
    {"modes", debug::modes},
    {"reduction_layout", debug::reduction_layout},
    {"numa_placement", debug::numa_placement},
    {"data_layout", debug::data_layout},
    {"scan_positions", debug::scan_positions},
    {"mpi_stripes", debug::mpi_stripes},
    {"object_slices", debug::object_slices},
    {"core_dumps", debug::core_dumps},
    {"slice_distances", debug::slice_distances},
    {"support_masks", debug::support_masks},
    {"tcp_traffic", debug::tcp_traffic},
    {"probe_normalization", debug::probe_normalization},
};

const std::string readme = zantho_test::source_file_text("README.md");

}  // namespace

TEST(documentation, readme_debug_bit_table_matches_the_code) {
  ASSERT_FALSE(readme.empty());
  // A row: | bit | value for --debug_flags | `name` | what it prints |
  const std::regex row(R"(\n\| (\d+) \| (\d+) \| `([a-z_0-9]+)` \|)");
  std::map<std::string, int> listed;
  for (std::sregex_iterator m(readme.begin(), readme.end(), row), end; m != end; ++m) {
    const std::string name = (*m)[3];
    const unsigned bit = unsigned(std::stoul((*m)[1]));
    const std::uint64_t value = std::stoull((*m)[2]);
    const auto named = bits.find(name);
    ASSERT_NE(named, bits.end()) << "README.md names a debug bit that core/debug.h lacks: " << name;
    EXPECT_EQ(bit, unsigned(named->second)) << name;
    EXPECT_EQ(value, std::uint64_t(1) << named->second) << name;
    ++listed[name];
  }
  // The bits a user needs to follow a run are there, once each.
  for (const char* name : {"progress", "timings", "listings", "refinement_trace", "refinement_progress", "feedback",
                           "numa_placement"})
    EXPECT_EQ(listed[name], 1) << name;
}

TEST(documentation, readme_debug_masks_select_only_bits_that_gate_something) {
  const std::regex mask(R"(--debug_flags=(\d+))");
  int masks = 0;
  for (const char* name : {"README.md", "scripts/example.sh"}) {
    const std::string text = zantho_test::source_file_text(name);
    ASSERT_FALSE(text.empty()) << name;
    for (std::sregex_iterator m(text.begin(), text.end(), mask), end; m != end; ++m, ++masks) {
      std::uint64_t rest = std::stoull((*m)[1]);
      EXPECT_NE(rest, 0u) << name;
      for (const auto& named : bits) rest &= ~(std::uint64_t(1) << named.second);
      EXPECT_EQ(rest, 0u) << name << ": " << m->str() << " sets bits that gate nothing";
    }
  }
  EXPECT_GE(masks, 2);
}

TEST(documentation, readme_names_only_options_of_the_program) {
  // zantho's options are the names with an underscore, and these; zantho_scan's, mpirun's and
  // cmake's are written with hyphens.
  const std::regex option(R"(--([a-z]+_[a-z_]+|verbose|propagator|wavelength|drow|dcol|compress|address)\b)");
  const std::string usage = zantho_test::usage_text();
  int options = 0;
  for (std::sregex_iterator m(readme.begin(), readme.end(), option), end; m != end; ++m, ++options)
    EXPECT_NE(usage.find("       " + (*m)[1].str() + " "), std::string::npos)
        << "README.md names --" << (*m)[1] << ", which zantho does not know";
  EXPECT_GE(options, 10);
}

TEST(documentation, readme_explains_every_progress_symbol_of_the_refinement) {
  // The symbols of debug bit 11: ml::symbol("#") and the like in the refinement's sources.
  std::set<std::string> written;
  const std::regex call(R"re(ml::symbol\("(.)"\))re");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ZANTHO_SOURCE_DIR) + "/src/mlh")) {
    const std::string text = zantho_test::source_file_text("src/mlh/" + entry.path().filename().string());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) written.insert((*m)[1]);
  }
  EXPECT_GE(written.size(), 9u);
  // A row of the README's table: | `#` | what happened | whether the refinement goes on |
  std::set<std::string> explained;
  const std::regex row(R"(\n\| `\\?(.)` \| [^|\n]+ \| (goes on|stops) \|)");
  for (std::sregex_iterator m(readme.begin(), readme.end(), row), end; m != end; ++m) explained.insert((*m)[1]);
  EXPECT_EQ(explained, written);
}

TEST(documentation, readme_names_the_arithmetic_the_code_uses) {
  // A statement of the README (whitespace and line ends as one space) and the code that makes
  // it true: when the code changes, the README's explanation must change with it.
  struct statement {
    const char* readme_text;
    const char* source;
    const char* code;
  };
  const statement statements[] = {
      // Why runs at one thread may differ ("Repeatability").
      {"The transform plans are chosen by measurement", "src/engine/fft_descriptor.cpp", "FFTW_MEASURE"},
      // What float costs ("Choosing the precision").
      {"its fast kernels use the processor's 12-bit reciprocal estimates", "src/engine/magnitude_kernel.h",
       "_mm256_rcp_ps"},
  };
  const std::string text = std::regex_replace(readme, std::regex(R"(\s+)"), " ");
  for (const statement& s : statements) {
    EXPECT_NE(text.find(s.readme_text), std::string::npos) << "README.md lacks: " << s.readme_text;
    EXPECT_NE(zantho_test::source_file_text(s.source).find(s.code), std::string::npos)
        << s.source << " no longer uses " << s.code << ", which README.md explains: " << s.readme_text;
  }
}

TEST(documentation, names_only_files_that_exist) {
  // `core/args.cpp` (below src/) or `tests/support/cli_texts.cpp` (below the top); patterns
  // such as `mlh/ml_*.cpp` are not names.
  const std::regex file("`([A-Za-z0-9_/.-]+\\.(?:cpp|h|sh|md|txt))`");
  int files = 0;
  for (const char* page : {"README.md", "docs/design.md"}) {
    const std::string text = zantho_test::source_file_text(page);
    ASSERT_FALSE(text.empty()) << page;
    for (std::sregex_iterator m(text.begin(), text.end(), file), end; m != end; ++m, ++files) {
      const std::string name = (*m)[1];
      const std::string top = std::string(ZANTHO_SOURCE_DIR) + "/";
      EXPECT_TRUE(std::ifstream(top + name).good() || std::ifstream(top + "src/" + name).good())
          << page << " names " << name << ", which does not exist";
    }
  }
  EXPECT_GE(files, 30);
}
