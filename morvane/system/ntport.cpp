/*
 * Presents each configured modem port as a Windows serial port: a ComPort takes serial IRPs from
 * the framework and drives the AT command handler it derives from. Requests arrive through kRows,
 * and control codes are looked up a second time in kSerialRows for their sizes and operation.
 * Reads wait in readList_ until blocks from DeliverToPort fill them, while writes are cut into
 * heap blocks that go to OnPortData and come back through ReleasePortBlock, which makes room for
 * more. Timers, cancellation and modem events finish requests through QueueIrpCompletion. OnCreate
 * must succeed before data moves, and Shutdown undoes it on close or destruction. The map of ports
 * is used under DriverLockGuard.
 */
#include "morvane/system/ntport.h"

#include <cstdio>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/registry.h"

namespace morvane {

using platform::STATUS_ACCESS_DENIED;
using platform::STATUS_BUFFER_TOO_SMALL;
using platform::STATUS_CANCELLED;
using platform::STATUS_INVALID_PARAMETER;
using platform::STATUS_SUCCESS;
using platform::STATUS_TIMEOUT;

namespace {

constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr uint32_t kFileStandardInformation = 5;
constexpr uint32_t kFilePositionInformation = 14;
constexpr uint32_t kFileEndOfFileInformation = 20;
// Wait masks from this value up are refused, which leaves bits 0 to 12 for events.
constexpr uint32_t kWaitMaskLimit = 0x2000;
// The constructor reaches the same key through its kernel path, so the two spellings must change
// together or the destructor leaves stale values behind.
constexpr const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The ports by configured number.
OrderedMap& Ports() {
  // Built on first use, so it does not depend on the order in which static objects of other files
  // are constructed.
  static OrderedMap ports;
  return ports;
}

// Writes the low byte first, one byte at a time, so the fields of a request buffer need no
// alignment.
void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The counterpart of PutU32: bytes 80 25 00 00 (hex) give 0x2580, which is 9600.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Time-outs are computed in 64 bits and held to what a timer can wait: a
// long time-out must never wrap into a short one.
uint32_t TimerMs(uint64_t ms) { return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms); }

// In the read time-outs 0 and MAXULONG are marks with a meaning of their own, not durations, so
// neither may enter a sum or start a timer.
bool Usable(uint32_t value) { return value != 0 && value != MAXULONG; }

// What a request does once its buffers are checked. Nothing succeeds without any effect, for
// controls that have no meaning on a port without a real line; Refused fails the request.
enum class Op : uint8_t {
  GetStats, ClearStats, GetProperties, GetModemStatus, GetCommStatus, Nothing, Purge, LsrMst, GetBaud, SetBaud,
  SetQueueSize, GetHandflow, SetHandflow, GetLineControl, SetLineControl, GetTimeouts, SetTimeouts, Refused,
  SetDtr, ClrDtr, SetRts, ClrRts, GetDtrRts, GetWaitMask, SetWaitMask, WaitOnMask, GetChars, SetChars,
  BasicSettings, RestoreSettings,
};

// The code is the full control code with its method bits, unlike the key in IrpDispatchRow. The
// sizes are the least number of bytes the caller must supply or make room for; 0 means that no
// buffer is fetched.
struct SerialRow {
  uint8_t major;
  uint32_t code;
  uint32_t input;
  uint32_t output;
  Op op;
};

constexpr uint8_t kControl = platform::IRP_MJ_DEVICE_CONTROL;
constexpr uint8_t kInternal = platform::IRP_MJ_INTERNAL_DEVICE_CONTROL;

// Every serial request with the sizes it takes and gives.
constexpr SerialRow kSerialRows[] = {
    {kControl, IOCTL_SERIAL_GET_STATS, 0, 24, Op::GetStats},
    {kControl, IOCTL_SERIAL_CLEAR_STATS, 0, 0, Op::ClearStats},
    {kControl, IOCTL_SERIAL_GET_PROPERTIES, 0, 64, Op::GetProperties},
    {kControl, IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, Op::GetModemStatus},
    {kControl, IOCTL_SERIAL_GET_COMMSTATUS, 0, 20, Op::GetCommStatus},
    {kControl, IOCTL_SERIAL_RESET_DEVICE, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_PURGE, 4, 0, Op::Purge},
    {kControl, IOCTL_SERIAL_LSRMST_INSERT, 1, 0, Op::LsrMst},
    {kControl, IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, Op::GetBaud},
    {kControl, IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, Op::SetBaud},
    {kControl, IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, Op::SetQueueSize},
    {kControl, IOCTL_SERIAL_GET_HANDFLOW, 0, 16, Op::GetHandflow},
    {kControl, IOCTL_SERIAL_SET_HANDFLOW, 16, 0, Op::SetHandflow},
    {kControl, IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3, Op::GetLineControl},
    {kControl, IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0, Op::SetLineControl},
    {kControl, IOCTL_SERIAL_SET_BREAK_ON, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, Op::GetTimeouts},
    {kControl, IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, Op::SetTimeouts},
    {kControl, IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0, Op::Refused},
    {kControl, IOCTL_SERIAL_XOFF_COUNTER, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_SET_DTR, 0, 0, Op::SetDtr},
    {kControl, IOCTL_SERIAL_CLR_DTR, 0, 0, Op::ClrDtr},
    {kControl, IOCTL_SERIAL_SET_RTS, 0, 0, Op::SetRts},
    {kControl, IOCTL_SERIAL_CLR_RTS, 0, 0, Op::ClrRts},
    {kControl, IOCTL_SERIAL_GET_DTRRTS, 0, 4, Op::GetDtrRts},
    {kControl, IOCTL_SERIAL_SET_XON, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_SET_XOFF, 0, 0, Op::Nothing},
    {kControl, IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, Op::GetWaitMask},
    {kControl, IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, Op::SetWaitMask},
    {kControl, IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, Op::WaitOnMask},
    {kControl, IOCTL_SERIAL_GET_CHARS, 0, 6, Op::GetChars},
    {kControl, IOCTL_SERIAL_SET_CHARS, 6, 0, Op::SetChars},
    {kInternal, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, 44, Op::BasicSettings},
    {kInternal, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 44, 0, Op::RestoreSettings},
};

// The comparison includes the method bits, so a code that passed the dispatch table with other
// method bits is not found here and OnSerialRequest refuses it.
const SerialRow* FindSerialRow(uint8_t major, uint32_t code) {
  for (const SerialRow& row : kSerialRows)
    if (row.major == major && row.code == code) return &row;
  return nullptr;
}

}  // namespace

