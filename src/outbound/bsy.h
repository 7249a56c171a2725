// Busy flags: the .bsy (session with an address) and .csy (call to a node)
// files that tell every program sharing the outbound that a node is being
// handled, and the registry of the flags this process holds.
#pragma once

#include "core/addr.h"

struct config_set;

// Creates bsy_lock and an empty registry; called once at start-up before
// any thread runs.
void bsy_init();

// kind is 'b' (.bsy) or 'c' (.csy).
// 1 when the flag was created and is now held by this process.
int bsy_create(const fido_addr *addr, int kind, config_set *config);
// Writes ahead, without a name, the file a flag of that kind for the
// address would be, so that bsy_create in this thread has only to name it.
// Nothing is visible until then; a failure here only costs that head start.
void bsy_prepare(const fido_addr *addr, int kind, config_set *config);
// Drops what bsy_prepare made in this thread and was not used.
void bsy_unprepare();
// As bsy_create, but when a session of this process holds the flag, waits
// up to wait_ms for it to let go: a caller coming back at once after a
// session must not find the flag the ending session has yet to remove.
int bsy_create_wait(const fido_addr *addr, int kind, config_set *config, int wait_ms);
// 1 when no flag of that kind exists for the address.
int bsy_test(const fido_addr *addr, int kind, config_set *config);
// 1 when a flag of that kind exists for the address, or the address has
// no outbound path (no flag could be taken for it); 0 when plainly none
// exists.  Creates nothing, not even directories.
int bsy_present(const fido_addr *addr, int kind, config_set *config);
// Releases and deletes a flag this process holds.
void bsy_remove(const fido_addr *addr, int kind, config_set *config);
// Refreshes the modification time of every held flag, at most once a minute.
void bsy_touch(config_set *config);
// Removes the flag at path when this host's quorv created it and its process
// is gone; 1 when removed.  Other flags are left to kill-old-bsy.
int bsy_clear_if_dead(const char *path, config_set *config);
// Releases and deletes every held flag; used at process exit.
void bsy_remove_all(config_set *config);

// Number of registry entries, free ones included (for tests).
int bsy_registry_size();
// Forgets the time of the last refresh, so that the next bsy_touch
// refreshes at once (for tests).
void bsy_touch_forget();
