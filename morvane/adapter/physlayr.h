// PhysicalLayer: the base of every channel of a line (the D channel, the B
// channels of boards, the software-clocked and virtual B channels) and of the
// Controller itself.
//
// Two worlds meet here. The layer above (a LAPD data link, a B2 protocol
// object, an NCCI) talks to the channel with messages, which run on the
// driver task. The board talks to it with direct calls from its interrupt
// and transmit paths under DriverLock (ReceiveData, NextTxPacket, and the
// DataHandler exchange through ReadData/WriteData). The channel owns what
// joins the two: its B1 framing (DataHandler), its transmit queue, its pools
// of receive buffers, the binding of its user, the DTMF and tone queue for
// sending, the listeners for detected digits and echo-canceller events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "morvane/bchannel/datahdl.h"
#include "morvane/adapter/samples.h"
#include "morvane/bchannel/tones.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class Application;
class BDispatchBase;
class Controller;
class EchoCanceller;
class PhysicalLayer;

// What the CAPI layer's connections (PLCI, NCCI) offer the channel: the
// digits the detector found and the echo canceller's events. Both arrive on
// the driver task through DeferredEvents, never from the sample path itself.
class ConnectionEvents {
 public:
  virtual void DtmfInd(uint16_t code) = 0;
  virtual void EchoCancellerInd(uint16_t value) = 0;

 protected:
  ~ConnectionEvents() = default;
};

// Operations that create an object answer either the object or, when they
// cannot, a CAPI Info: values up to 0xFFFF are Infos, larger ones objects.
using ObjectOrInfo = uintptr_t;
inline constexpr bool IsInfoResult(ObjectOrInfo value) { return value <= 0xFFFF; }
template <typename T>
inline ObjectOrInfo AsResult(T* object) {
  return reinterpret_cast<ObjectOrInfo>(object);
}
template <typename T>
inline T* ResultObject(ObjectOrInfo value) {
  return IsInfoResult(value) ? nullptr : reinterpret_cast<T*>(value);
}

// CAPI Infos the channel answers.
inline constexpr uint16_t kInfoB2NotSupported = 0x3002;
inline constexpr uint16_t kInfoB3NotSupported = 0x3003;
inline constexpr uint16_t kInfoNotSupportedByController = 0x2007;
inline constexpr uint32_t kFacilityNotSupported = 0x300B0000;

// The B1 modes a channel is enabled in (SetupB1 maps the B1 protocol).
enum B1Mode : uint16_t {
  kB1Transparent = 1,
  kB1Hdlc = 2,
  kB1V110 = 3,
  kB1V110Sync = 4,
  kB1Signalling = 5,  // B1 protocol 128, board-defined
  kB1Board129 = 6,    // B1 protocol 129, board-defined
};

// The sample index of a channel that carries no samples (D channel,
// controller).
inline constexpr uint16_t kNoSampleIndex = 0xFFFF;
// The switching mode of normal operation: own transmit to the line, line
// receive to the data handler.
inline constexpr uint16_t kSwitchingNormal = 12;

// What GetChannelInfo fills: 44 bytes, the payload of a TRACE_B_ENABLE
// record.
#pragma pack(push, 1)
struct ChannelInfo {
  uint16_t controller;
  uint16_t channel;
  uint8_t remote[24];  // {u8 length, bytes}
  uint8_t local[16];
};
#pragma pack(pop)
static_assert(sizeof(ChannelInfo) == 44);

// The creators of the B2 and B3 protocol objects that a channel asks for on
// behalf of the current PLCI. They live with the protocols (subsystems 4 and
// 5) and register themselves here; a creator that is not registered answers
// "protocol not supported". Each gets the channel and returns the object or
// an Info.
struct ChannelProtocolFactories {
  ObjectOrInfo (*createX75)(PhysicalLayer* channel, uint16_t dataLength) = nullptr;
  ObjectOrInfo (*b2Trans)(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength,
                          bool variant) = nullptr;
  ObjectOrInfo (*createLapdLink)(PhysicalLayer* channel, uint16_t window, uint16_t dataLength, uint16_t modulo,
                                 uint16_t address, uint16_t sapiOctet, uint32_t ntMode) = nullptr;
  ObjectOrInfo (*bDispatchTransparent)(PhysicalLayer* channel, uint16_t dte, uint16_t blocks,
                                       uint16_t dataLength) = nullptr;
  ObjectOrInfo (*bDispatchT70)(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) = nullptr;
  ObjectOrInfo (*createIsoDispatch)(PhysicalLayer* channel, uint16_t dte, uint16_t blocks,
                                    uint16_t dataLength) = nullptr;
  ObjectOrInfo (*bDispatchFax)(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) = nullptr;
};
ChannelProtocolFactories& ProtocolFactories();

