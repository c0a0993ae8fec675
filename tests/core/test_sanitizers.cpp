// The sanitizer build's test settings: a lost heap block, undefined behaviour and a read of
// freed memory each end a test program with the sanitizer's report and the status that fails the
// test. The programs that the tests start inherit the same settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#ifdef ZANTHO_SANITIZER_STATUS
namespace {

void* volatile newest_block = nullptr;

// Loses every pointer to a hundred heap blocks, then ends the program normally (a stale copy
// of the last pointers on the stack cannot hide them all).
[[noreturn]] void leak_and_exit() {
  for (int i = 0; i < 100; ++i) newest_block = std::malloc(48);
  newest_block = nullptr;
  std::exit(0);
}

// A signed overflow, then a normal end.
[[noreturn]] void overflow_and_exit() {
  volatile int largest = std::numeric_limits<int>::max();
  std::printf("%d\n", largest + 1);
  std::exit(0);
}

// A read of a freed heap block, then a normal end.
[[noreturn]] void use_after_free_and_exit() {
  int* volatile block = new int[4]();
  delete[] block;
  std::printf("%d\n", block[0]);
  std::exit(0);
}

}  // namespace
#endif

TEST(sanitizers, every_finding_ends_the_program_with_the_status_that_fails_a_test) {
#ifdef ZANTHO_SANITIZER_STATUS
  const auto stopped = testing::ExitedWithCode(ZANTHO_SANITIZER_STATUS);
  EXPECT_EXIT(leak_and_exit(), stopped, "LeakSanitizer: detected memory leaks");
  EXPECT_EXIT(overflow_and_exit(), stopped, "runtime error: signed integer overflow");
  EXPECT_EXIT(use_after_free_and_exit(), stopped, "AddressSanitizer: heap-use-after-free");
#else
  GTEST_SKIP() << "built without the sanitizers";
#endif
}
