// ctest-labels: comport device capi
// The virtual COM port in-process: its names and SERIALCOMM value, every
// serial request with its sizes, the waits, the read time-outs on the
// settable clock, writes cut into modem blocks, and two ports calling each
// other over a loopback adapter with data both ways, a DTR drop online, a
// transmit purge and ports taken down while a call is up.
#include "morvane/system/ntport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvane/orlune/driver.h"
#include "morvane/orlune/inifile.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using platform::FILE_OBJECT;
using platform::IRP;
using platform::NTSTATUS;
using Bytes = std::vector<uint8_t>;

// Alternates the platform's work items with the driver's worker for three rounds, so that work one
// queue hands to the other also runs before the caller looks at a result.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    platform::FlushWorkItems();
    RunWorkerUntilIdle();
  }
}

// Least significant byte first, as the serial structures hold their fields: 0x2000 becomes 00 20
// 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Reads back what Le32 writes. A reply too short for four bytes at `at` gives 0xDEADBEEF, so the
// caller's comparison fails instead of reading past the end.
uint32_t U32At(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0xDEADBEEF : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                              uint32_t(b[at + 3]) << 24;
}
// The 20 bytes of SERIAL_TIMEOUTS: read interval, read multiplier and read constant, then the two
// write time-outs, which stay 0.
Bytes Timeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
  return Join({Le32(interval), Le32(multiplier), Le32(constant), Le32(0), Le32(0)});
}

// One request and the memory it works on. The IRP holds pointers to `output` and to this object,
// so a Sent must stay at its address until the request is complete; Send therefore hands it out in
// a unique_ptr.
struct Sent {
  IRP* irp = nullptr;
  Bytes output;
  // Counts completions instead of flagging one: Done wants exactly 1, so a request completed twice
  // does not pass as done.
  std::atomic<int> calls{0};
  NTSTATUS status = 0;
  uint64_t information = 0;
  ~Sent() {
    // A request still pending would later write into freed memory. It is cancelled and settled
    // first, so that RecordDone has run before the IRP and the buffer go.
    if (irp && !Done()) {
      platform::IoCancelIrp(irp);
      Settle();
    }
    platform::IoFreeIrp(irp);
  }
  bool Done() const { return calls.load() == 1; }
  // Cuts the buffer to the length the driver reported. A write reports its count in the same field
  // while `output` is empty, so Output and Text are for requests that return data.
  Bytes Output() const { return Bytes(output.begin(), output.begin() + ptrdiff_t(information)); }
  std::string Text() const { return std::string(output.begin(), output.begin() + ptrdiff_t(information)); }
};

void RecordDone(IRP* irp, void* context) {
  auto* sent = static_cast<Sent*>(context);
  // Status and length are stored before the count goes up, so whoever sees Done also sees the
  // results.
  sent->status = irp->IoStatus.Status;
  sent->information = irp->IoStatus.Information;
  sent->calls.fetch_add(1);
}

