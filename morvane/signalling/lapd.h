// LAPD, layer 2 of every ISDN line (Q.921).
//
// DispatchLAPD serves one channel that carries LAPD, normally a line's D
// channel. It opens the channel, brings layer 1 up and down for its data
// links, keeps frames back while layer 1 comes up, sends every frame to the
// channel, hands each received frame to the links it addresses (by SAPI and
// TEI), and runs the TEI management entity (SAPI 63): the user side answers
// the network for its links, the network side (a line in NT mode) assigns,
// checks and removes TEIs.
//
// CallRefLAPD is one data link (a TEI and a SAPI) with the multiple-frame
// state machine of lapd_machine.h, the send window, T200, T203, the TEI
// timer and the user side of TEI assignment. Its user is a layer-3
// dispatcher; the two talk only by messages:
//   down  MSG_CONNECT_REQ, MSG_DISCONNECT_REQ, MSG_DATA_REQ (a packet)
//   up    MSG_CONNECT_IND (0: established), MSG_DISCONNECT_IND (0 normal,
//         0x3301 layer 1, 0x3302 layer 2 failed), MSG_DATA_IND (a packet
//         sharing the received frame's bytes), MSG_DATA_CONF (each packet of
//         the send path once it is acknowledged or discarded; discarded ones
//         carry kPacketDiscarded)
//
// A user that registers as a StraightLinkUser takes the frames and the
// confirmations by a call instead, whenever none of the link's messages to
// it is still untaken: the order of everything the link tells it stays that
// of the messages.
//
// Everything here runs on the driver task: message delivery, timer expiries
// and the receive path are serialised there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/lapd_frames.h"
#include "morvane/signalling/lapd_machine.h"

namespace morvane {

class CallRefLAPD;
class DispatchLAPD;

// Reasons of MSG_DISCONNECT_IND.
inline constexpr int32_t kReasonLayer1 = 0x3301;
inline constexpr int32_t kReasonLayer2 = 0x3302;
// CAPI Info of a TEI that a data link of the channel uses already.
inline constexpr uint16_t kInfoTeiInUse = 0x2003;

// Message codes of the link's own timers.
inline constexpr uint16_t kMsgT200 = 26;
inline constexpr uint16_t kMsgTeiTimer = 27;
inline constexpr uint16_t kMsgT203 = 28;

// ---------------------------------------------------------------------------
// Creation and lookup

// The channel's dispatcher, created with the given side when there is none
// (a new one has no reference of its own yet: the caller takes the first).
// A channel of a line takes its side from the line's NTMode, whatever the
// caller says, so that a layer-3 object that asks first cannot turn a
// terminal's line into a network. Null without a channel or memory.
DispatchLAPD* GetDispatchLAPD(PhysicalLayer* channel, int32_t network);
// The channel's dispatcher, or null.
DispatchLAPD* FindDispatchLAPD(const PhysicalLayer* channel);

// A data link on the channel: found or made by the dispatcher (see
// DispatchLAPD::FindOrCreateLink), or a CAPI Info (below 0x10000), or 0 when
// memory ran out. The two values after k are not used. The TEI octet is
// preset when its EA bit is set, else 0 asks for automatic assignment.
ObjectOrInfo CreateLapdLink(PhysicalLayer* channel, uint16_t k, uint16_t unused1, uint16_t unused2, uint8_t teiOctet,
                            uint16_t sapiOctet, uint32_t network, uint16_t releaseMode);
// The first link of the channel with this TEI octet; for 0, the first link
// with an automatic TEI. Null when there is none.
LayerObject* FindLapdLink(PhysicalLayer* channel, uint8_t teiOctet);

// Installs CreateLapdLink and FindLapdLink as the creators the lines and
// channels call (LineSignalling, ChannelProtocolFactories), and the
// dispatcher lookup of the call-reference tables (CallRefTableLapd). Part of
// the driver's start-up.
void InstallLapd();

// How a link reports its TEI state to a call: CallRef::InfoInd (coding
// ETSI, info-mask bit 14) with a CAPI struct's contents: the TEI as one byte
// (info 0x4004), or the link's 32-bit id while it has none (0x4003). A sink,
// when one is installed, receives the report in place of the call.
inline constexpr int16_t kTeiInfoMaskBit = 14;
inline constexpr int32_t kInfoTeiPending = 0x4003;
inline constexpr int32_t kInfoTeiAssigned = 0x4004;
using TeiReportSink = void (*)(MsgTarget* call, int32_t infoNumber, const XString& contents);
void SetTeiReportSink(TeiReportSink sink);

// A random 16-bit reference number for identity requests.
uint16_t DrawTeiReference();

// ---------------------------------------------------------------------------

class DispatchLAPD : public LayerObject {
 public:
  enum ChannelState : uint16_t {
    kInactive = 0,
    kActivating = 1,    // MSG_CONNECT_REQ sent to the channel
    kActive = 2,
    kDeactivating = 3,  // MSG_DISCONNECT_REQ sent
    kClosed = 4,        // being destroyed
  };
  static constexpr uint32_t kTeiCheckMs = 1000;
  static constexpr uint32_t kIdleReleaseMs = 10000;
  // The channel's buffers for LAPD frames.
  static constexpr uint16_t kBuffers = 16;
  static constexpr uint16_t kBufferSize = 384;

