/*
 * Creates, syncs, renames and removes files by direct system calls, turning failures that matter
 * into exceptions with the system's reason. A staged_file ties these steps together: construction
 * creates the temporary file, publish renames it, and destruction without a successful publish
 * unlinks it. The path queries keep no state and can be called at any time.
 */
#include "exchange/staged_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/zantho_exception.h"
#include "exchange/unique_fd.h"

namespace zantho {
namespace {

// Reads errno, so it has to run before another system call can change it.
std::string with_reason(const std::string& message) { return message + ": " + std::strerror(errno); }

}  // namespace

std::string publication_path(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, where stat would already follow it.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string create_file_beside(const std::string& target) {
  const std::string stem = target + ".tmp-" + std::to_string(getpid()) + "-";
  for (unsigned attempt = 0;; ++attempt) {
    const std::string name = stem + std::to_string(attempt);
    // O_EXCL makes open fail with EEXIST when the name is taken, even by a dangling link, so no
    // existing file is reused.
    unique_fd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      if (!fd.close()) {
        // The message is built before the removal, whose unlink could overwrite errno.
        const std::string message = with_reason("Unable to create file: " + name);
        remove_file_quietly(name);
        throw zantho_exception(message);
      }
      return name;
    }
    // Another run's file of the same name (a process of the same number on another host).
    if (errno != EEXIST || attempt == 99) throw zantho_exception(with_reason("Unable to create file: " + name));
  }
}

void sync_file(const std::string& path, const std::string& message) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0 || !fd.close()) throw zantho_exception(with_reason(message));
}

void publish_file(const std::string& staged, const std::string& target) {
  if (rename(staged.c_str(), target.c_str()) != 0)
    throw zantho_exception(with_reason("Unable to rename " + staged + " to " + target));
}

void remove_file_quietly(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}

bool leads_to_special_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string leads_to_no_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) == 0) return "";
  // errno comes from the failed stat, the last call made when this line is reached.
  return std::strerror(errno);
}

staged_file::staged_file(const std::string& target_path)
    : target(target_path), staged(create_file_beside(target_path)) {
  // The handler is armed only once the file exists, with the name that was actually obtained.
  removal.emplace(staged);
}

staged_file::~staged_file() {
  // Removed before the handler lets go of it.
  if (removal) remove_file_quietly(staged);
}

// If the rename throws, removal stays set and the destructor still unlinks the temporary file. A
// signal between the two steps finds the staged name already gone, so the published file is
// untouched.
void staged_file::publish() {
  publish_file(staged, target);
  removal.reset();
}

bool same_existing_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // stat follows links, so a link and its target count as the same file; a path that does not
  // exist equals nothing, not even itself.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace zantho
