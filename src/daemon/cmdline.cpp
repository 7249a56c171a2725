// Command line: the option scanner, the run options, usage and version texts.
#include "daemon/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "core/log.h"
#include "core/util.h"


namespace {

// The '-' entry makes long switches come back from the scanner as the letter '-', and
// parse_command_line then compares the whole word. A letter added here also needs a case there, or
// it is accepted and silently does nothing.
const char *const kLetters = "Ccpsif:a:P:qQrmvdn?ht:S:-:";

const char *const kUsage[] = {
    "usage: quorv [-CcdmnpQqrsv] [-P node] [-S name] [-t cmd] [--check] [--json] config",
    "       quorv -i [-a ip] [-f node] [-mqrv] config",
    "       quorv -v | -vv | -h | --help | --version",
    "  -C       reload on config change",
    "  -c       run client only",
    "  -i       run server on stdin/stdout pipe (by inetd or other)",
    "  -f node  run server protected session with this node",
    "  -a ip    assume remote address when running with '-i' switch",
    "  -t cmd   (start|stop|restart|status|install|uninstall) service(s)",
    "  -S name  service name, all - use all services",
    "  -P node  poll a node",
    "  -p       run client only, poll, quit",
    "  -Q       print what waits in the outbound for each node and quit",
    "  --json   with -Q: print it as JSON",
    "  -q       be quiet",
    "  -r       disable crypt traffic",
    "  -s       run server only",
    "  -v       be verbose / dump version and quit",
    "  -vv      dump version with compilation flags and quit",
    "  -d       dump parsed config and exit",
    "  -m       disable CRAM-MD5 authorization",
    "  -n       don't run quorv-client and quorv-server (check config, make polls)",
    "  --check  check config quietly, exit 0 when it is good",
    "  -h       print this help",
    "  --help   print this help and exit 0",
    "  --version print the version and exit 0",
};

const char *const kNotice =
    "quorv comes with ABSOLUTELY NO WARRANTY; it is free software, and you may\n"
    "redistribute it under the terms of its licence.\n";

#if defined(__clang__)
// Two macros are needed because # does not expand its operand: QUORV_STR expands the macro first,
// so a __clang_major__ of 17 gives "clang17" and not "clang__clang_major__". Clang is tested first
// because it defines __GNUC__ as well.
#define QUORV_STR2(x) #x
#define QUORV_STR(x) QUORV_STR2(x)
const char *const kBuildTag = "clang" QUORV_STR(__clang_major__);
#elif defined(__GNUC__)
#define QUORV_STR2(x) #x
#define QUORV_STR(x) QUORV_STR2(x)
const char *const kBuildTag = "gcc" QUORV_STR(__GNUC__);
#else
const char *const kBuildTag = "cc";
#endif

// The features of this build after the build tag.  IPv6 is built in
// (listen, calls, address checks and tunnels); no resolver emulation is.
const char *const kFeatures[] = {"zlib", "bzlib2", "https", "ntlm",
                                 "amiga_4d_outbound", "bwlim", "af_force", "ipv6"};

[[noreturn]] void usage_exit(int status) {
  print_usage();
  exit(status);
}

// Matches whole words, case included. 0 means an unknown word to the caller, so no code in the
// table may be 0.
int service_word(const char *w) {
  static const struct {
    const char *word;
    int code;
  } words[] = {{"status", SVC_STATUS},   {"start", SVC_START},         {"stop", SVC_STOP},
               {"restart", SVC_RESTART}, {"install", SVC_INSTALL}, {"uninstall", SVC_UNINSTALL}};
  for (const auto &e : words)
    if (strcmp(e.word, w) == 0)
      return e.code;
  return 0;
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const char *const opt_letters = kLetters;


// Switches act in the order they are scanned, so --help or --version ends the process before later
// arguments are looked at. Options not given keep the values o came with.
void parse_command_line(run_options &o, int argc, char **argv) {
  const char *prog = base_name(argv[0] ? argv[0] : "quorv");
  bool seen_t = false;
  opt_scanner s;
  int c;
  while ((c = opt_scan(&s, argc, argv, kLetters)) != -1) {
    switch (c) {
    case 'C': o.reload = 1; break;
    case 'c': o.client = 1; break;
    case 'p': o.client = 1; o.poll = 1; break;
    case 's': o.server = 1; break;
    // Done during the scan and not after it, so that it already holds for messages about the
    // arguments that follow.
    case 'i': o.inetd = 1; log_console_closed(true); break;
    case 'f': o.protected_node = checked_strdup(s.arg); break;
    case 'a': o.remote_ip = checked_strdup(s.arg); break;
    // Repeated -P switches add up in order, whereas a repeated -f or -a replaces the earlier
    // value.
    case 'P': o.poll_nodes.emplace_back(s.arg); break;
    case 'q': o.quiet = 1; break;
    case 'r': o.no_crypt = 1; break;
    // Switching CRAM-MD5 off also switches encryption off, so -m includes -r.
    case 'm': o.no_md5 = 1; o.no_crypt = 1; break;
    case 'v': o.verbose++; break;
    case 'd': o.dump++; break;
    case 'n': o.check_only = 1; break;
    case 'h': usage_exit(1);
    case 'Q': o.queue = 1; break;
    case '?':
      // '?' stands both for a scan error and for a literal -? switch; s.letter tells them apart.
      // The literal switch acts like -n.
      if (s.letter != '?')
        exit(1);  // the scanner has said why
      o.check_only = 1;
      break;
    case 't': {
      // --service wins in either order: after it -t is skipped, even with a bad argument, and
      // before it the code set by -t is overwritten.
      if (o.service_cmd == SVC_RUN_AS_SERVICE)
        break;
      if (seen_t)
        log_message(0, "%s: multiple '-t' switch", prog);
      seen_t = true;
      int code = service_word(s.arg);
      if (!code)
        log_message(0, "%s: '-t': invalid argument '%s'", prog, s.arg);
      o.service_cmd = code;
      break;
    }
    case 'S':
      if (o.service_name)
        log_message(0, "%s: '-S %s': service name specified before, can't overwrite!", prog,
                    s.arg);
      o.service_name = checked_strdup(s.arg);
      break;
    case '-': {
      const char *word = argv[s.word];
      if (strcmp(word, "--help") == 0)
        usage_exit(0);
      if (strcmp(word, "--version") == 0) {
        // Counts only the -v switches scanned so far: "-vv --version" lists the build flags,
        // "--version -vv" does not.
        print_version(o.verbose);
        exit(0);
      }
      if (strcmp(word, "--service") == 0)
        o.service_cmd = SVC_RUN_AS_SERVICE;
      else if (strcmp(word, "--check") == 0)
        o.check = 1;
      else if (strcmp(word, "--json") == 0)
        o.json = 1;
      else
        log_message(0, "%s: %s: unknown command line switch", prog, word);
      break;
    }
    }
  }
  // s.ind is the index of the first argument that is not an option. With "quorv a b" it is 1 and
  // argc is 3, so a becomes the path and b only causes the message.
  if (s.ind < argc) {
    o.config_path = argv[s.ind];
    if (s.ind + 1 < argc)
      log_message(1, "Extra parameters ignored");
  }
}

void print_usage() {
  for (const char *line : kUsage)
    printf("%s\n", line);
  printf("\n%s", kNotice);
  fflush(stdout);
}

void print_version(int verbose) {
  printf("Quorv 1.1a-109 (%s %s%s)\n", __DATE__, __TIME__, platform_suffix);
  if (verbose > 1) {
    printf("Compilation flags: %s", kBuildTag);
    for (const char *f : kFeatures)
      printf(", %s", f);
    printf(".\nFacilities: \n");
  }
  fflush(stdout);
}

// Each argument gets a leading blank, and quotes if it is empty or holds a blank or control
// character: the arguments -P, "a b" and an empty one give ' -P "a b" ""'. Without arguments the
// text is empty.
std::string build_argument_text(int argc, char **argv) {
  std::string text;
  for (int i = 1; i < argc; i++) {
    const char *w = argv[i];
    bool quote = !*w;
    // Read as unsigned so that bytes above 127, as in UTF-8 names, do not turn negative and count
    // as control characters.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(w); *p; p++)
      if (*p <= 32)
        quote = true;
    text += ' ';
    if (quote)
      text += '"';
    text += w;
    if (quote)
      text += '"';
    if (text.size() >= 127)
      break;
  }
  // The loop stops only after a whole argument, so the text can overshoot; the cut may then fall
  // inside a word or drop its closing quote.
  if (text.size() > 127)
    text.resize(127);
  return text;
}

// Only these three options reach the configuration reader; the other fields keep the defaults of
// config_options.
config_options config_options_of(const run_options &opts) {
  config_options o;
  o.quiet = opts.quiet;
  o.verbose = opts.verbose;
  o.reload = opts.reload;
  return o;
}
