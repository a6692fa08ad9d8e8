// Dispatch: the layer-3 dispatcher of one layer-2 data link of a line.
//
// It owns the calls of its link by call-reference value, knows which
// applications listen on the line, sends layer-3 frames through the data
// link (establishing the link first and holding frames back until it is up),
// releases the link after it has been idle, offers incoming calls to the
// listening applications and carries the call-independent supplementary
// services of the CAPI layer. The protocols derive from it: they add the
// frame parser (OnFrame), the creation of outgoing calls and the encodings
// of the supplementary services.
//
// The data link is any LayerObject that answers the messages of the LAPD
// data link:
//   down  MSG_CONNECT_REQ (establish), MSG_DISCONNECT_REQ (release),
//         MSG_DATA_REQ (a frame)
//   up    MSG_CONNECT_IND, MSG_DISCONNECT_IND (parameter: the reason),
//         MSG_DATA_CONF (a frame was sent or dropped), MSG_DATA_IND (a frame)
// The line may also post MSG_DISCONNECT_REQ to ask for the link's release.
//
// Reference counting: the dispatcher holds a reference on itself while its
// link is not idle, one per registered call and one per listener; the calls
// and the line hold it too. The call map holds no reference on the calls:
// each call stays registered from its construction to its destruction.
//
// Everything runs on the driver task (messages, timers) or in a request
// handler that holds it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/callref.h"

namespace morvane {

class Application;
class Controller;
class FacDescriptor;
class Packet;

// The fields of the call-independent supplementary-service requests and
// answers of the CAPI layer, as Application20 takes them from the facility
// parameter. Numbers and subaddresses are struct contents.
struct DiversionArgs {
  uint16_t procedure = 0;
  uint16_t basicService = 0;
  XString servedUserNumber;
  XString forwardedToNumber;
  XString forwardedToSubaddress;
};

struct CcbsArgs {
  uint16_t recallMode = 0;
  uint16_t reference = 0;
  uint16_t eraseReason = 0;
  XString bc;
  XString hlc;
  XString llc;
  XString calledNumber;
  XString calledSubaddress;
  XString numberOfB;
  XString subaddressOfB;
};

struct MwiArgs {
  uint16_t basicService = 0;
  uint32_t numberOfMessages = 0xFFFFFFFF;
  uint16_t messageStatus = 0;
  uint16_t messageReference = 0;
  uint16_t invocationMode = 0;
  XString receivingUserNumber;
  XString controllingUserNumber;
  XString controllingUserProvidedNumber;
  XString time;
};

// A list parameter of an answer: the CAPI struct of structs as received.
struct FacilityList {
  XString entries;
};

class Dispatch : public Layer3Object {
 public:
  enum LinkState : uint16_t {
    kIdle = 0,
    kEstablishing = 1,  // MSG_CONNECT_REQ posted, frames wait
    kUp = 2,
    kReleasing = 3,     // MSG_DISCONNECT_REQ posted
  };
  // The idle timer: a line in the network role keeps its link longer.
  static constexpr uint32_t kIdleUserMs = 500;
  static constexpr uint32_t kIdleNetworkMs = 10000;

  // Binds itself to the link as its user; without a link the line creates
  // one for its TEIValue. A line that keeps layer 2 up (Layer2State above 1,
  // not in the network role or with LineType set) asks for the link at once.
  Dispatch(Controller* controller, LayerObject* link, const char* name);
  ~Dispatch() override;

  // ---- virtual operations ---------------------------------------------------------
  // The link's messages.
  void MessageProc(Message* message) override;
  // A received layer-3 frame; the base ignores it.
  virtual void OnFrame(Packet* frame);
  // The call object of an outgoing call, or null.
  virtual CallRef* CreateCallRef();
  // INFO_REQ to a controller: the elements go in a call-independent message.
  virtual uint32_t InfoReq(const XString& elements);

