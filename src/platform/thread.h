// Locks, auto-reset events and thread start, and the process-wide locks.
//
// The platform layer (src/README.md) owns the threads, locks and events of
// the process and nothing else. It may not use any other library: not even
// the log, which it reaches through the reporter below.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <pthread.h>

// A mutual-exclusion lock that may not exist yet (or any more): lock and
// unlock of a lock that does not exist return -1 without effect, so logging
// works before start-up created the locks and after exitfunc destroyed them.
struct lock_obj {
  pthread_mutex_t mtx = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  std::atomic<bool> alive{false};
  std::atomic<int> owner{0};  // thread id of the holder, 0 when free
};

void lock_create(lock_obj &l);   // fatal "Unable to create Mutex object"
int lock_acquire(lock_obj &l);   // 0, or -1 when the lock does not exist
int lock_release(lock_obj &l);   // 0, or -1 when the lock does not exist
void lock_destroy(lock_obj &l);  // idempotent
// 1 when the calling thread holds the lock.
int lock_held_by_me(const lock_obj &l);

// Holds a lock for a scope.
class lock_scope {
 public:
  explicit lock_scope(lock_obj &l) : l_(l) { held_ = lock_acquire(l_) == 0; }
  ~lock_scope() { if (held_) lock_release(l_); }
  lock_scope(const lock_scope &) = delete;
  lock_scope &operator=(const lock_scope &) = delete;
 private:
  lock_obj &l_;
  bool held_;
};

// Automatically reset after one waiter wakes; initially not signalled.
struct event_obj {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool signalled = false;
  std::atomic<bool> alive{false};
};

void event_create(event_obj &e);  // fatal "Unable to create Event object"
void event_set(event_obj &e);
// 0 when signalled, -1 on timeout or when the event does not exist.
int event_wait(event_obj &e, int seconds);
void event_destroy(event_obj &e);

// Runs fn in a detached thread with a 262144-byte stack: one that finished
// its last body and waits for work (a bounded number wait, each for a
// while), or a new one.  A body must leave the signal mask as it found it.
// With size > 0 the argument block (plain bytes) is copied into a
// checked_alloc block that the thread owns and must release with
// checked_free; with size 0 the pointer is passed as is.  Returns 0 once the
// thread has the body (without waiting for it to run), or a negative value
// after "malloc failed" / "_beginthread: %s" at level 1.
int branch(void (*fn)(void *), const void *arg, size_t size);
// The same for a C++ callable; the callable is destroyed when it returns.
int branch(std::function<void()> fn);

// Id of the calling thread (gettid).
int current_thread_id();

// Where this layer tells of its failures (the lock and thread errors
// above). The log sits above this layer and installs itself here; until it
// does, the text goes to standard error. Level 0 must not return.
using platform_reporter = void (*)(int level, const char *text);
void platform_set_reporter(platform_reporter r);

// Process-wide locks of the layers above, created at start-up by
// create_process_locks.
extern lock_obj ntoa_lock, resolver_lock, log_lock, history_lock, config_lock,
    node_table_lock;

// Creates the six locks (in the order above).
void create_process_locks();
// Destroys what exitfunc destroys at its end (node_table_lock included).
void destroy_process_locks();