  DispatchLAPD(PhysicalLayer* channel, int32_t network);
  ~DispatchLAPD() override;
  // Opens the channel with the dispatcher as its user (GetDispatchLAPD does
  // this for a new dispatcher).
  void Open();

  // ---- virtual operations (LayerObject's, then its own) --------------------
  void MessageProc(Message* message) override;
  // Releases every layer-3 user of a TEI and closes the channel.
  void Close() override;
  // A received frame, as a message brings it: the message's reference is
  // the one counted, so a frame nothing else holds may go up as it is.
  virtual void ReceiveFrame(Packet* frame);
  // A link took a message the dispatcher posted it (see PostToLink).
  void LinkTookPost();

  // ---- objects told of layer-1 loss (MSG_DISCONNECT_IND 0x3301) -------------
  void AddUser(MsgTarget* user);
  void RemoveUser(MsgTarget* user);

  // ---- the links' side ---------------------------------------------------------
  // Every frame of every link and of TEI management goes this way. Takes a
  // fresh packet (no reference of its own) or one the caller holds.
  void SendFrame(Packet* frame);
  void AttachLink(CallRefLAPD* link);
  void DetachLink(CallRefLAPD* link);
  ObjectOrInfo FindOrCreateLink(uint16_t k, uint8_t teiOctet, uint8_t sapiOctet, uint8_t releaseMode);
  CallRefLAPD* FindLink(uint8_t teiOctet) const;
  void SendTeiRequest(CallRefLAPD* link);
  void SendTeiVerify(CallRefLAPD* link);
  void SendTeiCheckResponse(CallRefLAPD* link);
  // The TEI map: TEI octet -> the layer-3 user of the link that holds it.
  void SetTeiUser(uint8_t teiOctet, MsgTarget* user);
  void RemoveTeiUser(uint8_t teiOctet);
  // A link that goes leaves the maps (from its destructor); frames held
  // only for its posts go up at once.
  void ForgetLink(CallRefLAPD* link);

  // ---- network side TEI management -------------------------------------------
  // The lowest free automatic TEI (64-126) as an octet, marked used; 0xFF
  // when none is free.
  uint8_t AllocateTei();
  // A TEI a terminal holds: marked used, and layer 3 of the TEI asked for
  // (the line creates it with its data link); with `notify` that link hears
  // that layer 1 is up, so that it establishes itself.
  void RegisterTei(uint8_t teiOctet, bool notify);
  // Asks the terminals which of them hold the TEI (0xFF: every TEI), twice
  // when some stay silent; silence frees a TEI, two answers remove it.
  void StartTeiCheck(uint8_t teiOctet);

  // ---- state -------------------------------------------------------------------
  PhysicalLayer* Channel() const { return channel_.get(); }
  Controller* LineController() const { return channel_ ? channel_->GetController() : nullptr; }
  bool NetworkSide() const { return network_ != 0; }
  uint16_t State() const { return channelState_; }
  uint16_t FramesInFlight() const { return framesInFlight_; }
  uint32_t WaitingFrames() const { return waiting_.Count(); }
  // Received frames held back behind messages posted to links.
  uint32_t HeldFrames() const { return held_.Count(); }
  int32_t LinkCount() const { return links_.Count(); }
  int32_t AttachedLinks() const { return attached_.Count(); }
  bool TeiInUse(uint8_t teiOctet) const;
  MsgTarget* TeiUser(uint8_t teiOctet) const { return static_cast<MsgTarget*>(teiMap_.Find(teiOctet)); }
  bool TeiCheckRunning() const { return checkTable_ != nullptr; }
  bool IdleTimerRunning() const { return idleTimer_.Pending(); }

