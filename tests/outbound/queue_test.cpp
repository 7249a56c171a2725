// Queue order, consumption and sizes; choosing the node to call.
#include <string>
#include <vector>

#include "core/util.h"
#include "outbound/outbound.h"
#include "spool_fixture.h"

// Builds queues by hand to check their order, links, consumption and sizes, then sets marks on
// node entries to check which node is called next and how nodes are listed. Queue tests share one
// list through the queue member: add puts items at the front, queue_sort returns a new head that
// has to be stored back, and queue_take_next marks an item but leaves it linked. The last test
// compares queue_sort with a plain insertion sort on many generated queues.
class QueueTest : public SpoolTest {
 protected:
  outbound_item *queue = nullptr;
  // A test that frees the queue itself must set it to null, or it would be freed again here.
  void TearDown() override {
    queue_free(queue);
    SpoolTest::TearDown();
  }
  // Adds items in the given order (each goes to the front, as the scan does).
  // A status record takes its name from the status line.
  void add(const fido_addr *a, char kind, const std::string &name) {
    std::string path = name;
    if (kind == 's') {
      path = root + "/" + name + ".stc";
      // A status line needs a name, a size and a time to be accepted, hence the two numbers.
      put(path, name + " 1 2");
    }
    queue = queue_add_file(queue, path.c_str(), a, 'f', 'd', kind, cfg.get());
  }
  std::string order() {
    std::string s;
    for (outbound_item *it = queue; it; it = it->next) {
      if (!s.empty())
        s += ' ';
      s += it->path;
    }
    return s;
  }
  // Every link agrees with its neighbour.
  void check_links() {
    // The head must have no predecessor. ASSERT_EQ leaves only this helper, so the calling test
    // goes on after a broken link.
    outbound_item *prev = nullptr;
    for (outbound_item *it = queue; it; prev = it, it = it->next)
      ASSERT_EQ(it->prev, prev);
  }
};

TEST_F(QueueTest, KindOrderWithinAnAddress) {
  fido_addr a = addr("2:5020/128");
  const char *inputs[] = {"0lmrs", "srml0", "m0slr", "lr0sm"};
  for (const char *kinds : inputs) {
    // The digit 0 stands for kind 0, which could not be written inside the string without ending
    // it.
    for (const char *k = kinds; *k; k++)
      add(&a, *k == '0' ? 0 : *k, std::string(1, *k));
    queue = queue_sort(queue, &a, 1);
    EXPECT_EQ(order(), "s r m l 0") << kinds;
    check_links();
    queue_free(queue);
    queue = nullptr;
  }
}

TEST_F(QueueTest, AddressGroupsAndTakenItems) {
  fido_addr remote[] = {addr("2:5020/2"), addr("2:5020/1")};
  fido_addr other = addr("2:5020/3"), none;
  fido_addr_reset(&none);
  // Added in this order; the queue holds them in reverse.
  add(&remote[1], 'l', "1l");
  add(&remote[0], 0, "2p");
  add(&other, 's', "3s");
  add(&none, 'l', "nl");
  add(&remote[1], 'm', "1m");
  add(&remote[0], 'm', "2m-a");
  add(&remote[0], 'm', "2m-b");
  add(&none, 'm', "nm");
  add(&other, 'm', "3m");
  // The last item added is at the front, so it is taken first. It stays in the list, and the sort
  // below has to keep it ahead of the rest.
  EXPECT_EQ(queue_take_next(queue)->path, "3m");
  // For 2:5020/2, first in remote, the mail items come before 2p, whose kind is 0. 2m-b was added
  // after 2m-a, so it stood ahead of it and still does.
  queue = queue_sort(queue, remote, 2);
  // Taken first, then no address, then the remote's addresses in its order;
  // addresses it did not give go last; equal items keep their queue order.
  EXPECT_EQ(order(), "3m nm nl 2m-b 2m-a 2p 1m 1l 3s");
  check_links();
  // Taking walks queue order and never offers an item twice.
  std::string taken;
  // Taking changes no links, so queue stays the head and the items can be sorted again below.
  while (outbound_item *it = queue_take_next(queue))
    taken += it->path + " ";
  EXPECT_EQ(taken, "nm nl 2m-b 2m-a 2p 1m 1l 3s ");
  EXPECT_EQ(queue_take_next(queue), nullptr);
  // Sorting again keeps everything taken in place.
  add(&remote[0], 's', "2s");
  // 2s has the best kind and the first address, yet it lands last, because the other nine items
  // are already taken.
  queue = queue_sort(queue, remote, 2);
  EXPECT_EQ(order(), "3m nm nl 2m-b 2m-a 2p 1m 1l 3s 2s");
  EXPECT_EQ(queue_take_next(queue)->path, "2s");
}

