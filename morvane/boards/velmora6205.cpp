/*
 * Boots the DSP of a C6205 board from a firmware file and drives the QuadFALC behind it.
 * ProbeFramer is the way in: load the program, set the memory interface, boot, check the chip
 * version, then write the clock and channel set-up. Later each line's controller turns its
 * register accesses into adapter accesses, 256 registers apart, so the lines share one chip and
 * one select step. Select and data access form a pair under DriverLock, which nested calls take
 * again.
 */
#include "morvane/boards/velmora6205.h"

#include <cstdio>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/paths.h"

namespace morvane {

using namespace velmora6205;

namespace {

// Written at a line's start, before the framing.
constexpr uint8_t kLineInit[5][2] = {{0x14, 0x7E}, {0x15, 0xCC}, {0x16, 0x10}, {0x17, 0x40}, {0x18, 0x3F}};

// The set-up of a framer channel, at the board's start and at its line's.
constexpr uint8_t kChannelInit[][2] = {
    {0x80, 0x00}, {0x81, 0x57}, {0x82, 0x57}, {0x83, 0x57}, {0x84, 0x01}, {0x37, 0x30}, {0x36, 0x00}, {0x26, 0x7B},
    {0x27, 0x03}, {0x28, 0x40}, {0x38, 0x0A}, {0x39, 0x15}, {0x3E, 0xC2}, {0x40, 0x00}, {0x45, 0x00}, {0x22, 0x00},
    {0x23, 0x04}, {0x24, 0x00}, {0x25, 0x04}, {0x20, 0xBF}, {0x21, 0x1C}, {0x46, 0x40}, {0x09, 0x18},
};

// The global clock set-up (GCM1 to GCM6) through channel 0.
constexpr uint8_t kGlobalInit[][2] = {{0x92, 0x00}, {0x93, 0x58}, {0x94, 0xD2}, {0x95, 0xC2}, {0x96, 0x05}, {0x97, 0x10}};

// Board start sets up all four channels of the chip, also on boards with one or two lines.
constexpr uint32_t kFramerChannels = 4;

// A framer channel's set-up as the board's start and the line start write
// it: the channel table, then CMR1, SIC2 and LIM0.
template <class Write>
void SetUpChannel(uint32_t channel, uint8_t lim0, Write write) {
  for (const auto& pair : kChannelInit) write(pair[0], pair[1]);
  // Channel 0 gets 0x30 here and channel 3 gets 0x30 + 0xC0 = 0xF0.
  write(kCmr1, uint8_t((0x30 + 0x40 * channel) & 0xFF));
  write(kSic2, uint8_t(2 * channel));
  // The table has already written 0 to this register (0x36), so this write has to follow it for
  // lim0 to take effect.
  write(kLim0, lim0);
}

}  // namespace

std::string Velmora6205FirmwarePath() { return platform::StateDirectory() + "/firmware/velmora6205-dsp.bin"; }

bool LoadVelmora6205Program(const char* boardName, std::vector<uint32_t>* image) {
  const std::string path = Velmora6205FirmwarePath();
  const size_t words = kPartOne + kPartTwo;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    Trace(TRACE_TEXT, "Failed to enable %s: DSP program %s missing", boardName, path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes(words * 4);
  // A failed seek counts as size -1, which never matches the expected 1,592 x 4 = 6,368 bytes.
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  const bool whole = size == long(bytes.size()) && std::fseek(file, 0, SEEK_SET) == 0 &&
                     std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  if (!whole) {
    Trace(TRACE_TEXT, "Failed to enable %s: DSP program %s has %d bytes, not %d", boardName, path.c_str(),
          unsigned(size < 0 ? 0 : size), unsigned(bytes.size()));
    return false;
  }
  // The image is touched only once the whole file is in, so a failed load leaves the caller's
  // vector as it was.
  image->resize(words);
  for (size_t i = 0; i < words; ++i) {
    (*image)[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                  uint32_t(bytes[4 * i + 3]) << 24;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Velmora6205Controller

Velmora6205Controller::Velmora6205Controller(const AdapterContext& context, Velmora6205Adapter* adapter,
                                             uint8_t lineIndex)
    : RefObject(adapter->Name()),
      FalcController(context, adapter->Name(), lineIndex, kChannels, adapter),
      C6205Controller(adapter, lineIndex) {
  SetBoardInit(kLineInit, sizeof kLineInit / sizeof kLineInit[0]);
  SetFmr1Extra(0);
  AddChannels(this);
}

Velmora6205Adapter* Velmora6205Controller::Framers() const { return static_cast<Velmora6205Adapter*>(Board()); }

uint8_t Velmora6205Controller::ReadReg(uint8_t reg) {
  Velmora6205Adapter* board = Framers();
  return board ? board->ReadFramer(uint16_t(Base() + reg)) : 0xFF;
}

void Velmora6205Controller::WriteReg(uint8_t reg, uint8_t value) {
  if (Velmora6205Adapter* board = Framers()) board->WriteFramer(uint16_t(Base() + reg), value);
}

void Velmora6205Controller::DoActivateHardware() {
  SetFmr1Extra(0);
  {
    // Held over the whole set-up so that no other framer access falls between its writes, and
    // released before the QuadFALC line start.
    DriverLockGuard lock;
    // Option 'D' decides LIM0 here, replacing the 1 that ProbeFramer gave each channel.
    SetUpChannel(LineIndex(), GetOption('D') != 0 ? 1 : 0, [this](uint8_t reg, uint8_t value) { WriteReg(reg, value); });
  }
  FalcController::DoActivateHardware();
}

void Velmora6205Controller::OnSync(bool synchronised) {
  if (C6205Adapter* board = Board()) board->SetLed(CrossbarLineIndex(), synchronised ? 1 : 0);
  FalcController::OnSync(synchronised);
}

// ---------------------------------------------------------------------------
// Velmora6205Adapter

Velmora6205Adapter::Velmora6205Adapter(const AdapterContext& context, const char* name, uint32_t lines)
    : RefObject(name), C6205Adapter(context, name), FalcAdapter(this) {
  for (uint8_t index = 0; index < lines && index < kMaxLines; ++index) {
    RefPtr<Velmora6205Controller> line(new (MORVANE_HERE) Velmora6205Controller(context, this, index));
    // A line that cannot be made or added leaves its lines_ entry null, and the next index is
    // still tried.
    if (!line || !AddController(line.get())) continue;
    lines_[index] = line.get();
    SetLine(index, line.get());
  }
}

uint8_t Velmora6205Adapter::ReadFramer(uint16_t reg) {
  DriverLockGuard lock;
  ReadDsp(kFramerSelect + 4u * reg);
  return uint8_t(ReadDsp(kFramerData + 4u * reg));
}

void Velmora6205Adapter::WriteFramer(uint16_t reg, uint8_t value) {
  DriverLockGuard lock;
  ReadDsp(kFramerSelect + 4u * reg);
  WriteDsp(kFramerData + 4u * reg, value);
}

void Velmora6205Adapter::UpdateLEDs() {
  // A bit of the blink word shows only while the blink phase has it too; a bit of the LED word is
  // set in both phases.
  if (State() == ADAPTER_ON) WriteDsp(kLedRegister, uint32_t((BlinkPhase() & BlinkWord()) | LedWord()));
}

void Velmora6205Adapter::SelectClock(uint8_t lineIndex) { WriteFramer(kGpc1, uint8_t(lineIndex | 0x80)); }

uint32_t Velmora6205Adapter::ProbeFramer() {
  std::vector<uint32_t> program;
  if (!LoadVelmora6205Program(Name(), &program)) return 0;
  // CE1 and CE2 get their control words first, as the framer accesses after the boot pass through
  // them.
  WritePeripheral(kEmifCe1, kEmifCe1Value);
  WritePeripheral(kEmifCe2, kEmifCe2Value);
  if (!BootHelper(program.data(), kPartOne, kPartTwo)) return 0;
  if (ReadFramer(kVersion) != kQuadFalcVersion) {
    Trace(TRACE_TEXT, "No QuadFALC found");
    return 0;
  }
  DriverLockGuard lock;
  for (const auto& pair : kGlobalInit) WriteFramer(pair[0], pair[1]);
  WriteFramer(kGpc1, 0x80);
  for (uint32_t channel = 0; channel < kFramerChannels; ++channel) {
    SetUpChannel(channel, 1, [this, channel](uint8_t reg, uint8_t value) {
      WriteFramer(uint16_t(256 * channel + reg), value);
    });
  }
  WriteFramer(kIpc, 0x01);
  return 1;
}

// ---------------------------------------------------------------------------
// Factory

Adapter* CreateVelmora6205Adapter(const AdapterContext& context) {
  const uint32_t id = context.Location1;
  Trace(TRACE_TEXT, "SubVendor = %D", id);
  uint32_t lines;
  const char* name;
  switch (id) {
    case 0x12340109:
      lines = 4;
      name = "Velmora Karst 4";
      break;
    case 0x1234010F:
    case 0x12340110:
      lines = 1;
      name = "Velmora Karst 1 B";
      break;
    case 0x12340111:
    case 0x12340112:
      lines = 2;
      name = "Velmora Karst 2 B";
      break;
    // An id outside the list yields no adapter.
    default:
      return nullptr;
  }
  return new (MORVANE_HERE) Velmora6205Adapter(context, name, lines);
}

}  // namespace morvane
