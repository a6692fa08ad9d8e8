/*
 * Drives a multi-port S/T board through I/O ports: a register number goes to the select port, then
 * data moves through the base port. The adapter is itself the HfcChip that its lines program, so
 * the base classes' register accesses end in the methods here. SetState switches the board on
 * through Enable, which has to store the port base before the chip is touched. Port events from
 * the base become LED masks, which WriteLeds and a blink timer bring to the board. DriverLock is
 * taken again while already held, so it must nest.
 */
#include "morvane/boards/hfcs0.h"

#include <algorithm>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

namespace {

constexpr uint16_t kSelectOffset = 4;
constexpr uint16_t kLedWrite = 0x4000;

struct BoardKind {
  uint32_t subsystem;
  uint32_t ports;
  const char* name;
};

constexpr BoardKind kBoards[] = {
    {0x12340301, 2, "Velmora Moor 2"},    {0x12340302, 4, "Velmora Moor 4"},
    {0x12340303, 8, "Velmora Moor 8"},    {0x12340304, 2, "Velmora Moor 2 NT"},
    {0x12340305, 4, "Velmora Moor 4 NT"}, {0x12340306, 8, "Velmora Moor 8 NT"},
};
constexpr const char* kDummyName = "Dummy Adapter II";

// Mirrors the bit order, so bit 0 lands in bit 7: 0x06 becomes 0x60.
uint8_t Reversed(uint8_t value) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = uint8_t(out | ((value >> i) & 1) << (7 - i));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// HfcS0Controller

HfcS0Controller::HfcS0Controller(const AdapterContext& context, HfcS0Adapter* adapter, uint8_t port,
                                 uint16_t blockLength)
    : RefObject("Velmora Moor"), HfcController(context, "Velmora Moor", adapter, port, port) {
  SetDChannel(new (MORVANE_HERE) HfcDChannel(this, port, HfcDChannel::kLargeForm));
  const char* names[2] = {"B1Channel", "B2Channel"};
  for (uint8_t b = 0; b < 2; ++b) {
    // The index counts B channels across the whole chip: port 3 gets 6 and 7.
    RefPtr<HfcBChannel> channel(new (MORVANE_HERE) HfcBChannel(names[b], this, uint8_t(2 * port + b), blockLength));
    // A constructor cannot report failure, so the line is left with fewer channels; B2 is never
    // added without B1.
    if (!channel || !AddChannel(channel.get())) break;
  }
}

void HfcS0Controller::DoDeactivateHardware() {
  Chip()->SetTimerUsers(PortBit(), 0);
  HfcController::DoDeactivateHardware();
}

void HfcS0Controller::SetBChannelEnable(uint8_t mask, uint8_t bits) {
  DriverLockGuard lock;
  HfcController::SetBChannelEnable(mask, bits);
  // The port stays a timer user while either low bit of the image remains, so switching off one B
  // channel does not stop the exchange of the other. The lock keeps image and timer mask in step.
  Chip()->SetTimerUsers(PortBit(), (Control0() & 0x03) ? PortBit() : 0);
}

// ---------------------------------------------------------------------------
// HfcS0Adapter

uint16_t HfcS0Adapter::BlockLengthFor(uint32_t latencyMs) {
  // A B channel carries 8 bytes per millisecond. The clamped latency is rounded up to a power of
  // two: 5 ms needs 40 bytes and gives 64, and the results range from 16 to 128.
  const uint32_t bytes = 8 * std::clamp<uint32_t>(latencyMs, 2, 16);
  uint16_t length = 1;
  while (length < bytes) length = uint16_t(length << 1);
  return length;
}

// Gives the base-2 logarithm of the block length minus one: 16 gives 3, 128 gives 6. The length
// must be at least 2, as 1 would wrap round to 0xFF.
uint8_t HfcS0Adapter::TimerValueFor(uint16_t blockLength) {
  uint8_t log2 = 0;
  while ((1u << (log2 + 1)) <= blockLength) ++log2;
  return uint8_t(log2 - 1);
}

HfcS0Adapter::HfcS0Adapter(const AdapterContext& context, uint32_t ports, const char* name)
    : RefObject(name), HardwareAdapter(context, name), blockLength_(BlockLengthFor(Latency)) {
  SetTimerValue(TimerValueFor(blockLength_));
  // Building stops at the first port that fails, so the ports present are numbered from 0 without
  // gaps. A board of zero ports gets no lines.
  for (uint8_t port = 0; port < ports && port < kMaxPorts; ++port) {
    RefPtr<HfcS0Controller> line(new (MORVANE_HERE) HfcS0Controller(context, this, port, blockLength_));
    if (!line || !AddController(line.get())) {
      Trace(TRACE_TEXT, "Adap %B: port %d not built", unsigned(Number()), int(port));
      break;
    }
  }
}

// The blink callback works on a bare pointer to the adapter, so the timer must not outlive it.
HfcS0Adapter::~HfcS0Adapter() { blinkTimer_.Stop(); }

// --- register access -------------------------------------------------------------

void HfcS0Adapter::Select(uint8_t reg) { platform::WRITE_PORT_USHORT(ioBase_ + kSelectOffset, reg); }

uint8_t HfcS0Adapter::ReadReg(uint8_t reg) {
  DriverLockGuard lock;
  // Selection and data access are two bus cycles. Without the lock, another access could select a
  // different register in between and this read would return that one's value.
  Select(reg);
  return platform::READ_PORT_UCHAR(ioBase_);
}

uint16_t HfcS0Adapter::ReadReg16(uint8_t reg) {
  DriverLockGuard lock;
  Select(reg);
  return platform::READ_PORT_USHORT(ioBase_);
}

uint32_t HfcS0Adapter::ReadReg32(uint8_t reg) {
  DriverLockGuard lock;
  Select(reg);
  return platform::READ_PORT_ULONG(ioBase_);
}

// Selects the register once and takes the block through it in the widest pieces that fit, low byte
// first: 7 bytes are read as 4, 2 and 1, so nothing is written past the buffer.
void HfcS0Adapter::ReadBlock(uint8_t reg, uint8_t* buffer, uint32_t count) {
  DriverLockGuard lock;
  Select(reg);
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32_t v = platform::READ_PORT_ULONG(ioBase_);
    for (int k = 0; k < 4; ++k) buffer[i + k] = uint8_t(v >> (8 * k));
  }
  if (count & 2) {
    const uint16_t v = platform::READ_PORT_USHORT(ioBase_);
    buffer[i] = uint8_t(v);
    buffer[i + 1] = uint8_t(v >> 8);
    i += 2;
  }
  if (count & 1) buffer[i] = platform::READ_PORT_UCHAR(ioBase_);
}

