// Which files travel compressed, and how.
#include "session/compress.h"

#include "config/config.h"
#include "core/util.h"
#include "session/session.h"

bool zrules_allow(const config_set *cfg, const char *net_name)
{
    // The first matching mask decides, so the order of the rules matters; a name that matches none
    // is refused.
    for (const zrule_entry &z : cfg->zrules)
        if (wildcard_match(z.mask.c_str(), net_name, 1))
            return z.kind == ZRULE_ALLOW;
    return false;
}

int compress_choose_method(const session_state *s, const config_set *cfg)
{
    if (!s->z_remote || !s->remote_extcmd)
        return Z_METHOD_NONE;
    // A file of exactly zminsize bytes still qualifies.
    if (s->tx.size < (int64_t)cfg->zminsize)
        return Z_METHOD_NONE;
    if (!zrules_allow(cfg, s->tx.net_name.c_str()))
        return Z_METHOD_NONE;
    // BZ2 is tested first, so a remote offering both (z_remote 3) gets BZ2.
    if (s->z_remote & 2)
        return Z_METHOD_BZ2;
    if (s->z_remote & 1)
        return Z_METHOD_GZ;
    return Z_METHOD_NONE;
}
