// The express boards: PCI boards without a DSP whose programmable logic
// moves the B-channel samples of up to 128 time slots between the lines and
// a 64 KB bus-master buffer in host memory, raises an interrupt for every
// filled half of its rings, and reaches the line chips through an address
// and a data register.
//
// ExpressAdapter is the common part: switching on and off, the buffer
// exchange at interrupt time, the LEDs and the line poll. The E1 board
// (ExpressE1Adapter) runs 1, 2 or 4 lines on Exar framer channels; the S0
// board (ExpressS0Adapter) 1, 2, 4 or 8 S/T ports on one or two HFC chips
// whose B channels go to the board's PCM slots.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/boards/exarbase.h"
#include "morvane/boards/hfcbase.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class ExpressAdapter;
class ExpressBChannel;

// Board registers (window 0, byte offsets).
namespace express {
inline constexpr uint32_t kParamAddress = 0x00;
inline constexpr uint32_t kParamData = 0x04;
inline constexpr uint32_t kParamBase = 0x78010;
inline constexpr uint32_t kLed = 0x80;
inline constexpr uint32_t kControl = 0x81;
inline constexpr uint32_t kDmaControl = 0x84;
inline constexpr uint32_t kStatus = 0x85;
inline constexpr uint32_t kClockTrim = 0x86;
inline constexpr uint32_t kTxStart = 0x88;
inline constexpr uint32_t kTxLast = 0x8C;
inline constexpr uint32_t kTxHalfLast = 0x94;
inline constexpr uint32_t kRxStart = 0x98;
inline constexpr uint32_t kRxLast = 0x9C;
inline constexpr uint32_t kRxHalfLast = 0xA4;
inline constexpr uint32_t kChipLow = 0xC0;
inline constexpr uint32_t kChipHigh = 0xC4;

inline constexpr uint8_t kControlReset = 0x11;
inline constexpr uint8_t kControlRunning = 0x10;
inline constexpr uint8_t kControlSlots = 0x02;
inline constexpr uint8_t kDmaRunning = 0x13;
inline constexpr uint16_t kTrimAtRest = 759;

inline constexpr uint32_t kSlots = 128;
inline constexpr uint32_t kFrameBytes = 512;
inline constexpr uint32_t kBufferBytes = 0x10000;
// Larger blocks would make the four ring halves overrun the buffer.
inline constexpr uint32_t kMaxBlockMs = 16;
inline constexpr uint32_t kBlinkMs = 500;
// Rounds of the line poll within one interrupt: chips that keep reporting
// work are served again at the next one.
inline constexpr uint32_t kPollRounds = 16;

// The milliseconds of one ring half for an adapter's Latency.
uint32_t BlockMsFor(uint32_t latencyMs);
}  // namespace express

// The line part common to both boards: the line's B channels and how its
// line channels map to the board's slots.
class ExpressController {
 public:
  explicit ExpressController(ExpressAdapter* adapter) : adapter_(adapter) {}
  virtual ~ExpressController() = default;
  ExpressController(const ExpressController&) = delete;
  ExpressController& operator=(const ExpressController&) = delete;

  // Enters `channel` (null: clears) for line channel n in the slot table.
  virtual void MapSlot(uint16_t lineChannel, ExpressBChannel* channel);
  // The board slot of line channel n, or -1 when n has none.
  virtual int SlotOf(uint16_t lineChannel) const = 0;
  virtual uint8_t BoardLine() const = 0;

  ExpressAdapter* Board() const { return adapter_; }
  void Forget() { adapter_ = nullptr; }

 protected:
  // Builds `count` B channels of `blockSize` bytes and hands them to `line`.
  void AddChannels(Controller* line, uint32_t count, uint16_t blockSize);
  void ForgetChannels(Controller* line);

 private:
  ExpressAdapter* adapter_;
};

class ExpressBChannel : public BChannel {
 public:
  ExpressBChannel(Controller* line, ExpressController* owner, uint16_t blockSize);

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetSlot(uint16_t slot) override;

