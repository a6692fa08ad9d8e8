/*
 * Plays a DSP board on S0 buses: the host loads a program through the host port, then exchanges B
 * octets in blocks and D frames in pieces through one word memory. Bus callbacks enter through
 * Port: octets fill its buffers, a tick may switch the block and then serves the port, and heard
 * frames queue until a tick finds room. The DSP runs only after the boot value, the full program
 * and the start word; a reset stops it, and ticks then do nothing. One recursive mutex, shared
 * with the buses, guards this state.
 */
#include "platform/sim_velmoras0.h"

#include <algorithm>

namespace platform::sim {
namespace {

constexpr uint16_t kProgramStart = 0x0080;
constexpr uint16_t kStartWord = 0x007F;
constexpr uint16_t kBlockBase = 0x2780;
constexpr uint16_t kNotReady = 0x2781;
constexpr uint32_t kUnmask = 0x08;
constexpr uint32_t kMask = 0x0C;
constexpr uint16_t kBases[2] = {0x3000, 0x3200};
constexpr uint16_t kPending = 0x0808;
constexpr uint16_t kPortBlocks = 0x2800;
// Word offsets in a port's block: four command words, then at kRingIndex the running count of
// commands. The count is not reduced to 0-3, so readers mask it.
constexpr uint16_t kRing = 17;
constexpr uint16_t kRingIndex = 26;
// The C/I code of a port that is neither active nor hearing a signal.
constexpr uint16_t kCodeDeactivated = 15;

}  // namespace

// A 24C02-like device at 0xA0 on two pins, read side only: start, the
// device address, the word address, a repeated start, 0xA1, then bytes
// until the host refuses one and stops.
struct SimVelmoraS0::Eeprom {
  uint8_t bytes[256] = {};
  bool scl = true, sda = true;
  int bit = 0;  // -1 right after a start
  uint8_t shift = 0;
  enum Phase { kIdle, kDevice, kWord, kRead } phase = kIdle;
  uint8_t pointer = 0;

  // The device drives data bits while read, and the acknowledge of a
  // byte it received; else the line floats high.
  bool Output() const {
    // While reading, bit 0 puts out the byte's bit 7, and at bit 8 the line is let go for the
    // host's acknowledge. In the other phases the device pulls the line low only at bit 8.
    if (phase == kRead) return bit >= 0 && bit < 8 ? (bytes[pointer] >> (7 - bit)) & 1 : true;
    return !(bit == 8 && phase != kIdle);
  }

  void Lines(bool newScl, bool newSda) {
    if (scl && newScl && sda != newSda) {  // data moves while the clock is high
      // Data falling under a high clock is a start, rising a stop. The -1 absorbs the falling
      // clock edge that ends the start, so the first data bit is sampled at bit 0.
      phase = newSda ? kIdle : kDevice;
      bit = -1;
      shift = 0;
    } else if (!scl && newScl && bit >= 0 && bit < 8 && phase != kRead) {
      shift = uint8_t(shift << 1 | newSda);
    } else if (scl && !newScl && phase != kIdle && ++bit == 9) {
      // Eight rising edges fill shift and the ninth clock carries the acknowledge; its falling
      // edge completes the byte.
      bit = 0;
      ByteDone();
    }
    scl = newScl;
    sda = newSda;
  }

  void ByteDone() {
    // After the word address the phase goes idle but pointer stays, so a repeated start with 0xA1
    // reads from there. Being 8 bits wide, pointer steps from 255 back to 0.
    if (phase == kDevice) phase = shift == 0xA1 ? kRead : shift == 0xA0 ? kWord : kIdle;
    else if (phase == kWord) { pointer = shift; phase = kIdle; }
    else if (phase == kRead) ++pointer;
    shift = 0;
  }
};

// One port: its end of an S0 bus and the DSP's buffers for it.
struct SimVelmoraS0::Port : S0Client {
  SimVelmoraS0* board = nullptr;
  unsigned index = 0;
  S0End* end = nullptr;
  uint8_t rx[2][64] = {};
  uint8_t tx[2][64] = {};
  unsigned fill = 0;
  // Starts as used up, so the port sends 0xFF until the first block switch has filled tx.
  unsigned played = 64;
  uint64_t frames = 0;
  std::deque<std::vector<uint16_t>> rxPieces;
  std::vector<uint8_t> txFrame;
  uint16_t ringRead = 0;
  // No four-bit C/I command equals 0xFFFF, so the first one looked at after the release counts as
  // a change.
  uint16_t lastCommand = 0xFFFF;
  uint16_t lastCode = kCodeDeactivated;
  bool released = false;

