// A CAPI 1.1 application's PLCI and NCCI brought into each of their states
// through the application's own messages and the reports of a stand-in
// call and B3 protocol, for the state tables of the tests and for the
// fuzz target (no GoogleTest here). Everything it makes goes again with
// End(): the call ends, the PLCI and NCCI are released and their numbers
// given back.
//
// PLCI states: 1 outgoing (CONNECT_REQ on controller 0, the line's call
// made by the stand-in), 2 offered, 3 accepted, 4 active, 5 cleared by the
// application, 6 ended by the line. State 0 is never kept: every
// constructor leaves it at once. NCCI states 1-5 exist on an active PLCI:
// 1 offered by the protocol, 2 accepted, 3 active, 4 disconnect asked,
// 5 disconnected.
#pragma once
#include <cstdint>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic11.h"
#include "morvane/capi/ncci11.h"
#include "morvane/capi/plci11.h"
#include "morvane/core/context.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"

namespace morvane::capi11states {

// A layer-3 call that takes what the PLCI asks and binds it.
class StandInCall : public CallRef {
 public:
  explicit StandInCall(Controller* line) : RefObject("StandInCall"), CallRef(line, "StandInCall") {}
  uint32_t ConnectReq(ServiceRecord&, NumberRecord&, CallParams&) override {
    BindContextPLCI();
    return 0;
  }
  uint32_t AcceptCall(ServiceRecord&, NumberRecord&, CallParams&) override {
    BindCurrentPLCI(kCauseAnotherApplication);
    return 0;
  }
  // Clearing takes the line its time: the call ends with Ended().
  uint32_t DisconnectReq(CauseRecord, CallParams&) override { return 0; }
  // The line reports the call connected or ended.
  void Connected() {
    ServiceRecord service;
    service.Init(0);
    NumberRecord numbers;
    numbers.Init(0);
    if (BoundPlci()) TellConnectActive(BoundPlci(), service, numbers);
    service.Free();
    numbers.Free();
  }
  void Ended() {
    std::vector<RefPtr<PLCI>> plcis;
    if (BoundPlci()) plcis.emplace_back(BoundPlci());
    for (OrderedMap::Node* it = OfferedPlcis().First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
      plcis.emplace_back(static_cast<PLCI*>(it->value));
    for (RefPtr<PLCI>& plci : plcis) TellDisconnect(plci.get(), {kCodingEtsi, 0x3490});
  }
};

// A B3 protocol that takes every request.
class StandInB3 : public BCallRef {
 public:
  StandInB3() : RefObject("StandInB3"), BCallRef("StandInB3", 0) {}
};

// The call CONNECT_REQ makes on the line: the one the scene put here.
inline StandInCall*& NextCall() {
  static StandInCall* call = nullptr;
  return call;
}
inline TargetOrInfo MakeNextCall(Controller*, const LinkAddress&, uint32_t) {
  StandInCall* call = NextCall();
  NextCall() = nullptr;
  if (!call) return TargetOrInfo::Info(0x2001);
  return call;
}

inline uint16_t Put11(Application11* app, uint16_t command, const std::vector<uint8_t>& params,
                      uint16_t number = 1) {
  std::vector<uint8_t> m = {0, 0, uint8_t(app->ApplId()), uint8_t(app->ApplId() >> 8), uint8_t(command),
                            uint8_t(command >> 8), uint8_t(number), uint8_t(number >> 8)};
  m.insert(m.end(), params.begin(), params.end());
  m[0] = uint8_t(m.size());
  return app->PutMessage(m);
}

inline void Drain(Application11* app) {
  for (int i = 0; i < 64 && app->GetMessage().message; ++i) {
  }
}

struct Scene {
  RefPtr<StandInCall> call;
  RefPtr<PLCI11> plci;
  RefPtr<StandInB3> b3;
  RefPtr<PhysicalLayer> channel;
  RefPtr<NCCI11> ncci;
  uint32_t plciNumber = 0;
  uint32_t ncciNumber = 0;
};

// The PLCI in `plciState` (1-6) and, with `ncciState` 1-5, an NCCI of the
// active PLCI in that state; the application's answers are taken from its
// queue. `listen` must have been given for an offered call (LISTEN for
// service 1, EAZ 0 on controller 0). False when a state was not reached.
inline bool Drive(Application11* app, Controller* line, int plciState, int ncciState, Scene* scene) {
  if (ncciState != 0) plciState = PLCI11::kActive;
  scene->call = new (MORVANE_HERE) StandInCall(line);
  if (!scene->call) return false;
  const uint8_t s = plciState == PLCI11::kClearing ? uint8_t(PLCI11::kActive) : uint8_t(plciState);
  if (s == PLCI11::kOutgoing) {
    LineSignalling& signalling = GetLineSignalling();
    const LineSignalling saved = signalling;
    signalling.createCallDSS1 = signalling.createCall1TR6 = &MakeNextCall;
    NextCall() = scene->call.get();
    Put11(app, kConnectReq11, {0, 0x83, 0, 0, 0, 0, 1, 0, '0', 1, '5'});
    NextCall() = nullptr;
    signalling = saved;
    scene->plci = dynamic_cast<PLCI11*>(scene->call->BoundPlci());
  } else {
    ServiceRecord service;
    service.Init(kServiceHas1tr6);
    service.service1tr6 = 1;
    const uint8_t channel = 0x89;
    service.channelId = XString::FromBytes(&channel, 1);
    NumberRecord numbers;
    numbers.Init(0);
    numbers.leadingDigit = '0';
    CallParams params;
    params.Init();
    ContextFrame frame;
    PushContextApplication(&frame, app);
    scene->plci = dynamic_cast<PLCI11*>(app->ConnectInd(line, scene->call.get(), &service, &numbers, &params));
    PopContext(&frame);
    // As the line's dispatcher does with the PLCIs its offer made.
    if (scene->plci) scene->call->AddPLCI(scene->plci.get());
    service.Free();
    numbers.Free();
    params.Free();
  }
  Drain(app);
  if (!scene->plci) return false;
  scene->plciNumber = scene->plci->Address();
  const uint8_t n = uint8_t(scene->plciNumber);
  if (s >= PLCI11::kAccepted) Put11(app, kConnectResp11, {n, 0, 0});
  if (s >= PLCI11::kActive) {
    scene->call->Connected();
    Put11(app, kConnectActiveResp11, {n, 0});
  }
  Drain(app);
  if (plciState == PLCI11::kClearing) Put11(app, kDisconnectReq11, {n, 0, 0});
  if (plciState == PLCI11::kDown) scene->call->Ended();
  Drain(app);
  if (scene->plci->State() != plciState) return false;
  if (ncciState == 0) return true;

  scene->b3 = new (MORVANE_HERE) StandInB3();
  scene->channel = new (MORVANE_HERE) VirtualChannel(line);
  if (!scene->b3 || !scene->channel) return false;
  ContextFrame frame;
  PushContextApplication(&frame, app);
  SetContextPLCI(scene->plci.get());
  scene->ncci = NCCI11::CreateIncoming(scene->plci.get(), scene->channel.get(), scene->b3.get(), XString());
  PopContext(&frame);
  Drain(app);
  if (!scene->ncci) return false;
  scene->ncciNumber = scene->ncci->Address() & 0xFF00;
  const uint8_t low = uint8_t(scene->ncci->Address()), high = uint8_t(scene->ncci->Address() >> 8);
  if (ncciState >= NCCI11::kConnecting) Put11(app, kConnectB3Resp11, {low, high, 0, 0});
  if (ncciState >= NCCI11::kActive) scene->ncci->ConnectB3ActiveInd(XString::FromBytes("\0\0\0", 3));
  if (ncciState >= NCCI11::kDisconnecting) Put11(app, kDisconnectB3Req11, {low, high, 0});
  if (ncciState >= NCCI11::kDisconnected) scene->ncci->DisconnectB3Ind(0, XString());
  Drain(app);
  return scene->ncci->State() == ncciState;
}

// After the application's release: the line ends the call, and nothing of
// the scene is left. False when a number stayed taken.
inline bool End(Scene* scene) {
  if (scene->call) scene->call->Ended();
  if (scene->plci && scene->plci->Call()) return false;  // the PLCI would keep the call for ever
  scene->ncci.Reset();
  scene->plci.Reset();
  scene->b3.Reset();
  scene->channel.Reset();
  scene->call.Reset();
  return !(scene->plciNumber && PLCI11::NumberInUse(scene->plciNumber)) &&
         !(scene->ncciNumber && NCCI11::NumberInUse(scene->ncciNumber));
}

}  // namespace morvane::capi11states
