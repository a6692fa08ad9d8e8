/*
 * Moves PCM octets between two rings in host memory and the line chips, under control of a small
 * register window. Register writes describe and start the rings; after that the chips' frame
 * callbacks drive everything: TickLocked advances the common position, and TxSampleLocked and
 * RxSampleLocked exchange one octet per slot at that position. Host memory is accessed a row at a
 * time, and each finished half raises the interrupt. The callbacks take mutex_ while the chip's
 * lock is held, so chip registers must be accessed with mutex_ released.
 */
#include "platform/sim_express.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {

namespace {

constexpr uint32_t kParamBase = 0x78010;
constexpr uint32_t kRingFirst = 0x88;
constexpr uint32_t kRingLast = 0xA4;
constexpr uint32_t kMaxRing = 0x8000;
constexpr uint8_t kDmaRunning = 0x13;
constexpr uint8_t kFirstHalf = 0x02;
constexpr uint8_t kSecondHalf = 0x01;
constexpr uint8_t kHfcChipId = 0x62;
constexpr uint8_t kHfcStatusBase = 0x20;
// Differs from the framer channel and chip numbers, so RunFrames counts as a clock source of its
// own.
constexpr int kFreeClock = 1000;
// Calls of other ends before one of them moves the rings.
constexpr uint32_t kClockHandOver = 32;
constexpr uint8_t kFramerChannels[4] = {0, 2, 1, 3};
constexpr uint8_t kExarChipId = 0x35;

}  // namespace

struct SimExpress::Rings {
  uint32_t txStart = 0;
  uint32_t rxStart = 0;
  uint32_t rowsPerHalf = 0;
  // Position / 4 is the row and position % 4 the octet within each slot's word.
  uint32_t position = 0;  // sample within both halves
  bool rowLoaded = false;
  uint8_t txRow[kRow];
  uint8_t rxRow[kRow];
};

SimExpress::SimExpress(Kind kind, unsigned lines) : kind_(kind), lines_(lines) {
  std::fill(std::begin(params_), std::end(params_), uint16_t(0xFFFF));
  std::fill(std::begin(nextReceived_), std::end(nextReceived_), uint8_t(0xFF));
  if (kind_ == Kind::kE1) {
    framer_ = std::make_unique<SimExarChip>();
    framer_->SetChipId(kExarChipId, 0);
    HookFramer();
    return;
  }
  // The second chip exists only with more than four lines.
  for (unsigned c = 0; c < 2 && c * 4 < lines_; ++c) {
    chips_[c] = std::make_unique<SimHfcMulti>();
    HookChip(c, kHfcChipId);
  }
}

// The framer channels' system buses carry the board's PCM slots.
void SimExpress::HookFramer() {
  for (unsigned c = 0; c < SimExarChip::kChannels; ++c) {
    framer_->Channel(c).OnTransmitBus([this, c](uint8_t* bus) { OnE1Bus(c, bus, nullptr); });
    framer_->Channel(c).OnReceiveBus([this, c](const uint8_t* bus) { OnE1Bus(c, nullptr, bus); });
  }
}

// A channel of -1 matches none, which leaves all four without loop timing.
void SimExpress::SetClockChannel(int channel) {
  for (unsigned c = 0; c < SimExarChip::kChannels; ++c) framer_->Channel(c).SetLoopTimed(int(c) == channel);
}

void SimExpress::HookChip(unsigned chip, uint8_t id) {
  chips_[chip]->OnPcm(id, kHfcStatusBase,
                      [this, chip](uint8_t port, uint8_t txEnables, uint8_t tx[2], uint8_t rxEnables,
                                   const uint8_t rx[2]) { OnPcm(chip, port, txEnables, tx, rxEnables, rx); },
                      [this, chip] {
                        // The S0 rings advance only here; OnPcm exchanges octets for one port and
                        // does not tick.
                        std::lock_guard lock(mutex_);
                        TickLocked(int(chip));
                      });
}

void SimExpress::SetChipId(uint8_t id) {
  if (framer_) framer_->SetChipId(id, 0);
  for (unsigned c = 0; c < 2; ++c) {
    // The HFC chip gets its identification together with its callbacks, so both are installed
    // again.
    if (chips_[c]) HookChip(c, id);
  }
}