TEST_F(QueueTest, AppendGoesToTheEnd) {
  fido_addr a = addr("2:5020/128");
  // The queue is empty here, so the appended item has to come back as the new head.
  queue = queue_append_file(queue, "one", &a, 'h', 'a', 0, cfg.get());
  queue = queue_add_file(queue, "zero", &a, 'h', 'd', 0, cfg.get());
  queue = queue_append_file(queue, "two", &a, 'h', 'a', 0, cfg.get());
  // A null address is stored as the reset one: zone -1 and an empty domain, as checked below.
  queue = queue_append_file(queue, "three", nullptr, 'h', 'a', 0, cfg.get());
  EXPECT_EQ(order(), "zero one two three");
  check_links();
  outbound_item *last = queue->next->next->next;
  EXPECT_EQ(last->addr.zone, -1);
  EXPECT_EQ(last->addr.domain[0], 0);
  EXPECT_EQ(last->action, 'a');
}

TEST_F(QueueTest, SizesAndRequests) {
  fido_addr a = addr("2:5020/128");
  // The sizes are chosen so that a wrong total shows which file was counted or missed.
  put(root + "/a.bin", std::string(100, 'a'));
  put(root + "/b.bin", std::string(200, 'b'));
  put(root + "/c.bin", std::string(400, 'c'));
  put(root + "/mail.pkt", std::string(50, 'm'));
  put(root + "/req.req", std::string(7, 'r'));
  set_mtime(root + "/b.bin", 1700000000);
  set_mtime(root + "/a.bin", 1600000000);
  // Done lines, directives, missing files, DOS line ends, junk and a very
  // long line are no part of the size.
  std::string flo = "#" + root + "/a.bin\n" + "^" + root + "/b.bin\r\n" + "~" + root +
                    "/c.bin\n" + "$directive\n" + root + "/missing\n" + "\n" +
                    std::string(10000, 'x') + "\n" + std::string("\x01\x02\xff\x00junk\n", 9) +
                    root;
  // The last line of the list names the root directory and has no line end. It adds nothing: only
  // a.bin and b.bin count, 100 + 200 = 300.
  put(out + "/139c0080.flo", flo);
  put(out + "/139c0080.stc", "remote.pkt 1000 1600000000");
  queue = queue_add_file(queue, (out + "/139c0080.flo").c_str(), &a, 'f', 'd', 'l', cfg.get());
  queue = queue_add_file(queue, (root + "/mail.pkt").c_str(), &a, 'o', 'd', 'm', cfg.get());
  queue = queue_add_file(queue, (root + "/req.req").c_str(), &a, 'h', 's', 'r', cfg.get());
  queue = queue_add_file(queue, (root + "/gone").c_str(), &a, 'f', 'd', 0, cfg.get());
  queue = queue_add_file(queue, (out + "/139c0080.stc").c_str(), &a, 'h', '0', 's', cfg.get());
  // The same request queued twice counts twice, both in bytes and in the number of requests.
  queue = queue_add_file(queue, (root + "/req.req").c_str(), &a, 'h', 's', 'r', cfg.get());
  uint64_t mail = 0, files = 0;
  queue_sizes(queue, &mail, &files);
  EXPECT_EQ(mail, 50u);
  // 300 from the flow list, 7 for each request and 1000 from the status line, whose file need not
  // exist here. The missing file adds nothing.
  EXPECT_EQ(files, 300u + 7 + 7 + 1000);
  EXPECT_EQ(queue_count_requests(queue), 2);
  outbound_item *flow = nullptr;
  for (outbound_item *it = queue; it; it = it->next)
    if (it->kind == 'l')
      flow = it;
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->size, 300u);
  EXPECT_EQ(flow->mtime, 1700000000);
  // Sized once: the list is not read again.
  unlink((root + "/a.bin").c_str());
  // Reading the list again would give 200 for it now that a.bin is gone. The unchanged total also
  // shows that the call sets its results and does not add to them.
  queue_sizes(queue, &mail, &files);
  EXPECT_EQ(files, 300u + 7 + 7 + 1000);
}

