/*
 * Runs a signalling leg that belongs to a main call. Timer expiries, frames from the terminal and
 * orders are turned into event inputs for one table-driven engine, and the resulting actions are
 * rows of small steps that send messages, start or stop timers and report to the main call. The
 * leg keeps itself alive with a reference taken at construction, which the steps End and LetGo or
 * a call to Detach give up. Since that can happen in the middle of an event, the entry points hold
 * a second reference while they work.
 */
#include "morvane/signalling/intdss1x.h"

#include <utility>

#include "morvane/core/statetable.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/intdss1.h"

namespace morvane {

using namespace dss1;

using LegEngine = Dss1Engine<InternalDSS1Helper, kInternalDss1HelperTable>;

namespace {

using LegEvent = InternalDss1HelperMachine::Event;
constexpr uint16_t Code(LegEvent event) { return static_cast<uint16_t>(event); }

constexpr uint8_t kReleaseWithCause[] = {0x05, kRelease, 0x08, 0x02, 0x80, 0x00};

// The order keys double as engine event codes: OnOrder passes key 48 on as event 48, without
// translation.
constexpr HelperEventMapRow kLegEventRows[] = {
    HelperEventRow<&InternalDSS1Helper::OnOrder>(48),
    HelperEventRow<&InternalDSS1Helper::OnOrder>(50),
    HelperEventRow<&InternalDSS1Helper::OnOrder>(53),
};
constinit const HelperEventMap kLegEventMap{&CallRef::kEmptyHelperEventMap, kLegEventRows};

}  // namespace

InternalDSS1Helper::InternalDSS1Helper(Controller* controller, Dispatch* dispatcher, InternalDSS1* mainCall,
                                       uint16_t value)
    : RefObject("InternalDSS1"), ManagerDSS1(controller, dispatcher, value, "InternalDSS1"), mainCall_(mainCall) {
  Trace(TRACE_TEXT, "Constructing InternalDSS1Helper %p", this);
  SetTimers(this, Timers());
  // Pairs with the Release in DropOwnReference; the flag records that this reference is still
  // owed.
  AddRef();
  ownReference_ = true;
}

InternalDSS1Helper::~InternalDSS1Helper() {
  Trace(TRACE_TEXT, "Destructing InternalDSS1Helper %p", this);
  StopTimers(*this, Timers());
}

const HelperEventMap* InternalDSS1Helper::GetEventMap() const { return &kLegEventMap; }

// Setup, lookup and stopping all go through this table, so a timer missing from it would keep
// running when the leg lets go.
TimerRows<InternalDSS1Helper> InternalDSS1Helper::Timers() {
  static constexpr TimerRow<InternalDSS1Helper> kTimers[] = {
      {Code(LegEvent::T304), kT304Ms, &InternalDSS1Helper::t304_},
      {Code(LegEvent::T305), kT305Ms, &InternalDSS1Helper::t305_},
      {Code(LegEvent::T308), kT308Ms, &InternalDSS1Helper::t308_},
  };
  return kTimers;
}

bool InternalDSS1Helper::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

// The remainder keeps the index within 0 to 6.
uint8_t InternalDSS1Helper::ReportedCallState() const { return kInternalDss1HelperReportedState[state_ % 7]; }

void InternalDSS1Helper::MessageProc(Message* message) {
  RefPtr<InternalDSS1Helper> hold(this);
  const uint16_t code = message->code;
  if (!LiveExpiry(FindTimer(*this, Timers(), code))) return;
  Dss1EventInput in;
  // Only the low 16 bits survive: 0x12345 arrives as 0x2345.
  in.parameter = static_cast<uint16_t>(message->parameter);
  LegEngine::Handle(*this, uint32_t{code}, in);
}

// A frame that ElementsOf cannot split is dropped before anyone hears of it. Otherwise the main
// call is told first, and the leg's own event runs last because it may end the leg.
void InternalDSS1Helper::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  RefPtr<InternalDSS1Helper> hold(this);
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  if (!ElementsOf(frame, length, &elements, &count)) return;
  // The leg has no PLCI of its own: the layer-3 monitor of the main call's
  // PLCI sees what this terminal says.
  if (mainCall_ && mainCall_->BoundPlci()) {
    if (L3MessageSink sink = Dss1L3MessageSink()) sink(mainCall_->BoundPlci(), frame, length);
  }
  // The main call's PLCIs see what this terminal says.
  if (mainCall_) mainCall_->ReportMessage(key, elements, count);
  RunMessageEvent(NetworkMessageEvents(), key, elements, count);
}

