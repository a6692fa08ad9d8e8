// ctest-labels: runtime mainroad
#include "morvane/orlune/refobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using RefObjectTest = testing_support::ContainerHeapTest;

// Counts its destructions, so that a test sees exactly when the last
// reference went.
class Probe : public virtual RefObject {
 public:
  explicit Probe(int* destroyed) : RefObject("Probe"), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

  RefPtr<Probe> child;

 private:
  int* destroyed_;
};

// One object reached through two interfaces must still have one count.
// Their initialisers of the virtual base only count when they are the
// most-derived class.
class InterfaceA : public virtual RefObject {
 public:
  InterfaceA() : RefObject("InterfaceA") {}
};
class InterfaceB : public virtual RefObject {
 public:
  InterfaceB() : RefObject("InterfaceB") {}
};
class Both : public InterfaceA, public InterfaceB {
 public:
  explicit Both(int* destroyed) : RefObject("Both"), destroyed_(destroyed) {}
  ~Both() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST_F(RefObjectTest, FirstHolderAddsTheFirstReferenceAndTheLastReleaseDestroys) {
  int destroyed = 0;
  Probe* raw = new (MORVANE_HERE) Probe(&destroyed);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->RefCount(), 0);
  {
    RefPtr<Probe> held(raw);
    EXPECT_EQ(raw->RefCount(), 1);
    RefPtr<Probe> second = held;
    EXPECT_EQ(raw->RefCount(), 2);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefObjectTest, VirtualBaseGivesOneCountAcrossInterfaces) {
  int destroyed = 0;
  Both* object = new (MORVANE_HERE) Both(&destroyed);
  InterfaceA* a = object;
  InterfaceB* b = object;
  EXPECT_EQ(a->AddRef(), 1);
  EXPECT_EQ(b->AddRef(), 2);
  EXPECT_STREQ(a->ObjectName(), "Both");
  EXPECT_STREQ(b->ObjectName(), "Both");
  EXPECT_EQ(a->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(b->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefObjectTest, AssignToItselfKeepsTheObjectAlive) {
  int destroyed = 0;
  RefPtr<Probe> holder(new (MORVANE_HERE) Probe(&destroyed));
  Probe* raw = holder.get();
  holder.Assign(raw);
  RefPtr<Probe>& alias = holder;
  holder = alias;  // the copy-assignment path too
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(raw->RefCount(), 1);

  // The static form on a raw member holding a counted reference.
  Probe* member = nullptr;
  RefPtr<Probe>::Assign(member, raw);
  RefPtr<Probe>::Assign(member, member);
  EXPECT_EQ(raw->RefCount(), 2);
  RefPtr<Probe>::Assign(member, nullptr);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(RefObjectTest, AssignTakesTheNewReferenceBeforeDroppingTheOld) {
  // The old object holds the only reference to the new one: dropping the old
  // one first would destroy the new one on the way.
  int destroyed = 0;
  RefPtr<Probe> slot(new (MORVANE_HERE) Probe(&destroyed));
  slot->child = new (MORVANE_HERE) Probe(&destroyed);
  Probe* child = slot->child.get();
  slot.Assign(child);
  EXPECT_EQ(destroyed, 1);  // only the parent went
  EXPECT_EQ(slot.get(), child);
  EXPECT_EQ(child->RefCount(), 1);
}

TEST_F(RefObjectTest, DebugFlagTracesEveryAddRef) {
  int destroyed = 0;
  RefPtr<Probe> holder(new (MORVANE_HERE) Probe(&destroyed));
  EXPECT_FALSE(DebugOutputContains("OOPS:"));
  holder->SetDebug(true);
  RefPtr<Probe> second = holder;
  // Class name, address (16 hex digits) and the new count (8 hex digits).
  char expected[64];
  std::snprintf(expected, sizeof(expected), "OOPS: Probe::AddRef %016llX 00000002",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<RefObject*>(holder.get()))));
  EXPECT_TRUE(DebugOutputContains(expected)) << expected;
  holder->SetDebug(false);
  RefPtr<Probe> third = holder;
  EXPECT_FALSE(DebugOutputContains("00000003"));
}

TEST_F(RefObjectTest, CountsAreInterlockedAcrossThreads) {
  int destroyed = 0;
  RefPtr<Probe> holder(new (MORVANE_HERE) Probe(&destroyed));
  Probe* raw = holder.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([raw] {
      for (int i = 0; i < 20000; ++i) {
        raw->AddRef();
        raw->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(raw->RefCount(), 1);
}

// ReleaseUnlessLast drops a reference only while others remain; the last
// stays with the caller.
TEST_F(RefObjectTest, ReleaseUnlessLastKeepsTheLastReference) {
  struct Case {
    int32_t references;
    bool dropped;
    int32_t countAfter;
  };
  const Case cases[] = {{3, true, 2}, {2, true, 1}, {1, false, 1}};
  for (const Case& c : cases) {
    int destroyed = 0;
    Probe* raw = new (MORVANE_HERE) Probe(&destroyed);
    for (int32_t i = 0; i < c.references; ++i) raw->AddRef();
    EXPECT_EQ(raw->ReleaseUnlessLast(), c.dropped) << c.references;
    EXPECT_EQ(raw->RefCount(), c.countAfter) << c.references;
    EXPECT_EQ(destroyed, 0) << c.references;
    while (raw->RefCount() > 1) raw->Release();
    raw->Release();
    EXPECT_EQ(destroyed, 1) << c.references;
  }
}

// Threads drop their references to the same objects at once, some with
// Release, some with ReleaseUnlessLast (and Release when that one kept the
// last). Every object is destroyed exactly once and never inside
// ReleaseUnlessLast: a read of the count followed by a release would let
// two threads both see another holder and the second destroy the object.
TEST_F(RefObjectTest, ReleaseUnlessLastNeverDestroysUnderConcurrentReleases) {
  constexpr int kThreads = 4;
  constexpr int kObjects = 1000;
  static thread_local bool insideUnlessLast = false;
  std::atomic<int> destroyedInside{0};
  struct Counted : RefObject {
    Counted(std::atomic<int>* destroyed, std::atomic<int>* inside) : destroyed(destroyed), inside(inside) {}
    ~Counted() override {
      destroyed->fetch_add(1, std::memory_order_relaxed);
      if (insideUnlessLast) inside->fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int>* destroyed;
    std::atomic<int>* inside;
  };
  std::atomic<int> destroyed{0};
  std::vector<Counted*> objects;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(new (MORVANE_HERE) Counted(&destroyed, &destroyedInside));
    for (int t = 0; t < kThreads; ++t) objects.back()->AddRef();
  }
  // All threads meet before each object, so that their releases of it
  // overlap.
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int meeting = 0;
      for (Counted* object : objects) {
        meeting += kThreads;
        arrived.fetch_add(1);
        while (arrived.load() < meeting) std::this_thread::yield();
        if (t % 2 == 0) {
          object->Release();
          continue;
        }
        insideUnlessLast = true;
        const bool dropped = object->ReleaseUnlessLast();
        insideUnlessLast = false;
        if (dropped) continue;
        object->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(destroyed.load(), kObjects);
  EXPECT_EQ(destroyedInside.load(), 0);
}

}  // namespace
}  // namespace morvane
