/*
 * Drives a PCI board with one or two line controllers and a DSP, reached through three memory
 * windows. SwitchOn checks the board, takes over the windows and loads the DSP program. Line
 * registers and DSP memory both sit behind an address port and a data port, so the driver lock has
 * to keep each pair of accesses together. A B channel takes a DSP channel, and crossbar entries
 * join its position with a line slot. OnInterrupt then drives the data: ExchangeBlocks moves a
 * block each way for the channels in table_, and the lines serve their own interrupts.
 */
#include "morvane/boards/velmora.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/boards/cfgeeprom.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"
#include "platform/paths.h"

namespace morvane {

using namespace velmora;

namespace {

constexpr const char kManufacturer[] = "Halvern Telekommunikation";

// Written at switch-on of a line, before the framing.
constexpr uint8_t kLineInit[6][2] = {{0x14, 0x7E}, {0x15, 0xCE}, {0x16, 0x10},
                                     {0x17, 0x68}, {0x18, 0xFF}, {0x19, 0xFF}};

// The channel set-up of a line at switch-on.
constexpr uint8_t kChannelInit[][2] = {
    {0x92, 0x00}, {0x93, 0x58}, {0x94, 0xD2}, {0x95, 0xC2}, {0x96, 0x05}, {0x97, 0x10}, {0x80, 0x00},
    {0x81, 0x57}, {0x82, 0x57}, {0x83, 0x57}, {0x84, 0x10}, {0x86, 0x04}, {0x37, 0x30}, {0x36, 0x00},
    {0x26, 0x7B}, {0x27, 0x03}, {0x28, 0x40}, {0x38, 0x0A}, {0x39, 0x15}, {0x3E, 0x0A}, {0x40, 0x08},
    {0x45, 0x00}, {0x22, 0x00}, {0x23, 0x04}, {0x24, 0x00}, {0x25, 0x04}, {0x20, 0xBF}, {0x21, 0x1C},
    {0x46, 0x40}, {0x08, 0x01}, {0x8E, 0x00}, {0x8F, 0x00}, {0x09, 0x18}, {0x8B, 0x08}, {0x8C, 0x08},
};

// Host port of the DSP (window 1).
constexpr uint32_t kHostControl = 0x000;
constexpr uint32_t kHostData = 0x800;
constexpr uint32_t kHostAddress = 0x1000;
constexpr uint16_t kHostPending = 0x0808;
// These are the bits of kHostPending and kHostBoot together: the acknowledging write covers the
// whole register and so keeps set what SwitchOn ORed in.
constexpr uint16_t kHostAcknowledge = 0x0909;
constexpr uint16_t kHostBoot = 0x0101;

// Board registers (window 2).
constexpr uint32_t kBoardControl = 0x80;
constexpr uint32_t kClockSource = 0x84;

constexpr uint32_t kBlockBytes = 16;
constexpr uint32_t kBlockWords = 8;

// Positions below 64 are the slots of two lines of 32 each; those from kFirstDspPosition on belong
// to DSP channels. CrossbarOn and CrossbarOff write only these entries, while any position below
// kPositions may be named as a source.
bool MayOwnEntry(uint32_t position) { return position < 64 || (position >= kFirstDspPosition && position < kPositions); }
bool MayBeSource(uint32_t position) { return position < kPositions; }

}  // namespace

std::string DspFirmwarePath() { return platform::FirmwareDirectory() + "/velmora-dsp.bin"; }

// ---------------------------------------------------------------------------
// VelmoraBChannel

VelmoraBChannel::VelmoraBChannel(VelmoraController* line)
    : RefObject("BChannel"), DspSwitchedBChannel(line, 16), slotBase_(uint8_t(line->LineIndex() * 32)) {}

VelmoraAdapter* VelmoraBChannel::Board() const {
  auto* line = static_cast<VelmoraController*>(controller_);
  return line ? line->Board() : nullptr;
}

uint16_t VelmoraBChannel::BoardSlot(uint16_t slot) const { return slot != kNone ? uint16_t(slot + slotBase_) : slot; }

void VelmoraBChannel::Restarted() {
  // A channel starting again sends the idle code until it has data, not
  // the last byte of its previous use (an HDLC flag before transparent
  // data would reach the far end as data).
  lastTx_ = 0xFF;
}

uint16_t VelmoraBChannel::TakeDspPosition() {
  const int index = Board()->TakeDspChannel(this);
  return index < 0 ? kNone : uint16_t(kFirstDspPosition + uint32_t(index));
}

void VelmoraBChannel::GiveBackDspPosition(uint16_t position) {
  Board()->ReleaseDspChannel(position - kFirstDspPosition, this);
}

void VelmoraBChannel::SwitchThrough(bool on) {
  if (on) {
    Board()->CrossbarOn(dspPosition_, lineSlot_);
  } else {
    Board()->CrossbarOff(dspPosition_, lineSlot_);
  }
}

void VelmoraBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  if (const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize)) SetDataHandler(handler.get());
  // The previous handler may have sent in between (HDLC flags while the
  // channel was already switched through): the new mode starts idle.
  DriverLockGuard lock;
  lastTx_ = 0xFF;
  sending_ = true;
}

