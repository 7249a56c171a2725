// Busy flags: exclusive creation, the registry of held flags, refresh and
// removal.
#include <atomic>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "outbound/bsy.h"
#include "outbound/outbound.h"
#include "spool_fixture.h"

class BsyTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    bsy_init();
  }
  void TearDown() override {
    bsy_remove_all(cfg.get());
    SpoolTest::TearDown();
  }
};

TEST_F(BsyTest, CreateTestRemove) {
  fido_addr a = addr("2:5020/128");
  struct {
    int kind;
    const char *file;
  } kinds[] = {{'b', "/139c0080.bsy"}, {'c', "/139c0080.csy"}};
  for (const auto &k : kinds) {
    std::string path = out + k.file;
    EXPECT_EQ(bsy_test(&a, k.kind, cfg.get()), 1);
    EXPECT_EQ(bsy_create(&a, k.kind, cfg.get()), 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(get(path), std::to_string(getpid()) + "\n" + host + "\n");
    EXPECT_EQ(bsy_test(&a, k.kind, cfg.get()), 0);
    EXPECT_EQ(bsy_create(&a, k.kind, cfg.get()), 0);  // held already, by us
    bsy_remove(&a, k.kind, cfg.get());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(bsy_test(&a, k.kind, cfg.get()), 1);
  }
  // Without a configured domain there is no flag to take.
  fido_addr x = addr("2:5020/128@othernet");
  EXPECT_EQ(bsy_create(&x, 'b', cfg.get()), 0);
  EXPECT_EQ(bsy_test(&x, 'b', cfg.get()), 0);
  bsy_remove(&x, 'b', cfg.get());
}

TEST_F(BsyTest, ForeignFlagIsLeftAlone) {
  fido_addr a = addr("2:5020/128");
  put(out + "/139c0080.bsy", "4242\n");
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 0);
  bsy_remove(&a, 'b', cfg.get());  // not held, so nothing happens
  EXPECT_EQ(get(out + "/139c0080.bsy"), "4242\n");
  // A flag that is a directory is busy too, and stays.
  fido_addr b = addr("2:5020/129");
  mkdir((out + "/139c0081.bsy").c_str(), 0777);
  EXPECT_EQ(bsy_test(&b, 'b', cfg.get()), 0);
  EXPECT_EQ(bsy_create(&b, 'b', cfg.get()), 0);
  EXPECT_TRUE(exists(out + "/139c0081.bsy"));
}

// A flag an ending session of this process still holds is waited for; a
// flag of anybody else is busy at once.
TEST_F(BsyTest, CreateWaitsOnlyForFlagsOfThisProcess) {
  fido_addr a = addr("2:5020/128");
  ASSERT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  std::thread ending([&] {
    usleep(50000);
    bsy_remove(&a, 'b', cfg.get());
  });
  EXPECT_EQ(bsy_create_wait(&a, 'b', cfg.get(), 10000), 1);
  ending.join();
  EXPECT_EQ(bsy_create_wait(&a, 'b', cfg.get(), 20), 0);  // held on: busy after the wait
  bsy_remove(&a, 'b', cfg.get());
  fido_addr b = addr("2:5020/129");
  put(out + "/139c0081.bsy", "4242\n");
  EXPECT_EQ(bsy_create_wait(&b, 'b', cfg.get(), 10000), 0);
  EXPECT_EQ(get(out + "/139c0081.bsy"), "4242\n");
}

// Sessions of this process taking and letting go of one flag in turn
// always get it in the end: a flag let go just after an attempt failed is
// not mistaken for one held by somebody else.
TEST_F(BsyTest, FlagPassedBetweenSessionsIsAlwaysTaken) {
  fido_addr a = addr("2:5020/128");
  std::atomic<int> refused{0};
  auto session = [&] {
    for (int i = 0; i < 1000; i++) {
      if (bsy_create_wait(&a, 'b', cfg.get(), 10000) != 1) {
        refused++;
        continue;
      }
      bsy_remove(&a, 'b', cfg.get());
    }
  };
  std::vector<std::thread> sessions;
  for (int i = 0; i < 4; i++) sessions.emplace_back(session);
  for (std::thread &t : sessions) t.join();
  EXPECT_EQ(refused.load(), 0);
}