  uint16_t Block() const { return uint16_t(kPortBlocks + 0x100 * index); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override { board->FrameIn(*this, data, length, good); }
  void OnS0Tick() override { board->Tick(*this); }
  void OnS0Octets(uint8_t out[2], const uint8_t in[2]) override {
    for (unsigned c = 0; c < 2; ++c) {
      // Both counters run on past 64 when a switch is late: further octets heard are dropped and
      // 0xFF is sent, so the arrays are not overrun.
      if (fill < 64) rx[c][fill] = in[c];
      out[c] = played < 64 ? tx[c][played] : 0xFF;
    }
    ++fill;
    ++played;
  }
};

SimVelmoraS0::SimVelmoraS0(unsigned ports) : mutex_(S0SimMutex()), memory_(kMemoryWords, 0), eeprom_(new Eeprom) {
  config_[0x4D] = 0x80;
  config_[0x47] = 3;
  for (unsigned p = 0; p < ports; ++p) {
    // Each port is held by pointer so that its address stays put as the vector grows; Connect
    // hands that address to the bus.
    ports_.push_back(std::make_unique<Port>());
    ports_.back()->board = this;
    ports_.back()->index = p;
  }
}

SimVelmoraS0::~SimVelmoraS0() = default;

S0End* SimVelmoraS0::Connect(unsigned port, S0Bus* bus) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (port >= ports_.size()) return nullptr;
  Port& p = *ports_[port];
  // A port joins one bus only: a later call returns the end it already has, whatever bus is
  // passed. With a null bus an unjoined port stays unjoined and the result is null.
  if (!p.end && bus) p.end = bus->AddEnd(S0Role::kTerminal, &p);
  return p.end;
}

S0End* SimVelmoraS0::End(unsigned port) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return port < ports_.size() ? ports_[port]->end : nullptr;
}

PciIdentity SimVelmoraS0::Identity(uint32_t subsystem) {
  return {0x104C, 0xAC60, uint16_t(subsystem >> 16), uint16_t(subsystem), 0x020400, 0x01};
}

std::vector<BarLayout> SimVelmoraS0::Bars() { return {BarLayout{false, 64}, BarLayout{false, 8192}}; }

void SimVelmoraS0::SetEepromState(uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_[0x4D] = value;
}

void SimVelmoraS0::SetEeprom(size_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset < sizeof eeprom_->bytes) eeprom_->bytes[offset] = value;
}

void SimVelmoraS0::StickBlockBase(int value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The value itself reaches 0x2780 at the next program start. Set while the DSP runs, it only
  // freezes the base that stands there.
  stuckBase_ = value;
}

uint16_t SimVelmoraS0::Memory(uint16_t address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return memory_[address % kMemoryWords];
}

void SimVelmoraS0::SetMemory(uint16_t address, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  memory_[address % kMemoryWords] = value;
}

bool SimVelmoraS0::DspRunning() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

std::vector<std::string> SimVelmoraS0::BootSteps() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return steps_;
}

std::vector<uint16_t> SimVelmoraS0::Commands(unsigned port) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint16_t block = uint16_t(kPortBlocks + 0x100 * port);
  std::vector<uint16_t> words;
  // With a count of 6 the loop takes commands 2 to 5 from ring slots 2, 3, 0 and 1, so the result
  // runs from oldest to newest.
  const uint16_t count = memory_[block + kRingIndex];
  // The ring holds the last four.
  for (uint16_t i = count > 4 ? uint16_t(count - 4) : 0; i < count; ++i) words.push_back(memory_[block + kRing + (i & 3)]);
  return words;
}

uint32_t SimVelmoraS0::ControlWrite(uint32_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // This is the word as last written, kept apart from control_, which holds what the host reads
  // back.
  return offset / 4 < 6 ? controlWritten_[offset / 4] : 0;
}

uint64_t SimVelmoraS0::Blocks() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return blocks_;
}

bool SimVelmoraS0::HostBehind() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A host that has masked the interrupt is not waited for. Past this test, an unacknowledged
  // interrupt counts without a time limit, an unfinished block only until kHostQuiet has passed
  // since the last host port access.
  if (!running_ || !interruptsOn_) return false;
  if (hostControl_ & kPending) return true;
  return !blockTaken_ && std::chrono::steady_clock::now() - lastHostAccess_ < kHostQuiet;
}

void SimVelmoraS0::Raise() {
  // The caller holds the mutex. The pending bits stay until the host acknowledges with 0x0909 or
  // writes the boot value; without a function attached only the registers change.
  hostControl_ |= kPending;
  control_[0] |= 1;
  control_[1] |= 1;
  if (function_) function_->RaiseInterrupt();
}

