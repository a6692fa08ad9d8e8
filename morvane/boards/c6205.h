// The base of the primary-rate boards whose B channels pass a TMS320C6205
// DSP. The host reaches the DSP only through the chip's PCI port: three I/O
// registers (HSR, HDCR, DSPP), memory window 0 (4 MB of the DSP's address
// space, moved by the page register DSPP) and memory window 1 (the DSP's
// peripheral registers: the serial EEPROM's controller and the pin register
// of the second serial port).
//
// C6205Adapter switches the board on and off, reads and writes its EEPROM,
// boots the DSP program a derived board hands it, runs the B-channel
// exchange through the sample ring from the board's interrupt, switches
// the crossbar between line time slots and DSP channel slots, and keeps one
// LED state per line. C6205Controller is the DSP side of one line (its 30
// C6205BChannels); the derived board's line class holds one beside its
// Controller and framer parts. The framers, the clock and any CPLD belong
// to the derived boards.
//
// Shared memory with the DSP program (data memory offsets, DSP address
// 0x80000000 + offset): the sample ring at 0x2000 (without bus mastering),
// the crossbar table at 0xBB00 (256 words), and the mailbox at 0xBF00
// (bus address, DSP ring position, run flag, start acknowledgement, host
// transmit position, interrupt counter, ring mask, lines << 25).
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/boards/dspbchannel.h"