// A program's handle of a port.
class Handle {
 public:
  // Gets a file object but does not yet claim the port: that takes IRP_MJ_CREATE, which the tests
  // send themselves. Two handles can thus exist on one port while one of them has it open.
  explicit Handle(const std::string& link) { status = platform::IoOpenDevice(link, &file_); }
  ~Handle() {
    if (file_) platform::IoCloseFileObject(file_);
  }
  std::unique_ptr<Sent> Send(uint8_t major, uint32_t code = 0, const Bytes& input = {}, uint32_t outputLength = 0) {
    auto sent = std::make_unique<Sent>();
    // The 0xEE fill makes bytes the driver never wrote stand out from zeros it did write.
    sent->output.assign(outputLength, 0xEE);
    sent->irp = platform::IoBuildHandleRequest(file_, major, code, input.data(), uint32_t(input.size()),
                                               sent->output.data(), outputLength);
    // The routine and its context are set before the call, because the request can complete inside
    // it. After settling, the result is either complete or truly waiting, and the caller asks Done
    // which.
    sent->irp->CompletionRoutine = RecordDone;
    sent->irp->CompletionContext = sent.get();
    platform::IoCallHandleDevice(file_, sent->irp);
    Settle();
    return sent;
  }
  // The Sent lives until the end of the statement. A request still pending then would give the
  // initial status 0, the value of STATUS_SUCCESS, and be cancelled, so Call and Ioctl suit
  // requests that complete at once.
  NTSTATUS Call(uint8_t major) { return Send(major)->status; }
  std::unique_ptr<Sent> Control(uint32_t code, const Bytes& input = {}, uint32_t outputLength = 0) {
    return Send(platform::IRP_MJ_DEVICE_CONTROL, code, input, outputLength);
  }
  NTSTATUS Ioctl(uint32_t code, const Bytes& input = {}) { return Control(code, input)->status; }
  // A caller that drops the result cancels whatever part of the write is still pending at the end
  // of the statement; keep the pointer to follow a long write.
  std::unique_ptr<Sent> Write(const std::string& text) {
    return Send(platform::IRP_MJ_WRITE, 0, Bytes(text.begin(), text.end()));
  }
  std::unique_ptr<Sent> Read(uint32_t length) { return Send(platform::IRP_MJ_READ, 0, {}, length); }
  // Opens the port as a terminal program does: DTR and RTS up, reads that
  // return what there is.
  void OpenAsTerminal() {
    EXPECT_EQ(Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR), platform::STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS), platform::STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(MAXULONG, 0, 0)), platform::STATUS_SUCCESS);
  }
  // Cleanup goes before close, as when a program's last handle goes. The file object stays until
  // the destructor, so the same Handle can send a create again.
  void Close() {
    Call(platform::IRP_MJ_CLEANUP);
    Call(platform::IRP_MJ_CLOSE);
  }
  // What the modem said so far.
  std::string Drain() {
    std::string all;
    for (;;) {
      // Ends at the first read that brings nothing. This relies on read time-outs that return at
      // once, so set them before draining.
      auto r = Read(4096);
      if (r->information == 0) return all;
      all += r->Text();
    }
  }
  NTSTATUS status;

 private:
  FILE_OBJECT* file_ = nullptr;
};

