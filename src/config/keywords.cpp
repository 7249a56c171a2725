// Handlers of the keywords that take several values or a word from a fixed
// vocabulary: this system's addresses and domains, listen addresses, masks,
// per-class rules, events, shared addresses and AKA hiding.
#include <cctype>
#include <climits>
#include <cstring>

#include "config/config.h"
#include "config/keywords.h"
#include "core/syslog_sink.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "net/resolve.h"
#include "net/tls.h"

namespace {

// Hands on the result of config_error, so a handler can report and fail in one return statement.
// Callers in this code take 0 as failure and 1 as success.
int syntax_error(config_reading &r, const keyword_entry &k) {
    return config_error(r, "the syntax is incorrect for '%s'", k.keyword);
}

int count_error(config_reading &r, int wanted) {
    return config_error(r, "%d argument(s) required", wanted);
}

// Address-class word to its bit set; 0 for any other word.
int class_word(const std::string &w) {
    static const struct {
        const char *word;
        int bits;
    } classes[] = {
        {"listed", ACLASS_LISTED},   {"unlisted", ACLASS_UNLISTED}, {"secure", ACLASS_SECURE},
        {"unsecure", ACLASS_UNSECURE}, {"all", ACLASS_ALL},
    };
    // Words match without regard to case. Because 0 stands for "not a class", no class may have an
    // empty bit set.
    for (const auto &c : classes)
        if (nocase_compare(c.word, w.c_str()) == 0)
            return c.bits;
    return 0;
}

bool begins_with_letter(const std::string &w) {
    // The cast is needed because isalpha is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return !w.empty() && isalpha(static_cast<unsigned char>(w[0]));
}

// An optional leading class word; 1 with the classes (all when absent) and
// the index of the next word, 0 after the error.
int leading_class(config_reading &r, int argc, const std::string *argv, int *classes, int *next) {
    *classes = ACLASS_ALL;
    *next = 0;
    // Only a word that begins with a letter is taken as a class. This works because the word that
    // follows in kw_skip and kw_limit_rate starts with a digit, "-" or "!", so "100 *.zip" keeps
    // all classes and leaves the index at 0.
    if (argc > 0 && begins_with_letter(argv[0])) {
        *classes = class_word(argv[0]);
        if (!*classes)
            return config_error(r, "incorrect address type '%s'", argv[0].c_str());
        *next = 1;
    }
    return 1;
}

// Digits only, saturating far beyond any meaningful value.
bool parse_digits(const char *p, long long *out) {
    // An empty text is no number, so a lone "!" in kw_skip is rejected rather than read as zero.
    if (!*p)
        return false;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Once the value reaches 2^40 further digits are checked but no longer added. It stays
        // near 1.1e13 at most, so the multiplication cannot overflow, and callers can still apply
        // their own limit.
        if (v < (1LL << 40))
            v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// Counts bytes and shortens silently; a text that already fits is returned unchanged.
std::string cut(const std::string &text, size_t chars) { return text.substr(0, chars); }

}  // namespace

// Reads "-", a plain number, a percentage or a number with k or m, and returns 1 with the value
// set. On failure it returns 0, leaves the value untouched and puts the text to complain about in
// rest. out_of_range may be null; if given, it separates a too large number from bad syntax.
int parse_rate(const std::string &word, long *value, std::string *rest, bool *out_of_range) {
    if (out_of_range)
        *out_of_range = false;
    if (word == "-") {
        *value = 0;
        return 1;
    }
    size_t i = 0;
    long long v = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        // Digits beyond the cap are still consumed, so the suffix is found at the right place and
        // the range test below rejects the number.
        if (v < (1LL << 40))
            v = v * 10 + (word[i] - '0');
        ++i;
    }
    if (i == 0) {
        *rest = word;
        return 0;
    }
    long long unit = 1;
    if (i < word.size()) {
        switch (word[i]) {
        // A percentage is stored as a negative number, so "50%" becomes -50, the form rate_text
        // turns back. "0%" becomes 0, the same value as "-".
        case '%': v = -v; ++i; break;
        case 'k': case 'K': unit = 1024; ++i; break;
        case 'm': case 'M': unit = 1048576; ++i; break;
        default: break;
        }
    }
    // Out of range before the product is taken: the product itself could
    // overflow.
    if (v > INT_MAX / unit || v < -INT_MAX) {
        *rest = word;
        if (out_of_range)
            *out_of_range = true;
        return 0;
    }
    v *= unit;
    // One suffix letter is accepted. In "10kb" the k is used and "b" is returned as the offending
    // rest.
    if (i < word.size()) {
        *rest = word.substr(i);
        return 0;
    }
    *value = static_cast<long>(v);
    return 1;
}

