/*
 * Runs S0 ports whose B and D channels pass through a DSP that the host reaches by an address and
 * a data register. SetState(2) checks the EEPROM, takes the memory windows, checks or programs the
 * CPLD, boots the DSP and only then unmasks interrupts. From there OnInterrupt drives the data:
 * ServeDsp exchanges the B blocks, then lets each port handle its layer-1 code and D pieces.
 * Adapter and ports share the DSP memory, the slot table and the choice of clock port under
 * DriverLock, which nested calls take again.
 */
#include "morvane/boards/velmoras0.h"

#include <cstring>
#include <memory>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/boards/cfgeeprom.h"
#include "morvane/boards/firmware.h"
#include "morvane/boards/jtag.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

using namespace velmoras0;

namespace {

constexpr const char* kManufacturer = "Halvern Telekommunikation";

// Layer-1 events by the C/I code the DSP reports (code 5 gives 13 here).
constexpr uint16_t kCiEvents[16] = {12, 19, 13, 21, 14, 13, 13, 15, 16, 13, 13, 13, 17, 17, 13, 18};

// Configuration bytes.
constexpr uint32_t kEepromState = 0x4D;
constexpr uint32_t kCpldSelect = 0x4C;
constexpr uint32_t kPinDirection = 0x46;
constexpr uint32_t kPinOutput = 0x47;
constexpr uint32_t kPinInput = 0x45;

// Control window.
constexpr uint32_t kLatch = 0x00;
constexpr uint32_t kStatus = 0x04;
constexpr uint32_t kUnmask = 0x08;
constexpr uint32_t kMask = 0x0C;
constexpr uint32_t kHostEvent = 0x10;
constexpr uint32_t kReset = 0x14;
constexpr uint32_t kHostEventBit = 1u << 30;

constexpr int kBootTries = 4;
constexpr FirmwareWordsSpec kDspImage = {kDspFile, "DSP program", 2, kProgramWords};

// JTAG on configuration byte 0x47 (TCK bit 3, TMS bit 4, TDI bit 5), TDO on
// bit 2 of 0x45; the pins are outputs with 0x3B in 0x46.
class ConfigJtagPins : public JtagPins {
 public:
  explicit ConfigJtagPins(Adapter& adapter) : adapter_(adapter) {}
  // 0x3B has bits 3, 4 and 5 set for TCK, TMS and TDI and bit 2 clear, so TDO stays an input.
  void Prepare() override { adapter_.WriteByte(kPinDirection, 0x3B); }
  void Pins(bool tck, bool tms, bool tdi) override {
    adapter_.WriteByte(kPinOutput, uint8_t(tck << 3 | tms << 4 | tdi << 5));
  }
  bool Tdo() override { return (adapter_.ReadByte(kPinInput) >> 2) & 1; }

 private:
  Adapter& adapter_;
};

}  // namespace

// ---------------------------------------------------------------------------
// VelmoraS0Controller

VelmoraS0Controller::VelmoraS0Controller(const AdapterContext& context, VelmoraS0Adapter* adapter, uint8_t port)
    : RefObject("VelmoraS0"), IomController(context, "VelmoraS0", port), board_(adapter),
      block_(uint16_t(kPortBlocks + kPortStride * port)) {
  manufacturer = kManufacturer;
}

// Puts a command into the port's four-entry ring. The index runs on freely and its low two bits
// choose the entry: index 6 writes entry 2 and becomes 7. The value goes in before the index, so
// that the DSP does not see an index covering an unwritten entry.
void VelmoraS0Controller::SendCommand(uint16_t value) {
  if (!board_) return;
  DriverLockGuard lock;
  const uint16_t index = board_->ReadDsp(uint16_t(block_ + kRingIndex));
  board_->WriteDsp(uint16_t(block_ + kRing + (index & 3)), value);
  board_->WriteDsp(uint16_t(block_ + kRingIndex), uint16_t(index + 1));
}

void VelmoraS0Controller::DoActivateHardware() {
  // PortInactive sends 0x8181 too, when a port gives up the clock; PortActive sends it with bit
  // 0x40 added, 0x81C1.
  SendCommand(NetworkSide() ? 0x8180 : 0x8181);
  SendCommand(0x8402);
  SendCommand(0x8004);
  Controller::DoActivateHardware();
}