// ---- request table ---------------------------------------------------------

namespace {
// The dispatcher clears the two method bits of a control code before comparing, so the key is
// stored without them; an unmasked code with method bits set would never match.
constexpr IrpDispatchRow SerialRowFor(uint8_t major, uint32_t code, IrpHandler handler) {
  return IrpDispatchRow{major, code & ~3u, kQueued, handler};
}
}  // namespace

// Takes just the handler out of Row and lets SerialRowFor build the key. All the control codes
// share OnSerialRequest, which finds the operation again in kSerialRows, so a new code needs an
// entry in both tables: without a row here it never arrives, without one there it fails with
// STATUS_INVALID_PARAMETER.
#define MORVANE_SERIAL_ROW(major, code) \
  SerialRowFor(major, code, Row<&ComPort::OnSerialRequest>(major, code, kQueued).handler)

// Each row is queued, so the handlers run one after another on the work item and not in the thread
// of the caller. They change the port's state without a lock of their own and rely on this.
const IrpDispatchRow ComPort::kRows[] = {
    Row<&ComPort::OnCreate>(platform::IRP_MJ_CREATE, kAnyCode, kQueued),
    Row<&ComPort::OnCleanup>(platform::IRP_MJ_CLEANUP, kAnyCode, kQueued),
    Row<&ComPort::OnClose>(platform::IRP_MJ_CLOSE, kAnyCode, kQueued),
    Row<&ComPort::OnQueryInformation>(platform::IRP_MJ_QUERY_INFORMATION, kAnyCode, kQueued),
    Row<&ComPort::OnSetInformation>(platform::IRP_MJ_SET_INFORMATION, kAnyCode, kQueued),
    Row<&ComPort::OnRead>(platform::IRP_MJ_READ, kAnyCode, kQueued),
    Row<&ComPort::OnWrite>(platform::IRP_MJ_WRITE, kAnyCode, kQueued),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_STATS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_CLEAR_STATS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_PROPERTIES),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_MODEMSTATUS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_COMMSTATUS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_RESET_DEVICE),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_PURGE),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_LSRMST_INSERT),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_BAUD_RATE),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_BAUD_RATE),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_QUEUE_SIZE),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_HANDFLOW),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_HANDFLOW),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_LINE_CONTROL),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_LINE_CONTROL),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_BREAK_ON),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_BREAK_OFF),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_TIMEOUTS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_TIMEOUTS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_IMMEDIATE_CHAR),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_XOFF_COUNTER),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_DTR),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_CLR_DTR),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_RTS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_CLR_RTS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_DTRRTS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_XON),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_XOFF),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_WAIT_MASK),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_WAIT_MASK),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_WAIT_ON_MASK),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_GET_CHARS),
    MORVANE_SERIAL_ROW(kControl, IOCTL_SERIAL_SET_CHARS),
    MORVANE_SERIAL_ROW(kInternal, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS),
    MORVANE_SERIAL_ROW(kInternal, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS),
    EndOfTable(),
};
#undef MORVANE_SERIAL_ROW

// The port's own rows are searched first and then those of DriverDevice.
const IrpDispatchTable ComPort::kDispatchTable = {&DriverDevice::kDispatchTable, ComPort::kRows};

const IrpDispatchTable* ComPort::GetDispatchTable() const { return &kDispatchTable; }

// ---- life ------------------------------------------------------------------

namespace {
// Returns its buffer so that the call can stand as an argument in the constructor's initializer
// list.
char* PortName(char* out, size_t size, uint32_t port) {
  std::snprintf(out, size, "COM%u", port);
  return out;
}
}  // namespace

