// Locks, events and thread start on POSIX threads.
#include "platform/thread.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>


// Plain globals without destructors: threads may still use them while the
// process ends.
lock_obj ntoa_lock, resolver_lock, log_lock, history_lock, config_lock, node_table_lock;

namespace {

std::atomic<platform_reporter> reporter{nullptr};

void report(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void report(int level, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (platform_reporter r = reporter.load()) {
    r(level, text);
  } else {
    fprintf(stderr, "%s\n", text);
  }
  if (level == 0)
    exit(1);
}

}  // namespace

void platform_set_reporter(platform_reporter r) { reporter.store(r); }

void lock_create(lock_obj &l) {
  if (l.alive.load())
    return;
  pthread_mutexattr_t attr;
  // Error checking turns a lock taken twice by one thread into the fatal
  // line below instead of a silent hang.
  if (pthread_mutexattr_init(&attr) != 0 ||
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0 ||
      pthread_mutex_init(&l.mtx, &attr) != 0)
    report(0, "Unable to create Mutex object");
  pthread_mutexattr_destroy(&attr);
  l.alive.store(true);
}

int lock_acquire(lock_obj &l) {
  if (!l.alive.load())
    return -1;
  int rc = pthread_mutex_lock(&l.mtx);
  if (rc != 0) {
    lock_destroy(l);
    report(0, "Sem: WaitForSingleObject failed. Error code : %lx", (unsigned long)rc);
  }
  l.owner.store(current_thread_id());
  return 0;
}

int lock_release(lock_obj &l) {
  // A holder whose lock was destroyed meanwhile still lets go of it, so a
  // thread waiting on it during shutdown is not stranded.
  // Only the holder unlocks: the mutex of a lock never taken is left alone.
  if (l.owner.load() != current_thread_id())
    return -1;
  l.owner.store(0);
  int rc = pthread_mutex_unlock(&l.mtx);
  if (!l.alive.load())
    return -1;
  return rc == 0 ? 0 : -1;
}

// The mutex itself is never torn down: another thread may be inside it while
// the process ends.  Destroying only makes it "not exist" for later callers.
void lock_destroy(lock_obj &l) { l.alive.store(false); }

int lock_held_by_me(const lock_obj &l) { return l.owner.load() == current_thread_id() ? 1 : 0; }

void event_create(event_obj &e) {
  if (e.alive.load())
    return;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0 ||
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&e.cond, &attr) != 0)
    report(0, "Unable to create Event object");
  pthread_condattr_destroy(&attr);
  e.signalled = false;
  e.alive.store(true);
}

void event_set(event_obj &e) {
  if (!e.alive.load())
    return;
  pthread_mutex_lock(&e.mtx);
  e.signalled = true;
  pthread_cond_signal(&e.cond);
  pthread_mutex_unlock(&e.mtx);
}

int event_wait(event_obj &e, int seconds) {
  if (!e.alive.load())
    return -1;
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += seconds > 0 ? seconds : 0;
  pthread_mutex_lock(&e.mtx);
  while (!e.signalled) {
    int rc = pthread_cond_timedwait(&e.cond, &e.mtx, &until);
    if (rc == ETIMEDOUT)
      break;
  }
  int result = e.signalled ? 0 : -1;
  e.signalled = false;  // auto-reset: one waiter consumes the signal
  pthread_mutex_unlock(&e.mtx);
  return result;
}

void event_destroy(event_obj &e) { e.alive.store(false); }

namespace {

thread_local int cached_tid = 0;

// The child of a fork is a new thread with the forking thread's variables.
void forget_tid_in_child() { cached_tid = 0; }

[[maybe_unused]] const int atfork_registered = pthread_atfork(nullptr, nullptr, forget_tid_in_child);

}  // namespace

int current_thread_id() {
  if (!cached_tid)
    cached_tid = (int)syscall(SYS_gettid);
  return cached_tid;
}

