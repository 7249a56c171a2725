// The configuration dump of -d: every keyword with the value it ended up
// with, so an operator sees defaults, expanded variables and merged nodes
// exactly as the daemon uses them.  Passwords are shown only as masks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "config/hosts.h"
#include "config/keywords.h"
#include "core/syslog_sink.h"
#include "core/addr.h"
#include "nodelist/nodelist.h"

namespace {

// Shown in place of every password text: tells that a password is set and
// how the passwords split, never their text or length.
const char *const PASSWORD_MASK = "********";

// Maps one password to what may be printed. A null pointer and the literal "-" both come out as
// "-", and "!" is shown as it stands, since neither of these two words is treated as secret.
// Everything else becomes the mask.
const char *password_text(const char *pwd) {
    if (!pwd)
        return "-";
    if (!strcmp(pwd, "-") || !strcmp(pwd, "!"))
        return pwd;
    return PASSWORD_MASK;
}

// A proxy or socks text with its password masked: host[:port]/user/password
// and, for NTLM, /host/domain after it; only the password is secret.
std::string tunnel_text_masked(const std::string &text) {
    // Works on slash positions alone. For "proxy:3128/joe/pw/host/dom" the slashes sit at 10, 14
    // and 17, so the text up to and including index 14 is kept, "pw" becomes the mask and
    // "/host/dom" is appended unchanged.
    size_t user = text.find('/');
    if (user == std::string::npos)
        return text;
    // With fewer than two slashes there is no password field, and the text is returned whole.
    size_t pwd = text.find('/', user + 1);
    if (pwd == std::string::npos)
        return text;
    size_t end = text.find('/', pwd + 1);
    std::string out = text.substr(0, pwd + 1);
    // Two slashes in a row mean an empty password field and get no mask, so "h/joe//dom" is
    // printed unchanged. When no third slash follows, end is npos, the test holds and everything
    // after the second slash is replaced.
    if (end != pwd + 1)
        out += PASSWORD_MASK;
    if (end != std::string::npos)
        out += text.substr(end);
    return out;
}

// Context handed through for_each_node as a void pointer. dump_value keeps it on its stack for the
// length of the walk, so dump_node must not store the pointer.
struct node_dump {
    FILE *out;
    config_set *config;
};

// Callback for for_each_node that prints one node. Host list, outbound box and inbound box print
// "-" when empty, which keeps the positional fields in their places; options follow only when set.
int dump_node(node_entry *n, void *arg) {
    FILE *out = static_cast<node_dump *>(arg)->out;
    std::string addr = fido_addr_to_string(n->addr);
    std::string pwd = password_text(n->pwd);
    // A node whose session password is "-" and whose other two passwords are null has no password
    // at all and prints a single "-" instead of "-,-,-".
    bool no_password = !strcmp(n->pwd, "-") && !n->pkt_pwd && !n->out_pwd;
    // This compares pointers, not texts: one shared pointer means one password for all uses and
    // prints one mask. If only pkt_pwd differs, the result is three fields, the session, packet
    // and outgoing password in that order, each passed through password_text.
    if (!no_password && (n->pkt_pwd != n->pwd || n->out_pwd != n->pwd)) {
        pwd += ',';
        pwd += password_text(n->pkt_pwd);
        pwd += ',';
        pwd += password_text(n->out_pwd);
    }
    // md and hc have three states: 1 prints the option, -1 its "-no" form and any other value
    // nothing. The address is padded and also cut to 20 characters.
    fprintf(out, "\n    %-20.20s %s %s %c %s %s%s%s%s%s%s%s%s%s%s", addr.c_str(),
            n->hosts.empty() ? "-" : n->hosts.c_str(), pwd.c_str(), n->flavour,
            n->obox.empty() ? "-" : n->obox.c_str(), n->ibox.empty() ? "-" : n->ibox.c_str(),
            n->nr == 1 ? " -nr" : "", n->nd == 1 ? " -nd" : "", n->md == 1 ? " -md" : "",
            n->md == -1 ? " -nomd" : "", n->hc == 1 ? " -hc" : "", n->hc == -1 ? " -nohc" : "",
            n->noproxy == 1 ? " -noproxy" : "", n->restrict_ip == 1 ? " -ip" : "",
            n->restrict_ip == 2 ? " -sip" : "");
    // One side being set is enough to print the pair, because the option is written as
    // send/receive.
    if (n->bw_send != BW_NOT_SET || n->bw_recv != BW_NOT_SET)
        fprintf(out, " -bw %s/%s", rate_text(n->bw_send).c_str(), rate_text(n->bw_recv).c_str());
    // A pin takes precedence: -tls is printed only for a node without one.
    if (!n->tls_pin.empty())
        fprintf(out, " -tls-pin %s", n->tls_pin.c_str());
    else if (n->tls)
        fputs(" -tls", out);
    if (n->zpref)
        fprintf(out, " -zpref %s", n->zpref == 1 ? "gz" : "bz2");
    // With nodelists the host list called may not be the entry's own.
    config_set *c = static_cast<node_dump *>(arg)->config;
    if (!c->nodelists.empty()) {
        node_hosts h = node_effective_hosts(n, c);
        fprintf(out, " [hosts %s from %s%s]", h.hosts.c_str(), h.source.c_str(),
                h.callable ? "" : ", not called");
    }
    return 0;
}

bool is(const keyword_entry &k, keyword_handler h) { return k.handler == h; }

// Prints the value of one table entry. The branch is mostly chosen by handler, so keywords that
// share a handler share a format; where one handler fills different lists, the keyword name
// selects the list. A handler without a branch ends in the placeholder text, so a new kind of
// value needs its own branch here.
void dump_value(const keyword_entry &k, config_set *c, FILE *out) {
    const char *kw = k.keyword;
    // The tests by name have to stay ahead of those by handler: an entry for proxy or socks that
    // uses a plain text handler would otherwise match the text branch and print its password.
    if (!strcmp(kw, "passwords")) {
        fputs("[this item cannot be displayed]", out);
    } else if (!strcmp(kw, "proxy") || !strcmp(kw, "socks")) {
        fprintf(out, "\"%s\"", tunnel_text_masked(c->*k.text).c_str());
    } else if (is(k, kw_text) || is(k, kw_directory) || is(k, kw_file) || is(k, kw_log) ||
        is(k, kw_port)) {
        fprintf(out, "\"%s\"", (c->*k.text).c_str());
    } else if (is(k, kw_integer) || is(k, kw_loglevel)) {
        fprintf(out, "%d", c->*k.value);
    } else if (is(k, kw_flag)) {
        fputs(c->*k.value ? "[yes]" : "<not defined>", out);
    } else if (is(k, kw_interval)) {
        fputs(interval_text(c->*k.value).c_str(), out);
    } else if (is(k, kw_include)) {
        for (const config_file &f : c->config_files)
            fprintf(out, "\n    %s", f.path.c_str());
    } else if (is(k, kw_domain)) {
        for (const domain_entry &d : c->domains) {
            // An alias carries no path or zone, because kw_domain stores it before parsing either,
            // so only the target's name is shown.
            if (d.alias_target)
                fprintf(out, "\n    %s alias-for %s", d.name.c_str(), d.alias_target->name.c_str());
            else
                fprintf(out, "\n    %s %s/%s %d", d.name.c_str(), d.outbound_parent.c_str(),
                        d.outbound_base.c_str(), d.default_zone);
        }
    } else if (is(k, kw_address)) {
        for (const fido_addr &a : c->address)
            fprintf(out, "\n    %s", fido_addr_to_string(a).c_str());
    } else if (is(k, kw_node)) {
        node_dump nd{out, c};
        for_each_node(dump_node, &nd, c);
    } else if (is(k, kw_defnode)) {
        fputs(c->has_defnode ? "[see 0:0/0@defnode]" : "<not defined>", out);
    } else if (is(k, kw_event)) {
        bool want_exec = !strcmp(kw, "exec");
        for (const event_entry &e : c->events) {
            const std::string &what = want_exec ? e.command : e.path;
            // Both event keywords fill the same list, and kw_event sets only one of command and
            // path. An empty text here therefore marks an entry that belongs to the other keyword.
            if (what.empty())
                continue;
            fprintf(out, "\n    %s\"%s\" on \"%s\"", e.immediate ? "[Imm] " : "", what.c_str(),
                    e.mask.c_str());
        }
    } else if (is(k, kw_ftrans)) {
        for (const ftrans_entry &f : c->ftrans)
            fprintf(out, "\n    \"%s\" => \"%s\"", f.from.c_str(), f.to.c_str());
    } else if (is(k, kw_inboundcase)) {
        static const char *const names[] = {"save", "upper", "lower", "mixed"};
        // The stored value is an index into the word list that kw_inboundcase passes to
        // vocabulary, so both lists must keep the same order. The range test guards the array
        // access.
        fputs(c->inboundcase >= 0 && c->inboundcase < 4 ? names[c->inboundcase] : "???", out);
    } else if (is(k, kw_rename_style)) {
        static const char *const names[] = {"postfix", "extenstion"};
        fputs(c->rename_style >= 0 && c->rename_style < 2 ? names[c->rename_style] : "???", out);
    } else if (is(k, kw_skip) || is(k, kw_skipmask)) {
        // Sizes are held in bytes but written in units of 1024: 102400 prints as 100. Zero and the
        // -1 that kw_skip stores for "-" are printed undivided.
        for (const skip_entry &s : c->skip)
            fprintf(out, "\n    %s %c%ld \"%s\"", class_name(s.classes), s.destructive ? '!' : ' ',
                    s.size > 0 ? s.size / 1024 : s.size, s.mask.c_str());
    } else if (is(k, kw_masklist)) {
        const std::vector<std::string> &list = !strcmp(kw, "nolog") ? c->nolog : c->overwrite;
        for (const std::string &m : list)
            fprintf(out, "\n    \"%s\"", m.c_str());
    } else if (is(k, kw_akamask)) {
        // hide-aka and present-aka share one list in the order they were read, so it is printed
        // once, under present-aka, with the kind on each line.
        if (!strcmp(kw, "hide-aka")) {
            fputs("\n    [see present-aka]", out);
        } else {
            // AKA_NEGATED is a flag bit on top of the kind and is masked off before the
            // comparison; it comes back as the "!" that kw_akamask removed from the mask.
            for (const akamask_entry &a : c->akamasks)
                fprintf(out, "\n    %s %s %c%s",
                        (a.kind & ~AKA_NEGATED) == AKA_HIDE ? "hide-aka" : "present-aka",
                        fido_addr_to_string(a.addr).c_str(), a.kind & AKA_NEGATED ? '!' : ' ',
                        a.mask.c_str());
        }
    } else if (is(k, kw_zrule)) {
        if (!strcmp(kw, "zdeny")) {
            fputs("\n    [see zallow]", out);
        } else {
            for (const zrule_entry &z : c->zrules)
                fprintf(out, "\n    %s %s", z.kind == ZRULE_DENY ? "zdeny" : "zallow",
                        z.mask.c_str());
        }
    } else if (is(k, kw_limit_rate)) {
        for (const rate_limit_entry &r : c->limit_rate)
            fprintf(out, "\n    %s %s \"%s\"", class_name(r.classes), rate_text(r.rate).c_str(),
                    r.mask.c_str());
    } else if (is(k, kw_check_pkthdr)) {
        if (c->check_pkthdr_classes)
            fprintf(out, "%s %s", class_name(c->check_pkthdr_classes),
                    c->check_pkthdr_suffix.c_str());
        else
            fputs("<disabled>", out);
    } else if (is(k, kw_listen)) {
        // One line per entry, as it would be written: an IPv6 host keeps its
        // brackets, so the port stays unambiguous.
        for (const listen_entry &l : c->listen)
            fprintf(out, "\n    %s%s:%s", l.tls ? "tls://" : "", l.host.empty() ? "*" : l.host.c_str(),
                    l.port.c_str());
    } else if (is(k, kw_share)) {
        for (const share_entry &s : c->share) {
            fprintf(out, "\n    %s", fido_addr_to_string(s.shared).c_str());
            for (const fido_addr &m : s.members)
                fprintf(out, " %s", fido_addr_to_string(m).c_str());
        }
    } else if (is(k, kw_syslog)) {
        if (c->syslog_facility < 0)
            fputs("<not defined>", out);
        else
            fprintf(out, "%s \"%s\" \"%s\"", syslog_facility_name(c->syslog_facility),
                    c->syslog_ident.empty() ? "quorv" : c->syslog_ident.c_str(),
                    c->syslog_socket.empty() ? "/dev/log" : c->syslog_socket.c_str());
    } else if (is(k, kw_nodelist)) {
        for (const nodelist_ref &r : c->nodelists) {
            fprintf(out, "\n    \"%s\" %s", r.path.c_str(), r.domain.c_str());
            std::string file;
            // The result is null both when the entry has no file object and when get yields no
            // index; either way the entry is still listed, marked as unreadable.
            auto index = r.file ? r.file->get(&file) : nullptr;
            if (index)
                fprintf(out, " (%s: %zu systems)", file.c_str(), index->size());
            else
                fputs(" (cannot be read)", out);
        }
    } else {
        fputs("[this item cannot be displayed]", out);
    }
}

}  // namespace

