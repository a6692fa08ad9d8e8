/*
 * Stands between a driver's register accesses and a simulated S0 bus, moving frames and bytes
 * through rings in host memory. Register writes land in regs_ and decide what the bus callbacks
 * may do; those arrive through Link and gather interrupt causes in status_. D frames are copied
 * whole, while B bytes pass through small queues that a burst every few ticks exchanges with
 * memory. Memory is reachable only after AttachTo and a nonzero window, the wire only after
 * Connect. Methods ending in Locked and the memory helpers expect the mutex to be held.
 */
#include "platform/sim_hfcsingle.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {

namespace {

constexpr uint32_t kReceiveHalf = 0x4000;
constexpr uint32_t kDZTable = 0x20C0;
constexpr uint32_t kDF1 = 0x20A0;
// Must stay a power of two: D positions wrap with & (kDRing - 1).
constexpr uint16_t kDRing = 0x200;
constexpr unsigned kDEntries = 16;
constexpr uint16_t kBZFirst = 0x200;
constexpr uint16_t kBZEnd = 0x2000;
// 0x1E00 bytes, not a power of two, so B positions wrap by remainder instead of by mask.
constexpr uint16_t kBRing = kBZEnd - kBZFirst;
// Added to a Z value, which itself starts at 0x200: the first byte of B2 lies at 0x2200, above the
// tables and counters.
constexpr uint32_t kBBase[2] = {0x0000, 0x2000};
constexpr uint32_t kBZTable[2] = {0x2000, 0x2100};
constexpr uint32_t kBF1[2] = {0x2080, 0x2180};
// The chip moves B bytes between the wire and memory every this many
// frames, and keeps this many fetched ahead of the wire.
constexpr uint32_t kBurstFrames = 8;
constexpr size_t kFetchAhead = 16;

constexpr uint8_t kIrqDSent = 0x04;
constexpr uint8_t kIrqB[2] = {0x08, 0x10};
constexpr uint8_t kIrqDReceived = 0x20;
constexpr uint8_t kIrqState = 0x40;

// The HDLC check sequence: CRC-16, least significant bit first, complemented at the end. Its low
// byte goes first when stored.
uint16_t Fcs(const uint8_t* data, size_t length) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    fcs ^= data[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return uint16_t(~fcs);
}

// A B ring position: values outside the ring count as its first byte.
uint16_t BNext(uint16_t z, uint32_t count) {
  // Counting from the ring's start makes the wrap a plain remainder: 0x1FFF plus 1 is 0x1DFF + 1 =
  // 0x1E00, which leaves 0 and gives 0x200. A count of 0 only brings a stray value into the ring.
  const uint32_t from = (z < kBZFirst || z >= kBZEnd) ? 0 : uint32_t(z - kBZFirst);
  return uint16_t(kBZFirst + (from + count) % kBRing);
}
// Bytes waiting from z2 up to, but not including, z1. With z1 = 0x210 and z2 = 0x1FF0 that is
// 0x210 + 0x1E00 - 0x1FF0 = 32. Equal positions mean empty, so a writer must leave one byte free.
uint16_t BFill(uint16_t z1, uint16_t z2) {
  const uint16_t a = BNext(z1, 0), b = BNext(z2, 0);
  return uint16_t(a >= b ? a - b : a + kBRing - b);
}

}  // namespace

// Hands the bus's callbacks to the chip without locking, so the bus must hold the mutex when it
// calls. A storm is left out of S0Waiting because reading the status does not end it, and the line
// would stand still.
class SimHfcSingle::Link : public S0Client {
 public:
  explicit Link(SimHfcSingle* chip) : chip_(chip) {}
  void OnS0State(uint8_t state) override { chip_->OnStateLocked(state); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override { chip_->OnFrameLocked(data, length, good); }
  void OnS0FrameSent() override { chip_->OnFrameSentLocked(); }
  void OnS0Tick() override { chip_->OnTickLocked(); }
  // The line waits while an interrupt is raised and not served.
  bool S0Waiting() const override { return chip_->asserted_ && !chip_->storm_; }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override { chip_->OnOctetsLocked(tx, rx); }

 private:
  SimHfcSingle* chip_;
};

SimHfcSingle::SimHfcSingle() : link_(std::make_unique<Link>(this)) {}

SimHfcSingle::~SimHfcSingle() = default;

void SimHfcSingle::AttachTo(SimPciFunction* function) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without a function every FIFO access fails and counts as a DMA fault.
  function_ = function;
}

