// ctest-labels: comport device
// Arbitrary request sequences on a virtual COM port: writes (AT commands
// and junk), reads, every serial request (and an unknown code) with
// arbitrary inputs and output sizes, internal requests, waits, purges,
// cleanups, second opens, DTR drops, and time passing for the time-outs.
// Every request completes by the close; the close leaves no modem
// application behind and the port closed.
//
// The input is a series of requests {u8 kind, u8 code index, u16 output
// length, u16 input length, input bytes}.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "morvane/capi/applic.h"
#include "morvane/orlune/driver.h"
#include "morvane/system/ntport.h"
#include "platform/thread.h"
#include "platform/wdm.h"
#include "tests/fuzz/request_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE,   IOCTL_SERIAL_SET_QUEUE_SIZE,  IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,    IOCTL_SERIAL_SET_BREAK_OFF,   IOCTL_SERIAL_IMMEDIATE_CHAR,
    IOCTL_SERIAL_SET_TIMEOUTS,    IOCTL_SERIAL_GET_TIMEOUTS,    IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_CLR_DTR,         IOCTL_SERIAL_RESET_DEVICE,    IOCTL_SERIAL_SET_RTS,
    IOCTL_SERIAL_CLR_RTS,         IOCTL_SERIAL_SET_XOFF,        IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_GET_WAIT_MASK,   IOCTL_SERIAL_SET_WAIT_MASK,   IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_PURGE,           IOCTL_SERIAL_GET_BAUD_RATE,   IOCTL_SERIAL_GET_LINE_CONTROL,
    IOCTL_SERIAL_GET_CHARS,       IOCTL_SERIAL_SET_CHARS,       IOCTL_SERIAL_GET_HANDFLOW,
    IOCTL_SERIAL_SET_HANDFLOW,    IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_COMMSTATUS,
    IOCTL_SERIAL_XOFF_COUNTER,    IOCTL_SERIAL_GET_PROPERTIES,  IOCTL_SERIAL_GET_DTRRTS,
    IOCTL_SERIAL_LSRMST_INSERT,   IOCTL_SERIAL_GET_STATS,       IOCTL_SERIAL_CLEAR_STATS,
    0x1B00FC,
};

platform::DRIVER_OBJECT g_driver;
ComPort* g_port = nullptr;

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  for (auto& dispatch : g_driver.MajorFunction) dispatch = DispatchIrp;
  platform::DEVICE_OBJECT* object = nullptr;
  Check(platform::IoCreateDevice(&g_driver, 0, "\\Device\\CapiPort8", 0x1B, platform::FILE_DEVICE_SECURE_OPEN, false,
                                 &object) == platform::STATUS_SUCCESS);
  object->Flags |= platform::DO_BUFFERED_IO;
  g_port = new (MORVANE_HERE) ComPort(object, 9, "Fuzz");
  Check(g_port != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  platform::FILE_OBJECT* file = nullptr;
  Check(platform::IoOpenDevice("\\DosDevices\\COM9", &file) == platform::STATUS_SUCCESS);
  testing_support::RequestSequence requests(file);
  requests.Send(platform::IRP_MJ_CREATE, 0, nullptr, 0, 0);
  size_t at = 0;
  testing_support::FuzzRequest r;
  while (requests.Count() < 64 && testing_support::NextFuzzRequest(data, size, &at, &r)) {
    const uint32_t code = kCodes[r.codeIndex % std::size(kCodes)];
    const uint32_t outputLength = r.outputLength % 2048;
    switch (r.kind % 8) {
      case 0:
      case 1:
        requests.Send(platform::IRP_MJ_WRITE, 0, r.input, r.inputLength, 0);
        break;
      case 2:
        requests.Send(platform::IRP_MJ_READ, 0, nullptr, 0, outputLength);
        break;
      case 3:
      case 4:
        requests.Send(platform::IRP_MJ_DEVICE_CONTROL, code, r.input, r.inputLength, outputLength);
        break;
      case 5:
        requests.Send(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL,
                      r.kind & 0x10 ? IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS : IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS,
                      r.input, r.inputLength, outputLength);
        break;
      case 6:
        testing_support::AdvanceClockInline(1 + outputLength * 4);
        testing_support::SettleRequests();
        break;
      default:
        requests.Send(r.kind & 0x10 ? platform::IRP_MJ_CREATE : platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
        break;
    }
  }
  requests.Send(platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
  requests.Send(platform::IRP_MJ_CLOSE, 0, nullptr, 0, 0);
  platform::IoCloseFileObject(file);
  testing_support::AdvanceClockInline(2000);
  testing_support::SettleRequests();
  Check(requests.AllCompleted());
  Check(!g_port->IsOpen());
  Check(g_port->ApplId() == 0);
  Check(ApplicationMap.Count() == 0);
  return 0;
}