// Puts ports on top of the loopback call environment, with a registry in a temporary directory and
// a driver object whose dispatch entries all lead to DispatchIrp. Ports belong to the driver's own
// list, and TearDown empties it.
class ComPortTest : public capitest::LoopbackCallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Build());
    // An array and not a literal, since mkdtemp writes the chosen name over the X characters.
    char dir[] = "/tmp/ntport-registry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    registryDir_ = dir;
    // Remembered so that TearDown shuts the registry down only if it came up.
    registryStarted_ = platform::RegistryInit(registryDir_ + "/state", registryDir_ + "/user") == platform::STATUS_SUCCESS;
    for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
  }
  void TearDown() override {
    // The ports go first, while the registry is still up, because deleting a port also removes its
    // SERIALCOMM value. Settling and another second of clock then let leftover work run before the
    // count is checked.
    DeleteComPorts();
    Settle();
    AdvanceClockAndRun(1000);
    EXPECT_EQ(ComPortCount(), 0u);
    if (registryStarted_) platform::RegistryShutdown();
    std::filesystem::remove_all(registryDir_);
  }
  std::string registryDir_;
  bool registryStarted_ = false;
  // Creates the device and constructs the port on it; the COM link and the SERIALCOMM value come
  // with the port's construction. The caller does not own the returned pointer, which is good
  // until DeleteComPorts. The template argument lets a test put in a derived port.
  template <typename Port = ComPort>
  Port* MakePort(uint32_t port, const char* name = "Modem") {
    char deviceName[32];
    // COM numbers count from 1 and device names from 0: port 3 is CapiPort2.
    std::snprintf(deviceName, sizeof deviceName, "\\Device\\CapiPort%u", port - 1);
    DEVICE_OBJECT* object = nullptr;
    EXPECT_EQ(platform::IoCreateDevice(&driver_, 0, deviceName, 0x1B, platform::FILE_DEVICE_SECURE_OPEN, false,
                                       &object),
              platform::STATUS_SUCCESS);
    object->Flags |= platform::DO_BUFFERED_IO;
    return new (MORVANE_HERE) Port(object, port, name);
  }
  // Moves the clock in steps of 10 ms until `done` holds, asking before each step, so 3000 ms is
  // at most 300 steps. At the limit it stops without asking again and reports no failure, so
  // callers check the outcome themselves. `done` may have side effects; many callers collect modem
  // output in it.
  template <typename Done>
  uint32_t RunUntil(Done done, uint32_t ms = 20000) {
    uint32_t t = 0;
    for (; t < ms && !done(); t += 10) {
      AdvanceClockAndRun(10);
      Settle();
    }
    return t;
  }
  // Two ports on the two lines, opened, echo off, each listening on its
  // line; then COM1 dials COM2, which answers at the first ring.
  void TwoPorts() {
    MakePort(1, "Modem1");
    MakePort(2, "Modem2");
    a_ = std::make_unique<Handle>("\\DosDevices\\COM1");
    b_ = std::make_unique<Handle>("\\DosDevices\\COM2");
    a_->OpenAsTerminal();
    b_->OpenAsTerminal();
    // Echo off leaves just the modem's own answers in later drains. S34 gets the CAPI number of
    // the line each port is to use: COM1 the user side, COM2 the network side.
    a_->Write("ATE0S34=" + std::to_string(user_->CapiNumber()) + "\r");
    b_->Write("ATE0S34=" + std::to_string(network_->CapiNumber()) + "\r");
    Settle();
    a_->Drain();
    b_->Drain();
  }
  // Its assertions leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void Connect() {
    b_->Write("ATS0=1\r");
    Settle();
    b_->Drain();
    a_->Write("ATD1234\r");
    std::string saidA, saidB;
    // Output is added up over the steps, since one read may end in the middle of CONNECT.
    RunUntil([&] {
      saidA += a_->Drain();
      saidB += b_->Drain();
      return saidA.find("CONNECT") != std::string::npos && saidB.find("CONNECT") != std::string::npos;
    });
    ASSERT_NE(saidA.find("CONNECT"), std::string::npos) << saidA;
    ASSERT_NE(saidB.find("CONNECT"), std::string::npos) << saidB;
    AdvanceClockAndRun(500);
    Settle();
  }

  DRIVER_OBJECT driver_;
  // Destroyed after TearDown, so these handles close their file objects when the ports are already
  // deleted.
  std::unique_ptr<Handle> a_, b_;
};

TEST_F(ComPortTest, PortThreeIsCapiPortTwoWithComThreeInSerialComm) {
  MakePort(3);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(platform::IoOpenDevice("\\DosDevices\\COM3", &file), platform::STATUS_SUCCESS);
  EXPECT_EQ(file->DeviceObject->Header.Name, "\\Device\\CapiPort2");
  platform::IoCloseFileObject(file);
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, "HARDWARE\\DEVICEMAP\\SERIALCOMM", &key),
            platform::STATUS_SUCCESS);
  char value[16] = {};
  platform::RegType type;
  uint32_t length = 0;
  ASSERT_EQ(key.QueryValue("\\Device\\CapiPort2", &type, value, sizeof value, &length), platform::STATUS_SUCCESS);
  // Length 5 takes in the terminating zero, which is stored as part of the value.
  EXPECT_EQ(std::string(value, length), std::string("COM3", 5));
  DeleteComPorts();
  // Deleting the port takes back both names: the link no longer opens, and the value is gone
  // although the key is still there.
  EXPECT_NE(platform::IoOpenDevice("\\DosDevices\\COM3", &file), platform::STATUS_SUCCESS);
  EXPECT_NE(key.QueryValue("\\Device\\CapiPort2", &type, value, sizeof value, &length), platform::STATUS_SUCCESS);
}

