// The framer layer of the boards whose E1 or T1 lines end in a QuadFALC:
// the clock choice of the adapter (FalcAdapter), the framer part of a line
// (FalcController: set-up by framing and coding, frame alignment, alarms,
// slips, the HDLC controller of the D channel, the line-status record) and
// the line's D channel (FalcDChannel).
//
// The layer never touches a bus: every register access goes through the
// six register operations that the board implements (address and data
// ports differ from board to board). Register numbers are offsets within
// one framer channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/core/context.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class Adapter;
class Application;
class DataHandler;
class FalcController;
class Packet;

// A framing record: the set-up of one framing and line coding.
struct FalcFraming {
  const char* name;
  uint8_t syncMask;     // FRS0 bits whose presence means "not synchronous"
  uint8_t defaultSlot;  // the D-channel time slot
  uint32_t channelMask;       // time slots without a B channel
  uint32_t channelMaskType2;  // the same when LineType is 2
  uint8_t pairs[12][2];       // register/value, ending at register 0
};

// The record for Framing f and Coding c (0 each: the default of DChanProt),
// or null when there is none.
const FalcFraming* FindFalcFraming(uint32_t framing, uint32_t coding, uint32_t dChanProt);

// The text and line-status event of the alarm that the upper nibble of FRS0
// shows.
struct FalcAlarm {
  const char* text;
  uint16_t event;  // 0 no alarm, else kLineEventLossOfSignal..kLineEventRed
};
const FalcAlarm& FalcAlarmOf(uint8_t frs0);

// The QuadFALC register offsets this layer uses.
namespace falcreg {
inline constexpr uint8_t kFifo = 0x00;
inline constexpr uint8_t kCmdr = 0x02;
inline constexpr uint8_t kMode = 0x03;
inline constexpr uint8_t kCcr2 = 0x0A;
inline constexpr uint8_t kRtr1 = 0x0C;
inline constexpr uint8_t kTtr1 = 0x10;
inline constexpr uint8_t kImr1 = 0x15;
inline constexpr uint8_t kFmr1 = 0x1D;
inline constexpr uint8_t kXsw = 0x20;
inline constexpr uint8_t kXpm2 = 0x28;
inline constexpr uint8_t kFrs0 = 0x4C;
inline constexpr uint8_t kFrs1 = 0x4D;
inline constexpr uint8_t kDec = 0x60;
inline constexpr uint8_t kSis = 0x64;
inline constexpr uint8_t kRsis = 0x65;
inline constexpr uint8_t kRbcl = 0x66;
inline constexpr uint8_t kRbch = 0x67;
inline constexpr uint8_t kIsr0 = 0x68;
inline constexpr uint8_t kIsr1 = 0x69;
inline constexpr uint8_t kIsr2 = 0x6A;
inline constexpr uint8_t kIsr3 = 0x6B;
inline constexpr uint8_t kIsr4 = 0x6C;
inline constexpr uint8_t kGis = 0x6E;
inline constexpr uint8_t kCas = 0x70;  // 16 registers
inline constexpr uint8_t kCcr5 = 0x8D;
inline constexpr uint8_t kCmdr2 = 0x87;
}  // namespace falcreg

// The clock choice of a QuadFALC adapter: the board's clock follows the
// receive clock of one synchronised line.
class FalcAdapter {
 public:
  static constexpr uint8_t kNoClockLine = 255;

  // `adapter` is the board's Adapter part (its number and MasterMode).
  explicit FalcAdapter(Adapter* adapter) : adapter_(adapter) {}
  virtual ~FalcAdapter() = default;

  // Switches the board's clock to the receive clock of the line. The base
  // does nothing.
  virtual void SelectClock(uint8_t lineIndex);

  // Keeps the clock on a synchronised line.
  void SetClock(uint8_t lineIndex, bool synchronised, uint32_t ntMode);

  uint8_t SynchronisedLines() const { return syncLines_; }
  uint8_t ClockLine() const { return clockLine_; }
  uint8_t StatusByte() const { return status_; }

 private:
  Adapter* adapter_;
  uint8_t syncLines_ = 0;
  uint8_t clockLine_ = kNoClockLine;
  uint8_t status_ = 0;
};

