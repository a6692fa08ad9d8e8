// ctest-labels: device
// The control socket's frame decoders and the request road behind them: the
// input is a byte stream as a client would send it. Every frame the decoder
// accepts becomes a request for a device with a request table chain; its
// row is looked up, a handler's buffer accesses run against it, and it is
// completed and answered as the host answers it. The same bytes are also
// read as a stream of replies, as a client reads the host.
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/system/ntdevice.h"
#include "platform/ctlsock.h"
#include "platform/wdm.h"

namespace {

using namespace morvane;
using namespace platform;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

class BaseDevice : public DriverDevice {
 public:
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }
  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;
  void Handler(IrpContext&) {}
};
const IrpDispatchRow BaseDevice::kRows[] = {
    Row<&BaseDevice::Handler>(IRP_MJ_READ, kAnyCode, kQueued),
    Row<&BaseDevice::Handler>(IRP_MJ_WRITE, kAnyCode, kQueued),
    Row<&BaseDevice::Handler>(IRP_MJ_DEVICE_CONTROL, CTL_CODE(0x8001, 0x801, 0, 0), kImmediate),
    Row<&BaseDevice::Handler>(IRP_MJ_DEVICE_CONTROL, CTL_CODE(0x8001, 0x802, 0, 0), kQueued),
    EndOfTable(),
};
const IrpDispatchTable BaseDevice::kTable = {&DriverDevice::kDispatchTable, BaseDevice::kRows};

class DerivedDevice : public BaseDevice {
 public:
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }
  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;
};
const IrpDispatchRow DerivedDevice::kRows[] = {
    Row<&BaseDevice::Handler>(IRP_MJ_DEVICE_CONTROL, CTL_CODE(0x8001, 0x801, 0, 0), kQueued),
    Row<&BaseDevice::Handler>(IRP_MJ_DEVICE_CONTROL, kAnyCode, kImmediate),
    EndOfTable(),
};
const IrpDispatchTable DerivedDevice::kTable = {&BaseDevice::kTable, DerivedDevice::kRows};

uint8_t MajorOf(uint16_t kind) {
  return kind == ctl::kRead ? IRP_MJ_READ : kind == ctl::kWrite ? IRP_MJ_WRITE : IRP_MJ_DEVICE_CONTROL;
}

// One request as the host runs it, with a handler that asks for buffers of
// sizes taken from the request itself.
void RunRequest(const ctl::RequestFrame& frame) {
  DerivedDevice device;
  DEVICE_OBJECT deviceObject;
  FILE_OBJECT file;
  file.DeviceObject = &deviceObject;
  file.TopDevice = &deviceObject;
  std::vector<uint8_t> output(frame.outputLength, 0xA5);
  IRP* irp = IoBuildHandleRequest(&file, MajorOf(frame.kind), frame.code, frame.payload, frame.inputLength,
                                  output.data(), frame.outputLength);
  IoSetNextIrpStackLocation(irp);
  const IrpDispatchRow* row = DriverDevice::FindDispatchRow(&device, irp);
  Check(frame.kind != ctl::kDeviceControl || row != nullptr);  // the derived table answers every code

  IrpContext context(irp);
  const uint32_t want = frame.inputLength ? frame.payload[0] * 97u : 0;
  if (auto* in = static_cast<uint8_t*>(context.GetInputBuffer(want, STATUS_INVALID_PARAMETER))) {
    Check(want <= context.GetInputLength());
    if (want) in[want - 1] ^= 1;
  }
  const uint32_t give = frame.code & 0x1FFFF;
  if (auto* out = static_cast<uint8_t*>(context.GetOutputBuffer(give, STATUS_INSUFFICIENT_RESOURCES))) {
    Check(give <= context.GetOutputLength());
    if (give) std::memset(out, 0x5A, give);
  }
  context.WriteOutput("dd", frame.id, frame.code);
  // A handler that claims more than there is: the issuer must not see it.
  if (frame.id & 1) irp->IoStatus.Information = uint64_t(frame.id) << 8;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (frame.kind != ctl::kWrite) Check(irp->IoStatus.Information <= frame.outputLength);

  std::vector<uint8_t> reply;
  const uint32_t payload = uint32_t(std::min<uint64_t>(irp->IoStatus.Information, output.size()));
  ctl::EncodeReply(&reply, ctl::kCompleted, frame.id, irp->IoStatus.Status, irp->IoStatus.Information,
                   output.data(), payload);
  ctl::ReplyFrame decoded;
  const char* reason = nullptr;
  Check(ctl::DecodeReply(reply.data(), reply.size(), &decoded, &reason) == ctl::Decoded::kFrame);
  Check(decoded.id == frame.id && decoded.payloadLength == payload);
  IoFreeIrp(irp);
}

void ReadRequests(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    ctl::RequestFrame frame;
    const char* reason = nullptr;
    const ctl::Decoded result = ctl::DecodeRequest(data + offset, size - offset, &frame, &reason);
    if (result == ctl::Decoded::kMalformed) {
      Check(reason != nullptr);
      return;
    }
    if (result == ctl::Decoded::kNeedMore) return;
    Check(frame.length >= ctl::kHeaderSize && frame.length <= ctl::kMaxFrame);
    Check(frame.length <= size - offset);
    Check(uint64_t(frame.inputLength) + ctl::kHeaderSize == frame.length);
    Check(frame.outputLength <= ctl::kMaxPayload);
    if (frame.kind != ctl::kCancel) RunRequest(frame);
    offset += frame.length;
  }
}

void ReadReplies(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    ctl::ReplyFrame frame;
    const char* reason = nullptr;
    if (ctl::DecodeReply(data + offset, size - offset, &frame, &reason) != ctl::Decoded::kFrame) return;
    Check(frame.length <= size - offset);
    Check(frame.payloadLength + ctl::kHeaderSize == frame.length);
    offset += frame.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data) return 0;
  ReadRequests(data, size);
  ReadReplies(data, size);
  return 0;
}
