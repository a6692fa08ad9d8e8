// ctest-labels: busaccess platform
// The bus layer on its own: the accessors and DMA calls with and without a
// back end, the deferred call of a service routine, and the simulated USB
// device as the bus driver answers URBs sent straight to it (refusals,
// isochronous scheduling, abort order, halt and reset, unplug, completions
// at dispatch level on the bus thread).
#include "platform/bus_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/irql.h"

namespace platform::sim {
namespace {

TEST(BusWithoutBackEndTest, PortsReadAllOnesAndNoDmaMemoryIsGiven) {
  ASSERT_EQ(CurrentBusBackend(), nullptr);
  EXPECT_EQ(READ_PORT_UCHAR(0xD000), 0xFF);
  EXPECT_EQ(READ_PORT_USHORT(0xD000), 0xFFFF);
  EXPECT_EQ(READ_PORT_ULONG(0xD000), 0xFFFFFFFFu);
  uint32_t plain = 0x11223344;
  WRITE_REGISTER_ULONG(&plain, 0x55667788);
  EXPECT_EQ(READ_REGISTER_ULONG(&plain), 0x55667788u);  // memory no back end claims
  EXPECT_EQ(MmAllocateContiguousMemory(4096, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(MmGetPhysicalAddress(&plain), 0u);
}

// Outside a delivery the deferred call runs at once at dispatch level;
// inside one it runs after the service routine, once however often asked.
TEST(BusWithoutBackEndTest, DeferredCallsOfServiceRoutinesRunAfterThemOnce) {
  static std::vector<int> order;
  static KIRQL dpcLevel;
  order.clear();
  RequestInterruptDpc([](void*) { dpcLevel = KeGetCurrentIrql(); order.push_back(2); }, nullptr);
  EXPECT_EQ(dpcLevel, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  order.clear();
  SetInterruptDelivery([](uint32_t) {
    const KIRQL old = KeRaiseIrql(5);
    for (int i = 0; i < 3; ++i) RequestInterruptDpc([](void*) { order.push_back(2); }, nullptr);
    order.push_back(1);
    KeLowerIrql(old);
    return true;
  });
  EXPECT_TRUE(DeliverInterrupt(7));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  SetInterruptDelivery(nullptr);
  EXPECT_FALSE(DeliverInterrupt(7));
}

class CountingModel : public PciModel {
 public:
  uint32_t ReadBar(unsigned, uint32_t offset, unsigned) override { return offset; }
  void WriteBar(unsigned, uint32_t, unsigned, uint32_t) override { ++writes; }
  int writes = 0;
};

// A window access that runs past the window's end is no register access:
// it reads all ones and writes nothing.
TEST(SimPciTest, AccessesPastAWindowEndReachNoRegister) {
  TestClock::Install(0);
  {
    SimBus bus;
    CountingModel model;
    SimPciFunction* f = bus.AddPciFunction({0x1234, 0x5678, 0, 0, 0x020000, 1}, {BarLayout{false, 64}}, &model);
    auto* window = static_cast<uint8_t*>(MmMapIoSpace(f->BarBase(0), 64));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<uint32_t*>(window + 60)), 60u);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<uint32_t*>(window + 62)), 0xFFFFFFFFu);
    WRITE_REGISTER_ULONG(reinterpret_cast<uint32_t*>(window + 62), 1);
    EXPECT_EQ(model.writes, 0);
    WRITE_REGISTER_UCHAR(window + 63, 1);
    EXPECT_EQ(model.writes, 1);
  }
  TestClock::Uninstall();
}

// URBs sent straight to a simulated device, as a function driver's lower
// device receives them.
class SimUsbTest : public ::testing::Test {
 protected:
  struct Sent {
    IRP* irp = nullptr;
    std::vector<uint8_t> urb;
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    KIRQL level = 0;
    std::thread::id thread;
    int order = 0;
    // Runs in the completion routine, on the bus's thread.
    std::function<void(Sent&)> onDone;
    URB* Urb() { return reinterpret_cast<URB*>(urb.data()); }
  };

  void SetUp() override {
    TestClock::Install(0);
    bus_ = std::make_unique<SimBus>();
    usb_ = bus_->AddUsbDevice(&model_);
    // Configured, interface 0 setting 0 with its six pipes.
    config_ = model_.ConfigurationDescriptor();
    Sent& select = Send(SelectConfigurationSize(1, 6), URB_FUNCTION_SELECT_CONFIGURATION, [&](URB* urb) {
      urb->UrbSelectConfiguration.ConfigurationDescriptor =
          reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
      USBD_INTERFACE_INFORMATION* info = urb->UrbSelectConfiguration.Interface();
      info->Length = uint16_t(InterfaceInformationSize(6));
      info->NumberOfPipes = 6;
    });
    bus_->Settle();
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION* info = select.Urb()->UrbSelectConfiguration.Interface();
    for (uint32_t i = 0; i < info->NumberOfPipes; ++i) pipes_[info->Pipes()[i].EndpointAddress] = info->Pipes()[i].PipeHandle;
  }
  void TearDown() override {
    bus_->Settle();
    for (auto& sent : sent_) {
      EXPECT_TRUE(sent->done.load()) << "an URB never came back";
      IoFreeIrp(sent->irp);
    }
    bus_.reset();
    TestClock::Uninstall();
  }

