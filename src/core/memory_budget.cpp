#include "core/memory_budget.h"

#include <limits>

#include "core/machine_memory.h"
#include "core/zantho_exception.h"

namespace zantho {

memory_budget::memory_budget(int processes) : holders(processes) {
  if (__builtin_mul_overflow(machine_memory(), std::uint64_t(processes), &memory))
    memory = std::numeric_limits<std::uint64_t>::max();
}

void memory_budget::refuse(const std::string& what) const {
  throw zantho_exception(what + " need more than the " + std::to_string(memory) +
                         " bytes of memory (physical and swap) of " + std::to_string(holders) +
                         (holders == 1 ? " process" : " processes"));
}

}  // namespace zantho
