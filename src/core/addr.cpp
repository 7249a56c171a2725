// Fido addresses: parsing, completion, formatting, ordering, host names, and
// lookups in the configured domain list.
#include "core/addr.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/log.h"
#include "core/util.h"

// Converts Fido addresses between text and numbers, fills their gaps, orders them and builds host
// names from them. Parsing has two stages: the text is first cut into a fixed array of tokens,
// then that array is walked from left to right with each part optional until the final checks.
// Parts not given stay -1, which completion later replaces from the main addresses and formatting
// leaves out. Domain names go through one lookup in the configured list, which is only read, and
// nothing is kept between calls.
void fido_addr_reset(fido_addr *a) {
  a->domain[0] = '\0';
  a->zone = a->net = a->node = a->point = -1;
}

namespace {

enum tok_kind { T_SEP, T_NUM, T_WORD, T_END };

struct token {
  tok_kind kind = T_END;
  char sep = 0;
  int num = 0;
  char word[FIDO_DOMAIN_MAX + 1] = "";
};

// The longest valid form, such as 2:5020/1.7@name, takes nine tokens; the tenth must be the end
// mark that proves nothing follows.
constexpr int kTokens = 10;

bool word_char(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_';
}

// Splits text into the ten tokens; false on a character that starts none.
bool tokenize(const char *text, token *tok) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  for (int i = 0; i < kTokens; i++) {
    token &t = tok[i];
    if (!*s) {
      // The position does not advance here, so the remaining tokens all become end tokens too.
      t.kind = T_END;
    } else if (*s == ':' || *s == '/' || *s == '.' || *s == '@') {
      t.kind = T_SEP;
      t.sep = (char)*s++;
    } else if (isdigit(*s)) {
      // A number beyond the signed 32-bit range fails the parse: wrapping it
      // would silently turn the text into some other node's address.
      int64_t v = 0;
      while (isdigit(*s)) {
        // The 64-bit value cannot overflow, because it is at most INT32_MAX before each
        // multiplication.
        v = v * 10 + (*s++ - '0');
        if (v > INT32_MAX)
          return false;
      }
      t.kind = T_NUM;
      t.num = (int)v;
    } else if (isalpha(*s)) {
      int n = 0;
      // A word longer than FIDO_DOMAIN_MAX is cut here and its rest is read as further input, so
      // the parse fails instead of accepting a shortened domain.
      while (word_char(*s) && n < FIDO_DOMAIN_MAX)
        t.word[n++] = (char)*s++;
      t.word[n] = '\0';
      t.kind = T_WORD;
    } else {
      return false;
    }
  }
  return true;
}

bool is_sep(const token &t, char c) { return t.kind == T_SEP && t.sep == c; }

}  // namespace

// On failure the output may already hold the parts read so far, so callers must go by the return
// value.
int fido_addr_parse(const char *text, fido_addr *out, const domain_list *domains) {
  fido_addr_reset(out);
  if (!text)
    return 0;
  token tok[kTokens + 2];  // two end tokens past the last keep look-ahead in bounds
  if (!tokenize(text, tok))
    return 0;
  bool has_zone = false, has_net = false, has_node = false, has_point = false,
       has_domain = false;
  int c = 0;
  if (tok[0].kind == T_NUM && is_sep(tok[1], ':')) {
    out->zone = tok[0].num;
    has_zone = true;
    c = 2;
  }
  // Only the number is consumed; the slash is left for the next test, which also accepts a leading
  // slash as in "/5", where the net stays -1.
  if (tok[c].kind == T_NUM && is_sep(tok[c + 1], '/')) {
    out->net = tok[c].num;
    has_net = true;
    c++;
  }
  if (is_sep(tok[c], '/'))
    c++;
  if (tok[c].kind == T_NUM) {
    out->node = tok[c].num;
    has_node = true;
    // A missing node is allowed only before a point, so ".7" parses as a point alone.
    c++;
  } else if (!is_sep(tok[c], '.')) {
    return 0;
  }
  if (is_sep(tok[c], '.')) {
    if (tok[c + 1].kind != T_NUM)
      return 0;
    out->point = tok[c + 1].num;
    has_point = true;
    c += 2;
  }
  if (is_sep(tok[c], '@')) {
    if (tok[c + 1].kind != T_WORD)
      return 0;
    const char *word = tok[c + 1].word;
    // An alias is replaced by its target's name, while a domain that is not configured is kept as
    // written.
    const domain_entry *d = domain_find(word, domains);
    if (d && d->alias_target)
      word = d->alias_target->name.c_str();
    else if (d)
      word = d->name.c_str();
    copy_bounded(out->domain, word, sizeof out->domain);
    has_domain = true;
    c += 2;
  }
  if (c >= kTokens || tok[c].kind != T_END)
    return 0;
  if (!has_node && !has_point)
    return 0;
  // A domain or a zone demands the full zone, net and node, and a net demands a node: "5020/.3"
  // reads net 5020 and point 3 but is refused for its missing node.
  if (has_domain) {
    if (!has_zone || !has_net || !has_node)
      return 0;
  } else if (has_zone) {
    if (!has_net || !has_node)
      return 0;
  } else if (has_net && !has_node) {
    return 0;
  }
  if (!has_point)
    out->point = 0;
  return 1;
}