TEST_F(QueueTest, PickOrder) {
  struct mark {
    const char *addr;
    int mail, file, busy;
    const char *hosts;
    time_t hold;  // relative to now, 0 none
  };
  // A node counts by the more urgent of its two flavours: d with C beats c in the first case. At
  // equal flavours 2:5020/1 wins though it was added second. Hold flavours alone, host "-", either
  // busy mark, a hold still running or no flavour at all keep a node from being picked.
  struct {
    std::vector<mark> nodes;
    const char *want;  // null: none
  } cases[] = {
      {{{"2:5020/1", 'd', 'C', 0, "*", 0}, {"2:5020/2", 'c', 0, 0, "*", 0}}, "2:5020/1@fidonet"},
      {{{"2:5020/1", 'c', 0, 0, "*", 0}, {"2:5020/2", 0, 'C', 0, "*", 0}}, "2:5020/2@fidonet"},
      {{{"2:5020/2", 'c', 0, 0, "*", 0}, {"2:5020/1", 0, 'c', 0, "*", 0}}, "2:5020/1@fidonet"},
      {{{"2:5020/1", 'h', 'H', 0, "*", 0}}, nullptr},
      {{{"2:5020/1", 'h', 0, 0, "*", 0}, {"2:5020/2", 0, 'f', 0, "*", 0}}, "2:5020/2@fidonet"},
      {{{"2:5020/1", 'I', 'I', 0, "-", 0}, {"2:5020/2", 0, 'f', 0, "*", 0}}, "2:5020/2@fidonet"},
      {{{"2:5020/1", 'I', 0, 'b', "*", 0}, {"2:5020/2", 'c', 0, 'c', "*", 0}}, nullptr},
      {{{"2:5020/1", 'I', 0, 0, "*", 3600}, {"2:5020/2", 'd', 0, 0, "*", -3600}},
       "2:5020/2@fidonet"},
      {{{"2:5020/1", 0, 0, 0, "*", 0}}, nullptr},
  };
  int i = 0;
  for (const auto &c : cases) {
    // Entries of the previous case would otherwise compete in this one.
    cfg->nodes.clear();
    for (const mark &m : c.nodes) {
      node_entry *n = add_node(m.addr, m.hosts);
      n->mail_flavour = m.mail;
      n->file_flavour = m.file;
      n->busy_mark = m.busy;
      n->hold_until = m.hold ? time(nullptr) + m.hold : 0;
    }
    node_entry *picked = outbound_pick_node(cfg.get());
    if (!c.want) {
      EXPECT_EQ(picked, nullptr) << "case " << i;
    } else {
      // Stops here on null, since the next line reads the address through the pointer.
      ASSERT_NE(picked, nullptr) << "case " << i;
      EXPECT_EQ(fido_addr_to_string(picked->addr), c.want) << "case " << i;
    }
    i++;
  }
}

TEST_F(QueueTest, TakeNodeUntilNoneLeft) {
  add_node("2:5020/1")->file_flavour = 'f';
  add_node("2:5020/2")->mail_flavour = 'C';
  add_node("2:5020/3")->mail_flavour = 'h';
  std::string taken;
  // Taking a node clears both flavours and marks it busy, so it cannot be picked again and the
  // loop ends. The node with only h mail is never taken.
  while (node_entry *n = outbound_take_node(cfg.get())) {
    taken += fido_addr_to_string(n->addr) + " ";
    EXPECT_EQ(n->busy_mark, 'c');
    EXPECT_EQ(n->mail_flavour, 0);
    EXPECT_EQ(n->file_flavour, 0);
  }
  EXPECT_EQ(taken, "2:5020/2@fidonet 2:5020/1@fidonet ");
}

TEST_F(QueueTest, NodeListing) {
  node_entry *a = add_node("2:5020/1");
  a->mail_flavour = 'C';
  a->busy_mark = 'c';
  node_entry *b = add_node("2:5020/2");
  b->file_flavour = 'h';
  b->hold_until = 1700000000;
  node_entry *c = add_node("2:5020/3");
  c->busy_mark = 'b';
  add_node("2:5020/4")->hold_until = 1700000000;  // only on hold: not listed
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  outbound_print_nodes(f, cfg.get());
  // The stream sets text and len when it is flushed or closed, so they may be read only after
  // this. The buffer then belongs to the caller, hence the free at the end.
  fclose(f);
  struct tm tm;
  // The listing shows local time, so the expected text is built from the same conversion and holds
  // in any time zone.
  local_time_of(1700000000, &tm);
  char when[64];
  strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  // The two letters are the mail and file flavours, with - for none: C- has only mail, -h only
  // files.
  EXPECT_EQ(std::string(text, len), std::string("$ C- 2:5020/1@fidonet\tcall\n") +
                                        "  -h 2:5020/2@fidonet (hold until " + when + ")\n" +
                                        "  -- 2:5020/3@fidonet\tbusy\n");
  free(text);
}