namespace morvane {

class C6205Adapter;
class C6205Controller;

namespace c6205 {

// I/O registers of the PCI port (offsets from the I/O port base).
inline constexpr uint32_t kHsr = 0;
inline constexpr uint32_t kHdcr = 4;
inline constexpr uint32_t kDspp = 8;
inline constexpr uint32_t kHsrInterrupt = 0x02;   // read: the DSP raised its host interrupt
inline constexpr uint32_t kHsrEepromRead = 0x10;  // read: the EEPROM was read at power-up
inline constexpr uint32_t kHsrEepromBad = 0x08;   // read, with 0x10: its contents were invalid
inline constexpr uint32_t kHsrAcknowledge = 1;    // write: acknowledge and unmask
inline constexpr uint32_t kHsrMask = 4;           // write: mask the host interrupt
inline constexpr uint32_t kHdcrWarmReset = 1;
inline constexpr uint32_t kHdcrStart = 3;

// Memory window 1: the DSP's peripheral registers.
inline constexpr uint32_t kEeadd = 0x280000;
inline constexpr uint32_t kEedat = 0x280004;
inline constexpr uint32_t kEectl = 0x280008;
inline constexpr uint32_t kEectlDone = 0x04;
inline constexpr uint32_t kEepromRead = 2;
inline constexpr uint32_t kEepromWrite = 1;
inline constexpr uint32_t kEepromSpecial = 0;  // with EEADD 0x30 enable, 0x20 erase all, 0 disable
inline constexpr uint32_t kPinRegister = 0x100024;
inline constexpr uint32_t kWindow0Bytes = 0x400000;
inline constexpr uint32_t kWindow1Bytes = 0x400000;

// The DSP's address space.
inline constexpr uint32_t kPageShift = 22;
inline constexpr uint32_t kPageMask = 0x3FF;
inline constexpr uint32_t kWindowMask = 0x3FFFFF;
inline constexpr uint32_t kDataMemory = 0x80000000;  // page 512
inline constexpr uint32_t kDataPage = kDataMemory >> kPageShift;
inline constexpr uint32_t kParkWords[6] = {0x00000012, 0, 0, 0, 0, 0};
inline constexpr uint32_t kProgramImageStart = 8;  // DSP address of image word 2

// Data memory offsets.
inline constexpr uint32_t kSampleRing = 0x2000;
inline constexpr uint32_t kCrossbar = 0xBB00;
inline constexpr uint32_t kBusAddress = 0xBF00;
inline constexpr uint32_t kDspPosition = 0xBF04;
inline constexpr uint32_t kRunFlag = 0xBF08;
inline constexpr uint32_t kStartAck = 0xBF0C;
inline constexpr uint32_t kTxPosition = 0xBF10;
inline constexpr uint32_t kInterruptCount = 0xBF14;
inline constexpr uint32_t kRingMask = 0xBF18;
inline constexpr uint32_t kLineCount = 0xBF1C;

// The sample ring: 16-byte cells, 128 of them (one per DSP slot) a frame.
inline constexpr uint32_t kCellBytes = 16;
inline constexpr uint32_t kSlots = 128;
inline constexpr uint32_t kFrameBytes = kCellBytes * kSlots;
// The bus-master buffer: received cells at 0, transmit cells at 0x8000.
inline constexpr uint32_t kBusMasterBytes = 0x10000;
inline constexpr uint32_t kBusMasterTx = 0x8000;

// Crossbar positions: line time slots 0-127 (channel x 4 + line index),
// fixed DSP positions 128-131, DSP channel slots 132 + n.
inline constexpr uint32_t kPositions = 256;
inline constexpr uint32_t kNoConnection = 128;
inline constexpr uint32_t kCadenceSource = 130;
inline constexpr uint32_t kFirstSlotPosition = 132;
inline constexpr uint16_t kNone = 0xFFFF;
// What a position may be: 2 its own entry may be set, 1 it may be written
// into another entry.
inline constexpr uint8_t kMayOwn = 2;
inline constexpr uint8_t kMaySource = 1;
uint8_t PositionFlags(uint32_t position);

// EEPROM: 32 words; requests whose word index + byte count reach 1024 go
// to the pin register instead.
inline constexpr uint32_t kEepromWords = 32;
inline constexpr uint32_t kPinThreshold = 1024;
// Polls of EECTL before a command counts as lost.
inline constexpr uint32_t kEepromPolls = 100000;

// LEDs: the blink period and the counter's line-up bit.
inline constexpr uint32_t kBlinkMs = 500;
inline constexpr uint8_t kLedLineUp = 0x80;
enum LedOperation : uint8_t { kLedLineDown = 0, kLedLineUpOp = 1, kLedChannelOn = 2, kLedChannelOff = 3 };

// Slot states.
enum SlotState : uint8_t { kSlotFree = 0, kSlotStarting = 1, kSlotRunning = 2 };

// The block geometry of a Latency: D limited to 2..16 ms (a longer ring
// would overrun the halves of the bus-master buffer), E the bytes per slot
// and block (16, 32, 64 or 128), a block E x 128 bytes, the ring two blocks.
struct Geometry {
  uint32_t latency;
  uint32_t cellBytes;  // E
  uint32_t blockSize;
  uint32_t ringMask;
};
Geometry GeometryFor(uint32_t latencyMs);

}  // namespace c6205

// A B channel of a C6205 line: bound to a line time slot, it takes a DSP
// slot and joins the two in the crossbar.
class C6205BChannel : public DspSwitchedBChannel {
 public:
  C6205BChannel(C6205Controller* owner, Controller* line, uint16_t blockSize);

  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetCadencePath(bool on) override;

  uint8_t SavedEntry() const { return savedEntry_; }
  // The line goes: the channel no longer reaches the board.
  void ForgetOwner() { owner_ = nullptr; }

 private:
  C6205Adapter* Board() const;
  bool HasBoard() const override { return Board() != nullptr; }
  uint16_t TakeDspPosition() override;
  void GiveBackDspPosition(uint16_t position) override;
  // The crossbar between the mapped positions, and the line's channel LED.
  void SwitchThrough(bool on) override;

  C6205Controller* owner_;
  uint8_t savedEntry_ = 0xFF;
};

// The DSP side of one line: the crossbar line index and the line's 30 B
// channels. The derived line class builds it with its adapter and line
// index and calls AddChannels once its Controller part exists.
class C6205Controller {
 public:
  static constexpr uint32_t kChannels = 30;
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";

  C6205Controller(C6205Adapter* adapter, uint8_t lineIndex);
  virtual ~C6205Controller();