  template <typename Fill>
  Sent& Send(uint32_t length, uint16_t function, Fill fill, std::function<void(Sent&)> onDone = {}) {
    auto sent = std::make_unique<Sent>();
    sent->onDone = std::move(onDone);
    sent->urb.assign(length, 0);
    URB* urb = sent->Urb();
    urb->UrbHeader.Length = uint16_t(length);
    urb->UrbHeader.Function = function;
    fill(urb);
    sent->irp = IoAllocateIrp(2);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(sent->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(
        sent->irp,
        [](DEVICE_OBJECT*, IRP* irp, void* context) {
          auto* record = static_cast<Sent*>(context);
          record->status = irp->IoStatus.Status;
          record->level = KeGetCurrentIrql();
          record->thread = std::this_thread::get_id();
          record->order = ++Completions();
          if (record->onDone) record->onDone(*record);
          record->done = true;
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        sent.get(), true, true, true);
    Sent& record = *sent;
    {
      std::lock_guard<std::mutex> lock(sentMutex_);
      sent_.push_back(std::move(sent));
    }
    IoCallDriver(usb_->Pdo(), record.irp);
    return record;
  }
  Sent& Transfer(uint8_t endpoint, uint32_t length) {
    return Send(sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, [&](URB* urb) {
      urb->UrbBulkOrInterruptTransfer.PipeHandle = pipes_[endpoint];
      urb->UrbBulkOrInterruptTransfer.TransferBuffer = sent_data_.data();
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
    });
  }
  Sent& Iso(uint8_t endpoint, uint32_t startFrame, uint32_t flags, uint32_t packets = 2,
            std::function<void(Sent&)> onDone = {}) {
    return Send(
        IsochTransferSize(packets), URB_FUNCTION_ISOCH_TRANSFER,
        [&](URB* urb) {
      URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
      t.PipeHandle = pipes_[endpoint];
      t.TransferFlags = flags;
      t.TransferBuffer = sent_data_.data();
      t.TransferBufferLength = 40 * packets;
      t.StartFrame = startFrame;
      t.NumberOfPackets = packets;
      for (uint32_t i = 0; i < packets; ++i) t.IsoPacket()[i] = {40 * i, 4, 0};
        },
        std::move(onDone));
  }
  Sent& PipeRequest(uint16_t function, uint8_t endpoint) {
    return Send(sizeof(URB_PIPE_REQUEST), function,
                [&](URB* urb) { urb->UrbPipeRequest.PipeHandle = pipes_[endpoint]; });
  }
  static int& Completions() {
    static int count = 0;
    return count;
  }

  LoopUsbModel model_;
  std::unique_ptr<SimBus> bus_;
  SimUsbDevice* usb_ = nullptr;
  std::vector<uint8_t> config_;
  std::vector<uint8_t> sent_data_ = std::vector<uint8_t>(4096, 0x33);
  std::map<uint8_t, void*> pipes_;
  std::mutex sentMutex_;  // completion routines send too
  std::vector<std::unique_ptr<Sent>> sent_;
};

TEST_F(SimUsbTest, RefusedUrbsComeBackWithTheirReasons) {
  struct Case {
    const char* name;
    std::function<Sent&()> send;
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  const Case cases[] = {
      {"unknown function", [&]() -> Sent& { return Send(40, 0x0030, [](URB*) {}); }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_URB_FUNCTION},
      {"unknown pipe", [&]() -> Sent& { return PipeRequest(URB_FUNCTION_ABORT_PIPE, 0x77); }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PIPE_HANDLE},
      {"bulk on an isochronous pipe", [&]() -> Sent& { return Transfer(0x02, 4); }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PIPE_HANDLE},
      {"a start frame already gone", [&]() -> Sent& { return Iso(0x02, 0, 0); }, STATUS_UNSUCCESSFUL,
       USBD_STATUS_BAD_START_FRAME},
      {"no packets", [&]() -> Sent& { return Iso(0x02, 10, 0, 0); }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER},
      {"a setting the device lacks",
       [&]() -> Sent& {
         return Send(SelectInterfaceSize(0), URB_FUNCTION_SELECT_INTERFACE, [&](URB* urb) {
           urb->UrbSelectInterface.ConfigurationHandle = sent_[0]->Urb()->UrbSelectConfiguration.ConfigurationHandle;
           urb->UrbSelectInterface.Interface.AlternateSetting = 5;
           urb->UrbSelectInterface.Interface.Length = uint16_t(InterfaceInformationSize(0));
         });
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent& sent = c.send();
    bus_->Settle();
    ASSERT_TRUE(sent.done.load());
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.Urb()->UrbHeader.Status, c.usbd);
  }
}

// Every URB completes on the bus's own thread at dispatch level;
// isochronous transfers complete when their last frame has passed, an ASAP
// one right behind what the endpoint has scheduled.
TEST_F(SimUsbTest, IsochronousTransfersKeepTheFrameRhythm) {
  Sent& first = Iso(0x02, 5, 0, 2);
  Sent& next = Iso(0x02, 0, USBD_START_ISO_TRANSFER_ASAP, 2);
  bus_->Settle();
  EXPECT_EQ(next.Urb()->UrbIsochronousTransfer.StartFrame, 7u);
  TestClock::AdvanceMs(6);
  bus_->Settle();
  EXPECT_FALSE(first.done.load());
  TestClock::AdvanceMs(1);
  bus_->Settle();
  EXPECT_TRUE(first.done.load());
  EXPECT_FALSE(next.done.load());
  TestClock::AdvanceMs(2);
  bus_->Settle();
  EXPECT_TRUE(next.done.load());
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.level, DISPATCH_LEVEL);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.thread, next.thread);
}

// A stream fed from its completion routines, two transfers in flight, as a
// driver feeds one: while the bus keeps pace every transfer lands right
// behind the one before. When the host was descheduled and the bus finds
// many frames due at once, it runs them one after the other, each with its
// completions, and the frame counter the device sees moves by those frames:
// the stream goes on without a gap instead of restarting behind the clock.
TEST_F(SimUsbTest, ABusBehindTheClockRunsEveryDueFrameInOrderWithItsCompletions) {
  struct Completed {
    uint32_t start;
    uint32_t busFrame;
  };
  std::vector<Completed> completed;  // on the bus's thread, read once settled
  std::function<void(Sent&)> again = [&](Sent& done) {
    if (done.status != STATUS_SUCCESS) return;
    completed.push_back({done.Urb()->UrbIsochronousTransfer.StartFrame, bus_->CurrentFrame()});
    Iso(0x02, 0, USBD_START_ISO_TRANSFER_ASAP, 2, again);
  };
  Iso(0x02, 0, USBD_START_ISO_TRANSFER_ASAP, 2, again);
  Iso(0x02, 0, USBD_START_ISO_TRANSFER_ASAP, 2, again);
  bus_->Settle();
  for (int ms = 0; ms < 12; ++ms) {
    TestClock::AdvanceMs(1);
    bus_->Settle();
  }
  const size_t onTime = completed.size();
  ASSERT_GE(onTime, 4u);
  TestClock::AdvanceMs(40);  // a host 40 ms late
  bus_->Settle();
  ASSERT_EQ(completed.size(), onTime + 20) << "one transfer for every two frames that were due";
  for (size_t i = 0; i < completed.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(completed[i].start, completed[i - 1].start + 2) << "right behind the transfer before";
    }
    EXPECT_EQ(completed[i].busFrame, completed[i].start + 2) << "the counter at the frame after the transfer's";
  }
  EXPECT_EQ(bus_->CurrentFrame(), 52u) << "caught up with the clock";
  usb_->Unplug();  // ends the stream
  bus_->Settle();
}

// An abort cancels what waits on the pipe before it completes itself; a
// halted pipe refuses transfers until it is reset; an unplugged device
// fails what waits and whatever comes.
TEST_F(SimUsbTest, AbortHaltResetAndUnplug) {
  Sent& a = Transfer(0x81, 64);
  Sent& b = Transfer(0x81, 64);
  Sent& abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, 0x81);
  bus_->Settle();
  EXPECT_EQ(a.status, STATUS_CANCELLED);
  EXPECT_EQ(a.Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_LT(a.order, b.order);
  EXPECT_LT(b.order, abort.order);
  EXPECT_EQ(abort.status, STATUS_SUCCESS);

  usb_->Stall(0x01);
  Sent& halted = Transfer(0x01, 4);
  bus_->Settle();
  EXPECT_EQ(halted.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(halted.Urb()->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
  PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0x01);
  Sent& again = Transfer(0x01, 4);
  bus_->Settle();
  EXPECT_EQ(again.status, STATUS_SUCCESS);

  Sent& waiting = Transfer(0x83, 16);
  bus_->Settle();
  usb_->Unplug();
  Sent& late = Transfer(0x01, 4);
  bus_->Settle();
  EXPECT_EQ(waiting.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
}

}  // namespace
}  // namespace platform::sim
