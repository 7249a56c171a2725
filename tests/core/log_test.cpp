// log_message through a real log file and standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <printf.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "platform/thread.h"

namespace {

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    create_process_locks();
    // Captured standard error is never a terminal; the tests say which
    // console they mean.
    console_force_terminal(1);
    char tmpl[] = "/tmp/quorv-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/quorv.log";
    unsetenv("QUORV_LOG");
    log_console_closed(false);
    log_configure(1, 1, nullptr, nullptr);
  }
  void TearDown() override {
    console_force_terminal(-1);
    log_configure(1, 1, nullptr, nullptr);
    log_console_closed(false);
    unsetenv("QUORV_LOG");
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  std::string read_log() const {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Lines of the log without the empty first line of a run.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_log());
    for (std::string l; std::getline(in, l);)
      if (!l.empty())
        out.push_back(l);
    return out;
  }
  std::string dir, file;
};

const std::regex kFileLine(R"(([!?+\- ]) \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d:\d\d:\d\d \[(\d+)\] (.*))");
const std::regex kConsoleLine(R"( {30}\r([!?+\- ]) \d\d:\d\d \[(\d+)\] ([^\n]*)\n?)");
// The same line on a console that is not a terminal (a pipe, the journal).
const std::regex kPlainConsoleLine(R"(([!?+\- ]) \d\d:\d\d \[(\d+)\] ([^\n\r]*)\n?)");

TEST_F(Log, ThresholdsDecideWhereALineGoes) {
  struct {
    int file_level, console_level, level;
    bool to_file, to_console;
  } cases[] = {
      {1, 1, 2, false, false}, {4, 1, 2, true, false}, {1, 4, 2, false, true},
      {1, 1, 1, true, true},   {0, 0, 1, false, false}, {12, 12, 12, true, true},
  };
  for (auto &c : cases) {
    (void)!truncate(file.c_str(), 0);
    log_configure(c.file_level, c.console_level, file.c_str(), nullptr);
    testing::internal::CaptureStderr();
    log_message(c.level, "line at %d", c.level);
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = "line at " + std::to_string(c.level);
    EXPECT_EQ(read_log().find(text) != std::string::npos, c.to_file)
        << c.file_level << "/" << c.console_level << " level " << c.level;
    EXPECT_EQ(err.find(text) != std::string::npos, c.to_console)
        << c.file_level << "/" << c.console_level << " level " << c.level;
  }
}

// A conversion of our own (%W) that counts how often a text is formatted.
std::atomic<int> formatted{0};

int count_conversion(FILE *stream, const struct printf_info *, const void *const *args) {
  formatted++;
  return fprintf(stream, "%d", *static_cast<const int *>(args[0]));
}

int count_arginfo(const struct printf_info *, size_t n, int *types, int *sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

// A line that neither the console nor the file takes is not even
// formatted; one that some sink takes is formatted once and written.
TEST_F(Log, LinesNoSinkTakesAreNeverFormatted) {
  ASSERT_EQ(register_printf_specifier('W', count_conversion, count_arginfo), 0);
  struct {
    int file_level, console_level;
    bool path, env, inetd;
    int level;
    bool taken;
  } cases[] = {
      {1, 1, true, false, false, 2, false},     {4, 1, true, false, false, 4, true},
      {1, 4, false, false, false, 4, true},     {12, 1, false, false, false, 4, false},
      {12, 1, false, true, false, 4, true},     {1, 1, true, false, false, -1, true},
      {12, -2, true, false, false, -1, false},  {-5, 1, true, false, true, -1, false},
      {12, 1, true, false, true, -1, true},     {12, 12, true, false, true, 3, true},
      {1, 12, false, false, true, 3, false},    {-1, -1, true, false, false, 1, false},
  };
  // Kept out of the format check: the conversion is not one printf knows.
  const char *fmt = "counted %W";
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_level << "/" << c.console_level << " path " << c.path
                                    << " env " << c.env << " inetd " << c.inetd << " level "
                                    << c.level);
    (void)!truncate(file.c_str(), 0);
    log_configure(c.file_level, c.console_level, c.path ? file.c_str() : nullptr, nullptr);
    if (c.env)
      setenv("QUORV_LOG", file.c_str(), 1);
    else
      unsetenv("QUORV_LOG");
    log_console_closed(c.inetd);
    formatted = 0;
    testing::internal::CaptureStderr();
    log_message(c.level, fmt, 5);
    std::string out = testing::internal::GetCapturedStderr() + read_log();
    EXPECT_EQ(formatted.load(), c.taken ? 1 : 0);
    EXPECT_EQ(out.find("counted 5") != std::string::npos, c.taken) << out;
  }
}