// The device object must already exist under the name that CreateComPorts gave it. From here on
// the port owns it, and the base destructor deletes it.
ComPort::ComPort(DEVICE_OBJECT* deviceObject, uint32_t port, const char* configuredName)
    : DriverDevice(deviceObject), ATCmdHandler(PortName(linkName_, sizeof linkName_, port), configuredName), port_(port) {
  portHeap_.Init();
  // Device names count from 0 and COM names from 1, so COM3 is \Device\CapiPort2. CreateComPorts
  // builds the same name and must keep the same offset, or the link below points nowhere.
  std::snprintf(deviceName_, sizeof deviceName_, "\\Device\\CapiPort%u", port - 1);
  char link[48];
  std::snprintf(link, sizeof link, "\\DosDevices\\COM%u", port);
  // A missing link is traced but does not stop the port from being built; it then merely lacks its
  // COM name.
  if (platform::IoCreateSymbolicLink(link, deviceName_) != STATUS_SUCCESS)
    Trace(TRACE_TEXT, "COM%d: no link", port);
  char comName[16];
  PortName(comName, sizeof comName, port);
  RegistryIniHandler serialComm = RegistryIniHandler::OpenPath(
      "\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP", "SERIALCOMM", KEY_ALL_ACCESS);
  // Programs list the serial ports of the machine from this key: the value name is the device and
  // its data the COM name.
  serialComm.WriteString(deviceName_, comName);
  // The port enters the map last, so FindComPort cannot hand out one whose names are still being
  // set up.
  DriverLockGuard lock;
  Ports().Insert(port, this);
}

ComPort::~ComPort() {
  // Runs first, while the timers, lists and heap still exist; requests left from an open port are
  // completed here.
  Shutdown();
  char link[48];
  std::snprintf(link, sizeof link, "\\DosDevices\\COM%u", port_);
  platform::IoDeleteSymbolicLink(link);
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, kSerialCommKey, &key) == STATUS_SUCCESS)
    key.DeleteValue(deviceName_);
  DriverLockGuard lock;
  // Removes the entry only when it is this object's own, so another port registered under the
  // number would stay.
  if (Ports().Find(port_) == this) Ports().Remove(port_);
}

// An open port goes down as a hang-up and a close would take it: the call
// is cleared, every request completes, every block goes back.
void ComPort::Shutdown() {
  // The timers stop even when the port is closed, so no callback can find a port that is about to
  // go.
  readIntervalTimer_.Stop();
  readTotalTimer_.Stop();
  writeTotalTimer_.Stop();
  // Makes a second call harmless: OnClose shuts the port down and the destructor calls here again.
  if (!open_) return;
  if (lines_ & kLineDtr) ClearDtr();
  waitList_.CancelAll();
  // Writes are cancelled before the transmit queue is flushed, because each block that comes back
  // through ReleasePortBlock calls ProcessWrites, which would otherwise refill the queue from
  // waiting requests.
  CancelWrites();
  CancelReads();
  ReturnReceivedBlocks();
  FlushTransmit();
  PortClosed();
  // Blocks still allocated at this point were not given back by anyone; they are reported before
  // FreeMemory takes the whole heap away. No block of this heap may be used after that.
  if (portHeap_.CurUse() != 0) portHeap_.Report("ComPort", true);
  portHeap_.FreeMemory();
  open_ = false;
}

// ---- open and close --------------------------------------------------------