// This board has no start states: the machine starts at F1.
void VelmoraS0Controller::SetControllerState(uint16_t state) {
  IomController::SetControllerState(state);
  DriverLockGuard lock;
  ForceLayer1State(10);
  // Makes the next ServiceCi report the DSP's present code even if it has not changed.
  ciSeen_ = 0xFFFF;
}

void VelmoraS0Controller::SetMux(IomBChannel* channel, uint16_t oldLine, uint16_t newLine) {
  Trace(TRACE_TEXT, "%B SetMux(%p,%B,%B)", unsigned(Port()), channel, unsigned(oldLine), unsigned(newLine));
  IomController::SetMux(channel, oldLine, newLine);
  if (!board_) return;
  if (oldLine == 1 || oldLine == 2) board_->SetSlot(2u * Port() + oldLine - 1, nullptr);
  if (newLine == 1 || newLine == 2) board_->SetSlot(2u * Port() + newLine - 1, channel);
}

void VelmoraS0Controller::OnLayer1State(uint16_t event) {
  DriverLockGuard lock;
  IomController::OnLayer1State(event);
  // Written after the state machine has run, so the DSP gets the command as that run left it.
  if (board_ && board_->DspOpen()) board_->WriteDsp(uint16_t(block_ + kCiCommand), CiOut());
}

// The DSP delivers whole frames with their check sequence.
RefPtr<DataHandler> VelmoraS0Controller::CreateDHandler(PhysicalLayer* channel, uint16_t blockLength) {
  return new (MORVANE_HERE) PktHdl(channel, blockLength, 1);
}

void VelmoraS0Controller::TransceiverCommand(uint16_t on) {
  // Event 15 is the one that C/I code 7 gives in kCiEvents. Switching off does something on the
  // network side only.
  if (on)
    OnLayer1State(15);
  else if (NetworkSide())
    SetCiOut(0x3C);
}

void VelmoraS0Controller::SetClock() {
  if (board_) board_->PortActive(this);
  IomController::SetClock();
}

void VelmoraS0Controller::ClrClock() {
  if (board_) board_->PortInactive(this);
  IomController::ClrClock();
}

// The steps use board_ unchecked, so the call has to come from a live adapter, as it does from
// ServeDsp under the lock. The not-ready flag counts on the terminal side alone.
void VelmoraS0Controller::Service(bool notReady) {
  ServiceCi();
  ReceiveD();
  SetNotReady(NetworkSide() ? 0 : (notReady ? 1 : 0));
  TransmitD();
}

// The DSP filters the codes: one look is enough.
void VelmoraS0Controller::ServiceCi() {
  const uint16_t code = board_->ReadDsp(uint16_t(block_ + kCiReceived));
  if (code == ciSeen_) return;
  ciSeen_ = code;
  // Bits 2 to 5 hold the code: 0x10 gives index 4 and event 14.
  OnLayer1State(kCiEvents[(code >> 2) & 15]);
}

// At most the two pieces the DSP has room for: a write index further
// ahead is the DSP's fault, not more data.
void VelmoraS0Controller::ReceiveD() {
  for (int taken = 0; taken < 2; ++taken) {
    // Both indexes run on freely; equal means empty, and the low bit of the read index picks the
    // buffer.
    const uint16_t read = board_->ReadDsp(uint16_t(block_ + kRxRead));
    if (read == board_->ReadDsp(uint16_t(block_ + kRxWrite))) return;
    uint16_t piece[kPieceWords];
    board_->ReadDspBlock(uint16_t(block_ + kRxPieces[read & 1]), piece, kPieceWords);
    if (piece[0] > kPieceBytes) {
      // The frame this piece belonged to fails its check sequence.
      Trace(TRACE_TEXT, "%B: D piece of %W bytes refused", unsigned(Port()), unsigned(piece[0]));
    } else {
      uint8_t bytes[kPieceBytes];
      // Word 0 is the byte count and the data starts at word 2, low byte first: byte 3 is the high
      // half of word 3.
      for (uint16_t i = 0; i < piece[0]; ++i) bytes[i] = uint8_t(piece[2 + i / 2] >> (8 * (i & 1)));
      if (D()) D()->ReadData(bytes, piece[0], uint16_t(piece[1] & 0xFF));
    }
    // Gives the buffer back to the DSP, so it comes after the copy. A refused piece is given back
    // too, or the ring would stop at it.
    board_->WriteDsp(uint16_t(block_ + kRxRead), uint16_t(read + 1));
  }
}