// The D channel of a QuadFALC line.
class FalcDChannel : public DChannel {
 public:
  explicit FalcDChannel(FalcController* line);
  ~FalcDChannel() override;

  void StartTransmit() override;
  // Kind 2 (LAPD) starts the framer in D-channel mode and kind 5 (the
  // signalling link) in signalling mode on the slot of byte 3 of the
  // current B-protocol record; both get a packet handler. Other kinds get
  // none.
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  // A primary-rate line has no activation procedure: layer 1 follows the
  // frame alignment.
  void RequestLayer1(uint16_t on) override;
  // The signalling link's command (struct byte at offset 19): answered with
  // 0 when it was 0 to 7 and delivered, 1 otherwise (also when the request
  // is too short to hold the command).
  void ManufacturerReq(Application* application, const uint8_t* request) override;
  // The user of the link goes: nobody is left to tell of its state.
  void DisableChannel() override;

  // MANUFACTURER_IND function 23 with the link status, to the application
  // of the PLCI that opened the link; nothing before that PLCI's first
  // command (the indication needs its address). The link's state changes
  // under DriverLock, also in the interrupt: the indications are queued
  // there, in order, and go to the application from the driver task.
  void IndicateLinkStatus(uint16_t status);
  // Signalling mode ends: the PLCI is no longer held.
  void ForgetSignallingUser();

  uint16_t Layer1Up() const { return layer1Up_; }
  // The answer of the last signalling-link command (0 done, 1 refused).
  uint16_t LastAnswer() const { return lastAnswer_; }

 private:
  friend class FalcController;
  FalcController* Framer() const;

  uint16_t layer1Up_ = 0;
  uint16_t lastAnswer_ = 0xFFFF;
  // The PLCI that opened the signalling link (counted: it holds its
  // application), and the application and PLCI address of its commands.
  RefPtr<ContextPlci> plci_;
  Application* application_ = nullptr;
  uint32_t plciAddress_ = 0;
  static void SendIndications(void* self);
  static constexpr size_t kPendingIndications = 8;
  uint8_t pending_[kPendingIndications] = {};
  size_t pendingCount_ = 0;
  DeferredCall indications_;
};


// The level-2 engine of an SS7 signalling link on a QuadFALC line: link
// state control (LSC), initial alignment with proving (IAC), processor
// outage (POC), reception (RC) and transmission control (TXC) with the
// retransmission buffer, basic error correction. It lives in its line's
// FalcController and runs under DriverLock.
class Ss7Link {
 public:
  // Events of the link state control.
  enum LscEvent : uint8_t {
    kPowerOn, kStart, kStop, kEmergency, kEmergencyCeases, kLocalOutage, kLocalRecovered, kFlush, kContinue,
    kAlignmentComplete, kAlignmentNotPossible, kLinkFailure, kSio, kSin, kSie, kSios, kSipo, kFisuMsu, kT1Expiry,
    kTransmissionFailure, kNoProcessorOutage,
    kLayer1Failure,  // a line alarm or the chip's error threshold: ignored before alignment
  };
  // LSSU status codes.
  enum Status : uint8_t { kStatusSio = 0, kStatusSin, kStatusSie, kStatusSios, kStatusSipo, kStatusSib };
  static constexpr uint32_t kT1Ms = 45000, kT2Ms = 10000, kT3Ms = 1500, kT6Ms = 4500, kT7Ms = 1250;
  static constexpr uint16_t kTiNormal = 8200, kTiEmergency = 500;
  static constexpr uint8_t kNoStatus = 0xFF;

  explicit Ss7Link(FalcController* line) : line_(line) {}
  ~Ss7Link();

  // Signalling mode begins: every machine to its state 0, then power on.
  void Reset();
  void Lsc(LscEvent event);
  // The application's command (0 start ... 7 continue); false for others.
  bool Command(uint8_t command);
  // A complete received unit (status 0 good).
  void OnUnit(const uint8_t* unit, uint16_t length, uint16_t status);
  // Layer-1 alarm or the chip's error threshold.
  void OnFailure();
  // The next unit to send, built into `out` (at most `room` octets): its
  // length, 0 when nothing is to be sent.
  uint16_t NextUnit(uint8_t* out, uint16_t room);
  void Stop();