// Fills in the missing parts of an address from this system's own addresses and domains. At least
// one own address must have been read before, which makes the order of lines in the configuration
// matter.
int config_complete_addr(config_reading &r, fido_addr *a) {
    if (r.set->address.empty())
        return config_error(r, "you should define your address right after domains");
    fido_addr_complete(a, r.set->address.data(), static_cast<int>(r.set->address.size()),
                       &r.set->domains);
    return 1;
}

// Parses and then completes one address; the shared first step of kw_akamask and kw_share. It has
// already reported the error when it returns 0, so callers just pass the failure on.
int config_parse_node_addr(config_reading &r, const std::string &word, fido_addr *out) {
    if (!fido_addr_parse(word.c_str(), out, &r.set->domains))
        return config_error(r, "%s: the address cannot be parsed", word.c_str());
    return config_complete_addr(r, out);
}

// Two forms share this keyword: name, path and zone with an optional root domain, or name,
// "alias-for" and an existing domain. The second word decides which one applies.
int kw_domain(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    if (argc < 3 || argc > 4)
        return config_error(r, "3 or 4 arguments required");
    domain_entry d;
    // Shortened before the lookup, so that two long names equal in their first FIDO_DOMAIN_MAX
    // characters count as duplicates.
    d.name = cut(argv[0], FIDO_DOMAIN_MAX);
    if (domain_find(d.name.c_str(), &r.set->domains))
        return config_error(r, "%s: duplicate domain", d.name.c_str());

    if (nocase_compare(argv[1].c_str(), "alias-for") == 0) {
        if (argc != 3)
            return count_error(r, 3);
        // The target must already be defined, so an alias has to come after the domain it names.
        const domain_entry *target = domain_find(argv[2].c_str(), &r.set->domains);
        if (!target)
            return config_error(r, "%s: undefined domain", argv[2].c_str());
        // An alias of an alias names the real domain, so one step reaches it.
        while (target->alias_target)
            target = target->alias_target;
        d.alias_target = target;
        r.set->domains.push_back(std::move(d));
        return 1;
    }

    const std::string &zw = argv[2];
    size_t digits = 0;
    while (digits < zw.size() && zw[digits] >= '0' && zw[digits] <= '9')
        ++digits;
    long long zone = 0;
    // Only white space may follow the digits: "2 " is zone 2, while "2x" is refused. Zone 0 and
    // anything above INT_MAX are refused as well, which makes the later cast to int exact.
    bool ok = digits > 0 && zw.find_first_not_of(" \t\n\r", digits) == std::string::npos &&
              parse_digits(zw.substr(0, digits).c_str(), &zone) && zone > 0 && zone <= INT_MAX;
    if (!ok)
        return config_error(r, "%s: invalid zone", zw.c_str());
    d.default_zone = static_cast<int>(zone);

    std::string path = argv[1];
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // Trailing separators go first, otherwise the base name after the last separator would be
    // empty. "/var/spool/out/" is split into parent "/var/spool" and base "out".
    while (!path.empty() && is_sep(path.back()))
        path.pop_back();
    size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) {
        // A bare name such as "out" lies in the current directory, so the parent becomes "." and
        // the dump shows "./out".
        d.outbound_parent.assign(1, '.');
        d.outbound_base = path;
    } else {
        d.outbound_base = path.substr(sep + 1);
        d.outbound_parent = path.substr(0, sep);
        while (!d.outbound_parent.empty() && is_sep(d.outbound_parent.back()))
            d.outbound_parent.pop_back();
    }
    // Only the base name is tested, so a dot in a parent directory is accepted.
    if (d.outbound_base.find('.') != std::string::npos)
        return config_error(r, "there should be no extension for the base outbound name");
    if (argc == 4)
        d.root_domain = argv[3];
    r.set->domains.push_back(std::move(d));
    return 1;
}

