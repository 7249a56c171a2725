// The `nodelist` keyword and the choice of a node's host list between its
// `node` line, the nodelists and the defaults for unlisted nodes.
#include <cstdio>

#include "config/config.h"
#include "config/hosts.h"
#include "config/keywords.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/util.h"
#include "nodelist/nodelist.h"

// Turns nodelist lines into references, binds each to a real domain and an opened file, and picks
// the host list a node is called by. The steps run in that order: parsing stores only path and
// domain, finish_nodelists fills in ref.file once addresses and domains are known, and
// node_effective_hosts passes over a reference without a file. Within the choice, a host on the
// node's own line beats the nodelists, and these beat the defaults.
int kw_nodelist(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    if (argc < 1 || argc > 2)
        return config_error(r, "1 or 2 arguments required");
    if (argv[0].empty() || argv[0].size() > static_cast<size_t>(MAX_PATH_LEN))
        return config_error(r, "%s: incorrect nodelist path", argv[0].c_str());
    nodelist_ref ref;
    ref.path = argv[0];
    if (argc == 2) {
        const domain_entry *d = domain_find(argv[1].c_str(), &r.set->domains);
        if (!d)
            return config_error(r, "%s: undefined domain", argv[1].c_str());
        ref.domain = d->name;
    }
    r.set->nodelists.push_back(std::move(ref));
    return 1;
}

namespace {

// The nodelist of a path and zone that this set or the one in force has
// opened already, so a reload keeps an index that is still current.
std::shared_ptr<nodelist_file> opened_nodelist(const config_reading &r, const std::string &path,
                                               int zone) {
    // The set being read comes first, so two lines with the same path and zone share one file. On
    // a first reading in_force is null and is passed over.
    for (const config_set *c : {static_cast<const config_set *>(r.set), r.in_force}) {
        if (!c)
            continue;
        for (const nodelist_ref &ref : c->nodelists)
            if (ref.file && ref.file->path() == path && ref.file->default_zone() == zone)
                return ref.file;
    }
    return nullptr;
}

}  // namespace

int finish_nodelists(config_reading &r) {
    config_set *c = r.set;
    for (nodelist_ref &ref : c->nodelists) {
        // This has to wait for the whole configuration, as the address line may come after the
        // nodelist line.
        if (ref.domain.empty() && !c->address.empty())
            ref.domain = c->address[0].domain;
        const domain_entry *d = domain_find(ref.domain.c_str(), &c->domains);
        if (!d)
            return config_error(r, "%s: undefined domain", ref.domain.c_str());
        // Nodes are kept under the real name of an aliased domain.
        while (d->alias_target)
            d = d->alias_target;
        ref.domain = d->name;
        ref.file = opened_nodelist(r, ref.path, d->default_zone);
        if (!ref.file)
            ref.file = std::make_shared<nodelist_file>(ref.path, d->default_zone);
    }
    return 1;
}

node_hosts node_effective_hosts(const node_entry *n, config_set *config) {
    node_hosts out;
    bool own = !n->hosts.empty() && n->hosts != "-";
    if (n->listed == NODE_LISTED && own) {
        out.hosts = n->hosts;
        out.source = "node line";
        out.callable = true;
        return out;
    }
    std::string listed_without_ip;
    for (const nodelist_ref &ref : config->nodelists) {
        if (!ref.file || nocase_compare(ref.domain.c_str(), n->addr.domain) != 0)
            continue;
        std::string file;
        auto index = ref.file->get(&file);
        if (!index)
            continue;
        // An address without a point carries a negative point and is looked up as point 0.
        const nodelist_entry *e =
            index->find(n->addr.zone, n->addr.net, n->addr.node, n->addr.point < 0 ? 0 : n->addr.point);
        if (!e)
            continue;
        char where[400];
        snprintf(where, sizeof where, "nodelist %s line %d", file.c_str(), e->line);
        // A down or held node ends the search with "-", so neither a later nodelist nor a defnode
        // host can make it callable.
        if (e->status == NL_DOWN || e->status == NL_HOLD) {
            out.hosts = "-";
            out.source = std::string(where) + " (" + nodelist_status_name(e->status) + ")";
            out.callable = false;
            return out;
        }
        std::string list = nodelist_host_list(*e);
        if (!list.empty()) {
            out.hosts = list;
            out.source = where;
            out.callable = true;
            return out;
        }
        // Only the first such nodelist is remembered, and the search goes on because a later one
        // may give a host.
        if (listed_without_ip.empty())
            listed_without_ip = std::string(where) + ", no IP flags";
    }
    // Nothing better was found: empty hosts become "-" and are not callable, while hosts from
    // defnode are kept and can be called.
    out.hosts = n->hosts.empty() ? "-" : n->hosts;
    out.callable = out.hosts != "-";
    if (n->listed == NODE_LISTED)
        out.source = "node line";
    else
        out.source = config->has_defnode ? "defnode" : "default";
    if (!listed_without_ip.empty())
        out.source += " (" + listed_without_ip + ")";
    return out;
}