namespace {

constexpr size_t kStackSize = 262144;

// A thread whose body returned waits a while for the next one instead of
// ending: starting a thread (clone, stack, signal mask, exit) cost as much
// as a whole short session.  The pool is bounded, so a burst of sessions
// leaves at most kMaxIdle threads behind, and each ends after kIdleSeconds
// without work.  A reused thread keeps the blocked signal mask it was
// started with; no body unblocks signals.
constexpr size_t kMaxIdle = 32;
constexpr int kIdleSeconds = 30;

// Posted once a body is handed over, after the pool's lock is let go:
// signalled under the lock, the woken thread would only wait for the lock
// in turn.
struct idle_thread {
  sem_t wake;
  std::function<void()> body;
};

struct thread_pool {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  std::vector<idle_thread *> idle;  // the most recently idle last: its stack is warm
};

// Never freed: an idle thread may still wait in it while the process ends.
thread_pool &pool() {
  static thread_pool *p = new thread_pool;
  return *p;
}

// A child of fork has none of the idle threads; the lock is held across
// the fork so that the child's copy of the list is not half changed.
void pool_before_fork() { pthread_mutex_lock(&pool().mtx); }
void pool_after_fork_parent() { pthread_mutex_unlock(&pool().mtx); }
void pool_after_fork_child() {
  pool().idle.clear();
  pthread_mutex_unlock(&pool().mtx);
}

[[maybe_unused]] const int pool_atfork_registered =
    pthread_atfork(pool_before_fork, pool_after_fork_parent, pool_after_fork_child);

// Hands body to an idle thread; false when none waits.
bool give_to_idle(std::function<void()> &body) {
  thread_pool &p = pool();
  pthread_mutex_lock(&p.mtx);
  if (p.idle.empty()) {
    pthread_mutex_unlock(&p.mtx);
    return false;
  }
  idle_thread *t = p.idle.back();
  p.idle.pop_back();
  t->body = std::move(body);
  pthread_mutex_unlock(&p.mtx);
  // Off the list, the thread waits for this post whatever its clock says.
  sem_post(&t->wake);
  return true;
}

// Waits as an idle thread for the next body; false when the thread is to
// end (the pool is full, or nothing came for kIdleSeconds).
bool wait_for_body(idle_thread &me, std::function<void()> &body) {
  thread_pool &p = pool();
  pthread_mutex_lock(&p.mtx);
  if (p.idle.size() >= kMaxIdle) {
    pthread_mutex_unlock(&p.mtx);
    return false;
  }
  p.idle.push_back(&me);
  pthread_mutex_unlock(&p.mtx);
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += kIdleSeconds;
  while (sem_clockwait(&me.wake, CLOCK_MONOTONIC, &until) != 0) {
    if (errno == EINTR)
      continue;
    // Nothing came: the thread ends, unless a body was handed over since.
    pthread_mutex_lock(&p.mtx);
    bool listed = false;
    for (size_t i = 0; i < p.idle.size(); i++)
      if (p.idle[i] == &me) {
        p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
        listed = true;
        break;
      }
    pthread_mutex_unlock(&p.mtx);
    if (listed)
      return false;
    while (sem_wait(&me.wake) != 0) {
    }
    break;
  }
  body = std::move(me.body);
  me.body = nullptr;
  return true;
}

// What the new thread needs; it owns the block and frees it.
struct start_block {
  std::function<void()> body;
};

void *thread_entry(void *p) {
  std::unique_ptr<start_block> sb(static_cast<start_block *>(p));
  std::function<void()> body = std::move(sb->body);
  sb.reset();
  idle_thread me;
  sem_init(&me.wake, 0, 0);
  do {
    body();
    // Whatever the callable holds goes when it returns, not when the
    // thread next gets work.
    body = nullptr;
  } while (wait_for_body(me, body));
  sem_destroy(&me.wake);
  return nullptr;
}

// The starting thread does not wait for the new one to run: a manager
// accepting a burst of calls would otherwise sleep once per call until the
// scheduler got round to the session it had just started.
int start_thread(std::function<void()> body) {
  if (give_to_idle(body))
    return 0;
  auto *sb = new (std::nothrow) start_block{std::move(body)};
  if (!sb) {
    report(1, "malloc failed");
    return -ENOMEM;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Stop requests are taken by one thread in sigwait; no other thread may
  // be interrupted by them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t th;
  int rc = pthread_create(&th, &attr, thread_entry, sb);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete sb;
    char buf[128];
    report(1, "_beginthread: %s", strerror_r(rc, buf, sizeof buf));
    return -rc;
  }
  return 0;
}

}  // namespace

int branch(void (*fn)(void *), const void *arg, size_t size) {
  void *block = const_cast<void *>(arg);
  if (size) {
    block = malloc(size);
    if (!block) {
      report(1, "malloc failed");
      return -1;
    }
    memcpy(block, arg, size);
  }
  int rc = start_thread([fn, block] { fn(block); });
  if (rc < 0 && size)
    free(block);
  return rc;
}

int branch(std::function<void()> fn) { return start_thread(std::move(fn)); }

void create_process_locks() {
  lock_create(ntoa_lock);
  lock_create(resolver_lock);
  lock_create(log_lock);
  lock_create(history_lock);
  lock_create(config_lock);
  lock_create(node_table_lock);
}

void destroy_process_locks() {
  lock_destroy(node_table_lock);
  lock_destroy(config_lock);
  lock_destroy(ntoa_lock);
  lock_destroy(resolver_lock);
  lock_destroy(log_lock);
  lock_destroy(history_lock);
}