// Adds this system's own addresses in the order given. Each word is handled on its own, so the
// addresses ahead of a faulty word have already been stored when the error is returned.
int kw_address(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1)
        return syntax_error(r, k);
    for (int i = 0; i < argc; ++i) {
        fido_addr a;
        if (!fido_addr_parse(argv[i].c_str(), &a, &r.set->domains))
            return config_error(r, "%s: the address cannot be parsed", argv[i].c_str());
        if (a.zone < 0 || a.net < 0 || a.node < 0)
            return config_error(r, "%s: must be at least a 4D address", argv[i].c_str());
        // A missing point means the node itself, so "2:5020/1" and "2:5020/1.0" are stored alike
        // and the second is found as a duplicate.
        if (a.point < 0)
            a.point = 0;
        if (!a.domain[0]) {
            if (r.set->domains.empty())
                return config_error(r, "at least one domain must be defined first");
            // The domain is derived from the zone, with the addresses stored so far as input; that
            // is why domains must be defined before an address without one. It has to happen ahead
            // of the duplicate test, which compares complete addresses.
            copy_bounded(a.domain,
                         domain_for_zone(a.zone, r.set->address.data(),
                                         static_cast<int>(r.set->address.size()),
                                         &r.set->domains),
                         sizeof a.domain);
        }
        bool duplicate = false;
        for (const fido_addr &have : r.set->address)
            if (fido_addr_compare(&have, &a) == 0)
                duplicate = true;
        // A repeated address is logged and dropped, not treated as an error, and the remaining
        // words are still read.
        if (duplicate) {
            log_message(2, "Duplicate address %s in config ignored", fido_addr_to_string(a).c_str());
            continue;
        }
        r.set->address.push_back(a);
    }
    return 1;
}

// Adds one listen entry for each word, written as an optional TLS prefix, a host and an optional
// port. A missing port is stored empty.
int kw_listen(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1)
        return syntax_error(r, k);
    for (int i = 0; i < argc; ++i) {
        std::string item = argv[i];
        bool tls = tls_item_prefix(item, &item);
        std::string host, port;
        size_t close;
        // Brackets keep the colons of an IPv6 host apart from the one before the port:
        // "[::1]:24554" gives host "[::1]" and port "24554". The brackets stay in the stored host.
        if (!item.empty() && item[0] == '[' && (close = item.find(']')) != std::string::npos) {
            host = item.substr(0, close + 1);
            std::string rest = item.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':')
                    return syntax_error(r, k);
                port = rest.substr(1);
            }
        } else {
            // Without brackets the first colon ends the host, so an IPv6 address has to be
            // bracketed. With no colon at all, substr with npos takes the whole word.
            size_t colon = item.find(':');
            host = item.substr(0, colon);
            if (colon != std::string::npos)
                port = item.substr(colon + 1);
        }
        host = cut(host, LISTEN_HOST_CHARS);
        port = cut(port, PORT_TEXT_CHARS);
        // "*" and an absent host are both stored as an empty string, which the dump shows as "*"
        // again.
        if (host == "*")
            host.clear();
        // An empty port skips the lookup. Any other text is replaced by what port_lookup returns,
        // so the stored port is the checked form and not the word as written.
        if (!port.empty()) {
            auto checked = port_lookup(port.c_str());
            if (!checked)
                return config_error(r, "%s: bad port number", port.c_str());
            port = cut(*checked, PORT_TEXT_CHARS);
        }
        r.set->listen.push_back(listen_entry{host, port, tls});
    }
    return 1;
}

int kw_port(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return count_error(r, 1);
    auto checked = port_lookup(argv[0].c_str());
    if (!checked)
        return config_error(r, "%s: bad port number", argv[0].c_str());
    // The member to set comes from the table entry, so the handler is not tied to one setting.
    r.set->*k.text = cut(*checked, PORT_TEXT_CHARS);
    return 1;
}

namespace {
// One word out of a fixed vocabulary, stored as its index.
int vocabulary(config_reading &r, const keyword_entry &k, int argc, const std::string *argv,
               std::initializer_list<const char *> words) {
    // A wrong number of words and an unknown word end in the same syntax error. The caller's word
    // order is part of the meaning, because the index is what gets stored.
    if (argc == 1) {
        int index = 0;
        for (const char *w : words) {
            if (nocase_compare(w, argv[0].c_str()) == 0) {
                r.set->*k.value = index;
                return 1;
            }
            ++index;
        }
    }
    return syntax_error(r, k);
}
}  // namespace

