// A file written under a temporary name beside its target: where the temporary file goes, with
// which permissions, what the rename replaces, which paths name the same file, which links lead
// to no file, and what becomes of the temporary file when a signal ends the process.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/zantho_exception.h"
#include "exchange/staged_file.h"
#include "support/failure_message.h"
#include "support/run_program.h"

using namespace zantho;
using zantho_test::directory_entries;
using zantho_test::message_of;
using zantho_test::scratch_dir;

namespace {

// Exercises the staging functions and the staged_file object on real files in scratch directories,
// so that listings can be compared whole. The path under test creates an empty file beside the
// target, fills it, syncs it and renames it over the target; a signal on the way has to leave the
// old target as it was. The first five tests call the free functions, the last two the object,
// whose lifetime also covers the signal handlers. Signal actions belong to the process, so the
// tests change them in a forked child or set them to the default afterwards.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a slash rfind gives npos and the whole path comes back, so callers pass paths that
// include a directory: /a/b/sol.h5 gives /a/b.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Can be read right after raise(), which returns once the handler has run.
int handled_count = 0;
extern "C" void count_signal(int) { ++handled_count; }

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void (*current_handler(int signal_number))(int) {
  struct sigaction action;
  sigaction(signal_number, nullptr, &action);
  return action.sa_handler;
}

}  // namespace

TEST(staged_file, is_created_empty_and_unique_beside_its_target_with_the_permissions_of_a_new_file) {
  const std::string dir = scratch_dir("staged_create");
  const std::string target = dir + "/sol.h5";
  std::ofstream(target) << "old";
  // 0666 without the bits of 027 is 0640. The umask belongs to the whole process, so it is put
  // back as soon as both files exist.
  const mode_t mask = umask(027);
  const std::string first = create_file_beside(target), second = create_file_beside(target);
  umask(mask);
  EXPECT_NE(first, second);
  for (const std::string& staged : {first, second}) {
    EXPECT_EQ(directory_of(staged), dir) << staged;
    EXPECT_EQ(staged.rfind(target, 0), 0u) << "named after its target: " << staged;
    struct stat st;
    ASSERT_EQ(stat(staged.c_str(), &st), 0) << staged;
    EXPECT_EQ(st.st_size, 0);
    // A file straight from mkstemp would show 0600 here, and publishing it would take the group's
    // read access from the target.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "0666 under the umask, as any new file";
  }
  EXPECT_EQ(text_of(target), "old");
  const std::string message = message_of([&] { create_file_beside(dir + "/no/such/dir/sol.h5"); });
  EXPECT_EQ(message.rfind("Unable to create file: " + dir + "/no/such/dir/sol.h5", 0), 0u) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

TEST(staged_file, publishing_replaces_the_target_and_writes_through_a_link) {
  const std::string dir = scratch_dir("staged_publish");
  const std::string real = dir + "/data/sol.h5", link = dir + "/sol.h5";
  ASSERT_EQ(mkdir((dir + "/data").c_str(), 0755), 0);
  std::ofstream(real) << "old";
  ASSERT_EQ(symlink("data/sol.h5", link.c_str()), 0);

  const std::string target = publication_path(link);
  // The scratch directory may itself be reached through links, so the expected path is resolved
  // too.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(real.c_str(), resolved), nullptr);
  EXPECT_EQ(target, std::string(resolved));
  // rename() cannot cross file systems, so the temporary file has to lie in data/ with the real
  // file and not beside the link.
  const std::string staged = create_file_beside(target);
  EXPECT_EQ(directory_of(staged), directory_of(target)) << "on the target's file system";
  std::ofstream(staged) << "new";
  // Syncing comes before the rename; in the reverse order a crash could leave the target's name on
  // contents that never reached the disk.
  sync_file(staged, "sync");
  publish_file(staged, target);

  struct stat st;
  // stat would follow the link and never show S_ISLNK.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(text_of(link), "new");
  EXPECT_NE(access(staged.c_str(), F_OK), 0) << "the temporary name is gone";

  // A plain path and a dangling link are published where they are.
  EXPECT_EQ(publication_path(dir + "/plain.h5"), dir + "/plain.h5");
  ASSERT_EQ(symlink("nowhere/x.h5", (dir + "/dangling.h5").c_str()), 0);
  EXPECT_EQ(publication_path(dir + "/dangling.h5"), dir + "/dangling.h5");
}

TEST(staged_file, failures_name_the_files_and_removal_is_quiet) {
  const std::string dir = scratch_dir("staged_failures");
  EXPECT_THROW(sync_file(dir + "/missing.h5", "Unable to sync solutions file"), zantho_exception);
  EXPECT_EQ(message_of([&] { publish_file(dir + "/missing.h5", dir + "/sol.h5"); }),
            "Unable to rename " + dir + "/missing.h5 to " + dir + "/sol.h5: No such file or directory");
  EXPECT_NE(access((dir + "/sol.h5").c_str(), F_OK), 0);
  remove_file_quietly(dir + "/missing.h5");
  remove_file_quietly("");
  const std::string staged = create_file_beside(dir + "/sol.h5");
  remove_file_quietly(staged);
  EXPECT_NE(access(staged.c_str(), F_OK), 0);
}

TEST(staged_file, same_existing_file_compares_device_and_inode) {
  const std::string dir = scratch_dir("staged_same");
  const std::string a = dir + "/a.h5", b = dir + "/b.h5";
  std::ofstream(a) << "a";
  std::ofstream(b) << "a";
  // A second directory entry for the same inode: resolving the paths does not reveal that both
  // names are one file.
  ASSERT_EQ(link(a.c_str(), (dir + "/hard.h5").c_str()), 0);
  ASSERT_EQ(symlink("a.h5", (dir + "/soft.h5").c_str()), 0);
  // The last row shows that equal text is not enough: a path to nothing is not the same file even
  // as itself.
  struct {
    std::string first, second;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, dir + "/./a.h5", true},
      {a, dir + "/hard.h5", true},
      {dir + "/soft.h5", a, true},
      {a, b, false},  // equal contents, different files
      {a, dir + "/missing.h5", false},
      {dir + "/missing.h5", dir + "/missing.h5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_existing_file(c.first, c.second), c.same) << c.first << " " << c.second;
}

TEST(staged_file, a_symbolic_link_that_leads_to_no_file_is_told_with_the_reason) {
  const std::string dir = scratch_dir("staged_no_file");
  std::ofstream(dir + "/plain.h5") << "a";
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  const struct {
    const char *name, *target;
  } links[] = {{"to_plain", "plain.h5"},      {"to_folder", "folder"}, {"dangling", "nowhere/x.h5"},
               {"to_dangling", "dangling"},   {"loop_a", "loop_b"},    {"loop_b", "loop_a"},
               {"through_file", "plain.h5/x"}};
  for (const auto& l : links) ASSERT_EQ(symlink(l.target, (dir + "/" + l.name).c_str()), 0) << l.name;
  // An empty reason means that the path is no link to nothing; the others are the system's texts
  // for ENOENT, ELOOP and ENOTDIR.
  struct {
    std::string path, reason;
  } cases[] = {
      {dir + "/plain.h5", ""},
      {dir + "/missing.h5", ""},  // no link: whoever creates it there may
      {dir + "/to_plain", ""},
      {dir + "/to_folder", ""},  // leads to something (which is no regular file)
      {dir + "/dangling", "No such file or directory"},
      {dir + "/to_dangling", "No such file or directory"},
      {dir + "/loop_a", "Too many levels of symbolic links"},
      {dir + "/through_file", "Not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(leads_to_no_file(c.path), c.reason) << c.path;
}

TEST(staged_file, a_signal_that_ends_the_process_removes_the_temporary_file_and_still_ends_it) {
  // A process that stages a file over an old one and receives the signal while the temporary
  // file exists. An ignored signal (as under nohup) stays ignored: the process goes on and
  // removes the unpublished file when it is done with it.
  struct {
    int signal_number;
    bool ignored;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.ignored ? ", ignored" : ""));
    const std::string dir = scratch_dir("staged_signal");
    const std::string target = dir + "/sol.h5";
    std::ofstream(target) << "old";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child inherits its signal actions, and under nohup SIGHUP would arrive ignored. The
      // case therefore sets its action explicitly, before the staged_file is made.
      signal(c.signal_number, c.ignored ? SIG_IGN : SIG_DFL);
      int code = 0;
      {
        // Lives in an inner block because _exit runs no destructors: with an ignored signal the
        // file is removed at the closing brace.
        staged_file file(target);
        std::ofstream(file.path()) << "partial";
        raise(c.signal_number);
        // Here only when the signal was ignored: the file is still there.
        code = access(file.path().c_str(), F_OK) == 0 ? 0 : 2;
      }
      // _exit leaves out the exit handlers and the stdio buffers copied from the parent, whose
      // output could otherwise appear twice. A child that should have died of the signal but gets
      // here exits normally, which the parent reports as a failure.
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    } else {
      // The wait status has to name the signal itself, so cleaning up and then calling exit would
      // not do.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << "wait status " << status;
    }
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"sol.h5"}) << "the temporary file was left";
    EXPECT_EQ(text_of(target), "old");
  }
}