void SimHfcSingle::Connect(S0Bus* bus, S0Role role) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The first connection stays; later calls change nothing. A null bus gets a private one, so the
  // state machine works with nobody on the other side.
  if (end_) return;
  if (!bus) {
    ownBus_ = std::make_unique<S0Bus>();
    bus = ownBus_.get();
  }
  end_ = bus->AddEnd(role, link_.get());
}

S0End* SimHfcSingle::End() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return end_;
}

void SimHfcSingle::OnInterrupt(std::function<void()> raise) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  raise_ = std::move(raise);
}

bool SimHfcSingle::InterruptAsserted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return asserted_;
}

void SimHfcSingle::StickInReset(bool stuck) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stuckInReset_ = stuck;
}

void SimHfcSingle::Storm(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  storm_ = on;
  // Raises at once if register 0x6C lets the output through, whatever the mask says; switching off
  // falls back to the real causes.
  UpdateInterruptLocked(true);
}

uint32_t SimHfcSingle::Window() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return window_;
}
uint8_t SimHfcSingle::Leds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return leds_;
}
uint64_t SimHfcSingle::Resets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resets_;
}
uint64_t SimHfcSingle::LostFrames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lostFrames_;
}
uint64_t SimHfcSingle::DmaFaults() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return dmaFaults_;
}

// ---------------------------------------------------------------------------
// Bus access

uint32_t SimHfcSingle::ReadBar(unsigned, uint32_t offset, unsigned width) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The width is in bytes: a 2-byte read gives 0xFFFF, a 4-byte read 0xFFFFFFFF.
  if (offset != 0 || width != 1) return 0xFFFFFFFF >> (32 - 8 * width);
  return ReadRegLocked(selected_);
}

void SimHfcSingle::WriteBar(unsigned, uint32_t offset, unsigned, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (offset) {
    // The selection stays until the next write at +4, so repeated accesses at +0 reach the same
    // register.
    case 4: selected_ = uint8_t(value); return;
    case 0: WriteRegLocked(selected_, uint8_t(value)); return;
    case 1:
    case 3: leds_ = uint8_t(value); return;
    default: return;
  }
}

bool SimHfcSingle::ReadConfig(uint32_t offset, uint8_t* value) {
  if (offset < 0x80 || offset > 0x83) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *value = uint8_t(window_ >> (8 * (offset - 0x80)));
  return true;
}

bool SimHfcSingle::WriteConfig(uint32_t offset, uint8_t value) {
  if (offset < 0x80 || offset > 0x83) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const unsigned shift = 8 * (offset - 0x80);
  // Configuration space is written a byte at a time, lowest byte first: offset 0x81 replaces bits
  // 8-15.
  window_ = (window_ & ~(0xFFu << shift)) | uint32_t(value) << shift;
  // The window is 32 KB-aligned: the low bits are not stored.
  window_ &= ~(kWindowSize - 1);
  // The frame on the wire belongs to the old window; forgetting it keeps OnFrameSentLocked from
  // advancing counters in the new one.
  sending_ = false;
  return true;
}

// A failed read gives zeros, which callers that ignore the result then work with. Window address 0
// counts as no window.
bool SimHfcSingle::Read(uint32_t offset, void* data, size_t length) {
  if (window_ == 0 || !function_ || !function_->DmaRead(window_ + offset, data, length)) {
    ++dmaFaults_;
    std::memset(data, 0, length);
    return false;
  }
  return true;
}

bool SimHfcSingle::Write(uint32_t offset, const void* data, size_t length) {
  if (window_ == 0 || !function_ || !function_->DmaWrite(window_ + offset, data, length)) {
    ++dmaFaults_;
    return false;
  }
  return true;
}

uint16_t SimHfcSingle::Read16(uint32_t offset) {
  uint8_t bytes[2];
  Read(offset, bytes, 2);
  return uint16_t(bytes[0] | bytes[1] << 8);
}

void SimHfcSingle::Write16(uint32_t offset, uint16_t value) {
  const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
  Write(offset, bytes, 2);
}