// Where a MANUFACTURER_CONF built by a channel goes: the CAPI layer installs
// its Application::QueueMessage here. Without it the answer is traced only.
using ApplicationMessageSink = void (*)(Application* application, const uint8_t* message);
void SetApplicationMessageSink(ApplicationMessageSink sink);
ApplicationMessageSink GetApplicationMessageSink();

class PhysicalLayer : public LayerObject, public PacketPoolOwner {
 public:
  static constexpr uint16_t kDtmfRingSize = 128;
  static constexpr uint16_t kDtmfPause = 0xFFFF;

  // The subclass gives the trace record type and length limit of its
  // packets. The controller is not counted (see AddUser/DisableChannel).
  PhysicalLayer(const char* name, Controller* controller, uint16_t traceType, uint16_t traceLimit);
  ~PhysicalLayer() override;

  // ---- virtual operations, in slot order --------------------------------
  void MessageProc(Message* message) override;
  // ReportState, SetUser, IsConnected, Close: as LayerObject.
  virtual void Activate();
  virtual void Deactivate();
  virtual void StartTransmit();
  virtual void PostChannelEvent(uint16_t value);
  virtual void SetupB1(uint16_t buffers, uint16_t bufferSize, MsgTarget* user);
  virtual ObjectOrInfo CreateLayer2(uint16_t dte, uint16_t blocks, uint16_t dataLength);
  virtual ObjectOrInfo CreateLayer3(uint16_t dte, uint16_t blocks, uint16_t dataLength);
  virtual void ResetChannel();
  virtual void DisconnectSwitching();
  virtual void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user);
  virtual void DisableChannel();
  virtual void SetActive(uint16_t flag);
  virtual uint32_t ChannelFacility();
  virtual void Spare19(uint32_t on);
  virtual void ManufacturerReq(Application* application, const uint8_t* request);
  // Board transmit path (under DriverLock): the current packet is done; the
  // next one, or null.
  virtual Packet* NextTxPacket();
  // Board receive path (under DriverLock): one whole block or frame.
  virtual void ReceiveData(const uint8_t* data, uint16_t length, uint16_t status);
  virtual void GetChannelInfo(ChannelInfo* info);
  // The channel's part of a received frame that ReceiveData posted straight
  // to its user (see PostReceivedStraightTo): what the channel did when the
  // frame passed through its own queue, the packet's trace record, and on a
  // D channel the frame listeners. The user calls it on the driver task,
  // without DriverLock, as it takes the frame and before it acts on it.
  virtual void TakeReceived(Packet* packet);
  // A frame of the straight user (see SendFrom) goes into the transmit
  // queue at once, with all that its MSG_DATA_REQ would have done on
  // delivery. False when the channel cannot take it so now (the base never
  // can): the caller posts it. On the driver task, without DriverLock.
  virtual bool SendStraight(Packet* frame);

  // ---- binding ------------------------------------------------------------
  void SetController(Controller* controller) { controller_ = controller; }
  Controller* GetController() const { return controller_; }
  // The openers of the channel; each holds a reference on the channel.
  void AddUser(MsgTarget* user);
  void RemoveUser(MsgTarget* user);
  uint32_t Openers() const { return static_cast<uint32_t>(openers_.Count()); }

  // A user that does the channel's part itself (calls TakeReceived for each
  // frame) has the frames posted straight to it: one message per frame, not
  // one to the channel and one more from there. Asked before the user is
  // bound, so that no frame of its takes the longer way and is overtaken;
  // it lasts while that user is the bound one.
  void PostReceivedStraightTo(MsgTarget* user);

  // The straight user's requests and frames. A frame goes into the transmit
  // queue at once (SendStraight) while nothing the user or the channel
  // itself posted to the channel is still on its way; otherwise it is
  // posted behind that, so that it never overtakes a request or a frame.
  // Takes a fresh frame (no reference of its own) or one the caller holds.
  void SendFrom(MsgTarget* sender, Packet* frame);
  // MSG_CONNECT_REQ or MSG_DISCONNECT_REQ, posted and counted.
  void PostRequest(MsgTarget* sender, uint16_t code);
  // The same request by a call, for a user on the driver task: taken at
  // once (Activate, Deactivate, as its message's delivery takes it) while
  // nothing posted to the channel still waits in its queue, which it would
  // overtake; otherwise posted behind that, counted as PostRequest counts.
  // True when it was taken at once.
  bool Request(MsgTarget* sender, uint16_t code);
  // The straight user hears of its frames that went (sent or discarded) by
  // one MSG_DATA_CONF without a packet, whatever their number, and takes
  // their count here when it arrives: a confirmation per frame told it
  // nothing more than that.
  uint32_t TakeFinishedFrames();

  // ---- receive buffer pools (PacketPoolOwner) -----------------------------
  void* AllocBuffer(uint32_t size) override;
  // The buffer goes back to its pool; one a received packet had also lowers
  // the buffers in flight and drops the hold on the channel.
  void FreeBuffer(void* buffer) override;
  // Buffers currently in the pools (all sizes), for tests and diagnostics.
  uint32_t PooledBuffers() const;

  // ---- data handler exchange ----------------------------------------------
  void SetDataHandler(DataHandler* handler);
  DataHandler* GetDataHandler() const { return handler_; }
  // Received line bytes to the handler; `status` is the frame status of a
  // packet handler's block (0: the frame goes on).
  void ReadData(uint8_t* data, uint16_t length, uint16_t status = 0);
  void ReadData(LineBlock* block) { ReadData(block->data, block->length, block->status); }
  // Transmit bytes from the handler into `buffer` (at most `length`); 0
  // without a handler. `frameStatus`, when given, receives the block's
  // end-of-frame mark. When the handler gives fewer bytes than asked and
  // the fill flag is set, the rest is the idle octet and the whole block
  // counts as produced.
  uint16_t WriteData(uint8_t* buffer, uint16_t length, uint16_t* frameStatus = nullptr);
  // The board's descriptor forms: the block's length is its room on entry;
  // its status receives the end-of-frame mark.
  uint16_t WriteData(LineBlock* block) { return WriteDataN(block, block->length); }
  uint16_t WriteDataN(LineBlock* block, uint16_t length) {
    return block->length = WriteData(block->data, length, &block->status);
  }
  // The same two for a caller that holds DriverLock already (the sample
  // path of a block), so the lock is not entered again for each step.
  // `run`: the block holds one octet throughout, which the handler may take
  // as a run (DataHandler::ReadRun).
  void ReadDataHeld(uint8_t* data, uint16_t length, uint16_t status, bool run = false);
  uint16_t WriteDataHeld(uint8_t* buffer, uint16_t length, uint16_t* frameStatus);
  // The call that hands out the channel decides whether short transmit
  // blocks are filled, and with what (B channels: the line's silence).
  // Either changes what an idle channel sends: a channel its board leaves
  // out while idle is taken back to send it.
  void SetFill(bool on) {
    if (std::exchange(fill_, on) != on) Wake();
  }
  void SetIdleOctet(uint8_t octet) {
    if (std::exchange(idleOctet_, octet) != octet) Wake();
  }
  bool Fill() const { return fill_; }
  uint8_t IdleOctet() const { return idleOctet_; }
  void StopData();

  // The busy mark: the B2 protocol object that sits on the channel (counted;
  // null when none). A B2 creator finding one answers Info 0x2001.
  void SetUpperObject(RefObject* object) { RefPtr<RefObject>::Assign(upper_, object); }
  RefObject* UpperObject() const { return upper_; }

  // ---- sending -----------------------------------------------------------
  // Queues a packet for transmission without a MSG_DATA_CONF for it.
  void SendPacket(Packet* packet);
  void QueueDtmf(const char* digits, uint16_t length, uint16_t toneMs, uint16_t pauseMs);
  void SetToneSignal(uint16_t frequency1, uint16_t frequency2, int16_t level, const XString& cadence,
                     uint16_t playWhileConnected);
  void SetDtmfMute(uint16_t flag) { dtmfMute_ = flag; }
  void SetEchoCanceller(int32_t value);

  // ---- switching between channels (calls joined inside the driver) ------
  // Mixes `partner` as `mode` asks (see samples.h); without a partner the
  // mode is set alone.
  void ConnectSwitching(uint16_t mode, PhysicalLayer* partner);
  // Stops mixing `partner`; without partners left, normal operation.
  void DisconnectSwitchingPartner(PhysicalLayer* partner);

  // ---- detection and echo cancelling ---------------------------------------
  static void AddDtmfListener(PhysicalLayer* channel, ConnectionEvents* listener, uint16_t sensitivity);
  static void RemoveDtmfListener(PhysicalLayer* channel, ConnectionEvents* listener);
  void AddAec(ConnectionEvents* user, uint16_t mode, uint16_t tailMs, uint16_t extraMs);
  void RemoveAec(ConnectionEvents* user);
  EchoCanceller* GetEchoCanceller() const { return aec_; }

  // The B3 dispatcher built over this channel, not counted: the dispatcher
  // sets it when built and clears it when its PLCI leaves or it goes.
  BDispatchBase* B3Dispatcher() const { return b3Dispatcher_; }
  void SetB3Dispatcher(BDispatchBase* dispatcher) { b3Dispatcher_ = dispatcher; }

  // ---- state for the boards and the sample path --------------------------
  uint16_t Active() const { return active_; }
  uint16_t Connected() const { return connected_; }
  uint16_t BuffersInFlight() const { return buffersInFlight_; }
  uint16_t MaxBuffersInFlight() const { return maxBuffersInFlight_; }
  uint16_t BufferSize() const { return bufferSize_; }
  uint32_t BytesSent() const { return bytesSent_; }
  uint32_t BytesReceived() const { return bytesReceived_; }
  uint16_t SampleIndex() const { return sampleIndex_; }
  uint16_t SwitchingMode() const { return switchingMode_; }
  uint16_t OwnDelay() const { return ownDelay_; }
  void SetOwnDelay(uint16_t samples) { ownDelay_ = samples; }
  uint32_t DroppedFrames() const { return droppedFrames_; }
  Packet* CurrentTxPacket() const { return txCurrent_; }
  uint32_t QueuedTxPackets() const { return txQueue_.Count(); }
  uint16_t DtmfEntries() const { return static_cast<uint16_t>((dtmfWrite_ - dtmfRead_) & (kDtmfRingSize - 1)); }
  const XString& Cadence() const { return cadence_; }

  // ---- quiet channels (under DriverLock) ---------------------------------
  // A line driver that leaves a channel out of its blocks while it carries
  // nothing either way keeps a word of such channels and gives the channel
  // its bit (null: none). Whatever may make the channel carry something (a
  // handler, digits, tones, detection, echo canceller, level control,
  // switching) clears the bit at once, so the next block takes the channel
  // again.
  void WatchQuiet(uint64_t* word, uint64_t bit) {
    quietWord_ = word;
    quietBit_ = bit;
  }

 protected:
  // The sample processing (switching, tones, detection, level control)
  // works on the channel's state directly.
  friend class SamplePath;

  // Posts MSG_CONNECT_IND / MSG_DISCONNECT_IND to the bound user.
  void IndicateConnect();
  void IndicateDisconnect(int32_t reason = 0);
  // Binds `user` for the channel's first user (taking the controller
  // reference), stores the receive limits and clears the overrun mark.
  void BindUser(MsgTarget* user, uint16_t buffers, uint16_t bufferSize);
  // The user goes: handler dropped, Deactivate, the user's Close, the
  // controller reference dropped.
  void UnbindUser();
  // The reference on the line held while a user is bound (idempotent).
  void HoldController();
  void ReleaseController();
  // Frees every pooled receive buffer and the pools (under DriverLock).
  void FreePools();
  // Finishes a transmitted (or dropped) packet: MSG_DATA_CONF unless the
  // sender asked for none, then the channel's reference goes.
  void FinishTxPacket(Packet* packet);
  // Empties the DTMF ring and the tone states (under DriverLock).
  void ClearToneState();
  // Under DriverLock: whether ClearToneState would change nothing.
  bool ToneStateClear() const;
  // Under DriverLock: whether the steps of DisconnectSwitching after the
  // unbinding would find nothing to undo: no handler, no frame or pooled
  // buffer, no switching, no tones or digits, no listeners or echo
  // canceller. Whatever a channel gains that DisconnectSwitching undoes
  // must be asked here too.
  bool NothingToDisconnect() const;
  // Under DriverLock: not switched with any channel (no partners, readers,
  // shared ring or mix buffers) and in normal operation.
  bool Unswitched() const {
    return partners_.IsEmpty() && readers_.IsEmpty() && !sharedRing_ && !mixBuffers_ &&
           switchingMode_ == kSwitchingNormal;
  }
  // The echo canceller's users hear of an event (on the driver task).
  void TellEchoUsers(uint16_t value);
  // Hook of the status record of B channels: the byte counters changed.
  virtual void UpdateByteCounters() {}
  // The channel may carry something from now on: its driver takes it again.
  void Wake() {
    if (quietWord_) *quietWord_ &= ~quietBit_;
  }
  // Tones, digits, detection, echo cancelling or level control were added.
  void SampleWorkAdded() {
    samplesFree_ = false;
    Wake();
  }

  // The bound user is LayerObject's user (not counted: it unbinds itself
  // before it goes).
  Controller* controller_;  // not counted; a reference is held while a user is bound
  bool holdsController_ = false;
  OrderedMap openers_;

  DataHandler* handler_ = nullptr;  // counted
  RefObject* upper_ = nullptr;      // counted
  BDispatchBase* b3Dispatcher_ = nullptr;
  bool fill_ = false;
  // What the fill flag completes a short block with; set where it is used.
  uint8_t idleOctet_ = 0xFF;
  // Under DriverLock: what the data handler was last found to do with an
  // idle block, kept until that side of it works again or another handler
  // comes. A line asks it of every idle channel on every block, and the
  // answer is a virtual call that cannot change while the handler does
  // nothing on that side (see DataHandler::OnlyAsksForPacket).
  static constexpr uint16_t kRunIgnored = 0x100;  // | the octet IgnoresRun said yes to
  mutable uint16_t rxVerdict_ = 0;
  bool txAwaitsPacket_ = false;  // OnlyAsksForPacket said yes
  void ForgetHandlerVerdicts() {
    rxVerdict_ = 0;
    txAwaitsPacket_ = false;
  }

  // transmit
  Queue txQueue_;
  Packet* txCurrent_ = nullptr;  // counted
  uint32_t bytesSent_ = 0;

  // receive
  uint16_t buffersInFlight_ = 0;
  uint16_t maxBuffersInFlight_ = 0;
  uint16_t bufferSize_ = 0;
  uint16_t overrunReported_ = 0;
  // The free buffers of one size, linked through their own first bytes.
  struct BufferPool;
  // Under DriverLock: the pool of `size`, or null.
  BufferPool* PoolOf(uint32_t size);
  // AllocBuffer for a caller that holds DriverLock already (the receive
  // path), so the lock is not entered again for each frame.
  void* AllocBufferLocked(uint32_t size);
  OrderedMap pools_;  // buffer size -> BufferPool* (heap-allocated)
  // The pool looked up last: a channel's buffers are nearly always of one
  // size, so most look-ups end here.
  BufferPool* lastPool_ = nullptr;
  uint32_t lastPoolSize_ = 0;
  uint32_t bytesReceived_ = 0;
  uint32_t droppedFrames_ = 0;
  // Under DriverLock: the user that takes received frames straight (not
  // counted; compared with the bound user only).
  MsgTarget* straightUser_ = nullptr;
  // Under DriverLock: requests and frames of the straight user or the
  // channel itself posted to the channel and not yet taken. While any is on
  // its way, frames are posted behind it.
  uint32_t postsOnTheirWay_ = 0;
  // Under DriverLock: the straight user's frames that went since it last
  // took their count, and whether the report of them is queued.
  uint32_t finishedFrames_ = 0;
  bool finishReportQueued_ = false;
  // Posts a MSG_DATA_REQ of the channel itself, counted as SendFrom counts.
  void PostOwnFrame(Packet* frame);
  // Posts `code` (with `packet` when not null) from `sender` to the channel,
  // counted when CountsPostsOf(sender); a post that fails is counted off.
  void PostCounted(MsgTarget* sender, uint16_t code, Packet* packet);
  // Under DriverLock: whether posts of `sender` to the channel are counted
  // (the straight user's and the channel's own).
  bool CountsPostsOf(const MsgTarget* sender) const;
  // Under DriverLock: whether `message` is one of the counted posts.
  bool IsCountedPost(const Message* message) const;
  // A request taken: counted off when it was counted.
  void TookPost(const Message* message);
  // What a request does, posted or called.
  void TakeRequest(uint16_t code);
  // Under DriverLock: queues a frame as MSG_DATA_REQ does; true when the
  // transmitter is to be started.
  bool QueueFrameLocked(Packet* frame);
  // The frame as its MSG_DATA_REQ's delivery traces it.
  void TraceSent(Packet* frame);

  uint16_t active_ = 0;
  uint16_t connected_ = 0;
  int32_t stopDataGuard_ = 0;  // interlocked

  uint16_t sampleIndex_ = kNoSampleIndex;
  // Set while the samples were last found without tones, digits, detection,
  // echo cancelling or level control (see BChannel::PlainPathUntraced);
  // whatever adds one of them clears it, so that a line driver need not ask
  // for each of them on every block.
  bool samplesFree_ = false;
  // The driver's word of quiet channels and this channel's bit in it.
  uint64_t* quietWord_ = nullptr;
  uint64_t quietBit_ = 0;

  // send tones
  DualToneGenerator toneGenerator_;
  struct DtmfEntry {
    uint16_t digit;  // index in "123A456B789C*0#D", or kDtmfPause
    uint16_t samples;
  };
  DtmfEntry dtmfRing_[kDtmfRingSize] = {};
  uint16_t dtmfWrite_ = 0;
  uint16_t dtmfRead_ = 0;
  uint16_t dtmfState_ = 0;  // 0 next entry, 1 tone, 2 pause
  uint32_t dtmfRemaining_ = 0;
  XString cadence_;
  uint16_t cadenceState_ = 0;
  uint16_t cadencePosition_ = 0;
  uint32_t cadenceRemaining_ = 0;
  uint16_t playWhileConnected_ = 0;

  // receive detection
  uint16_t dtmfMute_ = 0;
  uint16_t detectorSensitivity_ = 0;
  OrderedMap dtmfListeners_;

  // echo canceller
  EchoCanceller* aec_ = nullptr;
  OrderedMap aecUsers_;
  uint16_t ownDelay_ = 0;

  // receive level control
  uint16_t levelControl_ = 0;
  ReceiveLevelControl level_;

  // switching (sample processing)
  uint16_t switchingMode_ = kSwitchingNormal;
  OrderedMap partners_;                // partner -> SwitchingPartner: the rings read here
  SharedRing* sharedRing_ = nullptr;  // while readers_ is not empty
  OrderedMap readers_;                 // the channels that read sharedRing_
  MixBuffers* mixBuffers_ = nullptr;   // while the mode is not normal
};