uint32_t InternalDSS1Helper::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  Dss1EventInput in;
  in.elements = data;
  // The value counts only as the length of data: value 5 with null data gives length 0.
  in.length = data ? value : 0;
  RefPtr<InternalDSS1Helper> hold(this);
  return static_cast<uint32_t>(LegEngine::Handle(*this, uint32_t{event}, in));
}

uint32_t InternalDSS1Helper::OnOrder(CallRef*, uint16_t key, const void* data, uint16_t length) {
  return OnEvent(key, length, static_cast<const uint8_t*>(data));
}

RefPtr<Dispatch> InternalDSS1Helper::Detach() {
  RefPtr<InternalDSS1Helper> hold(this);
  RefPtr<Dispatch> dispatcher = TakeDispatcher();
  // Needed although DropOwnReference also stops timers, because that call returns early once the
  // reference is gone.
  StopTimers(*this, Timers());
  DropOwnReference();
  return dispatcher;
}

// A row runs up to its first None, so steps placed after one are ignored. An action past the table
// does nothing and also returns 0.
int InternalDSS1Helper::RunAction(unsigned action, const Dss1EventInput& in) {
  if (action >= kInternalDss1HelperSteps.size()) return 0;
  RefPtr<InternalDSS1Helper> hold(this);
  for (const LegStep& step : kInternalDss1HelperSteps[action]) {
    if (step.op == LegOp::None) break;
    RunStep(step, in);
  }
  return 0;
}

void InternalDSS1Helper::TellMain(uint16_t key, const Dss1EventInput& in) {
  if (!mainCall_) return;
  // The local reference keeps the main call alive through the dispatch, whatever the handler does
  // to mainCall_.
  RefPtr<InternalDSS1> main = mainCall_;
  main->DispatchHelperEvent(this, key, in.elements, in.length);
}

void InternalDSS1Helper::RunStep(const LegStep& step, const Dss1EventInput& in) {
  using enum LegOp;
  switch (step.op) {
    case None: break;
    case StopT304: t304_.Stop(); break;
    case StopT305: t305_.Stop(); break;
    case StopT308: t308_.Stop(); break;
    case StartT304: t304_.Restart(); break;
    case StartT305: t305_.Restart(); break;
    case StartT308: t308_.Restart(); break;
    case Main: TellMain(step.arg, in); break;
    case End:
      // The main call receives this leg as an argument, so it must be told before the reference is
      // dropped.
      TellMain(53, in);
      DropOwnReference();
      break;
    case LetGo:
      // The main call is not told again (it heard key 53 when the leg sent
      // its first RELEASE), but the leg leaves its list now rather than be
      // reached there once it is gone.
      if (RefPtr<InternalDSS1> main = mainCall_) main->ForgetLeg(this);
      DropOwnReference();
      break;
    case SendRelease16: SendWithCause(kReleaseWithCause, kCauseNormal, XString()); break;
    case SendReleaseElements: SendMessage(kRelease, XString::FromBytes(in.elements, in.length)); break;
    case SendRcPlain: SendMessage(kReleaseComplete, XString()); break;
    case SendDisconnectElements: SendMessage(kDisconnect, XString::FromBytes(in.elements, in.length)); break;
    case SendInformation: SendMessage(kInformation, XString::FromBytes(in.elements, in.length)); break;
    case SendFacility: SendMessage(kFacility, XString::FromBytes(in.elements, in.length)); break;
    case SendStatus: this->SendStatus(step.arg); break;
    case SetReleaseRepeated: releaseRepeated_ = step.arg; break;
  }
}

// Clearing the flag first makes a repeated call, such as Detach after End, harmless to the count.
// Release comes last because it may destroy the leg.
void InternalDSS1Helper::DropOwnReference() {
  if (!ownReference_) return;
  ownReference_ = false;
  StopTimers(*this, Timers());
  Release();
}

}  // namespace morvane
