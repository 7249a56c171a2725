// Text, pattern, number, file and time helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <new>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/util.h"

namespace {

// One table row. The raw int result is compared with expect, so a match must return exactly 1, not
// just any non-zero value.
struct wm_case {
  const char *pattern, *text;
  int nocase, expect;
};

TEST(Wildcard, Table) {
  // Several rows fix how odd patterns are read. A '[' with no closing ']' is plain text, so "[abc"
  // matches "[abc" but not "a". A ']' straight after '[' is a member of the set, so "[]a]" accepts
  // both "]" and "a". A '-' before the closing bracket is literal, a reversed range such as
  // "[z-a]" does not match "m", and a backslash at the very end stands for itself.
  const wm_case cases[] = {
      {"*.pkt", "00FF0001.PKT", 1, 1},
      {"*.pkt", "00FF0001.PKT", 0, 0},
      {"*.pkt", "00ff0001.pkt", 0, 1},
      {"[a-c]x", "Bx", 1, 0},
      {"[a-c]x", "bx", 0, 1},
      {"a*", "a", 0, 1},
      {"a?", "a", 0, 0},
      {"[!a]", "", 0, 0},
      {"[!a]", "b", 0, 1},
      {"[!a]", "a", 0, 0},
      {"[abc", "[abc", 0, 1},
      {"[abc", "a", 0, 0},
      {"[]a]", "]", 0, 1},
      {"[]a]", "a", 0, 1},
      {"[]a]", "b", 0, 0},
      {"[a-]", "-", 0, 1},
      {"[a\\]]", "]", 0, 1},
      {"[\\!a]", "!", 0, 1},
      {"\\*", "*", 0, 1},
      {"\\*", "a", 0, 0},
      {"\\a", "A", 1, 0},  // an escaped character is matched exactly
      {"a\\", "a\\", 0, 1},
      {"a\\", "a", 0, 0},
      {"*", "", 0, 1},
      {"*", "anything", 0, 1},
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {"?", "", 0, 0},
      {"*x*y", "axbxcy", 0, 1},
      {"*x*y", "axbxc", 0, 0},
      {"*a", "bab", 0, 0},
      {"*a", "baba", 0, 1},
      {"*.su?", "0000ABCD.SU0", 1, 1},
      {"**?", "a", 0, 1},
      {"*[0-9]", "abc7", 0, 1},
      {"*[0-9]", "abc", 0, 0},
      {"[\xe0-\xef]", "\xe5", 0, 1},  // ranges compare unsigned bytes
      {"[z-a]", "m", 0, 0},
      {"[", "[", 0, 1},
      {"[!", "[!", 0, 1},
      {"[\\", "[\\", 0, 1},
      {"*ab", "aab", 0, 1},
      {"a*b*c", "abbbc", 0, 1},
      {"a*b*c", "abbb", 0, 0},
      {"*[!x]", "xxa", 0, 1},
      {"*\\*", "a*", 0, 1},
      {"*?*?", "a", 0, 0},
      {"*[", "x[", 0, 1},
      {"A*Z", "abcz", 1, 1},
  };
  for (const wm_case &c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text, c.nocase), c.expect)
        << "pattern '" << c.pattern << "' text '" << c.text << "' nocase " << c.nocase;
  // A null pattern counts as a mismatch and must not be dereferenced.
  EXPECT_EQ(wildcard_match(nullptr, "a", 0), 0);
}

