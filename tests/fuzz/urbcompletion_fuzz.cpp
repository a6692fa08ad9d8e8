// ctest-labels: busaccess device
// URB completions with random lengths and status on the five pipe kinds of
// a USB board: the bus says whatever it likes (transfer lengths beyond the
// buffer, isochronous packets longer than their slot, stalls, cancels, a
// vanished device) and the board drivers read and write meanwhile. Every
// unit a pipe hands out lies inside its slot; pipes halt and restart, and
// once the device is reported gone and the pipes are closed nothing of them
// is left in the driver's heap or on the bus.
//
// Byte 0 and 1 choose the packet lengths and packets per request; then
// operations {u8 op, u8 a, u16 b}: complete a held URB, read, write.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/queue.h"
#include "morvane/system/ntdevice.h"
#include "morvane/system/usbpipe.h"
#include "platform/bus_sim.h"
#include "platform/thread.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Bench {
  platform::DRIVER_OBJECT driver;
  platform::sim::LoopUsbModel model;
  std::unique_ptr<platform::sim::SimBus> bus;
  platform::sim::SimUsbDevice* usb = nullptr;
  WdmDevice* device = nullptr;
  UsbDevice* usbDevice = nullptr;
};
Bench* g_bench = nullptr;

// Until the work items and the bus have nothing left to do.
void Settle() {
  uint64_t before;
  do {
    before = g_bench->bus->UrbsCompleted();
    platform::FlushWorkItems();
    g_bench->bus->Settle();
    platform::FlushWorkItems();
  } while (g_bench->bus->UrbsCompleted() != before);
}

constexpr platform::NTSTATUS kStatuses[] = {platform::STATUS_SUCCESS, platform::STATUS_SUCCESS,
                                            platform::STATUS_UNSUCCESSFUL, platform::STATUS_CANCELLED,
                                            platform::STATUS_DEVICE_NOT_CONNECTED};

// Completes one held URB as the bus reports it: any length, any status.
void CompleteHeld(platform::IRP* irp, uint8_t a, uint16_t b) {
  // The URB as the bus received it, at the bus's location of the request.
  platform::URB* urb = platform::UrbOf(platform::IoGetCurrentIrpStackLocation(irp));
  const platform::NTSTATUS status = kStatuses[a % std::size(kStatuses)];
  if (urb->UrbHeader.Function == platform::URB_FUNCTION_ISOCH_TRANSFER) {
    platform::URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    for (uint32_t i = 0; i < t.NumberOfPackets; ++i) {
      t.IsoPacket()[i].Length = uint32_t(b >> (i % 8)) ^ (i * 13);
      t.IsoPacket()[i].Status = (a >> 4) & (1u << (i % 4)) ? platform::USBD_STATUS_STALL_PID : 0;
    }
  } else {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = b;
  }
  g_bench->usb->CompleteTakenUrb(irp, status,
                                 platform::NT_SUCCESS(status) ? platform::USBD_STATUS_SUCCESS
                                                              : platform::USBD_STATUS_STALL_PID);
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  g_bench = new Bench;
  g_bench->bus = std::make_unique<platform::sim::SimBus>();
  g_bench->usb = g_bench->bus->AddUsbDevice(&g_bench->model);
  for (auto& dispatch : g_bench->driver.MajorFunction) dispatch = DispatchIrp;
  platform::DEVICE_OBJECT* fdo = nullptr;
  Check(platform::IoCreateDevice(&g_bench->driver, 0, "", platform::FILE_DEVICE_UNKNOWN, 0, false, &fdo) ==
        platform::STATUS_SUCCESS);
  g_bench->device = new WdmDevice(fdo, g_bench->usb->Pdo());
  g_bench->usbDevice = new UsbDevice(g_bench->device);
  Check(g_bench->usbDevice->USBStartDevice(0, 0) == platform::STATUS_SUCCESS);
  // Warm the queues' node pool, which keeps what it grew to: five pipes
  // hold at most 16 requests each in their done queues.
  {
    Queue warm;
    for (uintptr_t i = 1; i <= 256; ++i) warm.PushBack(reinterpret_cast<void*>(i));
    warm.Clear();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 2) return 0;
  platform::sim::SimUsbDevice* usb = g_bench->usb;
  const uint32_t heapBefore = LocalHeap.CurUse();
  usb->HoldUrbs(platform::URB_FUNCTION_ISOCH_TRANSFER);
  usb->HoldUrbs(platform::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  const uint16_t packet = uint16_t(1 + data[0] % 48);
  const uint16_t packets = uint16_t(1 + data[1] % 12);
  struct Opened {
    USBPipe* pipe;
    bool read;
  };
  Opened pipes[] = {{g_bench->usbDevice->OpenPipe(0x82, packet, packets, nullptr, nullptr), true},
                    {g_bench->usbDevice->OpenPipe(0x02, packet, packets, nullptr, nullptr), false},
                    {g_bench->usbDevice->OpenPipe(0x81, packet, 1, nullptr, nullptr), true},
                    {g_bench->usbDevice->OpenPipe(0x01, packet, 1, nullptr, nullptr), false},
                    {g_bench->usbDevice->OpenPipe(0x83, packet, packets, nullptr, nullptr), true}};
  for (const Opened& o : pipes) Check(o.pipe != nullptr);
  Settle();

  std::vector<platform::IRP*> held;
  uint8_t scratch[64];
  for (size_t at = 2; at + 4 <= size; at += 4) {
    const uint8_t op = data[at], a = data[at + 1];
    const uint16_t b = uint16_t(data[at + 2] | data[at + 3] << 8);
    const Opened& o = pipes[a % std::size(pipes)];
    switch (op % 4) {
      case 0:
      case 1: {
        for (platform::IRP* irp : usb->TakeHeldUrbs()) held.push_back(irp);
        if (held.empty()) break;
        platform::IRP* irp = held[b % held.size()];
        held.erase(held.begin() + b % held.size());
        CompleteHeld(irp, a, b);
        Settle();
        break;
      }
      case 2: {
        if (!o.read) break;
        uint8_t* unit = nullptr;
        uint32_t length = 0;
        for (int n = 0; n < 64 && o.pipe->Read(&unit, &length); ++n) {
          Check(unit != nullptr && length <= o.pipe->Stride() && length <= sizeof scratch);
          std::memcpy(scratch, unit, length);
        }
        break;
      }
      default:
        if (o.read) break;
        std::memset(scratch, a, sizeof scratch);
        o.pipe->Write(scratch, b % (packet + 8u));
        Settle();
        break;
    }
  }
  // The device goes: whatever is held or comes back reports it gone, until
  // every pipe has stopped.
  for (int round = 0; round < 64; ++round) {
    Settle();
    for (platform::IRP* irp : usb->TakeHeldUrbs()) held.push_back(irp);
    if (held.empty()) break;
    std::vector<platform::IRP*> now;
    now.swap(held);
    for (platform::IRP* irp : now)
      g_bench->usb->CompleteTakenUrb(irp, platform::STATUS_DEVICE_NOT_CONNECTED, platform::USBD_STATUS_DEVICE_GONE);
    Settle();
  }
  for (const Opened& o : pipes) {
    Check(o.pipe->InFlight() == 0);
    o.pipe->Close();
  }
  Settle();
  usb->ServeHeldUrbs();
  Check(usb->UrbsInFlight() == 0);
  Check(USBPipe::LivePipes() == 0);
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
