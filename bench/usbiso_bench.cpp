// Isochronous packets per second through a write pipe and a read pipe of a
// USB board over the simulated bus: the loop device sends every packet
// written back in, and each step moves the platform clock by one request's
// worth of frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/system/ntdevice.h"
#include "morvane/system/usbpipe.h"
#include "platform/bus_sim.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Settle(platform::sim::SimBus& bus) {
  uint64_t before;
  do {
    before = bus.UrbsCompleted();
    platform::FlushWorkItems();
    bus.Settle();
    platform::FlushWorkItems();
  } while (bus.UrbsCompleted() != before);
}

void BM_IsochronousLoop(benchmark::State& state) {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
    return true;
  }();
  (void)started;
  const uint16_t packets = uint16_t(state.range(0));
  platform::sim::LoopUsbModel model;
  platform::sim::SimBus bus;
  platform::sim::SimUsbDevice* usb = bus.AddUsbDevice(&model);
  platform::DRIVER_OBJECT driver;
  for (auto& dispatch : driver.MajorFunction) dispatch = DispatchIrp;
  platform::DEVICE_OBJECT* fdo = nullptr;
  platform::IoCreateDevice(&driver, 0, "", platform::FILE_DEVICE_UNKNOWN, 0, false, &fdo);
  {
    WdmDevice device(fdo, usb->Pdo());
    UsbDevice usbDevice(&device);
    usbDevice.USBStartDevice(0, 0);
    USBPipe* out = usbDevice.OpenPipe(0x02, 40, packets, nullptr, nullptr);
    USBPipe* in = usbDevice.OpenPipe(0x82, 40, packets, nullptr, nullptr);
    Settle(bus);
    uint8_t packet[40];
    std::memset(packet, 0x55, sizeof packet);
    uint64_t received = 0;
    for (auto _ : state) {
      for (uint16_t i = 0; i < packets; ++i) out->Write(packet, sizeof packet);
      platform::TestClock::AdvanceMs(packets);
      Settle(bus);
      uint8_t* data = nullptr;
      uint32_t length = 0;
      while (in->Read(&data, &length)) received += length != 0;
    }
    state.SetItemsProcessed(int64_t(received));
    out->Close();
    in->Close();
    Settle(bus);
  }
}
BENCHMARK(BM_IsochronousLoop)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
}  // namespace morvane
