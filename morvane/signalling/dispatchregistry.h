// The dispatchers of one protocol, found by line and by data link, and the
// choice of a dispatcher from a CAPI link address.
//
// DSS1 and 1TR6 choose their data links alike: the line's first
// dispatcher, any idle one (or a new link), one by its data-link id, or the
// link of a TEI (which must not exist yet when the address says so). What
// varies is only which dispatcher class is built on a new link and what a
// failed construction answers; a DispatchRegistry per protocol holds those
// beside its own two maps, so that a dispatcher of one protocol is never
// found through the other's.
#pragma once
#include <cstdint>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/map.h"
#include "morvane/signalling/dispatch.h"

namespace morvane {

class DispatchRegistry {
 public:
  using Create = Dispatch* (*)(Controller* controller, LayerObject* link);

  // `create` builds the protocol's dispatcher on a link; `noDispatcher` is
  // the answer when it gives none.
  DispatchRegistry(Create create, ObjectOrInfo noDispatcher) : create_(create), noDispatcher_(noDispatcher) {}
  DispatchRegistry(const DispatchRegistry&) = delete;
  DispatchRegistry& operator=(const DispatchRegistry&) = delete;

  // The place of one dispatcher in the maps, from its construction (after
  // the Dispatch base, which knows the link) to Leave or its destruction.
  // The first dispatcher of a line is the line's; a later one of the same
  // line is found by its link only.
  class Seat {
   public:
    Seat(DispatchRegistry& registry, Dispatch* dispatcher);
    ~Seat() { Leave(); }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // Idempotent; a destructor calls it first, so that nothing finds the
    // dispatcher while its members go.
    void Leave();

   private:
    DispatchRegistry& registry_;
    Dispatch* dispatcher_;
    uint64_t controllerKey_ = 0;  // 0: not the line's first
    uint32_t linkId_ = 0;
  };

  Dispatch* ForController(const Controller* controller) const;
  Dispatch* ForLinkId(uint32_t linkId) const;
  int32_t Count() const { return byLinkId_.Count() + byController_.Count(); }

  // The dispatcher a link address names, created when needed, or a CAPI
  // Info: 0x3306 no data link, 0x3307 no dispatcher with the link id,
  // 0x3308 the exclusive link exists already, the line's Info when the TEI's
  // link cannot be made; 0 for an unknown kind or no line.
  ObjectOrInfo FindOrCreate(Controller* controller, const LinkAddress& address);

  // A new call reference on the dispatcher the address names, or the Info
  // of the choice, or 0.
  ObjectOrInfo CreateUserCall(Controller* controller, const LinkAddress& address);
  // The dispatcher of a network-role line's outgoing call: that of the
  // line's fixed TEI (option '='), or null without one. False, with the
  // answer in `info`, when the TEI's link gives none.
  bool NetworkDispatcher(Controller* controller, Dispatch** dispatcher, ObjectOrInfo* info);

 private:
  ObjectOrInfo Build(Controller* controller, LayerObject* link) const;

  Create create_;
  ObjectOrInfo noDispatcher_;
  OrderedMap byController_;  // controller -> the line's first dispatcher, not counted
  OrderedMap byLinkId_;      // data-link id -> dispatcher, not counted
};

// How the network role's calls of a protocol whose dispatchers are D are
// made: they are built elsewhere and installed here.
template <typename D>
struct NetworkCallCreators {
  // A new network-side call for a value the peer chose (or -1), or null.
  CallRef* (*createCall)(Controller* controller, D* dispatcher, int32_t value) = nullptr;
  // The leg of `call` towards the terminal of `dispatcher`, or null.
  CallRef* (*createLeg)(Controller* controller, D* dispatcher, CallRef* call, uint16_t value) = nullptr;

  // A frame whose call reference no call of `dispatcher` has but a network
  // call of its line does (the answer of another terminal on the bus): a
  // new leg of that call takes it. False when the line has no such call.
  bool ToNewLeg(D* dispatcher, uint16_t value, uint16_t key, const uint8_t* frame, uint16_t length) const {
    if (createLeg == nullptr) return false;
    CallRef* networkCall = CallRefTable::Find(dispatcher->GetController(), value);
    if (networkCall == nullptr) return false;
    RefPtr<CallRef> leg = createLeg(dispatcher->GetController(), dispatcher, networkCall, value);
    if (leg) leg->OnMessage(key, frame, length);
    return true;
  }
};

// The registry of the protocol whose dispatchers are D: the same maps and
// choice, with D's pointers in and out (an ObjectOrInfo holds the object as
// the caller's type reads it).
template <typename D>
class DispatchRegistryOf : public DispatchRegistry {
 public:
  using NetworkCall = CallRef* (*)(Controller* controller, D* dispatcher, int32_t value);

  explicit DispatchRegistryOf(ObjectOrInfo noDispatcher)
      : DispatchRegistry([](Controller* controller, LayerObject* link) -> Dispatch* {
          return new (MORVANE_HERE) D(controller, link);
        }, noDispatcher) {}

  D* ForController(const Controller* controller) const {
    return static_cast<D*>(DispatchRegistry::ForController(controller));
  }
  D* ForLinkId(uint32_t linkId) const { return static_cast<D*>(DispatchRegistry::ForLinkId(linkId)); }

  ObjectOrInfo FindOrCreate(Controller* controller, const LinkAddress& address) {
    const ObjectOrInfo found = DispatchRegistry::FindOrCreate(controller, address);
    return IsInfoResult(found) ? found : AsResult(static_cast<D*>(ResultObject<Dispatch>(found)));
  }

  // The outgoing call of a line: in the user role a new call reference on
  // the dispatcher the address names; in the network role (`network`
  // non-zero) a call of `createNetworkCall`, on the fixed TEI's dispatcher
  // when the line has one. A CAPI Info, or 0 when no call could be made.
  ObjectOrInfo CreateCall(Controller* controller, const LinkAddress& address, uint32_t network,
                          NetworkCall createNetworkCall) {
    if (controller == nullptr) return 0;
    if (network == 0) return CreateUserCall(controller, address);
    Dispatch* dispatcher = nullptr;
    ObjectOrInfo info = 0;
    if (!NetworkDispatcher(controller, &dispatcher, &info)) return info;
    CallRef* call = createNetworkCall ? createNetworkCall(controller, static_cast<D*>(dispatcher), -1) : nullptr;
    return call ? AsResult(call) : 0;
  }
};

}  // namespace morvane