void HfcS0Adapter::WriteReg(uint8_t reg, uint8_t value) {
  DriverLockGuard lock;
  Select(reg);
  platform::WRITE_PORT_UCHAR(ioBase_, value);
}

void HfcS0Adapter::WriteBlock(uint8_t reg, const uint8_t* buffer, uint32_t count) {
  DriverLockGuard lock;
  Select(reg);
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(buffer[i + k]) << (8 * k);
    platform::WRITE_PORT_ULONG(ioBase_, v);
  }
  if (count & 2) {
    platform::WRITE_PORT_USHORT(ioBase_, uint16_t(buffer[i] | buffer[i + 1] << 8));
    i += 2;
  }
  if (count & 1) platform::WRITE_PORT_UCHAR(ioBase_, buffer[i]);
}

// --- switching on and off, interrupt -------------------------------------------------

bool HfcS0Adapter::Enable() {
  const uint16_t port = HasResources() ? Resources().portBase : 0;
  if (port == 0) {
    Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%W)", Name(), 0u);
    return false;
  }
  Trace(TRACE_TEXT, "%p: Enabling %s at %W/%W", this, Name(), unsigned(port), unsigned(Resources().interrupt));
  Trace(TRACE_TEXT, "-- MasterMode = %d", int(MasterMode));
  {
    DriverLockGuard lock;
    ioBase_ = port;
    // OnPortEvent starts the blink timer only when the blink mask leaves zero. A bit left over
    // from an earlier run would keep the LEDs from blinking after a restart.
    onMask_ = blinkMask_ = blinkPhase_ = 0;
    std::fill(std::begin(useCounters_), std::end(useCounters_), 0);
  }
  if (!InitChip(MasterMode ? (kFlagMaster | kFlagBoard) : kFlagBoard, 0, 0, 0x20)) {
    Trace(TRACE_TEXT, "Failed to enable %s: chip does not start", Name());
    return false;
  }
  uint8_t eeprom[kEepromBytes];
  ReadEeprom(eeprom, 0, kEepromBytes);
  // The bytes are stored low byte first. The top one is widened before the shift, since 0x80 or
  // more shifted by 24 would not fit a signed int.
  const uint32_t serial = uint32_t(eeprom[0x50] | eeprom[0x51] << 8 | eeprom[0x52] << 16) | uint32_t(eeprom[0x53]) << 24;
  const uint16_t version = uint16_t(eeprom[0x54] | eeprom[0x55] << 8);
  // An EEPROM that does not answer reads all ones, which ends here as serial 0xFFFFFFFF and board
  // word 0.
  SerialNumber = serial > 0x7FFFFF ? 0xFFFFFFFF : serial;
  BoardWord = version == 0xFFFF ? 0 : version;
  WriteLeds();
  return true;
}

