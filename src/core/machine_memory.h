#pragma once

// The memory of this machine: the most that one process could ever hold.

#include <cstdint>

namespace zantho {

// Physical memory and swap of this machine together, in bytes, as the system reports them; the
// largest std::uint64_t when the system does not tell, so that nothing is refused on its word.
std::uint64_t machine_memory();

}  // namespace zantho