// The flag of another live process blocks; once that process is gone
// (a daemon killed during a session) its flag on this host is removed at
// once and the address can be taken.
TEST_F(BsyTest, FlagOfAnotherProcessBlocksUntilItDies) {
  fido_addr a = addr("2:5020/128");
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    char ok = bsy_create(&a, 'b', cfg.get()) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(stop[0], &c, 1);
    _exit(0);  // leaves the flag behind, as a killed daemon would
  }
  close(ready[1]);
  close(stop[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  std::string flag = out + "/139c0080.bsy";
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string text = std::to_string(pid) + "\n" + host + "\n";
  EXPECT_EQ(get(flag), text);
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 0);
  EXPECT_EQ(bsy_test(&a, 'b', cfg.get()), 0);
  bsy_remove_all(cfg.get());
  EXPECT_EQ(get(flag), text);

  close(stop[1]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(bsy_test(&a, 'b', cfg.get()), 1);
  put(flag, text);
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  EXPECT_EQ(get(flag), std::to_string(getpid()) + "\n" + host + "\n");
}

// Only flags in our own form, naming this host, are judged by their
// process; every other flag waits for kill-old-bsy.
TEST_F(BsyTest, DeadProcessFlagsThatAreNotOursStay) {
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string d = std::to_string(dead);
  struct {
    const char *what;
    std::string text;
    bool removed;
  } cases[] = {
      {"ours", d + "\n" + host + "\n", true},
      {"our own id, not held", std::to_string(getpid()) + "\n" + host + "\n", true},
      {"another program: pid only", d + "\n", false},
      {"another host", d + "\nelsewhere.example\n", false},
      {"live process", "1\n" + std::string(host) + "\n", false},
      {"extra text", d + "\n" + host + "\nmore\n", false},
      {"empty", "", false},
  };
  fido_addr a = addr("2:5020/128");
  std::string flag = out + "/139c0080.bsy";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    put(flag, c.text);
    EXPECT_EQ(bsy_test(&a, 'b', cfg.get()), c.removed ? 1 : 0);
    EXPECT_EQ(exists(flag), !c.removed);
    put(flag, c.text);
    EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), c.removed ? 1 : 0);
    bsy_remove(&a, 'b', cfg.get());
    if (!c.removed) {
      EXPECT_EQ(get(flag), c.text);
    }
    unlink(flag.c_str());
  }
  // The outbound scan does the same instead of marking the node busy.
  put(flag, d + "\n" + host + "\n");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_FALSE(exists(flag));
}

TEST_F(BsyTest, PointAndZoneDirectories) {
  fido_addr p = addr("3:5020/128.4");
  std::string zone = root + "/out.003", pnt = zone + "/139c0080.pnt";
  // Without deletedirs the directories made for the flag stay.
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  EXPECT_TRUE(exists(pnt + "/00000004.bsy"));
  bsy_remove(&p, 'b', cfg.get());
  EXPECT_FALSE(exists(pnt + "/00000004.bsy"));
  EXPECT_TRUE(exists(pnt));
  // With deletedirs the point and zone directories go when empty.
  cfg->deletedirs = 1;
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  bsy_remove(&p, 'b', cfg.get());
  EXPECT_FALSE(exists(pnt));
  EXPECT_FALSE(exists(zone));
  EXPECT_TRUE(exists(out));
  // ...and stay when something else is in them.
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  put(pnt + "/00000004.out");
  bsy_remove(&p, 'b', cfg.get());
  EXPECT_TRUE(exists(pnt + "/00000004.out"));
  // A node of the default zone: its outbound directory is never touched.
  fido_addr n = addr("2:5020/128");
  EXPECT_EQ(bsy_create(&n, 'c', cfg.get()), 1);
  bsy_remove(&n, 'c', cfg.get());
  EXPECT_TRUE(exists(out));
}

