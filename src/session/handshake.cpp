// The opening exchange of a session: system information and options,
// the remote's addresses (with busy flags, remote-address restrictions and
// passwords per address), the password or challenge response, and the
// switch into the logged-in state.
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <netdb.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "net/resolve.h"
#include "outbound/bsy.h"
#include "outbound/outbound.h"
#include "session/digest.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/phases.h"
#include "session/rate.h"
#include "session/session.h"

namespace {

constexpr const char *WS = " \t\r\n";

std::string addr_text(const fido_addr &a) {
  char buf[128];
  fido_addr_format(buf, &a, 0);
  return buf;
}

std::string log_safe(const char *text) { return escape_for_log(text, 1); }

// Words of a text split at blanks, tabs and line ends.
std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> out;
  const char *p = text;
  // strchr also finds the null that ends WS, so the skipping loop tests *p first; without that
  // test it would run past the end of the text.
  while (*p) {
    while (*p && strchr(WS, *p)) p++;
    // Blanks at the end of the text lead here; without this test they would add an empty word.
    if (!*p) break;
    const char *b = p;
    while (*p && !strchr(WS, *p)) p++;
    out.emplace_back(b, p);
  }
  return out;
}

// A part below zero counts as missing. recv_ADR refuses the session over such an address, while
// apply_shares merely passes over it.
bool full_addr(const fido_addr &a) {
  return a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0;
}

bool same_addr(const fido_addr &a, const fido_addr &b) { return fido_addr_compare(&a, &b) == 0; }

// called_node is the node we called, and null when the remote called us. phase_dispatch picks its
// table by the same pointer.
bool is_answering(const session_state *s) { return s->called_node == nullptr; }

// Reports a failed try against the called node. An answering session has no such node, so the call
// does nothing there.
void fail_try(session_state *s, const char *text, int category) {
  if (s->called_node) files_of(s)->call_failed(&s->called_node->addr, text, category, s->config);
}

// Gives "-" for a null node and for a null or empty password, so callers can compare and send the
// result without a null test. "-" is the mark for "no password" throughout the handshake.
const char *node_out_pwd(const node_entry *n) {
  if (!n || !n->out_pwd || !n->out_pwd[0]) return "-";
  return n->out_pwd;
}

void cut40(std::string &t) {
  if (t.size() > 40) t.resize(40);
}

void cut120(std::string &t) {
  if (t.size() > 120) t.resize(120);
}

// Remote-address check of one node: 1 match, 0 no verdict (nothing
// resolvable on our list), -1 mismatch, 2 the remote itself unresolvable.
// A resolver answer of the session's services, freed by them.
class lookup {
 public:
  explicit lookup(session_services *env) : env_(env) {}
  ~lookup() { env_->release_addrinfo(list_); }
  // A copy would hold the same list and release it a second time.
  lookup(const lookup &) = delete;
  lookup &operator=(const lookup &) = delete;
  int run(const char *host, const struct addrinfo *hints) {
    return env_->resolve(host, nullptr, hints, &list_);
  }
  struct addrinfo *get() const { return list_; }

 private:
  session_services *env_;
  struct addrinfo *list_ = nullptr;
};

// Resolves the peer's own address, then walks the host list of the node until one resolved address
// equals it. The outcome starts at 0 and turns to -1 at the first resolved address that differs,
// so a list whose names all fail to resolve ends as 0, not as a mismatch. A match found later
// still returns 1.
int check_remote_ip(session_state *s, node_entry *n, config_set *cfg) {
  session_services *env = services_of(s);
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  lookup peer(env);
  // "unknown" stands for an address we could not tell; it is not a name
  // to look up.
  int rc = s->peer_ip == "unknown" ? EAI_NONAME : peer.run(s->peer_ip.c_str(), &hints);
  if (rc != 0) {
    log_message(3, "%s, getaddrinfo error: %s (%d)", s->peer_ip.c_str(), resolve_strerror(rc), rc);
    return 2;
  }
  if (!peer.get()) {
    log_message(3, "%s, getaddrinfo error (empty result)", s->peer_ip.c_str());
    return 2;
  }
  int outcome = 0;
  for (int i = 1;; i++) {
    std::string host, port;
    int r = host_list_item(i, &host, &port, n->hosts.c_str(), &n->addr, cfg);
    // A negative result ends the list. Zero is an entry that could not be parsed; it is logged and
    // the entries after it are still tried.
    if (r < 0) break;
    if (r == 0) {
      log_message(1, "%s: %i: error parsing host list", n->hosts.c_str(), i);
      continue;
    }
    if (host == "-") continue;
    log_message(5, "resolving `%s'...", host.c_str());
    struct addrinfo h2 {};
    h2.ai_socktype = SOCK_STREAM;
    h2.ai_protocol = IPPROTO_TCP;
    lookup res(env);
    int e = res.run(host.c_str(), &h2);
    if (e != 0) {
      log_message(3, "%s, getaddrinfo error: %s (%d)", host.c_str(), resolve_strerror(e), e);
      continue;
    }
    for (struct addrinfo *a = res.get(); a; a = a->ai_next) {
      if (sockaddr_compare(a->ai_addr, peer.get()->ai_addr) == 0) return 1;
      if (outcome == 0) outcome = -1;
    }
  }
  return outcome;
}