void VelmoraS0Controller::TransmitD() {
  uint16_t f = board_->ReadDsp(uint16_t(block_ + kTxWrite));
  // The difference counts the pieces the DSP has not taken, cut to 16 bits so that the wrap does
  // no harm: 0x0000 - 0xFFFF is 1, one buffer free. From 2 on there is no room.
  while (uint16_t(f - board_->ReadDsp(uint16_t(block_ + kTxRead))) <= 1) {
    uint8_t bytes[kTxPieceBytes];
    uint16_t end = 0;
    const uint16_t n = D() ? D()->WriteData(bytes, kTxPieceBytes, &end) : 0;
    if (n == 0 || n > kTxPieceBytes) return;
    uint16_t piece[kPieceWords] = {n, uint16_t(end & 0xFF)};
    for (uint16_t i = 0; i < n; ++i) piece[2 + i / 2] = uint16_t(piece[2 + i / 2] | bytes[i] << (8 * (i & 1)));
    // Five bytes make 2 + 3 = 5 words; the spare high byte of an odd count is 0.
    board_->WriteDspBlock(uint16_t(block_ + kTxPieces[f & 1]), piece, uint32_t(2 + (n + 1) / 2));
    // The new index hands the piece to the DSP, so the data has to be in place before.
    board_->WriteDsp(uint16_t(block_ + kTxWrite), uint16_t(f + 1));
    ++f;
  }
}

// ---------------------------------------------------------------------------
// VelmoraS0Adapter

VelmoraS0Adapter::VelmoraS0Adapter(const AdapterContext& context, uint8_t ports, const char* name)
    : RefObject(name), HardwareAdapter(context, name), ports_(ports > 8 ? 8 : ports) {
  for (uint8_t p = 0; p < ports_; ++p) {
    RefPtr<VelmoraS0Controller> line(new (MORVANE_HERE) VelmoraS0Controller(context, this, p));
    if (!line) break;
    Trace(TRACE_TEXT, "Creating VelmoraS0Controller %B", unsigned(p));
    lines_[p] = line.get();
    if (!AddController(line.get())) lines_[p] = nullptr;
  }
}

VelmoraS0Adapter::~VelmoraS0Adapter() {
  // ForgetBoard cuts the ports' plain pointers to the adapter, since a port that is still
  // referenced elsewhere outlives it.
  DriverLockGuard lock;
  for (VelmoraS0Controller*& line : lines_) {
    if (line) line->ForgetBoard();
    line = nullptr;
  }
}

volatile uint32_t* VelmoraS0Adapter::Control(uint32_t offset) const {
  return reinterpret_cast<volatile uint32_t*>(control_ + offset);
}

volatile uint16_t* VelmoraS0Adapter::Host(uint32_t offset) const {
  return reinterpret_cast<volatile uint16_t*>(hostPort_ + offset);
}

bool VelmoraS0Adapter::InMemoryMap(uint32_t address, uint32_t count) {
  // A subtraction, because address + count could overflow. An address at the end of the map fails
  // even with count 0.
  return address < kMemoryWords && count <= kMemoryWords - address;
}

uint16_t VelmoraS0Adapter::ReadDsp(uint16_t address) {
  // Stays 0xFFFF when the DSP is closed, as ReadDspBlock then leaves the buffer alone.
  uint16_t word = 0xFFFF;
  ReadDspBlock(address, &word, 1);
  return word;
}

void VelmoraS0Adapter::WriteDsp(uint16_t address, uint16_t value) { WriteDspBlock(address, &value, 1); }

void VelmoraS0Adapter::ReadDspBlock(uint16_t address, uint16_t* words, uint32_t count) {
  if (!DspOpen() || !InMemoryMap(address, count)) return;
  DriverLockGuard lock;
  // The address is written once and the data register steps on by itself; the lock keeps another
  // transfer from moving it midway.
  platform::WRITE_REGISTER_USHORT(Host(kHostAddress), address);
  for (uint32_t i = 0; i < count; ++i) words[i] = platform::READ_REGISTER_USHORT(Host(kHostData));
}

// The data register advances the address before it stores.
void VelmoraS0Adapter::WriteDspBlock(uint16_t address, const uint16_t* words, uint32_t count) {
  if (!DspOpen() || !InMemoryMap(address, count)) return;
  DriverLockGuard lock;
  platform::WRITE_REGISTER_USHORT(Host(kHostAddress), uint16_t(address - 1));
  for (uint32_t i = 0; i < count; ++i) platform::WRITE_REGISTER_USHORT(Host(kHostData), words[i]);
}

