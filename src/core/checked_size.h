#pragma once

#include <cstdint>
#include <string>

#include "core/zantho_exception.h"

namespace zantho {

// Size arithmetic on factors that come from files or the peer: a result that does not fit
// in 64 bits is refused instead of wrapping into a too-small buffer.
inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what = "size") {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw zantho_exception(std::string(what) + " overflows 64 bits");
  return r;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* what = "size") {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw zantho_exception(std::string(what) + " overflows 64 bits");
  return r;
}

// Whether the window [pos, pos + len) lies inside [0, total), without wrapping.
inline bool window_inside(std::uint64_t pos, std::uint64_t len, std::uint64_t total) {
  return len <= total && pos <= total - len;
}

}  // namespace zantho
