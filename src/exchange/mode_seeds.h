#pragma once

// Seeds of the generated probe and object modes. They depend on the run's seed and on which
// mode list a mode belongs to (one probe, or one slice of one object), never on the process
// layout: rank 0 picks the run's seed and every process uses it, and each mode list draws from
// its own sequence, over the whole mode, whatever rows of it a process holds.

#include <cstdint>

namespace zantho {

// Rank 0's wall-clock seed, known to every process afterwards (collective).
std::uint64_t shared_mode_seed();

// Mode-list numbers: probes first, then every slice of every object (at most 128 slices).
inline std::uint64_t probe_mode_list(std::uint64_t probe) { return probe; }
inline std::uint64_t object_mode_list(std::uint64_t nprobes, std::uint64_t object, std::uint64_t slice) {
  return nprobes + object * 128 + slice;
}

// The seed of one mode list; distinct lists get distinct low 32 bits, which are the bits the
// 48-bit generator takes from its seed.
inline std::uint64_t mode_list_seed(std::uint64_t run_seed, std::uint64_t list) {
  return run_seed + (list + 1) * 0x9E3779B97F4A7C15ull;
}

}  // namespace zantho