// Reads DSP memory: offset counts words, length counts bytes, and an odd last byte is left out, so
// length 5 moves two words. The range check sees the full 32-bit offset before it is cut to 16
// bits.
void VelmoraS0Adapter::ReadEeprom(void* buffer, uint32_t offset, uint32_t length) {
  const uint32_t words = length / 2;
  if (!buffer || State() != 2 || !InMemoryMap(offset, words)) return;
  std::vector<uint16_t> data(words);
  ReadDspBlock(uint16_t(offset), data.data(), words);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < words; ++i) {
    out[2 * i] = uint8_t(data[i]);
    out[2 * i + 1] = uint8_t(data[i] >> 8);
  }
}

void VelmoraS0Adapter::WriteEeprom(const void* data, uint32_t offset, uint32_t length) {
  const uint32_t words = length / 2;
  if (!data || State() != 2 || !InMemoryMap(offset, words)) return;
  const auto* in = static_cast<const uint8_t*>(data);
  std::vector<uint16_t> values(words);
  for (uint32_t i = 0; i < words; ++i) values[i] = uint16_t(in[2 * i] | in[2 * i + 1] << 8);
  WriteDspBlock(uint16_t(offset), values.data(), words);
}

void VelmoraS0Adapter::SetSlot(unsigned slot, IomBChannel* channel) {
  if (slot >= kSlots) return;
  DriverLockGuard lock;
  uint16_t idle[kBlockWords];
  std::fill(idle, idle + kBlockWords, 0xFFFF);
  // Fills the slot's block in each transmit buffer with idle, so the DSP does not go on sending
  // what the previous channel left there. The lock keeps ExchangeB out until the slot has changed
  // hands.
  for (uint16_t base : kTxBuffers) WriteDspBlock(uint16_t(base + kBlockWords * slot), idle, kBlockWords);
  slots_[slot] = channel;
}

// ---- clock port -----------------------------------------------------------

void VelmoraS0Adapter::PortActive(VelmoraS0Controller* port) {
  if (port->NetworkSide() || MasterMode) return;
  DriverLockGuard lock;
  active_[port->Port()] = true;
  // The first active port keeps the clock; later ones are only marked, for PortInactive to choose
  // from.
  if (clockPort_ >= 0) return;
  Trace(TRACE_TEXT, "SetClock %B", unsigned(port->Port()));
  clockPort_ = port->Port();
  port->SendCommand(0x81C1);
}

void VelmoraS0Adapter::PortInactive(VelmoraS0Controller* port) {
  DriverLockGuard lock;
  active_[port->Port()] = false;
  if (clockPort_ != port->Port()) return;
  Trace(TRACE_TEXT, "ClrClock %B", unsigned(port->Port()));
  // The old port is released before the next is chosen, so two ports do not hold the clock
  // together. The lowest active port takes over: with 0, 2 and 5 active and 2 leaving, port 0 gets
  // it.
  clockPort_ = -1;
  port->SendCommand(0x8181);
  for (uint8_t p = 0; p < ports_; ++p) {
    VelmoraS0Controller* next = lines_[p];
    if (!active_[p] || !next || next->NetworkSide() || MasterMode) continue;
    Trace(TRACE_TEXT, "SetClock %B", unsigned(p));
    clockPort_ = p;
    next->SendCommand(0x81C1);
    return;
  }
}

// ---- switching on -----------------------------------------------------------

bool VelmoraS0Adapter::CheckEeprom() {
  // Bit 7 has to be set and bit 6 clear: 0x80 passes, 0xC0 is reported invalid and 0x00 not found.
  const uint8_t state = ReadByte(kEepromState);
  if (!(state & 0x80)) {
    Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM not found", Name());
    return false;
  }
  if (state & 0x40) {
    Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM invalid", Name());
    return false;
  }
  WriteByte(0x05, 0x00);
  WriteByte(0x4F, 0x08);
  return true;
}

bool VelmoraS0Adapter::TakeResources() {
  const BusResources& r = Resources();
  if (!r.memory0 || !r.memory1) {
    Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%D/%p, %D/%p)", Name(), r.memory0Bus, r.memory0,
          r.memory1Bus, r.memory1);
    return false;
  }
  Trace(TRACE_TEXT, "%p: Enabling %s at %D/%p, %D/%p IRQ %W", this, Name(), r.memory0Bus, r.memory0, r.memory1Bus,
        r.memory1, unsigned(r.interrupt));
  DriverLockGuard lock;
  control_ = r.memory0;
  hostPort_ = r.memory1;
  // No accepted block base equals 0xFFFF, so the first one after a switch-on is exchanged even if
  // it is the last one from before.
  lastBlock_ = lastNotReady_ = 0xFFFF;
  badBlockTraced_ = false;
  std::fill(slots_, slots_ + kSlots, nullptr);
  return true;
}

