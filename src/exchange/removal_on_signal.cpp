#include "exchange/removal_on_signal.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/assertion.h"

namespace zantho {
namespace {

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int n_handled = sizeof handled_signals / sizeof handled_signals[0];

// The handler's state, written before its handlers are installed and after they are gone; the
// handler may run on any thread, hence an atomic flag (lock-free, so safe in a handler).
char armed_path[PATH_MAX];
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler's flag must be lock-free");
struct sigaction earlier[n_handled];
bool installed[n_handled];

extern "C" void remove_and_raise_again(int signal_number) {
  const int saved_errno = errno;
  if (armed.exchange(false)) unlink(armed_path);
  for (int k = 0; k < n_handled; ++k)
    if (handled_signals[k] == signal_number) sigaction(signal_number, &earlier[k], nullptr);
  // Blocked while this handler runs: delivered, with the earlier action, once it returns.
  raise(signal_number);
  errno = saved_errno;
}

bool ignored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

removal_on_signal::removal_on_signal(const std::string& path) {
  ZANTHO_ASSERT(!armed.load());
  ZANTHO_ASSERT(path.size() < sizeof armed_path);
  std::memcpy(armed_path, path.c_str(), path.size() + 1);
  armed.store(true);
  struct sigaction handler;
  std::memset(&handler, 0, sizeof handler);
  handler.sa_handler = remove_and_raise_again;
  sigemptyset(&handler.sa_mask);
  for (int s : handled_signals) sigaddset(&handler.sa_mask, s);
  handler.sa_flags = SA_RESTART;
  for (int k = 0; k < n_handled; ++k) {
    sigaction(handled_signals[k], nullptr, &earlier[k]);
    installed[k] = !ignored(earlier[k]);
    if (installed[k]) sigaction(handled_signals[k], &handler, nullptr);
  }
}

removal_on_signal::~removal_on_signal() {
  armed.store(false);
  for (int k = 0; k < n_handled; ++k)
    if (installed[k]) sigaction(handled_signals[k], &earlier[k], nullptr);
}

}  // namespace zantho
