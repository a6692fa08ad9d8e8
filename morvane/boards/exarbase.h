// The framer layer of the boards whose E1 lines end in an Exar framer: the
// board's register access and clock choice (E1ClockControl), the framer
// part of a line (ExarFramer: framing and coding, alarms, synchronisation,
// slips, CRC-4 interworking, the HDLC controller of the D channel) and the
// line's D channel (ExarDChannel).
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class Adapter;
class ExarFramer;

// The board part: register access of the framer channels and the board's
// clock. Register numbers include the channel's base.
class E1ClockControl {
 public:
  static constexpr uint8_t kNoClockLine = 255;
  explicit E1ClockControl(Adapter* adapter) : adapter_(adapter) {}
  virtual ~E1ClockControl() = default;

  virtual void AdaptLocalClock(uint8_t lineIndex, int slips);
  virtual void SetClock(uint8_t lineIndex, uint8_t framerChannel);
  virtual void ReadRegs(uint16_t reg, uint8_t* buffer, uint32_t count);
  virtual uint8_t ReadReg(uint16_t reg);
  virtual void WriteRegs(uint16_t reg, const uint8_t* bytes, uint32_t count);
  virtual void WriteReg(uint16_t reg, uint8_t value);

  // Keeps the board's clock on a line that is up.
  void ClockRequest(uint8_t lineIndex, bool up, uint32_t ntMode);
  // The board's switch-on clears the requests.
  void ResetClock() {
    requests_ = 0;
    clockLine_ = kNoClockLine;
  }
  uint8_t Requests() const { return requests_; }
  uint8_t ClockLine() const { return clockLine_; }

 private:
  Adapter* adapter_;
  uint8_t requests_ = 0;
  uint8_t clockLine_ = kNoClockLine;
};

// The framer channel of a line index.
uint8_t ExarFramerChannel(uint8_t lineIndex);

class ExarDChannel : public DChannel {
 public:
  explicit ExarDChannel(ExarFramer* line);
  void StartTransmit() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void RequestLayer1(uint16_t on) override;
  uint16_t LineUp() const { return lineUp_; }

 private:
  friend class ExarFramer;
  ExarFramer* Framer() const;
  uint16_t lineUp_ = 0;
};

struct ExarFraming {
  const char* name;
  uint8_t highest;  // the highest B channel
  uint8_t flags;    // 0x01 T1, 0x04 AMI, 0x08 CRC framing, 0x10 CRC-6
  uint32_t unusableType2;
  uint32_t unusable;
};
// The entry for Framing and Coding (0: the DChanProt default), null when empty.
const ExarFraming* FindExarFraming(uint32_t framing, uint32_t coding, uint32_t dChanProt);

class ExarFramer : public Controller {
 public:
  static constexpr uint16_t kBlock = 96;
  static constexpr uint32_t kTransmitTimeoutMs = 250;
  static constexpr uint32_t kSyncMs = 250;
  static constexpr uint32_t kAlarmPauseMs = 500;
  // Bounds of the loops that wait for the chip to settle.
  static constexpr int kReceiveRounds = 64;
  static constexpr int kTimeoutRounds = 16;

  ExarFramer(const AdapterContext& context, const char* name, uint8_t lineIndex, uint32_t channels,
             E1ClockControl* clock);
  ~ExarFramer() override;

  virtual void OnLineState(bool up);

  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  uint32_t ServiceInterrupt() override { return OnInterrupt(); }
  PhysicalLayer* GetChannel(uint16_t kind) override;

  uint32_t OnInterrupt();
  void TxNext(int event);
  void CheckSync(int event);

  uint8_t AlarmState() const { return alarm_; }
  uint8_t SyncState() const { return sync_; }
  uint8_t TransmitState() const { return txState_; }
  bool T1() const { return t1_ != 0; }
  uint8_t Features() const { return features_; }
  ExarDChannel* DChannelOf() const { return dChannel_.get(); }

 private:
  uint8_t Read(uint16_t reg) { return clock_ ? clock_->ReadReg(uint16_t(framerBase_ + reg)) : 0xFF; }
  void Write(uint16_t reg, uint8_t value) {
    if (clock_) clock_->WriteReg(uint16_t(framerBase_ + reg), value);
  }
  uint8_t ReadLiu(uint16_t reg) { return clock_ ? clock_->ReadReg(uint16_t(liuBase_ + reg)) : 0xFF; }
  void WriteLiu(uint16_t reg, uint8_t value) {
    if (clock_) clock_->WriteReg(uint16_t(liuBase_ + reg), value);
  }
  void Program(bool withoutCrc4Only);
  void AlarmLimiter();
  void DrainFifo();
  void Receive(uint8_t h);
  void SetUsableChannels(const ExarFraming& entry);
  static void OnTransmitTimer(void* self);
  static void OnSyncTimer(void* self);
  static void OnPauseTimer(void* self);

  RefPtr<ExarDChannel> dChannel_;
  E1ClockControl* clock_;
  uint16_t framerBase_;
  uint16_t liuBase_;
  uint32_t channels_;
  uint8_t t1_ = 0;
  uint8_t features_ = 0;
  uint8_t txState_ = 0;
  uint8_t alarm_ = 0;
  uint8_t sync_ = 0;
  uint8_t alarmChanges_ = 0;
  uint32_t lastAlarmChange_ = 0;
  uint16_t lastRxStatus_ = 0xFFFF;
  CallbackTimer transmitTimer_;
  CallbackTimer syncTimer_;
  CallbackTimer pauseTimer_;
};

}  // namespace morvane
