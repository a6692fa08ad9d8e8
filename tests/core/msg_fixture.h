// Test fixture of the message, packet, context and timer-event tests: the
// driver runtime on the settable clock (by default without the worker
// thread, so the test runs the worker's passes itself and interleavings are
// exact), the kernel debugger's output and breaks captured, the trace ring
// readable as records, and at the end a check that nothing was left behind.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/debug.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing_support {

struct TraceEntry {
  uint16_t type;
  std::vector<uint8_t> payload;

  std::string Text() const {
    std::string text(payload.begin(), payload.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // Binary records: the 32-bit id in front of the bytes.
  uint32_t Id() const {
    uint32_t id = 0;
    if (payload.size() >= 4) std::memcpy(&id, payload.data(), 4);
    return id;
  }
  std::vector<uint8_t> Body() const {
    return payload.size() < 4 ? std::vector<uint8_t>{} : std::vector<uint8_t>(payload.begin() + 4, payload.end());
  }
};

inline uint32_t LowId(const void* object) { return uint32_t(reinterpret_cast<uintptr_t>(object)); }

// The driver's own formatting, for expected texts that hold pointers.
template <typename... Args>
std::string Formatted(const char* format, Args... args) {
  char buffer[kTraceTextSize];
  FormatString(buffer, format, args...);
  return buffer;
}

class DriverRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(debugMutex_);
      debugLines_.emplace_back(line);
    });
    platform::SetBreakHandler([this] { ++breaks_; });
    RuntimeOptions options;
    options.startWorker = WithWorkerThread();
    runtime_.emplace(options);
    SetTraceFlags(0);
    Records();  // whatever start-up wrote
  }

  void TearDown() override {
    RunWorkerUntilIdle();
    EXPECT_EQ(MsgTarget::LiveTargets(), 0) << "message targets leaked";
    EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u) << "map nodes leaked";
    SetTraceFlags(0);
    // The container pools live in the driver heap, which goes with the
    // runtime: the next test's heap must not see them.
    OrderedMap::ReleasePool();
    Queue::ReleasePool();
    EXPECT_EQ(LocalHeap.CurUse(), 0u) << "heap blocks leaked";
    runtime_.reset();
    platform::SetBreakHandler({});
    platform::SetDbgPrintSink({});
  }

  virtual bool WithWorkerThread() const { return false; }

  // Everything written to the ring since the last call.
  static std::vector<TraceEntry> Records() {
    std::vector<uint8_t> stream;
    uint8_t block[4096];
    while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
    TraceRecordReader reader(stream.data(), stream.size());
    std::vector<TraceEntry> records;
    TraceRecordView view;
    while (reader.Next(&view)) {
      records.push_back({view.header.type, std::vector<uint8_t>(view.payload, view.payload + view.header.length)});
    }
    EXPECT_EQ(reader.Remaining(), 0u);
    return records;
  }

  static std::vector<TraceEntry> OfType(const std::vector<TraceEntry>& records, uint16_t type) {
    std::vector<TraceEntry> out;
    for (const TraceEntry& r : records) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> DebugLines() {
    std::lock_guard<std::mutex> lock(debugMutex_);
    return debugLines_;
  }
  void ClearDebug() {
    std::lock_guard<std::mutex> lock(debugMutex_);
    debugLines_.clear();
    breaks_ = 0;
  }

  std::optional<ScopedDriverRuntime> runtime_;
  std::mutex debugMutex_;
  std::vector<std::string> debugLines_;
  int breaks_ = 0;
};

// A MsgTarget that records what it receives and the packets it is told of.
struct Delivery {
  const MsgTarget* target;
  const MsgTarget* sender;
  uint16_t code;
  int32_t parameter;
  const Packet* packet;
};

class Recorder : public MsgTarget {
 public:
  Recorder(std::vector<Delivery>* log, const char* name = "Recorder", uint16_t traceType = 0,
           uint16_t traceLimit = 0)
      : MsgTarget(name, traceType, traceLimit), log_(log) {}

  void MessageProc(Message* message) override {
    if (log_) log_->push_back({this, message->sender, message->code, message->parameter, message->packet});
    if (onMessage) onMessage(message);
  }
  void OnPacketReleased(Packet* packet) override {
    released.push_back(packet);
    if (onReleased) onReleased(packet);
  }

  std::function<void(Message*)> onMessage;
  std::function<void(Packet*)> onReleased;
  std::vector<const Packet*> released;

 private:
  std::vector<Delivery>* log_;
};

inline RefPtr<Recorder> NewRecorder(std::vector<Delivery>* log, const char* name = "Recorder",
                                    uint16_t traceType = 0, uint16_t traceLimit = 0) {
  return RefPtr<Recorder>(new (MORVANE_HERE) Recorder(log, name, traceType, traceLimit));
}

}  // namespace morvane::testing_support