TEST_F(BsyTest, FourDimensionalLayoutKeepsItsDirectory) {
  cfg->aso = 1;
  cfg->deletedirs = 1;
  fido_addr p = addr("3:5020/128.4");
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  EXPECT_TRUE(exists(out + "/3.5020.128.4.bsy"));
  bsy_remove(&p, 'b', cfg.get());
  EXPECT_FALSE(exists(out + "/3.5020.128.4.bsy"));
  EXPECT_TRUE(exists(out));
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  bsy_remove_all(cfg.get());
  EXPECT_TRUE(exists(out));
}

TEST_F(BsyTest, RegistryReusesFreeEntries) {
  fido_addr a = addr("2:5020/1"), b = addr("2:5020/2");
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  int size = bsy_registry_size();
  bsy_remove(&a, 'b', cfg.get());
  EXPECT_EQ(bsy_create(&b, 'b', cfg.get()), 1);
  EXPECT_EQ(bsy_registry_size(), size);
  // Removing one kind leaves the other held.
  EXPECT_EQ(bsy_create(&b, 'c', cfg.get()), 1);
  bsy_remove(&b, 'b', cfg.get());
  EXPECT_TRUE(exists(out + "/139c0002.csy"));
  bsy_remove(&b, 'c', cfg.get());
  EXPECT_FALSE(exists(out + "/139c0002.csy"));
}

TEST_F(BsyTest, TouchAtMostOnceAMinute) {
  fido_addr a = addr("2:5020/1"), b = addr("2:5020/2.7");
  ASSERT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  ASSERT_EQ(bsy_create(&b, 'c', cfg.get()), 1);
  std::string fa = out + "/139c0001.bsy", fb = out + "/139c0002.pnt/00000007.csy";
  const time_t old = time(nullptr) - 3600;
  bsy_touch_forget();
  set_mtime(fa, old);
  set_mtime(fb, old);
  bsy_touch(cfg.get());
  EXPECT_GT(mtime_of(fa), old + 3000);
  EXPECT_GT(mtime_of(fb), old + 3000);
  EXPECT_TRUE(logged("touched " + fa));
  // Within the minute nothing is refreshed.
  set_mtime(fa, old);
  bsy_touch(cfg.get());
  EXPECT_EQ(mtime_of(fa), old);
  // A flag someone else removed is reported.
  bsy_touch_forget();
  unlink(fb.c_str());
  bsy_touch(cfg.get());
  EXPECT_GT(mtime_of(fa), old + 3000);
  EXPECT_TRUE(logged("touch " + fb + ": No such file or directory"));
}

TEST_F(BsyTest, RemoveAll) {
  cfg->deletedirs = 1;
  fido_addr a = addr("2:5020/1"), p = addr("3:5020/2.7");
  ASSERT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  ASSERT_EQ(bsy_create(&a, 'c', cfg.get()), 1);
  ASSERT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  bsy_remove_all(cfg.get());
  EXPECT_FALSE(exists(out + "/139c0001.bsy"));
  EXPECT_FALSE(exists(out + "/139c0001.csy"));
  EXPECT_FALSE(exists(root + "/out.003/139c0002.pnt"));
  EXPECT_TRUE(exists(root + "/out.003"));  // zone directories are left
  EXPECT_TRUE(logged("bsy_remove_all: done"));
  // Everything is free again.
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
}

// Two configurations with outbounds of their own (one process calling
// from several systems, or a reload that moved the outbound) may hold the
// flag of one address in each: letting go of one leaves the other held,
// where it once closed the other's handle and left its flag to be judged
// dead by the next scan.
TEST_F(BsyTest, OneAddressFlaggedInTwoOutbounds) {
  auto other = std::make_unique<config_set>();
  domain_entry d = cfg->domains.front();
  d.outbound_base = "out2";
  other->domains.push_back(d);
  other->address = cfg->address;
  std::string out2 = root + "/out2";
  mkdir(out2.c_str(), 0777);
  fido_addr a = addr("2:5020/128");
  ASSERT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  ASSERT_EQ(bsy_create(&a, 'b', other.get()), 1);
  bsy_remove(&a, 'b', cfg.get());
  EXPECT_FALSE(exists(out + "/139c0080.bsy"));
  std::string flag2 = out2 + "/139c0080.bsy";
  EXPECT_EQ(bsy_clear_if_dead(flag2.c_str(), other.get()), 0);
  EXPECT_TRUE(exists(flag2));
  EXPECT_EQ(bsy_create_wait(&a, 'b', cfg.get(), 10), 1);  // free in the first outbound
  bsy_remove(&a, 'b', other.get());
  EXPECT_FALSE(exists(flag2));
  EXPECT_TRUE(exists(out + "/139c0080.bsy"));
}