void HfcS0Adapter::SetState(uint16_t state) {
  // Packs the old and new state, each 0 to 2, into one number: 2 and 5 enter state 2 from 0 or 1,
  // while 6 and 7 leave it. A failed Enable returns early, so the old state stays.
  const unsigned change = State() * 3u + state;
  if (change == 2 || change == 5) {
    if (!Enable()) return;
  } else if (change == 6 || change == 7) {
    blinkTimer_.Stop();
    DisableInterrupts();
  }
  HardwareAdapter::SetState(state);
}

uint32_t HfcS0Adapter::OnInterrupt() {
  DriverLockGuard lock;
  // An interrupt while the board is not on is not its own: the chip's
  // interrupts are masked then, and its registers are left alone.
  if (ioBase_ == 0 || State() != ADAPTER_ON) return 0;
  return Service() ? 1 : 0;
}

// --- serial EEPROM ----------------------------------------------------------------------

void HfcS0Adapter::SelectAndWrite(uint8_t reg, uint8_t lane, uint8_t value) {
  DriverLockGuard lock;
  Select(reg);
  platform::WRITE_PORT_UCHAR(ioBase_ + lane, value);
}

// The delay is counted in port reads and so depends on the bus speed. No lock is taken here.
void HfcS0Adapter::Wait(uint32_t reads) {
  for (uint32_t i = 0; i < reads; ++i) platform::READ_PORT_UCHAR(ioBase_);
}

void HfcS0Adapter::ReadEeprom(void* buffer, uint32_t offset, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  // Before the board was on there are no ports to reach it by: an EEPROM
  // that does not answer reads all ones.
  if (ioBase_ == 0) {
    std::fill(out, out + length, uint8_t(0xFF));
    return;
  }
  SelectAndWrite(4, 0, uint8_t(offset));
  SelectAndWrite(5, 1, 0xF0);
  Wait(kEepromWaitStart);
  SelectAndWrite(5, 1, 0xB0);
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte = 0xFF;
    for (uint32_t attempt = 0; attempt < kEepromTries; ++attempt) {
      {
        // The lock keeps the ready test and the data read together and is released before the
        // wait, so interrupts can be served between attempts. A byte that never becomes ready
        // stays 0xFF.
        DriverLockGuard lock;
        if (ReadReg(0x1E) & 0x80) {
          byte = ReadReg(0x1D);
          break;
        }
      }
      Wait(kEepromWaitShort);
    }
    out[i] = byte;
  }
  SelectAndWrite(5, 1, 0x00);
}

void HfcS0Adapter::WriteEeprom(const void* data, uint32_t offset, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  if (ioBase_ == 0) return;
  for (uint32_t i = 0; i < length; ++i) {
    // Groups of four are counted from the start of the data, not from the address: 6 bytes at
    // offset 8 are sent as four at 8 and two at 12. The last byte closes its group even when it is
    // short.
    if (i % 4 == 0) {
      SelectAndWrite(4, 0, uint8_t(offset + i));
      SelectAndWrite(5, 1, 0xD0);
      Wait(kEepromWaitStart);
      SelectAndWrite(5, 1, 0x90);
    }
    SelectAndWrite(6, 0, in[i]);
    Wait(kEepromWaitByte);
    if (i % 4 == 3 || i + 1 == length) {
      // The page is programmed.
      WriteReg(5, 0x10);
      Wait(kEepromWaitProgram);
      WriteReg(5, 0x40);
      Wait(kEepromWaitStart);
    }
  }
  SelectAndWrite(5, 1, 0x00);
}

// --- LEDs -------------------------------------------------------------------------------

