#pragma once

// Internal consistency checks. They stay active in every build type and never depend on
// NDEBUG: a failed check names source file, line and condition on standard error and aborts.

namespace zantho {
[[noreturn]] void assertion_failed(const char* condition, const char* file, int line, const char* function);
}  // namespace zantho

#define ZANTHO_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::zantho::assertion_failed(#condition, __FILE__, __LINE__, __func__))