  // The first operation of the line interface does nothing.
  virtual void Reserved() {}
  // A line time slot position (below 128) becomes position x 4 + line
  // index; others stay.
  virtual uint32_t MapTimeSlot(uint32_t position) const;

  // Builds the channels on the line's Controller part (its manufacturer
  // text set, each channel added with AddChannel).
  void AddChannels(Controller* line, uint32_t count = kChannels);
  // Under DriverLock: the crossbar entry of MapTimeSlot(p) gets
  // MapTimeSlot(q); the entry's old low byte comes back (0xFF without a
  // board).
  uint8_t SwapCrossbarEntry(uint32_t p, uint32_t q);

  C6205Adapter* Board() const { return adapter_; }
  uint8_t CrossbarLineIndex() const { return lineIndex_; }
  Controller* Line() const { return line_; }
  C6205BChannel* Channel(size_t index) const;
  // The adapter goes before the line (shutdown): the line forgets it.
  void ForgetBoard();

 private:
  C6205Adapter* adapter_;
  uint8_t lineIndex_;
  Controller* line_ = nullptr;
};

// One C6205 board. Row 0 ("Dummy", no lines) uses it as it is: it never
// comes on (StartBoard fails) but answers the EEPROM requests.
class C6205Adapter : public HardwareAdapter {
 public:
  static constexpr size_t kMaxLines = 4;

  C6205Adapter(const AdapterContext& context, const char* name);

  // ---- the board interface: derived boards override all three ----------
  // Base: traces the LED word, blink phase and blink word.
  virtual void UpdateLEDs();
  // Brings up what the derived board adds (framers, CPLD) and boots the
  // DSP; 1 ready, 0 failed (the base always fails).
  virtual uint32_t StartBoard();
  virtual void StopBoard();

  // ---- Adapter ---------------------------------------------------------------
  // Enable: the switch-on and switch-off of the board.
  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  void CrossbarOn(uint32_t a, uint32_t b) override;
  void CrossbarOff(uint32_t a, uint32_t b) override;
  // Word index and byte count within the 32 words; a request reaching the
  // pin threshold moves the pin register's 4 bytes (only with a count of
  // at least 4). Anything else, and an EEPROM that does not answer, is
  // refused with a trace and leaves the buffer as it was.
  void ReadEeprom(void* buffer, uint32_t offset, uint32_t length) override;
  void WriteEeprom(const void* data, uint32_t offset, uint32_t length) override;

  // ---- the DSP ------------------------------------------------------------------
  // One word of the DSP's address space through window 0, under DriverLock
  // (the page register is shared by every user of the window).
  void WriteDsp(uint32_t address, uint32_t value);
  uint32_t ReadDsp(uint32_t address);
  void WriteData(uint32_t offset, uint32_t value) { WriteDsp(c6205::kDataMemory + offset, value); }
  uint32_t ReadData(uint32_t offset) { return ReadDsp(c6205::kDataMemory + offset); }
  // The DSP's peripheral registers (window 1); 0xFFFFFFFF without it.
  void WritePeripheral(uint32_t offset, uint32_t value);
  uint32_t ReadPeripheral(uint32_t offset);
  // Loads part one (n1 words for DSP address 0) and part two (n2 words for
  // data memory) and starts the DSP; true when it acknowledged.
  bool BootHelper(const uint32_t* image, uint32_t n1, uint32_t n2);

  // ---- slots, exchange, LEDs -------------------------------------------------
  // 132 + slot number, or kNone when every slot up to the limit is taken.
  uint16_t AllocateSlot(C6205BChannel* channel);
  void ReleaseSlot(uint16_t position, C6205BChannel* channel);
  // One pass over what the DSP has produced: false when there was no whole
  // block (or the exchange is stopped).
  bool Exchange();
  void SetLed(uint8_t line, uint8_t operation);

  // The line's DSP side at index 0..3 (set by the derived constructor).
  void SetLine(size_t index, C6205Controller* line);
  // The line goes before the adapter: its pointer is dropped.
  void ForgetLine(C6205Controller* line);
  C6205Controller* LineAt(size_t index) const { return index < kMaxLines ? lines_[index] : nullptr; }