// Every request with too small a buffer, then with its own size.
TEST_F(ComPortTest, EveryRequestTakesItsSizes) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  // The exact sizes one request needs; 0 means it has no buffer on that side.
  struct Case {
    uint32_t code;
    uint32_t input;
    uint32_t output;
  };
  const Case cases[] = {
      {IOCTL_SERIAL_GET_STATS, 0, 24},     {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
      {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4}, {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},
      {IOCTL_SERIAL_PURGE, 4, 0},          {IOCTL_SERIAL_LSRMST_INSERT, 1, 0},
      {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},  {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},
      {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0}, {IOCTL_SERIAL_GET_HANDFLOW, 0, 16},
      {IOCTL_SERIAL_SET_HANDFLOW, 16, 0},  {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
      {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0}, {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},
      {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},  {IOCTL_SERIAL_GET_DTRRTS, 0, 4},
      {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},  {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},
      {IOCTL_SERIAL_GET_CHARS, 0, 6},      {IOCTL_SERIAL_SET_CHARS, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    if (c.input) {
      // One byte short on the input with the output at full size, so the input alone can be the
      // reason for the refusal. The next block does the reverse.
      auto small = h.Control(c.code, Bytes(c.input - 1, 0), c.output);
      EXPECT_EQ(small->status, platform::STATUS_BUFFER_TOO_SMALL);
    }
    if (c.output) {
      auto small = h.Control(c.code, Bytes(c.input, 0), c.output - 1);
      EXPECT_EQ(small->status, platform::STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(small->information, 0u);
    }
    // Zero-filled input has to be valid for every setter in the table, so a baud rate of 0, a
    // purge mask of 0 and a wait mask of 0 succeed here. Setters report length 0.
    auto right = h.Control(c.code, Bytes(c.input, 0), c.output);
    EXPECT_EQ(right->status, platform::STATUS_SUCCESS);
    EXPECT_EQ(right->information, c.output);
  }
  EXPECT_EQ(h.Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes(1, 'x')), platform::STATUS_INVALID_PARAMETER);
  // The size is right and the value is not: a mask with an event bit the port does not take is
  // refused as a whole.
  EXPECT_EQ(h.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(0x2000)), platform::STATUS_INVALID_PARAMETER);
  h.Close();
}

TEST_F(ComPortTest, SettingsReadBackAsSet) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->Output(), 0), 9600u);
  // 0x10 is CTS and 0x20 DSR. Both are up on a port that was just opened, with no call and before
  // DTR is set.
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->Output(), 0), 0x30u) << "CTS and DSR";
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_DTRRTS, {}, 4)->Output(), 0), 0u);
  h.Ioctl(IOCTL_SERIAL_SET_DTR);
  h.Ioctl(IOCTL_SERIAL_SET_RTS);
  // Bit 0 is DTR and bit 1 RTS, so both together read 3.
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_DTRRTS, {}, 4)->Output(), 0), 3u);
  h.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Le32(115200));
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->Output(), 0), 115200u);
  const Bytes timeouts = Timeouts(1, 2, 3);
  h.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
  EXPECT_EQ(h.Control(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20)->Output(), timeouts);
  h.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 7});
  EXPECT_EQ(h.Control(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3)->Output(), (Bytes{0, 0, 7}));
  // The request takes the receive size first and the transmit size second, while the properties
  // below hold them the other way round, transmit at 44 and receive at 48.
  h.Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Join({Le32(1000), Le32(2000)}));
  const Bytes props = h.Control(IOCTL_SERIAL_GET_PROPERTIES, {}, 64)->Output();
  EXPECT_EQ(props[0] | props[1] << 8, 64);
  EXPECT_EQ(U32At(props, 20), 0x10000000u);
  EXPECT_EQ(U32At(props, 36), 0x1007FFFFu);
  EXPECT_EQ(U32At(props, 44), 2000u) << "current transmit queue";
  EXPECT_EQ(U32At(props, 48), 1000u) << "current receive queue";
  // Basic settings hand out time-outs and handflow and clear them; restore
  // puts them back.
  auto basic = h.Send(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, Bytes(44, 0), 44);
  EXPECT_EQ(basic->status, platform::STATUS_SUCCESS);
  // The 44 bytes start with 20 of time-outs and 16 of handflow, which puts the next field at 36.
  // The whole block later goes back unchanged as the input of the restore.
  EXPECT_EQ(Bytes(basic->output.begin(), basic->output.begin() + 20), timeouts);
  EXPECT_EQ(U32At(basic->output, 36), 15u);
  EXPECT_EQ(h.Control(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20)->Output(), Bytes(20, 0));
  h.Send(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, basic->output, 0);
  EXPECT_EQ(h.Control(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20)->Output(), timeouts);
  h.Close();
}

