#pragma once

#include <cstdint>
#include <string>

namespace zantho {
namespace debug {

// The debug flags: bit n gates the diagnostics listed for it (bit 0 least significant).
std::uint64_t level();
void level(std::uint64_t mask);

inline bool bit(unsigned n) { return (level() >> n) & 1u; }

// A line of the timings (debug bit 6) on standard output: the label padded with blanks to 31
// characters, the value and the unit.
void timing_line(const std::string& label, double value, const char* unit);

}  // namespace debug
}  // namespace zantho
