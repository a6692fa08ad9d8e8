// ctest-labels: runtime mainroad
#include "morvane/orlune/queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "morvane/orlune/lock.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using QueueTest = testing_support::ContainerHeapTest;

void* P(uintptr_t n) { return reinterpret_cast<void*>(n * 8); }

std::vector<void*> Drain(Queue* q) {
  std::vector<void*> out;
  while (!q->IsEmpty()) out.push_back(q->Pop());
  return out;
}

TEST_F(QueueTest, PushPopFrontAndBack) {
  Queue q;
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.PopBack(), nullptr);
  EXPECT_EQ(q.Front(), nullptr);
  EXPECT_EQ(q.Back(), nullptr);

  ASSERT_TRUE(q.PushBack(P(2)));
  ASSERT_TRUE(q.PushBack(P(3)));
  ASSERT_TRUE(q.PushFront(P(1)));
  EXPECT_EQ(q.Front(), P(1));
  EXPECT_EQ(q.Back(), P(3));
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(Drain(&q), (std::vector<void*>{P(1), P(2), P(3)}));
}

TEST_F(QueueTest, PopBackOfTheOnlyNodeEmptiesTheQueue) {
  Queue q;
  ASSERT_TRUE(q.PushFront(P(1)));  // PushFront into an empty queue sets the tail too
  EXPECT_EQ(q.Back(), P(1));
  EXPECT_EQ(q.PopBack(), P(1));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Back(), nullptr);
  // The tail link must not point at the freed node.
  ASSERT_TRUE(q.PushBack(P(4)));
  ASSERT_TRUE(q.PushBack(P(5)));
  EXPECT_EQ(q.PopBack(), P(5));
  EXPECT_EQ(q.Back(), P(4));
  ASSERT_TRUE(q.PushBack(P(6)));
  EXPECT_EQ(Drain(&q), (std::vector<void*>{P(4), P(6)}));
}

TEST_F(QueueTest, RemoveCases) {
  struct Case {
    const char* name;
    std::vector<uintptr_t> queued;
    uintptr_t removed;
    bool found;
    std::vector<uintptr_t> left;
  };
  const Case cases[] = {
      {"not queued", {1, 2, 3}, 9, false, {1, 2, 3}},
      {"empty queue", {}, 1, false, {}},
      {"first", {1, 2, 3}, 1, true, {2, 3}},
      {"middle", {1, 2, 3}, 2, true, {1, 3}},
      {"last", {1, 2, 3}, 3, true, {1, 2}},
      {"only", {1}, 1, true, {}},
      {"first of duplicates", {2, 1, 2}, 2, true, {1, 2}},
  };
  for (const auto& c : cases) {
    Queue q;
    for (auto v : c.queued) ASSERT_TRUE(q.PushBack(P(v)));
    EXPECT_EQ(q.Remove(P(c.removed)), c.found ? P(c.removed) : nullptr) << c.name;
    EXPECT_EQ(q.Count(), c.left.size()) << c.name;
    // Appending after the removal checks that the tail link is right.
    ASSERT_TRUE(q.PushBack(P(100)));
    EXPECT_EQ(q.Back(), P(100)) << c.name;
    std::vector<void*> expected;
    for (auto v : c.left) expected.push_back(P(v));
    expected.push_back(P(100));
    EXPECT_EQ(Drain(&q), expected) << c.name;
  }
}

// The node moves as it is: no pool node is taken or given back, both
// queues keep their order and tails (a push behind each checks the tail
// link), and a move within one queue turns it round by one.
TEST_F(QueueTest, MoveFrontToCases) {
  struct Case {
    const char* name;
    std::vector<uintptr_t> from;
    std::vector<uintptr_t> to;  // ignored when moving within one queue
    bool sameQueue;
    uintptr_t moved;  // 0: nothing to move
    std::vector<uintptr_t> fromLeft;
    std::vector<uintptr_t> toLeft;
  };
  const Case cases[] = {
      {"empty source", {}, {7}, false, 0, {}, {7}},
      {"only node to an empty queue", {1}, {}, false, 1, {}, {1}},
      {"front to an empty queue", {1, 2, 3}, {}, false, 1, {2, 3}, {1}},
      {"front behind others", {1, 2}, {8, 9}, false, 1, {2}, {8, 9, 1}},
      {"only node within its queue", {1}, {}, true, 1, {1}, {}},
      {"front to the back of its queue", {1, 2, 3}, {}, true, 1, {2, 3, 1}, {}},
      {"empty queue within itself", {}, {}, true, 0, {}, {}},
  };
  for (const auto& c : cases) {
    Queue from;
    Queue to;
    Queue* target = c.sameQueue ? &from : &to;
    for (auto v : c.from) ASSERT_TRUE(from.PushBack(P(v)));
    for (auto v : c.to) ASSERT_TRUE(to.PushBack(P(v)));
    const size_t nodes = Queue::PoolNodesInUse();
    EXPECT_EQ(from.MoveFrontTo(target), c.moved ? P(c.moved) : nullptr) << c.name;
    EXPECT_EQ(Queue::PoolNodesInUse(), nodes) << c.name;
    EXPECT_EQ(from.Count(), c.fromLeft.size()) << c.name;
    EXPECT_EQ(to.Count(), c.toLeft.size()) << c.name;
    ASSERT_TRUE(from.PushBack(P(100)));
    ASSERT_TRUE(to.PushBack(P(200)));
    std::vector<void*> fromExpected;
    for (auto v : c.fromLeft) fromExpected.push_back(P(v));
    fromExpected.push_back(P(100));
    std::vector<void*> toExpected;
    for (auto v : c.toLeft) toExpected.push_back(P(v));
    toExpected.push_back(P(200));
    EXPECT_EQ(Drain(&from), fromExpected) << c.name;
    EXPECT_EQ(Drain(&to), toExpected) << c.name;
  }
}