TEST_F(Log, LineFormatsAndMarks) {
  log_configure(12, 12, file.c_str(), nullptr);
  const char marks[] = "?+- ";
  for (int level = 1; level <= 4; level++) {
    testing::internal::CaptureStderr();
    log_message(level, "mark test %d", level);
    std::string err = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kConsoleLine)) << err;
    EXPECT_EQ(m[1].str()[0], marks[level - 1]);
    EXPECT_EQ(std::stoul(m[2]), log_thread_id());
    EXPECT_EQ(m[3], "mark test " + std::to_string(level));
    EXPECT_EQ(err.back(), '\n');
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int level = 1; level <= 4; level++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[level - 1], m, kFileLine)) << lines[level - 1];
    EXPECT_EQ(m[1].str()[0], marks[level - 1]);
    EXPECT_LE(std::stoul(m[3]), 0xFFFFu);
    EXPECT_EQ(m[4], "mark test " + std::to_string(level));
  }
  log_message(7, "later");
  std::string all = read_log();
  EXPECT_NE(all.find("mark test 4\n  "), std::string::npos) << "no empty line after the first";
}

TEST_F(Log, PlainConsoleWhenNotATerminal) {
  console_force_terminal(0);
  log_configure(12, 12, file.c_str(), nullptr);
  testing::internal::CaptureStderr();
  log_message(2, "plain line");
  log_message(-1, "scan\r");  // a progress redraw: dropped
  log_message(-1, "Starting service(s):\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  std::string first = err.substr(0, err.find('\n') + 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, kPlainConsoleLine)) << err;
  EXPECT_EQ(m[1], "+");
  EXPECT_EQ(m[3], "plain line");
  EXPECT_EQ(err.find("scan"), std::string::npos) << err;
  EXPECT_NE(err.find("] Starting service(s):\n"), std::string::npos) << err;
}

TEST_F(Log, QuorvLogIsUsedWithoutAPath) {
  setenv("QUORV_LOG", file.c_str(), 1);
  log_message(1, "from the environment");
  EXPECT_NE(read_log().find("from the environment"), std::string::npos);
  std::string other = dir + "/other.log";
  log_configure(1, 1, other.c_str(), nullptr);
  log_message(1, "configured path wins");
  EXPECT_EQ(read_log().find("configured path wins"), std::string::npos);
  std::ifstream f(other);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("configured path wins"), std::string::npos);
}

TEST_F(Log, NoFileAtAllReportsNothing) {
  testing::internal::CaptureStderr();
  log_configure(12, 0, nullptr, nullptr);
  log_message(1, "goes nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Log, UnopenableFileCostsOnlyTheLine) {
  std::string bad = dir + "/missing-dir/quorv.log";
  log_configure(1, 0, bad.c_str(), nullptr);
  testing::internal::CaptureStderr();
  log_message(1, "lost line");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cannot open " + bad + ": No such file or directory!\n");
  log_configure(1, 0, file.c_str(), nullptr);
  log_message(1, "next line");
  EXPECT_NE(read_log().find("next line"), std::string::npos);
}

// The file stays open between lines; whatever a rotation does to the path,
// the next line goes to the file the path names then.
TEST_F(Log, RotatedFileIsFollowedWithoutASignal) {
  const struct {
    const char *how;
    void (*rotate)(const std::string &file, const std::string &old);
  } cases[] = {
      {"renamed", [](const std::string &f, const std::string &o) { ASSERT_EQ(rename(f.c_str(), o.c_str()), 0); }},
      {"removed", [](const std::string &f, const std::string &) { ASSERT_EQ(unlink(f.c_str()), 0); }},
      {"replaced", [](const std::string &f, const std::string &o) {
         ASSERT_EQ(rename(f.c_str(), o.c_str()), 0);
         std::ofstream(f) << "new file\n";
       }},
  };
  for (const auto &c : cases) {
    std::string old = dir + "/quorv.log.1";
    unlink(old.c_str());
    unlink(file.c_str());
    log_configure(1, 0, file.c_str(), nullptr);
    log_message(1, "before %s", c.how);
    c.rotate(file, old);
    log_message(1, "after %s", c.how);
    std::string now = read_log();
    EXPECT_NE(now.find(std::string("after ") + c.how), std::string::npos) << c.how;
    EXPECT_EQ(now.find(std::string("before ") + c.how), std::string::npos) << c.how;
  }
  // Another path is another file at once.
  std::string other = dir + "/other.log";
  log_configure(1, 0, other.c_str(), nullptr);
  log_message(1, "to the other");
  std::ifstream in(other);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("to the other"), std::string::npos);
  EXPECT_EQ(read_log().find("to the other"), std::string::npos);
}

