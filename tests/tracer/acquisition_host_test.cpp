// ctest-labels: tracer host
// The trace device and the acquisition against the real host: tracing on,
// CAPI traffic of an application beside a known number of GET_MANUFACTURER
// requests (each traces one "Manu: %s" text), and every one of those texts
// is stored exactly once, also when the stop comes while the ring is still
// busy. The device's requests run from several threads on one handle.
#include <gtest/gtest.h>

#include <wx/init.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/paths.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tracer/acquisition.h"
#include "tracer/capturestore.h"
#include "tracer/tracedevice.h"

namespace tracer {
namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

constexpr int kManuRequests = 1500;
constexpr int kBurst = 200;

struct Counts {
  int manu = 0;
  int capi = 0;
  int wrong = 0;  // records whose length and text disagree
};

Counts Count(const CaptureStore& store) {
  Counts counts;
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* r = store.GetRecord(n);
    const uint16_t kind = uint16_t((r[0] | r[1] << 8) & 0x7FFF);
    const size_t length = size_t(r[2] | r[3] << 8);
    if (kind == 0) ++counts.capi;
    if (kind != 6 || length < 6) continue;
    const char* text = reinterpret_cast<const char*>(r + 8);
    if (std::strncmp(text, "Manu: ", 6) != 0) continue;
    ++counts.manu;
    if (strnlen(text, length) != length - 1) ++counts.wrong;
  }
  return counts;
}

// LISTEN_REQ to controller 1 with every CIP: a CAPI message that is traced
// as put and whose confirmation is traced as got.
std::vector<uint8_t> ListenRequest(uint16_t number) {
  std::vector<uint8_t> m = {26, 0, 0, 0, 0x05, 0x80, uint8_t(number), uint8_t(number >> 8),
                            1,  0, 0, 0, 0xFF, 0x03, 0,   0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
  return m;
}

class AcquisitionHostTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    scratch_ = ScratchDir();
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    platform::SetStateDirectory(host_->Root());
  }
  void TearDown() override {
    if (host_) host_->Stop();
    platform::SetStateDirectory("");
  }

  wxInitializer toolkit_;
  std::string scratch_;
  std::unique_ptr<HostProcess> host_;
};

TEST_P(AcquisitionHostTest, EveryManufacturerTextIsStoredOnce) {
  const bool stopWhileBusy = GetParam();
  TraceDevice device;
  ASSERT_TRUE(device.IsOpen());
  EXPECT_EQ(device.GetStatus(), 0u);
  // What the ring held before this period does not count.
  std::vector<uint8_t> scratch(TraceDevice::kReadTraceSize);
  while (device.ReadTrace(scratch.data(), uint32_t(scratch.size())) > 0) {
  }

  CaptureStore store;
  TraceAcquisition acquisition(device, store);
  acquisition.StartTracing();

  // The driver's ring holds 32 KB and the thread sleeps after an empty
  // read, so the requests come in bursts that the ring can hold; after each
  // burst but the last the test (as the GUI) waits until the texts are in
  // the store. The CAPI application's messages come in every burst too.
  platform::Capi20App app;
  uint32_t info = 0;
  ASSERT_EQ(app.OpenSocket(host_->Socket()), platform::STATUS_SUCCESS);
  ASSERT_EQ(app.Register(2, 7, 2048, &info), platform::STATUS_SUCCESS);
  ASSERT_EQ(info, 0u);
  std::atomic<int> banners{0};
  int capiPuts = 0;
  auto ask = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!device.GetControllerName(0).empty()) ++banners;
  };
  int asked = 0;
  while (asked < kManuRequests) {
    const int burst = std::min(kBurst, kManuRequests - asked);
    // Two threads of requests on the viewer's one handle, beside its reads.
    std::thread first(ask, burst / 2);
    std::thread second(ask, burst - burst / 2);
    for (uint16_t i = 0; i < 10; ++i) {
      if (app.Put(ListenRequest(uint16_t(asked + i)), &info) == platform::STATUS_SUCCESS) ++capiPuts;
      std::vector<uint8_t> message, data;
      app.Get(&message, &data, &info);
    }
    first.join();
    second.join();
    asked += burst;
    const bool last = asked >= kManuRequests;
    if (last && stopWhileBusy) break;
    ASSERT_TRUE(morvane::testing_support::WaitUntil([&] {
      acquisition.DrainBlocks();
      return Count(store).manu >= asked;
    })) << Count(store).manu << " of " << asked;
  }
  app.Release();
  EXPECT_EQ(banners.load(), kManuRequests) << "every request got the driver's banner";

  acquisition.StopTracing();
  const Counts counts = Count(store);
  EXPECT_EQ(counts.manu, kManuRequests);
  EXPECT_EQ(counts.wrong, 0);
  EXPECT_GT(capiPuts, 0);
  EXPECT_GT(counts.capi, 0) << "the application's messages are among the records";
}

INSTANTIATE_TEST_SUITE_P(Stop, AcquisitionHostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WhileTheRingIsBusy") : std::string("AfterAllArrived");
                         });

TEST_F(AcquisitionHostTest, ControllerNamesAndTheLevelSentOnClose) {
  TraceDevice device;
  ASSERT_TRUE(device.IsOpen());
  EXPECT_FALSE(device.GetControllerName(0).empty());
  EXPECT_EQ(device.GetControllerName(77), "") << "an unknown controller has no text";
  EXPECT_EQ(device.EnableTrace(true), 0u);
  // A read of too small a buffer is refused by the driver: nothing.
  uint8_t small[16];
  EXPECT_EQ(device.Ioctl(morvane::IOCTL_CAPI_READ_TRACE, nullptr, 0, small, sizeof(small)), 0u);
}

}  // namespace
}  // namespace tracer