// A full round of moves within one queue leaves it as it was, and still
// works when the heap has no room for a node.
TEST_F(QueueTest, MoveFrontToNeedsNoNode) {
  Queue q;
  for (uintptr_t v = 1; v <= 32; ++v) ASSERT_TRUE(q.PushBack(P(v)));  // the first block is used up
  auto taken = ExhaustHeap();
  ASSERT_FALSE(q.PushBack(P(33)));
  for (uintptr_t v = 1; v <= 32; ++v) EXPECT_EQ(q.MoveFrontTo(&q), P(v));
  Queue other;
  EXPECT_EQ(q.MoveFrontTo(&other), P(1));
  EXPECT_EQ(other.Back(), P(1));
  EXPECT_EQ(q.Front(), P(2));
  EXPECT_EQ(q.Back(), P(32));
  Refill(&taken);
  q.Clear();
  other.Clear();
}

TEST_F(QueueTest, ClearReturnsEveryNodeAndTheQueueStaysUsable) {
  Queue q;
  for (uintptr_t v = 1; v <= 70; ++v) ASSERT_TRUE(q.PushBack(P(v)));
  EXPECT_EQ(Queue::PoolNodesInUse(), 70u);
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Back(), nullptr);
  EXPECT_EQ(Queue::PoolNodesInUse(), 0u);
  ASSERT_TRUE(q.PushBack(P(1)));
  EXPECT_EQ(q.Pop(), P(1));
}

TEST_F(QueueTest, PushFailsCleanlyWhenNoNodeCanBeHad) {
  Queue q;
  for (uintptr_t v = 1; v <= 32; ++v) ASSERT_TRUE(q.PushBack(P(v)));  // the first block is used up
  auto taken = ExhaustHeap();
  EXPECT_FALSE(q.PushBack(P(33)));
  EXPECT_FALSE(q.PushFront(P(0)));
  {
    DriverLockGuard lock;
    EXPECT_FALSE(q.PushBackLocked(P(34)));
  }
  EXPECT_EQ(q.Count(), 32u);
  EXPECT_EQ(q.Back(), P(32));
  Refill(&taken);
  q.Clear();
}

// A pop that finds the queue empty returns without the lock. A consumer
// polling on one thread while a producer pushes on another must still get
// every value once and in order, and find the queue empty when it is done
// (the thread sanitizer checks the unlocked look as well).
TEST_F(QueueTest, PollingConsumerGetsEveryValueInOrder) {
  constexpr uintptr_t kValues = 20000;
  Queue q;
  std::thread producer([&q] {
    for (uintptr_t v = 1; v <= kValues; ++v) {
      while (!q.PushBack(P(v))) std::this_thread::yield();
    }
  });
  std::vector<void*> got;
  while (got.size() < kValues) {
    if (void* value = q.Pop()) {
      got.push_back(value);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  for (uintptr_t v = 1; v <= kValues; ++v) ASSERT_EQ(got[v - 1], P(v)) << "value " << v;
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_TRUE(q.IsEmpty());
  q.Clear();
}

TEST_F(QueueTest, MatchesStdDequeOnRandomOperations) {
  Queue q;
  std::deque<void*> model;
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    void* value = P(rng() % 50);
    switch (rng() % 8) {
      case 0:
        ASSERT_TRUE(q.PushBack(value));
        model.push_back(value);
        break;
      case 1:
        ASSERT_TRUE(q.PushFront(value));
        model.push_front(value);
        break;
      case 2:
        ASSERT_EQ(q.Pop(), model.empty() ? nullptr : model.front());
        if (!model.empty()) model.pop_front();
        break;
      case 3:
        ASSERT_EQ(q.PopBack(), model.empty() ? nullptr : model.back());
        if (!model.empty()) model.pop_back();
        break;
      case 4: {
        auto found = std::find(model.begin(), model.end(), value);
        ASSERT_EQ(q.Remove(value), found == model.end() ? nullptr : value);
        if (found != model.end()) model.erase(found);
        break;
      }
      case 5:
        ASSERT_TRUE(q.PushBack(value));
        model.push_back(value);
        break;
      case 6: {
        DriverLockGuard lock;
        ASSERT_TRUE(q.PushBackLocked(value));
        model.push_back(value);
        break;
      }
      case 7: {
        DriverLockGuard lock;
        ASSERT_EQ(q.PopLocked(), model.empty() ? nullptr : model.front());
        if (!model.empty()) model.pop_front();
        break;
      }
    }
    ASSERT_EQ(q.Count(), model.size());
    ASSERT_EQ(q.Front(), model.empty() ? nullptr : model.front());
    ASSERT_EQ(q.Back(), model.empty() ? nullptr : model.back());
  }
  q.Clear();
}

}  // namespace
}  // namespace morvane
