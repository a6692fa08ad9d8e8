// The B3 link bases and FacDescriptor: two small families that the
// signalling and the CAPI layer share.
//
// A B3 dispatcher is the layer-3 end of a B channel: between the NCCIs above
// and the B2 protocol object of the channel below. BDispatchBase binds it to
// its B2 link, its channel and the PLCI that owns the connection; BDispatch
// adds the link state machine and one current B3 call reference; BCallRef is
// one B3 connection as the NCCI sees it. The B3 protocols (transparent, T.70,
// fax, ISO 8208) derive from them.
//
// A FacDescriptor is one pending supplementary-service invocation, result
// or indication: the facility selector and function, the object whose
// message map receives the outcome, and the creator's values. Completing it
// dispatches an event to that map and drops one reference.
//
// Everything runs serialised on WorkerThread or in a request handler that
// holds the driver task; counted references are exchanged under DriverLock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/core/msg.h"
#include "morvane/core/msgmap.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/refobj.h"
#include "morvane/signalling/callref.h"

namespace morvane {

class BCallRef;
class Controller;
class Packet;
class PLCI;

// A link that takes its dispatcher's connect and disconnect requests
// (MSG_CONNECT_REQ, MSG_DISCONNECT_REQ) by a call instead of a post; it
// decides itself when a request must still wait behind its queue.
class StraightRequestLink {
 public:
  virtual void Request(MsgTarget* sender, uint16_t code) = 0;

 protected:
  ~StraightRequestLink() = default;
};

// The B3 dispatcher of a channel (the channel's B3-dispatcher field): set
// while a dispatcher is built over the channel and cleared when its PLCI
// leaves or it goes. Not counted.
class BDispatchBase;
BDispatchBase* ChannelB3Dispatcher(const PhysicalLayer* channel);

class BDispatchBase : public MsgTarget {
 public:
  // The dispatcher becomes the link's user and the channel's B3 dispatcher.
  BDispatchBase(const char* name, LayerObject* link, PhysicalLayer* channel);
  ~BDispatchBase() override;

  // An outgoing B3 connection: the new call reference, or a CAPI Info. The
  // base has none (null).
  virtual ObjectOrInfo CreateCallRef();

  // The PLCI that owns the connection. Attaching takes a reference on the
  // PLCI and one on the dispatcher; detaching the bound PLCI drops both and
  // clears the channel's B3 dispatcher.
  void AttachPLCI(PLCI* plci);
  void DetachPLCI(PLCI* plci);

  PLCI* BoundPlci() const { return plci_; }
  LayerObject* Link() const { return link_.get(); }
  PhysicalLayer* Channel() const { return channel_; }
  int32_t State() const { return state_; }

 protected:
  int32_t state_ = 0;

 private:
  void SetPlci(PLCI* plci);
  void LeaveChannel();

  PLCI* plci_ = nullptr;  // counted
  RefPtr<LayerObject> link_;
  PhysicalLayer* channel_;  // not counted: the channel's field points back
};

class BDispatch : public BDispatchBase {
 public:
  enum LinkState : int32_t {
    kIdle = 0,
    kEstablishing = 1,  // MSG_CONNECT_REQ sent
    kUp = 2,
    kReleasing = 3,     // MSG_DISCONNECT_REQ sent
    kReestablish = 4,   // releasing, established again afterwards
  };

  BDispatch(const char* name, LayerObject* link, PhysicalLayer* channel);
  ~BDispatch() override;

  // The link's messages, passed on to the current call reference.
  void MessageProc(Message* message) override;
  // The link came up on the peer's initiative; the base does nothing.
  virtual void CreateIncomingCallRef(Message* message);

  // A link whose indications this dispatcher takes straight (see
  // TakeStraight) posts the rest through here, so that the dispatcher
  // knows whether any of them is still on its way.
  void PostFromLink(MsgTarget* link, uint16_t code, int32_t parameter, Packet* packet);
  // An indication (no packet) of that link, handled at once from the
  // link's own delivery, as its message would be. Only while nothing the
  // link posted is still queued here, which it would overtake, and not
  // while the dispatcher is handling one already; false: the link posts
  // it (PostFromLink). Only a dispatcher whose messages all come from its
  // link and are handled by BDispatch's MessageProc may be given such a
  // link.
  bool TakeStraight(MsgTarget* link, uint16_t code, int32_t parameter);
  // A link that takes this dispatcher's requests by a call instead of a
  // post; only the dispatcher's own link, for its whole life.
  template <class TakesRequests>
  void RequestStraightOf(TakesRequests* link) {
    const bool own = link && static_cast<LayerObject*>(link) == Link();
    straightLink_ = own ? static_cast<StraightRequestLink*>(link) : nullptr;
  }

  // The current call reference (counted; one at a time).
  void SetCallRef(BCallRef* call);
  void ClearCallRef();
  BCallRef* CurrentCallRef() const { return callRef_.get(); }

  // The requests of the current call reference towards the link.
  void ConnectReq();
  void DisconnectReq();
  void SendData(Packet* packet);

  // Offers an incoming B3 connection to the bound PLCI; without one the
  // offered call reference's reference is dropped.
  void OfferConnectB3(BCallRef* call, const XString& ncpi);

