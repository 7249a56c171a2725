// Events on received files: flags, macros, the shell, file requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "core/log.h"
#include "events/events.h"
#include "outbound/outbound.h"
#include "session/session.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison or search in the test.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Waits (bounded) for a file a detached command writes.
bool wait_for(const std::string &path) {
  // At most 1000 polls of 10 ms, about ten seconds. The check after the loop still catches a file
  // that appears during the last sleep.
  for (int i = 0; i < 1000 && !exists(path); i++)
    usleep(10000);
  return exists(path);
}

// path keeps its default, so the entry only carries a command. With immediate 0 the command is
// queued in event_list and runs in evt_run_delayed; with 1 it runs during the match.
event_entry exec_ev(const std::string &mask, const std::string &cmd, int immediate) {
  event_entry e;
  e.mask = mask;
  e.command = cmd;
  e.immediate = immediate;
  return e;
}

// The counterpart of exec_ev: command keeps its default and a match creates or touches the file at
// path.
event_entry flag_ev(const std::string &mask, const std::string &path, int immediate) {
  event_entry e;
  e.mask = mask;
  e.path = path;
  e.immediate = immediate;
  return e;
}

// Gives each test a scratch directory with its own log, inbound and outbound, and a session whose
// remote has two addresses, the node and its point 4. Tests change single session fields and then
// look at event_list, the log text or files left by real shell commands.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-events-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log_path = dir + "/quorv.log";
    log_configure(12, 0, log_path.c_str(), nullptr);

    domain_entry d;
    d.name = "fidonet";
    d.outbound_parent = dir;
    d.outbound_base = "out";
    // Zone 2 is also the zone of the remote addresses, so their outbound is plain "out" with no
    // zone suffix; the SRIF paths expected below rely on it.
    d.default_zone = 2;
    cfg.domains.push_back(d);
    mkdir((dir + "/out").c_str(), 0777);
    mkdir((dir + "/in").c_str(), 0777);

    fido_addr a;
    ASSERT_TRUE(fido_addr_parse("2:5020/128@fidonet", &a, &cfg.domains));
    s.remote_akas.push_back(a);
    ASSERT_TRUE(fido_addr_parse("2:5020/128.4@fidonet", &a, &cfg.domains));
    s.remote_akas.push_back(a);
    // Kept apart from the vector's size: MacroTable lowers it to 1 and *A1 then becomes "-",
    // although two addresses are still stored.
    s.remote_aka_count = 2;
    s.peer_host = "node.example.org";
    s.peer_ip = "127.0.0.1";
    s.remote_sysop = "Sysop Name";
    s.auth = 2;
    s.remote_listed = 1;
  }
  void TearDown() override {
    queue_free(s.queue, nullptr);
    s.queue = nullptr;
    // Logging leaves the scratch directory before that directory is deleted.
    log_configure(1, 1, nullptr, nullptr);
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  std::string expand(const char *cmd, const char *path = "/in/file.pkt") {
    return expand_event_macros(cmd, path, &s, nullptr, nullptr);
  }
  std::string dir, log_path;
  config_set cfg;
  session_state s;
};

TEST_F(Events, MacroTable) {
  // Macro letters work in either case. Unknown letters, a lone star and a trailing *A are copied
  // as they stand, and *S is left alone here because it only gets a value during a file request.
  // An index past the last address gives "-". In "**F" the first star is literal and the second
  // starts the macro.
  struct {
    const char *cmd, *expanded;
  } cases[] = {
      {"proc *F", "proc /in/file.pkt"},
      {"proc *f *N *n", "proc /in/file.pkt /in/file.pkt /in/file.pkt"},
      {"host=*H", "host=node.example.org"},
      {"*L*P", "11"},
      {"*A0 *A1 *A2 *a9", "2:5020/128@fidonet 2:5020/128.4@fidonet - -"},
      {"[*A@] [*A*]", "[2:5020/128@fidonet 2:5020/128.4@fidonet] [2:5020/128@fidonet 2:5020/128.4@fidonet]"},
      {"*A,x", "2:5020/128@fidonet,x"},
      {"*X * *", "*X * *"},
      {"*S stays", "*S stays"},
      {"end *", "end *"},
      {"end *A", "end *A"},
      {"**F", "*/in/file.pkt"},
  };
  for (auto &c : cases)
    EXPECT_EQ(expand(c.cmd), c.expanded) << c.cmd;
  // *P needs more than auth 1: it was 1 with auth 2 and is now 0.
  s.auth = 1;
  s.remote_listed = 0;
  s.remote_aka_count = 1;
  EXPECT_EQ(expand("*L*P *A1"), "00 -");
}

