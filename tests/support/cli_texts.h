#pragma once

// Texts that the program prints on its command line, as the tests expect them.

#include <cstddef>
#include <string>

namespace zantho_test {

// The usage text of the zantho binary of this build (program path included).
std::string usage_text();
// The licence text that --license prints (without its final line end).
std::string license_text();
// A file of the source tree (README.md, docs/design.md, ...), whole; empty if it cannot be read.
std::string source_file_text(const std::string& relative_path);
// Number of (possibly overlapping) occurrences of what in text.
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace zantho_test
