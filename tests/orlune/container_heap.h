// Test fixture of the container and string tests: a fresh driver heap per
// test (debug level 3, so overruns are reported), and at the end a check that
// nothing was left behind: no pool node still in use, no heap block still
// allocated once the pools have been released. Every test starts with the
// pools empty.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/xstringpool.h"
#include "platform/debug.h"

namespace morvane::testing_support {

class ContainerHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDbgPrintSink([this](const char* line) { debugLines_.emplace_back(line); });
    CreateLocalHeap(3);
  }

  void TearDown() override {
    EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u) << "map nodes leaked";
    EXPECT_EQ(Queue::PoolNodesInUse(), 0u) << "queue nodes leaked";
    EXPECT_EQ(XStringBuffersInPool(), 0u) << "string buffers leaked";
    OrderedMap::ReleasePool();
    Queue::ReleasePool();
    ReleaseXStringPool();
    EXPECT_EQ(LocalHeap.CurUse(), 0u) << "heap blocks leaked";
    FreeLocalHeap();
    platform::SetDbgPrintSink({});
  }

  // Takes every byte of the heap, largest pieces first, so that the next
  // allocation of any size fails. The caller gives them back with Refill.
  std::vector<void*> ExhaustHeap() {
    std::vector<void*> taken;
    for (size_t size = 1024 * 1024; size >= 256; size /= 2) {
      while (void* p = AllocHeap(size, __FILE__, __LINE__)) taken.push_back(p);
    }
    // Every small size, so that every size class is used up too.
    for (size_t size = 256; size >= 1; --size) {
      while (void* p = AllocHeap(size, __FILE__, __LINE__)) taken.push_back(p);
    }
    return taken;
  }
  static void Refill(std::vector<void*>* taken) {
    for (void* p : *taken) FreeMemory(p);
    taken->clear();
  }

  bool DebugOutputContains(const std::string& text) const {
    for (const auto& line : debugLines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> debugLines_;
};

}  // namespace morvane::testing_support