// The user code decides: the expected one is left alone; a code that no
// TAP gives (nothing answers, or TDO floats) is never programmed over.
bool VelmoraS0Adapter::CheckCpld() {
  // Stays 0 while the JTAG pins are in use and becomes 0x0F only once the CPLD is accepted.
  WriteByte(kCpldSelect, 0);
  ConfigJtagPins pins(*this);
  JtagPlayer player(pins, JtagCapture::kFromTop);
  player.Reset();
  const uint32_t code = player.ReadUserCode();
  if (code != kUserCode) {
    Trace(TRACE_TEXT, "  -- CPLD USERCODE = %D, Current = %D", code, kUserCode);
    if (JtagPlayer::NoTap(code)) {
      Trace(TRACE_TEXT, "Failed to enable %s: CPLD does not answer, not programmed", Name());
      return false;
    }
    const std::unique_ptr<CpldProgram> program = LoadCpldProgram(Name(), {kCpldFile, 0});
    if (!program || !player.Program(program->Stream())) return false;
  }
  WriteByte(kCpldSelect, 0x0F);
  return true;
}

bool VelmoraS0Adapter::BootTry(const uint32_t* program) {
  platform::WRITE_REGISTER_ULONG(Control(kReset), platform::READ_REGISTER_ULONG(Control(kReset)) | 1u);
  Delay(50);
  platform::WRITE_REGISTER_ULONG(Control(kReset), platform::READ_REGISTER_ULONG(Control(kReset)) & ~1u);
  Delay(50);
  platform::WRITE_REGISTER_USHORT(Host(kHostControl), kHostBoot);
  Delay(50);
  {
    std::vector<uint16_t> words(program, program + kProgramWords);
    WriteDspBlock(kProgramStart, words.data(), kProgramWords);
    // Written after the program words, so the DSP gets its start address only when the program is
    // complete.
    WriteDsp(kStartWord, kProgramStart);
  }
  Delay(500);
  // A running program gives a block base from 0x3000 to 0x3FFF, the range ExchangeB also demands.
  // The 0xFFFF of a closed DSP fails.
  return (ReadDsp(kBlockBase) >> 12) == 3;
}

bool VelmoraS0Adapter::BootDsp() {
  std::vector<uint32_t> program;
  if (!LoadFirmwareWords(Name(), kDspImage, &program)) return false;
  // Opens DSP access while State() is not yet 2, and is cleared after the tries whatever their
  // outcome.
  booting_ = true;
  bool running = false;
  for (int i = 0; i < kBootTries && !running; ++i) running = BootTry(program.data());
  booting_ = false;
  if (!running) Trace(TRACE_TEXT, "Failed to boot DSP");
  return running;
}

bool VelmoraS0Adapter::SwitchOn() {
  if (!CheckEeprom() || !TakeResources()) return false;
  uint8_t eeprom[64] = {};
  ConfigPinEeprom(*this).Read(0, eeprom, sizeof eeprom);
  uint32_t serial;
  // The serial number is bytes 32 to 35. 0x7FFFFF is kept; 0x800000 and above become 0xFFFFFFFF.
  std::memcpy(&serial, eeprom + 32, 4);
  SerialNumber = serial > 0x7FFFFF ? 0xFFFFFFFFu : serial;
  return CheckCpld() && BootDsp();
}

void VelmoraS0Adapter::SetState(uint16_t state) {
  // Keeps the adapter alive until the method returns, even if the state change drops the last
  // other reference.
  RefPtr<VelmoraS0Adapter> hold(this);
  const uint16_t old = State();
  if (state == 2 && old != 2) {
    if (!SwitchOn()) return;
    booting_ = true;  // the flag below and the first service precede the switch
    WriteDsp(kConformance, uint16_t(ConformanceTest ? 1 : 0));
    booting_ = false;
    HardwareAdapter::SetState(state);
    // OnInterrupt turns away calls outside state 2, so interrupts are let through only after the
    // state has changed. The direct call below serves what the DSP raised before that.
    platform::WRITE_REGISTER_ULONG(Control(kUnmask), 0xC0000001);
    OnInterrupt();
    return;
  }
  if (old == 2 && state != 2 && control_) platform::WRITE_REGISTER_ULONG(Control(kMask), 0xC4000001);
  HardwareAdapter::SetState(state);
}

