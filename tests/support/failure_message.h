#pragma once

// The text a failing call reports, for tests of failure messages.

#include <functional>
#include <string>

namespace zantho_test {

// The message of the zantho_exception that f throws, or "" when it returns.
std::string message_of(const std::function<void()>& f);

}  // namespace zantho_test