// ---------------------------------------------------------------------------
// Registers

uint8_t SimHfcSingle::ReadRegLocked(uint8_t reg) {
  switch (reg) {
    case 0x70:
      // After a reset is released the bit stays for two more reads: 0x02, 0x02, then 0x00.
      if (stuckInReset_ || inReset_) return 0x02;
      if (resetReads_ > 0) {
        --resetReads_;
        return 0x02;
      }
      return 0x00;
    case 0x78: {
      if (storm_) return 0xFF;
      // Reading takes every cause, masked ones too, and so lets the interrupt output drop.
      const uint8_t status = status_;
      status_ = 0;
      UpdateInterruptLocked(false);
      return status;
    }
    case 0xC0: return end_ ? uint8_t(end_->State() & 0x0F) : 0;
    default: return regs_[reg];
  }
}

void SimHfcSingle::WriteRegLocked(uint8_t reg, uint8_t value) {
  // Stored before the switch, so a reset written to 0x60 wipes its own value as well.
  regs_[reg] = value;
  switch (reg) {
    case 0x60:
      if (value & 0x08) {
        ResetLocked();
      } else if (inReset_) {
        inReset_ = false;
        resetReads_ = 2;
      }
      return;
    case 0x68:
    // Counts as fresh: opening the mask or the output with a cause already waiting raises the
    // interrupt at once.
    case 0x6C: UpdateInterruptLocked(true); return;
    case 0xC0: StatesWriteLocked(value); return;
    case 0xC4:
      if (end_) end_->SetRole((value & 0x04) ? S0Role::kNetwork : S0Role::kTerminal);
      return;
    default: return;
  }
}

void SimHfcSingle::ResetLocked() {
  ++resets_;
  // Set before the interface is loaded, so a state change reported during the reset raises
  // nothing. The rings and counters in host memory are left as they are.
  inReset_ = true;
  resetReads_ = 0;
  const uint32_t window = window_;
  std::memset(regs_, 0, sizeof regs_);
  status_ = 0;
  asserted_ = false;
  sending_ = false;
  for (unsigned c = 0; c < 2; ++c) {
    received_[c].clear();
    fetched_[c].clear();
    lastSent_[c] = 0xFF;
  }
  window_ = window;  // the window lives in the configuration space, not in the registers
  if (end_) {
    end_->Load(0);
    end_->AllowG2ToG3(false);
  }
}

void SimHfcSingle::StatesWriteLocked(uint8_t value) {
  // Writes during a reset have no effect on the interface.
  if (!end_ || inReset_) return;
  if (value & 0x80) end_->AllowG2ToG3(true);
  // Loading wins over the activation bits: 0x12 loads state 2 and releases, 0x10 loads state 0 and
  // holds.
  if (value & 0x10) {
    // State 0 holds the interface; any other is where it goes on from.
    end_->Load(value & 0x0F);
    if (value & 0x0F) end_->Release();
    return;
  }
  // Any write without the load bit lets the interface go, so 0x60 releases and activates in one
  // step.
  end_->Release();
  if ((value & 0x60) == 0x60) {
    end_->Activate();
  } else if ((value & 0x60) == 0x40) {
    end_->Deactivate();
  }
}

void SimHfcSingle::RaiseLocked(uint8_t bits) {
  status_ |= bits;
  UpdateInterruptLocked(true);
}

void SimHfcSingle::UpdateInterruptLocked(bool fresh) {
  const bool pending = (regs_[0x6C] & 0x08) && (storm_ || (status_ & regs_[0x68]) != 0);
  const bool rise = pending && (!asserted_ || fresh);
  // Set before the callback, because a handler that runs inside it and reads the status clears
  // asserted_, which must not be overwritten afterwards.
  asserted_ = pending;
  if (rise && raise_) raise_();
}

// ---------------------------------------------------------------------------
// The wire's side

void SimHfcSingle::OnStateLocked(uint8_t state) {
  // The network side needs the driver's leave again the next time.
  if (state == 3 && end_ && end_->Role() == S0Role::kNetwork) end_->AllowG2ToG3(false);
  if (!inReset_) RaiseLocked(kIrqState);
}

