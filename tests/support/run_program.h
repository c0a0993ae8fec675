#pragma once

#include <string>
#include <vector>

namespace zantho_test {

struct program_result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), waits at most timeout_seconds (then kills it and
// reports status -1), and returns its exit status and both output streams. In the sanitizer
// build a program that a sanitizer stopped is an error (std::runtime_error with its report).
program_result run_program(const std::vector<std::string>& argv, int timeout_seconds = 120,
                           const std::vector<std::string>& extra_env = {});

// Runs the zantho binary of this build with the given arguments.
program_result run_zantho(const std::vector<std::string>& args, int timeout_seconds = 120);

// Runs the zantho binary under the MPI launcher with np processes (the configurations with MPI
// only) and the given number of threads per process.
program_result run_zantho_mpi(int np, int threads, const std::vector<std::string>& args, int timeout_seconds = 180);

// Runs the zantho binary on np processes of `threads` threads each; a single process runs
// without the launcher, so that its standard error holds only the program's own lines.
program_result run_zantho_processes(int np, int threads, const std::vector<std::string>& args,
                                    int timeout_seconds = 180);

// A fresh directory below the build's test scratch area.
std::string scratch_dir(const std::string& name);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string& dir);

}  // namespace zantho_test
