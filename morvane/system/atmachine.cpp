// The modem's call state machine: the commands D, A, H and O, the port's
// data and DTR line, and the CAPI messages of its application drive one
// call at a time through a packed table on the shared engine.
#include <array>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/atcall.h"
#include "morvane/system/atcmd.h"

namespace morvane {

// The types and tables the shared engine reads to run the call. The actions and guard values
// themselves are methods of ATCmdHandler, joined to this description by ModemCallTraits below.
struct ModemCallMachine {
  using State = ModemCallState;
  using Event = ModemEvent;
  // The one guard asks the event's own question (can we dial, is the call
  // ours, did the confirmation succeed); value 0 is yes.
  enum class Guard : uint8_t { None, Yes };
  // The order counts: kActions in ModemCallTraits lists the handler methods in the same sequence,
  // so an action added or moved here must be added or moved there, and kActionCount must follow.
  enum class Action : uint8_t {
    DialOut, NoDialtone, Error, AcceptCall, DisconnectCall, RejectCall, DisconnectB3, OnlineOk, OnlineConnect,
    CommandInput, Offer, IgnoreOffer, RefuseOffer, RingingStarts, AlertFailed, DialConfirmed, DialFailed,
    HangUpConfirmed, HangUpConfirmFailed, ActiveOut, ActiveIn, B3Confirmed, B3ConfirmFailed, B3Offered,
    B3Refused, B3Active, InfoResp, B3DownClear, B3Down, CallFailed, Cleared, RingingCleared, DisconnectResp,
    DataResp, Transmit, DropPortData, DataConfirmed, DataLost, QueueData,
  };
  static constexpr unsigned kStateCount = 8;
  static constexpr unsigned kEventCount = kModemEventCount;
  // Must equal the number of Action enumerators. If it were larger than the list in kActions, the
  // extra array slots would be null member pointers without an error from the array itself.
  static constexpr unsigned kActionCount = 39;
  // Number of values each guard can give, in Guard order: None has a single outcome, Yes has two
  // (0 for yes, 1 for no).
  static constexpr std::array<uint8_t, 2> kGuardValues = {1, 2};
  static constexpr std::array<const char*, 8> kStateNames = {
      "Idle", "Dialing", "Answering", "Ringing", "Online", "OnlineCommand", "Disconnecting", "Rejecting"};
  static constexpr std::array<const char*, kModemEventCount> kEventNames = {
      "AlertConf",        "ConnectConf",   "ConnectInd",         "ConnectActiveInd", "DisconnectInd",
      "InfoInd",          "ConnectB3Conf", "ConnectB3Ind",       "ConnectB3ActiveInd", "DisconnectB3Ind",
      "DataB3Conf",       "DataB3Ind",     "Dial",               "Answer",           "HangUp",
      "Online",           "PortData"};
};

namespace {

using M = ModemCallMachine;
using S = M::State;
using E = M::Event;
using A = M::Action;
using G = M::Guard;
using Row = TransitionRow<M>;
using Out = Outcome<M>;

// To changes the state and runs an action; Do runs an action and leaves the state as it is.
constexpr Out To(S s, A a) { return Out(s, a); }
constexpr Out Do(A a) { return Out(kKeepState, a); }

constexpr StateSet<M> kAll = kAllStates;

// In a guarded row the first outcome belongs to guard value 0 and the second to 1: kDial in Idle
// moves to Dialing when the guard says yes, else it reports no dial tone and stays Idle.
// CONNECT_IND, INFO_IND, CONNECT_B3_IND, DISCONNECT_B3_IND, DISCONNECT_IND and DATA_B3_IND have a
// row for all eight states, because CAPI expects a response to them even when the call has moved
// on. Keep that coverage when a state is added. Port data during Dialing or Answering ends the
// call attempt.
constexpr auto kRows = std::to_array<Row>({
    {S::kIdle, E::kDial, G::Yes, {To(S::kDialing, A::DialOut), Do(A::NoDialtone)}},
    {S::kOnlineCommand, E::kDial, Do(A::Error)},
    {S::kRinging, E::kAnswer, To(S::kAnswering, A::AcceptCall)},
    {{S::kIdle, S::kOnlineCommand}, E::kAnswer, Do(A::Error)},
    {S::kDialing, E::kHangUp, To(S::kDisconnecting, A::DisconnectCall)},
    {{S::kAnswering, S::kRinging}, E::kHangUp, To(S::kRejecting, A::RejectCall)},
    {{S::kOnline, S::kOnlineCommand}, E::kHangUp, To(S::kDisconnecting, A::DisconnectB3)},
    {S::kIdle, E::kOnline, Do(A::Error)},
    {S::kOnline, E::kOnline, To(S::kOnlineCommand, A::OnlineOk)},
    {S::kOnlineCommand, E::kOnline, To(S::kOnline, A::OnlineConnect)},
    {{S::kIdle, S::kRinging, S::kOnlineCommand}, E::kPortData, Do(A::CommandInput)},
    {S::kDialing, E::kPortData, To(S::kDisconnecting, A::DisconnectCall)},
    {S::kAnswering, E::kPortData, To(S::kRejecting, A::RejectCall)},
    {S::kOnline, E::kPortData, Do(A::Transmit)},
    {{S::kDisconnecting, S::kRejecting}, E::kPortData, Do(A::DropPortData)},
    {S::kIdle, E::kConnectInd, G::Yes, {To(S::kRinging, A::Offer), Do(A::IgnoreOffer)}},
    {{S::kDialing, S::kAnswering, S::kRinging, S::kOnline, S::kOnlineCommand, S::kDisconnecting, S::kRejecting},
     E::kConnectInd, G::Yes, {Do(A::RefuseOffer), Do(A::IgnoreOffer)}},
    {S::kRinging, E::kAlertConf, G::Yes, {Do(A::RingingStarts), To(S::kRejecting, A::AlertFailed)}},
    {S::kDialing, E::kConnectConf, G::Yes, {Do(A::DialConfirmed), To(S::kIdle, A::DialFailed)}},
    // Hung up before the confirmation named the call: it is cleared now.
    {S::kDisconnecting, E::kConnectConf, G::Yes, {Do(A::HangUpConfirmed), To(S::kIdle, A::HangUpConfirmFailed)}},
    {S::kDialing, E::kConnectActiveInd, Do(A::ActiveOut)},
    {S::kAnswering, E::kConnectActiveInd, Do(A::ActiveIn)},
    {S::kDialing, E::kConnectB3Conf, G::Yes, {Do(A::B3Confirmed), To(S::kDisconnecting, A::B3ConfirmFailed)}},
    {S::kAnswering, E::kConnectB3Ind, Do(A::B3Offered)},
    {{S::kIdle, S::kDialing, S::kRinging, S::kOnline, S::kOnlineCommand, S::kDisconnecting, S::kRejecting},
     E::kConnectB3Ind, Do(A::B3Refused)},
    {{S::kDialing, S::kAnswering}, E::kConnectB3ActiveInd, To(S::kOnline, A::B3Active)},
    {kAll, E::kInfoInd, Do(A::InfoResp)},
    {{S::kIdle, S::kDialing, S::kAnswering, S::kRinging}, E::kDisconnectB3Ind, To(S::kDisconnecting, A::B3DownClear)},
    {{S::kOnline, S::kOnlineCommand}, E::kDisconnectB3Ind, To(S::kDisconnecting, A::B3Down)},
    {{S::kDisconnecting, S::kRejecting}, E::kDisconnectB3Ind, Do(A::B3DownClear)},
    {S::kDialing, E::kDisconnectInd, G::Yes, {To(S::kIdle, A::CallFailed), Do(A::DisconnectResp)}},
    {{S::kAnswering, S::kDisconnecting, S::kOnline, S::kOnlineCommand}, E::kDisconnectInd, G::Yes,
     {To(S::kIdle, A::Cleared), Do(A::DisconnectResp)}},
    {S::kRinging, E::kDisconnectInd, G::Yes, {To(S::kIdle, A::RingingCleared), Do(A::DisconnectResp)}},
    {S::kRejecting, E::kDisconnectInd, G::Yes, {To(S::kIdle, A::DisconnectResp), Do(A::DisconnectResp)}},
    {S::kIdle, E::kDisconnectInd, Do(A::DisconnectResp)},
    // Data of a call: online it goes to the port; in any other state it is
    // answered at once and dropped.
    {{S::kOnline, S::kOnlineCommand}, E::kDataB3Ind, Do(A::QueueData)},
    {{S::kIdle, S::kDialing, S::kAnswering, S::kRinging, S::kDisconnecting, S::kRejecting}, E::kDataB3Ind,
     Do(A::DataResp)},
    {{S::kOnline, S::kOnlineCommand}, E::kDataB3Conf, G::Yes, {Do(A::DataConfirmed), Do(A::DataLost)}},
    {{S::kIdle, S::kDialing, S::kAnswering, S::kRinging, S::kDisconnecting, S::kRejecting}, E::kDataB3Conf,
     Do(A::DataLost)},
});

constexpr auto kModemCallTable = PackStateTable<kRows>();

// A fetched message as its own length field bounds it (at least the
// header: HandleCapiMessage drops anything shorter); every parameter is
// read through the bounded accessors.
CapiMessage View(const uint8_t* message) { return CapiMessage{std::span<const uint8_t>(message, CapiReadU16(message))}; }

}  // namespace

// Binds the table to ATCmdHandler: where the state is stored, how a guard is evaluated and which
// method carries out each action.
struct ModemCallTraits {
  using Machine = ModemCallMachine;
  using Object = ATCmdHandler;
  using Input = ModemInput;
  static constexpr const auto& kTable = kModemCallTable;
  // Returned by reference, so the engine works on callState_ itself and CallState() sees the same
  // value.
  static uint8_t& StateOf(ATCmdHandler& modem) { return modem.callState_; }
  // The guard's identity is ignored since Yes is the only one that asks anything; GuardValue picks
  // the question from the input instead.
  static unsigned GuardValue(ATCmdHandler& modem, M::Guard, Input input) { return modem.GuardValue(input); }
  using H = ATCmdHandler;
  // Indexed by Action, so the entries stand in the order of that enumeration.
  static constexpr std::array<int (H::*)(Input), M::kActionCount> kActions = {
      &H::ActDialOut,        &H::ActNoDialtone,       &H::ActError,          &H::ActAcceptCall,
      &H::ActDisconnectCall, &H::ActRejectCall,       &H::ActDisconnectB3,   &H::ActOnlineOk,
      &H::ActOnlineConnect,  &H::ActCommandInput,     &H::ActOffer,          &H::ActIgnoreOffer,
      &H::ActRefuseOffer,    &H::ActRingingStarts,    &H::ActAlertFailed,    &H::ActDialConfirmed,
      &H::ActDialFailed,     &H::ActHangUpConfirmed,  &H::ActHangUpConfirmFailed, &H::ActActiveOut,
      &H::ActActiveIn,       &H::ActB3Confirmed,      &H::ActB3ConfirmFailed, &H::ActB3Offered,
      &H::ActB3Refused,      &H::ActB3Active,         &H::ActInfoResp,       &H::ActB3DownClear,
      &H::ActB3Down,         &H::ActCallFailed,       &H::ActCleared,        &H::ActRingingCleared,
      &H::ActDisconnectResp, &H::ActDataResp,        &H::ActTransmit,       &H::ActDropPortData,
      &H::ActDataConfirmed,  &H::ActDataLost,         &H::ActQueueData,
  };
};

// ---- events ----------------------------------------------------------------

CommandAnswer ATCmdHandler::HandleEvent(ModemEvent event, const ModemInput& input) {
  // The actions answer with plain numbers: 0 is done, 1 is an error, and 2 means pending, used
  // where the action has sent its result code itself or the result comes with a later CAPI
  // message.
  const int answer = StateMachine<ModemCallTraits>::Handle(*this, event, input);
  return answer == 1 ? CommandAnswer::kError : answer == 2 ? CommandAnswer::kPending : CommandAnswer::kDone;
}

// Turns a CAPI message into an event with the message attached. The actions read their parameters
// from that pointer, so it has to stay valid until HandleEvent returns. A command without a route
// is ignored.
void ATCmdHandler::HandleCapiMessage(const uint8_t* message) {
  struct Route {
    uint16_t command;
    ModemEvent event;
  };
  // The low byte is the CAPI command and the high byte the subcommand, 0x81 for a confirmation and
  // 0x82 for an indication: 0x8102 is CONNECT_CONF and 0x8202 is CONNECT_IND.
  static constexpr Route kRoutes[] = {
      {0x8101, ModemEvent::kAlertConf},        {0x8102, ModemEvent::kConnectConf},
      {0x8202, ModemEvent::kConnectInd},       {0x8203, ModemEvent::kConnectActiveInd},
      {0x8204, ModemEvent::kDisconnectInd},    {0x8208, ModemEvent::kInfoInd},
      {0x8182, ModemEvent::kConnectB3Conf},    {0x8282, ModemEvent::kConnectB3Ind},
      {0x8283, ModemEvent::kConnectB3ActiveInd}, {0x8284, ModemEvent::kDisconnectB3Ind},
      {0x8186, ModemEvent::kDataB3Conf},       {0x8286, ModemEvent::kDataB3Ind},
  };
  if (CapiReadU16(message) < kCapiHeaderSize) return;
  const uint16_t command = View(message).Command();
  for (const Route& route : kRoutes) {
    if (route.command != command) continue;
    ModemInput input;
    input.message = message;
    HandleEvent(route.event, input);
    return;
  }
}

// Takes over a block from the port. Either ActTransmit queues it and sets blockTaken_, or it goes
// back here, so it is returned exactly once on both paths.
void ATCmdHandler::OnPortData(PortBlock* block) {
  Enter();
  ModemInput input;
  input.bytes = block->data;
  input.count = block->length;
  input.block = block;
  // Cleared before the event, so that only an ActTransmit run for this block can claim it. Once
  // claimed, the block may already have been sent and freed inside HandleEvent, which is why the
  // flag is tested afterwards and not the block.
  blockTaken_ = false;
  HandleEvent(ModemEvent::kPortData, input);
  // Whatever the state machine did not queue for the line is done with.
  if (!blockTaken_) ReturnPortBlock(block);
  blockTaken_ = false;
  Leave();
}

// For bytes that come without a port block. Outside Online they are used up during the event, so
// the caller's memory is enough and no block is attached.
void ATCmdHandler::OnPortData(const uint8_t* bytes, size_t count) {
  if (CallState() != ModemCallState::kOnline) {
    Enter();
    ModemInput input;
    input.bytes = bytes;
    input.count = count;
    HandleEvent(ModemEvent::kPortData, input);
    Leave();
    return;
  }
  // Online the bytes are queued for the line, so they need a block that
  // lives until they are sent.
  constexpr size_t kPiece = 4096;
  // 10000 bytes become blocks of 4096, 4096 and 1808. The piece size also keeps n within the
  // 16-bit length field. If the call leaves Online between two pieces, the next one is handled by
  // the row of the new state.
  for (size_t at = 0; at < count; at += kPiece) {
    const size_t n = count - at < kPiece ? count - at : kPiece;
    // Header and data share one allocation, with the data directly behind the header, so a single
    // free releases both.
    auto* block = static_cast<PortBlock*>(heap_.Alloc(sizeof(PortBlock) + n, __FILE__, __LINE__));
    if (block == nullptr) {
      Trace(TRACE_TEXT, "%s: %d bytes of data dropped, modem heap full", portName_, static_cast<unsigned>(count - at));
      return;
    }
    block->data = reinterpret_cast<uint8_t*>(block + 1);
    block->length = static_cast<uint16_t>(n);
    // The mark makes ReturnPortBlock free the block to the modem heap; without it the block would
    // be released as one that belongs to the port.
    block->reserved = kOwnBlockMark;
    for (size_t i = 0; i < n; ++i) block->data[i] = bytes[at + i];
    OnPortData(block);
  }
}

// Hangs up as the H command does. The timer is stopped here because the hang-up actions do not
// stop it: a ringing call would otherwise keep its next ring scheduled.
void ATCmdHandler::DropDTR() {
  Enter();
  Trace(TRACE_TEXT, "%s: Drop DTR", portName_);
  guardTimer_.Stop();
  settings_.s[kRegRingCount] = 0;
  HandleEvent(ModemEvent::kHangUp);
  Leave();
}

// Gives 0 for yes and 1 for no, which selects the first or second outcome of a row. The guarded
// events are the dial command, which carries no message, and CAPI messages told apart by their
// command.
unsigned ATCmdHandler::GuardValue(ModemInput input) {
  const auto no = [](bool yes) { return yes ? 0u : 1u; };
  if (input.message == nullptr)  // Dial
    // Without an application no call can be placed: the modem would wait in
    // Dialing for a confirmation that never comes.
    return no(application_ != nullptr && FindCapiController(settings_.s[kRegController]) != nullptr &&
              dialNumber_.Length() != 0);
  const CapiMessage m = View(input.message);
  switch (m.Command()) {
    case 0x8202: {
      const uint8_t* called = nullptr;
      size_t length = 0;
      // The called number follows the PLCI at 8 and the CIP value at 12, so its structure starts
      // at 14. One that does not fit in the message counts as not for this modem, and the call is
      // ignored.
      if (!StructContents(m.Data() + 14, m.End(), &called, &length)) return 1;
      return no(ModemAcceptsCall(settings_, called, length));
    }
    case 0x8204:
      // A DISCONNECT_IND may belong to another call, such as one refused while this one was up. It
      // must be answered, but it must not end the current call.
      return no(m.U32At(8) == plci_);
    case 0x8186:  // DATA_B3_CONF: NCCI, handle, Info
      // Stricter than the default below: any nonzero Info means the data did not go through. The
      // Info is at 14 here because the data handle takes 12 and 13.
      return no(m.U16At(14) == 0);
    default:  // confirmations: the Info says whether the request went through
      // Info values below 0x100 are only notes on a request that was accepted, so 0x0001 still
      // counts as success while 0x2001 does not.
      return no(m.U16At(12) < 0x100);
  }
}

// ---- helpers ---------------------------------------------------------------

XString ATCmdHandler::OwnNumber() const {
  const Controller* line = FindCapiController(settings_.s[kRegController]);
  return ModemOwnNumber(settings_, line != nullptr ? line->GetMsn(ModemOwnMsnIndex(settings_)) : XString());
}

// Answers a CONNECT_IND with a nonzero Reject value. The call is passed in rather than read from
// plci_, because the offer turned down is often not the current call.
void ATCmdHandler::RejectOffered(uint32_t plci, uint16_t number, uint16_t reject) {
  SendCapi(number, kConnectResp, "dwsssss", plci, reject, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The common end of a call for the port: the carrier drops before the result code goes out. The
// argument is a disconnect reason or the Info of a failed request; callers pass 0 where neither
// should shape the result.
void ATCmdHandler::ReportDisconnect(uint16_t reasonOrInfo) {
  guardTimer_.Stop();
  CarrierOff();
  SendResult(ModemDisconnectResult(reasonOrInfo));
}

// Used both for a new connection and for the return from command mode. DeliverData sends nothing
// while the pacing timer is pending; data that arrive meanwhile stay queued, and PacingExpired
// starts their delivery.
void ATCmdHandler::SendConnect() {
  SendResult(ModemResult::kConnect);
  // The program reads its CONNECT before the first data reach it.
  pacingTimer_.Start(kConnectPacingMs, this, &ATCmdHandler::PacingExpired);
}

// Sends one RING and then either answers or schedules the next. With S0 = 2 the first step counts
// to 1 and starts the timer, the second reaches 2 and answers. The count is cleared on answering,
// and the timer is not restarted.
void ATCmdHandler::RingStep() {
  SendResult(ModemResult::kRing);
  uint16_t& rings = settings_.s[kRegRingCount];
  ++rings;
  // S0 = 0 never answers, however often the counter wraps.
  if (settings_.s[kRegAutoAnswer] != 0 && rings == settings_.s[kRegAutoAnswer]) {
    rings = 0;
    HandleEvent(ModemEvent::kAnswer);
    return;
  }
  guardTimer_.Start(kRingRepeatMs, this, &ATCmdHandler::GuardExpired);
}

// One timer serves two purposes, told apart by the state at expiry: the next RING in Ringing, the
// "+++" pause in Online. In any other state the expiry does nothing.
void ATCmdHandler::GuardExpired(void* handler) {
  auto* self = static_cast<ATCmdHandler*>(handler);
  self->Enter();
  // Only a ringing call rings on: a call that left Ringing without the
  // timer being stopped (its B3 connection dropped) must not send RING to a
  // port that is hanging up. In Online the guard times the escape sequence.
  if (self->CallState() == ModemCallState::kRinging) self->RingStep();
  else if (self->CallState() == ModemCallState::kOnline) self->EscapeGuardExpired();
  self->Leave();
}

// ---- actions ---------------------------------------------------------------

int ATCmdHandler::ActDialOut(ModemInput) {
  uint8_t bProtocol[kModemBProtocolSize];
  BuildModemBProtocol(settings_, bProtocol);
  const XString called = ModemCalledNumber(settings_, dialNumber_);
  const XString own = OwnNumber();
  // Zero marks a call that has no PLCI yet. ActDisconnectCall relies on it, so a value left from
  // the previous call must be gone before the request is sent.
  plci_ = 0;
  ncci_ = 0;
  clearOnConfirm_ = false;
  SendCapi(0, kConnectReq, "dwsssssssss", uint32_t{settings_.s[kRegController]}, settings_.s[kRegCipValue],
           called.Struct(), own.Struct(), nullptr, nullptr, bProtocol, settings_.strings[0].Struct(),
           settings_.strings[1].Struct(), settings_.strings[2].Struct(), nullptr);
  return 2;
}

int ATCmdHandler::ActNoDialtone(ModemInput) {
  SendResult(ModemResult::kNoDialtone);
  return 2;
}

int ATCmdHandler::ActError(ModemInput) { return 1; }

int ATCmdHandler::ActAcceptCall(ModemInput) {
  uint8_t bProtocol[kModemBProtocolSize];
  BuildModemBProtocol(settings_, bProtocol);
  const XString own = OwnNumber();
  // The response must carry the message number of the CONNECT_IND it answers, which ActOffer
  // saved. Reject value 0 accepts the call.
  SendCapi(offeredNumber_, kConnectResp, "dwsssss", plci_, uint16_t{0}, bProtocol, own.Struct(), nullptr,
           settings_.strings[1].Struct(), nullptr);
  return 2;
}

// Clears an outgoing call. If the PLCI is still 0, the request is only noted in clearOnConfirm_,
// and ActHangUpConfirmed sends it when CONNECT_CONF arrives.
int ATCmdHandler::ActDisconnectCall(ModemInput) {
  if (plci_ == 0) {
    // CONNECT_CONF has not named the call yet: a DISCONNECT_REQ now would
    // miss it and the call would go on.
    clearOnConfirm_ = true;
    return 0;
  }
  SendCapi(0, kDisconnectReq, "ds", plci_, nullptr);
  return 0;
}

// Reject 2 is normal call clearing, so the caller does not get the busy signal that 3 would give.
int ATCmdHandler::ActRejectCall(ModemInput) {
  RejectOffered(plci_, offeredNumber_, 2);
  return 0;
}

// Only the B3 connection is taken down here. Its DISCONNECT_B3_IND then arrives in Disconnecting,
// where ActB3DownClear clears the call itself.
int ATCmdHandler::ActDisconnectB3(ModemInput) {
  SendCapi(0, kDisconnectB3Req, "ds", ncci_, nullptr);
  return 0;
}

int ATCmdHandler::ActOnlineOk(ModemInput) {
  SendResult(ModemResult::kOk);
  return 2;
}

int ATCmdHandler::ActOnlineConnect(ModemInput) {
  SendConnect();
  return 2;
}

int ATCmdHandler::ActCommandInput(ModemInput input) {
  OnCommandInput(input.bytes, input.count);
  return 0;
}

// Keeps the PLCI and message number for the later CONNECT_RESP, whether it accepts or rejects. The
// port hears nothing yet: RING starts when ALERT_CONF succeeds.
int ATCmdHandler::ActOffer(ModemInput input) {
  const CapiMessage m = View(input.message);
  plci_ = m.U32At(8);
  offeredNumber_ = m.Number();
  SendCapi(0, kAlertReq, "ds", plci_, nullptr);
  return 0;
}

// Reject 1 ignores the call, which leaves it to other applications or devices on the line. The
// values come from the message, since plci_ may belong to a call in progress.
int ATCmdHandler::ActIgnoreOffer(ModemInput input) {
  const CapiMessage m = View(input.message);
  RejectOffered(m.U32At(8), m.Number(), 1);
  return 0;
}

// The number is ours but a call already exists, so the caller gets Reject 3, user busy. The
// current call's plci_ and offeredNumber_ stay untouched.
int ATCmdHandler::ActRefuseOffer(ModemInput input) {
  const CapiMessage m = View(input.message);
  RejectOffered(m.U32At(8), m.Number(), 3);
  return 0;
}

// The count starts from zero for each call, and the first RING goes out at once. With S0 = 1 that
// first RING already answers the call inside this action.
int ATCmdHandler::ActRingingStarts(ModemInput) {
  settings_.s[kRegRingCount] = 0;
  RingOn();
  RingStep();
  return 0;
}

int ATCmdHandler::ActAlertFailed(ModemInput) {
  RejectOffered(plci_, offeredNumber_, 3);
  return 0;
}

// From here on plci_ is set, so a hang-up can send its DISCONNECT_REQ without waiting.
int ATCmdHandler::ActDialConfirmed(ModemInput input) {
  const CapiMessage m = View(input.message);
  plci_ = m.U32At(8);
  offeredNumber_ = m.Number();
  return 0;
}

int ATCmdHandler::ActDialFailed(ModemInput input) {
  ReportDisconnect(View(input.message).U16At(12));
  return 0;
}

// The second half of a hang-up made while dialing. If ActDisconnectCall had no PLCI to clear, the
// request goes out now; the state stays Disconnecting until the DISCONNECT_IND.
int ATCmdHandler::ActHangUpConfirmed(ModemInput input) {
  plci_ = View(input.message).U32At(8);
  if (clearOnConfirm_) SendCapi(0, kDisconnectReq, "ds", plci_, nullptr);
  clearOnConfirm_ = false;
  return 0;
}

// The call never came about, so there is nothing to clear. The Info is not reported because the
// port had already hung up.
int ATCmdHandler::ActHangUpConfirmFailed(ModemInput) {
  clearOnConfirm_ = false;
  ReportDisconnect(0);
  return 0;
}

// The calling side opens the B3 connection once the call is active. The answering side, in
// ActActiveIn, only confirms and waits for CONNECT_B3_IND.
int ATCmdHandler::ActActiveOut(ModemInput input) {
  SendCapi(View(input.message).Number(), kConnectActiveResp, "d", View(input.message).U32At(8));
  SendCapi(0, kConnectB3Req, "ds", plci_, nullptr);
  return 0;
}

int ATCmdHandler::ActActiveIn(ModemInput input) {
  SendCapi(View(input.message).Number(), kConnectActiveResp, "d", View(input.message).U32At(8));
  return 0;
}

int ATCmdHandler::ActB3Confirmed(ModemInput input) {
  ncci_ = View(input.message).U32At(8);
  return 0;
}

// The call below is still up although its B3 connection failed, so it has to be cleared
// explicitly; the row waits for that in Disconnecting.
int ATCmdHandler::ActB3ConfirmFailed(ModemInput) {
  SendCapi(0, kDisconnectReq, "ds", plci_, nullptr);
  return 0;
}

int ATCmdHandler::ActB3Offered(ModemInput input) {
  const CapiMessage m = View(input.message);
  ncci_ = m.U32At(8);
  SendCapi(m.Number(), kConnectB3Resp, "dws", ncci_, uint16_t{0}, nullptr);
  return 0;
}

// Answers with the NCCI from the message and leaves ncci_ alone, so a data connection in use is
// not disturbed.
int ATCmdHandler::ActB3Refused(ModemInput input) {
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kConnectB3Resp, "dws", m.U32At(8), uint16_t{2}, nullptr);
  return 0;
}

// The order matters: ResetData empties the queues and raises the carrier before the port reads
// CONNECT, and SendConnect then holds received data back for a moment.
int ATCmdHandler::ActB3Active(ModemInput input) {
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kConnectB3ActiveResp, "d", m.U32At(8));
  ResetData();  // raises the carrier
  SendConnect();
  return 0;
}

int ATCmdHandler::ActInfoResp(ModemInput input) {
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kInfoResp, "d", m.U32At(8));
  return 0;
}