// Puts kCadence in place of this line slot's source and later restores the old one. A
// savedCadence_ of 0xFF means nothing is saved: a repeated switch-on therefore does not save
// kCadence over the real source, and a switch-off without a switch-on writes nothing. The source
// is kept in one byte, so it has to be below 0xFF to be restored.
void VelmoraBChannel::SetCadencePath(bool on) {
  DriverLockGuard lock;
  VelmoraAdapter* board = Board();
  if (lineSlot_ == kNone || !board || lineSlot_ >= 64) return;
  if (on && savedCadence_ == 0xFF) {
    savedCadence_ = uint8_t(board->ReadDsp(uint16_t(kCrossbar + lineSlot_)));
    board->WriteCrossbar(lineSlot_, uint16_t(kCadence));
  } else if (!on && savedCadence_ != 0xFF) {
    board->WriteCrossbar(lineSlot_, savedCadence_);
    savedCadence_ = 0xFF;
  }
}

// ---------------------------------------------------------------------------
// VelmoraController

VelmoraController::VelmoraController(const AdapterContext& context, VelmoraAdapter* adapter, uint8_t lineIndex)
    : RefObject("Velmora"), FalcController(context, "Velmora", lineIndex, 30, adapter), board_(adapter) {
  Trace(TRACE_TEXT, "Creating VelmoraController %B", unsigned(lineIndex));
  manufacturer = kManufacturer;
  SetBoardInit(kLineInit, sizeof kLineInit / sizeof kLineInit[0]);
  for (int i = 0; i < 30; ++i) {
    RefPtr<VelmoraBChannel> channel(new (MORVANE_HERE) VelmoraBChannel(this));
    if (!channel || !AddChannel(channel.get())) break;
  }
}

volatile uint16_t* VelmoraController::Port(uint32_t offset) const {
  return board_ ? board_->BoardRegister(8u * LineIndex() + offset) : nullptr;
}

uint8_t VelmoraController::ReadReg(uint8_t reg) {
  volatile uint16_t* address = Port(0);
  volatile uint16_t* data = Port(4);
  if (!address || !data) return 0xFF;
  // The address port keeps the register chosen last, so another access between the two steps would
  // make this one read the wrong register.
  DriverLockGuard lock;
  platform::WRITE_REGISTER_USHORT(address, reg);
  return uint8_t(platform::READ_REGISTER_USHORT(data));
}

void VelmoraController::WriteReg(uint8_t reg, uint8_t value) {
  volatile uint16_t* address = Port(0);
  volatile uint16_t* data = Port(4);
  if (!address || !data) return;
  DriverLockGuard lock;
  platform::WRITE_REGISTER_USHORT(address, reg);
  platform::WRITE_REGISTER_USHORT(data, value);
}

void VelmoraController::ReadFifo(uint8_t reg, uint8_t* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = ReadReg(reg);
}

void VelmoraController::WriteFifo(uint8_t reg, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) WriteReg(reg, data[i]);
}

// The outer lock keeps the read and the write together, so that a change made in between is not
// lost. ReadReg and WriteReg take the same lock again inside.
void VelmoraController::SetBits(uint8_t reg, uint8_t bits) {
  DriverLockGuard lock;
  WriteReg(reg, uint8_t(ReadReg(reg) | bits));
}

void VelmoraController::ClearBits(uint8_t reg, uint8_t bits) {
  DriverLockGuard lock;
  WriteReg(reg, uint8_t(ReadReg(reg) & ~bits));
}