 private:
  void OnConnected();
  void OnDisconnected(int32_t reason);
  void OnDataConf(const Message* message);
  void Post(uint16_t code);
  void PostToLink(CallRefLAPD* link, uint16_t code, int32_t parameter);
  void ReceiveInOrder(Packet* frame);
  void ReceiveHeldFrames();
  void PostToChannel(Packet* frame);
  void IdleCheck();
  static void OnIdleTimer(void* self);
  static void OnTeiCheckTimer(void* self);
  void OnTeiCheckTimeout();
  void DropWaitingFrames();

  void ReceiveTeiManagement(const uint8_t* frame, size_t length);
  void AnswerIdentityRequest(uint16_t ri, uint8_t ai);
  void SendTeiFrame(uint8_t octet0, uint16_t ri, uint8_t type, uint8_t ai);
  void MarkTei(uint8_t teiOctet, bool used);
  bool TeiMarked(uint8_t teiOctet) const;
  void ClearTeiMap();

  // Runs `run` on the links `pick` chooses, in map order. Each link is held
  // while it runs, so links may come and go meanwhile.
  template <typename Pick, typename Run>
  void ForLinks(Pick pick, Run run);

  uint16_t framesInFlight_ = 0;
  uint16_t channelState_ = kInactive;
  RefPtr<PhysicalLayer> channel_;
  Queue waiting_;       // counted frames waiting for layer 1
  // A received frame comes straight from the channel, no later than the
  // message that brought the news it follows (layer 1 came up, say). What
  // the dispatcher posted its links on that news must reach them before
  // the frame does: frames wait here (counted) while any such post is
  // still on its way.
  Queue held_;
  uint32_t linkPosts_ = 0;  // posts to links not yet taken
  bool receivingHeld_ = false;  // ReceiveHeldFrames runs
  OrderedMap users_;    // not counted
  OrderedMap links_;    // every link, not counted (a link leaves in its destructor)
  OrderedMap attached_; // links that need layer 1 now, not counted
  OrderedMap teiMap_;   // TEI octet -> layer-3 user, counted
  uint16_t teiBitmap_[8] = {};     // bit n: TEI n in use (network side)
  uint8_t* checkTable_ = nullptr;  // 128 bytes while a TEI check runs
  uint8_t checkAi_ = 0;
  CallbackTimer checkTimer_;
  CallbackTimer idleTimer_;  // every frame sent stops it; it seldom runs
  uint16_t checkPass_ = 0;
  int32_t network_ = 0;
  bool closing_ = false;
};

// ---------------------------------------------------------------------------

// A protocol timer whose expiry arrives as a message. A message already
// queued when the timer is stopped or started again is stale and is
// recognised as such.
//
// Most protocol timers of a call never run: the timer itself is built at
// the first start, and until then its storage keeps the setting. A call
// thus neither constructs, sets (a hold of DriverLock each) nor destroys
// the timers it does not use, and the link timer is no larger than before.
class LinkTimer {
 public:
  LinkTimer() : setting_{} {}
  ~LinkTimer() {
    if (built_) std::destroy_at(&timer_);
  }
  LinkTimer(const LinkTimer&) = delete;
  LinkTimer& operator=(const LinkTimer&) = delete;

  // Once the timer is built a new setting goes to it at once (a pending
  // timer keeps its due time, its expiry posts the new code).
  void Set(uint32_t ms, MsgTarget* owner, uint16_t code) {
    if (built_) {
      timer_.Set(ms, owner, code);
      return;
    }
    setting_ = {owner, ms, code};
  }
  // Starts unless it runs.
  void Start();
  void Restart();
  // Most stops find the timer idle (the calls stop every timer of theirs at
  // once): the timer's stop is a test in line then.
  void Stop() {
    armed_ = false;
    if (built_) timer_.Stop();
  }
  bool Running() const { return armed_; }
  // An expiry message arrived: true when it is the current one.
  bool TakeExpiry();

 private:
  struct Setting {
    MsgTarget* owner;
    uint32_t ms;
    uint16_t code;
  };
  TimerEvent& Built();

  union {
    TimerEvent timer_;  // once built_
    Setting setting_;   // until then
  };
  bool built_ = false;
  bool armed_ = false;  // started, and its expiry not yet taken or stopped
};

// What an event carries into the state machine.
struct LinkEvent {
  int32_t parameter = 0;
  Packet* frame = nullptr;  // the received frame, or null
  // The frame's octets as received: the frame's own view may be narrowed
  // to its information while the event still runs (see Indicate).
  uint8_t* bytes = nullptr;
  uint16_t length = 0;
  // The frame came in a message and is held by nothing else: its view may
  // be narrowed instead of a sub-packet made for its information.
  bool narrowable = false;
};

// A layer-3 user that takes the link's MSG_DATA_IND and MSG_DATA_CONF by a
// call while none of the link's messages to it is untaken. It counts off
// each message of the link's as it has taken it (CallRefLAPD::TookPost):
// until then the link posts all it has for the user, so nothing the user
// hears overtakes an indication still queued for it.
class StraightLinkUser {
 public:
  // MSG_DATA_IND or MSG_DATA_CONF with its packet, not posted: act on it as
  // on the message's delivery. The link holds itself and the packet
  // meanwhile.
  virtual void TakeStraight(uint16_t code, Packet* packet) = 0;

