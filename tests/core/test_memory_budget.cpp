// The memory that declared sizes may take: this machine's physical memory and swap for each
// holder, and the refusal of a sum beyond it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/machine_memory.h"
#include "core/memory_budget.h"
#include "support/failure_message.h"

using namespace zantho;
using zantho_test::message_of;

TEST(memory_budget, the_machine_memory_holds_at_least_the_physical_memory) {
  const std::uint64_t physical = std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGESIZE));
  // Swap counts too, so the total may exceed the physical pages but not fall below them.
  EXPECT_GE(machine_memory(), physical);
  EXPECT_LT(machine_memory(), std::numeric_limits<std::uint64_t>::max());  // the system tells here
}

TEST(memory_budget, sums_up_to_the_memory_of_the_holders_pass_one_byte_more_is_refused) {
  const long double machine = machine_memory();
  const struct {
    int holders;
    const char* processes;
  } cases[] = {{1, "1 process"}, {3, "3 processes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holders);
    memory_budget budget(c.holders);
    EXPECT_EQ(budget.size(), machine_memory() * std::uint64_t(c.holders));
    // The first two sums add up to exactly machine * holders and pass, the second being 0 for one
    // holder; the single byte after them is refused. The text comes from a callable asked on
    // refusal, so "never asked" in the message would mean that the limit struck too early.
    const std::string message = message_of([&] {
      budget.add(machine, [] { return std::string("never asked"); });
      budget.add(machine * (c.holders - 1), [] { return std::string("never asked"); });
      budget.add(1, [] { return std::string("The frames up to dataset /d"); });
    });
    // The message gives the limit for all holders together, not the share of one.
    EXPECT_EQ(message, "The frames up to dataset /d need more than the " + std::to_string(budget.size()) +
                           " bytes of memory (physical and swap) of " + c.processes);
  }
}