  // ---- state, for the derived boards and tests ---------------------------------
  const c6205::Geometry& Geometry() const { return geometry_; }
  uint16_t LedWord() const { return ledWord_; }
  uint16_t BlinkWord() const { return blinkWord_; }
  uint16_t BlinkPhase() const { return blinkPhase_; }
  uint8_t LedCounter(size_t line) const { return line < kMaxLines ? ledCounter_[line] : 0; }
  uint8_t SlotStateOf(size_t slot) const { return slot < c6205::kSlots ? slotState_[slot] : 0; }
  C6205BChannel* SlotOwner(size_t slot) const { return slot < c6205::kSlots ? slotOwner_[slot] : nullptr; }
  uint32_t ReadPosition() const { return readPosition_; }
  uint32_t TransmitPosition() const { return txPosition_; }
  uint32_t RunningSlots() const { return running_; }
  uint16_t SlotLimit() const { return slotLimit_; }
  const CommonBuffer& BusMasterBuffer() const { return busMaster_; }
  bool HasBusMasterBuffer() const { return busMaster_.allocation != nullptr; }
  uint32_t PositionFaults() const { return positionFaults_; }

 protected:
  ~C6205Adapter() override;

  // The I/O port of the PCI port (HSR, HDCR, DSPP).
  void WritePort(uint32_t reg, uint32_t value);
  uint32_t ReadPort(uint32_t reg);

 private:
  bool CheckResources();
  bool ReadSerialEeprom();
  bool SwitchOn();
  void SwitchOff();
  void ParkDsp();
  void FreeBusMaster();
  void StartExchange();
  void StopExchange();
  bool ResyncIfOutside(uint32_t position);
  void ExchangeBlock();
  void ExchangeSlot(uint32_t slot, uint8_t* rx, uint8_t* tx);
  void GatherCells(uint32_t slot, uint8_t* bytes);
  void ScatterCells(uint32_t slot, const uint8_t* bytes);
  void Connect(uint32_t a, uint32_t b, uint32_t valueOfA, uint32_t valueOfB);
  // One Microwire command (EEDAT first when `data` is given), polled to
  // its end at most kEepromPolls times; false (traced) when it never ends.
  bool EepromCommand(uint32_t address, uint32_t command, const uint16_t* data = nullptr);
  bool ReadAllWords(uint16_t* words);
  bool WriteAllWords(uint16_t* words);
  bool EepromRangeOk(uint32_t offset, uint32_t length);
  // True for a request that goes to the pin register (traced when its
  // count is below the register's 4 bytes).
  bool PinRequest(uint32_t offset, uint32_t length);
  static void PollLines(void* self);
  static void BlinkLeds(void* self);
  uint32_t* Window0(uint32_t offset) const;
  uint32_t* Window1(uint32_t offset) const;

  C6205Controller* lines_[kMaxLines] = {};
  C6205BChannel* slotOwner_[c6205::kSlots] = {};
  uint8_t slotState_[c6205::kSlots] = {};
  uint16_t freeRing_[c6205::kSlots] = {};
  uint16_t putIndex_ = 0;
  uint16_t takeIndex_ = 0;
  uint16_t freshCount_ = 0;
  uint16_t slotLimit_ = 0;
  uint32_t running_ = 0;
  uint32_t readPosition_ = 0xFFFFFFFF;
  uint32_t txPosition_ = 0xFFFFFFFF;
  c6205::Geometry geometry_;
  CommonBuffer busMaster_;
  uint16_t ledWord_ = 0;
  uint16_t blinkWord_ = 0;
  uint16_t blinkPhase_ = 0;
  uint8_t ledCounter_[kMaxLines] = {};
  uint32_t positionFaults_ = 0;
  bool positionTraced_ = false;
};

// Model-table row 0: a C6205 board without a PCI subsystem id gets a
// C6205Adapter named "Dummy" without lines; any other id gets none.
Adapter* CreateC6205Adapter(const AdapterContext& context);

}  // namespace morvane