void SimHfcSingle::OnFrameLocked(const uint8_t* data, size_t length, bool good) {
  // A frame that meets a closed receiver vanishes without counting as lost.
  if (inReset_ || !(regs_[0x44] & 0x20) || window_ == 0) return;
  uint8_t f[2];
  if (!Read(kReceiveHalf + kDF1, f, 2)) return;
  const unsigned f1 = f[0] & 0x0F, f2 = f[1] & 0x0F;
  std::vector<uint8_t> stored(data, data + length);
  uint16_t fcs = Fcs(data, length);
  // One flipped bit makes the check sequence of a bad frame fail, to match its status byte.
  if (!good) fcs ^= 0x0001;
  stored.push_back(uint8_t(fcs));
  stored.push_back(uint8_t(fcs >> 8));
  stored.push_back(good ? 0x00 : 0xFF);
  // With frames waiting, the new one starts after the last byte of the previous entry; with none,
  // where the driver's Z2 of this entry points.
  const bool empty = f1 == f2;
  const uint16_t start =
      empty ? uint16_t(Read16(kReceiveHalf + kDZTable + 4 * f1 + 2) & (kDRing - 1))
            : uint16_t((Read16(kReceiveHalf + kDZTable + 4 * ((f1 - 1) & 0x0F)) + 1) & (kDRing - 1));
  const uint16_t readEnd = uint16_t(Read16(kReceiveHalf + kDZTable + 4 * f2 + 2) & (kDRing - 1));
  const size_t used = empty ? 0 : size_t((start - readEnd) & (kDRing - 1));
  // At most 15 frames and 511 bytes are held, since a full ring would look empty. With 500 bytes
  // used, 8 data bytes plus 3 still fit, 9 do not.
  if (((f1 - f2) & 0x0F) >= kDEntries - 1 || used + stored.size() >= kDRing) {
    ++lostFrames_;
    return;
  }
  for (size_t i = 0; i < stored.size(); ++i) Write(kReceiveHalf + ((start + i) & (kDRing - 1)), &stored[i], 1);
  Write16(kReceiveHalf + kDZTable + 4 * f1, uint16_t((start + stored.size() - 1) & (kDRing - 1)));
  // F1 moves last, when data and Z1 are in place, since it is what shows the driver the frame. Bit
  // 4 stays set: 0x1F is followed by 0x10.
  const uint8_t next = uint8_t(((f1 + 1) & 0x0F) | 0x10);
  Write(kReceiveHalf + kDF1, &next, 1);
  RaiseLocked(kIrqDReceived);
}

void SimHfcSingle::StartFrameLocked() {
  // One frame at a time: the next waits until the wire reports this one sent.
  if (sending_ || inReset_ || !(regs_[0x44] & 0x10) || window_ == 0 || !end_) return;
  uint8_t f[2];
  if (!Read(kDF1, f, 2)) return;
  const unsigned f1 = f[0] & 0x0F, f2 = f[1] & 0x0F;
  if (f1 == f2) return;
  const uint16_t z1 = Read16(kDZTable + 4 * f2) & (kDRing - 1);
  const uint16_t z2 = Read16(kDZTable + 4 * f2 + 2) & (kDRing - 1);
  // Z1 is exclusive here, unlike on the receive side: Z2 = 0x1F0 and Z1 = 0x010 make 32 bytes
  // across the wrap.
  const uint16_t length = uint16_t((z1 - z2) & (kDRing - 1));
  std::vector<uint8_t> frame(length);
  for (uint16_t i = 0; i < length; ++i) Read((z2 + i) & (kDRing - 1), &frame[i], 1);
  // Must be set before either way out below, as OnFrameSentLocked ignores a frame it does not know
  // of.
  sending_ = true;
  sendingEntry_ = f2;
  sendingEnd_ = z1;
  if (length == 0) {
    OnFrameSentLocked();  // nothing to send: the entry is done at once
    return;
  }
  end_->SendFrame(frame.data(), frame.size());
}

void SimHfcSingle::OnFrameSentLocked() {
  if (!sending_) return;
  sending_ = false;
  // A driver that emptied the FIFO meanwhile keeps its counters.
  uint8_t f2 = 0;
  if (!Read(kDF1 + 1, &f2, 1) || (f2 & 0x0F) != sendingEntry_) return;
  const unsigned next = (sendingEntry_ + 1) & 0x0F;
  // The next frame begins where this one ended; its Z2 is stored before F2 selects that entry.
  Write16(kDZTable + 4 * next + 2, sendingEnd_);
  const uint8_t value = uint8_t(next | 0x10);
  Write(kDF1 + 1, &value, 1);
  RaiseLocked(kIrqDSent);
}

