// PLCI: the CAPI physical link, an application's handle on one call of one
// controller; and PlciAddress, the PLCI number that all PLCIs offered the
// same call share.
//
// The base holds what the CAPI 2.0 and CAPI 1.1 links share: the layer-3
// call, the line, the B3 link of the call's B channel, the NCCIs running on
// it, the B protocol and the service. It also fixes the operations through
// which layer 3, the B3 stack and the application layer report to a PLCI;
// the base does nothing in most of them and the versions override them.
//
// Calls and B3 dispatchers are built above this layer and travel as their
// MsgTarget base; the PLCI reaches their operations through
// SignallingLinks() (applic.h).
#pragma once
#include <cstdint>

#include "morvane/capi/applic.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/context.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

class Adapter;
class Controller;
class MsgTarget;
class PhysicalLayer;
class PLCI20;

class PLCI : public ConnectionID, public ContextPlci {
 public:
  // Builds the ConnectionID part (owner: the current application), then
  // binds the call (null: none, as after a failed call creation) and the
  // controller, registers with the line's adapter and becomes the current
  // PLCI. The second form copies a B protocol instead of the default.
  PLCI(const char* name, Controller* controller, MsgTarget* call);
  PLCI(const char* name, Controller* controller, MsgTarget* call, const BProtocol& protocol);

  PLCI* AsPlci() override { return this; }
  // The PLCI as its CAPI 2.0 class, or null.
  virtual PLCI20* AsPlci20() { return nullptr; }

  // ---- virtual operations (after ConnectionID's) ---------------------------
  // The channel of the bound call; null without a call.
  PhysicalLayer* GetChannel(int alloc) override;
  // An NCCI left the map, or a disconnect has just been processed.
  virtual void OnNcciRemoved();
  virtual void InfoNumberInd(uint16_t maskBit, uint32_t infoNumber);
  // Flag 1 ends the call for this PLCI.
  virtual void DisconnectInd(uint32_t flag, CauseRecord cause);
  virtual void InfoInd(InfoRecord* info);
  // Whether InfoInd would pass a record of this coding and bit on; asked
  // before its contents are built. The base cannot tell and says yes.
  virtual bool MayWantInfo(int16_t coding, int16_t maskBit);
  virtual void ConnectActiveInd(ServiceRecord* service, NumberRecord* numbers);
  // `bCallRef`: the offered B3 connection (a BCallRef).
  virtual void ConnectB3Ind(MsgTarget* bCallRef, const XString& ncpi);
  virtual void L3MessageInd(const uint8_t* message, uint16_t length);

  // ---- binding ------------------------------------------------------------
  MsgTarget* Call() const { return call_.get(); }
  // Gives the call up (null) or binds another.
  void SetCall(MsgTarget* call);
  Controller* GetController() const { return controller_.get(); }
  MsgTarget* B3Link() const { return b3Link_; }
  // Nothing when `dispatcher` is the one already set; else detaches from
  // the old one and attaches to the new one.
  void SetB3Link(MsgTarget* dispatcher);
  // Asks the call's channel for the B3 stack of the B protocol: 0, or the
  // Info of the failure (`infoIfNoChannel` when there is no channel). The
  // old link is given up in any case.
  uint16_t CreateB3Link(uint16_t dte, uint16_t infoIfNoChannel);
  // The same for a caller that runs inside a context frame of this PLCI
  // (its line and application current too), so no frame of its own is needed.
  uint16_t CreateB3LinkInOwnContext(uint16_t dte, uint16_t infoIfNoChannel);

  // ---- NCCIs ----------------------------------------------------------------
  void AddNcci(ConnectionID* ncci);
  void RemoveNcci(ConnectionID* ncci);
  bool HasNcci() const { return !nccis_.IsEmpty(); }
  ConnectionID* FindNcci(uint32_t address) const;
  OrderedMap& Nccis() { return nccis_; }
  // Calls visit(ConnectionID*) for every NCCI of the call in address order,
  // each held by a reference and with the driver lock released. An NCCI may
  // leave the map under the call (clearing does that): each round looks
  // for the first address above the last one visited.
  template <typename Visit>
  void ForEachNcci(Visit visit) {
    uint64_t last = 0;
    for (bool first = true;; first = false) {
      RefPtr<ConnectionID> ncci = NcciAfter(first, &last);
      if (!ncci) return;
      visit(ncci.get());
    }
  }

  uint32_t outgoing = 0;  // 1: the application placed the call
  BProtocol& GetBProtocol() { return bProtocol_; }
  ServiceRecord& Service() { return service_; }

 protected:
  ~PLCI() override;

 private:
  void Bind(Controller* controller, MsgTarget* call);
  // Takes the first NCCI out of the map; its counted reference passes to
  // the caller. Null when the map is empty.
  ConnectionID* TakeFirstNcci();
  // The first NCCI (first) or the first above *last; stores its address.
  RefPtr<ConnectionID> NcciAfter(bool first, uint64_t* last);

  RefPtr<MsgTarget> call_;
  MsgTarget* b3Link_ = nullptr;  // the dispatcher holds a reference on us while attached
  OrderedMap nccis_;             // address -> NCCI, counted
  RefPtr<Controller> controller_;
  RefPtr<Adapter> adapter_;      // the adapter this PLCI registered with
  BProtocol bProtocol_;
  ServiceRecord service_;
};

// The PLCI number of one call on one controller. All PLCIs offered the same
// call share it; the number goes back to the controller's allocator when the
// last holder (a PLCI or the call's creator) releases it.
class PlciAddress : public RefObject {
 public:
  // Takes the next free number of the controller (0 when all 255 are in
  // use); with a call it is found by that call from now on.
  PlciAddress(Controller* controller, MsgTarget* call);

  // The address of the call, created when it has none (a new counted
  // reference either way). Its number may be 0: then no PLCI may use it.
  static RefPtr<PlciAddress> GetOrCreate(Controller* controller, MsgTarget* call);
  static PlciAddress* FindByCall(MsgTarget* call);
  // By controller and PLCI number (as carried in bits 8-15 of an address).
  static PlciAddress* Find(Controller* controller, uint32_t plciAddress);

  // Sets the call when the address has none yet; adds the PLCI (null: none)
  // to the set.
  void Bind(PLCI* plci, MsgTarget* call);
  void Unbind(PLCI* plci);
  // The one PLCI of the set, or null when it holds none or several.
  PLCI* SinglePLCI() const;

  uint32_t Number() const { return number_; }  // already shifted: number << 8
  Controller* GetController() const { return controller_.get(); }
  MsgTarget* Call() const { return call_.get(); }
  int32_t PlciCount() const { return plcis_.Count(); }

 protected:
  ~PlciAddress() override;

 private:
  void EnterMaps();
  void LeaveMaps();

  RefPtr<MsgTarget> call_;
  RefPtr<Controller> controller_;
  uint32_t number_ = 0;
  OrderedMap plcis_;  // PLCI -> PLCI, not counted
};

}  // namespace morvane
