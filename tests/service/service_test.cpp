// Service names, the stored command line, the registry files and the lock
// that tells a live instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/cmdline.h"
#include "service/registry.h"
#include "service/commands.h"

namespace {

// The prefix is added unless the name is already the default one, or the default one with a hyphen
// and more text. The match respects case, so "Quorv-service" is prefixed like any foreign name,
// while "all" passes unchanged in either case.
TEST(ServiceName, Normalised) {
  const struct {
    const char *given;
    const char *name;
  } cases[] = {
      {nullptr, "quorv-service"},
      {"mail", "quorv-service-mail"},
      {"quorv-service", "quorv-service"},
      {"quorv-service-mail", "quorv-service-mail"},
      // The default name and a hyphen need more text after them.
      {"quorv-service-", "quorv-service-quorv-service-"},
      {"quorv-servicemail", "quorv-service-quorv-servicemail"},
      {"Quorv-service", "quorv-service-Quorv-service"},
      {"all", "all"},
      {"ALL", "ALL"},
      {"", "quorv-service-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(none)");
    EXPECT_EQ(normalise_service_name(c.given), c.name);
  }
  EXPECT_TRUE(is_all_services("all"));
  EXPECT_TRUE(is_all_services("AlL"));
  // Only the bare word selects all services; with the prefix it is the name of one service.
  EXPECT_FALSE(is_all_services("quorv-service-all"));
  EXPECT_FALSE(is_all_services("alls"));
}

// The name becomes part of a path in the state directory, so a slash, a control character or a
// leading dot rules it out, while a space is allowed. The last case is 14 + 300 = 314 characters,
// more than the 255 bytes that usual file systems take for a name.
TEST(ServiceName, UsableAsFileName) {
  const struct {
    std::string name;
    bool usable;
  } cases[] = {
      {"quorv-service", true},
      {"quorv-service-mail box", true},
      {"quorv-service-../../etc/x", false},
      {"quorv-service-a/b", false},
      {"quorv-service-a\nb", false},
      {"quorv-service-a\tb", false},
      {".hidden", false},
      {"", false},
      {"quorv-service-" + std::string(300, 'x'), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_name_usable(c.name), c.usable);
  }
}

// The stored line is the program, then --service, then the arguments that remain. In the third
// case "-cit" takes "install" as the argument of t: i and t drop out, the argument goes with them
// and "-c" is left. In the fourth "install" is attached to the cluster, so only "-q" stays. Words
// with a space are quoted, and what follows "--" is kept as it stands.
TEST(StoredCommandLine, KeepsEverythingButTheServiceCommandAndStdinMode) {
  const struct {
    std::vector<std::string> args;
    std::string program;
    std::string line;
  } cases[] = {
      {{"-t", "install", "-S", "mail", "quorv.conf"}, "/usr/sbin/quorv",
       "/usr/sbin/quorv --service -S mail quorv.conf"},
      {{"-tinstall", "-Smail", "-C", "/etc/q.conf"}, "/usr/sbin/quorv",
       "/usr/sbin/quorv --service -Smail -C /etc/q.conf"},
      // Letters of a cluster stay, without -i and -t.
      {{"-cit", "install", "-q", "my conf"}, "/usr/sbin/quorv",
       "/usr/sbin/quorv --service -c -q \"my conf\""},
      {{"-qtinstall", "-P", "2:5020/1", "cfg", "extra"}, "/opt/my quorv/quorv",
       "\"/opt/my quorv/quorv\" --service -q -P 2:5020/1 cfg extra"},
      {{"-S", "", "-t", "install", "--", "-odd.conf"}, "/q",
       "/q --service -S \"\" -- -odd.conf"},
      {{"-t", "install", "-a", "1.2.3.4", "-vi", "cfg"}, "/q", "/q --service -a 1.2.3.4 -v cfg"},
  };
  for (const auto &c : cases) {
    std::vector<char *> argv;
    // Differs from c.program on purpose: the stored line must begin with the program passed in,
    // not with argv[0].
    argv.push_back(const_cast<char *>("quorv"));
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    // The closing null pointer is in the vector but not in the count, hence size() - 1 below.
    argv.push_back(nullptr);
    std::string line = stored_command_line(c.program, (int)argv.size() - 1, argv.data(), opt_letters);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line, c.line);
    // What the service is started with is what was stored.
    std::vector<std::string> words = split_command_line(line);
    // Must hold before words is indexed.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], c.program);
    EXPECT_EQ(words[1], "--service");
    // Each case ends in an argument that survives, so the last word shows that nothing was lost or
    // split at the end of the line.
    EXPECT_EQ(words.back(), c.args.back());
  }
}

// Blanks in a row separate words just once, and those at either end give no word. Quotes hold a
// word with a space together and are not part of the result.
TEST(StoredCommandLine, Split) {
  const struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"/x y/q\" --service \"\" z", {"/x y/q", "--service", "", "z"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.words);
  }
}

