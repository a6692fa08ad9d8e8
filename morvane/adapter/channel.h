// The concrete channels of a line over PhysicalLayer:
//
//   DChannel       the signalling channel, with its layer-1 activation state
//                  machine (the board reports its line interface, the
//                  machine asks the board to activate or deactivate it);
//   BChannel       a board's B channel: it exchanges blocks of samples with
//                  the board at interrupt level (ReadTx, QueueRx) and
//                  processes what it received on WorkerThread (PumpRx);
//   SoftBChannel   a B channel driven by the 20 ms software clock (the base
//                  of the SIP B channel);
//   VirtualChannel a B channel without hardware (loopback lines): the
//                  software clock makes it send and receive.
//
// The software clock: registered SoftClockClients are ticked with the
// samples elapsed at 8 kHz. While a transparent hardware B channel is bound
// to a slot, the samples it receives drive the clock (the master channel,
// so that the software channels keep the line's pace); otherwise a 20 ms
// timer does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/bchannel/tones.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"

namespace morvane {

// ---------------------------------------------------------------------------
// D channel

class DChannel : public PhysicalLayer {
 public:
  // Layer-1 states.
  enum Layer1State : uint8_t {
    kL1Deactivated = 0,
    kL1Activating = 1,      // 8 s supervision
    kL1Activated = 2,
    kL1LineDown = 3,        // deactivated by the line, 500 ms grace
    kL1Deactivating = 4,    // deactivation requested while active
    kL1Closed = 5,          // closed or lost
  };
  // Layer-1 events.
  enum Layer1Event : uint8_t {
    kL1ActivateRequest = 0,
    kL1LineActivated = 2,
    kL1DeactivateRequest = 4,
    kL1LineDeactivated = 6,
    kL1TimerExpired = 12,
    kL1LineLost = 13,       // also: the channel was closed
    kL1HardwareActive = 14,
  };
  static constexpr uint32_t kActivationMs = 8000;
  static constexpr uint32_t kGraceMs = 500;

  explicit DChannel(Controller* controller);
  ~DChannel() override;

  // ---- virtual operations in slot order (PhysicalLayer's 25, then one) ----
  void MessageProc(Message* message) override;
  void Activate() override;    // layer-1 event 0
  void Deactivate() override;  // layer-1 event 4
  void ResetChannel() override {}
  void DisconnectSwitching() override {}
  void DisableChannel() override;  // Close
  void SetActive(uint16_t flag) override;
  void GetChannelInfo(ChannelInfo* info) override;
  void TakeReceived(Packet* packet) override;
  bool SendStraight(Packet* frame) override;
  // Boards start (1) or stop (0) the activation of their line interface.
  // The base does nothing. (Board code calls the same operation
  // ActivateLayer1.)
  virtual void RequestLayer1(uint16_t on);

  // Binds the user (the boards' EnableChannel calls it): with layer 1 up
  // the user hears MSG_CONNECT_IND at once; otherwise a network-side line
  // with layer 2 kept up asks for activation.
  void Open(uint16_t buffers, uint16_t bufferSize, MsgTarget* user);
  // Also LayerObject's Close: closing the D channel as a layer is closing
  // it as a channel.
  void Close() override;
  // The board's report of its line interface: 0 deactivated, 1 activated,
  // 2 lost, 3 activation requested.
  void SetLayer1State(uint16_t index);
  // A board whose line interface keeps its own up flag (the E1 framers)
  // reports through here: up (1) or down (0). Up is told only while the
  // channel is active: found before, it waits for the channel to become
  // active, or for the activation to ask for it (RequestLayer1 on a line
  // that is up), whichever comes first. The machine takes an activation
  // request on a line reported up before the channel was active as a stale
  // report and goes down, and framers find their line well within the
  // channel's start-up time.
  void ReportLine(uint16_t up);
  // A UI frame {0x02, 0xFF, 0x03} + packet on the network side.
  void SendTransparent(Packet* packet);
  // Under DriverLock (taken here).
  void OnLayer1Event(uint16_t event);

  uint8_t Layer1() const { return l1State_; }
  uint32_t WaitingFrames() const { return waiting_.Count(); }
  bool TimerPending() const { return timer_.Pending(); }

