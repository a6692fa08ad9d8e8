// ctest-labels: capi11 device
// CAPI 1.1 applications through the control device: IOCTL_CAPI11_REGISTER
// reaches Register11 once the layer is installed; a DATA_B3_IND reaches a
// socket client with its data behind it and a kernel client by the 64-bit
// address at offset 19 (the Data32 at 12 is zero), both without the host's
// addresses; and a DATA_B3_REQ whose Data32 the client left 0 reaches the
// NCCI with the address of the device's copy of the data at offset 19.
#include "morvane/system/ioctlnt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "morvane/capi/applic11.h"
#include "morvane/orlune/driver.h"
#include "platform/thread.h"
#include "tests/capi/capi_env.h"

namespace morvane {
namespace {

using namespace capitest;
using platform::FILE_OBJECT;
using platform::IRP;
using platform::NTSTATUS;

// Drives the control device with hand-built IRPs on one open file object and checks what the
// completions and output buffers show. Requests go through the fixture's Send, which builds the
// IRP, ties it to a Sent record and lets queued work run before it returns. Register has to
// precede AddNcci and QueueIndication, because both dereference App(), which finds the application
// through the handle's record. The installed registration and the request handlers outlive a
// fixture, so its destructor resets them.
constexpr const char kLink[] = "\\DosDevices\\CAPI11TEST";

// Work items and the worker can each give the other something to do, hence alternating passes. The
// count is fixed at three, so a longer chain would be left unfinished.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    platform::FlushWorkItems();
    RunWorkerUntilIdle();
  }
}

// Owns the IRP. The IRP keeps pointers to this record and usually to its output bytes, so the
// record must not move while a request is pending; Send therefore hands it out by unique_ptr.
struct Sent {
  IRP* irp = nullptr;
  Bytes output;
  int calls = 0;
  NTSTATUS status = 0;
  uint64_t information = 0;
  // A request that never completed is cancelled and settled first, so that RecordDone still finds
  // this record alive; only then is the IRP freed.
  ~Sent() {
    if (irp && calls == 0) {
      platform::IoCancelIrp(irp);
      Settle();
    }
    platform::IoFreeIrp(irp);
  }
  // Takes only the bytes the completion reported; information must not exceed the size of output.
  Bytes Output() const { return Bytes(output.begin(), output.begin() + ptrdiff_t(information)); }
};

void RecordDone(IRP* irp, void* context) {
  auto* sent = static_cast<Sent*>(context);
  sent->status = irp->IoStatus.Status;
  sent->information = irp->IoStatus.Information;
  // Counted rather than flagged, so a test can tell one completion from two, and 0 means still
  // pending.
  ++sent->calls;
}

class Capi11DeviceTest : public CapiRuntime {
 protected:
  Capi11DeviceTest() {
    for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
    InstallCapi11Registration();
    device_ = CreateCapiControlDevice(&driver_, "CAPI11TEST");
    EXPECT_EQ(platform::IoOpenDevice(kLink, &file_), platform::STATUS_SUCCESS);
    Send(platform::IRP_MJ_CREATE);
  }
  // The NCCI and PLCI leave the application's maps before their references are dropped, and all of
  // that happens while the file is still open, since App() looks the application up by file.
  ~Capi11DeviceTest() override {
    if (ncci_ && App()) App()->RemoveNcci(ncci_.get());
    if (plci_ && App()) App()->RemoveConnection(plci_.get());
    ncci_.Reset();
    plci_.Reset();
    Send(platform::IRP_MJ_CLEANUP);
    Send(platform::IRP_MJ_CLOSE);
    platform::IoCloseFileObject(file_);
    Settle();
    SetCapi11Registration(nullptr);
    // Drops the handler a test installed, which would otherwise stay in place for the next test.
    Capi11RequestHandlers() = Capi11Handlers();
    if (device_) device_->Release();
  }

  // The returned record may still be pending (calls is 0). With kernelBuffer set, input is ignored
  // and output is not written.
  std::unique_ptr<Sent> Send(uint8_t major, uint32_t code = 0, const Bytes& input = {}, uint32_t outputLength = 0,
                             uint8_t* kernelBuffer = nullptr) {
    auto sent = std::make_unique<Sent>();
    // The 0xEE fill makes bytes the device never wrote stand out from zeros.
    sent->output.assign(outputLength, 0xEE);
    if (kernelBuffer) {
      sent->irp = platform::IoBuildHandleRequest(file_, major, code, kernelBuffer, outputLength, nullptr,
                                                 outputLength);
      // Has to be set before the IRP is sent, on the next stack location, which is the one the
      // called driver sees.
      platform::IoGetNextIrpStackLocation(sent->irp)->Parameters.DeviceIoControl.Type3InputBuffer = kernelBuffer;
    } else {
      sent->irp = platform::IoBuildHandleRequest(file_, major, code, input.data(), uint32_t(input.size()),
                                                 sent->output.data(), outputLength);
    }
    // Set before the call because the IRP may complete inside it.
    sent->irp->CompletionRoutine = RecordDone;
    sent->irp->CompletionContext = sent.get();
    platform::IoCallHandleDevice(file_, sent->irp);
    Settle();
    return sent;
  }

  Application11* App() const {
    ApplicationHandle* record = CapiControlDevice::FindHandle(file_);
    return record ? dynamic_cast<Application11*>(record->GetApplication()) : nullptr;
  }

