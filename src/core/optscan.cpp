// The getopt-style scanner of command lines.
#include "core/optscan.h"

#include <cstdio>
#include <cstring>

namespace {

// In "-ab", pos goes from 1 to 2, then ind moves on and pos returns to 1, which tells opt_scan
// that a new word starts.
void advance(opt_scanner *s, char *const *argv) {
  if (argv[s->ind][s->pos + 1] == '\0') {
    s->ind++;
    s->pos = 1;
  } else {
    s->pos++;
  }
}

}  // namespace

int opt_scan(opt_scanner *s, int argc, char *const *argv, const char *letters) {
  s->arg = nullptr;
  // A lone "-" is consumed either way, and gives '?' without a message when letters lacks '-'.
  if (s->pos == 1 && s->ind < argc && strcmp(argv[s->ind], "-") == 0) {
    s->letter = '-';
    s->word = s->ind++;
    return strchr(letters, '-') ? '-' : '?';
  }
  if (s->pos == 1) {
    if (s->ind >= argc || argv[s->ind][0] != '-')
      return -1;
    if (strcmp(argv[s->ind], "--") == 0) {
      s->ind++;
      return -1;
    }
  }
  int c = (unsigned char)argv[s->ind][s->pos];
  s->letter = c;
  s->word = s->ind;
  // A ':' only marks letters that take an argument, and strchr would find the terminator for a
  // NUL.
  const char *entry = c && c != ':' ? strchr(letters, c) : nullptr;
  if (!entry) {
    fprintf(stderr, "%s%s%c\n", argv[0], ": illegal option -- ", c);
    advance(s, argv);
    return '?';
  }
  if (entry[1] != ':') {
    advance(s, argv);
    return c;
  }
  const char *rest = argv[s->ind] + s->pos + 1;
  s->ind++;
  s->pos = 1;
  // With "o:", "-ofile" yields "file" here, while "-o file" takes the next word below, even one
  // starting with '-'.
  if (*rest) {
    s->arg = rest;
    return c;
  }
  if (s->ind >= argc) {
    fprintf(stderr, "%s%s%c\n", argv[0], ": option requires an argument -- ", c);
    return '?';
  }
  s->arg = argv[s->ind++];
  return c;
}