  uint16_t LscState() const { return lsc_; }
  uint16_t IacState() const { return iac_; }
  uint16_t LinkStatus() const { return linkStatus_; }
  uint16_t Ti() const { return ti_; }
  uint8_t AbortedProvings() const { return cp_; }
  bool RtbFull() const { return (txFlags_ & kTxRtbFull) != 0; }
  uint32_t RtbCount() const;
  uint8_t Fib() const { return fib_; }
  uint8_t Bib() const { return bib_; }

 private:
  enum IacEvent : uint8_t { kIacStart, kIacStop, kIacEmergency, kIacSio, kIacSin, kIacSie, kIacSios, kIacAbort,
                            kIacCorrect, kIacT2, kIacT3, kIacT4 };
  enum PocEvent : uint8_t { kPocLocalOutage, kPocLocalRecovered, kPocRemoteOutage, kPocRemoteRecovered, kPocStop };
  static constexpr uint8_t kLscProcessorOutage = 0x01, kLscLocalOutage = 0x02, kLscEmergency = 0x04,
                           kLscLevel3 = 0x08;
  static constexpr uint8_t kIacEmergencyFlag = 0x01, kIacFurtherProving = 0x02;
  static constexpr uint8_t kRcAccept = 0x01, kRcAbnormalBsn = 0x02, kRcAbnormalFib = 0x04;
  static constexpr uint8_t kTxLssuPending = 0x01, kTxRemoteCongestion = 0x02, kTxRtbFull = 0x04,
                           kTxFisuMode = 0x08, kTxIdleProduced = 0x10;

  void Iac(IacEvent event);
  void Poc(PocEvent event);
  void OutOfService();
  void EnterProving();
  void Monitor(bool start);
  void Indicate(uint16_t setBits, uint16_t clearBits);
  void TxcStart();
  void TxcSendLssu(uint8_t status);
  void TxcSendFisu();
  void TxcSendMsu();
  void TxcBsnr(uint8_t octet0);
  void TxcFlush();
  void TxcNack();
  void TxcFsnx(uint8_t value);
  void RcStart();
  void RcAccept(bool accept);
  void RcUnit(const uint8_t* unit, uint16_t length);
  void ReleaseRtb();
  void Transmit();
  static void OnT1(void* self);
  static void OnT2(void* self);
  static void OnT3(void* self);
  static void OnT4(void* self);
  static void OnT6(void* self);
  static void OnT7(void* self);

  FalcController* line_;
  // LSC
  uint16_t lsc_ = 0;
  uint8_t lscFlags_ = 0;
  CallbackTimer t1_;
  // IAC
  uint16_t iac_ = 0;
  uint16_t ti_ = kTiNormal;
  uint8_t iacFlags_ = 0;
  uint8_t cp_ = 0;
  CallbackTimer t2_, t3_, t4_;
  // POC
  uint16_t poc_ = 0;
  // RC
  uint16_t rc_ = 0;
  uint16_t lastEvent_ = 0xFFFF;
  uint8_t fsnx_ = 0, fibx_ = 0x80, bsnMark_ = 0, fsnt_ = 0x7F, nack_ = 0, abnormalBsn_ = 0, abnormalFib_ = 0;
  uint8_t rcFlags_ = 0;
  // TXC
  uint16_t txc_ = 0;
  uint8_t fsnl_ = 0x7F, cursor_ = 0x7F, fsnxCopy_ = 0, fib_ = 0x80, bib_ = 0x80, fsnf_ = 0;
  uint8_t txFlags_ = 0;
  uint8_t lssu_ = kNoStatus;
  Packet* rtb_[128] = {};  // counted, by FSN
  CallbackTimer t6_, t7_;
  uint16_t linkStatus_ = 0;
};

class FalcController : public Controller {
 public:
  static constexpr uint32_t kCommandPolls = 100000;
  static constexpr uint8_t kNoSlot = 255;