// Plain backtracking over every position, as a reference for small cases.
int reference_match(const char *p, const char *t) {
  // An exhausted pattern matches only if the text is exhausted too, which anchors the match at the
  // end.
  if (!*p)
    return !*t;
  if (*p == '*') {
    // The star tries each remaining suffix, the empty one included, because the recursion comes
    // before the end-of-text check. For "*a" against "ba" it fails on "ba" and then succeeds on
    // "a".
    for (const char *u = t;; u++) {
      if (reference_match(p + 1, u))
        return 1;
      if (!*u)
        return 0;
    }
  }
  // From here on each pattern item consumes one character, so an empty text cannot match.
  if (!*t)
    return 0;
  if (*p == '[') {
    bool neg = p[1] == '!';
    // neg adds one to the pointer, which steps over the '!' when there is one.
    const char *q = p + 1 + neg;
    bool in = false;
    // The scan stops only at ']', so the pattern must have a closed bracket. Ranges and escapes
    // are not understood here, and the tokens that feed this function contain neither.
    for (; *q != ']'; q++)
      in |= *q == *t;
    // With "[!a]" against "b", in stays false and neg is true, so they differ and the character is
    // accepted. Against "a" both are true and it is refused.
    return in != neg && reference_match(q + 1, t + 1);
  }
  return (*p == '?' || *p == *t) && reference_match(p + 1, t + 1);
}

TEST(Wildcard, AgreesWithPlainBacktracking) {
  const char *tokens[] = {"a", "b", "*", "?", "[ab]", "[!a]"};
  // The fixed seed makes each run try the same cases, so a failure can be repeated.
  unsigned seed = 12345;
  // Unsigned arithmetic wraps without undefined behaviour. The shift drops the low bits, which in
  // this kind of generator repeat after short periods.
  auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 20000; round++) {
    std::string pattern, text;
    // A pattern has zero to five tokens and a text zero to six letters, which keeps the
    // exponential reference fast and still produces empty patterns and texts.
    for (unsigned i = next() % 6; i > 0; i--)
      pattern += tokens[next() % 6];
    // The letter 'c' occurs in no token, so only '*', '?' and "[!a]" can cover it.
    for (unsigned i = next() % 7; i > 0; i--)
      text += "abc"[next() % 3];
    // ASSERT ends the test at the first disagreement instead of reporting thousands of related
    // ones.
    ASSERT_EQ(wildcard_match(pattern.c_str(), text.c_str(), 0),
              reference_match(pattern.c_str(), text.c_str()))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
}

TEST(Wildcard, ManyStarsStayBounded) {
  // Must finish: a long text against a pattern of stars that cannot match.
  std::string text(4000, 'a');
  // The final 'b' is nowhere in the text, so a matcher that retried every earlier star would go
  // through an astronomical number of ways to place ten letters among 4000.
  EXPECT_EQ(wildcard_match("*a*a*a*a*a*a*a*a*a*a*b", text.c_str(), 0), 0);
  // The same stars succeed when the last item is '?', since the text has letters left after the
  // ten that are named.
  EXPECT_EQ(wildcard_match("*a*a*a*a*a*a*a*a*a*a*?", text.c_str(), 0), 1);
  std::string dots(255, '.');
  EXPECT_EQ(wildcard_match("*.*.*.*.*.*.*x", dots.c_str(), 1), 0);
}

// The masks ignore case and must cover the whole name, so a further suffix such as ".bak" is
// refused.
TEST(FileClasses, Masks) {
  EXPECT_TRUE(is_packet("00FF0001.PKT"));
  EXPECT_FALSE(is_packet("00FF0001.PKT.bak"));
  EXPECT_TRUE(is_request("0000000A.ReQ"));
  EXPECT_TRUE(is_tic("file.tic"));
  EXPECT_TRUE(is_tic("file.Zic"));
  EXPECT_FALSE(is_tic("file.ti"));
  // An arcmail extension is a two-letter day plus one more character, which may be a digit or a
  // letter. That is why "a.su" fails below.
  for (const char *n : {"a.su0", "a.MO1", "a.tuz", "a.we9", "a.th0", "a.fr1", "a.sa2"})
    EXPECT_TRUE(is_arcmail(n)) << n;
  EXPECT_FALSE(is_arcmail("a.su"));
  EXPECT_FALSE(is_arcmail("a.zip"));
}

// Asks for word 1, 2, 3 and so on of the same line until get_word returns no value. An empty word
// is still a value and does not end the loop, so "h1,,h3" can give three entries.
std::vector<std::string> words(const char *line, int flags, const char *seps = " \t\n\r",
                               const char *skip = " \t\n\r") {
  std::vector<std::string> out;
  for (int n = 1;; n++) {
    auto w = get_word(line, n, flags, seps, skip);
    if (!w)
      return out;
    out.push_back(*w);
  }
}

