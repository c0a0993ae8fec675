#include "core/debug.h"

namespace zantho {
namespace debug {
namespace {
std::uint64_t debug_level = 0;
}

std::uint64_t level() { return debug_level; }
void level(std::uint64_t mask) { debug_level = mask; }

}  // namespace debug
}  // namespace zantho