  uint8_t Connected() const { return connected_; }
  uint8_t LastTx() const { return lastTx_; }
  void SetLastTx(uint8_t value) { lastTx_ = value; }
  void Forget() { owner_ = nullptr; }

 private:
  ExpressController* owner_;
  // The line channel whose slot the channel holds while connected: the
  // binding may already name the next one when it is released.
  uint16_t mapped_ = kUnbound;
  uint8_t connected_ = 0;
  uint8_t lastTx_ = 0xFF;
};

class ExpressAdapter : public HardwareAdapter {
 public:
  enum LedOperation : uint8_t { kLineDown = 0, kLineUp = 1, kChannelOn = 2, kChannelOff = 3 };

  ExpressAdapter(const AdapterContext& context, const char* name, uint32_t lines);

  // ---- the board interface, in slot order ---------------------------------
  virtual bool StartBoard();
  virtual void StopBoard();
  virtual void PollLines() = 0;

  // ---- Adapter ---------------------------------------------------------------
  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;

  void SetLed(uint8_t line, uint8_t operation);
  // The slot table: `channel` (null clears) into slot `slot`.
  void SetSlotChannel(uint32_t slot, ExpressBChannel* channel);
  // One ring half at `offset` (0 or B): receive, transmit, idle fill.
  void ExchangeHalf(uint32_t offset);

  // Board registers of window 0.
  uint8_t Read8(uint32_t offset) const;
  void Write8(uint32_t offset, uint8_t value);
  void Write16(uint32_t offset, uint16_t value);
  void Write32(uint32_t offset, uint32_t value);

  // Where a board reaches its line chips: the register number goes to
  // `address`, the data to and from `data`; without a window reads give
  // `absent`.
  struct ChipPorts {
    uint32_t address;
    uint32_t data;
    uint8_t absent;
  };
  uint8_t ReadChip(const ChipPorts& ports, uint32_t reg);
  void WriteChip(const ChipPorts& ports, uint32_t reg, uint8_t value);

  uint32_t BlockMs() const { return blockMs_; }
  uint32_t HalfBytes() const { return half_; }
  uint32_t RunningSlots() const { return running_; }
  uint8_t Control() const { return control_; }
  uint8_t LedWord() const { return ledWord_; }
  uint8_t BlinkWord() const { return blinkWord_; }
  uint8_t BlinkPhase() const { return blinkPhase_; }
  uint8_t LedCounter(uint8_t line) const { return line < 8 ? ledCounters_[line] : 0; }
  bool SharedLeds() const { return sharedLeds_ != 0; }
  bool BlinkTimerRunning() const { return blinkTimer_.Pending(); }
  ExpressBChannel* SlotChannel(uint32_t slot) const { return slot < express::kSlots ? slots_[slot] : nullptr; }
  const CommonBuffer& Buffer() const { return buffer_; }
  uint8_t LineCountOf() const { return lines_; }

 protected:
  ~ExpressAdapter() override;
  void SetSharedLeds(bool shared) { sharedLeds_ = shared ? 1 : 0; }
  uint8_t* Window() const { return window_; }
  // The control byte with bits 2-5 as the E1 clock gives them.
  void SetControlByte(uint8_t value) { control_ = value; }

 private:
  bool Enable();
  void Disable();
  void FreeBuffer();
  void ReadParameters();
  void ProgramRings();
  void WriteLeds();
  static void OnBlinkTimer(void* self);

  uint8_t* window_ = nullptr;
  CommonBuffer buffer_;
  uint32_t running_ = 0;
  uint32_t blockMs_ = 2;
  uint32_t half_ = 0;
  uint8_t lines_ = 0;
  uint8_t ledWord_ = 0;
  uint8_t blinkWord_ = 0;
  uint8_t blinkPhase_ = 0;
  uint8_t sharedLeds_ = 0;
  uint8_t ledCounters_[8] = {};
  uint8_t control_ = express::kControlReset;
  CallbackTimer blinkTimer_;
  ExpressBChannel* slots_[express::kSlots] = {};
};