 protected:
  // For the protocols whose link carries one B3 connection at a time
  // (transparent, T.70): CONNECT_B3_REQ makes the call reference, refused
  // while one is current, and a link that comes up unasked offers one.
  template <class Call>
  ObjectOrInfo CreateOnlyCallRef() {
    if (CurrentCallRef()) return kInfoOneConnectionPerLink;
    auto* call = new (MORVANE_HERE) Call(this, 0);
    return call ? AsResult(call) : ObjectOrInfo{INFO_OS_RESOURCE_ERROR};
  }
  template <class Call>
  void OfferOnlyCallRef() {
    auto* call = new (MORVANE_HERE) Call(this, MSG_CONNECT_IND);
    if (call) OfferConnectB3(call, XString());
  }

 private:
  static constexpr uint16_t kInfoOneConnectionPerLink = 0x2004;

  void HandleLinkEvent(Message* message);
  // From the link's delivery: the current call reference takes the event
  // at once when it can, else it is posted.
  void TellCallRef(uint16_t code, int32_t parameter);
  // MSG_CONNECT_REQ or MSG_DISCONNECT_REQ to the link.
  void RequestOfLink(uint16_t code);

  RefPtr<BCallRef> callRef_;
  // Posted by the link through PostFromLink and not yet delivered.
  uint32_t linkPostsOnTheirWay_ = 0;
  bool handling_ = false;
  StraightRequestLink* straightLink_ = nullptr;  // the link, when it takes requests by a call
};

// CAPI Info of the base ResetB3Req: no reset procedure in this B3 protocol.
inline constexpr uint16_t kInfoB3NotSupportedForRequest = 0x300D;

class BCallRef : public MsgTarget {
 public:
  BCallRef(const char* name, int32_t b3Protocol);
  ~BCallRef() override;

  // Requests of the NCCI; NCPIs are CAPI structs (null: empty). Results
  // carry the CAPI Info in the low 16 bits; the base answers 0.
  virtual uint32_t ConnectB3Req(const uint8_t* ncpi);
  virtual uint32_t DisconnectB3Req(const uint8_t* ncpi);
  virtual uint32_t ConnectB3Accept(const uint8_t* ncpi);
  virtual uint32_t ConnectB3Reject(const uint8_t* ncpi);
  virtual uint32_t DataB3Req(Packet* packet);
  // The base answers kInfoB3NotSupportedForRequest.
  virtual uint32_t ResetB3Req(const uint8_t* ncpi);
  // The NCPI to report into `buffer` (of `size` bytes); the base copies the
  // given struct unchanged and answers `value`. A struct that does not fit
  // the buffer is reported empty.
  virtual uint32_t GetNcpi(uint16_t value, uint8_t* buffer, size_t size, const uint8_t* ncpi);

  // The NCCI (counted), set by the derived protocols.
  void SetNcci(RefObject* ncci) { ncci_ = ncci; }
  RefObject* Ncci() const { return ncci_.get(); }
  int32_t B3Protocol() const { return b3Protocol_; }

  // Every message for the call reference (from its dispatcher or from
  // itself) is posted through here, so that it knows whether any is still
  // on its way.
  void Post(MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet = nullptr);
  // A link event (no packet) from its dispatcher's delivery, taken at once
  // as its message would be: only while nothing posted to the call
  // reference is still queued, which it would overtake. False: not taken,
  // the dispatcher posts it. The base never takes one.
  virtual bool TakeLinkEvent(uint16_t code, int32_t parameter);

 protected:
  // A message posted through Post has arrived (its MessageProc tells).
  void TookPost() {
    if (postsOnTheirWay_ != 0) --postsOnTheirWay_;
  }
  bool PostsOnTheirWay() const { return postsOnTheirWay_ != 0; }

 private:
  RefPtr<RefObject> ncci_;
  int32_t b3Protocol_;
  uint32_t postsOnTheirWay_ = 0;
};

// ---------------------------------------------------------------------------
// FacDescriptor

class FacDescriptor : public RefObject {
 public:
  // Every descriptor starts with one reference, the creator's.
  FacDescriptor(uint16_t selector, uint16_t function, uintptr_t request, uint16_t valueA, uint16_t valueB);
  // With an owner (counted) whose message map receives the outcome. Null
  // when memory runs out.
  static FacDescriptor* CreateOwned(uint16_t selector, uint16_t function, uintptr_t request, MessageMapBase* owner);
  // A new descriptor with the selector, function, request, values and owner
  // of `other`, whose reference the caller hands over (it is released, also
  // when memory runs out and null is answered).
  static FacDescriptor* Copy(FacDescriptor* other);

  // The outcome to the owner's message map (key selector | 0x4000, sub-key
  // the function), then the completion's reference is dropped.
  virtual void Complete(Controller* controller, uint32_t value, std::span<const uint8_t> data);

  // Supervision of a registered invocation: it waits until `now + ms`.
  void StartSupervision(uint32_t now, uint32_t ms);
  // False while it still waits (then `remaining` is the time left); true
  // once its deadline has passed. A descriptor that was never registered
  // never expires.
  bool Expired(uint32_t now, uint32_t* remaining = nullptr) const;

  MessageMapBase* Owner() const { return owner_.get(); }
  uint16_t Selector() const { return selector_; }
  uint16_t Function() const { return function_; }
  uint32_t Deadline() const { return deadline_; }
  uintptr_t Request() const { return request_; }
  uint16_t ValueA() const { return valueA_; }
  uint16_t ValueB() const { return valueB_; }

  // The key of the event the owner's map receives.
  static constexpr uint16_t kEventFlag = 0x4000;

 protected:
  ~FacDescriptor() override;

 private:
  RefPtr<MessageMapBase> owner_;
  uint16_t selector_;
  uint16_t function_;
  uint32_t deadline_ = 0;
  uintptr_t request_;
  uint16_t valueB_;
  uint16_t valueA_;
};

}  // namespace morvane