int kw_inboundcase(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    // Stores 0 to 3 in this order; dump_value holds the same list to turn the number back into a
    // word.
    return vocabulary(r, k, argc, argv, {"save", "upper", "lower", "mixed"});
}

int kw_dont_send_empty(config_reading &r, const keyword_entry &k, int argc,
                       const std::string *argv) {
    // Stored as 0 for "no", 1 for "arcmail" and 2 for "yes", so inserting a word in the middle
    // would change the meaning of the later ones.
    return vocabulary(r, k, argc, argv, {"no", "arcmail", "yes"});
}

int kw_rename_style(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    return vocabulary(r, k, argc, argv, {"postfix", "extenstion"});
}

int kw_masklist(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1)
        return syntax_error(r, k);
    // Every keyword other than nolog that uses this handler fills the overwrite list. Masks are
    // appended, so repeated lines add up.
    std::vector<std::string> &list =
        nocase_compare(k.keyword, "nolog") == 0 ? r.set->nolog : r.set->overwrite;
    for (int i = 0; i < argc; ++i)
        list.push_back(argv[i]);
    return 1;
}

int kw_ftrans(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    if (argc != 2)
        return count_error(r, 2);
    r.set->ftrans.push_back(ftrans_entry{argv[0], argv[1]});
    return 1;
}

// Serves exec, where the first word is a command, and the keyword for which it is a path. The
// remaining words are masks, and each mask becomes an event of its own.
int kw_event(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 2)
        return syntax_error(r, k);
    bool is_exec = nocase_compare(k.keyword, "exec") == 0;
    std::string what = argv[0];
    int immediate = 0;
    // A leading "!" asks for immediate handling and is not part of the text: "!run" with two masks
    // gives two events with the text "run", both immediate.
    if (!what.empty() && what[0] == '!') {
        what.erase(0, 1);
        immediate = 1;
    }
    for (int i = 1; i < argc; ++i) {
        event_entry e;
        (is_exec ? e.command : e.path) = what;
        e.mask = argv[i];
        e.immediate = immediate;
        r.set->events.push_back(std::move(e));
    }
    return 1;
}

int kw_akamask(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 2)
        return count_error(r, 2);
    akamask_entry e;
    if (!config_parse_node_addr(r, argv[0], &e.addr))
        return 0;
    e.kind = nocase_compare(k.keyword, "hide-aka") == 0 ? AKA_HIDE : AKA_PRESENT;
    e.mask = argv[1];
    // The "!" is moved from the mask into the AKA_NEGATED bit, so the stored mask is the bare
    // pattern.
    if (!e.mask.empty() && e.mask[0] == '!') {
        e.mask.erase(0, 1);
        e.kind |= AKA_NEGATED;
    }
    r.set->akamasks.push_back(std::move(e));
    return 1;
}

// Takes the shared address first and its members after it. The entry is built locally and stored
// at the end, so a faulty member leaves no partial entry in the list.
int kw_share(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 2)
        return syntax_error(r, k);
    share_entry e;
    if (!config_parse_node_addr(r, argv[0], &e.shared))
        return 0;
    if (!config_declare_node(r, argv[0]))
        return 0;
    for (int i = 1; i < argc; ++i) {
        fido_addr m;
        if (!config_parse_node_addr(r, argv[i], &m))
            return 0;
        e.members.push_back(m);
    }
    r.set->share.push_back(std::move(e));
    return 1;
}

// Reads an optional class, a size and one or more masks, and stores an entry per mask. "secure
// !100 *.zip" gives size 102400, destructive, for the secure class only.
int kw_skip(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    int classes, i;
    if (!leading_class(r, argc, argv, &classes, &i))
        return 0;
    if (i >= argc)
        return syntax_error(r, k);
    const std::string &sw = argv[i++];
    long size = 0;
    int destructive = 0;
    // "-" is kept as size -1, which stays distinct from an explicit 0.
    if (sw == "-") {
        size = -1;
    } else {
        const char *p = sw.c_str();
        if (*p == '!') {
            destructive = 1;
            ++p;
        }
        long long kb;
        if (!parse_digits(p, &kb))
            return config_error(r, "%s: expecting a number", sw.c_str());
        size = static_cast<long>(kb * 1024);
    }
    if (i >= argc)
        return config_error(r, "expecting at least one filemask");
    for (; i < argc; ++i)
        r.set->skip.push_back(skip_entry{argv[i], size, classes, destructive});
    return 1;
}

