#pragma once

// A file written under a temporary name beside its target, so that the target path only ever
// holds a complete file: the temporary file is renamed over the target once it is complete and
// on the disk, or removed when the writing fails. Whatever was at the target path before stays
// as it was until the rename.

#include <optional>
#include <string>

#include "exchange/removal_on_signal.h"

namespace zantho {

// The temporary file of one file being written: created empty beside its target
// (create_file_beside), renamed over the target by publish, removed when it goes unpublished,
// and removed too when SIGTERM, SIGINT or SIGHUP ends the process while it exists. One at a
// time.
class staged_file {
 public:
  explicit staged_file(const std::string& target);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  const std::string& path() const { return staged; }
  // Renames the file over the target (publish_file); afterwards the target holds it.
  void publish();

 private:
  std::string target, staged;
  std::optional<removal_on_signal> removal;  // empty once published
};

// The path at which a file written to `path` is published: the file that a symbolic link
// points to when `path` is one (the file is written through the link, as opening it would),
// else `path` itself. A link that leads to no file is published where it is (callers refuse
// such a link first: leads_to_no_file).
std::string publication_path(const std::string& path);

// Creates a new, empty file of a unique name in the directory of `target` (same file system,
// so that the rename is atomic), with the permissions of any new file; returns its path.
// Throws "Unable to create file: " and the name, with the system's reason.
std::string create_file_beside(const std::string& target);

// Forces the file's data to the disk; throws message with the system's reason.
void sync_file(const std::string& path, const std::string& message);

// Renames `staged` over `target`; throws with the system's reason.
void publish_file(const std::string& staged, const std::string& target);

// Removes a file, ignoring a failure (it is gone already, or it cannot be helped).
void remove_file_quietly(const std::string& path);

// Whether two paths name the same existing file (same device and inode).
bool same_existing_file(const std::string& a, const std::string& b);

// Whether the path leads, through any symbolic links, to something that is not a regular file:
// a device, a pipe, a socket or a directory, which a file published there would replace. A
// path where nothing is, or a dangling link, leads to none.
bool leads_to_special_file(const std::string& path);

// Why the path, a symbolic link, cannot be followed to a file: the system's reason ("No such
// file or directory" for a dangling link, "Too many levels of symbolic links" for a loop).
// Empty when the path is no symbolic link, or a link that leads to something.
std::string leads_to_no_file(const std::string& path);

}  // namespace zantho
