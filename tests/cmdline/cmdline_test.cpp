// The command line, through the real binary and through the scanner itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "daemon/cmdline.h"

namespace {

// Tests command-line handling from two sides. Most cases start the built program as a child in a
// fresh temporary directory, with standard output and error sent to files, and judge it by its
// exit status and the text it left there. The others call the scanner, the option parser and the
// argument-text builder inside the test process, feeding them a hand-made argument vector. Because
// parsed options own allocated texts and a scan can change the log's console state, in-process
// scans that share one options object reset it in between.
struct result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, just as an empty file does, so a comparison
// with "" does not prove that the file exists.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorv-cmdline-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The negation gives the cast something to discard; gcc still warns about an ignored system()
  // result under a plain cast to void.
  void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }

  // Runs the binary with the words, in the temp dir, with a clean QUORV_LOG.
  result run(const std::vector<std::string> &words, const char *log = nullptr) {
    // Both paths are absolute, so the child's chdir does not affect them. Each run truncates the
    // files, which lets one test call run repeatedly without reading the output of the run before.
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      // Relative config names in the tests resolve inside the temporary directory. The child
      // leaves through _exit, because exit would run the test process's exit handlers and flush
      // its copied stdio buffers a second time.
      if (chdir(dir.c_str()) != 0)
        _exit(126);
      if (log)
        setenv("QUORV_LOG", log, 1);
      else
        unsetenv("QUORV_LOG");
      // The pointers refer to the child's own copy of the words, which lasts until execv replaces
      // the process. Word 0 is the full path of the binary, and ScannerErrorsUseTheFullPath
      // expects to see it in the messages.
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(QUORV_BIN));
      for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
      argv.push_back(nullptr);
      execv(QUORV_BIN, argv.data());
      // Reached only when execv fails, so status 127 means the program never started.
      _exit(127);
    }
    result r;
    int st = 0;
    // The files are read only after the child has ended, when its output is complete.
    waitpid(pid, &st, 0);
    // An exit with 1 gives 1, while death by signal 9 gives 128 + 9 = 137, so a killed child does
    // not pass for one of the small statuses expected here.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  std::string dir;
};

// Must match the program's help text to the byte, including the empty line at the end; a changed
// option description has to be changed here too.
const char *const kUsage =
    "usage: quorv [-CcdmnpQqrsv] [-P node] [-S name] [-t cmd] [--check] [--json] config\n"
    "       quorv -i [-a ip] [-f node] [-mqrv] config\n"
    "       quorv -v | -vv | -h | --help | --version\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -i       run server on stdin/stdout pipe (by inetd or other)\n"
    "  -f node  run server protected session with this node\n"
    "  -a ip    assume remote address when running with '-i' switch\n"
    "  -t cmd   (start|stop|restart|status|install|uninstall) service(s)\n"
    "  -S name  service name, all - use all services\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -Q       print what waits in the outbound for each node and quit\n"
    "  --json   with -Q: print it as JSON\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -vv      dump version with compilation flags and quit\n"
    "  -d       dump parsed config and exit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -n       don't run quorv-client and quorv-server (check config, make polls)\n"
    "  --check  check config quietly, exit 0 when it is good\n"
    "  -h       print this help\n"
    "  --help   print this help and exit 0\n"
    "  --version print the version and exit 0\n"
    "\n";

