// ctest-labels: runtime mainroad
// The driver lock, object counts and string counts use plain reads and
// writes while the process has one thread. Those values must stay exact when
// a second thread appears in the middle: the lock held by the first thread
// stays held (and its release wakes the newcomers asleep on it), counts
// stepped before go on from where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/xstring.h"
#include "platform/single_thread.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using SingleThreadTest = testing_support::ContainerHeapTest;

class Probe : public virtual RefObject {
 public:
  explicit Probe(int* destroyed) : RefObject("Probe"), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "wrong after the second thread: %s\n", what);
  std::_Exit(1);
}

// Runs in a process of its own, which starts with one thread.
void HoldAndCountAcrossTheFirstThread() {
  if (!platform::ProcessIsSingleThreaded()) {
    std::fprintf(stderr, "the process had threads before the test\n");
    std::_Exit(3);
  }
  constexpr int kEarly = 1000;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  int destroyed = 0;
  RefPtr<Probe> holder(new (MORVANE_HERE) Probe(&destroyed));
  Probe* raw = holder.get();
  const XString shared = XString::FromBytes("shared", 6);
  std::vector<XString> earlyCopies;
  for (int i = 0; i < kEarly; ++i) {
    raw->AddRef();
    earlyCopies.push_back(shared);
  }
  long counter = 0;  // deliberately plain: the driver lock must guard it
  std::vector<std::thread> threads;
  {
    DriverLockGuard alone;  // taken while alone, released with company
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          raw->AddRef();
          XString copy(shared);
          {
            DriverLockGuard lock;
            ++counter;
          }
          raw->Release();
        }
      });
    }
    Expect(!platform::ProcessIsSingleThreaded(), "the process still counts as single-threaded");
    for (int i = 0; i < kEarly; ++i) raw->Release();
    earlyCopies.clear();
  }
  for (auto& thread : threads) thread.join();
  Expect(counter == long(kThreads) * kRounds, "a lock holder overlapped another");
  Expect(raw->RefCount() == 1 && destroyed == 0, "object count");
  Expect(shared.ShareCount() == 1, "string count");
  std::_Exit(0);
}

TEST_F(SingleThreadTest, LockAndCountsStayExactWhenTheProcessGainsASecondThread) {
  // A fresh process: the forked child of the default style inherits the
  // test runner's view of its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HoldAndCountAcrossTheFirstThread(), ::testing::ExitedWithCode(0), "");
}

// Texts written alone are not counted in flight (no other thread could look);
// once threads exist, a text counts from its formatting to its write. Runs in
// a process of its own, which starts with one thread.
void CountTextsInFlightOnceThreadsExist() {
  if (!platform::ProcessIsSingleThreaded()) std::_Exit(3);
  SetDebugPrint(false);
  TraceRing::Init();
  for (int i = 0; i < 100; ++i) Trace(TRACE_TEXT, "alone %d", unsigned(i));
  Expect(TraceTextsInFlight() == 0, "texts written alone left a count behind");
  constexpr int kThreads = 3;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  {
    // The writers format their texts and then wait for the lock to write.
    DriverLockGuard lock;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&started, t] {
        started.fetch_add(1);
        Trace(TRACE_TEXT, "with company %d", unsigned(t));
      });
    }
    while (started.load() < kThreads || TraceTextsInFlight() < kThreads) std::this_thread::yield();
    Expect(TraceTextsInFlight() == kThreads, "texts waiting for the lock");
  }
  for (auto& thread : threads) thread.join();
  Expect(TraceTextsInFlight() == 0, "texts written with company left a count behind");
  TraceRing::Free();
  std::_Exit(0);
}

TEST_F(SingleThreadTest, TextsCountInFlightOnceTheProcessHasThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CountTextsInFlightOnceThreadsExist(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane
