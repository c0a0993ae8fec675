// Writing the solution file where it can go wrong: a file system that fills up while the
// solution is written (one process, three processes, behind the TCP peer), a process killed
// while it writes its rows, a solution path that names the measurement file or leads to no
// regular file (a device, a pipe, a folder, a dangling link, a link loop). A solution appears
// at its path only when it is complete; a failure ends the run with one "Exception: " line and
// status 1, and whatever was at the path before stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "scan_peer.h"
#include "support/cli_texts.h"
#include "support/fake_peer.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

constexpr std::size_t page = 4096;

const std::vector<std::string> no_iterations = {"--diffmap_iterations=0", "--max_mlh_iterations=0"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void copy_file(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << bytes_of(from);
}

// Pages that a file occupies.
std::size_t pages_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return (std::size_t(st.st_blocks) * 512 + page - 1) / page;
}

// A tmpfs of a number of pages mounted on a fresh directory (read-only with MS_RDONLY),
// unmounted when it goes.
class small_file_system {
 public:
  small_file_system(const std::string& name, std::size_t pages, unsigned long flags = 0) : dir(scratch_dir(name)) {
    const std::string options = "size=" + std::to_string(pages * page / 1024) + "k";
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0)
      mounted = true;
    else
      reason = "cannot mount a file system of " + std::to_string(pages) + " pages on " + dir + ": " +
               std::strerror(errno);
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;
  ~small_file_system() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
  const std::string dir;
  bool mounted = false;
  std::string reason;
};

// A small scan, its files on the ordinary disk: 4 x 4 positions of a 16 x 16 probe on a
// 40 x 40 object.
scan_fixture small_scan() { return scan_fixture::grid(40, 40, 16, 16, 4, 4, 8); }

// A run on np processes (one: without the launcher).
program_result run_on(int np, const std::vector<std::string>& args) {
  return np == 1 ? run_zantho(args) : run_zantho_mpi(np, 1, args);
}

// A run that failed the way every failure must end.
void expect_failed_run(const program_result& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "Exception: "), 1u) << r.err;
}

std::vector<int> process_counts() {
#ifdef ZANTHO_MPIRUN
  return {1, 3};
#else
  return {1};
#endif
}

// A run whose solution goes to a file system with `free_pages` pages free. With over_init the
// initial-conditions file lies there too and the solution is to replace it, as a chain of runs
// does.
struct small_fs_case {
  int np;
  bool over_init;
  std::size_t free_pages;
  bool room = false;  // whether the solution fits
};

// What such a run left behind.
struct small_fs_outcome {
  std::string skip;  // why there was no file system to run on
  program_result run;
  std::vector<std::string> left;  // names in the file system afterwards
  std::string at_path;            // the bytes at the solution path afterwards
  std::size_t pages = 0;          // pages of the file at the solution path
  int rerun_status = -1;          // a run from that file as initial conditions, after a success
};

small_fs_outcome run_on_small_fs(const scan_files& files, const small_fs_case& c) {
  small_fs_outcome o;
  const std::size_t pages = c.free_pages + (c.over_init ? pages_of(files.init) : 0);
  small_file_system fs("small_fs_" + std::to_string(c.np) + "_" + std::to_string(c.over_init) + "_" +
                           std::to_string(c.free_pages),
                       pages);
  if (!fs.mounted) {
    o.skip = fs.reason;
    return o;
  }
  const std::string init = c.over_init ? fs.dir + "/init.h5" : files.init;
  const std::string sol = c.over_init ? init : fs.dir + "/sol.h5";
  if (c.over_init) copy_file(files.init, init);
  o.run = run_on(c.np, no_iterations + std::vector<std::string>{files.meas, init, sol});
  o.left = directory_entries(fs.dir);
  o.at_path = bytes_of(sol);
  o.pages = pages_of(sol);
  if (o.run.status == 0) o.rerun_status = run_zantho(no_iterations + std::vector<std::string>{files.meas, sol}).status;
  return o;
}

}  // namespace