  FalcController(const AdapterContext& context, const char* name, uint8_t lineIndex, uint32_t channels,
                 FalcAdapter* falcAdapter);
  ~FalcController() override;

  // ---- the framer interface: register operations of the board ----------
  virtual void TransmitNext();
  virtual void OnSync(bool synchronised);
  virtual void ReadFifo(uint8_t reg, uint8_t* buffer, uint32_t count);
  virtual uint8_t ReadReg(uint8_t reg);
  virtual void WriteFifo(uint8_t reg, const uint8_t* data, uint32_t count);
  virtual void WriteReg(uint8_t reg, uint8_t value);
  virtual void SetBits(uint8_t reg, uint8_t bits);
  virtual void ClearBits(uint8_t reg, uint8_t bits);

  // ---- Controller ------------------------------------------------------------
  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  uint32_t ServiceInterrupt() override { return OnInterrupt(); }
  ObjectOrInfo CreateDataLink(uint8_t teiOctet) override;
  PhysicalLayer* GetChannel(uint16_t kind) override;
  void GetLineStatus(uint8_t* record) override;
  void SetSignallingChannel(void* context, CasReceiveCallback callback) override;
  void SetSignallingParams(const uint8_t* casBytes) override;

  // Waits for the command register to be free, then writes the command;
  // false (traced) when it stayed busy.
  bool WriteCmd(uint8_t reg, uint8_t value);
  // Brings the framer channel up: in D-channel mode without a signalling
  // user, else as a signalling link on `slot`.
  void Initialize(uint8_t slot, MsgTarget* signallingUser = nullptr);
  void Stop();
  // 1 when the channel had an interrupt pending.
  uint32_t OnInterrupt();

  // The board's part of the set-up.
  void SetBoardInit(const uint8_t (*pairs)[2], size_t count) {
    boardInit_ = pairs;
    boardInitCount_ = count;
  }
  void SetFmr1Extra(uint8_t bits) { fmr1Extra_ = bits; }

  bool Active() const { return active_ != 0; }
  bool SignallingMode() const { return signalling_ != 0; }
  Ss7Link& Link() { return link_; }
  // The signalling link's receive path: one complete unit.
  void ReceiveData(const uint8_t* data, uint16_t length, uint16_t status) override;
  // Restarts the chip's signal-unit error count; `watch` also lets its
  // threshold interrupt through.
  void RestartErrorMonitor(bool watch);
  const FalcFraming* Framing() const { return framing_; }
  uint8_t SyncMask() const { return syncMask_; }
  uint8_t LastStatus() const { return lastStatus_; }
  FalcDChannel* DChannelOf() const { return dChannel_.get(); }

 protected:
  FalcAdapter* Clock() const { return falcAdapter_; }

 private:
  void WritePairs(const uint8_t (*pairs)[2], size_t count);
  void OnAlarmInterrupt();
  void OnReceiveInterrupt();
  void OnTransmitInterrupt();
  void SetLayer1Up(uint16_t up);
  void TransmitSignalling();
  bool WriteUnitBlock();

  RefPtr<FalcDChannel> dChannel_;
  FalcAdapter* falcAdapter_;
  const FalcFraming* framing_ = nullptr;
  uint8_t syncMask_ = 0;
  uint8_t initialSyncMask_ = 0;
  uint8_t lastStatus_ = 0;
  uint8_t active_ = 0;
  uint8_t fmr1Extra_ = 0;
  const uint8_t (*boardInit_)[2] = nullptr;
  size_t boardInitCount_ = 0;
  RefPtr<LayerObject> dataLink_;
  void* casContext_ = nullptr;
  CasReceiveCallback casCallback_ = nullptr;
  uint8_t casTransmit_[16] = {};
  // Signalling mode.
  uint8_t signalling_ = 0;
  uint8_t continuing_ = 0;
  uint8_t lastIdle_[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  RefPtr<DataHandler> signallingHandler_;
  RefPtr<MsgTarget> signallingUser_;
  uint8_t unit_[3 + 300] = {};
  uint16_t unitLength_ = 0;
  uint16_t unitSent_ = 0;
  Ss7Link link_{this};
};

}  // namespace morvane