// Old state times three plus new state: 2 and 5 switch the line on, 6 and 7 switch it off. Set-up
// and Stop both come before the base's own work. The extra reference keeps the object alive until
// the call ends.
void VelmoraController::SetControllerState(uint16_t state) {
  RefPtr<VelmoraController> hold(this);
  switch (ControllerState() * 3u + state) {
    case 2:
    case 5: {
      SetFmr1Extra(0x02);
      DriverLockGuard lock;
      for (const auto& pair : kChannelInit) WriteReg(pair[0], pair[1]);
      WriteReg(0x44, 0x30);
      WriteReg(0x3F, uint8_t(LineIndex() * 2));
      // Has to follow the table, which writes 0 to 0x36 and would undo the option.
      WriteReg(0x36, GetOption('D') != 0 ? 1 : 0);
      break;
    }
    case 6:
    case 7:
      Stop();
      break;
    default:
      break;
  }
  FalcController::SetControllerState(state);
}

// ---------------------------------------------------------------------------
// VelmoraAdapter

VelmoraAdapter::VelmoraAdapter(const AdapterContext& context, uint32_t lines, const char* name)
    : RefObject(name), HardwareAdapter(context, name), FalcAdapter(this) {
  for (uint8_t index = 0; index < lines && index < 2; ++index) {
    RefPtr<VelmoraController> line(new (MORVANE_HERE) VelmoraController(context, this, index));
    if (!line || !AddController(line.get())) continue;
    lines_[index] = line.get();
  }
}

// A line may outlive the board while others still hold a reference to it, so each is told to
// forget the board before it goes. The lock keeps OnInterrupt away from lines_ meanwhile.
VelmoraAdapter::~VelmoraAdapter() {
  DriverLockGuard lock;
  for (VelmoraController*& line : lines_) {
    if (line) line->ForgetBoard();
    line = nullptr;
  }
}

volatile uint32_t* VelmoraAdapter::Bridge(uint32_t offset) const {
  return bridge_ ? reinterpret_cast<volatile uint32_t*>(bridge_ + offset) : nullptr;
}
volatile uint16_t* VelmoraAdapter::HostPort(uint32_t offset) const {
  return hostPort_ ? reinterpret_cast<volatile uint16_t*>(hostPort_ + offset) : nullptr;
}
volatile uint16_t* VelmoraAdapter::BoardRegister(uint32_t offset) const {
  return boardRegisters_ ? reinterpret_cast<volatile uint16_t*>(boardRegisters_ + offset) : nullptr;
}

uint16_t VelmoraAdapter::ReadDsp(uint16_t address) {
  if (!hostPort_) return 0xFFFF;
  DriverLockGuard lock;
  platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), address);
  return platform::READ_REGISTER_USHORT(HostPort(kHostData));
}

// To write word 0x2000 the address port gets 0x1FFF; for word 0 the cast gives 0xFFFF. Without a
// mapped port the value is dropped.
void VelmoraAdapter::WriteDsp(uint16_t address, uint16_t value) {
  if (!hostPort_) return;
  DriverLockGuard lock;
  // The port counts up before it writes.
  platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), uint16_t(address - 1));
  platform::WRITE_REGISTER_USHORT(HostPort(kHostData), value);
}

// Reads the entry back and writes it again until it holds, at most kCrossbarTries times. A failure
// is traced; the callers here go on without looking at the result.
bool VelmoraAdapter::WriteCrossbar(uint32_t position, uint16_t value) {
  const uint16_t address = uint16_t(kCrossbar + position);
  for (int attempt = 0; attempt < kCrossbarTries; ++attempt) {
    WriteDsp(address, value);
    if (ReadDsp(address) == value) return true;
  }
  Trace(TRACE_TEXT, "Adap %B: crossbar entry %B stays off %W", Number(), position, unsigned(value));
  return false;
}

void VelmoraAdapter::SelectClock(uint8_t lineIndex) {
  if (volatile uint16_t* reg = BoardRegister(kClockSource)) {
    DriverLockGuard lock;
    platform::WRITE_REGISTER_USHORT(reg, lineIndex);
  }
}

// Gives the lowest free index, or -1 when there is none. The index fixes both the crossbar
// position and the channel's place in the DSP's blocks. While the adapter is on, the DSP is told
// the new count.
int VelmoraAdapter::TakeDspChannel(VelmoraBChannel* channel) {
  DriverLockGuard lock;
  if (active_ >= kDspChannels) return -1;
  for (uint32_t i = 0; i < kDspChannels; ++i) {
    if (table_[i]) continue;
    table_[i] = channel;
    if (State() == ADAPTER_ON) {
      ++active_;
      WriteDsp(kActiveCount, active_);
    }
    return int(i);
  }
  return -1;
}

