// Events on received files: flag files, command macros, file requests.
//
// Everything a macro puts into a command comes from the remote (file names,
// host name, addresses), and the command goes to a shell.  Only texts made
// of characters that the shell takes literally are ever put in; anything
// else is replaced before the command is built.
#include "events/events.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"
#include "outbound/outbound.h"

namespace {

// Turns a received file into actions: evt_file_received has evt_match raise or queue the flag
// files, and calls parse_response when a command event matches. parse_response passes plain
// commands to exec_event and serves file requests by writing a request file, running the processor
// and queueing the files its response names. exec_event fills in the macros, then either runs the
// line through run_command or puts it on the session's delayed list. That list is shared by flags
// and commands and stays untouched until evt_run_delayed works it off and clears it.
constexpr size_t kMaxPath = 260;

bool safe_char(unsigned char c) {
  // No backslash: the shell would read it as an escape.
  return isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '/' || c == '@';
}

// Accepts a text only if the shell would take it as one plain word. An empty text fails too,
// because it would vanish from the command line and shift the arguments behind it. "/in/a.zip"
// passes; "a b.zip" and "-rf" do not.
bool safe_text(const std::string &t) {
  if (t.empty() || t[0] == '-')  // a leading dash would read as an option
    return false;
  for (unsigned char c : t)
    if (!safe_char(c))
      return false;
  return true;
}

// Puts the newest entry in front, so work runs in reverse order of arrival: adding A and then B
// leaves B, A. An equal entry keeps its old place. The kind letter takes part in the comparison,
// so a flag and a command with the same text both stay.
void add_delayed(std::vector<std::string> *delayed, char kind, const std::string &text) {
  if (!delayed)
    return;
  std::string entry = std::string(1, kind) + text;
  for (const std::string &e : *delayed)
    if (e == entry)
      return;
  delayed->insert(delayed->begin(), std::move(entry));
}

// Creates a flag file, or touches it when it is there.
void raise_flag(const char *path) {
  if (create_empty_file(path))
    return;
  // Null times mean the current time for both access and modification.
  if (utimensat(AT_FDCWD, path, nullptr, 0) != 0) {
    char ebuf[128];
    log_message(1, "cannot create flag %s: %s", path, strerror_r(errno, ebuf, sizeof ebuf));
  }
}

bool has_srif_macro(const std::string &cmd) {
  return cmd.find("*S") != std::string::npos || cmd.find("*s") != std::string::npos;
}

// SRIF values are one line each: a line break in a remote's text must not
// start a line of its own in the request file.
std::string srif_value(std::string v) {
  // The cast matters: with a signed char, bytes from 128 up would be negative and be replaced
  // along with the control characters.
  for (char &c : v)
    if ((unsigned char)c < 32 || c == 127)
      c = '_';
  return v;
}

}  // namespace

int safe_event_path(const char *path) {
  return path && safe_text(path) ? 1 : 0;
}