using V = std::vector<std::string>;

TEST(GetWord, ConfigurationLine) {
  EXPECT_EQ(words("node 2:5020/128 \"my host\" pass # comment", GW_ENV | GW_COMMENT),
            (V{"node", "2:5020/128", "my host", "pass"}));
  EXPECT_FALSE(get_word("node 2:5020/128 \"my host\" pass # comment", 5, 3, GW_BLANKS, GW_BLANKS));
  // Quotes group characters but do not end a word, so the quoted part joins the text on both
  // sides.
  EXPECT_EQ(words("ab\"c d\"e", 0), (V{"abc de"}));
  // A '#' opens a comment only at the start of a word. Inside "a#b" it is ordinary text.
  EXPECT_EQ(words("a#b #c", GW_COMMENT), (V{"a#b"}));
  EXPECT_EQ(words("a #c", 0), (V{"a", "#c"}));
  EXPECT_EQ(words("   ", 0), V{});
  EXPECT_EQ(words("", 0), V{});
  EXPECT_FALSE(get_word(nullptr, 1, 0, GW_BLANKS, GW_BLANKS));
  // The newline is neither a separator nor a skipped character here, yet the word stops at it and
  // no second word follows.
  EXPECT_EQ(words("one\ntwo", 0, ",;", ""), (V{"one"}));
  EXPECT_EQ(words("h1,h2;h3", 0, ",;", ""), (V{"h1", "h2", "h3"}));
  // With no characters to skip, two adjacent separators enclose an empty word. Blank-separated
  // lines avoid this because the blanks are also in the skip set.
  EXPECT_EQ(words("h1,,h3", 0, ",;", ""), (V{"h1", "", "h3"}));
  EXPECT_EQ(words("\"open quote runs", 0), (V{"open quote runs"}));
}

TEST(GetWord, Environment) {
  unsetenv("QUORV_NOSUCHVAR");
  setenv("QUORV_TESTVAR", "value", 1);
  // An unset variable expands to nothing and the text around it remains.
  EXPECT_EQ(words("%QUORV_NOSUCHVAR%x", GW_ENV), (V{"x"}));
  EXPECT_EQ(words("100%%", GW_ENV), (V{"100%"}));
  // The variable was set in upper case, so this lower-case reference shows that the case of the
  // name is not significant.
  EXPECT_EQ(words("a%quorv_testvar%b", GW_ENV), (V{"avalueb"}));
  // Only a name closed by '%' is a reference: any other '%' is text.
  EXPECT_EQ(words("%QUORV_TESTVAR rest", GW_ENV), (V{"%QUORV_TESTVAR", "rest"}));
  EXPECT_EQ(words("x%QUORV_TESTVAR", GW_ENV), (V{"x%QUORV_TESTVAR"}));
  EXPECT_EQ(words("-bw 10k/50%", GW_ENV), (V{"-bw", "10k/50%"}));
  EXPECT_EQ(words("50% of %QUORV_TESTVAR%", GW_ENV), (V{"50%", "of", "value"}));
  EXPECT_EQ(words("%", GW_ENV), (V{"%"}));
  // The pair "%%" is consumed first and gives one '%'. The '%' after the name then has no partner
  // and stays as text.
  EXPECT_EQ(words("a%%QUORV_TESTVAR%", GW_ENV), (V{"a%QUORV_TESTVAR%"}));
  EXPECT_EQ(words("%QUORV_TESTVAR%", 0), (V{"%QUORV_TESTVAR%"}));
  // An overlong name reads no variable and stays inside the line.
  std::string name(300, 'Q');
  setenv(name.c_str(), "long", 1);
  std::string line = "a%" + name + "%b";
  EXPECT_EQ(words(line.c_str(), GW_ENV), (V{"ab"}));
  // A name of 257 characters is still looked up, which together with the 300 above brackets the
  // limit.
  std::string exact(257, 'R');
  setenv(exact.c_str(), "fits", 1);
  line = "%" + exact + "%";
  EXPECT_EQ(words(line.c_str(), GW_ENV), (V{"fits"}));
  std::string unterminated = "%" + name;
  EXPECT_EQ(words(unterminated.c_str(), GW_ENV), (V{unterminated}));
  unsetenv(name.c_str());
  unsetenv(exact.c_str());
}