void ComPort::OnCreate(IrpContext& context) {
  // A second open would build a new heap under the blocks of the first.
  if (open_) {
    // The first open keeps its state, since nothing has been touched yet.
    context.SetStatus(STATUS_ACCESS_DENIED);
    return;
  }
  // CTS and DSR are raised at open, and no code here lowers them, so a program that waits for them
  // before sending can go on. Carrier and ring start low and follow the modem hooks.
  lines_ = kLineCts | kLineDsr;
  baudRate_ = 9600;
  lsrMstChar_ = 0;
  waitMask_ = 0;
  inQueueSize_ = outQueueSize_ = rxThreshold_ = 0;
  inQueueBytes_ = outQueueBytes_ = 0;
  std::memset(stats_, 0, sizeof stats_);
  std::memset(handflow_, 0, sizeof handflow_);
  std::memset(lineControl_, 0, sizeof lineControl_);
  timeouts_ = {};
  std::memset(chars_, 0, sizeof chars_);
  reading_ = writing_ = 0;
  currentRead_ = currentWrite_ = nullptr;
  // On failure open_ stays false, so DeliverToPort goes on giving blocks back and ProcessWrites
  // sends nothing.
  if (!portHeap_.Recreate(nullptr, kPortHeapSize, true)) {
    context.SetStatus(platform::STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // Set before Open, so that data which Open might send up through DeliverToPort is queued and not
  // returned as for a closed port.
  open_ = true;
  Open();
}

// Cleanup comes when the last handle is closed, while requests may still be waiting. They have to
// complete here, because the close follows only after they are gone.
void ComPort::OnCleanup(IrpContext&) {
  waitList_.CancelAll();
  CancelWrites();
  CancelReads();
}

void ComPort::OnClose(IrpContext&) { Shutdown(); }

void ComPort::OnQueryInformation(IrpContext& context) {
  const uint32_t infoClass = context.Stack()->Parameters.QueryFile.FileInformationClass;
  // Both classes are answered with zeros: 24 bytes for the standard information and 8 for the file
  // position. Size 0 marks a class that is not answered.
  const uint32_t size = infoClass == kFileStandardInformation ? 24 : infoClass == kFilePositionInformation ? 8 : 0;
  if (size == 0) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  // When the buffer is too short GetOutputBuffer has already set the status, so nothing is left to
  // do.
  if (void* out = context.GetOutputBuffer(size, STATUS_BUFFER_TOO_SMALL)) std::memset(out, 0, size);
}

// Setting the end of file is accepted without effect, as a port has no length; the context starts
// with STATUS_SUCCESS. Any other class is refused.
void ComPort::OnSetInformation(IrpContext& context) {
  if (context.Stack()->Parameters.SetFile.FileInformationClass != kFileEndOfFileInformation)
    context.SetStatus(STATUS_INVALID_PARAMETER);
}

// ---- serial requests ---------------------------------------------------------

void ComPort::OnSerialRequest(IrpContext& context) {
  const platform::IO_STACK_LOCATION* stack = context.Stack();
  const SerialRow* row = FindSerialRow(stack->MajorFunction, stack->Parameters.DeviceIoControl.IoControlCode);
  // Reached when the method bits differ from those in kSerialRows, as the dispatch table does not
  // compare them.
  if (row == nullptr) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (row->major == kInternal) {
    // The serial requests of kernel clients are buffered: one system
    // buffer carries input and output.
    auto* buffer = static_cast<uint8_t*>(context.Irp()->AssociatedIrp.SystemBuffer);
    // An internal row has either input or output, not both, so the one length chosen here can be
    // held against the sum of the two sizes: 44 for both requests.
    const uint32_t have = row->input != 0 ? stack->Parameters.DeviceIoControl.InputBufferLength
                                          : stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (buffer == nullptr || have < row->input + row->output) {
      context.SetStatus(STATUS_BUFFER_TOO_SMALL);
      return;
    }
    in = buffer;
    out = buffer;
    // Set by hand, as this branch does not go through GetOutputBuffer. A row without output
    // reports 0.
    context.Irp()->IoStatus.Information = row->output;
  } else {
    if (row->input != 0) {
      in = static_cast<const uint8_t*>(context.GetInputBuffer(row->input, STATUS_BUFFER_TOO_SMALL));
      if (in == nullptr) return;
    }
    // WaitOnMask fetches its buffer itself: the request may stay pending, and Information must not
    // be set before there is an answer.
    if (row->output != 0 && row->op != Op::WaitOnMask) {
      out = static_cast<uint8_t*>(context.GetOutputBuffer(row->output, STATUS_BUFFER_TOO_SMALL));
      if (out == nullptr) return;
    }
  }
  switch (row->op) {
    case Op::GetStats:
      for (int i = 0; i < 6; ++i) PutU32(out + 4 * i, stats_[i]);
      break;
    case Op::ClearStats:
      std::memset(stats_, 0, sizeof stats_);
      break;
    case Op::GetProperties:
      std::memset(out, 0, 64);
      // The answer is written by byte offset. Fields not written below stay zero from the memset.
      PutU16(out, 64);
      PutU16(out + 2, 2);
      PutU32(out + 4, 1);           // SERIAL_SP_SERIALCOMM
      PutU32(out + 20, 0x10000000);  // SERIAL_BAUD_USER
      PutU32(out + 24, 1);           // RS-232
      PutU32(out + 28, 0xFF);
      PutU32(out + 32, 0x7F);
      PutU32(out + 36, 0x1007FFFF);
      PutU16(out + 40, 0x000F);
      PutU16(out + 42, 0x1F07);
      // The transmit size comes before the receive size here, while SetQueueSize receives them the
      // other way round.
      PutU32(out + 44, outQueueSize_);
      PutU32(out + 48, inQueueSize_);
      break;
    case Op::GetModemStatus:
      // Bits 4 to 7 of lines_ are laid out as the modem status reports them, so a mask is enough.
      PutU32(out, lines_ & 0xF0);
      break;
    case Op::GetCommStatus:
      // Only the byte counts at offsets 8 and 12 carry a value; errors, hold reasons and flags
      // read as zero.
      std::memset(out, 0, 20);
      PutU32(out + 8, inQueueBytes_);
      PutU32(out + 12, outQueueBytes_);
      break;
    case Op::Nothing:
      break;
    case Op::Purge:
      Purge(GetU32(in));
      break;
    case Op::LsrMst:
      lsrMstChar_ = in[0];
      break;
    case Op::GetBaud:
      PutU32(out, baudRate_);
      break;
    case Op::SetBaud:
      // The rate is only remembered for GetBaud; no speed is set by it and any value is taken.
      baudRate_ = GetU32(in);
      break;
    case Op::SetQueueSize:
      inQueueSize_ = GetU32(in);
      outQueueSize_ = GetU32(in + 4);
      // The threshold of the 80 percent event: a queue of 4096 bytes gives 3276. The product is
      // taken in 64 bits, since a size of 0x40000000 times 8 would wrap to 0 in 32 bits and switch
      // the event off.
      rxThreshold_ = static_cast<uint32_t>(uint64_t{inQueueSize_} * 8 / 10);
      break;
    case Op::GetHandflow:
      std::memcpy(out, handflow_, sizeof handflow_);
      break;
    case Op::SetHandflow:
      std::memcpy(handflow_, in, sizeof handflow_);
      break;
    case Op::GetLineControl:
      std::memcpy(out, lineControl_, sizeof lineControl_);
      break;
    case Op::SetLineControl:
      std::memcpy(lineControl_, in, sizeof lineControl_);
      // The word length is the third byte; 5 to 8 bits mask the modem's
      // output.
      if (lineControl_[2] >= 5 && lineControl_[2] <= 8) SetWordLength(lineControl_[2]);
      break;
    case Op::GetTimeouts:
      // Walks the five time-outs as an array that begins at readInterval, so the structure must
      // keep them adjacent and in the order of the request.
      for (int i = 0; i < 5; ++i) PutU32(out + 4 * i, (&timeouts_.readInterval)[i]);
      break;
    case Op::SetTimeouts:
      timeouts_ = SerialTimeouts{GetU32(in), GetU32(in + 4), GetU32(in + 8), GetU32(in + 12), GetU32(in + 16)};
      break;
    case Op::Refused:
      context.SetStatus(STATUS_INVALID_PARAMETER);
      break;
    case Op::SetDtr:
      lines_ |= kLineDtr;
      break;
    case Op::ClrDtr:
      ClearDtr();
      break;
    case Op::SetRts:
      lines_ |= kLineRts;
      break;
    case Op::ClrRts:
      lines_ &= ~kLineRts;
      break;
    case Op::GetDtrRts:
      // The output lines sit eight bits above their place in the answer.
      PutU32(out, lines_ >> 8);
      break;
    case Op::GetWaitMask:
      PutU32(out, waitMask_);
      break;
    case Op::SetWaitMask:
      if (GetU32(in) >= kWaitMaskLimit) {
        context.SetStatus(STATUS_INVALID_PARAMETER);
        break;
      }
      SetWaitMask(GetU32(in));
      break;
    case Op::WaitOnMask:
      WaitOnMask(context);
      break;
    case Op::GetChars:
      std::memcpy(out, chars_, sizeof chars_);
      break;
    case Op::SetChars:
      std::memcpy(chars_, in, sizeof chars_);
      break;
    case Op::BasicSettings:
      // Hands out the current settings and then clears them, so that a kernel client starts
      // without time-outs or flow control. The layout is 20 bytes of time-outs, 16 of flow control
      // and two words of 4, together 44.
      for (int i = 0; i < 5; ++i) PutU32(out + 4 * i, (&timeouts_.readInterval)[i]);
      std::memcpy(out + 20, handflow_, sizeof handflow_);
      PutU32(out + 36, 15);
      PutU32(out + 40, 15);
      timeouts_ = {};
      std::memset(handflow_, 0, sizeof handflow_);
      break;
    case Op::RestoreSettings:
      // Takes back the block BasicSettings gave out. Only its first 36 bytes are read; the two
      // last words have no state here.
      timeouts_ = SerialTimeouts{GetU32(in), GetU32(in + 4), GetU32(in + 8), GetU32(in + 12), GetU32(in + 16)};
      std::memcpy(handflow_, in + 20, sizeof handflow_);
      break;
  }
}

void ComPort::ClearDtr() {
  // Only a real fall of the line reaches DropDTR, so clearing it twice, or closing after a clear,
  // does not hang up twice.
  if (!(lines_ & kLineDtr)) return;
  lines_ &= ~kLineDtr;
  DropDTR();
}

// At most one wait is outstanding, because WaitOnMask refuses a second, so one Pop is enough to
// end it.
void ComPort::SetWaitMask(uint32_t mask) {
  waitMask_ = mask;
  // A pending wait ends with no event.
  if (IRP* irp = waitList_.Pop()) {
    PutU32(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer), 0);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 4;
    QueueIrpCompletion(irp);
  }
}

void ComPort::WaitOnMask(IrpContext& context) {
  if (context.GetOutputLength() < 4) {
    context.SetStatus(STATUS_BUFFER_TOO_SMALL);
    return;
  }
  if (!waitList_.IsEmpty()) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  // With an empty mask no event could ever end the wait, so it is answered at once with 0. The
  // length was checked above, so the buffer is there.
  if (waitMask_ == 0) {
    PutU32(static_cast<uint8_t*>(context.GetOutputBuffer(4, STATUS_BUFFER_TOO_SMALL)), 0);
    return;
  }
  // The request now belongs to the list and is finished by Events, SetWaitMask or a cancel.
  waitList_.Push(context);
}

void ComPort::Events(uint32_t events) {
  // The mask is tested before Pop, so an event nobody asked for leaves the wait in place. The
  // caller gets just the events it selected.
  const uint32_t hit = events & waitMask_;
  if (hit == 0) return;
  IRP* irp = waitList_.Pop();
  if (irp == nullptr) return;
  PutU32(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer), hit);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 4;
  QueueIrpCompletion(irp);
}

