// Shared by the tests that carry DATA_B3 over the two lines of a loopback
// adapter (line 0 user side, line 1 network side), however their calls are
// set up: the adapter built from a configuration block, endpoints sending
// random blocks, the exchange paced by the adapter's 20 ms clock, and what
// it means for data to have been carried unchanged on an HDLC or a
// transparent B channel.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/adapter/loopback.h"
#include "morvane/capi/ncci.h"
#include "morvane/orlune/allocate.h"
#include "platform/debug.h"
#include "tests/adapter/loopback_env.h"
#include "tests/capi/plci20_env.h"

namespace morvane::capitest {

// The configuration block of the loopback tests: line 0 user side, line 1
// network side.
struct LoopbackBlocks : testing_support::LoopbackTest {
  using LoopbackTest::LoopbackBlock;
};

// B1 protocols: 0 is 64 kbit/s with HDLC framing, 1 is 64 kbit/s
// transparent.
inline constexpr uint16_t kB1Hdlc64 = 0;
inline constexpr uint16_t kB1Transparent64 = 1;

// What the kernel debugger is told while the object lives.
class DebugLines {
 public:
  DebugLines() {
    platform::SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~DebugLines() { platform::SetDbgPrintSink({}); }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A transparent B channel never falls silent: the receiver hears the line's
// idle code until the data comes, and the sender's last byte repeated after
// it. Where the data starts in what arrived (searched in the first
// kilobytes), or npos.
inline size_t StartOfData(const std::vector<uint8_t>& received, const std::vector<uint8_t>& sent) {
  constexpr size_t kProbe = 64;
  constexpr size_t kSearched = 4096;
  if (sent.size() < kProbe) return std::string::npos;
  const auto end = received.begin() + std::min(received.size(), kSearched + kProbe);
  const auto at = std::search(received.begin(), end, sent.begin(), sent.begin() + kProbe);
  return at == end ? std::string::npos : size_t(at - received.begin());
}

inline bool ArrivedWhole(const std::vector<uint8_t>& received, const std::vector<uint8_t>& sent, uint16_t b1) {
  if (b1 == kB1Hdlc64) return received.size() == sent.size();
  const size_t start = StartOfData(received, sent);
  return start != std::string::npos && received.size() - start >= sent.size();
}

// The node pools behind queues and maps keep every block they take: grown
// first beyond what a cycle holds at once, the heap shows only what the
// cycles leave.
inline void GrowNodePools(size_t nodes) {
  Queue queue;
  OrderedMap map;
  for (size_t i = 0; i < nodes; ++i) {
    ASSERT_TRUE(queue.PushBack(&queue));
    ASSERT_TRUE(map.Insert(i + 1, &map));
  }
}

// A transparent line never falls silent: blocks of the idle line may still
// come in while the calls clear. The call-level messages of a clearing.
inline std::vector<uint16_t> CallLevel(std::vector<uint16_t> seen, uint16_t b1) {
  if (b1 == kB1Transparent64) seen.erase(std::remove(seen.begin(), seen.end(), kDataB3Ind), seen.end());
  return seen;
}

class LoopbackDataB3Test : public DataB3Test {
 protected:
  // Applies a block with one loopback adapter of the row.
  void Build(size_t row = kModelRowLoopbackBri) {
    BuildFrom(LoopbackBlocks::LoopbackBlock(row));
    if (HasFatalFailure()) return;
    ASSERT_NE(user_->CapiNumber(), 0u);
    ASSERT_NE(network_->CapiNumber(), 0u);
  }
  // Applies `block`, which holds one loopback adapter, and takes its lines.
  void BuildFrom(const Bytes& block) {
    factories_.Set({kModelRowLoopbackBri, kModelRowLoopbackPri}, LoopbackAdapterFactory);
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) adapter_ = adapter;
    }
    ASSERT_NE(adapter_, nullptr);
    user_ = adapter_->Line(0);
    network_ = adapter_->Line(1);
  }

  // A loopback B channel answers its activation after 20 ms of the clock.
  void Settle() override { AdvanceClockAndRun(LoopbackBChannel::kConnectMs); }

  static DataEndpoint Endpoint(Application20* app, std::vector<uint8_t> data, uint16_t flags, uint32_t seed) {
    return DataEndpoint(app, std::move(data), flags, seed, 64, kMaxLength, kWindow);
  }

  // One tick of the adapter's clock per step; the line always moves.
  static void Exchange(DataEndpoint& a, DataEndpoint& b, uint16_t b1) {
    DataB3Test::Exchange(
        a, b,
        [] {
          AdvanceClockAndRun(20);
          return false;
        },
        [&] { return ArrivedWhole(b.Received(), a.Data(), b1) && ArrivedWhole(a.Received(), b.Data(), b1); },
        20000);
  }

  // What one side heard carries what the other side sent, unchanged and in
  // order: frame for frame with HDLC framing; with transparent framing as one
  // stream in blocks of the registered length, between the idle code of
  // the line (or of an empty slot) and the sender's last byte repeated.
  static void ExpectCarried(const DataEndpoint& to, const DataEndpoint& from, uint16_t b1, uint8_t silence) {
    const std::vector<uint8_t>& heard = to.Received();
    const std::vector<uint8_t>& sent = from.Data();
    if (b1 == kB1Hdlc64) {
      EXPECT_TRUE(heard == sent);
      EXPECT_EQ(to.ReceivedBlocks(), from.Blocks());
      return;
    }
    const size_t start = StartOfData(heard, sent);
    ASSERT_NE(start, std::string::npos) << "the data never started";
    ASSERT_GE(heard.size() - start, sent.size());
    for (size_t i = 0; i < start; ++i)
      ASSERT_TRUE(heard[i] == testing_support::kIdleByte || heard[i] == silence) << "idle byte " << i;
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), heard.begin() + ptrdiff_t(start)));
    for (size_t i = start + sent.size(); i < heard.size(); ++i) ASSERT_EQ(heard[i], sent.back()) << "byte " << i;
    for (uint16_t length : to.ReceivedBlocks()) ASSERT_EQ(length, kMaxLength);
  }

  LoopbackAdapter* adapter_ = nullptr;
  LoopbackCtrl* user_ = nullptr;
  LoopbackCtrl* network_ = nullptr;
};

}  // namespace morvane::capitest