// Expands from left to right, continuing behind what was inserted. An unsafe path does not stop
// the expansion: "-" stands in for it, and the caller decides by the two output flags, either of
// which may be null.
std::string expand_event_macros(const char *command, const char *path, const events_view *s,
                                bool *uses_path, bool *path_unsafe) {
  bool unsafe = !safe_event_path(path);
  if (unsafe)
    log_message(4, "Invalid filename (%s) received!",
                escape_for_log(path ? path : "", 1).c_str());
  std::string file = unsafe ? "-" : path;

  // The host name comes first, then the IP address, then "-", so *H yields one word even when the
  // remote's name fails the check.
  std::string host = s ? s->peer_host : "";
  if (!safe_text(host)) {
    host = s ? s->peer_ip : "";
    if (!safe_text(host))
      host = "-";
  }

  std::vector<std::string> akas;
  // Bounded by both the count and the vector's size, so a count that is too high cannot read past
  // the end.
  if (s)
    for (int i = 0; i < s->remote_aka_count && i < (int)s->remote_akas.size(); i++)
      akas.push_back(fido_addr_to_string(s->remote_akas[i]));

  bool used = false;
  std::string cmd = command ? command : "";
  size_t pos = 0;
  while ((pos = cmd.find('*', pos)) != std::string::npos) {
    // A lone asterisk at the end has no letter behind it and stays as it is.
    if (pos + 1 >= cmd.size())
      break;
    char letter = (char)toupper((unsigned char)cmd[pos + 1]);
    std::string macro = cmd.substr(pos, 2), value;
    switch (letter) {
    case 'F':
    case 'N':
      value = file;
      // Set for *F and *N alone; exec_event refuses an unsafe path only when this is true, so a
      // command without the file name still runs.
      used = true;
      break;
    case 'H':
      value = host;
      break;
    case 'L':
      value = s && s->remote_listed ? "1" : "0";
      break;
    case 'P':
      value = s && s->auth == 2 ? "1" : "0";
      break;
    case 'A': {
      // An empty macro marks text to be left alone; here *A lacks the third character that selects
      // the address.
      if (pos + 2 >= cmd.size()) {
        macro.clear();
        break;
      }
      char c = cmd[pos + 2];
      macro = cmd.substr(pos, 3);
      if (isdigit((unsigned char)c)) {
        size_t d = (size_t)(c - '0');
        // The digit is an index from 0: with two addresses, *A1 gives the second and *A2 gives
        // "-".
        value = d < akas.size() ? akas[d] : "-";
      } else if (c == '@' || c == '*') {
        // Joins the addresses with single spaces; with no address the macro disappears.
        for (size_t i = 0; i < akas.size(); i++)
          value += (i ? " " : "") + akas[i];
      } else {
        // Any other third character is part of the match, so it is put back behind the first
        // address: "*A," becomes the address followed by the comma.
        value = (akas.empty() ? std::string("-") : akas[0]) + c;
      }
      break;
    }
    default:
      // Unknown letters stay in the command, *S among them, which parse_response replaces
      // beforehand. The search then moves one character on, so the second asterisk of "**F" is
      // still found.
      macro.clear();
    }
    if (macro.empty()) {
      pos++;
      continue;
    }
    // Replace every occurrence and go on behind the one at pos.
    std::string out;
    size_t next = 0, i = 0;
    while (i < cmd.size()) {
      if (cmd.size() - i >= macro.size() &&
          strncasecmp(cmd.c_str() + i, macro.c_str(), macro.size()) == 0) {
        out += value;
        // Notes where the text behind this occurrence begins in the new string. For "mv *F /out"
        // with "/in/a.zip", pos is 3 and next becomes 12, so the inserted value is not searched
        // for macros.
        if (i == pos)
          next = out.size();
        i += macro.size();
      } else {
        out += cmd[i++];
      }
    }
    cmd = std::move(out);
    pos = next;
  }
  if (uses_path)
    *uses_path = used;
  if (path_unsafe)
    *path_unsafe = unsafe;
  return cmd;
}

void exec_event(std::vector<std::string> *delayed, const char *command, const char *path,
                events_view *s, int immediate) {
  bool uses_path = false, unsafe = false;
  std::string cmd = expand_event_macros(command, path, s, &uses_path, &unsafe);
  if (unsafe && uses_path) {
    log_message(1, "Security problem. Execution aborted...");
    return;
  }
  if (immediate)
    run_command(cmd.c_str());
  else
    add_delayed(delayed, EVT_COMMAND, cmd);
}

// Acts on flag events alone; for command events it logs the match and returns 1, which tells
// evt_file_received to call parse_response.
int evt_match(std::vector<std::string> *delayed, const char *path,
              const std::vector<event_entry> &events) {
  int result = 0;
  for (const event_entry &e : events) {
    if (!wildcard_match(e.mask.c_str(), path, 1))
      continue;
    const char *when = e.immediate ? "" : "delayed ";
    if (e.command.empty()) {
      log_message(4, "got %s, %screating %s", e.mask.c_str(), when, e.path.c_str());
      if (e.immediate)
        raise_flag(e.path.c_str());
      else
        add_delayed(delayed, EVT_FLAG, e.path);
    } else {
      log_message(4, "got %s, %sstarting %s", e.mask.c_str(), when, e.command.c_str());
      result = 1;
    }
  }
  return result;
}