TEST_F(ComPortTest, ASecondOpenIsRefused) {
  MakePort(1);
  Handle first("\\DosDevices\\COM1");
  Handle second("\\DosDevices\\COM1");
  EXPECT_EQ(first.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  first.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(MAXULONG, 0, 0));
  first.Write("AT");  // blocks from the port heap with the modem
  EXPECT_EQ(second.Call(platform::IRP_MJ_CREATE), platform::STATUS_ACCESS_DENIED);
  first.Write("\r");
  // The command was typed in two halves around the refused open. A complete echo and a single OK
  // show that the refusal left the first program's modem alone.
  EXPECT_EQ(first.Drain(), "AT\r\r\nOK\r\n");
  first.Close();
  // Closed, it opens again.
  EXPECT_EQ(second.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  second.Close();
}

TEST_F(ComPortTest, WaitsCompleteAndASecondWaitIsRefused) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  auto none = h.Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_TRUE(none->Done()) << "mask 0: at once";
  EXPECT_EQ(U32At(none->Output(), 0), 0u);
  h.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY));
  auto wait = h.Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_FALSE(wait->Done());
  // A port holds one wait at a time; the newcomer fails and the first stays pending.
  EXPECT_EQ(h.Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4)->status, platform::STATUS_INVALID_PARAMETER);
  h.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(SERIAL_EV_RXCHAR));
  ASSERT_TRUE(wait->Done()) << "a new mask ends the wait";
  EXPECT_EQ(U32At(wait->Output(), 0), 0u);
  // The echo of a typed character is received data; the event character
  // (the fourth of SERIAL_CHARS) in it raises RXFLAG as well.
  auto rx = h.Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  h.Write("A");
  ASSERT_TRUE(rx->Done());
  EXPECT_EQ(U32At(rx->Output(), 0), SERIAL_EV_RXCHAR);
  // The fields are EOF, error, break, event, XON and XOFF, so 'T' is the event character.
  h.Ioctl(IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 'T', 0x11, 0x13});
  // RXFLAG has to be in the mask as well, or the event character would be reported as RXCHAR
  // alone.
  h.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG));
  auto flag = h.Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  h.Write("T");
  ASSERT_TRUE(flag->Done());
  EXPECT_EQ(U32At(flag->Output(), 0), SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG);
  h.Close();
}

TEST_F(ComPortTest, ReadTimeouts) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  h.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(MAXULONG, 0, 0));
  auto nothing = h.Read(10);
  ASSERT_TRUE(nothing->Done()) << "returns what there is at once, also nothing";
  EXPECT_EQ(nothing->status, platform::STATUS_SUCCESS);
  EXPECT_EQ(nothing->information, 0u);

  // Interval and multiplier both at the maximum mean: return with the first bytes, or give up
  // after the constant, here 1000 ms.
  h.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(MAXULONG, MAXULONG, 1000));
  const uint32_t before = GetTickMs();
  auto waiting = h.Read(100);
  EXPECT_FALSE(waiting->Done());
  // The clock is read, not the steps counted: settling the requests can
  // move it too.
  uint32_t doneAt = 0;
  RunUntil([&] {
    if (waiting->Done() && doneAt == 0) doneAt = GetTickMs();
    return waiting->Done();
  }, 3000);
  // RunUntil does not ask again at its limit, so a read that never finished gets the present time
  // and fails the upper bound below.
  if (doneAt == 0) doneAt = GetTickMs();
  EXPECT_GE(doneAt - before, 1000u);
  // The 100 ms allow for the 10 ms steps and for clock movement while settling.
  EXPECT_LE(doneAt - before, 1100u);
  EXPECT_EQ(waiting->status, platform::STATUS_TIMEOUT);
  EXPECT_EQ(waiting->information, 0u);

  auto first = h.Read(100);
  h.Write("AT\r");
  ASSERT_TRUE(first->Done()) << "returns with the first bytes";
  EXPECT_EQ(first->status, platform::STATUS_SUCCESS);
  // Just the first character is compared, because the read may end with the first echoed byte or
  // with more.
  EXPECT_EQ(first->Text().substr(0, 1), "A");
  h.Close();
}