 protected:
  // Board bring-up and tests reach the machine's state and timer directly.
  uint8_t l1State_ = kL1Deactivated;
  CallbackTimer timer_;

 private:
  friend struct DChannelTraits;

  // The actions of the layer-1 table.
  int ActDownLine(int);        // a0
  int ActDownStatus(int);      // a1
  int ActDownRequest(int);     // a2
  int ActDown(int);            // a3
  int ActUpRequest(int);       // a4
  int ActUpStatus(int);        // a5
  int ActStopRequest(int);     // a6
  int ActStatusDown(int);      // a7
  int ActRequestDown(int);     // a8
  int ActSupervise(int);       // a9
  int ActUp(int);              // a10
  int ActStartTimer(int);      // a11
  int ActStopTimer(int);       // a12
  int ActGrace(int);           // a13
  int ActRequestOn(int);       // a14

  void Down();
  void Up();
  void ReleaseWaiting();
  void UpdateLine(uint32_t event);
  void TellFrameListeners(Packet* packet);
  // The line's listeners for D-channel frames hear of a frame sent.
  void TellSendListeners(Packet* packet);
  static void OnTimer(void* self);

  Queue waiting_;  // counted packets waiting for layer 1
  bool lineUpWaiting_ = false;  // ReportLine(1) before the channel was active
};

// The line interface of a board whose D channel hands its work to an object
// of its own (a framer or transceiver driver).
class LineInterface {
 public:
  virtual void StartTransmit() = 0;
  virtual void RequestLayer1(uint16_t on) = 0;

 protected:
  ~LineInterface() = default;
};

// A D channel that passes the transmitter start and the layer-1 requests on
// to its line interface, under DriverLock; layer-1 requests only while the
// hardware is active.
class ForwardingDChannel : public DChannel {
 public:
  ForwardingDChannel(Controller* controller, LineInterface* inner) : DChannel(controller), inner_(inner) {}
  void StartTransmit() override;
  void RequestLayer1(uint16_t on) override;
  void SetInterface(LineInterface* inner);

 private:
  LineInterface* inner_;  // not counted: the board owns it
};

// ---------------------------------------------------------------------------
// B channels

// Ticked by the software clock under DriverLock on the driver task.
class SoftClockClient {
 public:
  virtual ~SoftClockClient() = default;
  virtual void OnClockTick(uint32_t samples) { (void)samples; }
};

// The B-channel status record (type 3) in the status area.
inline constexpr uint16_t kBChannelStatusType = 3;
inline constexpr uint16_t kBChannelStatusLength = 64;
namespace bstatus {
inline constexpr size_t kHeader = 0;
inline constexpr size_t kFlags = 4;
inline constexpr size_t kBytesReceived = 8;
inline constexpr size_t kBytesSent = 12;
inline constexpr size_t kValue = 16;
inline constexpr size_t kRemote = 20;
inline constexpr size_t kRemoteSize = 24;
inline constexpr size_t kLocal = 44;
inline constexpr size_t kLocalSize = 16;
inline constexpr size_t kThird = 60;
inline constexpr size_t kThirdSize = 4;
}  // namespace bstatus

class BChannel : public PhysicalLayer {
 public:
  static constexpr uint16_t kUnbound = 0xFFFF;
  static constexpr uint16_t kRingBytes = 512;
  static constexpr uint16_t kRingBlocks = 32;
  static constexpr uint16_t kTraceBlock = 512;

  // `nominalBlock` is the board's block length; the block size is the
  // smallest power of two at least that large. `statusRecord` (64 bytes)
  // is the creator's, or null to take one from the status area; with
  // `ownRecord` the record is part of the object (and so is it when the
  // status area has no room).
  BChannel(const char* name, Controller* controller, uint16_t nominalBlock, uint8_t* statusRecord = nullptr,
           bool ownRecord = false);
  ~BChannel() override;

  // ---- virtual operations: PhysicalLayer's 24 with these overrides, then one
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void DisableChannel() override;
  void GetChannelInfo(ChannelInfo* info) override;
  virtual void SetSlot(uint16_t slot);

  // Under DriverLock: SetSlot, and when the slot changes the switching is
  // disconnected and the channel reset around the new number.
  void RebindSlot(uint16_t slot);