// ---- purge and cancelling ----------------------------------------------------

void ComPort::Purge(uint32_t flags) {
  if (flags & SERIAL_PURGE_TXABORT) CancelWrites();
  if (flags & SERIAL_PURGE_TXCLEAR) FlushTransmit();
  if (flags & SERIAL_PURGE_RXABORT) CancelReads();
  if (flags & SERIAL_PURGE_RXCLEAR) {
    ReturnReceivedBlocks();
    inQueueBytes_ = 0;
  }
}

void ComPort::CancelWrites() {
  writeTotalTimer_.Stop();
  writeList_.CancelAll();
  // The current write has been popped from the list, so CancelAll cannot reach it and it is
  // completed separately. The pointer is cleared first, so a timer callback or ProcessWrites no
  // longer sees the request. Information is 0 even when some of its blocks have already gone out.
  if (currentWrite_ != nullptr) {
    IRP* irp = currentWrite_;
    currentWrite_ = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    QueueIrpCompletion(irp);
  }
}

void ComPort::CancelReads() {
  readIntervalTimer_.Stop();
  readTotalTimer_.Stop();
  readList_.CancelAll();
  // ProcessReads may be in the middle of this read. It compares currentRead_ with the request it
  // started on, and the cleared pointer tells it to let go.
  if (currentRead_ != nullptr) {
    IRP* irp = currentRead_;
    currentRead_ = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    QueueIrpCompletion(irp);
  }
}

