/*
 * Runs a callable and turns a thrown zantho_exception into text; other exceptions pass through.
 */
#include "support/failure_message.h"

#include "core/zantho_exception.h"

namespace zantho_test {

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zantho::zantho_exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zantho_test
