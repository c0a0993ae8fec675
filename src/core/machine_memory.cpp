/*
 * Multiplies the sum of memory and swap units by the unit size; a failed query and a product
 * beyond 64 bits both count as unknown.
 */
#include "core/machine_memory.h"

#include <sys/sysinfo.h>

#include <limits>

namespace zantho {

std::uint64_t machine_memory() {
  constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
  struct sysinfo info;
  if (sysinfo(&info) != 0) return unknown;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(std::uint64_t(info.totalram) + info.totalswap, std::uint64_t(info.mem_unit), &bytes))
    return unknown;
  return bytes;
}

}  // namespace zantho