TEST(solution_writing, a_full_file_system_ends_the_run_and_leaves_what_was_at_the_path) {
  const scan_files files("full_fs", small_scan());
  const std::string init_bytes = bytes_of(files.init);
  std::vector<small_fs_case> cases;
  for (int np : process_counts()) {
    // The pages that the solution takes, written where there is room.
    const small_fs_outcome roomy = run_on_small_fs(files, {np, false, 256});
    if (!roomy.skip.empty()) GTEST_SKIP() << roomy.skip;
    ASSERT_EQ(roomy.run.status, 0) << roomy.run.err;
    const std::size_t needed = roomy.pages;
    ASSERT_GT(needed, 3u);
    // Every size too small for the file on one process, a few on three; then room enough.
    for (std::size_t k = 1; k < needed; ++k)
      if (np == 1 || k == 1 || k == needed / 2 || k == needed - 1) cases.push_back({np, false, k});
    for (std::size_t k : {std::size_t(1), needed / 2, needed - 1}) cases.push_back({np, true, k});
    cases.push_back({np, false, needed + 4, true});
    cases.push_back({np, true, needed + 4, true});
  }
  // A few runs at a time.
  for (std::size_t first = 0; first < cases.size(); first += 6) {
    std::vector<std::future<small_fs_outcome>> runs;
    for (std::size_t k = first; k < std::min(first + 6, cases.size()); ++k)
      runs.push_back(std::async(std::launch::async, run_on_small_fs, std::cref(files), cases[k]));
    for (std::size_t k = first; k < first + runs.size(); ++k) {
      const small_fs_case& c = cases[k];
      const small_fs_outcome o = runs[k - first].get();
      SCOPED_TRACE("processes " + std::to_string(c.np) + (c.over_init ? ", over the initial conditions" : "") +
                   ", free pages " + std::to_string(c.free_pages));
      ASSERT_EQ(o.skip, "");
      if (c.room) {
        // The solution at its path, nothing else, and it serves as initial conditions.
        EXPECT_EQ(o.run.status, 0) << o.run.err;
        EXPECT_EQ(o.left, std::vector<std::string>{c.over_init ? "init.h5" : "sol.h5"});
        if (c.over_init) { EXPECT_NE(o.at_path, init_bytes) << "the solution replaced the initial conditions"; }
        EXPECT_EQ(o.rerun_status, 0);
        continue;
      }
      expect_failed_run(o.run);
      EXPECT_EQ(o.left, c.over_init ? std::vector<std::string>{"init.h5"} : std::vector<std::string>{})
          << "nothing new at the path, no temporary file";
      if (c.over_init) { EXPECT_TRUE(o.at_path == init_bytes) << "the initial conditions changed"; }
    }
  }
}

TEST(solution_writing, a_full_file_system_behind_the_peer_ends_the_run_and_leaves_no_file) {
  // The peer gets the solution; the solution file chained behind it does not fit.
  const scan_fixture scan = peer_scan();
  for (std::size_t k : {1, 3}) {
    SCOPED_TRACE("free pages " + std::to_string(k));
    small_file_system fs("full_fs_peer_" + std::to_string(k), k);
    if (!fs.mounted) GTEST_SKIP() << fs.reason;
    fake_peer peer(scan_script(scan));
    const program_result r =
        run_zantho({"--address=" + peer.address(), "--diffmap_iterations=2", "--max_mlh_iterations=0",
                    fs.dir + "/sol.h5"});
    EXPECT_NE(peer.received().find("END "), std::string::npos);
    expect_failed_run(r);
    EXPECT_EQ(directory_entries(fs.dir), std::vector<std::string>{});
  }
}