TEST(staged_file, a_handler_in_place_before_still_gets_the_signal_and_is_back_afterwards) {
  const std::string dir = scratch_dir("staged_earlier_handler");
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    set_action(signal_number, count_signal);
    handled_count = 0;
    {
      staged_file file(dir + "/sol.h5");
      EXPECT_NE(current_handler(signal_number), count_signal) << "the temporary file is not covered";
      // count_signal returns, so the process lives on with the staged_file object still there but
      // its file already removed.
      raise(signal_number);
      EXPECT_EQ(handled_count, 1) << "the earlier handler did not get the signal";
      EXPECT_NE(access(file.path().c_str(), F_OK), 0) << "the signal left the temporary file";
    }
    EXPECT_EQ(current_handler(signal_number), count_signal);
    {
      staged_file file(dir + "/sol.h5");
      std::ofstream(file.path()) << "new";
      file.publish();
    }
    EXPECT_EQ(current_handler(signal_number), count_signal) << "after a publication";
    // No staged_file is alive now, so the signal goes straight to count_signal: one call from the
    // first raise and one from this make 2.
    raise(signal_number);
    EXPECT_EQ(handled_count, 2);
    // A counting handler left in place would swallow a later SIGINT or SIGTERM meant for the test
    // program.
    set_action(signal_number, SIG_DFL);
  }
  EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"sol.h5"});
  EXPECT_EQ(text_of(dir + "/sol.h5"), "new");
}