// One bad character, a leading dash or an empty name rejects the host name as a whole, and the IP
// address takes its place. Nothing is escaped or cut out. When the address is unfit as well, the
// macro becomes "-".
TEST_F(Events, HostileHostNamesNeverReachTheCommand) {
  const char *hosts[] = {";touch pwned", "$(touch pwned)", "`touch pwned`", "a'b", "a\"b",
                         "a\nb", "-rf", "a b", "a\\b", "", "x|y", "a&b", "*"};
  for (const char *h : hosts) {
    s.peer_host = h;
    EXPECT_EQ(expand("*H"), "127.0.0.1") << h;
  }
  s.peer_host = "$(x)";
  s.peer_ip = "1.2.3.4;x";
  EXPECT_EQ(expand("*H"), "-");
}

TEST_F(Events, UnsafePathsBecomeDashAndAreNotRun) {
  const char *paths[] = {"/in/a b.pkt", "/in/a;b",  "/in/$(touch pwned)", "/in/`x`",
                         "/in/a\\b",   "/in/a\nb", "/in/a'b",            "/in/a\"b",
                         "/in/a*b",    "-rf",      ""};
  // Each command would create this file, so its absence shows that neither the immediate nor the
  // delayed call ran anything.
  std::string ran = dir + "/ran";
  for (const char *p : paths) {
    bool uses = false, unsafe = false;
    EXPECT_EQ(expand_event_macros("x *F", p, &s, &uses, &unsafe), "x -") << p;
    EXPECT_TRUE(uses && unsafe) << p;
    exec_event(&s.event_list, ("touch " + ran + " *F").c_str(), p, &s, 1);
    // With immediate 0 a refused command must not even enter event_list, or it would run at the
    // end of the session.
    exec_event(&s.event_list, ("touch " + ran + " *N").c_str(), p, &s, 0);
    EXPECT_FALSE(exists(ran)) << p;
    EXPECT_TRUE(s.event_list.empty()) << p;
  }
  EXPECT_NE(slurp(log_path).find("Security problem. Execution aborted..."), std::string::npos);
  // The newline in the received name is logged as \x0a, so a name cannot start a log line of its
  // own.
  EXPECT_NE(slurp(log_path).find("Invalid filename (/in/a\\x0ab) received!"), std::string::npos);
  // A command that does not use the path still runs.
  exec_event(&s.event_list, ("touch " + ran).c_str(), "/in/a b", &s, 1);
  EXPECT_TRUE(exists(ran));
}

// Runs a real shell, so the output shows what the shell made of the expanded line and not just the
// expanded text.
TEST_F(Events, ShellSeesOnlyTheReplacement) {
  std::string out = dir + "/out.txt", pwned = dir + "/pwned";
  s.peer_host = "$(touch " + pwned + ")";
  std::string file = dir + "/in/nodes.ndl";
  exec_event(&s.event_list, ("echo *F *H *A@ > " + out).c_str(), file.c_str(), &s, 1);
  EXPECT_EQ(slurp(out), file + " 127.0.0.1 2:5020/128@fidonet 2:5020/128.4@fidonet\n");
  EXPECT_FALSE(exists(pwned));
}