SimExpress::~SimExpress() {
  // The hooks capture this object, so they are removed before its members go.
  for (unsigned c = 0; framer_ && c < SimExarChip::kChannels; ++c) {
    framer_->Channel(c).OnTransmitBus({});
    framer_->Channel(c).OnReceiveBus({});
  }
  for (auto& chip : chips_) {
    if (chip) chip->OnPcm(0, 0xC8, {}, {});
  }
}

PciIdentity SimExpress::Identity(uint32_t subsystem) {
  return {kVendor, kDevice, uint16_t(subsystem >> 16), uint16_t(subsystem), 0x020400, 1};
}

std::vector<BarLayout> SimExpress::Bars() { return {{false, kWindow}}; }

void SimExpress::SetFunction(SimPciFunction* function) {
  std::lock_guard lock(mutex_);
  function_ = function;
}

E1Endpoint& SimExpress::E1End(unsigned line) { return framer_->Channel(kFramerChannels[line & 3]); }

// ---- the rings ----------------------------------------------------------------------

void SimExpress::StartDmaLocked() {
  // Old rings go first, so a refused setup leaves the DMA stopped.
  rings_.reset();
  const uint32_t* r = ringRegs_;
  // The end registers hold the address of the last 32-bit word, hence the + 4. With start 0x10000,
  // last word 0x107FC and first half ending at 0x103FC, the ring has 2048 bytes and each half
  // 1024, which is two rows.
  const uint32_t txLength = r[1] + 4 - r[0];
  const uint32_t txHalf = r[3] + 4 - r[0];
  const uint32_t rxLength = r[5] + 4 - r[4];
  const uint32_t rxHalf = r[7] + 4 - r[4];
  if (txHalf == 0 || txHalf % kRow != 0 || txLength != 2 * txHalf || txLength > kMaxRing || rxLength != txLength ||
      rxHalf != txHalf) {
    ++dmaFaults_;
    return;
  }
  rings_ = std::make_unique<Rings>();
  rings_->txStart = r[0];
  rings_->rxStart = r[4];
  rings_->rowsPerHalf = txHalf / kRow;
  // Slots that no line fills reach the host as 0xFF.
  std::memset(rings_->rxRow, 0xFF, kRow);
}

uint8_t SimExpress::TxSampleLocked(unsigned slot) {
  if (!rings_ || slot >= kSlots) return 0xFF;
  Rings& rings = *rings_;
  // The row is fetched when its first sample is asked for, so the host can still change it until
  // then. A failed read counts one fault and sends 0xFF for the rest of the row, since rowLoaded
  // is set either way and prevents a retry.
  if (!rings.rowLoaded) {
    const uint32_t row = rings.position / 4;
    if (!function_ || !function_->DmaRead(rings.txStart + row * kRow, rings.txRow, kRow)) {
      std::memset(rings.txRow, 0xFF, kRow);
      ++dmaFaults_;
    }
    rings.rowLoaded = true;
  }
  // Slot 5 at position 6 takes octet 4 * 5 + 2 = 22 of row 1.
  return lastSent_[slot] = rings.txRow[4 * slot + rings.position % 4];
}

void SimExpress::RxSampleLocked(unsigned slot, uint8_t value) {
  if (rings_ && slot < kSlots) rings_->rxRow[4 * slot + rings_->position % 4] = value;
}

void SimExpress::TickLocked(int clock) {
  if (!rings_) return;
  // The board's own oscillator runs whatever its lines do: when the end
  // that moved the rings falls silent (its cable pulled), another takes
  // over after a few of its frames.
  if (clock != clock_) {
    // The first end to tick takes the clock at once, as clock_ starts at -1. Later the calls of
    // all other ends share one count: 31 are ignored and the 32nd takes over, unless a tick of the
    // current clock resets the count in between.
    if (clock_ >= 0 && ++othersSinceClock_ < kClockHandOver) return;
    clock_ = clock;
  }
  othersSinceClock_ = 0;
  Rings& rings = *rings_;
  // The tick that leaves a row's fourth sample completes it. The received row is written to the
  // host before the status bit and interrupt, so the driver finds the data in place when it is
  // told of the half.
  if (rings.position % 4 == 3) {
    const uint32_t row = rings.position / 4;
    if (!function_ || !function_->DmaWrite(rings.rxStart + row * kRow, rings.rxRow, kRow)) ++dmaFaults_;
    std::memset(rings.rxRow, 0xFF, kRow);
    rings.rowLoaded = false;
    // With two rows per half, row 1 sets 0x02 and row 3 sets 0x01.
    if (row + 1 == rings.rowsPerHalf || row + 1 == 2 * rings.rowsPerHalf) {
      status_ |= row + 1 == rings.rowsPerHalf ? kFirstHalf : kSecondHalf;
      ++halves_;
      if (function_) function_->RaiseInterrupt();
    }
  }
  // Two halves of rowsPerHalf rows with four samples each: two rows per half give positions 0 to
  // 15.
  rings.position = (rings.position + 1) % (8 * rings.rowsPerHalf);
}

