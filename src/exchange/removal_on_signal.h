#pragma once

// A file that the process removes when SIGTERM, SIGINT or SIGHUP ends it: the temporary file of
// a solution that is being written, which would otherwise stay behind when a batch scheduler
// ends a job at its time limit or someone interrupts a run. The handler only unlinks a name
// prepared in advance, puts back the action that was in place before and raises the signal
// again, so that the process still ends by the signal (no allocation, no HDF5, nothing but
// calls that are safe in a signal handler). A signal that was ignored stays ignored. SIGKILL
// cannot be caught: a killed process leaves the file.

#include <string>

namespace zantho {

// While it exists, the file at `path` (relative to the working directory, when relative) is
// removed when one of the three signals ends the process; afterwards the actions that were in
// place before are back. One file at a time.
class removal_on_signal {
 public:
  explicit removal_on_signal(const std::string& path);
  ~removal_on_signal();
  removal_on_signal(const removal_on_signal&) = delete;
  removal_on_signal& operator=(const removal_on_signal&) = delete;
};

}  // namespace zantho
