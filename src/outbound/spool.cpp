// The configuration values the spool code reads.
#include "outbound/spool.h"

#include <cstring>

#include "config/config.h"
#include "config/hosts.h"
#include "config/node.h"

// Answers the spool code's questions about a configuration without exposing its layout. The plain
// getters accept a null configuration and then give 0, an empty text or a null pointer. Pointers
// handed out refer to storage inside the configuration or node, so they must not outlive it. The
// node functions at the end go through the node table's own lookup and walking calls.
const domain_list *spool_domains(const config_set *c) { return c ? &c->domains : nullptr; }
int spool_aso(const config_set *c) { return c ? c->aso : 0; }
long spool_kill_old_bsy(const config_set *c) { return c ? c->kill_old_bsy : 0; }
int spool_send_if_pwd(const config_set *c) { return c ? c->send_if_pwd : 0; }
int spool_has_defnode(const config_set *c) { return c ? c->has_defnode : 0; }
const char *spool_filebox(const config_set *c) { return c ? c->filebox.c_str() : ""; }
const char *spool_brakebox(const config_set *c) { return c ? c->brakebox.c_str() : ""; }
int spool_deletebox(const config_set *c) { return c ? c->deletebox : 0; }
int spool_deletedirs(const config_set *c) { return c ? c->deletedirs : 0; }
int spool_try(const config_set *c) { return c ? c->tries : 0; }
long spool_hold(const config_set *c) { return c ? c->hold : 0; }

std::vector<spool_share> spool_shares(const config_set *c) {
  std::vector<spool_share> out;
  // Only pointers are stored, no addresses are copied: a share with three members gives one
  // element with n_members 3. The result goes stale once the configuration's share list changes.
  if (c)
    for (const share_entry &s : c->share)
      out.push_back({&s.shared, s.members.data(), int(s.members.size())});
  return out;
}

const char *spool_node_obox(const node_entry *n) { return n->obox.empty() ? nullptr : n->obox.c_str(); }
int spool_any_obox(const config_set *c) { return c && c->nodes.any_obox.load(); }
int spool_node_no_pwd(const node_entry *n) { return std::strcmp(n->pwd, "-") == 0; }
int spool_node_no_hosts(const node_entry *n, config_set *c) {
  // Without a configuration only the node's own "-" can rule it out.
  if (!c) return n->hosts == "-";
  return !node_effective_hosts(n, c).callable;
}

void spool_complete_addr(fido_addr *addr, const config_set *c) {
  // Unlike in the getters, c must not be null here.
  fido_addr_complete(addr, c->address.data(), int(c->address.size()), &c->domains);
}

void spool_ensure_node(const fido_addr *addr, config_set *c) {
  // Runs at start-up before any other thread, so the lookup and the
  // insertion need not be one step.
  if (!find_node(addr, c))
    node_add(addr, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0, -1,
             nullptr, -1, BW_NOT_SET, BW_NOT_SET, 0, c);
}

void spool_each_node(config_set *c, const std::function<void(node_entry *)> &f) {
  if (!c)
    return;
  // The walker takes a plain function and a void pointer, so f's address travels as the argument
  // and is cast back to const before the call.
  for_each_node(
      [](node_entry *n, void *arg) -> int {
        (*static_cast<const std::function<void(node_entry *)> *>(arg))(n);
        return 0;
      },
      const_cast<void *>(static_cast<const void *>(&f)), c);
}

void spool_clear_marks(config_set *c) {
  if (!c)
    return;
  for_each_node_locked(
      [](node_entry *n, void *) {
        n->hold_until = 0;
        n->busy_mark = 0;
        n->mail_flavour = 0;
        n->file_flavour = 0;
      },
      nullptr, c);
}
