// The node table: the `node` and `defnode` keywords, merging of entries
// from several sources, lookups with the defnode fall-back, host lists and
// the checks of the nodes' file boxes.
#include "config/node.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "config/config.h"
#include "config/keywords.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "platform/thread.h"

// Keeps the nodes of a configuration in an ordered container that owns the entries, a hash index
// over the same pointers, and a list in order of addition. A configuration line is parsed into
// plain values, merged into the table through node_add and then marked as listed. Lookups go
// through the index and, once a defnode exists, create missing entries or refresh expired ones
// from it, so even a lookup can write to the table. node_add_locked and find_node_locked expect
// node_table_lock to be held; the public calls around them take it.
size_t node_index::hash(const fido_addr &a) {
    // The domain folded as the comparison folds it, so equal addresses
    // always meet in one slot chain.
    uint64_t h = 1469598103934665603ull;
    for (const char *p = a.domain; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        h = (h ^ c) * 1099511628211ull;
    }
    // The multiplication after each number makes the order count, so 1:2 and 2:1 hash differently.
    // The cast keeps a negative part from spreading its sign over the upper 32 bits.
    for (int v : {a.zone, a.net, a.node, a.point})
        h = (h ^ static_cast<unsigned>(v)) * 1099511628211ull;
    // The slot is taken from the low bits: fold the high ones in, where
    // the last multiplications left most of their mixing.
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h ^ (h >> 29));
}

node_entry *node_index::find(const fido_addr &a) const {
    if (slots_.empty())
        return nullptr;
    // The table size is 64 doubled some number of times, a power of two, so the mask replaces a
    // division and wraps the probe: with 64 slots, slot 63 is followed by slot 0. The loop has no
    // other bound and relies on insert leaving empty slots.
    const size_t h = hash(a), mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const slot &s = slots_[i];
        // An empty slot proves the address absent, because insert takes the first free slot of the
        // chain and single entries are not removed. Removing one by blanking its slot would hide
        // those placed behind it.
        if (!s.entry)
            return nullptr;
        // The stored hash is compared first, so the entry itself is touched only when a match is
        // likely.
        if (s.hash == h && fido_addr_compare(&s.entry->addr, &a) == 0)
            return s.entry;
    }
}

void node_index::prefetch_slot(size_t h) const {
    if (!slots_.empty())
        __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
}

// Reads the slot, so it pays off only some time after prefetch_slot for the same hash. Only the
// first slot of the chain is considered: an entry pushed further by a collision is merely fetched
// later, by find itself.
void node_index::prefetch_entry(size_t h) const {
    if (slots_.empty())
        return;
    const slot &s = slots_[h & (slots_.size() - 1)];
    if (s.entry) {
        __builtin_prefetch(s.entry);
        __builtin_prefetch(reinterpret_cast<const char *>(s.entry) + 64);
    }
}

// Does not look for duplicates: the caller must know that the address is new, as node_add_locked
// does from the ordered container. The first insertion finds no slots and grows to 64; the 33rd
// grows to 128, since 33 * 2 exceeds 64.
void node_index::insert(node_entry *n) {
    // At most half full, so a missing address ends its probe soon.
    if ((used_ + 1) * 2 > slots_.size())
        grow();
    const size_t h = hash(n->addr), mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].entry)
        i = (i + 1) & mask;
    slots_[i] = {h, n};
    used_++;
}