TEST(GetWord, Escapes) {
  // Hexadecimal and octal escapes are computed and then cut to a byte: 0x141 keeps 0x41, which is
  // 'A', and octal 101 is 64 + 1 = 65, also 'A'. When no hexadecimal digit follows, as in "\\xg",
  // the 'x' is kept as a plain letter.
  struct {
    const char *line;
    std::string word;
  } cases[] = {
      {"\\a\\b\\t\\n\\f\\r\\E", std::string("\a\b\t\n\f\r\033")},
      {"\\x41\\X4a", "AJ"},
      {"\\x141", "A"},  // reduced to one byte
      {"\\101", "A"},
      {"\\18", "\x10"},  // 1*8 + 8
      {"\\q\\\\\\\"", "q\\\""},
      {"a\\ b", "a b"},
      {"\\xg", "xg"},
      {"end\\", "end"},  // a backslash at the end of the line
  };
  for (auto &c : cases) {
    auto w = get_word(c.line, 1, 0, GW_BLANKS, GW_BLANKS);
    // The result must hold a value before it is dereferenced, hence ASSERT and not EXPECT.
    ASSERT_TRUE(w) << c.line;
    EXPECT_EQ(*w, c.word) << c.line;
  }
  EXPECT_EQ(*get_word("a\\tb", 1, GW_NOESC, GW_BLANKS, GW_BLANKS), "a\\tb");
  auto w = get_word("\\0", 1, 0, GW_BLANKS, GW_BLANKS);
  ASSERT_TRUE(w);
  // A NUL is a legal character of a word. The expected string is built with an explicit length
  // because a literal "\0" would convert to an empty string.
  EXPECT_EQ(*w, std::string(1, '\0'));
}