TEST_F(Binary, UsageTextByteForByte) {
  // -h and a bare command line keep their status 1; --help, asked for by
  // name, succeeds.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 1}, {{"-h"}, 1}, {{"-ch"}, 1}, {{"--help"}, 0}, {{"-c", "--help", "cfg"}, 0}};
  for (const auto &[words, status] : cases) {
    result r = run(words);
    EXPECT_EQ(r.status, status);
    // Compares only the beginning, since a notice follows. It has to be an ASSERT: back() below
    // needs a non-empty string, and a mismatch, empty output included, leaves the test here.
    ASSERT_EQ(r.out.compare(0, strlen(kUsage), kUsage), 0) << r.out;
    // A short notice follows the empty line.
    EXPECT_GT(r.out.size(), strlen(kUsage));
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Binary, VersionTexts) {
  const std::regex version(R"(Quorv 1\.1a-109 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/Linux\)\n)");
  // One v is enough, even inside a cluster or with other switches and a config name around it.
  for (auto words : {std::vector<std::string>{"-v"}, {"-cvq"}, {"-v", "-m"}, {"--version"},
                     {"--version", "cfg"}}) {
    result r = run(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
  }
  // A third -v changes nothing over two.
  for (auto words : {std::vector<std::string>{"-vv"}, {"-v", "-v", "-v"}}) {
    result r = run(words);
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    // Group 1 is the version line with its newline, group 2 the first flag, and group 3 all later
    // flags, each with its leading comma and space. That is why the names searched for below start
    // with ", ".
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex(R"((Quorv [^\n]*\n)Compilation flags: ([a-z0-9_]+)((, [a-z0-9_]+)*)\.\nFacilities: ([a-z0-9_]+ )*\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_match(m[1].str(), version));
    std::string flags = m[3];
    for (const char *f : {", zlib", ", bzlib2"})
      EXPECT_NE(flags.find(f), std::string::npos) << flags;
    EXPECT_EQ(flags.find("quorv9x"), std::string::npos) << "no Windows 9x layer on Linux";
  }
}

TEST_F(Binary, FatalMessagesAndStatuses) {
  struct {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"--helpx"}, "quorv: --helpx: unknown command line switch"},
      {{"-c-x"}, "quorv: -c-x: unknown command line switch"},
      {{"-"}, "quorv: -: unknown command line switch"},
      {{"-t", "stop", "-t", "start"}, "quorv: multiple '-t' switch"},
      {{"-t", "Stop"}, "quorv: '-t': invalid argument 'Stop'"},
      {{"-tstatus", "-t", "status"}, "quorv: multiple '-t' switch"},
      {{"-S", "a", "-Sb"}, "quorv: '-S b': service name specified before, can't overwrite!"},
      {{"-p", "-s"}, "-p and -s cannot be used together"},
      {{"-ps", "cfg"}, "-p and -s cannot be used together"},
      {{"--json", "cfg"}, "--json goes only with -Q"},
      {{"-c", "--json", "cfg"}, "--json goes only with -Q"},
      {{"-d"}, "quorv: invalid command line: config name must be specified"},
      {{"-n"}, "quorv: invalid command line: config name must be specified"},
      {{"-?"}, "quorv: invalid command line: config name must be specified"},
      {{"-t", "install"}, "quorv: invalid command line: config name must be specified"},
      {{"--service", "-t", "bogus"}, "quorv: invalid command line: config name must be specified"},
  };
  // Standard error is a file here: plain lines, no padding.
  const std::regex fatal_line(R"((?:^|\n)! [0-9]{2}:[0-9]{2} \[[0-9]+\] ([^\n]*)\n)");
  // Some rows pin down precedence: repeating -t is refused even with the same value, and after
  // --service the bogus -t argument goes unreported, the missing config name being the complaint.
  // The pattern is searched for, not matched whole, so other lines may surround the fatal one.
  for (auto &c : cases) {
    result r = run(c.words);
    std::string all;
    for (auto &w : c.words)
      all += w + " ";
    EXPECT_EQ(r.status, 1) << all;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, fatal_line)) << all << ": " << r.err;
    EXPECT_EQ(m[1], c.message) << all;
    EXPECT_EQ(r.out, "") << all;
  }
}