namespace {

bool write_srif(const std::string &srf, const std::string &rsp, const char *request,
                const events_view *s) {
  // O_TRUNC clears a leftover request of the same name, and O_CLOEXEC keeps the descriptor out of
  // commands started by other threads.
  int fd = open(srf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  fprintf(f, "Sysop %s\n", srif_value(s->remote_sysop).c_str());
  for (int i = 0; i < s->remote_aka_count && i < (int)s->remote_akas.size(); i++)
    fprintf(f, "AKA %s\n", fido_addr_to_string(s->remote_akas[i]).c_str());
  fprintf(f, "Baud 115200\n");
  fprintf(f, "Time -1\n");
  fprintf(f, "RequestList %s\n", srif_value(request).c_str());
  fprintf(f, "ResponseList %s\n", rsp.c_str());
  fprintf(f, "RemoteStatus %s\n", s->auth == 2 ? "PROTECTED" : "UNPROTECTED");
  fprintf(f, "SystemStatus %s\n", s->remote_listed ? "LISTED" : "UNLISTED");
  fprintf(f, "CallerID %s\n", srif_value(s->peer_host).c_str());
  fprintf(f, "SessionType OTHER\n");
  // Read before fclose, which ends the stream. fclose is checked as well, because buffered text
  // may fail to reach the disk only then.
  bool ok = !ferror(f);
  return fclose(f) == 0 && ok;
}

// Reads one file per line: a leading '+', '=' or '-' selects the action and the path follows at
// once. The caller must have made sure that remote_akas is not empty, since its first entry is the
// destination.
outbound_item *read_response(outbound_item *queue, const std::string &rsp, events_view *s,
                             config_set *cfg) {
  FILE *f = fopen(rsp.c_str(), "re");
  if (!f) {
    char ebuf[128];
    log_message(1, "parse_response: %s: %s", rsp.c_str(), strerror_r(errno, ebuf, sizeof ebuf));
    return queue;
  }
  char line[kMaxPath];
  bool any = false, skipping = false;
  while (fgets(line, sizeof line, f)) {
    any = true;
    size_t len = strlen(line);
    bool complete = len > 0 && line[len - 1] == '\n';
    if (skipping) {
      // Rest of a line too long for a path: never read as a line of its own.
      skipping = !complete;
      continue;
    }
    // No line break and no end of file means the buffer filled up. A last line that merely lacks
    // its line break is still accepted.
    if (!complete && !feof(f)) {
      log_message(1, "parse_response: line too long in `%s', ignored", rsp.c_str());
      skipping = true;
      continue;
    }
    // Cuts at the first white space, which also removes CR and LF: "+/out/a.zip note" queues
    // "/out/a.zip". A line that begins with white space becomes empty and is skipped.
    for (size_t i = 0; i < len; i++)
      if (isspace((unsigned char)line[i])) {
        line[i] = '\0';
        break;
      }
    if (!line[0])
      continue;
    char predictor = line[0];
    const char *file = line + 1;
    int action;
    switch (predictor) {
    case '+': action = 0; break;
    case '=': action = 'd'; break;
    case '-': action = 'a'; break;
    default:
      log_message(2, "parse_response: unknown predictor `%c', ignored response file `%s'",
                  predictor, file);
      continue;
    }
    log_message(4, "parse_response: add file `%s' to queue", file);
    queue = queue_append_file(queue, file, &s->remote_akas[0], 'h', action, 0, cfg);
  }
  fclose(f);
  if (!any)
    log_message(3, "SRIF response file is empty");
  return queue;
}

}  // namespace

// Walks the events again and handles each matching one that has a command. Without process_now a
// file request is only remembered in srif_responses; plain commands are handled either way.
outbound_item *parse_response(outbound_item *queue, const char *path, int process_now,
                              events_view *s, config_set *cfg) {
  if (!cfg || !s)
    return queue;
  for (const event_entry &e : cfg->events) {
    if (e.command.empty() || !wildcard_match(e.mask.c_str(), path, 1))
      continue;
    if (!has_srif_macro(e.command)) {
      exec_event(&s->event_list, e.command.c_str(), path, s, e.immediate);
      continue;
    }
    if (!process_now) {
      s->srif_responses.push_back(std::string(path).substr(0, kMaxPath));
      continue;
    }
    std::string base;
    // This check also protects read_response, which takes the first address without looking.
    if (s->remote_aka_count > 0 && !s->remote_akas.empty())
      base = outbound_base_path(&s->remote_akas[0], cfg);
    if (base.empty()) {
      log_message(1, "mksrifpaths: error");
      continue;
    }
    std::string srf = base + ".srf", rsp = base + ".rsp";
    // Must come before exec_event, whose expansion does not know *S.
    std::string cmd = replace_all_nocase(e.command, "*S", srf);
    if (!write_srif(srf, rsp, path, s)) {
      log_message(1, "srif_fill: error");
    } else {
      // Run at once whatever the event says, because the response is read right after and both
      // files are then deleted.
      exec_event(&s->event_list, cmd.c_str(), path, s, 1);
      delete_file(path);
    }
    queue = read_response(queue, rsp, s, cfg);
    // The names depend only on the remote's first address, so a leftover response would be taken
    // for the answer to the next request.
    delete_file(srf.c_str());
    delete_file(rsp.c_str());
  }
  return queue;
}

void evt_run_delayed(std::vector<std::string> *delayed) {
  if (!delayed)
    return;
  for (const std::string &e : *delayed) {
    // An empty entry has no kind letter, and the text pointer would lie behind its terminator.
    if (e.empty())
      continue;
    const char *text = e.c_str() + 1;
    if (e[0] == EVT_COMMAND) {
      log_message(4, "Running %s", text);
      run_command(text);
    } else if (e[0] == EVT_FLAG) {
      log_message(4, "Creating %s", text);
      raise_flag(text);
    }
  }
  delayed->clear();
}

namespace {

// In the child: undo what the daemon set up for its own threads.
void child_signals() {
  // The signal mask and ignored signals survive exec, so without this the command would start with
  // the daemon's settings.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    sigaction(sig, &dfl, nullptr);
}

}  // namespace

int run_command(const char *command) {
  if (!command)
    return -1;
  log_message(3, "executing `%s'", command);
  // Held lines go before the wait for the command, and not into the child.
  log_flush();
  const char *line = command;
  bool detached = false;
  if (*line == '@') {
    detached = true;
    line++;
    if (*line == '@')
      line++;
  }
  // Built before the fork: in a process with threads, the child should do little more than make
  // system calls until it calls exec.
  const char *argv[] = {"/bin/sh", "-c", line, nullptr};

  pid_t pid = fork();
  if (pid < 0) {
    log_message(1, "Error in CreateProcess()=%ld", (long)errno);
    return -1;
  }
  if (pid == 0) {
    child_signals();
    if (detached) {
      // Double fork: the command lives on in a session of its own, and the
      // daemon reaps the short-lived middle process at once.
      setsid();
      pid_t grand = fork();
      // The middle process leaves at once, so the wait below is short and the command itself is
      // not the daemon's child.
      if (grand != 0)
        _exit(grand < 0 ? 127 : 0);
    }
    execv("/bin/sh", const_cast<char *const *>(argv));
    // _exit, not exit, so that the child does not flush copies of the daemon's stdio buffers. 127
    // is the shell's code for a command it could not find.
    _exit(127);
  }
  int status = 0;
  pid_t r;
  // A signal may interrupt the wait; giving up then would leave the child unreaped.
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    log_message(1, "Error in WaitForSingleObject()=%ld", (long)errno);
    return -1;
  }
  if (detached)
    return -1;
  // Death by a signal is reported the way shells do: signal 9 gives 137.
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  log_message(3, "rc=%i", rc);
  return rc;
}

// A positive freq_claims lets a file request be processed now rather than deferred.
void evt_file_received(events_view *s, const char *path, config_set *cfg) {
  if (!s || !cfg || !path)
    return;
  if (evt_match(&s->event_list, path, cfg->events))
    s->queue = parse_response(s->queue, path, s->freq_claims > 0, s, cfg);
}