void HfcS0Adapter::OnPortEvent(uint8_t port, uint8_t event) {
  if (port >= kMaxPorts) return;
  DriverLockGuard lock;
  const bool eight = PortCount() == 8;
  uint8_t first, second;
  // With eight ports each has one LED bit: port 1 uses 0x08, port 5 uses 0x04. Otherwise each has
  // a pair: port 1 uses 0x08 and 0x04.
  if (eight) {
    first = uint8_t(port < 4 ? 1u << (2 * port + 1) : 1u << (2 * (port - 4)));
    second = 0;
  } else {
    first = uint8_t(1u << (2 * port + 1));
    second = uint8_t(1u << (2 * port));
  }
  // Bit 7 holds the line state, the low seven bits the number of B channels in use. The count
  // survives a line drop, so 0x81 becomes 0x01, shown dark, and 0x81 again when the line returns.
  uint8_t& counter = useCounters_[port];
  switch (event) {
    case kLineDown: counter &= 0x7F; break;
    case kLineUp: counter |= 0x80; break;
    // The count of B channels stays within its seven bits whatever the
    // order of the events.
    case kBChannelOn:
      if ((counter & 0x7F) != 0x7F) ++counter;
      break;
    case kBChannelOff:
      if ((counter & 0x7F) != 0) --counter;
      break;
    default: return;
  }
  const uint8_t blinkBefore = blinkMask_;
  onMask_ = uint8_t(onMask_ & ~(first | second));
  blinkMask_ = uint8_t(blinkMask_ & ~(first | second));
  if (counter == 0x80) {
    onMask_ |= first;
  } else if (counter == 0x81) {
    if (eight) {
      blinkMask_ |= first;
    } else {
      onMask_ |= uint8_t(first | second);
    }
  } else if (counter >= 0x82) {
    if (eight) {
      blinkMask_ |= first;
    } else {
      onMask_ |= first;
      blinkMask_ |= second;
    }
  }
  if (State() != ADAPTER_ON) return;
  // Only the change from no blinking LED to some starts the timer, so a further port joins the
  // running rhythm instead of restarting it.
  if (blinkBefore == 0 && blinkMask_ != 0) {
    blinkTimer_.Start(kBlinkMs, this, OnBlinkTimer);
  } else if (blinkBefore != 0 && blinkMask_ == 0) {
    blinkTimer_.Stop();
  }
  WriteLeds();
}

void HfcS0Adapter::OnBlinkTimer(void* self) {
  auto* adapter = static_cast<HfcS0Adapter*>(self);
  DriverLockGuard lock;
  adapter->blinkPhase_ = uint8_t(~adapter->blinkPhase_);
  if (adapter->State() == ADAPTER_ON) adapter->WriteLeds();
  // Each tick arms the next, so blinking goes on until Stop is called.
  adapter->blinkTimer_.Start(kBlinkMs, adapter, OnBlinkTimer);
}

void HfcS0Adapter::WriteLeds() {
  DriverLockGuard lock;
  if (ioBase_ == 0) return;
  // A lit LED is sent as a zero bit in mirrored order: pattern 0x02 inverts to 0xFD and goes out
  // as 0xBF.
  const uint8_t dark = Reversed(uint8_t(~LedPattern()));
  platform::WRITE_PORT_USHORT(ioBase_ + kSelectOffset, uint16_t(kLedWrite | dark));
  platform::READ_PORT_UCHAR(ioBase_);
  // The LED word went through the select port, so no earlier register selection survives this
  // call.
  platform::WRITE_PORT_USHORT(ioBase_ + kSelectOffset, 0);
}

// ---------------------------------------------------------------------------

HfcS0Kind HfcS0KindOf(uint32_t subsystem) {
  for (const BoardKind& kind : kBoards) {
    if (kind.subsystem == subsystem) return {kind.ports, kind.name};
  }
  // An unknown subsystem yields zero ports, from which CreateHfcS0Adapter still builds an adapter,
  // but one without lines.
  return {0, kDummyName};
}

Adapter* CreateHfcS0Adapter(const AdapterContext& context) {
  Trace(TRACE_TEXT, "SubVendor = %D", unsigned(context.Location1));
  const HfcS0Kind kind = HfcS0KindOf(context.Location1);
  return new (MORVANE_HERE) HfcS0Adapter(context, kind.ports, kind.name);
}

}  // namespace morvane
