#pragma once

#include <cstdint>

namespace zantho {
namespace debug {

// The debug flags: bit n gates the diagnostics listed for it (bit 0 least significant).
std::uint64_t level();
void level(std::uint64_t mask);

inline bool bit(unsigned n) { return (level() >> n) & 1u; }

}  // namespace debug
}  // namespace zantho