void SimVelmoraS0::SwitchBlock() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SwitchBlockLocked();
}

// The B bytes of the block just heard go to the new base; what the host
// left at the old base's transmit area is played out next.
void SimVelmoraS0::SwitchBlockLocked() {
  if (!running_) return;
  const uint16_t old = memory_[kBlockBase];
  // With a stuck base both sides of the exchange use the same block; otherwise 0x3000 gives 0x3200
  // and any other word gives 0x3000.
  const uint16_t next = stuckBase_ >= 0 ? old : old == kBases[0] ? kBases[1] : kBases[0];
  for (auto& port : ports_) {
    for (unsigned c = 0; c < 2; ++c) {
      // Port 3's second channel is slot 7: with 0x3000 as the new base its octets go to 0x30E0 on,
      // and with 0x3200 as the old one its transmit words come from 0x36E0 on.
      const unsigned slot = 2 * port->index + c;
      for (unsigned w = 0; w < 32; ++w) {
        // A switch may come before 64 octets are in. With fill at 5, word 2 holds octet 4 in its
        // low byte and 0xFF in its high byte, and the later words are 0xFFFF.
        const uint8_t lo = 2 * w < port->fill ? port->rx[c][2 * w] : 0xFF;
        const uint8_t hi = 2 * w + 1 < port->fill ? port->rx[c][2 * w + 1] : 0xFF;
        memory_[(next + 32 * slot + w) % kMemoryWords] = uint16_t(lo | hi << 8);
        const uint16_t out = memory_[(old + 1024 + 32 * slot + w) % kMemoryWords];
        port->tx[c][2 * w] = uint8_t(out);
        port->tx[c][2 * w + 1] = uint8_t(out >> 8);
      }
    }
    port->fill = 0;
    port->played = 0;
  }
  memory_[kBlockBase] = next;
  ++blocks_;
  // HostBehind now sees an open exchange until the host, having acknowledged, reads the word at
  // 0x2781.
  blockTaken_ = false;
  Raise();
}

// The first port on a bus keeps the block clock; every port is served.
void SimVelmoraS0::Tick(Port& port) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return;
  Port* first = nullptr;
  for (auto& p : ports_)
    if (p->end && !first) first = p.get();
  // The short circuit lets only the clock port count its frames, so several ports on buses do not
  // switch the block several times. The switch comes before the port is served.
  if (first == &port && ++port.frames % 64 == 0) SwitchBlockLocked();
  ServicePort(port);
}

namespace {

// The HDLC frame check: start value all ones, bits taken low first, result inverted. The nine
// ASCII digits 123456789 give 0x906E, which FrameIn appends as 0x6E, 0x90.
uint16_t Fcs(const uint8_t* data, size_t length) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    fcs ^= data[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? uint16_t(fcs >> 1 ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return uint16_t(~fcs);
}

// The network side knows only active (G3) and not: a terminal that goes
// away must take its layer 1 down.
uint16_t CodeOf(const S0End& end) {
  const uint8_t state = end.State();
  if (end.Role() == S0Role::kNetwork) return state == 3 ? 12 : kCodeDeactivated;
  if (state == 7) return 12;
  return state == 6 ? 8 : kCodeDeactivated;
}

}  // namespace

void SimVelmoraS0::FrameIn(Port& port, const uint8_t* data, size_t length, bool good) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> frame(data, data + length);
  // Inverting the sum for a bad frame guarantees that the host's own check fails too.
  const uint16_t fcs = uint16_t(Fcs(data, length) ^ (good ? 0 : 0xFFFF));
  frame.push_back(uint8_t(fcs));
  frame.push_back(uint8_t(fcs >> 8));
  for (size_t at = 0; at < frame.size(); at += 32) {
    const size_t n = std::min<size_t>(32, frame.size() - at);
    // A piece is a byte count, a last-piece flag and the bytes packed low byte first. A 40-byte
    // frame becomes 42 with its check sequence: one piece of 32 with flag 0, then one of 10 with
    // flag 1.
    std::vector<uint16_t> piece(34, 0);
    piece[0] = uint16_t(n);
    piece[1] = at + n == frame.size() ? 1 : 0;
    for (size_t i = 0; i < n; ++i) piece[2 + i / 2] = uint16_t(piece[2 + i / 2] | frame[at + i] << (8 * (i & 1)));
    port.rxPieces.push_back(std::move(piece));
  }
}