TEST(SplitArgs, Words) {
  // The text is a writable array because split_args takes a plain char pointer and hands back
  // separately terminated words.
  char text[] = "  one two  three rest of it";
  char *out[3] = {};
  char *rest = split_args(3, out, text, "M_FILE");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(out[0], "one");
  EXPECT_STREQ(out[1], "two");
  EXPECT_STREQ(out[2], "three");
  EXPECT_STREQ(rest, "rest of it");

  char exact[] = "a b";
  char *o2[2] = {};
  rest = split_args(2, o2, exact, "x");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(o2[1], "b");
  // When the words use up the text, the rest is an empty string and not null, so null is free to
  // signal failure.
  EXPECT_STREQ(rest, "");

  char one[] = "only";
  testing::internal::CaptureStderr();
  // One word where two are wanted is an error, and the last argument becomes the prefix of the
  // message.
  EXPECT_EQ(split_args(2, o2, one, "M_GET"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("M_GET: cannot parse args"),
            std::string::npos);
}

TEST(ParseNumber, Table) {
  // The accepted range runs from the signed 32-bit minimum to the unsigned 32-bit maximum. Values
  // outside it are clamped to the nearer end and reported, while text without digits gives 0 with
  // no error.
  struct {
    const char *text;
    int64_t value;
    const char *error;
  } cases[] = {
      {"0", 0, nullptr},
      {"12abc", 12, nullptr},
      {"abc", 0, nullptr},
      {"4294967295", 4294967295LL, nullptr},
      {"4294967296", 4294967295LL, "Out of range: number too big"},
      {"99999999999999999999999", 4294967295LL, "Out of range: number too big"},
      {"-5", -5, nullptr},
      {"-2147483648", -2147483648LL, nullptr},
      {"-2147483649", -2147483648LL, "Out of range: number too small"},
      {nullptr, 0, "Invalid argument (NULL instead string)"},
  };
  for (auto &c : cases) {
    // The pointer starts as non-null so that success has to clear it. A function that left it
    // alone would fail the null check.
    const char *err = "unset";
    EXPECT_EQ(parse_number(c.text, &err), c.value) << (c.text ? c.text : "(null)");
    if (c.error)
      EXPECT_STREQ(err, c.error);
    else
      EXPECT_EQ(err, nullptr);
  }
}

TEST(Texts, FileTimesSpanSixtyFourBits) {
  // 4294967296, which parse_number clamps, passes unchanged here. The last rows go one step past
  // each end of the 64-bit range to show clamping with an error.
  struct {
    const char *text;
    int64_t value;
    const char *error;
  } cases[] = {
      {"1700000000", 1700000000, nullptr},
      {"4294967296", 4294967296LL, nullptr},
      {"-31536000", -31536000, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", INT64_MAX, "Out of range: number too big"},
      {"-9223372036854775809", INT64_MIN, "Out of range: number too small"},
      {nullptr, 0, "Invalid argument (NULL instead string)"},
  };
  for (auto &c : cases) {
    const char *err = "unset";
    EXPECT_EQ(parse_file_time(c.text, &err), c.value) << (c.text ? c.text : "(null)");
    if (c.error)
      EXPECT_STREQ(err, c.error);
    else
      EXPECT_EQ(err, nullptr);
  }
}

TEST(Texts, BoundedCopies) {
  char buf[6];
  // The filler makes untouched bytes visible: copying "ab" must also zero the four bytes behind
  // it.
  memset(buf, 'Z', sizeof buf);
  copy_bounded(buf, "ab", sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0\0\0\0", 6));
  // The size includes the terminator, so six bytes hold at most five characters.
  copy_bounded(buf, "abcdefgh", sizeof buf);
  EXPECT_STREQ(buf, "abcde");
  append_bounded(buf, "x", sizeof buf);
  EXPECT_STREQ(buf, "abcde");
  copy_bounded(buf, "ab", sizeof buf);
  // The size is the capacity of the whole buffer, not the room left. After "ab" there is space for
  // "cde" and the terminator.
  append_bounded(buf, "cdefg", sizeof buf);
  EXPECT_STREQ(buf, "abcde");
}

TEST(Texts, NamesAndCase) {
  // Slash, backslash and colon all count as separators here, and the last one in the string
  // decides.
  EXPECT_STREQ(base_name("/a/b\\c:d"), "d");
  EXPECT_STREQ(base_name("plain"), "plain");
  EXPECT_STREQ(base_name("dir/"), "");
  EXPECT_EQ(last_slash("noslash"), nullptr);
  const char *p = "a/b\\c";
  EXPECT_EQ(last_slash(p), p + 3);
  char t[] = "MiXeD";
  EXPECT_STREQ(strlower(t), "mixed");
  EXPECT_STREQ(strupper(t), "MIXED");
  EXPECT_EQ(nocase_compare("abc", "ABC"), 0);
  // Only the first three characters are compared, so the differing fourth does not matter.
  EXPECT_EQ(nocase_ncompare("abcd", "ABCx", 3), 0);
}

TEST(Texts, EscapeForLog) {
  // The backslash is escaped even at level 0, so a literal one can't be mistaken for the start of
  // an escape. Level 1 adds control characters, and level 2 is shown escaping the space as well.
  EXPECT_EQ(escape_for_log("a\\b", 0), "a\\x5cb");
  EXPECT_EQ(escape_for_log("a\tb\x01", 0), "a\tb\x01");
  EXPECT_EQ(escape_for_log("a\tb\x01", 1), "a\\x09b\\x01");
  EXPECT_EQ(escape_for_log("a b\n", 2), "a\\x20b\\x0a");
  // The explicit length carries the NUL into the function; a plain literal would end after "x".
  EXPECT_EQ(escape_for_log(std::string_view("x\0y", 3), 1), "x\\x00y");
}

TEST(Texts, ReplaceAllNocase) {
  EXPECT_EQ(replace_all_nocase("a*F b *f", "*f", "file"), "afile b file");
  EXPECT_EQ(replace_all_nocase("xx", "x", "xx"), "xxxx");  // inserted text is not searched
  // An empty search text would match at every position, so the input comes back unchanged.
  EXPECT_EQ(replace_all_nocase("text", "", "y"), "text");
  EXPECT_EQ(replace_all_nocase("abc", "abcd", "y"), "abc");
}

TEST(Memory, CheckedFamily) {
  unsigned char *p = static_cast<unsigned char *>(checked_alloc(16));
  // Fresh memory is filled with 0xEE, not zero, so callers must not rely on cleared storage.
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(p[i], 0xEE);
  p = static_cast<unsigned char *>(checked_realloc(p, 64));
  checked_free(p);
  checked_free(nullptr);
  char *s = checked_strdup("ab");
  // The address of the pointer is passed because growing the string may move it. A null pointer,
  // as in the later call, counts as an empty string.
  checked_strcat(&s, "cd");
  EXPECT_STREQ(s, "abcd");
  checked_free(s);
  char *n = nullptr;
  checked_strcat(&n, "x");
  EXPECT_STREQ(n, "x");
  checked_free(n);
}

TEST(Memory, FailureIsFatal) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  // Half of the size_t range is more than an allocator can supply.
  EXPECT_EXIT(checked_alloc((size_t)-1 / 2), ::testing::ExitedWithCode(1),
              "Not enough memory \\(failed to allocate [0-9]+ byte\\(s\\)\\)");
  // Calling the installed handler directly checks it without any real allocation, so this part
  // works under the sanitizer too.
  EXPECT_EXIT(
      {
        install_new_handler();
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(1), "Not enough memory");
#ifndef __SANITIZE_ADDRESS__
  // The sanitizer's own operator new reports failure without the handler.
  EXPECT_EXIT(
      {
        install_new_handler();
        volatile size_t huge = (size_t)-1 / 4;
        char *x = new char[huge];
        x[0] = 1;
      },
      ::testing::ExitedWithCode(1), "Not enough memory");
#endif
}

// Gives each test its own new directory and removes it with its contents afterwards, so tests can
// use the same file names without clashing.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/quorv-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const char *name) const { return dir + "/" + name; }
  // A missing file also reads as an empty string, so an empty result alone does not prove that the
  // file exists. Inside the fixture's tests this name hides the POSIX read call.
  static std::string read(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(TempDir, MakeDirsAndMkpath) {
  EXPECT_EQ(make_dirs(path("a/b/c").c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat(path("a/b/c").c_str(), &st), 0);
  // Directories that already exist are not an error, and a trailing slash is accepted.
  EXPECT_EQ(make_dirs(path("a/b/c/").c_str()), 0);
  // mkpath creates only the directories above the last component, so x/y appears but file.pkt does
  // not. A name without a directory part succeeds with nothing to create.
  EXPECT_EQ(mkpath(path("x/y/file.pkt").c_str()), 0);
  EXPECT_EQ(stat(path("x/y").c_str(), &st), 0);
  EXPECT_NE(stat(path("x/y/file.pkt").c_str(), &st), 0);
  EXPECT_EQ(mkpath("nodirpart"), 0);
  ASSERT_EQ(create_empty_file(path("file").c_str()), 1);
  // Clearing errno first ensures that the ENOTDIR seen below was set by this call.
  errno = 0;
  EXPECT_EQ(make_dirs(path("file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(make_dirs(path("file/sub").c_str()), -1);
}

TEST_F(TempDir, CreateEmptyFile) {
  EXPECT_EQ(create_empty_file(path("f").c_str()), 1);
  EXPECT_EQ(create_empty_file(path("f").c_str()), 0);
  // An existing file and a missing parent directory both give 0, so the result alone does not tell
  // them apart.
  EXPECT_EQ(create_empty_file(path("nodir/f").c_str()), 0);
}

TEST_F(TempDir, PidFile) {
  std::string pid = path("quorv.pid");
  ASSERT_EQ(create_pid_file(pid.c_str(), 1), 1);
  EXPECT_EQ(read(pid), std::to_string(getpid()) + "\n");
  { std::ofstream(pid) << "old"; }
  testing::internal::CaptureStderr();
  // Creation is exclusive: a file that is already there is reported and its content stays as it
  // was.
  EXPECT_EQ(create_pid_file(pid.c_str(), 1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't create " + pid + ": File exists"), std::string::npos) << err;
  EXPECT_EQ(read(pid), "old");
}

// A busy flag appears with its text or not at all: one that stayed empty
// after a failed write (or a kill before the write) names no process, and
// the address it guards would stay blocked until the flag is old.
TEST_F(TempDir, PidFileIsNeverLeftEmpty) {
  std::string flag = path("139c0002.bsy");
  ASSERT_EQ(create_pid_file(flag.c_str(), 1, "host.example"), 1);
  EXPECT_EQ(read(flag), std::to_string(getpid()) + "\nhost.example\n");
  // The flag has to go first, because create_pid_file refuses an existing file and would fail for
  // the wrong reason.
  ASSERT_EQ(unlink(flag.c_str()), 0);
  // The file-size limit makes the write fail (root writes past quotas).
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills the process. With the signal ignored, the write returns an error that
  // the function has to handle.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered, since an unprivileged process can raise it again up to the
  // hard limit.
  lim.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  testing::internal::CaptureStderr();
  int rc = create_pid_file(flag.c_str(), 1, "host.example");
  testing::internal::GetCapturedStderr();
  // The limit and the handler are restored before any further check, so an early exit from the
  // test can't leave them changed.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 0);
  struct stat st;
  // The message is evaluated only if the check fails, which means lstat succeeded and filled in
  // st.
  EXPECT_NE(lstat(flag.c_str(), &st), 0) << "a flag of " << st.st_size << " bytes was left";
  // Nothing else is left in the directory either.
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') left.push_back(e->d_name);
  closedir(d);
  // left[0] is read only on failure, when the vector holds at least one name.
  EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(TempDir, DeleteAndTruncate) {
  std::string f = path("f");
  { std::ofstream(f) << "data"; }
  EXPECT_EQ(truncate_file(f.c_str()), 0);
  EXPECT_EQ(read(f), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(truncate_file(path("missing").c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot truncate `"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(path("missing").c_str(), &st), 0);  // truncation never creates
  // Success here also shows that truncation kept the file, which the empty read above could not
  // prove.
  EXPECT_EQ(delete_file(f.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(delete_file(f.c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error unlinking `" + f + "'"),
            std::string::npos);
  { std::ofstream(f) << "data"; }
  EXPECT_EQ(delete_file_retry(f.c_str()), 0);
  EXPECT_NE(stat(f.c_str(), &st), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(delete_file_retry(f.c_str()), -1);  // ENOENT ends the attempts at once
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No such file"), std::string::npos);
}

TEST_F(TempDir, RenameNeverReplaces) {
  std::string a = path("a"), b = path("b");
  { std::ofstream(a) << "new"; }
  { std::ofstream(b) << "precious"; }
  // A plain rename would silently replace the target; this one must fail and leave both files
  // untouched.
  EXPECT_EQ(rename_noreplace(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read(b), "precious");
  EXPECT_EQ(read(a), "new");
  std::string c = path("c");
  EXPECT_EQ(rename_noreplace(a.c_str(), c.c_str()), 0);
  EXPECT_EQ(read(c), "new");
  struct stat st;
  EXPECT_NE(stat(a.c_str(), &st), 0);
}

TEST(Time, CorrectClock) {
  // A runtime clock that is right gives the instant with the system's seconds.
  time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct tm utc;
  gmtime_r(&now, &utc);
  // The first argument may be wrong while the broken-down UTC time is right, and the result must
  // follow the latter. An input of 1700010807 still gives 1700000000.
  EXPECT_EQ(correct_clock(now, &utc), now);
  // A runtime clock three hours ahead or two behind is pulled back to UTC.
  EXPECT_EQ(correct_clock(now + 3 * 3600 + 7, &utc), now);
  EXPECT_EQ(correct_clock(now - 2 * 3600, &utc), now);
  // Across a day boundary.
  time_t midnight = 1700006400 - 10;  // 23:59:50
  gmtime_r(&midnight, &utc);
  // The wrong clock reads 04:59:50 on the 15th, so the date has to move back along with the hour.
  EXPECT_EQ(correct_clock(midnight + 5 * 3600, &utc), midnight);
  time_t t = corrected_time();
  // Two seconds of tolerance allow for a tick between the two clock readings.
  EXPECT_LE(llabs((long long)(t - time(nullptr))), 2);
}

TEST(Time, ZoneOffset) {
  EXPECT_EQ(tz_offset_minutes(0, 7200), 120);
  EXPECT_EQ(tz_offset_minutes(0, -5400), -90);
  // Seconds are divided down to whole minutes, so 90 gives 1. The value -1, used further down,
  // instead has the offset worked out from the local zone.
  EXPECT_EQ(tz_offset_minutes(0, 90), 1);
  const char *old = getenv("TZ");
  // The text is copied because a later setenv may invalidate what getenv returned. After that, old
  // serves only as a null test.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-3", 1);  // three hours east, no daylight saving
  // The C library must reread TZ after each change, or conversions could go on using the previous
  // zone.
  tzset();
  EXPECT_EQ(tz_offset_minutes(1700000000, -1), 180);
  struct tm lt;
  local_time_of(1700000000, &lt);
  EXPECT_EQ(lt.tm_hour, 1);  // 22:13 UTC
  EXPECT_EQ(lt.tm_mday, 15);
  // Daylight saving counts, and a day or year apart between the two clocks
  // does not disturb the difference.
  const struct {
    const char *tz;
    time_t t;
    int minutes;
  } zones[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, -240},  // July: daylight time
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, -300},  // November: standard time
      {"IST-5:30", 1700000000, 330},
      {"UTC-3", 1704067200 - 60, 180},  // local already in the new year
      {"EST5", 1704067200 + 60, -300},  // local still in the old year
      {"UTC+11", 1700006400 + 3600, -660},
      {"UTC-14", 1700006400 - 3600, 840},
  };
  for (const auto &z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(tz_offset_minutes(z.t, -1), z.minutes) << z.tz << " " << z.t;
  }
  // TZ belongs to the whole process, so it is put back for the tests that follow.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Two processes started in the same second, or forked from one that has
// already drawn a number, must not draw the same names.
TEST(Time, RandomNumbersDifferBetweenProcesses) {
  // Drawing once in the parent sets up any generator state before the forks, so every child starts
  // from the same inherited copy.
  long first = random_number();
  EXPECT_GE(first, 0);
  EXPECT_LE(first, 0xFFFFFFFFL);
  long drawn[4];
  for (long &d : drawn) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      long r = random_number();
      ssize_t n = write(p[1], &r, sizeof r);
      // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
      // otherwise run or be flushed twice.
      _exit(n == (ssize_t)sizeof r ? 0 : 1);
    }
    // Without this close, a child that died before writing would leave the read below waiting
    // forever, because the parent itself would still hold the write end.
    close(p[1]);
    ASSERT_EQ(read(p[0], &d, sizeof d), (ssize_t)sizeof d);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // All six pairs are compared. If the 32-bit values are evenly spread, a chance collision is
  // about one in 700 million.
  for (size_t i = 0; i < 4; i++)
    for (size_t j = i + 1; j < 4; j++)
      EXPECT_NE(drawn[i], drawn[j]);
}

TEST(Time, RandomAndTimeOfDay) {
  long r = random_number();
  EXPECT_GE(r, 0);
  struct timeval tv;
  time_of_day(&tv);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

}  // namespace

// The allocation-failure tests need the allocator to report failure instead
// of stopping the sanitized build on the spot.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