// Places every used slot anew, because a larger mask can change its position. The stored hashes
// are reused, so no address is read, and used_ stays the same. The entries do not move, only the
// pointers to them.
void node_index::grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, slot{0, nullptr});
    const size_t mask = slots_.size() - 1;
    for (const slot &s : old) {
        if (!s.entry)
            continue;
        size_t i = s.hash & mask;
        while (slots_[i].entry)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// Forgets the pointers without freeing the entries, which belong to the table's ordered container.
// The next insert starts again from 64 slots.
void node_index::clear() {
    slots_.clear();
    used_ = 0;
}

namespace {

const char *const FLAVOURS = "IiCcDdOoFfHh";

// Address under which the defnode is stored as an ordinary entry of the same table. The line that
// declares it and the fall-back lookup must both use exactly this value.
const fido_addr &defnode_addr() {
    static constexpr fido_addr a = {"defnode", 0, 0, 0, 0};
    return a;
}

bool is_dash(const char *text) { return text && strcmp(text, "-") == 0; }

node_entry *lookup(node_table &t, const fido_addr *addr) {
    return t.index.find(*addr);
}

// Points a second or third password at the password, at nothing, or at
// the entry's own copy.
const char *take_extra_password(node_entry *n, const char *given, std::string *storage) {
    // Falls back to the entry's own buffer, so the main password has to be copied there before
    // this is called.
    if (!given)
        return n->pwd;
    if (is_dash(given))
        return nullptr;
    *storage = given;
    // The pointer refers into the entry's string and would dangle if that string were assigned
    // again; the caller assigns it only while the entry has no password yet.
    return storage->c_str();
}

// Finds or creates the entry and overwrites only what the arguments really give: null, -1, 0 or
// '-' means "not given", depending on the parameter. This lets several sources add to one node.
// The caller holds node_table_lock.
node_entry *node_add_locked(const fido_addr *addr, const char *hosts, const char *pwd,
                            const char *pkt_pwd, const char *out_pwd, char flavour,
                            const char *obox, const char *ibox, int nr, int nd, int md,
                            int restrict_ip, int hc, int noproxy, const char *pipe, int af,
                            int bw_send, int bw_recv, int af_order, config_set *config) {
    node_table &t = config->nodes;
    node_entry *n = nullptr;
    // The position serves twice: it shows whether the address is already there, and it is the hint
    // for inserting without a second search.
    auto at = t.entries.lower_bound(*addr);
    if (at != t.entries.end() && fido_addr_compare(&(*at)->addr, addr) == 0) {
        n = at->get();
    } else {
        // The two rates and the address family order are set at creation only; merging into an
        // existing entry leaves them alone.
        auto fresh = std::make_unique<node_entry>();
        fresh->addr = *addr;
        fresh->bw_send = bw_send;
        fresh->bw_recv = bw_recv;
        fresh->af_order = af_order;
        n = fresh.get();
        // The raw pointer is taken before ownership moves into the container. The index and the
        // list of additions must get every new entry here too, or lookups and for_each_node_locked
        // would miss it.
        t.entries.emplace_hint(at, std::move(fresh));
        t.index.insert(n);
        t.added.push_back(n);
    }

    // Counts only for entries that are not listed: after this hour a lookup copies the defnode's
    // settings into them again.
    n->expires = corrected_time() + 3600;
    // Here 0 means "not given", since -1 is a real value: `-nomd` and `-nohc` pass it to switch
    // the option off. The flags tested against -1 below have no such negative form.
    if (md != 0)
        n->md = md;
    if (hc != 0)
        n->hc = hc;
    if (restrict_ip != -1)
        n->restrict_ip = restrict_ip;
    if (nr != -1)
        n->nr = nr;
    if (nd != -1)
        n->nd = nd;
    if (noproxy != -1)
        n->noproxy = noproxy;
    if (af != -1)
        n->af = af;
    if (pipe)
        n->pipe = pipe;
    if (hosts && *hosts)
        n->hosts = hosts;

    // The first password met for a node wins.
    bool has_none = is_dash(n->pwd) && (!n->pkt_pwd || is_dash(n->pkt_pwd)) &&
                    (!n->out_pwd || is_dash(n->out_pwd));
    // All three passwords are taken together or not at all, so a node never mixes those of two
    // sources. With `abc,-,xyz` the entry gets "abc", no packet password and "xyz".
    if (pwd && !is_dash(pwd) && has_none) {
        copy_bounded(n->pwd, pwd, sizeof n->pwd);
        n->pkt_pwd = take_extra_password(n, pkt_pwd, &n->pkt_pwd_text);
        n->out_pwd = take_extra_password(n, out_pwd, &n->out_pwd_text);
    }

    if (flavour != '-')
        n->flavour = flavour;
    if (obox)
        n->obox = obox;
    // Tests the entry rather than the argument, so a box given by an earlier source counts as
    // well.
    if (!n->obox.empty())
        t.any_obox = true;
    if (ibox)
        n->ibox = ibox;
    return n;
}

// Assigns only a changed text, so a reader of an unchanged field never
// sees its buffer replaced.
void refresh(std::string &field, const std::string &value) {
    if (field != value)
        field = value;
}

// Returns null only when the address is unknown and no defnode can stand in for it. The caller
// holds node_table_lock, because the fall-back may add an entry or change one.
node_entry *find_node_locked(const fido_addr *addr, config_set *config) {
    node_entry *n = lookup(config->nodes, addr);
    // Without a defnode nothing is refreshed, and the clock is not read:
    // a hub's scan asks once per name.
    if (config->has_defnode &&
        !(n && (n->listed == NODE_LISTED || n->expires >= corrected_time()))) {
        node_entry *d = lookup(config->nodes, &defnode_addr());
        // An expired entry takes over the connection settings only; its passwords, flavour and
        // boxes stay as they are.
        if (d && n) {
            refresh(n->hosts, d->hosts);
            n->nr = d->nr;
            n->nd = d->nd;
            n->md = d->md;
            n->hc = d->hc;
            n->restrict_ip = d->restrict_ip;
            n->noproxy = d->noproxy;
            refresh(n->pipe, d->pipe);
            n->af = d->af;
            n->bw_send = d->bw_send;
            n->bw_recv = d->bw_recv;
            n->af_order = d->af_order;
            n->tls = d->tls;
            refresh(n->tls_pin, d->tls_pin);
            n->zpref = d->zpref;
        } else if (d) {
            // No passwords are handed on, so a node made from the defnode does not inherit its
            // password. Empty box paths become null, which node_add_locked reads as "not given".
            n = node_add_locked(addr, d->hosts.c_str(), nullptr, nullptr, nullptr, d->flavour,
                                d->obox.empty() ? nullptr : d->obox.c_str(),
                                d->ibox.empty() ? nullptr : d->ibox.c_str(), d->nr, d->nd, d->md,
                                d->restrict_ip, d->hc, d->noproxy, d->pipe.c_str(), d->af,
                                d->bw_send, d->bw_recv, d->af_order, config);
            n->tls = d->tls;
            n->tls_pin = d->tls_pin;
            if (n)
                n->zpref = d->zpref;
        }
    }
    // The dash replaces an empty host list, which for_each_node takes as the sign that the entry
    // has not been through a lookup yet.
    if (n && n->hosts.empty())
        n->hosts = "-";
    return n;
}

// Strips trailing directory separators from a box path.
std::string box_path(const std::string &word) {
    std::string p = word;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    return p;
}

// The `-bw` value: send limit, optionally "/" and the receive limit; one
// number sets both.
void parse_bw(config_reading &r, const std::string &word, int *send, int *recv) {
    // A bad number is reported and counted, then taken as 0, so the rest of the line is still read
    // and its other errors are reported too.
    auto one = [&r](const std::string &text) {
        long v;
        std::string rest;
        bool range = false;
        if (!parse_rate(text, &v, &rest, &range)) {
            if (range)
                config_error(r, "%s: incorrect value", rest.c_str());
            else
                config_error(r, "syntax error near `%s'", rest.c_str());
            v = 0;
        }
        return static_cast<int>(v);
    };
    // With "100k/50k" the part before the slash limits sending and the part after it receiving.
    // Without a slash the first result is reused, not parsed again, so an error is reported once.
    size_t slash = word.find('/');
    *send = one(word.substr(0, slash));
    *recv = slash == std::string::npos ? *send : one(word.substr(slash + 1));
}

}  // namespace

node_entry *node_add(const fido_addr *addr, const char *hosts, const char *pwd,
                     const char *pkt_pwd, const char *out_pwd, char flavour, const char *obox,
                     const char *ibox, int nr, int nd, int md, int restrict_ip, int hc,
                     int noproxy, const char *pipe, int af, int bw_send, int bw_recv,
                     int af_order, config_set *config) {
    lock_scope hold(node_table_lock);
    return node_add_locked(addr, hosts, pwd, pkt_pwd, out_pwd, flavour, obox, ibox, nr, nd, md,
                           restrict_ip, hc, noproxy, pipe, af, bw_send, bw_recv, af_order,
                           config);
}

// The entry is used after the lock is gone. That works because entries are allocated singly:
// growth of the table does not move them.
node_entry *find_node(const fido_addr *addr, config_set *config) {
    lock_scope hold(node_table_lock);
    return find_node_locked(addr, config);
}

// Gives the same results as find_node for each address, null included, but holds the lock over the
// whole batch. The hashes computed here serve the prefetches alone. If a lookup adds a node and
// the index grows in the middle of a round, only the benefit of the prefetch is lost.
void find_nodes(const fido_addr *const *addrs, size_t n, node_entry **out, config_set *config) {
    // In rounds: every slot of a round is asked for, then every entry the
    // slots hold, then the lookups are made, by when most have arrived.
    constexpr size_t round = 32;
    lock_scope hold(node_table_lock);
    const node_index &index = config->nodes.index;
    size_t hashes[round];
    for (size_t at = 0; at < n; at += round) {
        // The last round may be short: 70 addresses make rounds of 32, 32 and 6.
        const size_t k = std::min(round, n - at);
        for (size_t i = 0; i < k; i++) {
            hashes[i] = node_index::hash(*addrs[at + i]);
            index.prefetch_slot(hashes[i]);
        }
        for (size_t i = 0; i < k; i++)
            index.prefetch_entry(hashes[i]);
        for (size_t i = 0; i < k; i++)
            out[at + i] = find_node_locked(addrs[at + i], config);
    }
}

int for_each_node(int (*fn)(node_entry *node, void *arg), void *arg, config_set *config) {
    // The pointers are copied so that fn runs without the lock and may itself look up or add
    // nodes. Nodes added during the walk are not visited.
    std::vector<node_entry *> snapshot;
    {
        lock_scope hold(node_table_lock);
        snapshot.reserve(config->nodes.entries.size());
        for (auto &e : config->nodes.entries)
            snapshot.push_back(e.get());
    }
    for (node_entry *n : snapshot) {
        if (n->hosts.empty()) {
            node_entry *found = find_node(&n->addr, config);
            if (found)
                n = found;
        }
        // Any non-zero result ends the walk and is passed on to the caller.
        int rc = fn(n, arg);
        if (rc)
            return rc;
    }
    return 0;
}

// Visits the nodes in order of addition and without the defnode fall-back. As fn runs under the
// lock, it must not add nodes: that would extend the list being walked.
void for_each_node_locked(void (*fn)(node_entry *node, void *arg), void *arg,
                          config_set *config) {
    lock_scope hold(node_table_lock);
    for (node_entry *n : config->nodes.added)
        fn(n, arg);
}

// Returns 1 with *out filled, 0 for an item that cannot be used, and -1 when there is no such
// item. A caller can thus skip a bad item and go on until -1; *out is left untouched unless the
// result is 1.
int host_list_entry(int n, host_item *out, const char *hosts, bool tls_default,
                    const fido_addr *addr, const config_set *config) {
    if (!hosts)
        return -1;
    auto word = get_word(hosts, n, 0, ",;", "");
    if (!word)
        return -1;
    std::string text = *word;
    // The prefix test stands first so that it runs, and can rewrite text, even when tls_default is
    // already true.
    bool tls = tls_item_prefix(text, &text) || tls_default;
    const std::string *item = &text;
    std::string h, p;
    // Brackets keep the colons of an IPv6 address away from the port: "[::1]:24554" gives host
    // "::1" and port "24554". Without brackets the first colon splits the item.
    if (!item->empty() && (*item)[0] == '[' && item->find(']') != std::string::npos) {
        size_t close = item->find(']');
        h = item->substr(1, close - 1);
        // Only a port may follow the bracket; "[::1]x" is no address to call.
        if (close + 1 < item->size()) {
            if ((*item)[close + 1] != ':')
                return 0;
            p = item->substr(close + 2);
        }
    } else {
        size_t colon = item->find(':');
        h = item->substr(0, colon);
        if (colon != std::string::npos)
            p = item->substr(colon + 1);
    }
    // An asterisk stands for the host name derived from the node's own address, so one list, such
    // as the defnode's, can serve many nodes.
    if (h == "*") {
        char name[FIDO_DNS_NAME_MAX + 1];
        fido_addr_dns_name(name, addr, &config->domains, config->root_domain.c_str());
        h = name;
    }
    if (h.size() > static_cast<size_t>(NODE_HOST_CHARS))
        h.resize(NODE_HOST_CHARS);
    if (!p.empty()) {
        auto checked = port_lookup(p.c_str());
        if (!checked)
            return 0;
        p = checked->substr(0, NODE_PORT_CHARS);
    } else {
        // Reached for "host:" as well as "host", since both leave the port empty. The choice
        // depends on whether this item uses TLS.
        p = tls ? QUORX_TLS_DEFAULT_PORT : config->oport;
    }
    out->host = h;
    out->port = p;
    out->tls = tls;
    return 1;
}

int host_list_item(int n, std::string *host, std::string *port, const char *hosts,
                   const fido_addr *addr, const config_set *config) {
    host_item item;
    int r = host_list_entry(n, &item, hosts, false, addr, config);
    if (r == 1) {
        *host = item.host;
        *port = item.port;
    }
    return r;
}

// ---- The node keywords ---------------------------------------------------------

namespace {

// Options may stand anywhere between the positional words, so both are collected first and the
// table is touched only after all of them have been checked. Some option errors are just counted
// and reading goes on; others return 0 before the node is added.
int node_line(config_reading &r, bool is_defnode, int argc, const std::string *argv) {
    const int max_positional = is_defnode ? 5 : 6;
    const std::string *pos[6] = {};
    int npos = 0;
    // These starting values are the "not given" values of node_add, so an option missing from the
    // line does not undo what an earlier source set.
    int nr = -1, nd = -1, md = 0, hc = 0, restrict_ip = -1, noproxy = -1, af = -1;
    int bw_send = BW_NOT_SET, bw_recv = BW_NOT_SET, af_order = 0, zpref = 0;
    std::string pipe;
    int tls = 0;
    std::string tls_pin;

    for (int i = 0; i < argc; ++i) {
        const std::string &w = argv[i];
        // A single dash is not an option but a positional word that leaves its place unset.
        if (w.size() > 1 && w[0] == '-') {
            const char *o = w.c_str();
            if (!nocase_compare(o, "-md")) {
                md = 1;
            } else if (!nocase_compare(o, "-nomd")) {
                md = -1;
            } else if (!nocase_compare(o, "-nr")) {
                nr = 1;
            } else if (!nocase_compare(o, "-nd")) {
                // `-nd` includes `-nr`, so both are set.
                nr = 1;
                nd = 1;
            } else if (!nocase_compare(o, "-ip")) {
                restrict_ip = 1;
            } else if (!nocase_compare(o, "-sip")) {
                restrict_ip = 2;
            } else if (!nocase_compare(o, "-crypt")) {
                config_error(r, "obsolete %s option ignored", o);
            } else if (!nocase_compare(o, "-hc")) {
                hc = 1;
            } else if (!nocase_compare(o, "-nohc")) {
                hc = -1;
            } else if (!nocase_compare(o, "-noproxy")) {
                noproxy = 1;
            } else if (!nocase_compare(o, "-bw")) {
                if (i + 1 >= argc)
                    config_error(r, "`-bw' option requires parameter");
                else
                    parse_bw(r, argv[++i], &bw_send, &bw_recv);
            } else if (!nocase_compare(o, "-4")) {
                if (af != -1)
                    config_error(r, "`-4' may only be used once and mutually exclusive with `-6'");
                af = AF_INET;
            } else if (!nocase_compare(o, "-6")) {
                if (af != -1)
                    config_error(r, "`-6' may only be used once and mutually exclusive with `-4'");
                af = AF_INET6;
            } else if (!nocase_compare(o, "-64")) {
                if (af_order)
                    config_error(r,
                                 "`-64' may only be used once and mutually exclusive with `-46'");
                else
                    af_order = 6;
            } else if (!nocase_compare(o, "-46")) {
                if (af_order)
                    config_error(r,
                                 "`-46' may only be used once and mutually exclusive with `-64'");
                else
                    af_order = 4;
            } else if (!nocase_compare(o, "-tls")) {
                tls = 1;
            } else if (!nocase_compare(o, "-tls-pin")) {
                if (i + 1 >= argc)
                    return config_error(r, "`-tls-pin' option requires parameter");
                // Returns at once, unlike most option errors, so the node is not added without the
                // pin that was asked for.
                if (!tls_parse_fingerprint(argv[++i], &tls_pin))
                    return config_error(r, "%s: not a SHA-256 fingerprint (64 hexadecimal digits)",
                                        argv[i].c_str());
                tls = 1;
            } else if (!nocase_compare(o, "-zpref")) {
                if (i + 1 >= argc)
                    config_error(r, "`-zpref' option requires parameter");
                else if (!nocase_compare(argv[++i].c_str(), "gz"))
                    zpref = 1;
                else if (!nocase_compare(argv[i].c_str(), "bz2"))
                    zpref = 2;
                else
                    config_error(r, "%s: `-zpref' takes gz or bz2", argv[i].c_str());
            } else if (!nocase_compare(o, "-pipe")) {
                if (i + 1 >= argc)
                    config_error(r, "`-pipe' option requires parameter");
                else
                    pipe = argv[++i];
            } else {
                return config_error(r, "%s: unknown option for `node' keyword", o);
            }
            continue;
        }
        // Keeps npos within pos. Dashes count too, since they hold a place.
        if (npos >= max_positional)
            return config_error(r, "too many argumets for `node' keyword");
        pos[npos++] = w == "-" ? nullptr : &w;
    }

    // Positional values: [address,] hosts, password, flavour, obox, ibox.
    const std::string *v[6] = {};
    // A defnode line has no address, so its words move up by one: its first word lands in v[1] as
    // the hosts, and its fifth in v[5] as the inbox.
    for (int i = 0; i < npos; ++i)
        v[i + (is_defnode ? 1 : 0)] = pos[i];
    const std::string *hosts = v[1], *password = v[2], *flavour = v[3], *obox = v[4],
                      *ibox = v[5];

    fido_addr addr;
    if (is_defnode) {
        addr = defnode_addr();
    } else {
        if (!v[0])
            return config_error(r, "missing node address");
        if (!fido_addr_parse(v[0]->c_str(), &addr, &r.set->domains))
            return config_error(r, "%s: the address cannot be parsed", v[0]->c_str());
    }
    if (password && password->empty())
        return config_error(r, "empty password");
    char flav = '-';
    if (flavour) {
        // The test for empty is needed because strchr also finds the terminating zero. Only the
        // first letter counts.
        if (flavour->empty() || !strchr(FLAVOURS, (*flavour)[0]))
            return config_error(r, "%s: incorrect flavour", flavour->c_str());
        flav = (*flavour)[0];
    }
    // The defnode's address is left alone: completing it could change the key that lookups ask
    // for.
    if (!is_defnode && !config_complete_addr(r, &addr))
        return 0;

    std::string obox_path = obox ? box_path(*obox) : std::string();
    std::string ibox_path = ibox ? box_path(*ibox) : std::string();

    // Splits at the first two commas, so the third part keeps any further ones. An empty part
    // counts as not given: in "abc,,xyz" the packet password falls back to "abc".
    std::string parts[3];
    bool given[3] = {false, false, false};
    if (password) {
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            size_t comma = i < 2 ? password->find(',', start) : std::string::npos;
            parts[i] = password->substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
            given[i] = !parts[i].empty();
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }

    node_entry *n = node_add(&addr, hosts ? hosts->c_str() : nullptr,
                             given[0] ? parts[0].c_str() : nullptr,
                             given[1] ? parts[1].c_str() : nullptr,
                             given[2] ? parts[2].c_str() : nullptr, flav,
                             obox ? obox_path.c_str() : nullptr, ibox ? ibox_path.c_str() : nullptr,
                             nr, nd, md, restrict_ip, hc, noproxy, pipe.c_str(), af, bw_send,
                             bw_recv, af_order, r.set);
    // Listed entries are exempt from expiry, so the defnode does not overwrite them.
    n->listed = NODE_LISTED;
    if (tls) {
        n->tls = 1;
        if (!tls_pin.empty())
            n->tls_pin = tls_pin;
    }
    if (zpref)
        n->zpref = zpref;
    // Switches on the fall-back in find_node_locked, which otherwise does not look for a defnode.
    if (is_defnode)
        r.set->has_defnode = 1;
    return 1;
}

}  // namespace

int kw_node(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    return node_line(r, false, argc, argv);
}

int kw_defnode(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    return node_line(r, true, argc, argv);
}

// A `share` line declares its shared address as a node of its own.
int config_declare_node(config_reading &r, const std::string &word) {
    return node_line(r, false, 1, &word);
}

// ---- Checks of the nodes' boxes ---------------------------------------------------

namespace {

// for_each_node passes a single pointer to its callback, so what the check needs travels in here.
struct check_args {
    config_reading *r;
    config_set *config;
    int has_temp_dev;
    dev_t temp_dev;
};

bool is_directory(const std::string &path, struct stat *st) {
    return stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// config_error returns 0, so its negation gives the non-zero result that stops the walk at the
// first failure.
int check_one_node(node_entry *n, void *arg) {
    auto *ca = static_cast<check_args *>(arg);
    config_reading &r = *ca->r;
    std::string addr = fido_addr_to_string(n->addr);
    struct stat st;
    if (!n->obox.empty()) {
        if (!is_directory(n->obox, &st))
            return !config_error(r, "Outbox for %s does not exist (link %s)", n->obox.c_str(),
                                 addr.c_str());
        for (const domain_entry &d : ca->config->domains) {
            if (d.alias_target)
                continue;
            // The outbound path is tried with both separators, as the configured box may use
            // either: parent "/out" and base "fido" give "/out/fido" and "/out\fido".
            for (char sep : {'/', '\\'}) {
                std::string outbound = d.outbound_parent + sep + d.outbound_base;
                if (nocase_compare(n->obox.c_str(), outbound.c_str()) == 0)
                    return !config_error(r, "Outbox cannot point to outbound! (link %s)",
                                         addr.c_str());
            }
        }
    }
    if (!n->ibox.empty()) {
        if (!is_directory(n->ibox, &st))
            return !config_error(r, "Inbox for %s does not exist (link %s)", n->ibox.c_str(),
                                 addr.c_str());
        // st still holds what is_directory read for the inbox just above, so the device compared
        // is that of the inbox.
        if (ca->has_temp_dev && st.st_dev != ca->temp_dev)
            return !config_error(r,
                                 "Inbox and temp-inbound must be in the same partition (link %s)",
                                 addr.c_str());
    }
    return 0;
}

}  // namespace

// A walk that ends with 0 met no failure, which is turned into the 1 that means success here.
// Nodes without hosts go through find_node on the way, so they are checked after the fall-back.
int check_nodes(config_reading &r, int has_temp_dev, dev_t temp_dev) {
    check_args ca{&r, r.set, has_temp_dev, temp_dev};
    return for_each_node(check_one_node, &ca, r.set) == 0;
}