namespace {

// zantho with its standard output into a pipe of one page that nobody reads: the program
// stops at the first line that no longer fits.
class stalled_run {
 public:
  explicit stalled_run(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    capacity = fcntl(fds[0], F_SETPIPE_SZ, int(page));
    std::vector<std::string> argv{ZANTHO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      // Started as from an interactive shell, whatever the test's own dispositions.
      for (int s : {SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  stalled_run(const stalled_run&) = delete;
  stalled_run& operator=(const stalled_run&) = delete;
  ~stalled_run() {
    stop();
    if (out >= 0) close(out);
  }

  // Waits until the pipe is full (the program waits at its next line) or the program ended.
  bool stalled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      int held = 0;
      if (ioctl(out, FIONREAD, &held) == 0 && held > capacity - 128) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void stop() { end_by(SIGKILL); }
  // Sends the signal and returns the wait status; -1 when the program was gone already or did
  // not end within a minute (it is killed then).
  int end_by(int signal_number) {
    if (pid <= 0) return -1;
    kill(pid, signal_number);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return status;
  }
  bool started() const { return pid > 0 && out >= 0 && capacity > 0; }

 private:
  pid_t pid = -1;
  int out = -1;
  int capacity = -1;
};

}  // namespace

TEST(solution_writing, a_process_killed_while_it_writes_its_rows_leaves_the_old_file) {
  // Written over the initial conditions, as a chain of runs does. The writer's trace (debug bit
  // 7) prints one line per object mode it writes: 128 modes give more than a page, so the
  // program stops in the middle of its rows.
  const scan_files files("killed_writer", small_scan());
  const std::string old_bytes = bytes_of(files.init);
  {
    stalled_run run(no_iterations + std::vector<std::string>{"--object_modes=128", "--debug_flags=128", files.meas,
                                                             files.init, files.init});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.stalled()) << "the program ended before its trace filled the pipe";
    EXPECT_TRUE(bytes_of(files.init) == old_bytes) << "the file at the path is being written";
    run.stop();
  }
  EXPECT_TRUE(bytes_of(files.init) == old_bytes) << "the killed run left a partial file at the path";
  EXPECT_EQ(run_zantho(no_iterations + std::vector<std::string>{files.meas, files.init}).status, 0);
}

TEST(solution_writing, a_run_ended_by_a_signal_while_it_writes_removes_its_temporary_file) {
  // Stopped in the middle of its rows as above, then ended by the signal.
  const scan_files files("signalled_writer", small_scan());
  const std::string old_bytes = bytes_of(files.init);
  const std::vector<std::string> names = directory_entries(files.dir);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    stalled_run run(no_iterations + std::vector<std::string>{"--object_modes=128", "--debug_flags=128", files.meas,
                                                             files.init, files.init});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.stalled()) << "the program ended before its trace filled the pipe";
    EXPECT_EQ(directory_entries(files.dir).size(), names.size() + 1) << "no temporary file is being written";
    const int status = run.end_by(signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "wait status " << status;
    EXPECT_EQ(directory_entries(files.dir), names) << "a temporary file was left";
    EXPECT_TRUE(bytes_of(files.init) == old_bytes) << "the file at the path changed";
  }
}

TEST(solution_writing, a_solution_path_that_names_the_measurement_file_is_refused_before_any_work) {
  const scan_files files("same_file", small_scan());
  const std::string old_bytes = bytes_of(files.meas);
  ASSERT_EQ(symlink("meas.h5", (files.dir + "/symbolic.h5").c_str()), 0);
  ASSERT_EQ(link(files.meas.c_str(), (files.dir + "/hard.h5").c_str()), 0);
  struct {
    std::string solution;  // argument
    std::string file;      // its file name
  } cases[] = {
      {files.meas, files.meas},
      {files.dir + "/./meas.h5", files.dir + "/./meas.h5"},
      {files.dir + "/symbolic.h5", files.dir + "/symbolic.h5"},
      {files.dir + "/hard.h5", files.dir + "/hard.h5"},
      {files.meas + ":run/1", files.meas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solution);
    std::ofstream(files.meas, std::ios::binary) << old_bytes;  // in place: the links stay
    const program_result r = run_zantho(no_iterations + std::vector<std::string>{"--debug_flags=8", files.meas,
                                                                                  files.init, c.solution});
    expect_failed_run(r);
    EXPECT_NE(r.err.find("Exception: The solution file is the measurement file: " + c.file + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Reading initial setup"), std::string::npos) << r.out;
    EXPECT_TRUE(bytes_of(files.meas) == old_bytes) << "the measurement file changed";
  }
  // The initial conditions may be replaced by the solution.
  const program_result over_init = run_zantho(no_iterations + std::vector<std::string>{files.meas, files.init, files.init});
  EXPECT_EQ(over_init.status, 0) << over_init.err;
  EXPECT_TRUE(bytes_of(files.meas) == old_bytes);
  EXPECT_EQ(run_zantho(no_iterations + std::vector<std::string>{files.meas, files.init}).status, 0);
}

namespace {

// What lies at a path itself (a link is not followed): its kind, which node it is and, for a
// device, which device.
struct node_id {
  mode_t kind = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool operator==(const node_id& o) const {
    return kind == o.kind && dev == o.dev && ino == o.ino && rdev == o.rdev;
  }
};

node_id node_at(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & S_IFMT, st.st_dev, st.st_ino, st.st_rdev};
}

// The text of the run's "Exception: " line.
std::string exception_text(const std::string& err) {
  const std::size_t at = err.find("Exception: ");
  if (at == std::string::npos) return "";
  const std::size_t first = at + std::strlen("Exception: ");
  return err.substr(first, err.find('\n', first) - first);
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Many iterations, and the progress lines (debug bit 3) that show how far a run came.
const std::vector<std::string> long_run = {"--diffmap_iterations=20000", "--max_mlh_iterations=0",
                                           "--debug_flags=8"};

}  // namespace

TEST(solution_writing, a_solution_path_that_cannot_take_the_solution_is_refused_before_any_input_is_read) {
  const scan_files files("unusable_path", small_scan());
  const std::string d = files.dir;
  ASSERT_EQ(mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "a copy of /dev/null";
  ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("null", (d + "/to_null").c_str()), 0);
  ASSERT_EQ(symlink("nodir/sol.h5", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop_b", (d + "/loop_a").c_str()), 0);
  ASSERT_EQ(symlink("loop_a", (d + "/loop_b").c_str()), 0);
  std::ofstream(d + "/plain") << "not a folder";
  small_file_system read_only("read_only_fs", 16, MS_RDONLY);

  struct {
    std::string solution;                   // argument
    std::string message_start, message_end;  // of the "Exception: " line
  } cases[] = {
      {d + "/null", "The solution path is not a regular file: " + d + "/null", ""},
      {d + "/pipe", "The solution path is not a regular file: " + d + "/pipe", ""},
      {d + "/folder", "The solution path is not a regular file: " + d + "/folder", ""},
      {d + "/to_null", "The solution path is not a regular file: " + d + "/to_null", ""},
      {d + "/pipe:run/1", "The solution path is not a regular file: " + d + "/pipe", ""},
      {d + "/dangling", "The solution path is a symbolic link that leads to no file: " + d + "/dangling",
       ": No such file or directory"},
      {d + "/loop_a:run/1", "The solution path is a symbolic link that leads to no file: " + d + "/loop_a",
       ": Too many levels of symbolic links"},
      {d + "/nodir/sol.h5", "Unable to create file: " + d + "/nodir/sol.h5.tmp-", ": No such file or directory"},
      {d + "/plain/sol.h5", "Unable to create file: " + d + "/plain/sol.h5.tmp-", ": Not a directory"},
      {read_only.dir + "/sol.h5", "Unable to create file: " + read_only.dir + "/sol.h5.tmp-",
       ": Read-only file system"},
      {"", "Empty solution file path", ""},
  };
  const std::vector<std::string> nodes = {"null",     "pipe",   "folder", "to_null",
                                         "dangling", "loop_a", "loop_b", "plain"};
  std::vector<node_id> before;
  for (const std::string& n : nodes) before.push_back(node_at(d + "/" + n));
  const std::vector<std::string> names = directory_entries(d);
  for (int np : process_counts())
    for (const auto& c : cases) {
      SCOPED_TRACE("processes " + std::to_string(np) + ", solution path '" + c.solution + "'");
      if (starts_with(c.solution, read_only.dir) && !read_only.mounted) {
        std::cout << "not run: " << read_only.reason << '\n';
        continue;
      }
      const program_result r = run_on(np, long_run + std::vector<std::string>{files.meas, files.init, c.solution});
      expect_failed_run(r);
      const std::string message = exception_text(r.err);
      EXPECT_TRUE(starts_with(message, c.message_start) && ends_with(message, c.message_end)) << r.err;
      EXPECT_EQ(r.out.find("Reading initial setup"), std::string::npos) << "refused only after reading:\n" << r.out;
      for (std::size_t k = 0; k < nodes.size(); ++k) EXPECT_TRUE(node_at(d + "/" + nodes[k]) == before[k]) << nodes[k];
      EXPECT_EQ(directory_entries(d), names) << "a file was left or removed";
      if (read_only.mounted) { EXPECT_EQ(directory_entries(read_only.dir), std::vector<std::string>{}); }
    }
}

TEST(solution_writing, a_symbolic_link_to_a_regular_file_takes_the_solution_through_the_link) {
  const scan_files files("link_to_file", small_scan());
  ASSERT_EQ(mkdir((files.dir + "/data").c_str(), 0755), 0);
  std::ofstream(files.dir + "/data/sol.h5") << "old";
  ASSERT_EQ(symlink("data/sol.h5", (files.dir + "/sol.h5").c_str()), 0);
  for (int np : process_counts()) {
    SCOPED_TRACE("processes " + std::to_string(np));
    const program_result r = run_on(np, no_iterations + std::vector<std::string>{files.meas, files.init, files.sol});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(node_at(files.sol).kind, mode_t(S_IFLNK)) << "the link stays a link";
    EXPECT_NE(bytes_of(files.dir + "/data/sol.h5"), "old");
    EXPECT_EQ(run_zantho(no_iterations + std::vector<std::string>{files.meas, files.sol}).status, 0)
        << "the solution behind the link serves as initial conditions";
  }
}

TEST(solution_writing, behind_the_peer_an_unusable_solution_path_is_refused_before_the_peer_is_contacted) {
  const scan_fixture scan = peer_scan();
  const std::string d = scratch_dir("unusable_path_peer");
  ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere.h5", (d + "/dangling").c_str()), 0);
  struct {
    std::string solution;
    std::string message_start, message_end;
  } cases[] = {
      {d + "/pipe", "The solution path is not a regular file: " + d + "/pipe", ""},
      {d + "/dangling", "The solution path is a symbolic link that leads to no file: " + d + "/dangling",
       ": No such file or directory"},
      {d + "/nodir/sol.h5", "Unable to create file: " + d + "/nodir/sol.h5.tmp-", ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solution);
    fake_peer peer(scan_script(scan));
    const program_result r = run_zantho({"--address=" + peer.address(), "--diffmap_iterations=20000",
                                         "--max_mlh_iterations=0", c.solution});
    expect_failed_run(r);
    const std::string message = exception_text(r.err);
    EXPECT_TRUE(starts_with(message, c.message_start) && ends_with(message, c.message_end)) << r.err;
    EXPECT_FALSE(peer.connected()) << "the peer was contacted first";
    EXPECT_EQ(node_at(d + "/pipe").kind, mode_t(S_IFIFO));
    EXPECT_EQ(node_at(d + "/dangling").kind, mode_t(S_IFLNK));
    EXPECT_EQ(directory_entries(d), (std::vector<std::string>{"dangling", "pipe"}));
  }
}