  // The reply is two dwords, Info at 0 and the application's number at 4, of which the low 16 bits
  // are returned.
  uint16_t Register() {
    auto sent = Send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI11_REGISTER,
                     Join({Le16(100), Le16(2), Le16(7), Le16(2048)}), 8);
    EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
    EXPECT_EQ(sent->information, 8u);
    EXPECT_EQ(U32(sent->output.data()), 0u) << "Info";
    return uint16_t(U32(sent->output.data() + 4));
  }

  // An NCCI 0x0101 of PLCI 0x0001 in the application's maps.
  void AddNcci() {
    ContextFrame frame;
    PushContextApplication(&frame, App());
    plci_ = new (MORVANE_HERE) TestPlci(line1, nullptr);
    plci_->SetAddress(0x0001);
    App()->AddConnection(plci_.get());
    ncci_ = new (MORVANE_HERE) TestNcci(plci_.get(), 0x0101);
    App()->AddNcci(ncci_.get());
    PopContext(&frame);
  }

  // A DATA_B3_IND as NCCI11 queues it: "wwdbwp" with the data's address.
  void QueueIndication(const Bytes& data) {
    // After the 8-byte header the fields lie at 8, 10, 12, 16, 17 and 19, so the message is 19 + 8
    // = 27 bytes. Only the address is queued: data must outlive the fetch.
    App()->QueueMessage(nullptr, 0x0286, "wwdbwp", 0x0101, uint16_t(data.size()), 0, 0x21, 0,
                        uint64_t(uintptr_t(data.data())));
  }

  platform::DRIVER_OBJECT driver_;
  CapiControlDevice* device_ = nullptr;
  FILE_OBJECT* file_ = nullptr;
  RefPtr<TestPlci> plci_;
  RefPtr<TestNcci> ncci_;
};

TEST_F(Capi11DeviceTest, RegistersACapi11Application) {
  EXPECT_NE(Register(), 0);
  ASSERT_NE(App(), nullptr);
  auto refused = Send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI11_REGISTER,
                      Join({Le16(1), Le16(2), Le16(7), Le16(2048)}), 8);
  EXPECT_NE(U32(refused->output.data()), 0u) << "a handle registers once";
}

TEST_F(Capi11DeviceTest, DataB3IndicationReachesASocketClientWithItsDataBehind) {
  Register();
  ASSERT_NE(App(), nullptr);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  QueueIndication(data);
  auto got = Send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_GET_MESSAGE, Le32(0), 256);
  ASSERT_EQ(got->status, platform::STATUS_SUCCESS);
  const Bytes out = got->Output();
  ASSERT_EQ(out.size(), 27u + data.size());
  EXPECT_EQ(U16(out.data() + 4), 0x0286);
  EXPECT_EQ(U16(out.data() + 10), data.size());
  EXPECT_EQ(out[16], 0x21);
  EXPECT_EQ(Bytes(out.begin() + 27, out.end()), data);
  EXPECT_EQ(U32(out.data() + 12), 0u);
  EXPECT_EQ(U32(out.data() + 19), 0u) << "the host's address never shows";
  EXPECT_EQ(U32(out.data() + 23), 0u);
}

TEST_F(Capi11DeviceTest, DataB3IndicationReachesAKernelClientByTheAddressAtOffset19) {
  Register();
  ASSERT_NE(App(), nullptr);
  const Bytes data = {9, 8, 7};
  QueueIndication(data);
  // Room for two 64-bit addresses, the message's at 0 and the data's at 8, each read below as a
  // low and a high dword.
  uint8_t buffer[16] = {};
  auto got = Send(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_CAPI_KERNEL_GET_MESSAGE, {}, sizeof buffer,
                  buffer);
  ASSERT_EQ(got->calls, 1);
  ASSERT_EQ(got->status, platform::STATUS_SUCCESS);
  const auto* message = reinterpret_cast<const uint8_t*>(uintptr_t(U32(buffer) | uint64_t(U32(buffer + 4)) << 32));
  const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(U32(buffer + 8) | uint64_t(U32(buffer + 12)) << 32));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(U16(message + 4), 0x0286);
  EXPECT_EQ(bytes, data.data()) << "the data where NCCI11 keeps them";
}

// The socket client sends Data32 = 0 and the data behind the message; the
// NCCI must find the device's copy at offset 19.
TEST_F(Capi11DeviceTest, DataB3RequestCarriesTheDevicesAddressOfTheData) {
  const uint16_t applId = Register();
  ASSERT_NE(App(), nullptr);
  AddNcci();
  // Static so that the lambda can reach them without a capture; cleared because they survive a
  // repeated run.
  static Bytes seen;
  static Bytes seenData;
  seen.clear();
  seenData.clear();
  Capi11RequestHandlers().dataB3Req = [](ConnectionID*, const CapiMessage& m) {
    seen.assign(m.Data(), m.End());
    const auto* at = reinterpret_cast<const uint8_t*>(uintptr_t(U32(m.Data() + 19) | uint64_t(U32(m.Data() + 23)) << 32));
    // A zero address leaves seenData empty, so the test fails on the comparison instead of
    // crashing here.
    if (at) seenData.assign(at, at + U16(m.Data() + 10));
  };
  const Bytes data = {0xA1, 0xA2, 0xA3, 0xA4};
  // NCCI, length, Data32 0, number, flags: the 19 bytes a client sends.
  const Bytes request = CapiMsg(applId, 0x0086, 3, Join({Le16(0x0101), Le16(4), Le32(0), Bytes{0x42}, Le16(0)}));
  auto put = Send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE, Join({Le32(0), request, data}), 4);
  ASSERT_EQ(put->status, platform::STATUS_SUCCESS);
  EXPECT_EQ(U32(put->output.data()), 0u);
  // The client's 19 bytes plus the 8-byte address.
  ASSERT_EQ(seen.size(), 27u);
  EXPECT_EQ(U32(seen.data() + 12), 0u);
  EXPECT_EQ(seenData, data);
}

}  // namespace
}  // namespace morvane