 protected:
  ~StraightLinkUser() = default;
};

class CallRefLAPD : public LayerObject, public LineStatusCall {
 public:
  enum ReleaseMode : uint8_t {
    kReleaseToUnassigned = 0,  // the next establishment starts with the TEI procedure
    kReleaseKeepTei = 1,
    kReleaseReestablish = 2,   // a DISC is answered and the link established again
  };
  static constexpr uint32_t kT200Ms = 1000;
  static constexpr uint32_t kTeiTimerMs = 5000;
  static constexpr uint32_t kT203Ms = 10000;
  static constexpr uint16_t kN200 = 3;

  // The TEI octet is preset when its EA bit is set, else assigned by the TEI
  // procedure.
  CallRefLAPD(DispatchLAPD* dispatcher, uint16_t k, uint8_t teiOctet, uint8_t releaseMode);
  ~CallRefLAPD() override;

  // ---- virtual operations ---------------------------------------------------
  void MessageProc(Message* message) override;
  void OnPacketReleased(Packet* packet) override;
  // Reports the TEI state to a call (see TeiReportSink).
  void ReportState(MsgTarget* call) override;
  void SetUser(MsgTarget* user) override;
  // The number of SABMEs received (up to 255).
  uint32_t IsConnected() override;
  // Line status bytes while the link is up: its state and its TEI.
  uint8_t LineStatusByte(unsigned index) const override;

  // The data-link state machine; the window step runs after every event.
  void OnEvent(uint32_t event, int32_t parameter, Packet* frame);
  // A frame the dispatcher received in a message, with its octets as received.
  void OnReceived(uint32_t event, Packet* frame, uint8_t* bytes, uint16_t length);
  // The dispatcher posted the link a message (see DispatchLAPD::PostToLink).
  void CountDispatcherPost(int32_t change) { dispatcherPosts_ += uint32_t(change); }
  // The link's user (`target`, the same object as `user`) takes frames and
  // confirmations straight from now on; the link forgets it when its user
  // changes. A user whose received packets are traced takes them by
  // message, where the drain traces them.
  void DeliverStraightTo(MsgTarget* target, StraightLinkUser* user);
  // The straight user took a message the link posted it.
  void TookPost(const MsgTarget* user) {
    if (user == straightTarget_ && userPosts_ != 0) --userPosts_;
  }
  uint32_t UserPosts() const { return userPosts_; }
  bool DeliversStraight() const { return straight_ != nullptr; }
  uint32_t DispatcherPosts() const { return dispatcherPosts_; }
  // The dispatcher reuses a link for a new user.
  void Reset(uint16_t k, uint8_t sapiOctet, uint8_t crCommand);
  void CountSabme();

  // ---- state, for the dispatcher and for diagnostics ------------------------------
  uint8_t State() const { return state_; }
  uint8_t TeiOctet() const { return tei_; }
  uint8_t PresetTeiOctet() const { return presetTei_; }
  bool HasTei() const { return tei_ != lapd::kNoTei; }
  bool AutomaticTei() const { return tei_ >= 0x80; }
  uint8_t SapiOctet() const { return sapi_; }
  uint8_t CrCommand() const { return cr_; }
  uint16_t Ri() const { return ri_; }
  uint16_t Vs() const { return vs_ >> 1; }
  uint16_t Va() const { return va_ >> 1; }
  uint16_t Vr() const { return vr_ >> 1; }
  uint16_t Rc() const { return rc_; }
  uint16_t Retries() const { return retries_; }
  uint16_t Window() const { return k2_ >> 1; }
  uint8_t Mode() const { return mode_; }
  uint32_t QueuedPackets() const { return sendQueue_.Count(); }
  uint32_t UnackedPackets() const { return unacked_.Count(); }
  bool T200Running() const { return t200_.Running(); }
  bool T203Running() const { return t203_.Running(); }
  bool TeiTimerRunning() const { return teiTimer_.Running(); }
  DispatchLAPD* Dispatcher() const { return dispatcher_.get(); }

  // N(R) against V(A)..V(S): 0 N(R) = V(S), 1 inside, 2 N(R) = V(A) < V(S),
  // 3 invalid. Doubled sequence numbers.
  unsigned CheckNr(uint8_t nr2) const;