TEST_F(Log, NegativeLevelIsConsoleTextWithoutLineFeed) {
  log_configure(12, 1, file.c_str(), nullptr);
  testing::internal::CaptureStderr();
  log_message(-1, "scan\r");
  std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"( {30}\r  \d\d:\d\d \[\d+\] scan\r)"))) << err;
  EXPECT_EQ(read_log(), "");
  // In a stdin session the console carries the session: the text goes to
  // the file instead.
  log_console_closed(true);
  testing::internal::CaptureStderr();
  log_message(-1, "progress");
  log_message(1, "an error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string all = read_log();
  EXPECT_NE(all.find("] progress\n"), std::string::npos);
  EXPECT_NE(all.find("? "), std::string::npos);
}

TEST_F(Log, NologMasksDropMatchingLines) {
  std::vector<std::string> masks = {"*SECRET*", "exact line"};
  log_configure(12, 12, file.c_str(), &masks);
  masks.clear();  // the log keeps its own copy
  testing::internal::CaptureStderr();
  log_message(1, "has a secret inside");
  log_message(1, "exact line");
  log_message(1, "exact line plus");
  std::string err = testing::internal::GetCapturedStderr();
  std::string all = read_log();
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(all.find("] exact line\n"), std::string::npos);
  EXPECT_NE(all.find("exact line plus"), std::string::npos);
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

TEST_F(Log, LongMessageIsCut) {
  log_configure(1, 1, file.c_str(), nullptr);
  std::string huge(4000, 'x');
  testing::internal::CaptureStderr();
  log_message(1, "%s", huge.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kFileLine));
  EXPECT_EQ(m[4], std::string(1023, 'x'));
  EXPECT_NE(err.find(std::string(1023, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(err.find(std::string(1024, 'x')), std::string::npos);
}

// Text from outside (a received name, a remote's message) goes into lines
// of its own making: its control bytes are shown escaped in the file and
// on both kinds of console, so they neither move the cursor, colour the
// terminal, nor fake a line of their own.
TEST_F(Log, ControlBytesOfOutsideTextAreEscaped) {
  struct {
    const char *text, *shown;
  } cases[] = {
      {"EVIL\x01\x07\x1b[31mred", "EVIL\\x01\\x07\\x1b[31mred"},
      {"two\nlines", "two\\x0alines"},
      {"back\rover", "back\\x0dover"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"plain name.zip", "plain name.zip"},
  };
  for (int tty = 0; tty <= 1; tty++) {
    console_force_terminal(tty);
    for (const auto &c : cases) {
      (void)!truncate(file.c_str(), 0);
      log_configure(2, 2, file.c_str(), nullptr);
      testing::internal::CaptureStderr();
      log_message(2, "receiving %s (3 byte(s), off 0)", c.text);
      std::string err = testing::internal::GetCapturedStderr();
      std::string want = std::string("receiving ") + c.shown + " (3 byte(s), off 0)";
      auto lines = log_lines();
      ASSERT_EQ(lines.size(), 1u) << c.shown;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[0], m, kFileLine)) << lines[0];
      EXPECT_EQ(m[4], want);
      ASSERT_TRUE(std::regex_match(err, m, tty ? kConsoleLine : kPlainConsoleLine)) << err;
      EXPECT_EQ(m[3], want);
    }
  }
}

TEST_F(Log, MessageTextIsNeverAFormat) {
  log_configure(1, 0, file.c_str(), nullptr);
  log_message(1, "%s", "100%s %n %d");
  EXPECT_NE(read_log().find("] 100%s %n %d\n"), std::string::npos);
}

TEST_F(Log, ThreadsNeverInterleave) {
  log_configure(3, 0, file.c_str(), nullptr);
  const int kThreads = 6, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      std::string pad(100 + t * 10, (char)('a' + t));
      for (int i = 0; i < kLines; i++)
        log_message(2, "thread %d line %d %s", t, i, pad.c_str());
    });
  for (auto &th : threads)
    th.join();
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), (size_t)(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::regex body(R"(thread (\d) line (\d+) ([a-z]+))");
  for (auto &l : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(l, m, kFileLine)) << l;
    std::string text = m[4];
    ASSERT_TRUE(std::regex_match(text, b, body)) << l;
    int t = std::stoi(b[1]);
    EXPECT_EQ(std::stoi(b[2]), next[t]++);
    EXPECT_EQ(b[3].str(), std::string(100 + t * 10, (char)('a' + t)));
  }
}

