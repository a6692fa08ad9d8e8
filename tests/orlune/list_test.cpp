// ctest-labels: runtime mainroad
#include "morvane/orlune/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {
namespace {

// Members from oldest to newest (the order PopFirst takes them), checking
// both directions of the ring on the way.
std::vector<CircularList*> Members(const CircularList& head) {
  std::vector<CircularList*> oldestFirst;
  for (CircularList* n = head.prev; n != &head; n = n->prev) {
    EXPECT_EQ(n->prev->next, n);
    oldestFirst.push_back(n);
  }
  std::vector<CircularList*> newestFirst;
  for (CircularList* n = head.next; n != &head; n = n->next) newestFirst.push_back(n);
  EXPECT_EQ(std::vector<CircularList*>(newestFirst.rbegin(), newestFirst.rend()), oldestFirst);
  return oldestFirst;
}

TEST(CircularList, QueueOrderWithInsertAfterAndBefore) {
  CircularList head, a, b, c;
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_EQ(head.First(), nullptr);
  EXPECT_EQ(head.PopFirst(), nullptr);

  head.InsertAfter(&a);   // newest
  head.InsertAfter(&b);   // newer
  head.InsertBefore(&c);  // taken next
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&c, &a, &b}));
  EXPECT_EQ(head.First(), &c);
  EXPECT_EQ(head.PopFirst(), &c);
  EXPECT_FALSE(c.IsLinked());
  EXPECT_EQ(c.next, &c);
  EXPECT_EQ(c.prev, &c);
  EXPECT_EQ(head.PopFirst(), &a);
  EXPECT_EQ(head.PopFirst(), &b);
  EXPECT_TRUE(head.IsEmpty());
}

TEST(CircularList, InsertOfALinkedNodeChangesNothing) {
  CircularList first, second, a, b;
  first.InsertAfter(&a);
  first.InsertAfter(&b);
  second.InsertAfter(&a);
  second.InsertBefore(&b);
  EXPECT_TRUE(second.IsEmpty());
  EXPECT_EQ(Members(first), (std::vector<CircularList*>{&a, &b}));
}

TEST(CircularList, UnlinkTakesANodeOutOnce) {
  CircularList head, a, b, c;
  head.InsertAfter(&a);
  head.InsertAfter(&b);
  head.InsertAfter(&c);
  CircularList::Unlink(&b);
  CircularList::Unlink(&b);  // already alone: nothing happens
  EXPECT_FALSE(b.IsLinked());
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&a, &c}));
}

TEST(CircularList, SpliceMovesAllMembersInOrder) {
  CircularList source, destination, a, b, c;
  source.InsertAfter(&a);
  source.InsertAfter(&b);
  source.InsertAfter(&c);
  destination.Splice(&source);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(Members(destination), (std::vector<CircularList*>{&a, &b, &c}));

  destination.Splice(&source);      // empty source: nothing
  destination.Splice(&destination);  // itself: nothing
  EXPECT_EQ(Members(destination), (std::vector<CircularList*>{&a, &b, &c}));

  // Into a list that still has members: they stay in front.
  CircularList more, d, e;
  more.InsertAfter(&d);
  more.InsertAfter(&e);
  destination.Splice(&more);
  EXPECT_TRUE(more.IsEmpty());
  EXPECT_EQ(Members(destination), (std::vector<CircularList*>{&a, &b, &c, &d, &e}));

  // A single member.
  CircularList one, f, target;
  one.InsertAfter(&f);
  target.Splice(&one);
  EXPECT_EQ(Members(target), (std::vector<CircularList*>{&f}));
  EXPECT_TRUE(one.IsEmpty());
}

// The pair a queue of nodes made for each insertion uses: a new node's
// stale links are never read, and a taken node leaves the ring whole behind
// it, oldest first, down to an empty head.
TEST(CircularList, NewNodesInsertedAndTakenKeepQueueOrder) {
  CircularList head, a, b, c;
  // Links as a reused node might hold them: pointing anywhere but at itself.
  for (CircularList* node : {&a, &b, &c}) node->next = node->prev = &head;
  head.InsertNewAfter(&a);
  head.InsertNewAfter(&b);
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&a, &b}));
  EXPECT_EQ(head.TakeFirst(), &a);
  head.InsertNewAfter(&c);
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&b, &c}));
  EXPECT_EQ(head.TakeFirst(), &b);
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&c}));
  EXPECT_EQ(head.TakeFirst(), &c);
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_EQ(head.prev, &head);
  EXPECT_EQ(head.TakeFirst(), nullptr);
  // A taken node is linked anew as a new one.
  head.InsertNewAfter(&a);
  EXPECT_EQ(Members(head), (std::vector<CircularList*>{&a}));
}

}  // namespace
}  // namespace morvane