// The two service signals have reasons of their own; ordinary signals such as SIGTERM give -1 and
// so cannot be mistaken for a service request.
TEST(ServiceSignals, Reasons) {
  EXPECT_EQ(service_signal_reason(service_stop_signal), 254);
  EXPECT_EQ(service_signal_reason(service_restart_signal), 255);
  EXPECT_EQ(service_signal_reason(SIGTERM), -1);
  EXPECT_EQ(service_signal_reason(SIGHUP), -1);
}

// A state directory of its own, given through the environment.
class Registry : public ::testing::Test {
 protected:
  // Neither state nor its parent is created here, so each test starts without a state directory
  // and the first write or lock has to make it.
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    state = root + "/state/sub";
    setenv("QUORV_STATE_DIR", state.c_str(), 1);
  }
  void TearDown() override {
    // Holders pause for ever, so they are killed and reaped before their directory is removed.
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    unsetenv("QUORV_STATE_DIR");
    (void)!system(("rm -rf '" + root + "'").c_str());
  }
  bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // A process that takes the registration of name, reports the result on
  // a pipe and then waits to be killed.
  pid_t holder(const std::string &name, int *result) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Shifts the result into one character: -1, 0 and 1 travel as '0', '1' and '2', and the
      // parent subtracts '1' again.
      char r = (char)('1' + service_lock_take(name));
      (void)!write(fds[1], &r, 1);
      // The child must never return into the test runner, and it keeps the lock for as long as it
      // lives.
      for (;;) pause();
    }
    // With the parent's write end closed, the read ends if the child dies without reporting,
    // instead of blocking for ever.
    close(fds[1]);
    char r = 0;
    // Blocks until the child has tried for the lock, so callers can check the outcome without
    // sleeping.
    EXPECT_EQ(read(fds[0], &r, 1), 1);
    close(fds[0]);
    *result = r - '1';
    children.push_back(pid);
    return pid;
  }
  std::string root, state;
  std::vector<pid_t> children;
};

TEST_F(Registry, EntriesWrittenReadListedAndRemoved) {
  // Listing and reading have to cope with a directory that does not exist yet.
  EXPECT_TRUE(registry_list().empty());
  EXPECT_EQ(registry_read("quorv-service", nullptr), 0);

  const char *names[] = {"quorv-service-zeta", "quorv-service", "quorv-service-alpha"};
  for (const char *n : names) {
    service_entry e{std::string("/usr/sbin/quorv --service ") + n, "/srv/" + std::string(n)};
    EXPECT_EQ(registry_write(n, e), 1) << n;
  }
  // Entries of other programs and stray files are not services.
  std::ofstream(state + "/other.service") << "command=x\n";
  // The name fits, but the entry has no command, and that alone keeps it out of the list.
  std::ofstream(state + "/quorv-service-broken.service") << "path=/\n";
  std::ofstream(state + "/quorv-service-x.lock") << "1\n";

  // Written with zeta first, returned in sorted order.
  EXPECT_EQ(registry_list(), (std::vector<std::string>{"quorv-service", "quorv-service-alpha",
                                                        "quorv-service-zeta"}));
  service_entry got;
  ASSERT_EQ(registry_read("quorv-service-alpha", &got), 1);
  EXPECT_EQ(got.command, "/usr/sbin/quorv --service quorv-service-alpha");
  EXPECT_EQ(got.path, "/srv/quorv-service-alpha");

  // An installed entry is never replaced.
  EXPECT_EQ(registry_write("quorv-service-alpha", service_entry{"/other", "/"}), 0);
  ASSERT_EQ(registry_read("quorv-service-alpha", &got), 1);
  EXPECT_EQ(got.command, "/usr/sbin/quorv --service quorv-service-alpha");

  // A line feed would forge a line of the entry.
  EXPECT_EQ(registry_write("quorv-service-nl", service_entry{"/q --service", "/a\ncommand=/bin/x"}),
            0);
  // The refused write left no entry behind.
  EXPECT_EQ(registry_read("quorv-service-nl", nullptr), 0);

  EXPECT_EQ(registry_remove("quorv-service-alpha"), 1);
  // Removing an entry that is no longer there reports 0, as against 1 for a real removal.
  EXPECT_EQ(registry_remove("quorv-service-alpha"), 0);
  EXPECT_EQ(registry_read("quorv-service-alpha", nullptr), 0);

  // The directory goes only once it is empty.
  registry_prune();
  EXPECT_TRUE(exists(state));
  DIR *d = opendir(state.c_str());
  ASSERT_NE(d, nullptr);
  // Clears the remaining entries and the stray files; skipping names with a leading dot passes
  // over "." and "..".
  while (struct dirent *de = readdir(d))
    if (de->d_name[0] != '.') unlink((state + "/" + de->d_name).c_str());
  closedir(d);
  registry_prune();
  EXPECT_FALSE(exists(state));
  EXPECT_TRUE(registry_list().empty());
}