TEST_F(Binary, ScannerErrorsUseTheFullPath) {
  struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"-x"}, std::string(QUORV_BIN) + ": illegal option -- x\n"},
      {{"-cx", "cfg"}, std::string(QUORV_BIN) + ": illegal option -- x\n"},
      {{"-:"}, std::string(QUORV_BIN) + ": illegal option -- :\n"},
      {{"-P"}, std::string(QUORV_BIN) + ": option requires an argument -- P\n"},
      {{"-c", "-t"}, std::string(QUORV_BIN) + ": option requires an argument -- t\n"},
  };
  // Unlike the fatal messages, these carry no time stamp, and the whole of standard error is
  // compared. In "-cx" the c is accepted and only x is blamed; a colon is refused as an option
  // although it marks arguments in the option string.
  for (auto &c : cases) {
    result r = run(c.words);
    EXPECT_EQ(r.status, 1) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Binary, ExtraParametersAreIgnored) {
  result r = run({"-n", "cfg", "extra", "words"});
  EXPECT_NE(r.err.find("? "), std::string::npos);
  EXPECT_NE(r.err.find("] Extra parameters ignored\n"), std::string::npos) << r.err;
}

TEST_F(Binary, FatalLineReachesQuorvLog) {
  std::string log = dir + "/early.log";
  for (int i = 0; i < 2; i++) {
    result r = run({"-p", "-s"}, log.c_str());
    EXPECT_EQ(r.status, 1);
  }
  std::string text = slurp(log);
  // Matching the whole file against exactly two entries shows that the second run appends to the
  // log. Entries here carry day, month and seconds, which the standard error form lacks.
  const std::regex two_runs(
      R"((\n! [0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[0-9]+\] -p and -s cannot be used together\n){2})");
  EXPECT_TRUE(std::regex_match(text, two_runs)) << text;
}

TEST_F(Binary, ThousandWordCommandLine) {
  // 999 clusters and the final -v make 1000 words, so the version appears only if the last word is
  // reached.
  std::vector<std::string> words(999, "-cmr");
  words.push_back("-v");
  result r = run(words);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Quorv 1.1a-109 (", 0), 0u);
  std::vector<std::string> garbage = {"-n", "cfg"};
  // Again 1000 words in total. No shell is involved, so the dollar signs and backquotes reach the
  // program unchanged.
  for (int i = 0; i < 998; i++)
    garbage.push_back(std::string(i % 7, 'w') + "$(x);`y`");
  r = run(garbage);
  EXPECT_NE(r.err.find("Extra parameters ignored"), std::string::npos);
}

// ---- The scanner and the option table in this process ----

// Fresh options for each scan, with the texts of the last ones freed; the
// console the log may have closed for -i is opened again.
void fresh_options(run_options &o) {
  // The texts must be freed before the assignment below overwrites their pointers.
  for (const char *t : {o.service_name, o.remote_ip, o.protected_node})
    checked_free(const_cast<char *>(t));
  o = run_options{};
  log_console_closed(false);
}

// Owns the words and the null-terminated pointer array over them. The pointers lead into this
// object's own strings, so a copy would still point into the source; argc leaves out the closing
// null.
struct argv_holder {
  explicit argv_holder(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &s : words)
      ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)words.size(); }
  char **argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char *> ptrs;
};

TEST(Scanner, ClustersAndArguments) {
  argv_holder a({"quorv", "-cvq", "-Pnode1", "-P", "node2", "-a", "1.2.3.4", "-fx", "--", "-c"});
  opt_scanner s;
  std::string seen;
  std::vector<std::string> args;
  int c;
  // The vector covers clusters, attached arguments (-Pnode1, -fx) and separate ones (-P node2).
  // "--" at index 8 ends the scan, so the -c at index 9 is never returned.
  while ((c = opt_scan(&s, a.argc(), a.argv(), "Ccpsif:a:P:qrmvdn?ht:S:-:")) != -1) {
    seen += (char)c;
    if (s.arg)
      args.push_back(s.arg);
  }
  EXPECT_EQ(seen, "cvqPPaf");
  EXPECT_EQ(args, (std::vector<std::string>{"node1", "node2", "1.2.3.4", "x"}));
  EXPECT_EQ(s.ind, 9);  // the word after "--"
}