void fido_addr_complete(fido_addr *a, const fido_addr *main_addrs, int n_main,
                        const domain_list *domains) {
  // Level 0 ends the process inside log_message, so the code below can rely on a first main
  // address.
  if (!main_addrs || n_main <= 0) {
    log_message(0, "you should define your address right after domains");
    return;
  }
  const fido_addr &primary = main_addrs[0];
  // The zone must be settled before the domain, because a missing domain is looked up by zone at
  // the end.
  if (a->zone == -1) {
    const domain_entry *d = a->domain[0] ? domain_find(a->domain, domains) : nullptr;
    if (d)
      a->zone = d->alias_target ? d->alias_target->default_zone : d->default_zone;
    else
      a->zone = primary.zone;
  }
  if (a->net == -1)
    a->net = primary.net;
  if (a->node == -1)
    a->node = primary.node;
  if (!a->domain[0])
    copy_bounded(a->domain, domain_for_zone(a->zone, main_addrs, n_main, domains),
                 sizeof a->domain);
}

char *fido_addr_format(char *out, const fido_addr *a, int force_point) {
  int n = 0;
  const int size = FIDO_ADDR_TEXT_MAX + 1;
  out[0] = '\0';
  auto add = [&](const char *fmt, auto v) {
    if (n < size - 1) {
      // snprintf returns the length it wanted, not what it wrote, so n is capped at size - 1: with
      // n at 78 and a result of 5, n becomes 80 and later parts are skipped.
      int w = snprintf(out + n, (size_t)(size - n), fmt, v);
      if (w > 0)
        n = n + w < size - 1 ? n + w : size - 1;
    }
  };
  if (a->zone != -1)
    add("%i:", a->zone);
  if (a->net != -1)
    add("%i", a->net);
  if (a->node != -1)
    add("/%i", a->node);
  if (a->point != 0 || a->node == -1 || force_point)
    add(".%i", a->point);
  if (a->domain[0])
    add("@%s", a->domain);
  return out;
}

std::string fido_addr_to_string(const fido_addr &a, int force_point) {
  char buf[FIDO_ADDR_TEXT_MAX + 1];
  return fido_addr_format(buf, &a, force_point);
}

// Orders by domain first, then zone, net, node and point; a null address sorts before any other,
// and a -1 field before any given number.
int fido_addr_compare(const fido_addr *a, const fido_addr *b) {
  if (!a && !b)
    return 0;
  if (!a)
    return -1;
  if (!b)
    return 1;
  // Every node lookup of an outbound scan compares addresses many times:
  // equal bytes (nearly always) cost no case folding, and folding is the
  // plain ASCII one, with no call per character.
  for (int i = 0;; i++) {
    unsigned char ca = (unsigned char)a->domain[i], cb = (unsigned char)b->domain[i];
    if (ca == cb) {
      if (!ca)
        break;
      continue;
    }
    if (ca >= 'A' && ca <= 'Z')
      ca = (unsigned char)(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z')
      cb = (unsigned char)(cb + ('a' - 'A'));
    // A name that is a prefix of the other sorts first, since its terminator is 0.
    if (ca != cb)
      return ca - cb;
  }
  // Compared without subtraction so extreme values cannot overflow.
  const int fa[] = {a->zone, a->net, a->node, a->point};
  const int fb[] = {b->zone, b->net, b->node, b->point};
  for (int i = 0; i < 4; i++)
    if (fa[i] != fb[i])
      return fa[i] < fb[i] ? -1 : 1;
  return 0;
}

int fido_addr_list_match(const char *mask, int n, const fido_addr *addrs) {
  char buf[FIDO_ADDR_TEXT_MAX + 1];
  for (int i = 0; i < n; i++)
    if (wildcard_match(mask, fido_addr_format(buf, &addrs[i], 1), 1))
      return 0;
  return -1;
}

char *fido_addr_dns_name(char *out, const fido_addr *a, const domain_list *domains,
                         const char *default_root) {
  // Four ints of at most 11 characters plus eight letters and dots need 52 bytes, so this never
  // truncates.
  char name[64];
  // For 2:5020/1.7 this gives "p7.f1.n5020.z2."; the trailing dot joins it to the root.
  if (a->point != 0 && a->point != -1)
    snprintf(name, sizeof name, "p%i.f%i.n%i.z%i.", a->point, a->node, a->net, a->zone);
  else
    snprintf(name, sizeof name, "f%i.n%i.z%i.", a->node, a->net, a->zone);
  const domain_entry *d = a->domain[0] ? domain_find(a->domain, domains) : nullptr;
  const char *root = (d && !d->root_domain.empty()) ? d->root_domain.c_str() : default_root;
  copy_bounded(out, name, FIDO_DNS_NAME_MAX + 1);
  append_bounded(out, root ? root : "", FIDO_DNS_NAME_MAX + 1);
  return out;
}

const domain_entry *domain_find(const char *name, const domain_list *domains) {
  if (!name || !domains)
    return nullptr;
  for (const domain_entry &d : *domains)
    if (strcasecmp(d.name.c_str(), name) == 0)
      return &d;
  return nullptr;
}

// The result points into the domain list or the main addresses, so it lasts only as long as they
// do.
const char *domain_for_zone(int zone, const fido_addr *main_addrs, int n_main,
                            const domain_list *domains) {
  // Aliases are skipped, and the first entry with this default zone wins.
  if (domains)
    for (const domain_entry &d : *domains)
      if (!d.alias_target && d.default_zone == zone)
        return d.name.c_str();
  for (int i = 0; main_addrs && i < n_main; i++)
    if (main_addrs[i].zone == zone)
      return main_addrs[i].domain;
  const char *fallback = "";
  if (main_addrs && n_main > 0)
    fallback = main_addrs[0].domain;
  else if (domains && !domains->empty())
    fallback = domains->front().name.c_str();
  log_message(1, "Cannot find domain for zone %d, assuming '%s'", zone, fallback);
  return fallback;
}