// Leading decimal digits of a version text, saturating; no digits give 0.
int version_number(const char *p) {
  // The cap is applied after each digit, so neither v nor the cast to int can overflow however
  // many digits the remote sends: "1.1" gives 1, as the dot ends the loop, and "12345678" gives
  // 1000000.
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 1000000) v = 1000000;
  }
  return static_cast<int>(v);
}

// Mode bits gathered from node entries, in the values that recv_ADR later ORs into nd_mode and
// nr_mode. There is one set for nodes with a password and one for nodes without.
struct mode_class {
  int nd = 0, nr = 0;
};

// An address this session has already accepted or found busy.
bool presented_before(const session_state *s, const fido_addr &a) {
  // remote_akas also holds the addresses found busy, behind the accepted ones, so repeating either
  // kind is noticed.
  for (const fido_addr &b : s->remote_akas)
    if (same_addr(a, b)) return true;
  return false;
}

}  // namespace

static void queue_opt_nul(session_state *s, std::string text) { msg_send(s, M_NUL, text.c_str(), nullptr); }

// Queues our side of the greeting. The answering side puts its challenge first and holds its own
// options back until recv_PWD; the calling side names its options here, after its addresses.
// Unless the answering side delays its addresses, both sides send them here without waiting for
// the other.
int send_opening(session_state *s, config_set *cfg) {
  bool answering = is_answering(s);
  if (answering && !s->ctx.no_md5) {
    s->cram_challenge = cram_make_challenge(s);
    if (s->cram_challenge) {
      std::string t = cram_format(s->cram_challenge->data(), s->cram_challenge->size());
      msg_send(s, M_NUL, "OPT ", t.c_str());
    }
  } else {
    s->md5_auth = 0;
  }
  msg_send(s, M_NUL, "SYS ", cfg->sysname.c_str());
  msg_send(s, M_NUL, "ZYZ ", cfg->sysop.c_str());
  msg_send(s, M_NUL, "LOC ", cfg->location.c_str());
  msg_send(s, M_NUL, "NDL ", cfg->nodeinfo.c_str());

  static const char *const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const mn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = services_of(s)->now();
  struct tm tm;
  localtime_r(&now, &tm);
  // A configured offset is divided by 60 to get minutes, and -1 means it is not configured. The
  // sign is split off first so that both fields print as positive numbers: -210 minutes gives aoff
  // 210 and the text "-0330".
  int off = cfg->tzoff != -1 ? cfg->tzoff / 60 : tz_offset_minutes(now, -1);
  char sign = off >= 0 ? '+' : '-';
  int aoff = off < 0 ? -off : off;
  msg_send_fmt(s, M_NUL, "TIME %s, %2d %s %d %02d:%02d:%02d %c%02d%02d", wd[tm.tm_wday % 7],
               tm.tm_mday, mn[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
               sign, aoff / 60, aoff % 60);
  msg_send_fmt(s, M_NUL, "VER quorv/1.1a-109%s quorx/1.1", platform_suffix);
  // With the delay on, recv_ADR sends our addresses once the remote's are known, so that the rules
  // in send_ADR have something to match against.
  if (answering && s->adr_delayed) return 1;
  send_ADR(s, cfg);
  if (!answering) {
    std::string o = "OPT NDA EXTCMD";
    if (s->nr_mode & 1) o += " NR";
    if (s->nd_mode & 2) o += " ND";
    if (s->crypt & 1) o += " CRYPT";
    if (s->z_offer & 1) o += " GZ";
    if (s->z_offer & 2) o += " BZ2";
    queue_opt_nul(s, o);
  }
  return 1;
}

// Works out which of our addresses this remote gets to see. The configured list is copied into the
// session once, and the rules then change the copy, leaving the configuration as it is. Rules run
// in order, each on the result of those before it, so an address hidden by one rule can be
// presented again by a later one.
void send_ADR(session_state *s, config_set *cfg) {
  log_message(7, "send_ADR(): got %d remote addresses", s->remote_aka_count);
  if (!s->our_akas_set) {
    s->our_akas = cfg->address;
    s->our_aka_count = static_cast<int>(s->our_akas.size());
    s->our_akas_set = true;
  }
  const fido_addr *tested;
  int ntested;
  // On a call the rules are matched against the one node we called; when answering, against the
  // accepted remote addresses, which are the first remote_aka_count entries.
  if (s->called_node) {
    tested = &s->called_node->addr;
    ntested = 1;
  } else {
    tested = s->remote_akas.data();
    ntested = s->remote_aka_count;
  }
  for (const auto &rule : cfg->akamasks) {
    // With no remote address known yet a plain rule does not hit, but a negated one does, because
    // the result is inverted afterwards.
    bool hit = ntested > 0 && fido_addr_list_match(rule.mask.c_str(), ntested, tested) == 0;
    if (rule.kind & AKA_NEGATED) hit = !hit;
    if (!hit) continue;
    if ((rule.kind & ~AKA_NEGATED) == AKA_HIDE) {
      // The index stays put after an erase, since the next address has moved into that place. The
      // loop runs on to the end, so repeated entries go as well.
      for (size_t i = 0; i < s->our_akas.size();) {
        if (same_addr(s->our_akas[i], rule.addr)) {
          log_message(3, "hiding aka %s", addr_text(rule.addr).c_str());
          s->our_akas.erase(s->our_akas.begin() + static_cast<long>(i));
        } else {
          i++;
        }
      }
    } else {
      bool have = false;
      for (const auto &a : s->our_akas)
        if (same_addr(a, rule.addr)) have = true;
      if (!have) {
        log_message(3, "presenting aka %s", addr_text(rule.addr).c_str());
        s->our_akas.push_back(rule.addr);
      }
    }
  }
  s->our_aka_count = static_cast<int>(s->our_akas.size());
  std::string text;
  for (const auto &a : s->our_akas) {
    text += ' ';
    text += addr_text(a);
  }
  msg_send(s, M_ADR, text.c_str(), nullptr);
}

// Tells the remote how much mail and how many bytes of files wait for it. When answering it reads
// s->auth, so recv_PWD must set that before calling. The queue built here is kept in the session,
// and login_complete uses it instead of building another.
void send_TRF(session_state *s, config_set *cfg) {
  // With send_if_pwd set, a caller that has not proved a password is not told what is waiting.
  if (cfg->send_if_pwd && s->auth != 2 && is_answering(s)) return;
  if (s->skipped_any || !cfg->prescan) return;
  s->queue = files_of(s)->queue_of(s->queue, s->remote_akas.data(), s->remote_aka_count,
                                   s->called_node ? 1 : 0, cfg);
  uint64_t mail = 0, files = 0;
  files_of(s)->sizes(s->queue, &mail, &files);
  msg_send_fmt(s, M_NUL, "TRF %" PRIu64 " %" PRIu64, mail, files);
  if (!remote_above_10(s)) {
    int n = queue_count_requests(s->queue);
    for (int i = 0; i < n; i++) msg_send(s, M_NUL, "FREQ", nullptr);
  }
}

// Records one option word of the remote as bits. In nd_mode, 1 is the remote's wish, 2 is our side
// and 4 is its NDA support; in nr_mode and crypt, one bit is ours (1) and the other the remote's
// (2). The words are compared whole and in this case, and unknown ones are passed over without a
// message.
static void apply_option(session_state *s, const std::string &w) {
  if (w == "NR") {
    s->nr_mode |= 2;
    log_message(2, "Remote requests NR mode");
  } else if (w == "ND") {
    s->nd_mode |= 1;
    log_message(2, "Remote requests ND mode");
  } else if (w == "NDA") {
    s->nd_mode |= 4;
    log_message(2, "Remote supports asymmetric ND mode");
  } else if (w == "EXTCMD") {
    s->remote_extcmd = 1;
    log_message(2, "Remote supports EXTCMD mode");
  } else if (w == "CRYPT") {
    s->crypt |= 2;
    log_message(2, "Remote requests CRYPT mode");
  } else if (w == "GZ") {
    s->z_remote |= 1;
    log_message(2, "Remote supports GZ mode");
  } else if (w == "BZ2") {
    s->z_remote |= 2;
    log_message(2, "Remote supports BZ2 mode");
  } else if (w.compare(0, 5, "CRAM-") == 0) {
    // A challenge matters just to the calling side, and is kept unless MD5 is off for the session
    // or md is -1 for the node. It has to arrive before the remote's address list, as recv_ADR
    // sends the password.
    if (s->called_node && !s->ctx.no_md5 && s->called_node->md != -1) {
      log_message(2, "Remote requests MD mode");
      s->cram_challenge = cram_parse_challenge(w);
    }
  }
}

static bool starts(const char *t, const char *p) { return strncmp(t, p, strlen(p)) == 0; }

// Works on the escaped copy, so what is stored as system name, sysop and location is escaped text
// too, cut to 120 characters. phase_dispatch sets chatter_quiet when the log allowance is spent;
// the text is still acted on then. Unknown keywords are accepted and have no effect.
int recv_NUL(session_state *s, char *arg, int, config_set *) {
  std::string safe = log_safe(arg);
  if (!s->chatter_quiet) log_message(3, "%s", safe.c_str());
  const char *t = safe.c_str();
  if (starts(t, "VER ")) {
    const char *q = strstr(t, "quorx/");
    if (q) {
      const char *dot = strchr(q + 6, '.');
      if (dot) {
        s->remote_major = version_number(q + 6);
        s->remote_minor = version_number(dot + 1);
        log_message(6, "remote uses quorx v.%i.%i", s->remote_major, s->remote_minor);
        const char *v = t + 4;
        static const char *const buggy[] = {"quorv/0.9/", "quorv/0.9.1/", "quorv/0.9.2/",
                                            "quorv/0.9.3/", "quorv/0.9.4/"};
        bool bug = false;
        for (const char *b : buggy)
          if (starts(v, b)) bug = true;
        // "quorv/0.9.3" is 11 characters long, so v[11] is the character after it. This catches a
        // single letter before the slash, as in "quorv/0.9.3a/"; the plain "quorv/0.9.3/" is in
        // the list above.
        if (starts(v, "quorv/0.9.3") && v[11] && isalpha(static_cast<unsigned char>(v[11])) &&
            v[12] == '/')
          bug = true;
        if (bug) {
          s->remote_nr_bug = 1;
          log_message(5, "remote has NR bug, use workaround");
        }
      }
    }
  } else if (starts(t, "TRF ")) {
    auto w1 = get_word(t + 4, 1, 0, WS, WS);
    auto w2 = get_word(t + 4, 2, 0, WS, WS);
    if (w1 && w2)
      log_message(2, "Remote has %sb of mail and %sb of files for us", w1->c_str(), w2->c_str());
  } else if (starts(t, "OPT ")) {
    for (const auto &w : words_of(t + 4)) apply_option(s, w);
  } else if (starts(t, "SYS ")) {
    s->remote_sysname = t + 4;
    cut120(s->remote_sysname);
  } else if (starts(t, "ZYZ ")) {
    s->remote_sysop = t + 4;
    cut120(s->remote_sysop);
  } else if (starts(t, "LOC ")) {
    s->remote_location = t + 4;
    cut120(s->remote_location);
  } else if (starts(t, "FREQ")) {
    s->freq_claims++;
    log_message(2, "Remote claims to have a FREQ for us");
  }
  return 1;
}

// Shared addresses: a shared address presented by the remote is removed,
// a member address brings in the shared addresses it belongs to.
static bool apply_shares(std::string &text, config_set *cfg) {
  if (cfg->share.empty()) return true;
  std::string extra;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && strchr(WS, text[p])) p++;
    if (p >= text.size()) break;
    size_t b = p;
    while (p < text.size() && !strchr(WS, text[p])) p++;
    std::string w = text.substr(b, p - b);
    fido_addr a;
    // Words that do not parse, lack a part or name no domain stay in the text untouched; recv_ADR
    // judges them afterwards.
    if (!fido_addr_parse(w.c_str(), &a, &cfg->domains) || !full_addr(a) || a.domain[0] == 0) continue;
    bool removed = false;
    for (const auto &sh : cfg->share) {
      if (same_addr(a, sh.shared)) {
        log_message(1, "shared aka `%s' used by node %s", addr_text(sh.shared).c_str(),
                    log_safe(text.c_str()).c_str());
        // The word is overwritten with blanks rather than erased, so the text keeps its length and
        // the scan position stays valid.
        for (size_t i = b; i < p; i++) text[i] = ' ';
        removed = true;
        break;
      }
    }
    if (removed) continue;
    for (const auto &sh : cfg->share) {
      for (const auto &m : sh.members) {
        if (same_addr(a, m)) {
          std::string st = addr_text(sh.shared);
          log_message(2, "shared aka %s is added", st.c_str());
          // Shared addresses are collected apart and appended after the scan. Put into the text at
          // once, they would be scanned in their turn and removed as shared. The break leaves the
          // member loop alone, so an address that is a member of two shares brings in both.
          extra += ' ';
          extra += st;
          break;
        }
      }
    }
  }
  text += extra;
  if (words_of(text.c_str()).empty()) {
    log_message(1, "all akas was removed as shared");
    return false;
  }
  return true;
}