void SimExpress::RunFrames(uint64_t frames) {
  std::lock_guard lock(mutex_);
  for (uint64_t f = 0; f < frames; ++f) {
    // If a line end holds the clock, the first 31 of these ticks leave the position where it is.
    TickLocked(kFreeClock);
    for (unsigned s = 0; s < kSlots; ++s) {
      TxSampleLocked(s);
      RxSampleLocked(s, nextReceived_[s]);
    }
  }
}

// Time slot n of framer channel c is ring slot 4n + c; a T1 line's
// channel n sits where the framer puts it on its 32-slot bus.
void SimExpress::OnE1Bus(unsigned channel, uint8_t* tx, const uint8_t* rx) {
  // Asked before mutex_ is taken, to keep the framer's lock from being acquired under it.
  const bool t1 = IsT1(framer_->Channel(channel).Framing());
  std::lock_guard lock(mutex_);
  // Only the transmit side ticks, so a frame that passes in both directions moves the rings once.
  if (tx) TickLocked(int(channel));
  const unsigned last = t1 ? 23 : 31;
  for (unsigned n = 1; n <= last; ++n) {
    // Slot 16 carries the D channel, which the framer handles itself; T1 leaves out channel 24 for
    // the same reason.
    if (!t1 && n == 16) continue;
    const unsigned slot = 4 * n + channel;
    // T1 channel 4 of framer channel 1 uses ring slot 17 but bus index 5.
    const size_t index = t1 ? SimExarChip::T1BusSlot(n) : n;
    if (slot >= kSlots) continue;
    if (tx) tx[index] = TxSampleLocked(slot);
    if (rx) RxSampleLocked(slot, rx[index]);
  }
}

void SimExpress::OnPcm(unsigned chip, uint8_t port, uint8_t txEnables, uint8_t tx[2], uint8_t rxEnables,
                       const uint8_t rx[2]) {
  std::lock_guard lock(mutex_);
  const unsigned line = chip * 4 + port;
  for (unsigned b = 0; b < 2; ++b) {
    const unsigned slot = 2 * line + b;
    if (txEnables & (1u << b)) tx[b] = TxSampleLocked(slot);
    if (rxEnables & (1u << b)) RxSampleLocked(slot, rx[b]);
  }
}

// ---- registers ----------------------------------------------------------------------

uint32_t SimExpress::ChipAccess(bool write, uint32_t value) {
  uint32_t address;
  {
    std::lock_guard lock(mutex_);
    address = chipAddress_;
  }
  // The chips are reached without this model's lock: their lines call into
  // it with theirs held.
  if (framer_) {
    if (write) framer_->Write(uint16_t(address), uint8_t(value));
    return write ? 0 : framer_->Read(uint16_t(address));
  }
  // Bit 8 selects the chip and the low eight bits its register: 0x130 is register 0x30 of chip 1.
  // Without that chip, reads give 0xFF and writes are dropped.
  SimHfcMulti* chip = chips_[(address >> 8) & 1].get();
  if (!chip) return 0xFF;
  // The register number must be set before the data port is used.
  chip->WriteBar(0, 4, 2, address & 0xFF);
  if (write) {
    chip->WriteBar(0, 0, 1, value & 0xFF);
    return 0;
  }
  return chip->ReadBar(0, 0, 1);
}

uint32_t SimExpress::ReadBar(unsigned, uint32_t offset, unsigned) {
  const uint32_t data = kind_ == Kind::kE1 ? 0xC4 : 0xC0;
  // Must come before the lock below: mutex_ is recursive, so ChipAccess giving up its own hold
  // would still leave it locked during the chip call.
  if (offset == data) return ChipAccess(false, 0);
  std::lock_guard lock(mutex_);
  switch (offset) {
    case 0x00: return paramAddress_;
    case 0x04: {
      // An address below the base wraps to a large number and so also reads as all ones.
      const uint32_t word = paramAddress_ - kParamBase;
      return word < kParameterWords ? 0xFFFF0000u | params_[word] : 0xFFFFFFFFu;
    }
    case 0x80: return leds_;
    case 0x81: return control_;
    case 0x84: return dma_;
    case 0x85: return stuck_ >= 0 ? uint32_t(stuck_) : status_;
    case 0x86: return trim_;
    case 0xC0:
    case 0xC4: return chipAddress_;
    default:
      // Offset 0x94 is index 3, the transmit half's last word in StartDmaLocked.
      if (offset >= kRingFirst && offset <= kRingLast && offset % 4 == 0) return ringRegs_[(offset - kRingFirst) / 4];
      return 0xFFFFFFFF;
  }
}