 private:
  friend struct LapdTraits;

  // Action N of the table, as the engine calls it: its steps run in line,
  // each as the constant it is (RunConstantSteps); every frame runs a few.
  template <unsigned N>
  int Act(const LinkEvent& in) {
    const auto isEnd = [](LapdStep step) __attribute__((always_inline)) { return step == LapdStep::End; };
    const auto run = [&](LapdStep step) __attribute__((always_inline)) {
      RunStep(step, in);
      return 0;
    };
    return RunConstantSteps<kActionSteps, N>(isEnd, run);
  }

  unsigned GuardValue(LapdMachine::Guard guard, const LinkEvent& in) const;
  void RunStep(LapdStep step, const LinkEvent& in);

  void SendNextI();
  void ResendLastI();
  void SendU(bool command, uint8_t control);
  void SendS(bool command, uint8_t control, bool pf);
  void AcknowledgeTo(uint8_t nr2);
  void Rewind(uint8_t nr2);
  void DiscardQueues();
  void FlushUnacked();
  void Confirm(Packet* packet, bool discarded);
  void SetTei(uint8_t teiOctet);
  void RequestTei(bool repeat);
  void Run(uint32_t event, const LinkEvent& in);
  void Take(Message* message);
  void Indicate(const LinkEvent& in, uint16_t offset);
  void ReleaseTo(int32_t reason);
  void PostUp(uint16_t code, int32_t parameter);
  // A frame or confirmation for a straight user waits for the end of the
  // run while none of the link's posts to it is untaken (see lapd.cpp).
  // Most do: that test is made in line.
  void PostUp(uint16_t code, Packet* packet, bool counted) {
    if (straight_ && runDepth_ != 0 && userPosts_ == 0 && heldUpCount_ < kHeldUp) {
      heldUp_[heldUpCount_++] = {packet, code, counted};
      return;
    }
    PostPacketUp(code, packet, counted);
  }
  void PostPacketUp(uint16_t code, Packet* packet, bool counted);
  void PostCountedUp(uint16_t code, int32_t parameter, Packet* packet);
  void PostHeldUp();
  void DeliverHeldUp();
  // The next that waited, in order; the taker releases a counted packet.
  // Taking from an empty list starts it again at the front.
  struct HeldUp;
  bool TakeHeldUp(HeldUp* up);
  void ChangeStraightUser(MsgTarget* target, StraightLinkUser* user);
  void LineCall(bool up);
  bool RefuseOversized(Packet* packet);

  uint8_t vs_ = 0, va_ = 0, vr_ = 0;  // doubled: N << 1
  uint8_t state_ = 0;
  uint16_t rc_ = 0;
  uint16_t retries_ = 0;
  uint16_t ri_ = 0;
  uint16_t k2_ = 2;
  uint8_t tei_ = lapd::kNoTei;
  uint8_t sapi_ = lapd::kSapiCallControl;
  uint8_t presetTei_ = lapd::kNoTei;
  uint8_t sabmeCount_ = 0;
  uint8_t cr_ = 0;  // own command value of the C/R bit: 0 user side, 0x02 network side
  uint8_t mode_ = kReleaseToUnassigned;
  bool onLine_ = false;  // counted as a call of the line
  uint32_t dispatcherPosts_ = 0;  // the dispatcher's posts not yet taken
  // The straight user (see StraightLinkUser) and the link's posts to it not
  // yet taken.
  StraightLinkUser* straight_ = nullptr;
  MsgTarget* straightTarget_ = nullptr;
  uint32_t userPosts_ = 0;
  // Frames and confirmations for the straight user wait here while the
  // state machine runs (they go up once its step is over, in the order
  // they came); `runDepth_` counts the runs under way, `heldUpFirst_` is
  // the next one to go up.
  struct HeldUp {
    Packet* packet;
    uint16_t code;
    bool counted;  // else the run's caller holds the packet
  };
  static constexpr uint8_t kHeldUp = 4;
  HeldUp heldUp_[kHeldUp] = {};
  uint8_t heldUpFirst_ = 0;
  uint8_t heldUpCount_ = 0;
  uint8_t runDepth_ = 0;
  bool deliveringUp_ = false;
  LinkTimer t200_;
  LinkTimer teiTimer_;
  LinkTimer t203_;
  Queue sendQueue_;  // counted packets from layer 3 not yet sent
  Queue unacked_;    // counted packets sent as I frames, oldest first
  RefPtr<DispatchLAPD> dispatcher_;
};

}  // namespace morvane
