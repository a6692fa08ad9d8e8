// The base of the S0 boards that hand the line to the driver as a raw IOM-2
// stream: every 125 µs one frame of four bytes (B1, B2, monitor byte,
// control byte) from an S/T transceiver.
//
// Everything above the transceiver is done here in software: the C/I
// indications drive the I.430 activation machine, C/I commands drive the
// transceiver, the monitor channel talks to it with the MX/MR handshake,
// the D channel runs bit by bit through a software HDLC handler and the B
// bytes are cut into 64-byte blocks. A board feeds received frames to
// ProcessFrames (under DriverLock) and sends the frames it fills; it
// overrides the hooks (TransceiverCommand, SetClock, ClrClock, the monitor
// list) for its own transceiver.
//
// The per-frame work is bounded and allocation-free: fixed buffers only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

class IomController;

class IomDChannel : public DChannel {
 public:
  explicit IomDChannel(IomController* controller);

  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void RequestLayer1(uint16_t on) override;
  // Only while layer 1 is ready: the transceiver would lose anything else.
  Packet* NextTxPacket() override;

  void Forget() { controller_ = nullptr; }

 private:
  IomController* controller_;
};

class IomBChannel : public BChannel {
 public:
  static constexpr uint16_t kBlock = 64;

  IomBChannel(const char* name, IomController* controller);

  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetSlot(uint16_t slot) override;

  uint16_t Muxed() const { return muxed_; }
  uint8_t LastTx() const { return lastTx_; }
  void SetLastTx(uint8_t value) { lastTx_ = value; }
  void Forget() { controller_ = nullptr; }

 private:
  IomController* controller_;
  uint16_t muxed_ = kUnbound;
  uint16_t guard_ = 0;
  uint8_t lastTx_ = 0xFF;
};

class IomController : public Controller {
 public:
  static constexpr uint16_t kFrameBytes = 4;
  static constexpr uint16_t kMonitorMax = 15;
  static constexpr uint16_t kDBuffer = 32;
  static constexpr uint16_t kBBlock = 64;
  static constexpr uint16_t kMonitorTimeoutFrames = 4000;
  static constexpr uint16_t kMonitorRestFrames = 500;
  static constexpr uint16_t kMonitorStartFrames = 1000;
  // States: 0-9 the start states (shown as F0), 10-17 F1-F8.
  static constexpr uint16_t kF7 = 16;
  static constexpr uint16_t kF8 = 17;

  // Layer-1 events.
  enum Event : uint16_t {
    kActivateRequest = 0,
    kDeactivateRequest = 4,
    kEndOfMonitorList = 20,
  };

  IomController(const AdapterContext& context, const char* name, uint8_t port);
  ~IomController() override;

  // Processes `length` bytes of received frames and fills as many frames
  // to send (`sent` may be `received`: the answer then replaces the frames
  // in place). Lengths that are not a multiple of 4 are cut to whole
  // frames. Under DriverLock.
  void ProcessFrames(const uint8_t* received, uint8_t* sent, uint32_t length);

  // ---- virtual operations after those of Controller, in slot order --------
  virtual void ResetIom();
  virtual bool IsLayer1Ready();
  virtual void SetMux(IomBChannel* channel, uint16_t oldLine, uint16_t newLine);
  virtual void OnLayer1State(uint16_t event);
  virtual RefPtr<DataHandler> CreateDHandler(PhysicalLayer* channel, uint16_t blockLength);
  virtual void TransceiverCommand(uint16_t on);
  virtual void SetClock();
  virtual void ClrClock();
  virtual void OnMonitorMessage(const uint8_t* data, uint16_t length);
  virtual uint16_t NextMonitorMessage(uint8_t* buffer, uint16_t most);

  void SetControllerState(uint16_t state) override;
  PhysicalLayer* GetChannel(uint16_t kind) override;

  // Helpers for boards that move the bytes themselves.
  void PassDBytes(uint8_t* data, uint16_t length);
  uint16_t FetchDBytes(uint8_t* buffer, uint16_t length);
  void QueueBBlock(IomBChannel* channel, const uint8_t* data, uint16_t length);
  void FetchBBlock(IomBChannel* channel, uint8_t* block, uint16_t length);