void VelmoraAdapter::ReleaseDspChannel(size_t index, VelmoraBChannel* channel) {
  DriverLockGuard lock;
  // The owner check makes a second release, or one by a channel that does not hold this place, do
  // nothing, so the count is not lowered twice.
  if (index >= kDspChannels || table_[index] != channel) return;
  if (State() == ADAPTER_ON && active_ > 0) {
    --active_;
    WriteDsp(kActiveCount, active_);
  }
  table_[index] = nullptr;
}

// An entry holds the position it listens to, so a two-way link takes two writes: for DSP position
// a and line slot 37, entry a gets 37 and entry 37 gets a. Each write is made only if its own
// entry may be written.
void VelmoraAdapter::CrossbarOn(uint32_t a, uint32_t b) {
  Trace(TRACE_TEXT, "CrossbarOn(%p,%B,%B)", this, a, b);
  if (State() != ADAPTER_ON || a >= kPositions || b >= kPositions) return;
  if (MayOwnEntry(a) && MayBeSource(b)) WriteCrossbar(a, uint16_t(b));
  if (MayBeSource(a) && MayOwnEntry(b)) WriteCrossbar(b, uint16_t(a));
}

void VelmoraAdapter::CrossbarOff(uint32_t a, uint32_t b) {
  Trace(TRACE_TEXT, "CrossbarOff(%p,%B,%B)", this, a, b);
  if (State() != ADAPTER_ON || a >= kPositions || b >= kPositions) return;
  if (MayOwnEntry(a) && MayBeSource(b)) WriteCrossbar(a, uint16_t(kSilence));
  if (MayBeSource(a) && MayOwnEntry(b)) WriteCrossbar(b, uint16_t(kSilence));
}

// Parameter memory: word address `offset` and `length` bytes, only within
// the DSP's 64 K words; anything else is refused (traced) without touching
// the port.
namespace {
bool InDspMemory(VelmoraAdapter* board, uint32_t offset, uint32_t length, const void* buffer) {
  if (!buffer || length < 2) return false;
  const uint32_t words = length / 2;
  // Testing the offset first keeps the subtraction from wrapping. At offset 0xFFF0, 32 bytes are
  // 16 words and just fit; 34 bytes are 17 words and are refused.
  if (offset > 0xFFFF || words > 0x10000 - offset) {
    Trace(TRACE_TEXT, "Adap %B: DSP memory %D/%D refused", board->Number(), offset, length);
    return false;
  }
  return true;
}
}  // namespace

void VelmoraAdapter::BootDSP(const void* data, uint32_t length) { WriteEeprom(data, kBootBlock, length); }

// This reads DSP memory through the host port; the serial EEPROM is read by ReadEepromBytes. The
// offset counts words and the length bytes, low byte first; the last byte of an odd length is left
// untouched.
void VelmoraAdapter::ReadEeprom(void* buffer, uint32_t offset, uint32_t length) {
  if (!hostPort_ || !InDspMemory(this, offset, length, buffer)) return;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length / 2; ++i) {
    const uint16_t word = ReadDsp(uint16_t(offset + i));
    out[2 * i] = uint8_t(word);
    out[2 * i + 1] = uint8_t(word >> 8);
  }
}

void VelmoraAdapter::WriteEeprom(const void* data, uint32_t offset, uint32_t length) {
  if (!hostPort_ || !InDspMemory(this, offset, length, data)) return;
  const auto* in = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length / 2; ++i) WriteDsp(uint16_t(offset + i), uint16_t(in[2 * i] | in[2 * i + 1] << 8));
}

// --- serial EEPROM --------------------------------------------------------------

void VelmoraAdapter::ReadEepromBytes(uint8_t address, uint8_t* buffer, uint32_t count) {
  ConfigPinEeprom(*this).Read(address, buffer, count);
}

// --- switching on and off -------------------------------------------------------