// Maps the older keyword onto the skip list: size 0, all classes, destructive. It thus has the
// same effect as a skip line with "!0".
int kw_skipmask(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    log_message(1, "%s: line %d: warning: option skipmask is obsolete, use skip instead",
                config_current_file(r), r.line);
    if (argc < 1)
        return config_error(r, "expecting at least one filemask");
    for (int i = 0; i < argc; ++i)
        r.set->skip.push_back(skip_entry{argv[i], 0, ACLASS_ALL, 1});
    return 1;
}

// syslog facility [ident [socket]]: log lines also go to the system log.
int kw_syslog(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1 || argc > 3)
        return syntax_error(r, k);
    int facility = syslog_facility_code(argv[0].c_str());
    if (facility < 0)
        return config_error(r, "%s: unknown syslog facility", argv[0].c_str());
    // The ident is the tag a syslog daemon reads up to a blank, colon or
    // bracket: anything else in it would cut the line in the wrong place.
    if (argc > 1 && argv[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789._-") != std::string::npos)
        return config_error(r, "%s: a syslog ident is letters, digits, '.', '_' and '-'",
                            argv[1].c_str());
    if (argc > 2 && !argv[2].empty() && argv[2][0] != '/')
        return config_error(r, "%s: the socket path must be absolute", argv[2].c_str());
    if (argc > 2 && argv[2].size() >= 108)
        return config_error(r, "%s: socket path too long", argv[2].c_str());
    // Nothing is stored until all checks have passed, so a rejected line leaves the earlier
    // settings alone. Omitted words are stored empty, which also clears values from a previous
    // syslog line.
    r.set->syslog_facility = facility;
    r.set->syslog_ident = argc > 1 ? cut(argv[1], 32) : std::string();
    r.set->syslog_socket = argc > 2 ? argv[2] : std::string();
    return 1;
}

int kw_limit_rate(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    int classes, i;
    if (!leading_class(r, argc, argv, &classes, &i))
        return 0;
    if (i >= argc)
        return syntax_error(r, k);
    long rate;
    std::string rest;
    // parse_rate reports through this flag whether the number was too large or the text malformed,
    // and the message is chosen from it.
    bool range = false;
    if (!parse_rate(argv[i], &rate, &rest, &range))
        return range ? config_error(r, "%s: incorrect value", rest.c_str())
                     : config_error(r, "syntax error near '%s'", rest.c_str());
    if (++i >= argc)
        return config_error(r, "expecting at least one filemask");
    for (; i < argc; ++i)
        r.set->limit_rate.push_back(rate_limit_entry{argv[i], classes, rate});
    return 1;
}

// Takes an optional class and a suffix. A later line replaces an earlier one, since both values
// are assigned and not appended.
int kw_check_pkthdr(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1)
        return syntax_error(r, k);
    int classes = class_word(argv[0]);
    if (classes) {
        // A first word that names a class requires a suffix after it. A suffix that is itself a
        // class word therefore needs an explicit class in front, as in "all listed".
        if (argc != 2)
            return count_error(r, 2);
    } else {
        classes = ACLASS_ALL;
        if (argc != 1)
            return count_error(r, 1);
    }
    std::string suffix = argv[argc - 1];
    // One leading dot is dropped, so ".bad" and "bad" are stored alike.
    if (!suffix.empty() && suffix[0] == '.')
        suffix.erase(0, 1);
    r.set->check_pkthdr_classes = classes;
    r.set->check_pkthdr_suffix = suffix;
    return 1;
}

int kw_zrule(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc < 1)
        return config_error(r, "at least one mask expected");
    // Both kinds go into one list in the order they are read, each entry carrying its kind.
    int kind = nocase_compare(k.keyword, "zdeny") == 0 ? ZRULE_DENY : ZRULE_ALLOW;
    for (int i = 0; i < argc; ++i)
        r.set->zrules.push_back(zrule_entry{argv[i], kind});
    return 1;
}