// Turns the remote's address list into the accepted addresses of the session. Each address passes
// the duplicate test, the remote-address check, the password settings and the busy flag, in that
// order, and one dropped on the way is not recorded. What follows needs at least one accepted
// address and, on a call, the called one among them. The answering side then waits for a password,
// while the calling side sends its own from here.
int recv_ADR(session_state *s, char *arg, int len, config_set *cfg) {
  bool answering = is_answering(s);
  std::string text(arg, strnlen(arg, static_cast<size_t>(len < 0 ? 0 : len)));
  if (!apply_shares(text, cfg)) return 0;
  if (!answering) {
    s->password = node_out_pwd(s->called_node);
    cut40(s->password);
  }
  int check = 0;
  bool called_seen = false;
  mode_class cls_pwd, cls_nopwd;
  rate_session_acc acc_tx, acc_rx;
  // Every word must be an address, but only the first few are taken: each
  // costs lookups and may hold a busy flag for the whole session.
  std::vector<fido_addr> presented;
  for (const auto &w : words_of(text.c_str())) {
    fido_addr a;
    if (!fido_addr_parse(w.c_str(), &a, &cfg->domains) || !full_addr(a)) {
      msg_send(s, M_ERR, "Bad address", nullptr);
      log_message(1, "remote passed bad address: `%s'", log_safe(text.c_str()).c_str());
      return 0;
    }
    presented.push_back(a);
  }
  if (presented.size() > static_cast<size_t>(MAX_REMOTE_AKAS)) {
    log_message(2, "remote presented %zu addresses, only the first %d are taken", presented.size(),
                MAX_REMOTE_AKAS);
    presented.resize(MAX_REMOTE_AKAS);
  }
  for (fido_addr &a : presented) {
    // An address without a domain gets the default one for its zone, before the duplicate test and
    // the node lookups below see it.
    if (a.domain[0] == 0) {
      const char *d = domain_for_zone(a.zone, cfg->address.data(), static_cast<int>(cfg->address.size()),
                                      &cfg->domains);
      snprintf(a.domain, sizeof a.domain, "%s", d ? d : "");
    }
  }
  // Mail waiting is what earns an address nobody else speaks for a flag;
  // the outbound is read once for all of them.
  std::vector<char> waiting(presented.size(), 0);
  // With a defnode each address gets a flag anyway, so the outbound need not be read. Otherwise
  // answer k belongs to unknown[k], and where[k] leads back to its place in the presented list.
  if (!cfg->has_defnode) {
    std::vector<fido_addr> unknown;
    std::vector<size_t> where;
    for (size_t i = 0; i < presented.size(); i++)
      if (!find_node(&presented[i], cfg)) {
        unknown.push_back(presented[i]);
        where.push_back(i);
      }
    std::vector<char> w = files_of(s)->waiting(unknown.data(), static_cast<int>(unknown.size()),
                                               s->called_node ? 1 : 0, cfg);
    for (size_t k = 0; k < where.size(); k++) waiting[where[k]] = w[k];
  }
  for (size_t idx = 0; idx < presented.size(); idx++) {
    const fido_addr &a = presented[idx];
    std::string at = addr_text(a);
    if (presented_before(s, a)) {
      log_message(2, "addr: %s (n/a or busy)", at.c_str());
      continue;
    }
    node_entry *n = find_node(&a, cfg);
    if (n) {
      // On a call through a pipe or proxy the peer's address is not that of the node, so the check
      // applies to direct calls and to incoming sessions.
      bool direct = n->pipe.empty() && cfg->proxy.empty() && cfg->socks.empty();
      if (n->restrict_ip && (answering || direct)) {
        int outcome = check_remote_ip(s, n, cfg);
        if (outcome == 1) {
          check = 2;
        } else if (!(n->restrict_ip == 1 && (outcome == 0 || outcome == 2))) {
          bool has_pwd = strcmp(n->pwd, "-") != 0;
          if (has_pwd && answering) {
            log_message(1, outcome != 0 ? "addr: %s (not from allowed remote address)"
                                        : "addr: %s (unresolvable)",
                        at.c_str());
            msg_send(s, M_ERR, "Bad source IP", nullptr);
            return 0;
          }
          // -1 is set while no address has given a better result, and a later match or
          // unrestricted node replaces it. If it lasts to the end, the session is refused even
          // though an address without a node entry was accepted.
          if (check == 0) check = -1;
          log_message(2, outcome != 0 ? "Addr %s dropped - not from allowed IP"
                                      : "Addr %s dropped - unresolvable IP",
                      at.c_str());
          continue;
        }
      } else {
        check = 1;
      }
      s->remote_listed |= n->listed;
    }
    // An empty password means an earlier address took it away; later addresses must not bring one
    // back, so they skip this block.
    if (!s->password.empty() && n) {
      const char *np = answering ? n->pwd : n->out_pwd;
      if (np && np[0] && strcmp(np, "-") != 0) {
        bool expected = s->has_expected_addr && same_addr(a, s->expected_addr);
        if (strcmp(np, "!") == 0 && !expected) {
          log_message(1, "Password authentication disabled for node %s", at.c_str());
          s->password.clear();
          continue;
        }
        // "-" and "!" are placeholders that the first real password replaces. After that the nodes
        // must agree: a different password drops the address on a call, while on the answering
        // side it also clears the session password, which makes recv_PWD refuse the login unless
        // the text is excused there.
        if (s->password == "-" || s->password == "!") {
          s->password = np;
          cut40(s->password);
        } else if (s->password != np && strcmp(np, "!") != 0) {
          if (!answering) {
            log_message(2, "inconsistent pwd settings for this node, aka %s dropped", at.c_str());
            continue;
          }
          log_message(2, "addr: %s", at.c_str());
          log_message(1, "inconsistent pwd settings for this node");
          s->password.clear();
          continue;
        }
        s->md5_auth |= n->md;
      }
    }
    // An address no node entry, no defnode and no waiting mail speaks for
    // gets no flag: a flag there would guard nothing, and would cost a
    // descriptor and perhaps outbound directories for every address a
    // remote cares to name.  A flag somebody else holds still counts.
    bool flag = n || cfg->has_defnode || waiting[idx];
    session_services *env = services_of(s);
    if (flag ? env->take_flag(&a, cfg) != 0 : env->flag_present(&a, cfg) == 0) {
      log_message(2, "addr: %s", at.c_str());
      // Accepted addresses are inserted in front of the busy ones, so the first remote_aka_count
      // entries are the accepted ones. If A is accepted, B busy and C accepted, the list is A, C,
      // B with a count of 2 and a total of 3. The flag list holds entries for accepted addresses
      // alone and keeps step with that front part.
      s->remote_aka_flagged.insert(s->remote_aka_flagged.begin() + s->remote_aka_count, flag ? 1 : 0);
      s->remote_akas.insert(s->remote_akas.begin() + s->remote_aka_count, a);
      s->remote_aka_count++;
      s->remote_aka_total++;
      if (!answering && same_addr(a, s->called_node->addr)) called_seen = true;
      if (n && n->listed) {
        rate_session_merge(&acc_tx, n->bw_send);
        rate_session_merge(&acc_rx, n->bw_recv);
      }
    } else {
      log_message(2, "addr: %s (n/a or busy)", at.c_str());
      // When answering, a busy address that has a password ends the session instead of going on
      // with the remaining addresses.
      if (answering && n && strcmp(n->pwd, "-") != 0) {
        log_message(1, "Secure AKA %s busy, drop the session", at.c_str());
        msg_send_fmt(s, M_BSY, "Secure AKA %s busy", at.c_str());
        return 0;
      }
      s->remote_akas.push_back(a);
      s->remote_aka_total++;
    }
    if (answering && n) {
      mode_class &c = strcmp(n->pwd, "-") != 0 ? cls_pwd : cls_nopwd;
      if (n->nd) {
        c.nd = 2;
        c.nr = 1;
      } else if (n->nr) {
        c.nr = 1;
      }
    }
  }
  if (s->remote_aka_count == 0) {
    log_message(1, "no AKAs in common domains or all AKAs are busy");
    msg_send(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
    return 0;
  }
  if (!answering && !called_seen) {
    log_message(1, "called %s, but remote has no such AKA", addr_text(s->called_node->addr).c_str());
    fail_try(s, "Remote has no needed AKA", 6);
    return 0;
  }
  if (check == -1) {
    log_message(1, "Remote IP check failed");
    msg_send(s, M_ERR, "Bad remote IP", nullptr);
    return 0;
  }
  if (check == 2)
    log_message(4, "Remote IP matched");
  else if (answering)
    log_message(5, "Remote IP not checked");
  if (answering) {
    if (s->adr_delayed) send_ADR(s, cfg);
    // The modes come from the class that fits the session: nodes without a password if none is
    // expected or it was taken away, else nodes with one.
    const mode_class &c = (s->password.empty() || s->password == "-") ? cls_nopwd : cls_pwd;
    s->nd_mode |= c.nd;
    s->nr_mode |= c.nr;
  }
  {
    fido_addr dn{};
    // The defaults live in a pseudo node, found under the domain "defnode" with all numbers zero.
    // Its rates are handed to the final step together with what the listed nodes gave.
    snprintf(dn.domain, sizeof dn.domain, "defnode");
    dn.zone = dn.net = dn.node = dn.point = 0;
    node_entry *def = cfg->has_defnode ? find_node(&dn, cfg) : nullptr;
    rate_session_finish(&acc_tx, &s->rate_tx, def != nullptr, def ? def->bw_send : 0, true);
    rate_session_finish(&acc_rx, &s->rate_rx, def != nullptr, def ? def->bw_recv : 0, false);
  }
  if (answering) return 1;
  send_TRF(s, cfg);
  // The challenge came in an earlier OPT text. With no password set the digest is keyed with "-",
  // which the answering side expects in that case.
  if (s->cram_challenge) {
    std::string d = cram_digest(node_out_pwd(s->called_node), s->cram_challenge);
    if (d.empty()) {
      log_message(2, "Unable to build MD5 digest");
      fail_try(s, "Unable to build MD5 digest", 7);
      return 0;
    }
    msg_send(s, M_PWD, d.c_str(), nullptr);
    s->md5_auth = 1;
    return 1;
  }
  // md at 1 demands a digest, so without a challenge the call fails here rather than sending the
  // password as plain text.
  if (s->called_node->md == 1 && !s->ctx.no_md5) {
    log_message(2, "CRAM-MD5 is not supported by remote");
    fail_try(s, "CRAM-MD5 is not supported by remote", 7);
    return 0;
  }
  msg_send(s, M_PWD, node_out_pwd(s->called_node), nullptr);
  return 1;
}

// Reached on the answering side only, once, between the address list and
// the login (the phase table sees to both).
int recv_PWD(session_state *s, char *arg, int, config_set *cfg) {
  bool cram = strncasecmp(arg, "CRAM-", 5) == 0;
  // No password is expected and a plain one came: the session goes on as non-secure whatever the
  // text was.
  if (s->password == "-" && !cram) {
    send_TRF(s, cfg);
    s->auth = 1;
    if (strcmp(arg, "-") != 0)
      log_message(1, "unexpected password from the remote: `%s'", log_safe(pwd_for_log(arg)).c_str());
  } else {
    if (s->md5_auth == 1 && !cram) {
      msg_send(s, M_ERR, "You must support MD5", nullptr);
      log_message(1, "Caller does not support MD5");
      return 0;
    }
    bool wrong;
    if (cram && (s->md5_auth == 1 || s->cram_challenge)) {
      s->md5_auth = 1;
      wrong = false;
      // "!" means the text is not compared; recv_ADR takes it over from a node entry just for the
      // expected address.
      if (s->password != "!") {
        if (s->password.empty()) {
          // The password was taken away by a dropped address; a digest
          // keyed with the empty text is one anybody can compute.
          wrong = true;
        } else {
          std::string want = cram_digest(s->password.c_str(), s->cram_challenge);
          if (want.empty()) {
            log_message(2, "Unable to build Digest");
            wrong = true;
          } else {
            // Case is ignored because a digest is written in hex digits, which may come in either
            // case. Plain passwords below are compared exactly.
            wrong = strcasecmp(want.c_str(), arg) != 0;
          }
        }
      }
    } else {
      wrong = s->password != "!" && (s->password.empty() || s->password != arg);
    }
    // With "-" as the password a wrong digest is no reason to refuse; the session becomes
    // non-secure and the mismatch is logged.
    if (wrong && s->password != "-") {
      msg_send(s, M_ERR, "Bad password", nullptr);
      log_message(1, "`%s': incorrect password", log_safe(pwd_for_log(arg)).c_str());
      return 0;
    }
    if (s->password == "-") {
      s->auth = 1;
      send_TRF(s, cfg);
      if (wrong) log_message(1, "unexpected password digest from the remote");
    } else {
      s->auth = 2;
      send_TRF(s, cfg);
    }
  }
  if (s->auth != 2) {
    s->crypt = 0;
  } else if (s->crypt == 3) {
    if (s->md5_auth == 0) {
      s->crypt = 0;
      log_message(4, "Crypt allowed only with MD5 authorization");
    } else if (s->password == "!") {
      s->crypt = 0;
      log_message(3, "Crypt allowed only with password authentication");
    }
  }
  // Without NDA support the mode must be the same on both sides, so the remote's wish turns ours
  // on: 1 becomes 3. Our bit alone, with neither wish nor support from the remote, is dropped: 2
  // becomes 0. With support it stays, so 6 is left as it is and is announced as "ND NDA".
  if ((s->nd_mode & 1) && !(s->nd_mode & 4)) s->nd_mode |= 2;
  if (!(s->nd_mode & 5)) s->nd_mode &= ~2;
  if (s->remote_nr_bug && (s->nr_mode & 1)) {
    s->nr_mode |= 2;
    log_message(5, "Turn on NR-mode with this link (remote has buggy NR)");
  }
  std::string o = "OPT EXTCMD";
  if (s->nr_mode & 1) o += " NR";
  if (s->nd_mode & 2) o += " ND";
  if (((s->nd_mode & 1) != 0) != ((s->nd_mode & 2) != 0)) o += " NDA";
  if (s->crypt == 3) o += " CRYPT";
  if (s->z_offer & 1) o += " GZ";
  if (s->z_offer & 2) o += " BZ2";
  // The options must go out before M_OK, because the caller settles its modes and the cipher as
  // soon as M_OK arrives.
  queue_opt_nul(s, o);
  msg_send(s, M_OK, s->auth == 2 ? "secure" : "non-secure", nullptr);
  // login_complete may turn the cipher on, and frames are enciphered as they are queued. Called
  // any earlier, it would encipher the options and M_OK, which the caller still reads as plain
  // text.
  return login_complete(s, cfg);
}

// Reached on the calling side only: the phase table ends an answering
// session that is sent one.
int recv_OK(session_state *s, char *arg, int, config_set *cfg) {
  s->auth = strcmp(node_out_pwd(s->called_node), "-") != 0 ? 2 : 1;
  for (const auto &w : words_of(arg)) {
    if (s->auth == 2 && w == "non-secure") {
      // The answering side has turned encryption off for a non-secure session, so ours must go off
      // as well or the two could not read each other.
      s->crypt = 0;
      log_message(1, "Warning: remote set UNSECURE session");
    }
  }
  // A lone 1 or 2 means that one side wants the mode and the remote has no asymmetric support. 3,
  // and values with bit 4, are kept.
  if (s->nd_mode == 1 || s->nd_mode == 2) s->nd_mode = 0;
  return login_complete(s, cfg);
}

// The last step of the login for both sides: picks the inbound directory, readies the queue and
// settles the modes and the cipher. It relies on s->auth and the option bits being final.
int login_complete(session_state *s, config_set *cfg) {
  bool answering = is_answering(s);
  // The inbox of the first accepted address goes before the general directories; without one,
  // s->auth chooses between the secure and the non-secure inbound.
  node_entry *first = s->remote_aka_count > 0 ? find_node(&s->remote_akas[0], cfg) : nullptr;
  if (first && !first->ibox.empty())
    s->inbound_dir = first->ibox;
  else
    s->inbound_dir = s->auth == 2 ? cfg->inbound : cfg->inbound_nonsecure;
  if (!(cfg->send_if_pwd && s->auth != 2 && answering)) {
    // The queue is built here if send_TRF did not do so, for instance with prescan off.
    if (!s->skipped_any && !s->queue)
      s->queue = files_of(s)->queue_of(s->queue, s->remote_akas.data(), s->remote_aka_count,
                                       answering ? 0 : 1, cfg);
    if (!s->skipped_any) s->queue = queue_sort(s->queue, s->remote_akas.data(), s->remote_aka_count);
  }
  s->batch_msgs = 0;
  if (s->auth == 2) log_message(2, "pwd protected session (%s)", s->md5_auth == 1 ? "MD5" : "plain text");
  if (s->nd_mode & 1) {
    s->nr_mode |= 2;
    log_message(3, "we are in ND mode");
    if (s->nd_mode & 2)
      log_message(3, "remote is in ND mode");
    else if (s->nr_mode == 2)
      log_message(3, "we are in NR mode");
  } else if (s->nd_mode & 2) {
    log_message(3, "remote is in ND mode");
  } else if (s->nr_mode == 2) {
    log_message(3, "we are in NR mode");
  }
  // 3 means both sides asked for encryption, and 4 that it is on. The tests repeat those of
  // recv_PWD because the calling side comes here without having passed them.
  if (s->auth == 2 && s->crypt == 3) {
    if (s->md5_auth == 0) {
      s->crypt = 0;
      log_message(3, "Crypt allowed only with MD5 authentication");
    } else if (s->password == "!") {
      s->crypt = 0;
      log_message(3, "Crypt allowed only with password authentication");
    } else {
      s->crypt = 4;
      log_message(3, "session in CRYPT mode");
      // Both sides must derive the keys from the same password: the caller takes the one it sent,
      // the answering side the one it checked against. The last argument tells the two sides
      // apart.
      const char *p = answering ? s->password.c_str() : node_out_pwd(s->called_node);
      if (!p || !p[0]) p = "-";
      crypt_session_keys(&s->keys_tx, &s->keys_rx, p, !answering);
    }
  }
  // Clears requests that came to nothing, such as 1 or 2 when just one side asked, leaving 0 or 4
  // from here on.
  if (s->crypt != 4) s->crypt = 0;
  return 1;
}

// The 0 ends the session. On a call the remote's text is also recorded as the reason the try
// failed; recv_BSY does the same under another category.
int recv_ERR(session_state *s, char *arg, int, config_set *) {
  std::string t = log_safe(arg);
  log_message(1, "rerror: %s", t.c_str());
  if (!is_answering(s)) fail_try(s, arg, 2);
  return 0;
}

int recv_BSY(session_state *s, char *arg, int, config_set *) {
  std::string t = log_safe(arg);
  log_message(1, "got M_BSY: %s", t.c_str());
  if (!is_answering(s)) fail_try(s, arg, 3);
  return 0;
}
