// The pipe transport's process start: the child talks over its standard
// handles only, inherits no other descriptor, and is always reaped.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/spawn.h"

namespace {

// Runs real commands through spawn_piped, talks to them over the pipe ends it returns, and reaps
// them with wait_child. Cases that check output close to_child first, so that the child sees end
// of input, then read from_child to end of file, and wait last. Waiting before reading could stall
// on a child blocked by a full pipe. read_all retries an interrupted read but takes other errors
// as the end, so a failed read shows up as short text.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

struct spawn_case {
  const char *cmd;
  const char *input;
  const char *expected;
};

class SpawnPiped : public ::testing::TestWithParam<spawn_case> {};

TEST_P(SpawnPiped, ChildSeesInputAndAnswersOnOutput) {
  const spawn_case &c = GetParam();
  int to_child = -1, from_child = -1;
  pid_t pid = spawn_piped(c.cmd, &to_child, &from_child, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_GE(to_child, 0);
  ASSERT_GE(from_child, 0);
  // Close-on-exec keeps these ends out of processes started later; a stray copy of to_child would
  // hold back the child's end of input.
  EXPECT_NE(fcntl(to_child, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(from_child, F_GETFD) & FD_CLOEXEC, 0);
  std::string in = c.input;
  // Nothing reads the output yet, which works because these inputs are a few bytes and fit in the
  // pipe buffers.
  ASSERT_EQ(write(to_child, in.data(), in.size()), (ssize_t)in.size());
  // cat and tr run until end of input, so without this close read_all would wait forever.
  close(to_child);
  EXPECT_EQ(read_all(from_child), c.expected);
  close(from_child);
  int status = wait_child(pid, 5);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SpawnPiped,
    ::testing::Values(
        // Plain words: started directly, found in the path.
        spawn_case{"cat", "hello\n", "hello\n"},
        spawn_case{"tr a-z A-Z", "quorx\n", "QUORX\n"},
        // Shell characters: run through the shell.
        spawn_case{"cat | tr a-z A-Z", "pipe\n", "PIPE\n"},
        spawn_case{"echo 'two words' && cat", "x", "two words\nx"}));

TEST(SpawnPipedWords, EnvironmentReferencesExpandLikeConfigurationWords) {
  setenv("QUORV_SPAWN_TEST", "value", 1);
  int to_child = -1, from_child = -1;
  // The lower-case reference must find the variable set in upper case, and the x after the closing
  // percent sign stays as text.
  pid_t pid = spawn_piped("echo %quorv_spawn_test%x", &to_child, &from_child, nullptr);
  ASSERT_GT(pid, 0);
  close(to_child);
  EXPECT_EQ(read_all(from_child), "valuex\n");
  close(from_child);
  wait_child(pid, 5);
}

TEST(SpawnPipedFds, ChildInheritsNoDescriptorOfOurs) {
  // Our descriptors are close-on-exec, and the pipe ends the daemon keeps
  // must not reach the child either (it would never see end of file).
  int stray = fcntl(0, F_DUPFD_CLOEXEC, 200);
  // A number this high cannot be one that ls opened for itself, so seeing it in the listing would
  // mean it was inherited.
  ASSERT_GE(stray, 200);
  int to_child = -1, from_child = -1;
  pid_t pid = spawn_piped("ls /proc/self/fd", &to_child, &from_child, nullptr);
  ASSERT_GT(pid, 0);
  close(to_child);
  std::string listing = read_all(from_child);
  close(from_child);
  wait_child(pid, 5);
  close(stray);
  std::set<int> fds;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    fds.insert(std::stoi(listing.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  EXPECT_FALSE(fds.count(stray));
  // ls opens the directory as its lowest free descriptor, 3.
  if (to_child > 3) {
    EXPECT_FALSE(fds.count(to_child));
  }
  if (from_child > 3) {
    EXPECT_FALSE(fds.count(from_child));
  }
}

TEST(SpawnPipedFds, ErrorPipeCarriesStandardError) {
  int to_child = -1, from_child = -1, err_child = -1;
  pid_t pid = spawn_piped("echo out; echo err >&2", &to_child, &from_child, &err_child);
  ASSERT_GT(pid, 0);
  close(to_child);
  EXPECT_EQ(read_all(from_child), "out\n");
  EXPECT_EQ(read_all(err_child), "err\n");
  close(from_child);
  close(err_child);
  wait_child(pid, 5);
}

TEST(SpawnPipedFds, MissingProgramFailsWithNothingLeftOpen) {
  // dup returns the lowest free descriptor, so getting the same number afterwards shows that no
  // lower one was taken meanwhile.
  int before = dup(0);
  close(before);
  // Starting from -2 tells outputs left untouched apart from outputs set to -1.
  int to_child = -2, from_child = -2;
  EXPECT_EQ(spawn_piped("no-such-program-quorv-test", &to_child, &from_child, nullptr), -1);
  EXPECT_EQ(to_child, -2);
  EXPECT_EQ(from_child, -2);
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);  // no descriptor leaked
}

TEST(WaitChild, StopsAChildThatDoesNotEndByItself) {
  int to_child = -1, from_child = -1;
  pid_t pid = spawn_piped("sleep 600", &to_child, &from_child, nullptr);
  ASSERT_GT(pid, 0);
  close(to_child);
  close(from_child);
  // With no time allowed, the ten-minute sleep can only end by the signal checked below.
  int status = wait_child(pid, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped
}

}  // namespace