void ComPort::ReturnReceivedBlocks() {
  if (rxBlock_ != nullptr) {
    // The pointer is cleared before the block goes back, because PortBlockDone may deliver the
    // next block at once and ProcessReads would then copy from one that is no longer ours.
    PortBlock* block = rxBlock_;
    rxBlock_ = nullptr;
    PortBlockDone(block);
  }
  while (auto* block = static_cast<PortBlock*>(rxBlocks_.Pop())) PortBlockDone(block);
  rxBlockPosition_ = 0;
}

// ---- modem hooks -------------------------------------------------------------

void ComPort::RingOn() {
  // Repeated rings while the line is up raise no further event; it falls in CarrierOn or
  // CarrierOff.
  const bool was = lines_ & kLineRi;
  lines_ |= kLineRi;
  if (!was) Events(SERIAL_EV_RING);
}

void ComPort::CarrierOn() {
  // Changes of both lines go into one call of Events, because a single wait takes a single answer.
  // After a ring, carrier coming up reports SERIAL_EV_RLSD and SERIAL_EV_RING together; with two
  // calls the second would find no waiting request.
  uint32_t events = 0;
  if (!(lines_ & kLineDcd)) events |= SERIAL_EV_RLSD;
  if (lines_ & kLineRi) events |= SERIAL_EV_RING;
  lines_ = (lines_ | kLineDcd) & ~kLineRi;
  Events(events);
}

void ComPort::CarrierOff() {
  uint32_t events = 0;
  if (lines_ & kLineDcd) events |= SERIAL_EV_RLSD;
  if (lines_ & kLineRi) events |= SERIAL_EV_RING;
  lines_ &= ~(kLineDcd | kLineRi);
  Events(events);
}

// Takes over the block. It goes back through PortBlockDone, either at once when the port is closed
// or the queue does not accept it, or later when its last byte has been read or discarded.
void ComPort::DeliverToPort(PortBlock* block) {
  if (!open_ || !rxBlocks_.PushBack(block)) {
    PortBlockDone(block);
    return;
  }
  inQueueBytes_ += block->length;
  stats_[0] += block->length;
  uint32_t events = SERIAL_EV_RXCHAR;
  // SERIAL_CHARS: EOF, error, break, event, XON, XOFF.
  if ((waitMask_ & SERIAL_EV_RXFLAG) && std::memchr(block->data, chars_[3], block->length) != nullptr)
    events |= SERIAL_EV_RXFLAG;
  // Tested before ProcessReads, so the event sees the queue as it stands with the new bytes, even
  // if a waiting read empties it right after. A threshold of 0 means no queue size was set.
  if (rxThreshold_ != 0 && inQueueBytes_ >= rxThreshold_) events |= SERIAL_EV_RX80FULL;
  Events(events);
  ProcessReads();
}

void ComPort::ReleasePortBlock(PortBlock* block) {
  // The length is read before the block is freed. The count stops at 0 instead of wrapping to a
  // huge value, which would keep ProcessWrites from ever sending again.
  outQueueBytes_ = outQueueBytes_ >= block->length ? outQueueBytes_ - block->length : 0;
  FreeMemory(block);
  if (outQueueBytes_ == 0) Events(SERIAL_EV_TXEMPTY);
  ProcessWrites();
}

// ---- reads -------------------------------------------------------------------

void ComPort::OnRead(IrpContext& context) {
  // An empty read succeeds at once with 0 bytes and does not wait behind others.
  if (context.Stack()->Parameters.Read.Length == 0) return;
  readList_.Push(context);
  ProcessReads();
}

// Needs a current read. Both timers stop first, so neither can fire for the next one.
void ComPort::FinishRead(NTSTATUS status) {
  readIntervalTimer_.Stop();
  readTotalTimer_.Stop();
  IRP* irp = currentRead_;
  currentRead_ = nullptr;
  // Bytes leave the count only when their read ends. A purge may have zeroed it in between: with 4
  // bytes copied and a count of 0 the result stays 0 and does not wrap.
  inQueueBytes_ = inQueueBytes_ >= readPosition_ ? inQueueBytes_ - readPosition_ : 0;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = readPosition_;
  readPosition_ = 0;
  QueueIrpCompletion(irp);
}

// A constant of 500 and a multiplier of 10 give a read of 100 bytes 1500 ms. If only one of the
// two is usable it counts alone, and if neither is, no timer starts and the read has no total
// limit.
void ComPort::StartReadTotalTimer(uint32_t length) {
  const uint32_t multiplier = timeouts_.readTotalMultiplier;
  const uint32_t constant = timeouts_.readTotalConstant;
  uint64_t ms = 0;
  if (Usable(multiplier) && Usable(constant))
    ms = uint64_t{constant} + uint64_t{multiplier} * length;
  else if (Usable(constant))
    ms = constant;
  else if (Usable(multiplier))
    ms = uint64_t{multiplier} * length;
  if (ms != 0) readTotalTimer_.Start(TimerMs(ms), this, &ComPort::ReadTimeout);
}