// The insertion sort of the queue rules, written out literally, against
// queue_sort on many mixed queues.
namespace {

bool empty_addr(const fido_addr &a) {
  return !a.domain[0] && a.zone == -1 && a.net == -1 && a.node == -1 && a.point == -1;
}

// The first letter of srml that matches either kind decides: for m against l the walk stops at m,
// so m goes first. Two kinds outside the string, such as x and 0, give false both ways and keep
// their order.
bool kind_before(char x, char y) {
  if (x == y)
    return false;
  for (const char *k = "srml"; *k; k++) {
    if (y == *k)
      return false;
    if (x == *k)
      return true;
  }
  return false;
}

// True only if x has to stand before y; a tie gives false, which keeps the sort stable. The tests
// run from the strongest rule to the weakest, so their order matters.
bool rule_before(const outbound_item *x, const outbound_item *y, const fido_addr *addrs, int n) {
  if (y->taken)
    return false;
  if (x->taken)
    return true;
  // Comes before the empty-address tests so that two items without an address are still ordered by
  // kind.
  if (fido_addr_compare(&x->addr, &y->addr) == 0)
    return kind_before(x->kind, y->kind);
  if (empty_addr(y->addr))
    return false;
  if (empty_addr(x->addr))
    return true;
  // The address met first in the list wins. An address beyond the first n entries counts as not
  // given.
  for (int i = 0; i < n; i++) {
    if (fido_addr_compare(&addrs[i], &y->addr) == 0)
      return false;
    if (fido_addr_compare(&addrs[i], &x->addr) == 0)
      return true;
  }
  // Neither address was given, so items of different addresses mix here and only the kind orders
  // them.
  return kind_before(x->kind, y->kind);
}

// Puts each item before the first one it must precede, or at the end if there is none. Equal items
// therefore keep their input order.
std::vector<const outbound_item *> reference_sort(std::vector<const outbound_item *> in,
                                                  const fido_addr *addrs, int n) {
  std::vector<const outbound_item *> out;
  for (const outbound_item *x : in) {
    auto pos = out.begin();
    while (pos != out.end() && !rule_before(x, *pos, addrs, n))
      ++pos;
    out.insert(pos, x);
  }
  return out;
}

}  // namespace

TEST_F(QueueTest, SortMatchesTheInsertionRules) {
  fido_addr remote[] = {addr("2:5020/3"), addr("2:5020/1"), addr("2:5020/2")};
  // Three addresses the remote may give, one it never gives, and the empty one.
  fido_addr pool[5] = {remote[0], remote[1], remote[2], addr("2:5020/9"), {}};
  fido_addr_reset(&pool[4]);
  const char kinds[] = {'s', 'r', 'm', 'l', 0, 'x'};
  // A fixed seed makes each run build the same queues, so a failing trial number can be repeated.
  unsigned seed = 12345;
  // The low bits of such a generator repeat quickly, so only the upper ones are used. The unsigned
  // arithmetic wraps by definition.
  auto next = [&seed]() { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int trial = 0; trial < 300; trial++) {
    int len = 1 + int(next() % 12);
    std::vector<std::unique_ptr<outbound_item>> items;
    outbound_item *q = nullptr;
    for (int i = 0; i < len; i++) {
      auto it = std::make_unique<outbound_item>();
      it->addr = pool[next() % 5];
      it->kind = kinds[next() % 6];
      it->taken = next() % 4 == 0;
      it->path = std::to_string(i);
      it->next = q;
      if (q)
        q->prev = it.get();
      q = it.get();
      items.push_back(std::move(it));
    }
    // Recorded before queue_sort changes the links. The reference works on these pointers alone
    // and leaves the queue as it is.
    std::vector<const outbound_item *> before;
    for (outbound_item *it = q; it; it = it->next)
      before.push_back(it);
    // From 0 to 3 addresses are given, so those left out must fall in with the unknown ones.
    int n = int(next() % 4);
    auto want = reference_sort(before, remote, n);
    q = queue_sort(q, remote, n);
    std::vector<const outbound_item *> got;
    for (outbound_item *it = q; it; it = it->next)
      got.push_back(it);
    // Compares pointers, so even two items with equal address and kind may not change places. On
    // failure the items are still owned by the vector and are freed with it.
    ASSERT_EQ(got, want) << "trial " << trial;
    for (auto &it : items)
      it.release();  // freed through the queue
    queue_free(q);
  }
}
