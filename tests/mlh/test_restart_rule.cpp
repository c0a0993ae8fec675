// The refinement's restart rule after an accepted step: insufficient progress restarts from the
// gradient direction, a third stall in a row stops the run, and progress between stalls starts
// the count afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mlh/max_likelihood.h"

using namespace zantho;

namespace {

const unsigned accepted = ml_accepted | ml_gradient;  // what an accepted line search returns

enum class next_step { go_on, restart, stop };

struct stall_sequence {
  const char* name;
  std::vector<bool> stalls;  // the progress test of the accepted iterations, in order
  std::vector<next_step> expected;
};

const stall_sequence sequences[] = {
    {"progress throughout", {false, false, false}, {next_step::go_on, next_step::go_on, next_step::go_on}},
    {"three stalls in a row", {true, true, true}, {next_step::restart, next_step::restart, next_step::stop}},
    {"stall, progress, stall, stall",
     {true, false, true, true},
     {next_step::restart, next_step::go_on, next_step::restart, next_step::restart}},
    {"two stalls, progress, two stalls, a third",
     {true, true, false, true, true, true},
     {next_step::restart, next_step::restart, next_step::go_on, next_step::restart, next_step::restart,
      next_step::stop}},
};

}  // namespace

// The count and the code that the iterations carry from one to the next, fed through the rule.
TEST(restart_rule, counts_the_restarts_in_a_row) {
  for (const stall_sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    std::uint32_t restarts = 0;
    std::uint32_t in_a_row = 0;
    for (std::size_t i = 0; i < s.stalls.size(); ++i) {
      SCOPED_TRACE("accepted iteration " + std::to_string(i));
      const restart_choice choice = restart_rule(s.stalls[i], restarts, accepted);
      in_a_row = s.stalls[i] ? in_a_row + 1 : 0;
      switch (s.expected[i]) {
        case next_step::go_on:
          EXPECT_FALSE(choice.stop);
          EXPECT_EQ(choice.restarts, 0u);
          EXPECT_EQ(choice.code, accepted);
          break;
        case next_step::restart:
          EXPECT_FALSE(choice.stop);
          EXPECT_EQ(choice.restarts, in_a_row);
          EXPECT_EQ(choice.code, accepted | ml_reset_direction);
          break;
        case next_step::stop:
          EXPECT_TRUE(choice.stop);
          EXPECT_EQ(choice.restarts, restarts);
          EXPECT_EQ(choice.code, accepted);
          break;
      }
      restarts = choice.restarts;
    }
  }
}

// The rule only adds the direction reset: the other bits of the code pass through.
TEST(restart_rule, keeps_the_other_bits_of_the_code) {
  for (const unsigned code : {unsigned(ml_accepted), accepted, accepted | ml_reset_step}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(restart_rule(true, 0, code).code, code | ml_reset_direction);
    EXPECT_EQ(restart_rule(false, 1, code).code, code);
  }
}