// Sessions take and give back flags at the same time while others refresh
// them; every flag is taken by its own session and none is lost or left.
TEST_F(BsyTest, SessionsShareTheRegistry) {
  const int sessions = 8, rounds = 40;
  std::vector<fido_addr> addrs;
  for (int i = 0; i < sessions; i++)
    addrs.push_back(addr(("2:5020/" + std::to_string(100 + i)).c_str()));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; i++)
    threads.emplace_back([&, i] {
      for (int r = 0; r < rounds; r++) {
        if (bsy_create(&addrs[i], 'b', cfg.get()) != 1)
          failed++;
        bsy_touch(cfg.get());
        bsy_touch_forget();
        if (r % 2)
          bsy_remove(&addrs[i], 'b', cfg.get());
        else
          bsy_remove_all(cfg.get());
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failed, 0);
  for (const fido_addr &a : addrs)
    EXPECT_EQ(bsy_test(&a, 'b', cfg.get()), 1);
}

// A flag written ahead is nothing to others until it is taken; it then
// reads as any flag of ours, and one made for another directory or by the
// parent of a fork never stands in for the flag asked for.
TEST_F(BsyTest, FlagWrittenAheadIsTakenOnlyWhereAndByWhomItWasMeant) {
  fido_addr a = addr("2:5020/128"), other = addr("2:5020/129"), p = addr("3:5020/128.4");
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  auto ours = [&](pid_t pid) { return std::to_string(pid) + "\n" + host + "\n"; };
  auto names = [this] {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(out)) n += e.exists();
    return n;
  };
  int before = names();
  bsy_prepare(&a, 'b', cfg.get());
  EXPECT_EQ(names(), before);
  EXPECT_EQ(bsy_test(&a, 'b', cfg.get()), 1);
  // Same directory, another address: the written file serves it too.
  EXPECT_EQ(bsy_create(&other, 'b', cfg.get()), 1);
  EXPECT_EQ(get(out + "/139c0081.bsy"), ours(getpid()));
  // Another directory (made only now) and nothing prepared at all.
  bsy_prepare(&a, 'b', cfg.get());
  EXPECT_EQ(bsy_create(&p, 'b', cfg.get()), 1);
  EXPECT_EQ(get(root + "/out.003/139c0080.pnt/00000004.bsy"), ours(getpid()));
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 1);
  EXPECT_EQ(get(out + "/139c0080.bsy"), ours(getpid()));
  bsy_remove_all(cfg.get());
  EXPECT_EQ(names(), before);

  // Written ahead while another process holds the flag: still refused.
  put(out + "/139c0080.bsy", "1\nelsewhere\n");
  bsy_prepare(&a, 'b', cfg.get());
  EXPECT_EQ(bsy_create(&a, 'b', cfg.get()), 0);
  EXPECT_EQ(get(out + "/139c0080.bsy"), "1\nelsewhere\n");
  unlink((out + "/139c0080.bsy").c_str());

  // A child of fork names itself, not the parent that wrote ahead.
  bsy_prepare(&a, 'b', cfg.get());
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(done[0]);
    char ok = bsy_create(&a, 'b', cfg.get()) && get(out + "/139c0080.bsy") == ours(getpid()) ? '1' : '0';
    (void)!write(done[1], &ok, 1);
    _exit(0);
  }
  close(done[1]);
  char ok = 0;
  EXPECT_EQ(read(done[0], &ok, 1), 1);
  close(done[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(ok, '1');
  unlink((out + "/139c0080.bsy").c_str());
  bsy_unprepare();
  EXPECT_EQ(names(), before);
}
