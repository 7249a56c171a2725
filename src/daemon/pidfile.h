// The pid file of the daemon, held with a lock for the life of the process,
// so that a second daemon on the same configuration cannot start beside it.
#pragma once

#include <sys/types.h>

// Takes the pid file at path and writes this process's id into it.
// 1: taken (the lock lasts until the process ends); 0: another live
// process holds it, its pid in *holder (0 when it has not written it yet);
// -1: it cannot be made (logged).
int pid_file_take(const char *path, pid_t *holder);