  // The call-independent supplementary services (selector 3 and the network
  // role's selector 0x83). Each takes over the caller's reference of the
  // request; the base releases it and answers kInfoSupplNotSupported.
  virtual uint32_t CfActivateReq(FacDescriptor* request, const DiversionArgs& args);
  virtual uint32_t CfDeactivateReq(FacDescriptor* request, const DiversionArgs& args);
  virtual uint32_t CfInterrogateParametersReq(FacDescriptor* request, const DiversionArgs& args);
  virtual uint32_t CfInterrogateNumbersReq(FacDescriptor* request);
  virtual uint32_t CcbsRequestReq(FacDescriptor* request, uint16_t callLinkageId);
  virtual uint32_t CcbsDeactivateReq(FacDescriptor* request, uint16_t ccbsReference);
  virtual uint32_t CcbsInterrogateReq(FacDescriptor* request, uint16_t ccbsReference, const XString& partyNumber);
  virtual uint32_t CcbsStatusResp(FacDescriptor* request, uint16_t freeOrBusy);
  virtual uint32_t MwiActivateReq(FacDescriptor* request, const MwiArgs& args);
  virtual uint32_t MwiDeactivateReq(FacDescriptor* request, const MwiArgs& args);
  virtual uint32_t CcnrRequestReq(FacDescriptor* request, uint16_t callLinkageId);
  virtual uint32_t CcnrInterrogateReq(FacDescriptor* request, uint16_t ccnrReference, const XString& partyNumber);
  virtual uint32_t NetworkResultResp(FacDescriptor* request, uint16_t value);
  virtual uint32_t CfInterrogateParametersResp(FacDescriptor* request, uint16_t value, const FacilityList& list);
  virtual uint32_t CfInterrogateNumbersResp(FacDescriptor* request, uint16_t value, const FacilityList& list);
  virtual uint32_t CfActivationNotifyReq(FacDescriptor* request, const DiversionArgs& args);
  virtual uint32_t CfDeactivationNotifyReq(FacDescriptor* request, const DiversionArgs& args);
  virtual uint32_t CcbsEraseCallLinkageIdReq(FacDescriptor* request, uint16_t callLinkageId);
  virtual uint32_t CcbsStatusReq(FacDescriptor* request, const CcbsArgs& args);
  virtual uint32_t CcbsRemoteUserFreeReq(FacDescriptor* request, const CcbsArgs& args);
  virtual uint32_t CcbsBFreeReq(FacDescriptor* request, const CcbsArgs& args);
  virtual uint32_t CcbsEraseReq(FacDescriptor* request, const CcbsArgs& args);
  virtual uint32_t CcbsStopAlertingReq(FacDescriptor* request, uint16_t ccbsReference);
  virtual uint32_t CcbsRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3);
  virtual uint32_t CcbsInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                                       const FacilityList& list);
  virtual uint32_t CcnrRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3);
  virtual uint32_t CcnrInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                                       const FacilityList& list);

  // ---- the calls' side ----------------------------------------------------------------
  // Sends a frame (a fresh packet, or one the caller holds) on the link,
  // establishing the link first; `front` queues it ahead of the frames
  // already waiting.
  void SendFrame(Packet* frame, bool front);
  // A call wants layer 2 up: when it is up the call hears MSG_CONNECT_IND at
  // once, else with the others when it comes up.
  void RequestLink(CallRef* call);
  // The link reports its TEI state to the call.
  void ReportTei(CallRef* call);
  // Registers the call under `value` (as the peer sends it), or under a new
  // value with the line's flag bit when `value` is -1. Answers the value, or
  // -1 when every value is in use or the value is taken already.
  int32_t AddCallRef(int32_t value, CallRef* call);
  // Unregisters the entry value ^ the flag bit (`value` as this side sends
  // it) when `call` is the one registered there (null: whichever is), and
  // restarts the idle timer.
  void RemoveCallRef(uint16_t value, CallRef* call = nullptr);
  // The listen records of the CAPI layer.
  void AddListener(Application* application);
  void RemoveListener(Application* application);
  void AddBusy();
  void ReleaseBusy();
  // Offers an incoming call to the listening applications; false when the
  // called number is a prefix of the line's range and more digits may come.
  bool OfferCall(CallRef* call, const uint8_t* elements, uint16_t length, ServiceRecord& service,
                 NumberRecord& numbers, CallParams& params);
  void OnIdleTimer();

  // ---- state ------------------------------------------------------------------------
  Controller* GetController() const { return controller_.get(); }
  LayerObject* Link() const { return link_.get(); }
  uint16_t GetLinkState() const { return linkState_; }
  uint16_t Busy() const { return busy_; }
  CallRef* FindCall(uint16_t key) const;
  int32_t CallCount() const { return calls_.Count(); }
  int32_t ListenerCount() const { return listeners_.Count(); }
  uint32_t QueuedFrames() const { return pending_.Count(); }
  bool IdleTimerRunning() const { return idleTimer_.Pending(); }
  // The line's call-reference flag mask F (0x81 or 0x8001) and flag bit.
  uint16_t FlagMask() const;
  uint16_t FlagBit() const { return static_cast<uint16_t>(FlagMask() & 0x8080); }
  // Whether the object is a living dispatcher (the FACILITY_RESP handlers
  // check a dispatcher a descriptor names before they use it).
  static bool IsLiving(const void* object);
  // A number no other dispatcher of this run had: with the address it names
  // this dispatcher even after another one has taken the address of one gone.
  uint32_t Serial() const { return serial_; }
  // The living dispatcher at `object` with `serial`, or null.
  static Dispatch* FindLiving(const void* object, uint32_t serial);
  static int32_t LivingCount();
  // Part of the driver's start-up: unload empties the registry of living
  // dispatchers (through an exit function) before the heap goes.
  static void InstallRegistry();

 protected:
  // The link came up for the calls: the dispatcher goes to kUp (taking its
  // self reference when it was idle), every call hears event 2 and the
  // waiting frames go out. Nothing in kUp and kReleasing.
  void LinkReady();
  // MSG_DATA_REQ with the frame straight to the link, past the queue.
  void PostFrame(Packet* frame);
  // The calls in map order, each held while `run` runs.
  template <typename Run>
  void ForEachCall(Run run);
  uint32_t IdleMs() const;

 private:
  void FlushQueue();
  void TakeSelfReference();
  void DropSelfReference();
  void OnLinkDown(int32_t reason);
  void DropQueuedFrames();
  void LeaveLink();
  void RestartIdleTimer();
  bool MayForgetLink() const;
  static void IdleTimerCallback(void* self);

  RefPtr<Controller> controller_;
  uint16_t busy_ = 0;
  uint16_t linkState_ = kIdle;
  RefPtr<LayerObject> link_;
  OrderedMap calls_;      // key -> CallRef, not counted
  OrderedMap listeners_;  // Application -> Application, not counted
  Queue pending_;         // frames waiting for the link, counted
  int32_t nextCallRef_ = -1;
  CallbackTimer idleTimer_;
  bool holdsSelf_ = false;
  bool bound_ = false;  // the link's user, and in the map of living dispatchers
  uint32_t serial_ = 0;
};

template <typename Run>
void Dispatch::ForEachCall(Run run) {
  // Calls may end (and leave the map) while `run` runs: each step looks for
  // the first key above the last one handled.
  uint64_t last = 0;
  bool started = false;
  for (;;) {
    RefPtr<CallRef> next;
    uint64_t key = 0;
    {
      DriverLockGuard lock;
      for (OrderedMap::Node* it = calls_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
        if (started && it->key <= last) continue;
        key = it->key;
        next = static_cast<CallRef*>(it->value);
        break;
      }
    }
    if (!next) return;
    started = true;
    last = key;
    run(next.get());
  }
}

}  // namespace morvane