// An entry is a command to run: one that someone else could have written
// is not taken.
TEST_F(Registry, UntrustedEntriesAreNotRead) {
  const std::string name = "quorv-service-x";
  const std::string path = state + "/" + name + ".service";
  const struct {
    const char *what;
    void (*spoil)(const std::string &path, const std::string &dir);
  } cases[] = {
      {"writable by others", [](const std::string &p, const std::string &) { chmod(p.c_str(), 0666); }},
      {"writable by the group", [](const std::string &p, const std::string &) { chmod(p.c_str(), 0664); }},
      {"a symbolic link",
       [](const std::string &p, const std::string &d) {
         // The link leads to the entry just written, with content and mode unchanged, so the link
         // itself is the reason for refusal.
         rename(p.c_str(), (d + "/elsewhere").c_str());
         (void)!symlink((d + "/elsewhere").c_str(), p.c_str());
       }},
      {"owned by another user",
       [](const std::string &p, const std::string &) {
         // Only root can give a file away. For other users this case falls back to a writable
         // file, which must be refused as well.
         if (geteuid() == 0) (void)!chown(p.c_str(), 65534, 65534);
         else chmod(p.c_str(), 0666);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // registry_write does not replace an existing entry, so what the previous case left has to go
    // first.
    unlink(path.c_str());
    unlink((state + "/elsewhere").c_str());
    ASSERT_EQ(registry_write(name, service_entry{"/usr/sbin/quorv --service", "/"}), 1);
    // Readable before it is spoiled, so the 0 afterwards comes from that one change.
    ASSERT_EQ(registry_read(name, nullptr), 1);
    c.spoil(path, state);
    EXPECT_EQ(registry_read(name, nullptr), 0);
    EXPECT_TRUE(registry_list().empty());
  }
}

TEST_F(Registry, LiveInstanceIsTheLockHolder) {
  const std::string name = "quorv-service-mail";
  const std::string lock = state + "/" + name + ".lock";
  EXPECT_EQ(service_instance(name), 0);

  int took = -2;
  pid_t first = holder(name, &took);
  EXPECT_EQ(took, 1);
  EXPECT_EQ(service_instance(name), first);
  EXPECT_EQ(service_instance("quorv-service-other"), 0);

  // A second instance of the same service is refused while the first lives.
  pid_t second = holder(name, &took);
  // The refused process still runs and pauses, so it is killed here, and the checks below see only
  // the first.
  EXPECT_EQ(took, 0);
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);

  // The lock file of a live instance stays.
  service_lock_prune(name);
  EXPECT_TRUE(exists(lock));
  EXPECT_EQ(service_instance(name), first);

  // A dead instance never looks alive, even with its lock file and pid left.
  kill(first, SIGKILL);
  // Once the process is reaped its lock is gone too, so the next checks do not race with its exit.
  waitpid(first, nullptr, 0);
  // The file outlives its holder: being alive depends on the lock being held, not on the file
  // being there.
  EXPECT_TRUE(exists(lock));
  EXPECT_EQ(service_instance(name), 0);
  service_lock_prune(name);
  EXPECT_FALSE(exists(lock));

  // After the prune, a new instance can register under the same name again.
  pid_t third = holder(name, &took);
  EXPECT_EQ(took, 1);
  EXPECT_EQ(service_instance(name), third);
}

TEST_F(Registry, StateDirectory) {
  EXPECT_EQ(service_state_dir(), state);
  // The variable takes precedence, so the default locations show only without it.
  unsetenv("QUORV_STATE_DIR");
  if (geteuid() == 0) {
    EXPECT_EQ(service_state_dir(), "/var/lib/quorv");
  }

  // An ordinary user keeps it under the home directory.
  const struct {
    const char *xdg;
    const char *home;
    const char *dir;
  } cases[] = {
      {"/x/state", "/home/u", "/x/state/quorv"},
      {nullptr, "/home/u", "/home/u/.local/state/quorv"},
      {"relative", "/home/u", "/home/u/.local/state/quorv"},
  };
  for (const auto &c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A change of user and environment cannot be cleanly undone in the test process, so each case
    // runs in a child and sends the path back through a pipe.
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // All three user ids change, so the child counts as an ordinary user even when the tests run
      // as root. If that fails nothing is written, and the comparison below fails.
      if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(1);
      if (c.xdg) setenv("XDG_STATE_HOME", c.xdg, 1); else unsetenv("XDG_STATE_HOME");
      setenv("HOME", c.home, 1);
      std::string d = service_state_dir();
      (void)!write(fds[1], d.data(), d.size());
      // Leaves at once, without running the exit handlers inherited from the test process.
      _exit(0);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // A failed or empty read becomes an empty string, which matches no expected directory. The
    // "relative" case shows that XDG_STATE_HOME counts only as an absolute path; otherwise HOME
    // decides.
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.dir) << c.home;
  }
}

}  // namespace