// ---------------------------------------------------------------------------
// E1

class ExpressE1Adapter;

class ExpressE1Controller : public ExarFramer, public ExpressController {
 public:
  ExpressE1Controller(const AdapterContext& context, ExpressE1Adapter* adapter, uint8_t lineIndex,
                      uint32_t channels, uint16_t blockSize);
  ~ExpressE1Controller() override;

  int SlotOf(uint16_t lineChannel) const override;
  uint8_t BoardLine() const override { return LineIndex(); }
  void OnLineState(bool up) override;
};

class ExpressE1Adapter : public ExpressAdapter, public E1ClockControl {
 public:
  enum Tuning : uint8_t { kIdle = 0, kArmed = 1, kWaiting = 2 };

  ExpressE1Adapter(const AdapterContext& context, const char* name, uint32_t lines, uint32_t channels);

  bool StartBoard() override;
  void PollLines() override;

  // E1ClockControl
  void AdaptLocalClock(uint8_t lineIndex, int slips) override;
  void SetClock(uint8_t lineIndex, uint8_t framerChannel) override;
  uint8_t ReadReg(uint16_t reg) override;
  void WriteReg(uint16_t reg, uint8_t value) override;

  uint8_t TuningState() const { return tuning_; }
  uint8_t TuningLine() const { return tuningLine_; }

 private:
  uint8_t tuning_ = kIdle;
  uint8_t tuningLine_ = 0;
};

// ---------------------------------------------------------------------------
// S0

class ExpressS0Adapter;

// One HFC chip of the S0 board: its registers lie `offset` above chip 0's.
class ExpressHfcChip : public HfcChip {
 public:
  void Attach(ExpressS0Adapter* adapter, uint16_t offset) {
    adapter_ = adapter;
    offset_ = offset;
  }
  uint8_t ReadReg(uint8_t reg) override;
  void WriteReg(uint8_t reg, uint8_t value) override;
  void OnPortEvent(uint8_t boardLine, uint8_t event) override;

 private:
  ExpressS0Adapter* adapter_ = nullptr;
  uint16_t offset_ = 0;
};

class ExpressS0Controller : public HfcController, public ExpressController {
 public:
  ExpressS0Controller(const AdapterContext& context, ExpressS0Adapter* adapter, ExpressHfcChip* chip,
                      uint8_t line, uint16_t blockSize);
  ~ExpressS0Controller() override;

  void MapSlot(uint16_t lineChannel, ExpressBChannel* channel) override;
  int SlotOf(uint16_t lineChannel) const override;
  uint8_t BoardLine() const override { return HfcController::BoardLine(); }
  uint32_t ServiceInterrupt() override { return 0; }
};

class ExpressS0Adapter : public ExpressAdapter {
 public:
  static constexpr uint8_t kChipId = 0x62;
  static constexpr uint8_t kRegChipId = 0x16;

  ExpressS0Adapter(const AdapterContext& context, const char* name, uint32_t lines);

  bool StartBoard() override;
  void PollLines() override;

  uint8_t ChipRead(uint16_t reg);
  void ChipWrite(uint16_t reg, uint8_t value);
  ExpressHfcChip& Chip(size_t index) { return chips_[index & 1]; }

 protected:
  ~ExpressS0Adapter() override;

 private:
  ExpressHfcChip chips_[2];
};

// ---------------------------------------------------------------------------
// The model tables and the ModelTable factories (rows 16-24 and 25-32).

struct ExpressKind {
  uint32_t lines;
  uint32_t channels;
  const char* name;
};
// The board a PCI subsystem id names; lines 0 outside the family's range.
ExpressKind ExpressE1KindOf(uint32_t subsystem);
ExpressKind ExpressS0KindOf(uint32_t subsystem);

Adapter* CreateExpressE1Adapter(const AdapterContext& context);
Adapter* CreateExpressS0Adapter(const AdapterContext& context);

}  // namespace morvane
