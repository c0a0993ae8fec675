/*
 * Sets the limit of a memory budget, sizes the data counted against it and words the error when
 * the sum passes it. The add methods form the running sum and call refuse only once it exceeds the
 * limit, so the texts are built just for a failure. probe_text and object_text return the middle
 * of a sentence: the source goes before it and refuse appends the end.
 */
#include "core/memory_budget.h"

#include <limits>

#include "core/machine_memory.h"
#include "core/types.h"
#include "core/zantho_exception.h"

namespace zantho {

memory_budget::memory_budget(int processes) : holders(processes) {
  // The limit saturates: a product that wrapped round to a small number would refuse data that
  // fits.
  if (__builtin_mul_overflow(machine_memory(), std::uint64_t(processes), &memory))
    memory = std::numeric_limits<std::uint64_t>::max();
}

void memory_budget::refuse(const std::string& what) const {
  throw zantho_exception(what + " need more than the " + std::to_string(memory) +
                         " bytes of memory (physical and swap) of " + std::to_string(holders) +
                         (holders == 1 ? " process" : " processes"));
}

namespace {

// "1 mode", "2 modes".
std::string count_of(std::uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string size_text(index_t rows, index_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

}  // namespace

// The first factor is already long double, so the whole product is formed in floating point and
// huge declared sizes cannot wrap.
long double memory_budget::frames_bytes(index_t rows, index_t cols, std::uint64_t frames) {
  return static_cast<long double>(rows) * cols * frames * sizeof(complex_t);
}

std::string memory_budget::probe_text(const probe_info& probe) {
  return " gives a probe of " + size_text(probe.nrows, probe.ncols) + " pixels and " + count_of(probe.nmodes, "mode") +
         ": the probes up to it";
}

std::string memory_budget::object_text(const overlap_group& object) {
  return " gives an object of " + size_text(object.nrows, object.ncols) + " pixels, " +
         count_of(object.nmodes, "mode") + " and " + count_of(object.nslices, "slice") + ": the objects up to it";
}

}  // namespace zantho