// A read total time-out far beyond 32 bits of milliseconds must not wrap
// into a short one.
TEST_F(ComPortTest, ALongReadTimeoutDoesNotExpireAtOnce) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  // 4 x 0x40000000 is exactly 2^32, which in 32 bits wraps to 0 and leaves 1000 ms. The 5000 ms
  // run below would then see the read expire.
  h.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(0, 0x40000000, 1000));  // 4 x 2^30 + 1000 ms for 4 bytes
  auto read = h.Read(4);
  RunUntil([&] { return read->Done(); }, 5000);
  EXPECT_FALSE(read->Done());
  h.Close();
  EXPECT_TRUE(read->Done()) << "the close completes it";
  EXPECT_EQ(read->status, platform::STATUS_CANCELLED);
}

TEST_F(ComPortTest, AThousandByteWriteCompletesWithAThousand) {
  MakePort(1);
  Handle h("\\DosDevices\\COM1");
  ASSERT_EQ(h.Call(platform::IRP_MJ_CREATE), platform::STATUS_SUCCESS);
  h.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(MAXULONG, 0, 0));
  h.Write("ATE0\r");
  h.Drain();
  auto write = h.Write(std::string(1000, 'x'));
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->status, platform::STATUS_SUCCESS);
  EXPECT_EQ(write->information, 1000u);
  const Bytes stats = h.Control(IOCTL_SERIAL_GET_STATS, {}, 24)->Output();
  // The 5 bytes of ATE0 and its carriage return plus the 1000 written. Command bytes count as
  // transmitted too.
  EXPECT_EQ(U32At(stats, 4), 1005u) << "transmitted";
  EXPECT_EQ(U32At(h.Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->Output(), 12), 0u) << "out-queue empty again";
  h.Close();
}

// A port that notes the length of every block the modem gives back, so the
// blocks a write was cut into show.
class BlockRecordingPort : public ComPort {
 public:
  using ComPort::ComPort;
  void ReleasePortBlock(PortBlock* block) override {
    // Noted before the base class takes the block, since after that the block may be used again or
    // gone.
    lengths.push_back(block->length);
    ComPort::ReleasePortBlock(block);
  }
  std::vector<uint16_t> lengths;
};

// Online, a 1000-byte write goes to the modem as seven blocks of 128 and
// one of 104, completes with 1000, and the far port reads the 1000 bytes.
TEST_F(ComPortTest, AThousandByteWriteOnlineGoesAsSevenBlocksOf128AndOneOf104) {
  // The same steps as TwoPorts, written out because COM1 has to be the recording port.
  auto* sender = MakePort<BlockRecordingPort>(1, "Modem1");
  MakePort(2, "Modem2");
  a_ = std::make_unique<Handle>("\\DosDevices\\COM1");
  b_ = std::make_unique<Handle>("\\DosDevices\\COM2");
  a_->OpenAsTerminal();
  b_->OpenAsTerminal();
  a_->Write("ATE0S34=" + std::to_string(user_->CapiNumber()) + "\r");
  b_->Write("ATE0S34=" + std::to_string(network_->CapiNumber()) + "\r");
  Settle();
  a_->Drain();
  b_->Drain();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Forgets the blocks of the set-up and dial commands, so the list holds those of the data write
  // alone.
  sender->lengths.clear();
  std::string data(1000, 0);
  // Steps of 7 run through all 256 byte values, zero included, and neighbouring blocks of 128
  // start with different bytes (0, then 128), so a lost or doubled block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  auto write = a_->Write(data);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->status, platform::STATUS_SUCCESS);
  EXPECT_EQ(write->information, 1000u);
  std::string got;
  RunUntil([&] {
    got += b_->Drain();
    return got.size() >= data.size();
  }, 5000);
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_EQ(sender->lengths, (std::vector<uint16_t>{128, 128, 128, 128, 128, 128, 128, 104}));
  a_->Close();
  b_->Close();
}