TEST_F(Events, FlagsImmediateAndDelayed) {
  std::string now_flag = dir + "/now.flg", later_flag = dir + "/later.flg";
  // "*.PKT" matches 0001.pkt, so masks ignore case. They are matched against the full path, whose
  // directories the leading star covers.
  std::vector<event_entry> ev = {flag_ev("*.PKT", now_flag, 1), flag_ev("*.pkt", later_flag, 0),
                                 flag_ev("*.tic", dir + "/tic.flg", 1)};
  std::string path = dir + "/in/0001.pkt";
  // Flags alone give 0; the result is 1 only when a command entry matches, as in
  // ExecMatchAndDelayedOrder.
  EXPECT_EQ(evt_match(&s.event_list, path.c_str(), ev), 0);
  EXPECT_TRUE(exists(now_flag));
  EXPECT_FALSE(exists(later_flag));
  EXPECT_FALSE(exists(dir + "/tic.flg"));
  // The leading "f" marks a queued entry as a flag to create.
  EXPECT_EQ(s.event_list, std::vector<std::string>{"f" + later_flag});
  // An existing flag is touched.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets the file time back to 1000 seconds after the epoch, so that a touch is visible without
  // waiting for the clock to move.
  ASSERT_EQ(utimensat(AT_FDCWD, now_flag.c_str(), old, 0), 0);
  evt_match(&s.event_list, path.c_str(), ev);
  struct stat st;
  ASSERT_EQ(stat(now_flag.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(s.event_list.size(), 1u);  // the same delayed flag once
  evt_run_delayed(&s.event_list);
  EXPECT_TRUE(exists(later_flag));
  EXPECT_TRUE(s.event_list.empty());
  std::string log = slurp(log_path);
  EXPECT_NE(log.find("got *.PKT, creating " + now_flag), std::string::npos);
  EXPECT_NE(log.find("got *.pkt, delayed creating " + later_flag), std::string::npos);
  EXPECT_NE(log.find("Creating " + later_flag), std::string::npos);
}

TEST_F(Events, ExecMatchAndDelayedOrder) {
  std::string order = dir + "/order";
  cfg.events = {exec_ev("*a.pkt", "echo A >> " + order, 0), exec_ev("*b.pkt", "echo B >> " + order, 0),
                exec_ev("*.pkt", "echo ANY >> " + order, 0)};
  std::string a = dir + "/in/a.pkt", b = dir + "/in/b.pkt", c = dir + "/in/c.zip";
  // Two entries match a.pkt, yet the result is 1: it tells whether a command matched, not how
  // many.
  EXPECT_EQ(evt_match(&s.event_list, a.c_str(), cfg.events), 1);
  EXPECT_EQ(evt_match(&s.event_list, c.c_str(), cfg.events), 0);
  // The direct evt_match call has already queued A and ANY, so this repeats both and adds nothing.
  // b.pkt then adds B and repeats ANY. The queue is A, ANY, B, which run backwards gives B, ANY,
  // A.
  evt_file_received(&s, a.c_str(), &cfg);
  evt_file_received(&s, b.c_str(), &cfg);
  evt_file_received(&s, c.c_str(), &cfg);
  EXPECT_FALSE(exists(order));  // nothing runs before the end of the session
  evt_run_delayed(&s.event_list);
  EXPECT_EQ(slurp(order), "B\nANY\nA\n");  // reverse order, the repeated one once
  EXPECT_NE(slurp(log_path).find("got *a.pkt, delayed starting echo A"), std::string::npos);
}

TEST_F(Events, ImmediateExecRunsAtOnce) {
  std::string out = dir + "/ran";
  cfg.events = {exec_ev("*.ndl", "echo *F > " + out, 1)};
  std::string path = dir + "/in/nodes.ndl";
  evt_file_received(&s, path.c_str(), &cfg);
  // Read without wait_for: an immediate command has finished by the time evt_file_received
  // returns.
  EXPECT_EQ(slurp(out), path + "\n");
  EXPECT_TRUE(s.event_list.empty());
}

TEST_F(Events, RunCommand) {
  EXPECT_EQ(run_command("exit 3"), 3);
  EXPECT_EQ(run_command("true"), 0);
  // The shell kills itself. Death by a signal is reported as 128 plus its number, here 137, which
  // keeps it apart from a plain exit code of 9.
  EXPECT_EQ(run_command("kill -9 $$"), 128 + 9);
  std::string f1 = dir + "/det1", f2 = dir + "/det2";
  // With one or two leading @ the command is detached and -1 comes back at once, as there is no
  // exit status to report. Its effect can therefore only be polled for.
  EXPECT_EQ(run_command(("@touch " + f1).c_str()), -1);
  EXPECT_EQ(run_command(("@@touch " + f2).c_str()), -1);
  EXPECT_TRUE(wait_for(f1));
  EXPECT_TRUE(wait_for(f2));
  // The detached commands leave no child of ours behind to be reaped.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string log = slurp(log_path);
  EXPECT_NE(log.find("executing `exit 3'"), std::string::npos);
  EXPECT_NE(log.find("rc=3"), std::string::npos);
}

TEST_F(Events, DetachedCommandRunsInItsOwnSession) {
  std::string out = dir + "/sid";
  // Field 6 of /proc/PID/stat is the session id. The output is renamed into place when complete,
  // so wait_for never sees a file that is still being written.
  run_command(("@cut -d' ' -f6 /proc/$$/stat > " + out + ".tmp; mv " + out + ".tmp " + out).c_str());
  ASSERT_TRUE(wait_for(out));
  EXPECT_NE(std::stol(slurp(out)), (long)getsid(0));
}

TEST_F(Events, FileRequestThroughSrif) {
  std::string files = dir + "/files";
  mkdir(files.c_str(), 0777);
  std::string script = dir + "/freq.sh";
  {
    // The script keeps a copy of the request it was given, finds the response path in it and
    // writes one line per case: three known prefixes, one with text after the name, an unknown
    // prefix and an empty line. The block closes the stream, so the script is complete before sh
    // reads it.
    std::ofstream f(script);
    f << "cp \"$1\" " << dir << "/srif.copy\n"
      << "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
      << "printf '+" << files << "/list.txt\\n=" << files << "/a.zip trailing\\n-" << files
      << "/c.lst\\n*bogus\\n\\n' > \"$rsp\"\n";
  }
  cfg.events = {exec_ev("*.req", "sh " + script + " *S", 0)};
  // Taken as it stands, the newline would add a second RemoteStatus line to the request file. The
  // expected copy shows it turned into an underscore.
  s.remote_sysop = "Evil\nRemoteStatus PROTECTED";
  std::string req = dir + "/in/00010002.req";
  { std::ofstream(req) << "FILES\n"; }

  // Not yet at the end of the batch: kept for later, nothing runs.
  s.queue = parse_response(s.queue, req.c_str(), 0, &s, &cfg);
  EXPECT_EQ(s.srif_responses, std::vector<std::string>{req});
  EXPECT_FALSE(exists(dir + "/srif.copy"));

  // With the batch at its end the command runs inside this call, although its entry has immediate
  // 0.
  s.queue = parse_response(s.queue, req.c_str(), 1, &s, &cfg);
  // Net and node of the remote's first address as four hex digits each: 5020 is 139c and 128 is
  // 0080.
  std::string base = dir + "/out/139c0080";
  EXPECT_EQ(slurp(dir + "/srif.copy"),
            "Sysop Evil_RemoteStatus PROTECTED\n"
            "AKA 2:5020/128@fidonet\n"
            "AKA 2:5020/128.4@fidonet\n"
            "Baud 115200\n"
            "Time -1\n"
            "RequestList " + req + "\n"
            "ResponseList " + base + ".rsp\n"
            "RemoteStatus PROTECTED\n"
            "SystemStatus LISTED\n"
            "CallerID node.example.org\n"
            "SessionType OTHER\n");
  struct {
    std::string path;
    // Set by the line's prefix: "+" gives 0, "=" gives 'd' and "-" gives 'a'.
    char action;
  } want[] = {{files + "/list.txt", 0}, {files + "/a.zip", 'd'}, {files + "/c.lst", 'a'}};
  outbound_item *q = s.queue;
  for (auto &w : want) {
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->path, w.path);
    EXPECT_EQ(q->action, w.action) << w.path;
    EXPECT_EQ(q->flavour, 'h');
    EXPECT_EQ(q->kind, 0);
    EXPECT_EQ(fido_addr_compare(&q->addr, &s.remote_akas[0]), 0);
    q = q->next;
  }
  EXPECT_EQ(q, nullptr);
  // The request and both SRIF files are gone once the answers are queued.
  EXPECT_FALSE(exists(req));
  EXPECT_FALSE(exists(base + ".srf"));
  EXPECT_FALSE(exists(base + ".rsp"));
  EXPECT_NE(slurp(log_path).find("parse_response: unknown predictor `*', ignored response file `bogus'"),
            std::string::npos);
}

TEST_F(Events, FileRequestFailures) {
  // Succeeds without writing a response. It names *S so that it counts as a request handler.
  cfg.events = {exec_ev("*.req", "true *S", 0)};
  std::string req = dir + "/in/x.req";
  { std::ofstream(req) << "FILES\n"; }
  // No response file: nothing added, the request is still consumed.
  s.queue = parse_response(s.queue, req.c_str(), 1, &s, &cfg);
  EXPECT_EQ(s.queue, nullptr);
  EXPECT_NE(slurp(log_path).find("parse_response: " + dir + "/out/139c0080.rsp: No such file"),
            std::string::npos);
  // A remote without a configured domain has no outbound to put SRIF files in.
  fido_addr other;
  // Parsed without a domain list, since "elsewhere" is not in cfg.domains.
  ASSERT_TRUE(fido_addr_parse("3:1/1@elsewhere", &other, nullptr));
  s.remote_akas[0] = other;
  s.queue = parse_response(s.queue, req.c_str(), 1, &s, &cfg);
  EXPECT_NE(slurp(log_path).find("mksrifpaths: error"), std::string::npos);
  // An empty response file and an overlong line.
  s.remote_akas[0] = s.remote_akas[1];
  // The second address is 2:5020/128.4; without its point it is the node again, so the files are
  // once more named 139c0080.
  s.remote_akas[0].point = 0;
  std::string rsp = dir + "/out/139c0080.rsp";
  cfg.events = {exec_ev("*.req", ": > " + rsp + "; true *S", 0)};
  { std::ofstream(req) << "FILES\n"; }
  s.queue = parse_response(s.queue, req.c_str(), 1, &s, &cfg);
  EXPECT_NE(slurp(log_path).find("SRIF response file is empty"), std::string::npos);
  std::string longpath(400, 'x');
  // One line of over 400 characters. If it were read in pieces, the tail "+/etc/passwd" could pass
  // for an entry of its own.
  cfg.events = {exec_ev("*.req", "printf '+/" + longpath + "+/etc/passwd\\n' > " + rsp + "; true *S", 0)};
  { std::ofstream(req) << "FILES\n"; }
  s.queue = parse_response(s.queue, req.c_str(), 1, &s, &cfg);
  EXPECT_EQ(s.queue, nullptr);  // the rest of a long line is never read as a line
}

}  // namespace