void SimVelmoraS0::ServicePort(Port& port) {
  // The caller holds the mutex. The steps below note in signal what the host must see, so one pass
  // raises at most one interrupt however much it did.
  if (!port.end) return;
  const uint16_t b = port.Block();
  bool signal = false;
  // Role commands in the ring.
  while (port.ringRead != memory_[b + kRingIndex]) {
    const uint16_t command = memory_[b + kRing + (port.ringRead++ & 3)];
    if (command != 0x8180 && command != 0x8181) continue;
    port.end->SetRole(command == 0x8180 ? S0Role::kNetwork : S0Role::kTerminal);
    // The role is set before the release, so the end does not leave reset in the wrong one. Later
    // role commands change the role without a second release.
    if (!port.released) port.end->Release();
    port.released = true;
  }
  const uint16_t ci = uint16_t((memory_[b + 1] >> 2) & 15);
  // A command acts once per change, not on each tick. One written before the release is not marked
  // as seen, so it takes effect as soon as the end is released.
  if (ci != port.lastCommand && port.released) {
    port.lastCommand = ci;
    if (ci == 8) port.end->Activate();
    if (ci == 15) port.end->Deactivate();
  }
  const uint16_t code = CodeOf(*port.end);
  if (code != port.lastCode) {
    port.lastCode = code;
    memory_[b + 2] = uint16_t(code << 2);
    signal = true;
  }
  const uint16_t bit = uint16_t(1u << port.index);
  // A set bit means not active: when port 2 reports code 12, bit 2 clears. The word is refreshed
  // on every pass, even when the code has not changed.
  memory_[0x2781] = uint16_t(code == 12 ? memory_[0x2781] & ~bit : memory_[0x2781] | bit);
  // D transmit pieces the host wrote.
  while (memory_[b + 43] != memory_[b + 44]) {
    const uint16_t read = memory_[b + 43];
    const uint16_t at = uint16_t(b + (read & 1 ? 147 : 113));
    // A piece has 34 words, two of them header, so 64 bytes fill it exactly. The limit keeps a
    // larger count from reading beyond the piece.
    const uint16_t n = std::min<uint16_t>(memory_[at], 64);
    for (uint16_t i = 0; i < n; ++i) port.txFrame.push_back(uint8_t(memory_[at + 2 + i / 2] >> (8 * (i & 1))));
    // Bytes gather in txFrame until a piece carries the end flag, so pieces of 32 and 10 bytes
    // leave as one frame of 42.
    if (memory_[at + 1] & 0xFF) {
      port.end->SendFrame(port.txFrame.data(), port.txFrame.size());
      port.txFrame.clear();
    }
    memory_[b + 43] = uint16_t(read + 1);
    signal = true;
  }
  // D receive pieces, two at a time.
  while (!port.rxPieces.empty() && uint16_t(memory_[b + 36] - memory_[b + 35]) < 2) {
    // Word 36 counts pieces handed over and word 35 those the host took; the low bit picks one of
    // two buffers. The 16-bit difference holds across the wrap: 0 minus 65535 gives 1, so one
    // buffer is still free.
    const uint16_t write = memory_[b + 36];
    const std::vector<uint16_t>& piece = port.rxPieces.front();
    const uint16_t at = uint16_t(b + (write & 1 ? 79 : 45));
    for (size_t i = 0; i < piece.size(); ++i) memory_[at + i] = piece[i];
    port.rxPieces.pop_front();
    memory_[b + 36] = uint16_t(write + 1);
    signal = true;
  }
  if (signal) Raise();
}

void SimVelmoraS0::Signal() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (running_) Raise();
}

// ---- host port -------------------------------------------------------------------

uint16_t SimVelmoraS0::HostRead() {
  const uint16_t address = uint16_t(address_++ % kMemoryWords);
  // The read counts only once the interrupt is acknowledged; with it still pending, the host has
  // yet to serve the latest switch.
  if (address == kNotReady && !(hostControl_ & kPending)) blockTaken_ = true;
  return memory_[address];
}

void SimVelmoraS0::HostPortAccessed() { lastHostAccess_ = std::chrono::steady_clock::now(); }

