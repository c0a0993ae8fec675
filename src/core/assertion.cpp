/*
 * Reports a failed check on standard error and aborts, flushing standard output first because
 * abort need not do so.
 */
#include "core/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace zantho {

void assertion_failed(const char* condition, const char* file, int line, const char* function) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zantho