// Keeps an object alive across a call that may drop its last reference. An
// object that nobody counts (one embedded in its owner) is left alone:
// counting it here would destroy it when the hold ends.
class KeepAlive {
 public:
  explicit KeepAlive(RefObject* object) : object_(object && object->RefCount() > 0 ? object : nullptr) {
    if (object_) object_->AddRef();
  }
  ~KeepAlive() {
    if (object_) object_->Release();
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  bool Holds() const { return object_ != nullptr; }

 private:
  RefObject* object_;
};

// The first DTMF characters in ring order: index i of a digit entry.
inline constexpr char kDtmfKeypad[] = "123A456B789C*0#D";

// Removes `user` from the channel's DTMF listeners and echo-canceller users
// (the canceller goes with its last user). A null channel does nothing.
void RemoveFromMixers(ConnectionEvents* user, PhysicalLayer* channel);
// Fills the status record of a B channel (other channels keep nothing).
void SetTraceAddresses(PhysicalLayer* channel, uint32_t flags, const XString& local, const XString& remote,
                       uint32_t value, const XString& third);
void CallDisableChannel(PhysicalLayer* channel);

// The line option V110Timeout (1-10, default 10) of the channel's line.
uint16_t LineV110Timeout(const PhysicalLayer* channel);

}  // namespace morvane