TEST(Scanner, DashWordsComeBackAsDash) {
  // The second dash of "--help" is itself an option whose argument is the rest of the word. In
  // "-c-" nothing follows that dash, so it takes the next word, while s.word stays at 2, the word
  // holding the option, not its argument.
  argv_holder a({"quorv", "--help", "-c-", "word", "-"});
  opt_scanner s;
  int c = opt_scan(&s, a.argc(), a.argv(), "c-:");
  EXPECT_EQ(c, '-');
  EXPECT_STREQ(s.arg, "help");
  EXPECT_EQ(s.word, 1);
  EXPECT_EQ(opt_scan(&s, a.argc(), a.argv(), "c-:"), 'c');
  c = opt_scan(&s, a.argc(), a.argv(), "c-:");
  EXPECT_EQ(c, '-');
  EXPECT_EQ(s.word, 2);
  EXPECT_STREQ(s.arg, "word");
  EXPECT_EQ(opt_scan(&s, a.argc(), a.argv(), "c-:"), '-');
  EXPECT_EQ(s.word, 4);
  EXPECT_EQ(opt_scan(&s, a.argc(), a.argv(), "c-:"), -1);
}

TEST(Scanner, OptionsIntoRunFlags) {
  run_options o;
  fresh_options(o);
  argv_holder a({"/usr/sbin/quorv", "-Cim", "-Pa", "-P", "b", "-a", "10.0.0.1", "-f",
                 "2:5020/1", "-dd", "-Smail", "cfg", "more"});
  // The surplus word "more" draws a warning on standard error; capturing it keeps it out of the
  // test output.
  testing::internal::CaptureStderr();
  parse_command_line(o, a.argc(), a.argv());
  testing::internal::GetCapturedStderr();
  // No -r was given, yet no_crypt is set: -m turns it on as well. The reverse does not hold, as
  // the -p -r scan further down shows.
  EXPECT_TRUE(o.reload && o.inetd && o.no_md5 && o.no_crypt);
  EXPECT_FALSE(o.client || o.server || o.poll);
  EXPECT_EQ(o.dump, 2);
  EXPECT_EQ(o.poll_nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(o.remote_ip, "10.0.0.1");
  EXPECT_STREQ(o.protected_node, "2:5020/1");
  EXPECT_STREQ(o.service_name, "mail");
  EXPECT_STREQ(o.config_path, "cfg");

  // Undoing commands have the negated code of their counterparts: start 2 and stop -2, install 1
  // and uninstall -1. With --service before it, stop becomes -4. Only install gets a config name,
  // being fatal without one.
  struct {
    std::vector<std::string> words;
    int cmd;
  } services[] = {{{"q", "-t", "status"}, 4},    {{"q", "-tstart"}, 2},    {{"q", "-t", "stop"}, -2},
                  {{"q", "-t", "restart"}, 3},   {{"q", "-t", "install", "c"}, 1},
                  {{"q", "-t", "uninstall"}, -1}, {{"q", "--service", "-t", "stop"}, -4}};
  for (auto &sv : services) {
    fresh_options(o);
    argv_holder b(sv.words);
    parse_command_line(o, b.argc(), b.argv());
    EXPECT_EQ(o.service_cmd, sv.cmd) << sv.words[1];
  }
  fresh_options(o);
  argv_holder p({"q", "-p", "-r"});
  parse_command_line(o, p.argc(), p.argv());
  EXPECT_TRUE(o.client && o.poll && o.no_crypt);
  EXPECT_FALSE(o.no_md5);
  // Frees what the last scan stored, as nothing else does so when the test ends.
  fresh_options(o);
}

TEST(Scanner, ArgumentText) {
  argv_holder a({"quorv", "-c", "", "my config", "tab\there"});
  // The program name is left out, each word gets a leading space, and words that are empty or
  // contain a blank or tab are quoted.
  EXPECT_EQ(build_argument_text(a.argc(), a.argv()), " -c \"\" \"my config\" \"tab\there\"");
  std::vector<std::string> many = {"quorv"};
  for (int i = 0; i < 1000; i++)
    many.push_back("word" + std::to_string(i));
  argv_holder b(many);
  std::string t = build_argument_text(b.argc(), b.argv());
  // Long command lines are cut to 127 characters, keeping the beginning.
  EXPECT_EQ(t.size(), 127u);
  EXPECT_EQ(t.rfind(" word0 word1 ", 0), 0u);
}

}  // namespace
