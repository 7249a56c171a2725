// Locks, auto-reset events and branch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <pthread.h>

#include "core/util.h"
#include "platform/thread.h"

namespace {

struct args {
  char text[32];
  int value;
  event_obj *done;
  std::atomic<int> *seen_value;
  std::atomic<size_t> *stack_size;
  void *block_seen;
};

std::atomic<void *> last_block;

void worker(void *p) {
  args *a = static_cast<args *>(p);
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *a->stack_size = size;
  *a->seen_value = strcmp(a->text, "copied") == 0 ? a->value : -1;
  last_block = p;
  event_obj *done = a->done;
  checked_free(p);  // the thread owns its copy
  event_set(*done);
}

TEST(Branch, CopiesTheArgumentBlockAndUsesTheStackSize) {
  event_obj done;
  event_create(done);
  std::atomic<int> seen{0};
  std::atomic<size_t> stack{0};
  args a{};
  strcpy(a.text, "copied");
  a.value = 42;
  a.done = &done;
  a.seen_value = &seen;
  a.stack_size = &stack;
  ASSERT_EQ(branch(worker, &a, sizeof a), 0);
  // The caller's block may change at once: the thread has its own copy.
  strcpy(a.text, "changed");
  a.value = 7;
  ASSERT_EQ(event_wait(done, 30), 0);
  EXPECT_EQ(seen.load(), 42);
  EXPECT_EQ(stack.load(), 262144u);
  EXPECT_NE(last_block.load(), (void *)&a);
  event_destroy(done);
}

TEST(Branch, CallableFormRunsInAThreadOfItsOwn) {
  event_obj done;
  event_create(done);
  std::atomic<int> inner{0};
  ASSERT_EQ(branch([&] {
    inner = current_thread_id();
    event_set(done);
  }), 0);
  ASSERT_EQ(event_wait(done, 30), 0);
  EXPECT_GT(inner.load(), 0);
  EXPECT_NE(inner.load(), current_thread_id());
  event_destroy(done);
}

// Threads are reused once their body returns: what a callable holds must
// still go when it returns, and a body must never wait for a thread that
// another body still occupies.
TEST(Branch, ReusedThreadsReleaseTheCallableAndRunBodiesAtOnce) {
  struct on_destroy {
    event_obj *e;
    ~on_destroy() { event_set(*e); }
  };
  // Static: a body may still be inside event_set when the test goes on.
  static event_obj released, first_in, second_done;
  event_create(released);
  event_create(first_in);
  event_create(second_done);
  for (int round = 0; round < 3; round++) {
    auto marker = std::make_shared<on_destroy>(on_destroy{&released});
    ASSERT_EQ(branch([marker] {
      event_set(first_in);
      // Only a second body running beside this one lets it return.
      EXPECT_EQ(event_wait(second_done, 30), 0);
    }), 0);
    marker.reset();
    ASSERT_EQ(event_wait(first_in, 30), 0);
    ASSERT_EQ(branch([] { event_set(second_done); }), 0);
    EXPECT_EQ(event_wait(released, 30), 0);
  }
}

TEST(Event, AutoResetAndTimeout) {
  event_obj e;
  EXPECT_EQ(event_wait(e, 0), -1);  // not created: no wait at all
  event_create(e);
  EXPECT_EQ(event_wait(e, 0), -1);  // initially not signalled
  event_set(e);
  event_set(e);                     // a second set before the wait is one signal
  EXPECT_EQ(event_wait(e, 1), 0);
  EXPECT_EQ(event_wait(e, 0), -1);  // reset by the waiter
  // One waiter wakes per set.
  std::atomic<int> woke{0}, timed_out{0};
  for (int i = 0; i < 2; i++)
    branch([&] {
      if (event_wait(e, 30) == 0)
        woke++;
      else
        timed_out++;
    });
  event_set(e);
  for (int i = 0; i < 3000 && woke.load() < 1; i++)
    usleep(10000);
  usleep(100000);
  EXPECT_EQ(woke.load(), 1);  // one set wakes one waiter, not both
  event_set(e);
  for (int i = 0; i < 3000 && woke.load() < 2; i++)
    usleep(10000);
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(timed_out.load(), 0);
  event_destroy(e);
  event_destroy(e);
  EXPECT_EQ(event_wait(e, 1), -1);
}

TEST(Lock, MissingLockAndMutualExclusion) {
  lock_obj l;
  EXPECT_EQ(lock_acquire(l), -1);
  EXPECT_EQ(lock_release(l), -1);
  lock_create(l);
  int counter = 0;
  std::atomic<int> finished{0};
  event_obj done;
  event_create(done);
  const int kThreads = 4, kRounds = 20000;
  for (int t = 0; t < kThreads; t++)
    branch([&] {
      for (int i = 0; i < kRounds; i++) {
        lock_scope hold(l);
        counter++;
      }
      if (++finished == kThreads)
        event_set(done);
    });
  ASSERT_EQ(event_wait(done, 60), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(lock_acquire(l), 0);
  EXPECT_EQ(lock_release(l), 0);
  lock_destroy(l);
  lock_destroy(l);
  EXPECT_EQ(lock_acquire(l), -1);
}

TEST(Lock, TakenTwiceByOneThreadIsFatal) {
  EXPECT_EXIT(
      {
        lock_obj l;
        lock_create(l);
        lock_acquire(l);
        lock_acquire(l);
      },
      ::testing::ExitedWithCode(1), "Sem: WaitForSingleObject failed. Error code : 23");
}

TEST(Lock, ProcessLocksExistAfterCreation) {
  create_process_locks();
  for (lock_obj *l : {&ntoa_lock, &resolver_lock, &log_lock, &history_lock, &config_lock,
                      &node_table_lock}) {
    EXPECT_EQ(lock_acquire(*l), 0);
    EXPECT_EQ(lock_release(*l), 0);
  }
}

}  // namespace