void ComPort::ProcessReads() {
  // Giving a block back can deliver another and call in here again. The inner call returns at
  // once, and the loop of the outer one picks up the new block.
  if (reading_++ != 0) {
    --reading_;
    return;
  }
  for (;;) {
    bool fresh = false;
    if (currentRead_ == nullptr) {
      currentRead_ = readList_.Pop();
      if (currentRead_ == nullptr) break;
      readPosition_ = 0;
      fresh = true;
    }
    IRP* irp = currentRead_;
    const uint32_t length = platform::IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    bool copied = false;
    // Fills the read across block borders and leaves a partly used block for the next one. With a
    // read of 10 bytes and blocks of 4 and 8, the second gives 6 bytes and rxBlockPosition_ stays
    // at 6, so the next read begins with the last 2.
    while (readPosition_ < length) {
      if (rxBlock_ == nullptr) {
        rxBlock_ = static_cast<PortBlock*>(rxBlocks_.Pop());
        rxBlockPosition_ = 0;
        if (rxBlock_ == nullptr) break;
      }
      const uint32_t left = rxBlock_->length - rxBlockPosition_;
      const uint32_t room = length - readPosition_;
      const uint32_t n = left < room ? left : room;
      std::memcpy(buffer + readPosition_, rxBlock_->data + rxBlockPosition_, n);
      readPosition_ += n;
      rxBlockPosition_ = static_cast<uint16_t>(rxBlockPosition_ + n);
      copied |= n != 0;
      if (rxBlockPosition_ == rxBlock_->length) {
        PortBlock* done = rxBlock_;
        rxBlock_ = nullptr;
        PortBlockDone(done);  // may deliver the next block at once
      }
      if (currentRead_ != irp) break;  // cancelled meanwhile
    }
    // The old request is only compared, not touched, as it may be complete by now. The loop goes
    // on with the next waiting read.
    if (currentRead_ != irp) continue;
    const SerialTimeouts& t = timeouts_;
    const bool full = readPosition_ == length;
    // These are the special Windows time-out settings. MAXULONG, 0, 0 returns whatever is there,
    // even nothing. MAXULONG, MAXULONG and a constant returns as soon as some bytes have come, and
    // waits for the length of the constant when there are none.
    const bool immediate = t.readInterval == MAXULONG && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
    const bool firstBytes = t.readInterval == MAXULONG && t.readTotalMultiplier == MAXULONG &&
                            Usable(t.readTotalConstant) && copied;
    if (full || immediate || firstBytes) {
      FinishRead(STATUS_SUCCESS);
      continue;
    }
    // The interval timer starts only after bytes were copied, so it measures the gap between
    // arrivals and not the wait for the first byte.
    if (copied && Usable(t.readInterval)) readIntervalTimer_.Start(t.readInterval, this, &ComPort::ReadTimeout);
    // The total time runs from the moment the read becomes current; later passes for the same read
    // must not start it again, or steady data would extend it.
    if (fresh) StartReadTotalTimer(length);
    break;
  }
  --reading_;
}

// Both read timers end here. The read completes with STATUS_TIMEOUT and the bytes it has so far,
// and the next waiting read gets its turn. A read that finished in the meantime leaves nothing to
// do.
void ComPort::ReadTimeout(void* context) {
  auto* self = static_cast<ComPort*>(context);
  if (self->currentRead_ == nullptr) return;
  self->FinishRead(STATUS_TIMEOUT);
  self->ProcessReads();
}

// ---- writes ------------------------------------------------------------------

void ComPort::OnWrite(IrpContext& context) {
  if (context.Stack()->Parameters.Write.Length == 0) return;
  writeList_.Push(context);
  ProcessWrites();
}

// Needs a current write. Information tells how many bytes were taken into blocks, which after a
// time-out may be only part of the request.
void ComPort::FinishWrite(NTSTATUS status) {
  writeTotalTimer_.Stop();
  IRP* irp = currentWrite_;
  currentWrite_ = nullptr;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = writePosition_;
  writePosition_ = 0;
  QueueIrpCompletion(irp);
}