int ATCmdHandler::ActB3DownClear(ModemInput input) {
  ActB3Down(input);  // flushes
  SendCapi(0, kDisconnectReq, "ds", plci_, nullptr);
  return 0;
}

// Flush comes first because it answers the received blocks still queued, and those responses need
// the NCCI that DISCONNECT_B3_RESP gives up.
int ATCmdHandler::ActB3Down(ModemInput input) {
  Flush();
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kDisconnectB3Resp, "d", m.U32At(8));
  return 0;
}

// The dial command is still waiting for its result, so the reason at offset 12 is passed on.
// ActCleared reports 0 instead, whatever the reason was.
int ATCmdHandler::ActCallFailed(ModemInput input) {
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kDisconnectResp, "d", m.U32At(8));
  ReportDisconnect(m.U16At(12));
  return 0;
}

// Flushes again even if the B3 connection went down earlier; by then the queues are empty and
// nothing is answered twice.
int ATCmdHandler::ActCleared(ModemInput input) {
  Flush();
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kDisconnectResp, "d", m.U32At(8));
  ReportDisconnect(0);
  return 0;
}

// The caller gave up before an answer. The port gets no result code, since no command of its own
// is pending; the ringing just stops.
int ATCmdHandler::ActRingingCleared(ModemInput input) {
  guardTimer_.Stop();
  settings_.s[kRegRingCount] = 0;
  CarrierOff();
  return ActDisconnectResp(input);
}

// Uses the PLCI of the message, not plci_, because it also answers for calls that are not the
// current one.
int ATCmdHandler::ActDisconnectResp(ModemInput input) {
  const CapiMessage m = View(input.message);
  SendCapi(m.Number(), kDisconnectResp, "d", m.U32At(8));
  return 0;
}

// Answers data that have no use in this state. Without the response the block would stay counted
// against the receive window.
int ATCmdHandler::ActDataResp(ModemInput input) {
  const CapiMessage m = View(input.message);
  // DATA_B3_IND: NCCI, data pointer, length, then the handle.
  SendCapi(m.Number(), kDataB3Resp, "dw", m.U32At(8), m.U16At(18));
  return 0;
}

}  // namespace morvane
