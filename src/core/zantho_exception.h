#pragma once

#include <exception>
#include <string>

namespace zantho {

// The program's only exception type: one message text.
class zantho_exception : public std::exception {
 public:
  explicit zantho_exception(const std::string& text) : message(text) {}
  ~zantho_exception() override = default;
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// Turns a non-zero status of the transform library into a zantho_exception carrying the
// library's text for that status. Defined beside the transform layer.
void check_status(long status);

}  // namespace zantho