void SimExpress::WriteBar(unsigned, uint32_t offset, unsigned, uint32_t value) {
  const uint32_t data = kind_ == Kind::kE1 ? 0xC4 : 0xC0;
  if (offset == data) {
    ChipAccess(true, value);
    return;
  }
  // -2 means no clock change, -1 no recovered clock and 0 to 3 the framer channel to follow.
  int clockChannel = -2;
  {
    std::lock_guard lock(mutex_);
    switch (offset) {
      case 0x00: paramAddress_ = value; break;
      case 0x80: leds_ = uint8_t(value); break;
      case 0x81:
        control_ = uint8_t(value);
        // A value of 0x08 has bit 4 clear and selects channel 2.
        clockChannel = (control_ & 0x10) ? -1 : int((control_ >> 2) & 3);
        break;
      case 0x84:
        dma_ = uint8_t(value);
        // Writing 0x13 again while running restarts the rings at position 0; any other value stops
        // them.
        if (dma_ == kDmaRunning) {
          StartDmaLocked();
        } else {
          rings_.reset();
        }
        break;
      case 0x85: status_ = uint8_t(status_ & ~value); break;
      case 0x86:
        trim_ = uint16_t(value);
        trims_.push_back(trim_);
        break;
      case 0xC0:
      case 0xC4: chipAddress_ = value; break;
      default:
        if (offset >= kRingFirst && offset <= kRingLast && offset % 4 == 0) ringRegs_[(offset - kRingFirst) / 4] = value;
        break;
    }
  }
  // Applied after the lock is released, because it calls into the framer channels.
  if (framer_ && clockChannel > -2) SetClockChannel(clockChannel);
}

// ---- test hooks -------------------------------------------------------------------------

void SimExpress::SetParameter(size_t word, uint16_t value) {
  std::lock_guard lock(mutex_);
  if (word < kParameterWords) params_[word] = value;
}

void SimExpress::StickStatus(int value) {
  std::lock_guard lock(mutex_);
  stuck_ = value;
}

uint8_t SimExpress::Leds() const {
  std::lock_guard lock(mutex_);
  return leds_;
}

uint8_t SimExpress::Control() const {
  std::lock_guard lock(mutex_);
  return control_;
}

uint16_t SimExpress::Trim() const {
  std::lock_guard lock(mutex_);
  return trim_;
}

std::vector<uint16_t> SimExpress::Trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

bool SimExpress::DmaRunning() const {
  std::lock_guard lock(mutex_);
  // The rings exist only while the DMA runs, so a refused start gives false here although 0x84
  // reads back 0x13.
  return rings_ != nullptr;
}

uint8_t SimExpress::Status() const {
  std::lock_guard lock(mutex_);
  // Gives the real status bits even while StickStatus overrides what the driver reads.
  return status_;
}

uint64_t SimExpress::Halves() const {
  std::lock_guard lock(mutex_);
  return halves_;
}

uint64_t SimExpress::DmaFaults() const {
  std::lock_guard lock(mutex_);
  return dmaFaults_;
}

uint32_t SimExpress::RowsPerHalf() const {
  std::lock_guard lock(mutex_);
  return rings_ ? rings_->rowsPerHalf : 0;
}

uint8_t SimExpress::LastSent(unsigned slot) const {
  std::lock_guard lock(mutex_);
  return slot < kSlots ? lastSent_[slot] : 0xFF;
}

void SimExpress::SetReceived(unsigned slot, uint8_t value) {
  std::lock_guard lock(mutex_);
  if (slot < kSlots) nextReceived_[slot] = value;
}

bool SimExpress::HostBehind() const {
  std::lock_guard lock(mutex_);
  // A stuck status cannot be acknowledged away, so it does not count as the host being behind; a
  // waiting line would otherwise stall.
  return rings_ && (stuck_ >= 0 ? false : status_ != 0);
}

}  // namespace platform::sim