  // The board's report of its transceiver (not ready: the D channel holds).
  void SetNotReady(uint16_t flag) { notReady_ = flag; }

  IomDChannel* D() const { return dChannel_.get(); }
  IomBChannel* B(unsigned index) const;
  IomBChannel* MuxedTo(uint16_t line) const { return (line == 1 || line == 2) ? muxed_[line - 1] : nullptr; }
  uint8_t Port() const { return port_; }
  uint16_t L1State() const { return state_; }
  uint16_t CiOut() const { return ciOut_; }
  uint16_t CiAccepted() const { return ciAccepted_; }
  uint16_t ControlWord() const { return control_; }
  uint16_t NotReady() const { return notReady_; }
  uint16_t MonitorState() const { return monState_; }
  uint16_t MonitorCounter() const { return monCounter_; }
  bool HasMonitorList() const { return monList_ != nullptr; }

  // The shown F digit of a state: '0' for the start states.
  static char Digit(uint16_t state) { return state < 10 ? '0' : char('1' + (state - 10)); }
  static uint8_t Reverse(uint8_t value) { return kReverse[value]; }

 protected:
  // A list of {length, bytes...} ending with length 0; the pointer must
  // stay valid while the list is worked off.
  void SetMonitorList(const uint8_t* list) { monList_ = list; }
  // For boards whose transceiver logic sits elsewhere: the C/I command to
  // send, and the machine's state (a board without start states enters at
  // F1). Under DriverLock.
  void SetCiOut(uint16_t value) { ciOut_ = value; }
  void ForceLayer1State(uint16_t state) { state_ = state; }

 private:
  static const uint8_t kReverse[256];
  void Act(uint8_t action);
  void ProcessFrame(const uint8_t* r, uint8_t* s);
  void RunCi(uint8_t control);
  uint16_t RunMonitor(uint8_t control, uint8_t monitor, uint16_t out);
  uint16_t Receive(uint8_t monitor, uint16_t out);
  uint16_t PumpD(uint8_t control, uint16_t out);
  uint8_t PumpB(unsigned line, uint8_t received);

  uint8_t port_;
  RefPtr<IomDChannel> dChannel_;
  IomBChannel* muxed_[2] = {};
  uint16_t ciOut_ = 0x04;
  uint16_t ciAccepted_ = 0x3C;
  uint16_t ciSeen_ = 0;
  uint16_t control_ = 0xFFFF;
  uint16_t state_ = 0;
  uint16_t notReady_ = 1;
  // Monitor channel.
  uint16_t monState_ = 0;
  uint16_t monCounter_ = kMonitorStartFrames;
  uint16_t monIndex_ = 0;
  uint16_t monLength_ = 0;
  uint8_t monBuffer_[kMonitorMax] = {};
  const uint8_t* monList_ = nullptr;
  // D-channel bit pumps.
  uint16_t rxShift_ = 0;
  uint16_t rxBits_ = 0;
  uint8_t rxBuffer_[kDBuffer] = {};
  uint16_t rxFill_ = 0;
  uint16_t txShift_ = 0;
  uint16_t txBits_ = 0;
  uint8_t txBuffer_[kDBuffer] = {};
  uint16_t txRead_ = kDBuffer;
  // B-channel blocks by line channel.
  uint8_t bRx_[2][kBBlock] = {};
  uint16_t bRxFill_[2] = {};
  uint8_t bTx_[2][kBBlock] = {};
  uint16_t bTxRead_[2] = {kBBlock, kBBlock};
};

// The one-line form: a board that is its own line.
class IomAdapter : public HardwareAdapter, public IomController {
 public:
  IomAdapter(const AdapterContext& context, const char* name);

  Adapter* GetAdapter() override;
  void SetAdapter(Adapter* adapter) override;

 protected:
  ~IomAdapter() override;
};

}  // namespace morvane
