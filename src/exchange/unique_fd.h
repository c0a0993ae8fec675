#pragma once

// Owner of one file descriptor (negative: none). Move-only, so a descriptor is closed exactly
// once: by close() where its failure matters, else when the owner goes.

#include <unistd.h>

namespace zantho {

class unique_fd {
 public:
  unique_fd() = default;
  // Adopts a descriptor; a failed call's negative result stays "none".
  explicit unique_fd(int adopted) : fd(adopted) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      discard();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~unique_fd() { discard(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Closes now and tells whether the system reported success (errno tells why not); the
  // owner holds nothing afterwards.
  bool close() {
    if (!valid()) return true;
    const int closing = fd;
    fd = -1;
    return ::close(closing) == 0;
  }
  // Closes now, ignoring a failure (for a path that fails already).
  void discard() noexcept {
    if (valid()) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

}  // namespace zantho