  // ---- the board's interrupt-time exchange (under DriverLock) -------------
  // Fills the block with the next samples to send; returns the count
  // produced.
  uint16_t ReadTx(LineBlock* block);
  // The same for a line driver that holds DriverLock for a whole block of
  // its channels.
  uint16_t ReadTxHeld(LineBlock* block);
  // Copies a received block into the receive ring and schedules PumpRx.
  void QueueRx(const uint8_t* data, uint16_t length, uint16_t status);

  // Under DriverLock: the channel's exchange with the line would only send
  // silence and drop what it receives, changing nothing: no data handler,
  // no digits, tones, switching, detection, level control or echo canceller,
  // and no B-data trace. A line driver may then skip ReadTx and WriteRx of
  // the channel and send silence itself. Only for channels whose sample
  // processing is BChannel's own (ProduceTx and ConsumeRx not overridden).
  bool CarriesNothing() const;
  // Under DriverLock, the same for a channel with a data handler, for the
  // same kind of channels: whether receiving a block of nothing but
  // `octet` would change nothing (true where CarriesNothing is).
  bool IgnoresRun(uint8_t octet) const;
  // Under DriverLock: when ReadTx would produce no octet and change
  // nothing (the data handler between frames with no packet to send, no
  // fill, nothing else in the way), takes the block as sent and returns
  // true; the line driver then sends its own fill.
  bool PassIdleTx();
  // The three above for a line driver that asks them of one channel in one
  // block: it gives PlainPath() as it found it, asked once for the block
  // (nothing that changes it ran on the channel since).
  bool CarriesNothing(bool plainPath) const { return plainPath && !handler_; }
  bool IgnoresRun(uint8_t octet, bool plainPath) const {
    return plainPath && (!handler_ || rxVerdict_ == (kRunIgnored | octet) || HandlerIgnoresRun(octet));
  }
  bool PassIdleTx(bool plainPath) {
    // The handler would ask NextTxPacket, which finds nothing and changes
    // nothing; without the fill flag no octet goes out.
    if (!plainPath || !handler_ || fill_ || txCurrent_ || !txQueue_.IsEmpty()) return false;
    if (!txAwaitsPacket_) {
      if (!handler_->OnlyAsksForPacket()) return false;
      txAwaitsPacket_ = true;
    }
    return true;
  }
  // Under DriverLock, with PlainPath() as above: when ReadTx of `n` octets
  // would send nothing but a run of one octet (the data handler's settled
  // fill), takes the block as sent, gives the octet and returns true; the
  // line driver then sends the run itself.
  bool PassFillTx(bool plainPath, uint16_t n, uint8_t* octet);
  // Nothing but the data handler works on the samples: no digits, tones,
  // switching, detection, level control or echo canceller, no B-data trace.
  bool PlainPath() const;
  // PlainPath with the B-data trace left to the caller, for a line driver
  // that asks BDataTraced once for its whole block of channels. It is asked
  // for every bound channel on every block: a finding of no tones, digits,
  // detection, echo canceller or level control is kept until one of them
  // is added.
  bool PlainPathUntraced() {
    if (!samplesFree_) samplesFree_ = FreeOfSampleWork();
    return samplesFree_ && switchingMode_ == kSwitchingNormal;
  }
  // Whether the raw blocks are traced (TRACE_FLAG_NO_BDATA). Asked before
  // CollectTrace, so that a block nobody traces costs no call.
  static bool BDataTraced();

  // ---- WorkerThread ---------------------------------------------------------
  void PumpRx();
  // One received block, without DriverLock.
  void WriteRx(uint8_t* data, uint16_t length, uint16_t status);
  // The same for a line driver that holds DriverLock (see ReadTxHeld).
  void WriteRxHeld(uint8_t* data, uint16_t length, uint16_t status);

  // The status record's counters and addresses (SetTraceAddresses).
  void SetTraceAddresses(uint32_t flags, const XString& local, const XString& remote, uint32_t value,
                         const XString& third);