bool VelmoraAdapter::LoadProgram(uint16_t* program) {
  const std::string path = DspFirmwarePath();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    Trace(TRACE_TEXT, "Failed to enable %s: DSP program %s missing", Name(), path.c_str());
    return false;
  }
  uint8_t bytes[kProgramWords * 2];
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  // The size must match exactly: a shorter or longer file is refused before anything is written to
  // the board.
  const bool whole = size == long(sizeof bytes) && std::fseek(file, 0, SEEK_SET) == 0 &&
                     std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
  std::fclose(file);
  if (!whole) {
    Trace(TRACE_TEXT, "Failed to enable %s: DSP program %s has %d bytes, not %d", Name(), path.c_str(),
          unsigned(size < 0 ? 0 : size), unsigned(sizeof bytes));
    return false;
  }
  for (size_t i = 0; i < kProgramWords; ++i) program[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

bool VelmoraAdapter::SwitchOn() {
  const BusResources& r = Resources();
  if (!r.memory0 || !r.memory1 || !r.memory2) {
    Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%D/%p, %D/%p, %D/%p)", Name(), r.memory0Bus, r.memory0,
          r.memory1Bus, r.memory1, r.memory2Bus, r.memory2);
    return false;
  }
  // The top two bits tell the EEPROM's state: 0x80 gives 2, present and readable; 3 is invalid, 0
  // and 1 mean not found.
  switch (ReadByte(0x4D) >> 6) {
    case 2: {
      uint8_t eeprom[64];
      ReadEepromBytes(0, eeprom, sizeof eeprom);
      uint32_t serial;
      std::memcpy(&serial, eeprom + 32, 4);
      SerialNumber = serial > 0x7FFFFF ? 0xFFFFFFFFu : serial;
      const uint16_t word = uint16_t(eeprom[36] | eeprom[37] << 8);
      BoardWord = word == 0xFFFF ? 0 : word;
      break;
    }
    case 3:
      Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM invalid", Name());
      return false;
    default:
      Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM not found", Name());
      return false;
  }
  std::vector<uint16_t> program(kProgramWords);
  if (!LoadProgram(program.data())) return false;
  // The windows are taken over only after the checks and the program file have passed. After a
  // failed first switch-on bridge_ is still null, and OnInterrupt returns at once.
  bridge_ = r.memory0;
  hostPort_ = r.memory1;
  boardRegisters_ = r.memory2;
  // Set apart from a real block pointer, so that the first one ExchangeBlocks reads counts as new.
  lastBlock_ = 0xFFFF;
  Trace(TRACE_TEXT, "%p: Enabling %s at %D/%p, %D/%p, %D/%p IRQ %W", this, Name(), r.memory0Bus, r.memory0,
        r.memory1Bus, r.memory1, r.memory2Bus, r.memory2, unsigned(r.interrupt));
  platform::WRITE_REGISTER_USHORT(BoardRegister(kBoardControl), 0xFF);
  Delay(20);
  platform::WRITE_REGISTER_ULONG(Bridge(0x14), 0x0F);
  platform::WRITE_REGISTER_ULONG(Bridge(0x10), 0);
  platform::WRITE_REGISTER_ULONG(Bridge(0x0C), 0xFFFFFFFF);
  platform::WRITE_REGISTER_ULONG(Bridge(0x04), 0xFFFFFFFF);
  Delay(50);
  platform::WRITE_REGISTER_ULONG(Bridge(0x14), 0);
  Delay(50);
  {
    DriverLockGuard lock;
    platform::WRITE_REGISTER_USHORT(HostPort(kHostControl),
                                    uint16_t(platform::READ_REGISTER_USHORT(HostPort(kHostControl)) | kHostBoot));
    // The address is set once and the port counts up with each word, so the lock is held for the
    // whole load: any other DSP access would move the address. The first word lands at
    // kProgramStart.
    platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), kProgramStart - 1);
    for (uint16_t word : program) platform::WRITE_REGISTER_USHORT(HostPort(kHostData), word);
    // The port counts up from here, so kProgramStart is stored in the word just before the
    // program. It comes last, so that the start address is not there before the code it points to.
    platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), kProgramStart - 2);
    platform::WRITE_REGISTER_USHORT(HostPort(kHostData), kProgramStart);
  }
  Delay(500);
  platform::WRITE_REGISTER_USHORT(BoardRegister(kBoardControl), 0);
  Delay(20);
  platform::WRITE_REGISTER_USHORT(BoardRegister(kBoardControl), 0xFF);
  Delay(20);
  return true;
}

void VelmoraAdapter::SetState(uint16_t state) {
  RefPtr<VelmoraAdapter> hold(this);
  switch (State() * 3u + state) {
    case 2:
    case 5:
      // Returning here skips the base, so the adapter keeps its old state when the board cannot be
      // switched on.
      if (!SwitchOn()) return;
      break;
    case 6:
    case 7:
      if (bridge_) {
        platform::WRITE_REGISTER_ULONG(Bridge(0x0C), 0xFFFFFFFF);
        platform::WRITE_REGISTER_ULONG(Bridge(0x04), 0xFFFFFFFF);
      }
      break;
    default:
      break;
  }
  HardwareAdapter::SetState(state);
}