void SimVelmoraS0::HostWrite(uint16_t value) {
  // Writes step the address first, while reads step it afterwards. To fill memory from 0x0080 on
  // the host therefore sets 0x007F, but to read 0x2780 it sets 0x2780.
  const uint16_t address = uint16_t(++address_ % kMemoryWords);
  memory_[address] = value;
  if (!booting_) return;
  if (address >= kProgramStart && address < kProgramStart + kProgramWords) {
    if (programWords_++ == 0) steps_.push_back("program");
  } else if (address == kStartWord && value == kProgramStart) {
    steps_.push_back("start");
    booting_ = false;
    // Writes are counted, not distinct addresses, and only a reset clears the count. After 3,567
    // words the start word ends the boot but leaves the DSP stopped.
    running_ = programWords_ == kProgramWords;
    if (running_) memory_[kBlockBase] = stuckBase_ >= 0 ? uint16_t(stuckBase_) : kBases[0];
    // The program reports every port as deactivated until it has served
    // it: a host must never read the state a port had before the reset.
    if (running_)
      for (const auto& port : ports_) memory_[port->Block() + 2] = uint16_t(port->lastCode << 2);
  }
}

// The reset takes the transceivers with it: each end is held in reset (the
// far end hears INFO 0) until the started program's role command releases
// it again, and nothing of the port's earlier state is carried over.
void SimVelmoraS0::ResetPorts() {
  for (const auto& port : ports_) {
    if (port->end) port->end->Load(0);
    port->released = false;
    port->lastCommand = 0xFFFF;
    port->lastCode = kCodeDeactivated;
  }
}

uint32_t SimVelmoraS0::ReadBar(unsigned bar, uint32_t offset, unsigned) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar == 0) return offset / 4 < 6 ? control_[offset / 4] : 0;
  HostPortAccessed();
  switch (offset) {
    case 0x000: return hostControl_;
    case 0x800: return HostRead();
    case 0x1000: return address_;
    default: return 0;
  }
}

void SimVelmoraS0::WriteBar(unsigned bar, uint32_t offset, unsigned, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar == 0) {
    if (offset / 4 >= 6) return;
    controlWritten_[offset / 4] = value;
    if (offset == kUnmask && (value & 1)) interruptsOn_ = true;
    if (offset == kMask && (value & 1)) interruptsOn_ = false;
    if (offset == 0x04) control_[1] &= ~value;  // the latch's bits written back clear
    else if (offset == 0x10) control_[1] &= ~(1u << 30);
    else if (offset == 0x14) {
      // Only the change of bit 0 from 0 to 1 resets; writing 1 again does nothing. The word memory
      // keeps its contents.
      if ((value & 1) && !(control_[5] & 1)) {
        steps_.push_back("reset");
        running_ = booting_ = false;
        programWords_ = 0;
        ResetPorts();
      }
      control_[5] = value;
    }
    return;
  }
  HostPortAccessed();
  switch (offset) {
    case 0x000:
      // The acknowledge clears just the two pending bits, so 0x0909 in the register becomes
      // 0x0101.
      if (value == 0x0909) {
        hostControl_ = uint16_t(hostControl_ & ~kPending);
      } else if (value == 0x0101) {
        steps_.push_back("boot");
        booting_ = true;
        hostControl_ = uint16_t(value);
      }
      break;
    case 0x800: HostWrite(uint16_t(value)); break;
    case 0x1000: address_ = uint16_t(value); break;
    default: break;
  }
}

// ---- configuration bytes: EEPROM and JTAG pins ---------------------------------------

void SimVelmoraS0::PinsChanged() {
  const uint8_t out = config_[0x47], drive = config_[0x46];
  // The data level is taken before the clock edge is applied. A new bit from the EEPROM thus shows
  // up while its clock is low and is not mistaken for a start or stop. An undriven clock counts as
  // high.
  const bool sda = (drive & 2) ? (out & 2) != 0 : eeprom_->Output();
  eeprom_->Lines((drive & 1) ? (out & 1) != 0 : true, sda);
  // The TAP sees the pins only while the host drives all three, so EEPROM traffic with them
  // undriven does not step it.
  if ((drive & 0x38) == 0x38) tap_.Pins(out & 0x08, out & 0x10, out & 0x20);
}

bool SimVelmoraS0::ReadConfig(uint32_t offset, uint8_t* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset == 0x45) {
    const bool sda = (config_[0x46] & 2) ? (config_[0x47] & 2) != 0 : eeprom_->Output();
    *value = uint8_t((sda ? 2 : 0) | (tap_.Tdo() ? 4 : 0));
    return true;
  }
  if (offset < 0x40) return false;  // the standard header is the bus's
  *value = config_[offset & 0xFF];
  return true;
}

bool SimVelmoraS0::WriteConfig(uint32_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset < 0x40) return false;
  if (offset == 0x4D || offset == 0x45) return true;  // read-only
  config_[offset & 0xFF] = value;
  // A write that changes neither line is harmless here, since the EEPROM acts only on edges.
  if (offset == 0x46 || offset == 0x47) PinsChanged();
  return true;
}

}  // namespace platform::sim