// Ring, CONNECT at both ends with RLSD, data both ways, DTR dropped online:
// NO CARRIER at the peer; dropping it again does nothing.
TEST_F(ComPortTest, TwoPortsCallAndHangUpByDtr) {
  ASSERT_NO_FATAL_FAILURE(TwoPorts());
  b_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(SERIAL_EV_RING | SERIAL_EV_RLSD));
  auto ring = b_->Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  // Answering at the second ring leaves time to see the ring event and the RI bit before the call
  // is taken.
  b_->Write("ATS0=2\r");
  Settle();
  b_->Drain();
  a_->Write("ATD1234\r");
  RunUntil([&] { return ring->Done(); }, 5000);
  ASSERT_TRUE(ring->Done());
  EXPECT_EQ(U32At(ring->Output(), 0), SERIAL_EV_RING);
  // 0x30 for CTS and DSR plus 0x40 for RI.
  EXPECT_EQ(U32At(b_->Control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->Output(), 0), 0x70u) << "RI";
  // Placed before the answer, so the rise of the carrier finds a wait to complete.
  auto carrier = b_->Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  std::string saidA, saidB;
  RunUntil([&] {
    saidA += a_->Drain();
    saidB += b_->Drain();
    return saidA.find("CONNECT") != std::string::npos && saidB.find("CONNECT") != std::string::npos;
  });
  EXPECT_EQ(saidB, "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
  EXPECT_EQ(saidA, "\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(carrier->Done());
  EXPECT_EQ(U32At(carrier->Output(), 0) & SERIAL_EV_RLSD, SERIAL_EV_RLSD);
  // 0x30 plus 0x80 for DCD; the 0x40 of RI has gone with the answer.
  EXPECT_EQ(U32At(b_->Control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->Output(), 0), 0xB0u) << "DCD, no RI";
  AdvanceClockAndRun(500);
  Settle();

  a_->Write("hello from COM1");
  b_->Write("hello from COM2");
  saidA.clear();
  saidB.clear();
  RunUntil([&] {
    saidA += a_->Drain();
    saidB += b_->Drain();
    // Each greeting is 15 characters long.
    return saidA.size() >= 15 && saidB.size() >= 15;
  }, 3000);
  EXPECT_EQ(saidA, "hello from COM2");
  EXPECT_EQ(saidB, "hello from COM1");

  auto gone = b_->Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_EQ(a_->Ioctl(IOCTL_SERIAL_CLR_DTR), platform::STATUS_SUCCESS);
  saidA.clear();
  saidB.clear();
  RunUntil([&] {
    saidA += a_->Drain();
    saidB += b_->Drain();
    return saidB.find("NO CARRIER") != std::string::npos && saidA.find("NO CARRIER") != std::string::npos;
  });
  EXPECT_EQ(saidB, "\r\nNO CARRIER\r\n");
  ASSERT_TRUE(gone->Done());
  // RLSD reports a change of the carrier in either direction: the same event came at CONNECT and
  // comes again at its loss.
  EXPECT_EQ(U32At(gone->Output(), 0), SERIAL_EV_RLSD);
  EXPECT_EQ(a_->Ioctl(IOCTL_SERIAL_CLR_DTR), platform::STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(a_->Drain(), "") << "a second drop does nothing";
  a_->Close();
  b_->Close();
}

// A program that closes its port during a call, without dropping DTR
// first: the call is cleared and the peer hears NO CARRIER; the port opens
// again idle.
TEST_F(ComPortTest, ClosingAPortOnlineClearsTheCall) {
  ASSERT_NO_FATAL_FAILURE(TwoPorts());
  ASSERT_NO_FATAL_FAILURE(Connect());
  a_->Write(std::string(3000, 'z'));  // data in flight as it closes
  // DTR is still up here, so the close itself has to clear the call.
  a_->Close();
  std::string saidB;
  RunUntil([&] {
    saidB += b_->Drain();
    return saidB.find("NO CARRIER") != std::string::npos;
  });
  EXPECT_NE(saidB.find("\r\nNO CARRIER\r\n"), std::string::npos) << saidB;
  EXPECT_FALSE(FindComPort(1)->IsOpen());
  // The same handle sends a new create. It sets DTR, RTS and the time-outs again, and the drain
  // below needs those time-outs.
  a_->OpenAsTerminal();
  a_->Write("AT\r");
  EXPECT_EQ(a_->Drain(), "AT\r\r\nOK\r\n") << "idle again, the factory settings back (echo on)";
  a_->Close();
  b_->Close();
}

// SERIAL_PURGE_TXCLEAR while the modem holds unsent blocks: the out-queue
// count ends at 0 and writes go on.
TEST_F(ComPortTest, TransmitPurgeOnlineEmptiesTheOutQueue) {
  ASSERT_NO_FATAL_FAILURE(TwoPorts());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ComPort* port = FindComPort(1);
  ASSERT_NE(port, nullptr);
  const size_t written = 12000;
  // Kept in a variable because the write has to stay pending across the purge; a dropped result
  // would cancel it.
  auto big = a_->Write(std::string(written, 'x'));
  EXPECT_FALSE(big->Done()) << "only 4096 bytes wait with the modem";
  EXPECT_EQ(port->OutQueueBytes(), 4096u);
  EXPECT_EQ(a_->Ioctl(IOCTL_SERIAL_PURGE, Le32(SERIAL_PURGE_TXCLEAR)), platform::STATUS_SUCCESS);
  std::string got;
  RunUntil([&] {
    got += b_->Drain();
    // All three are needed: the write may complete while its last blocks still wait with the modem
    // or are sent and not yet confirmed.
    return big->Done() && port->OutQueueBytes() == 0 && port->SentUnconfirmed() == 0;
  }, 10000);
  got += b_->Drain();
  EXPECT_TRUE(big->Done()) << "writes go on";
  // Purged bytes count as written: the request reports all 12000 although some never reached the
  // line.
  EXPECT_EQ(big->information, written);
  EXPECT_EQ(port->OutQueueBytes(), 0u);
  // The 4096 bytes waiting at the purge are lost, so at most 12000 - 4096 = 7904 arrive.
  EXPECT_LE(got.size(), written - 4096) << "the purged bytes never went out";
  a_->Close();
  b_->Close();
}

// An apply that removes ports with a call up: the calls are cleared, the
// programs' requests complete, nothing is left behind.
TEST_F(ComPortTest, DeletingOpenPortsOnlineCompletesTheirRequests) {
  ASSERT_NO_FATAL_FAILURE(TwoPorts());
  ASSERT_NO_FATAL_FAILURE(Connect());
  a_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Timeouts(0, 0, 0));  // reads wait for their bytes
  // Far more than the peer sends and with no time-out, so nothing but the deletion can end this
  // read.
  auto read = a_->Read(100000);
  b_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Le32(SERIAL_EV_RLSD));
  auto wait = b_->Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  // Leaves data under way from COM2 when the ports go; any part still pending is cancelled at the
  // end of this statement.
  b_->Write(std::string(5000, 'y'));
  EXPECT_FALSE(read->Done());
  DeleteComPorts();
  Settle();
  EXPECT_TRUE(read->Done());
  EXPECT_TRUE(wait->Done());
  EXPECT_EQ(ComPortCount(), 0u);
  // The condition never holds, so the clock runs the full three seconds. A timer that outlived its
  // port would fire here, while the requests above still exist.
  RunUntil([] { return false; }, 3000);
}

}  // namespace
}  // namespace morvane