// ---- interrupt ---------------------------------------------------------------

// A block base must leave room for all 16 slots' receive and transmit
// blocks inside the map: anything else is traced once and skipped.
void VelmoraS0Adapter::ExchangeB() {
  const uint16_t d = ReadDsp(kBlockBase);
  if (d == lastBlock_) return;
  // Remembered before the check, so a bad base that stays the same is examined once and not at
  // each interrupt.
  lastBlock_ = d;
  if ((d >> 12) != 3 || !InMemoryMap(d, kTxBlockOffset + kSlots * kBlockWords)) {
    if (!badBlockTraced_) Trace(TRACE_TEXT, "Adap %B: DSP block base %W refused", Number(), unsigned(d));
    badBlockTraced_ = true;
    return;
  }
  for (unsigned k = 0; k < kSlots; ++k) {
    IomBChannel* channel = slots_[k];
    if (!channel) continue;
    uint16_t words[kBlockWords];
    uint8_t bytes[2 * kBlockWords];
    ReadDspBlock(uint16_t(d + kBlockWords * k), words, kBlockWords);
    for (unsigned i = 0; i < kBlockWords; ++i) {
      bytes[2 * i] = uint8_t(words[i]);
      bytes[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    // The reverse of the sum in SetMux: slot 7 belongs to port 3.
    VelmoraS0Controller* port = lines_[k / 2];
    if (!port) continue;
    // One buffer serves both ways, so the received bytes have to be queued before FetchBBlock puts
    // the bytes to send there.
    port->QueueBBlock(channel, bytes, sizeof bytes);
    port->FetchBBlock(channel, bytes, sizeof bytes);
    for (unsigned i = 0; i < kBlockWords; ++i) words[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    WriteDspBlock(uint16_t(d + kTxBlockOffset + kBlockWords * k), words, kBlockWords);
  }
}

uint32_t VelmoraS0Adapter::OnInterrupt() {
  DriverLockGuard lock;
  if (!control_ || State() != 2) return 0;
  bool served = false;
  if (platform::READ_REGISTER_ULONG(Control(kStatus)) & kHostEventBit) {
    platform::WRITE_REGISTER_ULONG(Control(kHostEvent), 0);
    served = true;
  }
  platform::WRITE_REGISTER_ULONG(Control(kStatus), platform::READ_REGISTER_ULONG(Control(kLatch)));
  if (!(platform::READ_REGISTER_USHORT(Host(kHostControl)) & kHostPending)) return served ? 1 : 0;
  // Acknowledged before the work, so that a request the DSP raises during it is not wiped by a
  // late acknowledgement.
  platform::WRITE_REGISTER_USHORT(Host(kHostControl), kHostAcknowledge);
  ServeDsp();
  return 1;
}

void VelmoraS0Adapter::ServeDsp() {
  DriverLockGuard lock;
  ExchangeB();
  // One word for all ports, bit p for port p: 0x0004 marks port 2 alone.
  lastNotReady_ = ReadDsp(kNotReady);
  for (uint8_t p = 0; p < ports_; ++p)
    if (lines_[p]) lines_[p]->Service((lastNotReady_ >> p) & 1);
}

// ---------------------------------------------------------------------------
// Factory

Adapter* CreateVelmoraS0Adapter(const AdapterContext& context) {
  const uint32_t id = context.Location1;
  Trace(TRACE_TEXT, "SubVendor = %D", id);
  static const struct {
    uint32_t id;
    uint8_t ports;
    const char* name;
  } kBoards[] = {
      {0x12340301, 2, "Velmora Lisk 2"},    {0x12340302, 4, "Velmora Lisk 4"},    {0x12340303, 8, "Velmora Lisk 8"},
      {0x12340304, 2, "Velmora Lisk 2 NT"}, {0x12340305, 4, "Velmora Lisk 4 NT"}, {0x12340306, 8, "Velmora Lisk 8 NT"},
  };
  for (const auto& board : kBoards)
    if (board.id == id) return new (MORVANE_HERE) VelmoraS0Adapter(context, board.ports, board.name);
  // An id outside the table yields no adapter.
  return nullptr;
}

}  // namespace morvane