void ComPort::ProcessWrites() {
  // OnPortData may release its block at once, and ReleasePortBlock calls in here again. The inner
  // call returns and the outer loop sees the lowered count, so the calls do not nest deeper with
  // each block.
  if (writing_++ != 0) {
    --writing_;
    return;
  }
  // The limit is tested before a block is added, so the queue may pass it by less than one block.
  // Writing resumes when ReleasePortBlock lowers the count.
  while (outQueueBytes_ < kOutQueueLimit && open_) {
    if (currentWrite_ == nullptr) {
      currentWrite_ = writeList_.Pop();
      if (currentWrite_ == nullptr) break;
      writePosition_ = 0;
      const uint32_t length = platform::IoGetCurrentIrpStackLocation(currentWrite_)->Parameters.Write.Length;
      // The time runs from when the write becomes current, not from its arrival. A multiplier of 2
      // and a constant of 100 give 300 ms for 100 bytes; with both at 0 there is no limit.
      const uint64_t ms = uint64_t{timeouts_.writeTotalMultiplier} * length + timeouts_.writeTotalConstant;
      if (timeouts_.writeTotalMultiplier != 0 || timeouts_.writeTotalConstant != 0)
        writeTotalTimer_.Start(TimerMs(ms), this, &ComPort::WriteTimeout);
    }
    IRP* irp = currentWrite_;
    const uint32_t length = platform::IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const uint32_t left = length - writePosition_;
    const uint16_t n = static_cast<uint16_t>(left < kWriteBlockSize ? left : kWriteBlockSize);
    // Header and data share one allocation, so one FreeMemory in ReleasePortBlock returns both.
    auto* block = static_cast<PortBlock*>(portHeap_.Alloc(sizeof(PortBlock) + n, __FILE__, __LINE__));
    // The write stays current with its position kept. The next call of ProcessWrites goes on from
    // there, unless a time-out or a cancel ends it first.
    if (block == nullptr) {
      DebugPrint("Oops, AllocMem failed in NTPORT");
      break;
    }
    block->data = reinterpret_cast<uint8_t*>(block + 1);
    block->length = n;
    block->reserved = 0;
    std::memcpy(block->data, bytes + writePosition_, n);
    writePosition_ += n;
    outQueueBytes_ += n;
    stats_[1] += n;
    const bool last = writePosition_ == length;
    // The write completes once its last byte is copied, not once it is sent. This comes before
    // OnPortData, which takes over the block and may release it or change the port's state before
    // it returns; neither block nor request is used after it.
    if (last) FinishWrite(STATUS_SUCCESS);
    OnPortData(block);
  }
  --writing_;
}

// Blocks already handed to OnPortData are not called back; only the rest of the write is dropped.
void ComPort::WriteTimeout(void* context) {
  auto* self = static_cast<ComPort*>(context);
  if (self->currentWrite_ == nullptr) return;
  self->FinishWrite(STATUS_TIMEOUT);
  self->ProcessWrites();
}

// ---- the ports of the configuration -----------------------------------------

void CreateComPorts(DRIVER_OBJECT* driverObject) {
  // A record that fails is traced and skipped, and the ports after it are still built.
  ConfigRecordWalker records(CurrentConfigBlock().Span());
  for (ConfigRecord record; records.Next(&record);) {
    if (record.tag != CFG_COMPORT) continue;
    XString name;
    FindConfigString(record, cfgkey::Name, &name);
    uint32_t port = 0;
    FindConfigValue(record, cfgkey::Port, &port);
    Trace(TRACE_TEXT, "Adding port COM%d", port);
    // The array starts zeroed and at most kConfiguredNameMax bytes are copied, so a longer name is
    // cut and still ends in a zero.
    char configuredName[ATCmdHandler::kConfiguredNameMax + 1] = {};
    std::memcpy(configuredName, name.Data(), name.Length() < sizeof configuredName - 1 ? name.Length()
                                                                                       : sizeof configuredName - 1);
    // Port 0 would name "\Device\CapiPort-1"; a port already built is
    // not built twice.
    if (port == 0 || port > 256 || FindComPort(port) != nullptr) {
      Trace(TRACE_TEXT, "  -- failed");
      continue;
    }
    char deviceName[32];
    std::snprintf(deviceName, sizeof deviceName, "\\Device\\CapiPort%u", port - 1);
    DEVICE_OBJECT* deviceObject = nullptr;
    if (platform::IoCreateDevice(driverObject, 0, deviceName, FILE_DEVICE_SERIAL_PORT,
                                 platform::FILE_DEVICE_SECURE_OPEN, false, &deviceObject) != STATUS_SUCCESS) {
      Trace(TRACE_TEXT, "  -- failed");
      continue;
    }
    // Buffered transfer is what puts the data of reads and writes into AssociatedIrp.SystemBuffer,
    // where ProcessReads and ProcessWrites expect it. It is set before the constructor clears
    // DO_DEVICE_INITIALIZING and requests can come in.
    deviceObject->Flags |= platform::DO_BUFFERED_IO;
    auto* device = new (MORVANE_HERE) ComPort(deviceObject, port, configuredName);
    // Without a ComPort nobody owns the device object, so it is deleted here.
    if (device == nullptr) {
      Trace(TRACE_TEXT, "  -- failed");
      platform::IoDeleteDevice(deviceObject);
    }
  }
}

void DeleteComPorts() {
  for (;;) {
    ComPort* port;
    {
      // The lock covers only the lookup, because the destructor takes it itself and completes
      // requests. The destructor also removes the port from the map, which is what brings the loop
      // to its end.
      DriverLockGuard lock;
      OrderedMap::Node* node = Ports().First();
      if (OrderedMap::IsEnd(node)) return;
      port = static_cast<ComPort*>(node->value);
    }
    delete port;
  }
}

// Gives null for an unknown number. The lock ends with the call and does not keep the port alive
// afterwards.
ComPort* FindComPort(uint32_t port) {
  DriverLockGuard lock;
  return static_cast<ComPort*>(Ports().Find(port));
}

uint32_t ComPortCount() {
  DriverLockGuard lock;
  return static_cast<uint32_t>(Ports().Count());
}

}  // namespace morvane
