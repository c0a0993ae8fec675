/*
 * Runs a program as a child process and hands back its exit status and captured output, along with
 * scratch directories and listings for tests. run_program builds the argument and environment
 * arrays and forks; the child writes to two files that the parent reads once the child has ended,
 * whereas a pipe would have to be drained meanwhile or block the child when full. The run_zantho
 * functions only put together arguments and environment and pass them to run_program. Scratch
 * names carry the process id, so test processes running side by side do not collide.
 */
#include "support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zantho_test {
namespace {

std::string read_file(const std::string& path) {
  std::string s;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

}  // namespace

std::string scratch_dir(const std::string& name) {
  std::string dir = std::string(ZANTHO_TEST_TMPDIR) + "/" + name + "." + std::to_string(getpid());
  // The directory is removed first, so a second call with the same name in one process wipes what
  // was put there after the first. The single quotes keep a path with spaces in one piece.
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot create " + dir);
  return dir;
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list. readdir promises no order, hence the
  // sort below.
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

program_result run_program(const std::vector<std::string>& argv, int timeout_seconds,
                           const std::vector<std::string>& extra_env) {
  // Runs may be started from several threads at once: every run gets its own output files.
  static std::atomic<int> counter{0};
  const std::string base = std::string(ZANTHO_TEST_TMPDIR) + "/run." + std::to_string(getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
  // Everything the child needs is built before fork: after it only exec and async-signal-safe
  // calls are made.
  std::vector<std::string> env_strings;
  // An inherited variable is dropped when extra_env sets the same name. The comparison includes
  // the '=', so an extra A=1 replaces A=0 but leaves AB=0 alone.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra_env)
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
    if (!overridden) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must therefore be complete here and stay unchanged
  // until exec.
  for (auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out_path = base + ".out", err_path = base + ".err";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leads its own process group, so that a timeout can also kill processes it has
    // started that stay in the group.
    setpgid(0, 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent; the caller sees status 127.
    _exit(127);
  }
  program_result r;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // WNOHANG returns at once while the child runs, which lets the loop check the deadline between
    // sleeps.
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      // This wait reaps the killed child, so its own writing is over before the files are read.
      waitpid(pid, &wstatus, 0);
      r.out = read_file(out_path);
      r.err = read_file(err_path) + "\n[killed after timeout]";
      r.status = -1;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Death by a signal gives -1, as a timeout does; only the timeout adds its note to err.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
#ifdef ZANTHO_SANITIZER_STATUS
  // A sanitizer's finding fails the test whatever status the test expects.
  if (r.status == ZANTHO_SANITIZER_STATUS) throw std::runtime_error(argv[0] + " stopped by a sanitizer:\n" + r.err);
#endif
  return r;
}

program_result run_zantho(const std::vector<std::string>& args, int timeout_seconds) {
  std::vector<std::string> argv{ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, timeout_seconds);
}

program_result run_zantho_mpi(int np, int threads, const std::vector<std::string>& args, int timeout_seconds) {
#ifdef ZANTHO_MPIRUN
  // -x hands the variable on to the ranks, while the environment given to run_program reaches the
  // launcher itself.
  std::vector<std::string> argv{ZANTHO_MPIRUN, "--oversubscribe", "--bind-to", "none", "-np", std::to_string(np),
                                "-x", "OMP_NUM_THREADS=" + std::to_string(threads), ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, timeout_seconds,
                     {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                      "OMP_NUM_THREADS=" + std::to_string(threads)});
#else
  (void)np;
  std::vector<std::string> argv{ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, timeout_seconds, {"OMP_NUM_THREADS=" + std::to_string(threads)});
#endif
}

program_result run_zantho_processes(int np, int threads, const std::vector<std::string>& args,
                                    int timeout_seconds) {
  if (np > 1) return run_zantho_mpi(np, threads, args, timeout_seconds);
  std::vector<std::string> argv{ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, timeout_seconds, {"OMP_NUM_THREADS=" + std::to_string(threads)});
}

}  // namespace zantho_test