// Turns a stored rate back into the form parse_rate reads: 0 is "-", a negative value is a
// percentage, so -50 gives "50%". A suffix is used only when nothing is lost: 2097152 gives "2M",
// 1049600 gives "1025k" and 1536 stays "1536".
std::string rate_text(long value) {
    char buf[32];
    if (value == 0)
        return "-";
    if (value < 0)
        snprintf(buf, sizeof buf, "%ld%%", labs(value));
    else if (value >= 1048576 && value % 1048576 == 0)
        snprintf(buf, sizeof buf, "%ldM", value / 1048576);
    else if (value < 1024 || value % 1024 != 0)
        snprintf(buf, sizeof buf, "%ld", value);
    else
        snprintf(buf, sizeof buf, "%ldk", value / 1024);
    return buf;
}

const char *class_name(int classes) {
    switch (classes) {
    case ACLASS_LISTED: return "listed";
    case ACLASS_UNLISTED: return "unlisted";
    case ACLASS_SECURE: return "secure";
    case ACLASS_UNSECURE: return "unsecure";
    case ACLASS_ALL: return "all";
    default: return "???";
    }
}

// Splits seconds into units from weeks down and leaves out units that are zero: 90061 gives
// "1d1h1m1s" and -90 gives "-1m30s". The value is widened first, so that negating the smallest int
// cannot overflow.
std::string interval_text(int value) {
    std::string text;
    long long v = value;
    if (v < 0) {
        text = "-";
        v = -v;
    }
    if (v == 0)
        return text + "0s";
    static const struct {
        long long seconds;
        char unit;
    } units[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    for (const auto &u : units) {
        if (v >= u.seconds) {
            text += std::to_string(v / u.seconds);
            text += u.unit;
            v %= u.seconds;
        }
    }
    return text;
}

// Nodes without a host list are completed from defnode on the way, as
// every lookup does.
void dump_config(config_set *c, FILE *out) {
    // The table ends at the entry whose keyword is null, and its order is the order of the dump.
    for (const keyword_entry *k = keyword_table; k->keyword; ++k) {
        fprintf(out, "%-24s ", k->keyword);
        dump_value(*k, c, out);
        fputc('\n', out);
    }
}