  uint16_t Slot() const { return slot_; }
  uint16_t BlockSize() const { return blockSize_; }
  bool Transparent() const { return transparent_ != 0; }
  bool SoftClocked() const { return softClock_ != 0; }
  const uint8_t* StatusRecord() const { return status_; }
  uint16_t QueuedBlocks() const { return rxBlocks_; }
  uint16_t QueuedBytes() const { return rxBytes_; }
  uint32_t DroppedBlocks() const { return rxDropped_; }
  // Silence on this line: the bit-reversed code of 0 in its law.
  uint8_t SilenceOctet() const;

 protected:
  // Software-clocked channels set this in their constructor.
  void MarkSoftClocked() { softClock_ = 1; }
  // Boards whose channel carries samples give it its index.
  void SetSampleIndex(uint16_t index) { sampleIndex_ = index; }
  // Takes the line's law for the sample routines (under DriverLock).
  void SelectLaw() const;
  // IgnoresRun asked of the handler, whose yes is kept (rxVerdict_).
  bool HandlerIgnoresRun(uint8_t octet) const;
  // The software data handler of B1 protocol `mode` for blocks of
  // `bufferSize` (transparent, HDLC with flags between frames, V.110); null
  // for any other mode or when memory runs out.
  RefPtr<DataHandler> NewDataHandler(uint16_t mode, uint16_t bufferSize);
  // The two directions of sample processing, under DriverLock. The normal
  // path lives here: the data handler's output (short blocks filled with
  // silence when the fill flag is set) and its input; tones, detection,
  // echo cancelling and switching hook in around them.
  virtual uint16_t ProduceTx(uint8_t* out, uint16_t n);
  virtual void ConsumeRx(uint8_t* data, uint16_t n, uint16_t status);
  void UpdateByteCounters() override;

 private:
  friend class SamplePath;
  friend class SoftClock;
  struct RxEntry {
    uint16_t offset;
    uint16_t length;
    uint16_t status;
    uint16_t room;  // the length, plus the ring's tail skipped to place it
  };
  static void PumpRxCall(void* self);
  // PlainPath but for the switching and the B-data trace.
  bool FreeOfSampleWork() const;
  // Adds the block to the trace record of its direction; a full record is
  // written.
  void CollectTrace(uint8_t* block, uint16_t* fill, uint16_t type, const uint8_t* data, uint16_t n);

  BChannelSamples samples_;
  uint16_t slot_ = kUnbound;
  uint8_t transparent_ = 0;
  uint8_t softClock_ = 0;

  // receive ring
  uint8_t ring_[kRingBytes] = {};
  RxEntry entries_[kRingBlocks] = {};
  uint16_t rxWriteOffset_ = 0;
  uint16_t rxBytes_ = 0;
  uint16_t rxBlocks_ = 0;
  uint16_t rxWriteIndex_ = 0;
  uint16_t rxReadIndex_ = 0;
  uint32_t rxDropped_ = 0;
  DeferredCall pump_;

  uint8_t* status_;
  uint8_t localStatus_[kBChannelStatusLength] = {};

  uint8_t txTrace_[kTraceBlock] = {};
  uint16_t txTraceFill_ = 0;
  uint8_t rxTrace_[kTraceBlock] = {};
  uint16_t rxTraceFill_ = 0;

  uint16_t blockSize_;
};

class SoftBChannel : public BChannel {
 public:
  SoftBChannel(const char* name, Controller* controller, uint16_t nominalBlock, uint8_t* statusRecord = nullptr);
};

class VirtualChannel : public BChannel, public SoftClockClient {
 public:
  static constexpr uint16_t kNominalBlock = 160;
  static constexpr uint16_t kTickBlock = 64;

  explicit VirtualChannel(Controller* controller);
  ~VirtualChannel() override;

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void GetChannelInfo(ChannelInfo* info) override;
  void OnClockTick(uint32_t samples) override;

  uint32_t PendingSamples() const { return samples_; }

 private:
  uint32_t samples_ = 0;
};

// ---------------------------------------------------------------------------
// The software clock (all under DriverLock, taken here)

void RegisterSoftClock(SoftClockClient* client);
void UnregisterSoftClock(SoftClockClient* client);
// Diagnostics and tests: the master channel (or null), the registered
// clients, whether the 20 ms timer runs.
BChannel* SoftClockMaster();
uint32_t SoftClockClients();
bool SoftClockTimerRunning();

}  // namespace morvane