void SimHfcSingle::OnOctetsLocked(uint8_t tx[2], const uint8_t rx[2]) {
  if (inReset_) return;
  for (unsigned c = 0; c < 2; ++c) {
    // Sending needs both the FIFO enable and the bus enable; otherwise tx[c] is left as the bus
    // passed it. An empty queue repeats the last byte.
    if ((regs_[0x44] & (1u << (2 * c))) && (regs_[0xC4] & (1u << c))) {
      if (!fetched_[c].empty()) {
        lastSent_[c] = fetched_[c].front();
        fetched_[c].pop_front();
      }
      tx[c] = lastSent_[c];
    }
    if ((regs_[0x44] & (2u << (2 * c))) && (regs_[0xCC] & (1u << c)) && received_[c].size() < kBRing)
      received_[c].push_back(rx[c]);
  }
}

void SimHfcSingle::MoveBLocked(unsigned c) {
  // Receive: the bytes after Z1 of the entry F1 selects, as far as there is room.
  if (!received_[c].empty()) {
    const uint32_t half = kReceiveHalf;
    uint8_t f1 = 0;
    Read(half + kBF1[c], &f1, 1);
    const uint32_t entry = half + kBZTable[c] + 4 * (f1 & 0x1F);
    uint16_t z1 = BNext(Read16(entry), 0);
    const uint16_t z2 = Read16(entry + 2);
    // One byte stays free, or a full ring would read as empty.
    const size_t room = size_t(kBRing - 1 - BFill(z1, z2));
    const size_t n = std::min(room, received_[c].size());
    for (size_t i = 0; i < n; ++i) {
      Write(half + kBBase[c] + z1, &received_[c][i], 1);
      z1 = BNext(z1, 1);
    }
    // Z1 moves only after the bytes are stored, and here points one past the last of them.
    Write16(entry, z1);
    received_[c].clear();  // what found no room is lost, as on the chip
  }
  // Transmit: from Z2 of the entry F2 selects, as much as waits.
  if ((regs_[0x44] & (1u << (2 * c))) && fetched_[c].size() < kFetchAhead) {
    uint8_t f2 = 0;
    Read(kBF1[c] + 1, &f2, 1);
    const uint32_t entry = kBZTable[c] + 4 * (f2 & 0x1F);
    const uint16_t z1 = Read16(entry);
    uint16_t z2 = BNext(Read16(entry + 2), 0);
    // Tops the queue up to 16 bytes: with 10 left and 100 waiting in the ring, 6 are fetched.
    const size_t n = std::min<size_t>(kFetchAhead - fetched_[c].size(), BFill(z1, z2));
    for (size_t i = 0; i < n; ++i) {
      uint8_t byte = 0xFF;
      Read(kBBase[c] + z2, &byte, 1);
      fetched_[c].push_back(byte);
      z2 = BNext(z2, 1);
    }
    if (n) Write16(entry + 2, z2);
  }
}

void SimHfcSingle::OnTickLocked() {
  if (inReset_ || window_ == 0) return;
  ++frames_;
  if (frames_ % kBurstFrames != 0) return;
  StartFrameLocked();
  uint8_t raise = 0;
  // 16, 32, 64 or 128 frames, each a multiple of the burst, so the test below meets every period
  // exactly.
  const uint32_t period = 16u << (regs_[0x64] & 3);
  for (unsigned c = 0; c < 2; ++c) {
    const bool on = (regs_[0x44] & (3u << (2 * c))) != 0;
    if (!on) {
      // A channel switched off starts over idle: nothing of its last use
      // is sent again.
      received_[c].clear();
      fetched_[c].clear();
      lastSent_[c] = 0xFF;
      continue;
    }
    // Bytes are moved before the interrupt, so its handler finds them in memory.
    MoveBLocked(c);
    if (frames_ % period == 0 && (regs_[0x44] & (2u << (2 * c)))) raise |= kIrqB[c];
  }
  if (raise) RaiseLocked(raise);
}

}  // namespace platform::sim
