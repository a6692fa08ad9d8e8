// ctest-labels: tracer
// The acquisition thread against a scripted ring: what it reads reaches the
// store once and in order, also when the stop comes while the ring still
// holds data; an empty ring makes it sleep, not spin, and a stop wakes it;
// the GUI side never waits for a read in progress.
#include <gtest/gtest.h>

#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tracer/trace_stream.h"
#include "tracer/acquisition.h"
#include "tracer/capturestore.h"
#include "tracer/tracedevice.h"

namespace tracer {
namespace {

using testing::Bytes;

// A ring that hands out queued pieces, one per read, and can hold a read
// until released.
class ScriptedRing : public TraceSource {
 public:
  uint32_t ReadTrace(void* buffer, uint32_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    inRead_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdReads_; });
    inRead_ = false;
    if (pieces_.empty()) return 0;
    Bytes piece = std::move(pieces_.front());
    pieces_.pop_front();
    const uint32_t n = std::min<uint32_t>(length, uint32_t(piece.size()));
    std::memcpy(buffer, piece.data(), n);
    return n;
  }
  uint32_t EnableTrace(bool on) override {
    std::lock_guard<std::mutex> hold(mutex_);
    levels_.push_back(on);
    return 0;
  }
  void Queue(const Bytes& stream, size_t piece) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (size_t at = 0; at < stream.size(); at += piece)
      pieces_.emplace_back(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + piece)));
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdReads_ = hold;
    changed_.notify_all();
  }
  bool InRead() {
    std::lock_guard<std::mutex> hold(mutex_);
    return inRead_;
  }
  int Reads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reads_;
  }
  std::vector<bool> Levels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return levels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> pieces_;
  std::vector<bool> levels_;
  int reads_ = 0;
  bool holdReads_ = false;
  bool inRead_ = false;
};

Bytes Stream(size_t records) {
  Bytes stream;
  for (uint32_t i = 0; i < records; ++i) testing::AppendText(stream, i, "record " + std::to_string(i) + std::string(i % 50, '.'));
  return stream;
}

std::vector<Bytes> Stored(const CaptureStore& store) {
  std::vector<Bytes> records;
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* r = store.GetRecord(n);
    records.emplace_back(r, r + 8 + (r[2] | r[3] << 8));
  }
  return records;
}

class AcquisitionTest : public ::testing::Test {
 protected:
  wxInitializer toolkit_;
};

TEST_F(AcquisitionTest, StoppingWhileTheRingIsBusyKeepsEveryRecordOnce) {
  const Bytes stream = Stream(5000);
  ScriptedRing ring;
  CaptureStore store;
  std::atomic<int> wakes{0};
  TraceAcquisition acquisition(ring, store, [&] { ++wakes; });
  // Pieces of odd sizes, so that records cross the block ends.
  ring.Queue(stream, 32768 - 77);
  acquisition.StartTracing();
  acquisition.StopTracing();  // at once: the thread still reads the ring empty
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
  EXPECT_GT(wakes.load(), 0);
  EXPECT_EQ(ring.Levels(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(acquisition.Running());
}

TEST_F(AcquisitionTest, BlocksDrainedWhileRunningAndAfterTheStopAreStoredInOrder) {
  const Bytes stream = Stream(3000);
  ScriptedRing ring;
  CaptureStore store;
  TraceAcquisition acquisition(ring, store);
  acquisition.StartTracing();
  const size_t half = stream.size() / 2 + 3;
  ring.Queue(Bytes(stream.begin(), stream.begin() + long(half)), 1000);
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] {
    acquisition.DrainBlocks();
    return store.GetCount() >= testing::SplitRecords(Bytes(stream.begin(), stream.begin() + long(half))).size();
  }));
  ring.Queue(Bytes(stream.begin() + long(half), stream.end()), 4096);
  acquisition.StopTracing();
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
}

// An empty ring: the thread reads once and waits; it does not read again
// until the wait ends, and a stop ends the wait (here the wait is an hour).
TEST_F(AcquisitionTest, AnEmptyRingSleepsAndAStopWakesIt) {
  ScriptedRing ring;
  CaptureStore store;
  TraceAcquisition acquisition(ring, store);
  EXPECT_EQ(TraceAcquisition::kIdleWaitMs, 100u);
  acquisition.SetIdleWait(3600 * 1000);
  acquisition.StartTracing();
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return ring.Reads() >= 1 && !ring.InRead(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ring.Reads(), 1) << "it sleeps after an empty read";
  acquisition.StopTracing();
  EXPECT_EQ(ring.Reads(), 2) << "woken by the stop, it reads once more and ends";
  EXPECT_EQ(store.GetCount(), 0u);
}

// The known fault: a read in progress must not hold the lock the GUI side
// needs to move blocks.
TEST_F(AcquisitionTest, DrainingDoesNotWaitForAReadInProgress) {
  const Bytes stream = Stream(10);
  ScriptedRing ring;
  CaptureStore store;
  TraceAcquisition acquisition(ring, store);
  ring.Queue(stream, stream.size());
  acquisition.StartTracing();
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return ring.Reads() >= 2; }));
  ring.Hold(true);
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return ring.InRead(); }));
  // The thread sits inside a read; draining must still get the first block.
  std::atomic<bool> drained{false};
  std::thread gui([&] {
    acquisition.DrainBlocks();
    drained = true;
  });
  EXPECT_TRUE(morvane::testing_support::WaitUntil([&] { return drained.load(); }));
  ring.Hold(false);
  gui.join();
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
  acquisition.StopTracing();
}

TEST_F(AcquisitionTest, WithoutADeviceTheThreadReadsNothingAndStops) {
  // No host serves this fresh state directory, so the device does not open.
  platform::SetStateDirectory(morvane::testing_support::ScratchDir());
  TraceDevice device;
  if (device.IsOpen()) GTEST_SKIP() << "a control device is being served here";
  EXPECT_EQ(device.GetStatus(), TraceDevice::kCapiNotInstalled);
  uint8_t buffer[16];
  std::memset(buffer, 0xAB, sizeof(buffer));
  EXPECT_EQ(device.Ioctl(0x80012050, nullptr, 0, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(buffer[0], 0) << "the output is zero-filled";
  EXPECT_EQ(device.GetControllerName(0), "");
  EXPECT_EQ(device.EnableTrace(true), 0u);
  CaptureStore store;
  TraceAcquisition acquisition(device, store);
  acquisition.StartTracing();
  acquisition.StopTracing();
  EXPECT_EQ(store.GetCount(), 0u);
}

}  // namespace
}  // namespace tracer