// A session's lines are held and written a turn at a time: nothing shows
// before the flush, everything shows in order after it, a rotation during
// a session is followed by the next one (the rest of the session goes to
// the file it had open), a change of path writes the old path's lines
// there first, and a fatal line still comes after what led up to it.
TEST_F(Log, GatheredLinesAreWrittenTogetherAtTheFlush) {
  log_configure(3, 0, file.c_str(), nullptr);
  std::string old = dir + "/quorv.log.1";
  {
    log_gather_scope gather;
    log_message(2, "turn one a");
    log_message(2, "turn one b");
    EXPECT_EQ(read_log().find("turn one"), std::string::npos);
    log_flush();
    std::string text = read_log();
    EXPECT_LT(text.find("turn one a"), text.find("turn one b")) << text;
    ASSERT_EQ(rename(file.c_str(), old.c_str()), 0);
    log_message(2, "turn two");
  }
  std::ifstream rotated(old);
  std::string before((std::istreambuf_iterator<char>(rotated)), std::istreambuf_iterator<char>());
  EXPECT_NE(before.find("turn two"), std::string::npos) << before;
  {
    log_gather_scope gather;
    log_message(2, "next session");
    log_flush();
    EXPECT_NE(read_log().find("next session"), std::string::npos);
    log_message(2, "held for the old path");
    std::string other = dir + "/other.log";
    log_configure(3, 0, other.c_str(), nullptr);
    log_message(2, "for the other path");
    EXPECT_NE(read_log().find("held for the old path"), std::string::npos);
    log_message(2, "at the end of the scope");
    log_configure(3, 0, file.c_str(), nullptr);
  }
  EXPECT_EQ(read_log().find("for the other path"), std::string::npos);
  std::ifstream in(dir + "/other.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("for the other path"), std::string::npos);
  EXPECT_NE(text.find("at the end of the scope"), std::string::npos);
  // Off again: a line is written at once.
  log_message(2, "not gathered");
  EXPECT_NE(read_log().find("not gathered"), std::string::npos);
  EXPECT_EXIT(
      {
        log_gather(true);
        log_message(2, "before the end");
        log_message(0, "the end");
      },
      ::testing::ExitedWithCode(1), "");
  std::string all = read_log();
  ASSERT_NE(all.find("before the end"), std::string::npos);
  EXPECT_LT(all.find("before the end"), all.find("the end\n")) << all;
}

// Held lines go out once the oldest has waited its limit, not before.
TEST_F(Log, HeldLinesWaitNoLongerThanTheirLimit) {
  log_configure(3, 0, file.c_str(), nullptr);
  log_gather_scope gather;
  EXPECT_EQ(log_held_for(1000), -1);
  log_message(2, "held a while");
  int left = log_held_for(1000);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 1000);
  log_flush_older(1000);
  EXPECT_EQ(read_log().find("held a while"), std::string::npos);
  usleep(20000);
  EXPECT_EQ(log_held_for(10), 0);
  log_flush_older(10);
  EXPECT_NE(read_log().find("held a while"), std::string::npos);
  EXPECT_EQ(log_held_for(10), -1);
}

TEST_F(Log, LoggingWhileHoldingTheLogLock) {
  // A console listing holds log_lock and may log a line from inside it.
  log_configure(3, 0, file.c_str(), nullptr);
  {
    lock_scope hold(log_lock);
    EXPECT_TRUE(lock_held_by_me(log_lock));
    log_message(2, "from inside a listing");
  }
  EXPECT_FALSE(lock_held_by_me(log_lock));
  EXPECT_NE(read_log().find("] from inside a listing\n"), std::string::npos);
}

TEST_F(Log, LevelZeroEndsTheProcess) {
  log_configure(1, 1, file.c_str(), nullptr);
  EXPECT_EXIT(log_message(0, "fatal %s", "condition"), ::testing::ExitedWithCode(1),
              "! [0-9][0-9]:[0-9][0-9] \\[[0-9]+\\] fatal condition");
  EXPECT_NE(read_log().find("! "), std::string::npos);
  EXPECT_NE(read_log().find("] fatal condition\n"), std::string::npos);
  std::vector<std::string> masks = {"*dropped*"};
  log_configure(1, 1, file.c_str(), &masks);
  EXPECT_EXIT(log_message(0, "dropped fatal"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(read_log().find("dropped fatal"), std::string::npos);
  EXPECT_EXIT(QUORV_ASSERT(1 == 2), ::testing::ExitedWithCode(1),
              "log_test.cpp: [0-9]+: 1 == 2: assertion failed");
  // Below every threshold and with no file at all, it still ends the process.
  log_configure(-1, -1, nullptr, nullptr);
  EXPECT_EXIT(log_message(0, "unseen fatal"), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace

namespace {

// A log file that cannot be opened is reported on standard error, except in a
// session on standard input and output, where standard error may be the peer.
TEST_F(Log, UnopenableLogFileReportedOnlyOutsideStdinSessions) {
  const std::string missing = dir + "/no/such/dir/quorv.log";
  for (int inetd : {0, 1}) {
    log_console_closed(inetd);
    log_configure(12, 0, missing.c_str(), nullptr);
    testing::internal::CaptureStderr();
    log_message(2, "hello");
    std::string err = testing::internal::GetCapturedStderr();
    if (inetd)
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find("Cannot open " + missing + ": "), std::string::npos) << err;
  }
}

}  // namespace