// Runs under the lock taken by OnInterrupt. The received blocks of the channels are read first,
// then the blocks to send are written. An unchanged block pointer means this block was already
// handled; going on would queue the same data twice.
void VelmoraAdapter::ExchangeBlocks() {
  const uint16_t block = ReadDsp(kBlockPointer);
  if (block == lastBlock_) return;
  lastBlock_ = block;
  uint8_t bytes[kBlockBytes];
  for (uint32_t n = 0; n < kDspChannels; ++n) {
    VelmoraBChannel* channel = table_[n];
    if (!channel) continue;
    // Each channel has 8 words: with a block at 0x2000, channel 3 is read from 0x2018 and its data
    // to send goes to 0x3018. Reading takes the address as it is; only writing needs one less,
    // 0x3017.
    platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), uint16_t(block + 8 * n));
    for (uint32_t w = 0; w < kBlockWords; ++w) {
      const uint16_t word = platform::READ_REGISTER_USHORT(HostPort(kHostData));
      bytes[2 * w] = uint8_t(word);
      bytes[2 * w + 1] = uint8_t(word >> 8);
    }
    channel->QueueRx(bytes, kBlockBytes, 0);
  }
  for (uint32_t n = 0; n < kDspChannels; ++n) {
    // Looked up again rather than kept from the first loop, since QueueRx may have led to a
    // channel being released.
    VelmoraBChannel* channel = table_[n];
    if (!channel) continue;
    LineBlock tx{bytes, uint16_t(kBlockBytes), 0};
    const uint16_t k = channel->Sending() ? channel->ReadTx(&tx) : 0;
    if (k > 0) channel->SetLastTransmitted(bytes[k - 1]);
    // With k = 10, bytes 10 to 15 repeat byte 9. With k = 0 the whole block repeats the last byte
    // sent, which is 0xFF after EnableChannel or Restarted.
    for (uint32_t i = k; i < kBlockBytes; ++i) bytes[i] = channel->LastTransmitted();
    platform::WRITE_REGISTER_USHORT(HostPort(kHostAddress), uint16_t(block + 0x1000 + 8 * n - 1));
    for (uint32_t w = 0; w < kBlockWords; ++w)
      platform::WRITE_REGISTER_USHORT(HostPort(kHostData), uint16_t(bytes[2 * w] | bytes[2 * w + 1] << 8));
  }
}

uint32_t VelmoraAdapter::OnInterrupt() {
  DriverLockGuard lock;
  if (!bridge_) return 0;
  const uint32_t r = platform::READ_REGISTER_ULONG(Bridge(0x04));
  platform::WRITE_REGISTER_ULONG(Bridge(0x08), 0x84000001);
  platform::WRITE_REGISTER_ULONG(Bridge(0x04), platform::READ_REGISTER_ULONG(Bridge(0x00)));
  bool ours = r != 0;
  if (platform::READ_REGISTER_USHORT(HostPort(kHostControl)) & kHostPending) {
    // Acknowledged before the exchange, so that a request raised while the blocks are moved is not
    // wiped out with this one.
    platform::WRITE_REGISTER_USHORT(HostPort(kHostControl), kHostAcknowledge);
    ExchangeBlocks();
    ours = true;
  }
  for (VelmoraController* line : lines_) {
    // Each line is asked even when ours is already set, since several sources can be behind one
    // interrupt.
    if (line && line->ServiceInterrupt()) ours = true;
  }
  return ours ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Factory

Adapter* CreateVelmoraAdapter(const AdapterContext& context) {
  const uint32_t id = context.Location1;
  Trace(TRACE_TEXT, "SubVendor = %D", id);
  uint32_t lines;
  const char* name;
  // The id fixes the number of lines and the name, and the NT cards differ from the others here in
  // name only. An unknown id gives null, so the caller has to expect no adapter.
  switch (id) {
    case 0x12340101:
    case 0x12340102:
    case 0xEFBEADDE:
      lines = 1;
      name = "Velmora Karst 1";
      break;
    case 0x12340103:
    case 0x12340104:
      lines = 2;
      name = "Velmora Karst 2";
      break;
    case 0x12340105:
    case 0x12340107:
      lines = 1;
      name = "Velmora Karst 1 NT";
      break;
    case 0x12340106:
    case 0x12340108:
      lines = 2;
      name = "Velmora Karst 2 NT";
      break;
    default:
      return nullptr;
  }
  return new (MORVANE_HERE) VelmoraAdapter(context, lines, name);
}

}  // namespace morvane
