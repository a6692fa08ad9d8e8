// The call state machine of a 1TR6 call in the user role (External1TR6) as
// readable rows, packed at compile time for the shared engine of
// morvane/core/statetable.h.
//
// Events are the codes the call hears: the link's events and its timers
// (messages posted to it), its requests, and received messages. Actions keep
// the numbers traces have always shown; each is the list of steps in
// kExternal1tr6Steps. Actions 91-93 and 95 complete hold and retrieve, which the
// network answers with FAC ACK or FAC REJ; action 94 starts T1 when the
// network asks for more digits.
#pragma once
#include <array>
#include <cstdint>

#include "morvane/core/statetable.h"

namespace morvane {

struct External1tr6Machine {
  enum class State : uint8_t {
    Null = 0,
    SetupSent = 1,          // T0 runs
    OverlapSending = 2,     // SETUP ACK received, T1 runs
    CallSentReceived = 3,   // T4 runs
    AlertReceived = 4,
    Offered = 5,            // SETUP received and offered, T9 runs
    AlertSent = 6,
    ConnSent = 7,           // T5 runs
    CallSentSent = 8,
    Active = 9,
    RetrieveRequested = 10, // T8 runs
    HoldRequested = 11,     // T8 runs
    Held = 12,
    DiscSent = 13,          // T2 runs
    SuspSent = 14,          // T7 runs
    ResSent = 15,           // T6 runs
    Clearing = 16,          // DISC received, or REL sent (T3)
    Released = 17,
    OverlapReceiving = 18,  // SETUP ACK sent
  };

  enum class Event : uint8_t {
    Start = 0,
    LinkUp = 2,
    Answer = 3,          // 0 accept, 1 ignore, 2 and above reject with that cause
    DisconnectReq = 4,   // parameter: the cause value
    LinkDown = 6,        // parameter: the reason
    ReleaseReq = 7,
    AlertReq = 12,
    InfoReq = 13,
    CallSentReq = 14,
    Proceed = 15,
    FacilityReq = 16,
    ParkReq = 17,
    HoldReq = 18,
    RetrieveReq = 19,
    Alert = 20,
    CallSent = 21,
    Conn = 22,
    ConnAck = 23,
    ConCon = 24,
    Det = 25,
    Disc = 26,
    Fac = 27,
    FacAck = 28,
    FacReject = 29,
    Info = 30,
    Rel = 31,
    RelAck = 32,
    Setup = 33,
    SetupAck = 34,
    Status = 35,
    SuspAck = 36,
    SuspReject = 37,
    ResAck = 38,
    ResReject = 39,
    T0 = 40, T1 = 41, T2 = 42, T3 = 43, T4 = 44, T5 = 45, T6 = 46, T7 = 47, T8 = 48, T9 = 49,
  };

  enum class Guard : uint8_t {
    None = 0,
    AnswerLineType = 1,   // LineType + 2 x min(parameter, 2)
    Answer = 2,           // min(parameter, 2)
    SendingComplete = 3,  // the offered SETUP carried Sending complete
    ReleaseRepeated = 4,
  };

  // Numbered; see kExternal1tr6Steps for what each does.
  enum class Action : uint8_t {};

  static constexpr unsigned kStateCount = 19;
  static constexpr unsigned kEventCount = 50;
  static constexpr unsigned kActionCount = 96;
  static constexpr std::array<uint8_t, 5> kGuardValues = {1, 6, 3, 2, 2};
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "Null",   "SetupSent",        "OverlapSending", "CallSentReceived", "AlertReceived", "Offered",
      "AlertSent", "ConnSent",      "CallSentSent",   "Active",           "RetrieveRequested",
      "HoldRequested", "Held",      "DiscSent",       "SuspSent",         "ResSent",
      "Clearing", "Released",       "OverlapReceiving"};
  static constexpr std::array<const char*, kEventCount> kEventNames = {
      "Start", nullptr, "LinkUp", "Answer", "DisconnectReq", nullptr, "LinkDown", "ReleaseReq", nullptr, nullptr,
      nullptr, nullptr, "AlertReq", "InfoReq", "CallSentReq", "Proceed", "FacilityReq", "ParkReq", "HoldReq",
      "RetrieveReq", "ALERT", "CALL SENT", "CONN", "CONN ACK", "CON CON", "DET", "DISC", "FAC", "FAC ACK",
      "FAC REJ", "INFO", "REL", "REL ACK", "SETUP", "SETUP ACK", "STATUS", "SUSP ACK", "SUSP REJ", "RES ACK",
      "RES REJ", "T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"};
};

// ---------------------------------------------------------------------------
// The steps of the actions. "cause" is 0x3400 | the first contents octet of
// the event's Cause element, or 0x3480 without one; "p" the event's
// parameter. Clear(f, x) tells the bound and every offered PLCI
// DisconnectInd(f, {1, x}) after the B channel let go of its switching.

enum class Tr6Step : uint8_t {
  End = 0,
  StopT0, StopT1, StopT2, StopT3, StopT4, StopT5, StopT6, StopT7, StopT8, StopT9,
  StartT0, StartT1, StartT2, StartT3, StartT4, StartT5, StartT6, StartT7, StartT8, RestartT9,
  CompleteCause, CompleteZero, CompleteTimeout,
  ClearingCause,      // Clear(0, cause)
  ClearedCause,       // Clear(1, cause)
  ClearedTimeout,     // Clear(1, 0x3303)
  ClearedParameter,   // Clear(1, p)
  ClearedZero,        // Clear(1, 0)
  Disc,               // DISC with the cause octet p
  Disc80,
  Rel80, RelE6, RelBE,
  ReleaseFirst,       // releaseRepeated := 0
  ReleaseRepeated,    // releaseRepeated := 1
  SendConnAck, SendConn, SendAlert, SendSetupAck, SendCallSent,  // with the Channel id once on primary rate
  ConnectedOutgoing,  // the PLCI told connected, trace flags 5
  ConnectedAnswered,  // trace flags 7
  SendRelAck,
  Finish,
  SendStored,
  SendSusp,           // SUSP with a Call identity of the data
  SendFacHold,        // FAC 60
  SendFacRetrieve,    // FAC with network-specific facility 00 10 01 00
  SendFacTemplate,
  SendInfo,           // INFO with the data (nothing without)
  ReleaseBChannel,
  OnSetup, OnInformation, OnFacility,
  ReturnAlertRefused, // the request answers 3
  ReturnNotAllowed,   // 0x3010
};

inline constexpr size_t kMaxTr6Steps = 6;
using Tr6Steps = std::array<Tr6Step, kMaxTr6Steps>;

namespace ext1tr6_steps {
using enum Tr6Step;
// Indexed by action number; "then action n" is written out.
inline constexpr std::array<Tr6Steps, External1tr6Machine::kActionCount> kSteps = {{
    /* 0 */ {StopT7, CompleteCause, ClearedCause, SendRelAck, Finish},
    /* 1 */ {StopT6, CompleteCause, ClearedCause, SendRelAck, Finish},
    /* 2 */ {StopT4, Disc, ClearedParameter, Finish},
    /* 3 */ {StopT9, Disc, ClearedParameter, Finish},
    /* 4 */ {StopT5, Disc, ClearedParameter, Finish},
    /* 5 */ {StopT2, Disc, ClearedParameter, Finish},
    /* 6 */ {StopT3, Disc, ClearedParameter, Finish},
    /* 7 */ {StopT0, ClearedCause, SendRelAck, Finish},
    /* 8 */ {StopT1, ClearedCause, SendRelAck, Finish},
    /* 9 */ {StopT4, ClearedCause, SendRelAck, Finish},
    /* 10 */ {StopT9, ClearedCause, SendRelAck, Finish},
    /* 11 */ {StopT5, ClearedCause, SendRelAck, Finish},
    /* 12 */ {StopT2, ClearedCause, SendRelAck, Finish},
    /* 13 */ {StopT0, Disc, ClearedParameter, Finish},
    /* 14 */ {StopT1, Disc, ClearedParameter, Finish},
    /* 15 */ {StopT3, ClearedCause, SendRelAck, Finish},
    /* 16 */ {StopT8, ClearedCause, SendRelAck, Finish},
    /* 17 */ {StopT7, CompleteCause, ClearedCause, Finish},
    /* 18 */ {StopT6, CompleteCause, ClearedCause, Finish},
    /* 19 */ {StopT7, CompleteZero, ClearedCause, Finish},
    /* 20 */ {StopT4, SendConnAck, ConnectedOutgoing},
    /* 21 */ {StopT9, ClearingCause, Rel80},
    /* 22 */ {StopT7, CompleteCause, ClearingCause},
    /* 23 */ {StopT6, CompleteCause, ClearingCause},
    /* 24 */ {StopT9, SendConn, StartT5},
    /* 25 */ {StopT9, Disc, StartT2},
    /* 26 */ {StopT0, Disc, StartT2},
    /* 27 */ {ClearedCause, SendRelAck, Finish},
    /* 28 */ {Disc, ClearedParameter, Finish},
    /* 29 */ {StopT1, Disc, StartT2},
    /* 30 */ {StopT4, Disc, StartT2},
    /* 31 */ {StopT0, ClearedCause, Finish},
    /* 32 */ {StopT1, ClearedCause, Finish},
    /* 33 */ {StopT4, ClearedCause, Finish},
    /* 34 */ {StopT9, ClearedCause, Finish},
    /* 35 */ {StopT5, ClearedCause, Finish},
    /* 36 */ {StopT2, ClearedCause, Finish},
    /* 37 */ {StopT5, Disc, StartT2},
    /* 38 */ {StopT8, SendSusp, StartT7},
    /* 39 */ {StopT3, ClearedCause, Finish},
    /* 40 */ {StopT8, ClearedCause, Finish},
    /* 41 */ {StopT1, SendConnAck, ConnectedOutgoing},
    /* 42 */ {ClearedTimeout, SendRelAck, Finish},
    /* 43 */ {ClearedTimeout, Disc, StartT2},
    /* 44 */ {CompleteTimeout, RelE6, ReleaseFirst, StartT3},
    /* 45 */ {StopT0, StartT4},
    /* 46 */ {RelBE, ReleaseFirst, StartT3},
    /* 47 */ {Disc, StartT2},
    /* 48 */ {SendConnAck, ConnectedOutgoing},
    /* 49 */ {StopT5, ConnectedAnswered},
    /* 50 */ {StopT0, ClearingCause},
    /* 51 */ {StopT1, ClearingCause},
    /* 52 */ {StopT4, ClearingCause},
    /* 53 */ {StopT5, ClearingCause},
    /* 54 */ {StopT2, ClearingCause},
    /* 55 */ {Disc80, StartT2},
    /* 56 */ {StopT8, ClearingCause},
    /* 57 */ {SendRelAck, Finish},
    /* 58 */ {StopT8, StartT2},
    /* 59 */ {Rel80, ReleaseFirst, StartT3},
    /* 60 */ {ClearedParameter, Finish},
    /* 61 */ {SendStored, StartT0},
    /* 62 */ {SendStored, StartT6},
    /* 63 */ {ClearedZero, Finish},
    /* 64 */ {SendConn, StartT5},
    /* 65 */ {ClearedCause, Finish},
    /* 66 */ {StopT9, SendAlert},
    /* 67 */ {StopT9, SendCallSent},
    /* 68 */ {StopT9, SendSetupAck},
    /* 69 */ {SendSusp, StartT7},
    /* 70 */ {RestartT9, OnSetup},
    /* 71 */ {StopT7, CompleteCause},
    /* 72 */ {StopT6, CompleteZero},
    /* 73 */ {SendFacHold, StartT8},
    /* 74 */ {SendFacRetrieve, StartT8},
    /* 75 */ {RelBE, ReleaseRepeated, StartT3},
    /* 76 */ {SendCallSent},
    /* 77 */ {Finish},
    /* 78 */ {ReturnAlertRefused},
    /* 79 */ {SendFacTemplate},
    /* 80 */ {ClearingCause},
    /* 81 */ {OnInformation},
    /* 82 */ {ReturnNotAllowed},
    /* 83 */ {RestartT9},
    /* 84 */ {StopT0},
    /* 85 */ {OnFacility},
    /* 86 */ {StartT4},
    /* 87 */ {SendInfo},
    /* 88 */ {CompleteTimeout},
    /* 89 */ {CompleteTimeout},
    /* 90 */ {ReleaseBChannel, CompleteTimeout},
    // Hold and retrieve answered by the network.
    /* 91 */ {StopT8, ReleaseBChannel, CompleteZero},  // FAC ACK: held; the channel is the network's again
    /* 92 */ {StopT8, CompleteCause},                  // FAC REJ of a hold
    /* 93 */ {StopT8, ReleaseBChannel, CompleteCause}, // FAC REJ of a retrieve
    // Overlap sending is supervised: nothing else starts T1, whose expiry and
    // stops the table holds.
    /* 94 */ {StopT0, StartT1},
    /* 95 */ {StopT8, CompleteZero},  // FAC ACK: retrieved on the channel the request took
}};
}  // namespace ext1tr6_steps

inline constexpr const auto& kExternal1tr6Steps = ext1tr6_steps::kSteps;

// ---------------------------------------------------------------------------
// The transitions. States a row does not name ignore the event; Stay keeps
// the state; guarded rows list their outcomes by the guard's value.

namespace ext1tr6_rows {
using M = External1tr6Machine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using States = StateSet<M>;
inline constexpr KeepState Stay{};
inline constexpr NoAction None{};
constexpr M::Action A(unsigned n) { return static_cast<M::Action>(n); }

inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    {S::Null, E::Start, {S::SetupSent, A(61)}},
    {S::Null, E::LinkUp, {S::SetupSent, A(61)}},
    {S::OverlapSending, E::LinkUp, {S::DiscSent, A(47)}},
    {S::ResSent, E::LinkUp, {Stay, A(62)}},

    // accept/BRI, accept/PRI, ignore/BRI, ignore/PRI, reject/BRI, reject/PRI
    {S::Offered, E::Answer, G::AnswerLineType,
     {{S::ConnSent, A(24)}, {S::ConnSent, A(24)}, {S::Offered, None}, {S::DiscSent, A(55)},
      {S::DiscSent, A(25)}, {S::DiscSent, A(25)}}},
    {{S::AlertSent, S::CallSentSent}, E::Answer, G::AnswerLineType,
     {{S::ConnSent, A(64)}, {S::ConnSent, A(64)}, {S::DiscSent, A(55)}, {S::DiscSent, A(55)},
      {S::DiscSent, A(47)}, {S::DiscSent, A(47)}}},
    {S::OverlapReceiving, E::Answer, G::Answer,
     {{S::ConnSent, A(64)}, {S::OverlapReceiving, None}, {S::DiscSent, A(47)}}},

    {S::Null, E::DisconnectReq, {S::Released, A(63)}},
    {S::SetupSent, E::DisconnectReq, {S::DiscSent, A(26)}},
    {S::OverlapSending, E::DisconnectReq, {S::DiscSent, A(29)}},
    {S::CallSentReceived, E::DisconnectReq, {S::DiscSent, A(30)}},
    {{S::AlertReceived, S::AlertSent, S::CallSentSent, S::Active, S::Held, S::OverlapReceiving}, E::DisconnectReq,
     {S::DiscSent, A(47)}},
    {S::Offered, E::DisconnectReq, {S::DiscSent, A(25)}},
    {S::ConnSent, E::DisconnectReq, {S::DiscSent, A(37)}},
    {{S::RetrieveRequested, S::HoldRequested}, E::DisconnectReq, {S::DiscSent, A(58)}},
    {S::Clearing, E::DisconnectReq, {Stay, A(59)}},

    {S::Null, E::LinkDown, {S::Released, A(60)}},
    {S::SetupSent, E::LinkDown, {S::Released, A(13)}},
    {S::OverlapSending, E::LinkDown, {S::Released, A(14)}},
    {S::CallSentReceived, E::LinkDown, {S::Released, A(2)}},
    {{S::AlertReceived, S::AlertSent, S::CallSentSent, S::Active, S::OverlapReceiving}, E::LinkDown,
     {S::Released, A(28)}},
    {S::Offered, E::LinkDown, {S::Released, A(3)}},
    {S::ConnSent, E::LinkDown, {S::Released, A(4)}},
    {S::DiscSent, E::LinkDown, {S::Released, A(5)}},
    {S::Clearing, E::LinkDown, {S::Released, A(6)}},

    {S::Null, E::ReleaseReq, {S::Released, A(77)}},
    {S::Clearing, E::ReleaseReq, {Stay, A(59)}},

    {{S::Offered, S::CallSentSent, S::OverlapReceiving}, E::AlertReq, {S::AlertSent, A(66)}},
    {{S::Null, S::SetupSent, S::OverlapSending, S::CallSentReceived, S::AlertReceived, S::AlertSent, S::ConnSent,
      S::Active, S::RetrieveRequested, S::HoldRequested, S::Held, S::DiscSent, S::SuspSent, S::ResSent, S::Clearing,
      S::Released},
     E::AlertReq, {Stay, A(78)}},

    {S::OverlapSending, E::InfoReq, {Stay, A(87)}},
    {S::Offered, E::CallSentReq, {S::CallSentSent, A(67)}},
    {S::OverlapReceiving, E::CallSentReq, {S::CallSentSent, A(76)}},
    {S::Offered, E::Proceed, G::SendingComplete, {{S::OverlapReceiving, A(68)}, {S::CallSentSent, A(67)}}},
    {{S::OverlapSending, S::CallSentReceived, S::AlertReceived, S::AlertSent, S::ConnSent, S::CallSentSent,
      S::Active, S::DiscSent, S::OverlapReceiving},
     E::FacilityReq, {Stay, A(79)}},

    {{S::Active, S::Held}, E::ParkReq, {S::SuspSent, A(69)}},
    {{S::RetrieveRequested, S::HoldRequested}, E::ParkReq, {S::SuspSent, A(38)}},

    {S::Active, E::HoldReq, {S::HoldRequested, A(73)}},
    {{S::Null, S::SetupSent, S::OverlapSending, S::CallSentReceived, S::AlertReceived, S::Offered, S::AlertSent,
      S::ConnSent, S::CallSentSent, S::RetrieveRequested, S::HoldRequested, S::Held, S::DiscSent, S::SuspSent,
      S::ResSent, S::Clearing, S::Released, S::OverlapReceiving},
     E::HoldReq, {Stay, A(82)}},
    {S::Held, E::RetrieveReq, {S::RetrieveRequested, A(74)}},
    {{S::Null, S::SetupSent, S::OverlapSending, S::CallSentReceived, S::AlertReceived, S::Offered, S::AlertSent,
      S::ConnSent, S::CallSentSent, S::Active, S::RetrieveRequested, S::HoldRequested, S::DiscSent, S::SuspSent,
      S::ResSent, S::Clearing, S::Released, S::OverlapReceiving},
     E::RetrieveReq, {Stay, A(82)}},

    // --- received messages ---------------------------------------------------------------
    {S::Null, E::Alert, {S::Clearing, A(46)}},
    {S::SetupSent, E::Alert, {S::AlertReceived, A(84)}},
    {{S::OverlapSending, S::CallSentReceived}, E::Alert, {S::AlertReceived, None}},

    {S::Null, E::CallSent, {S::Clearing, A(46)}},
    {S::SetupSent, E::CallSent, {S::CallSentReceived, A(45)}},
    {S::OverlapSending, E::CallSent, {S::CallSentReceived, A(86)}},

    {S::Null, E::Conn, {S::Clearing, A(46)}},
    {S::OverlapSending, E::Conn, {S::Active, A(41)}},
    {S::CallSentReceived, E::Conn, {S::Active, A(20)}},
    {S::AlertReceived, E::Conn, {S::Active, A(48)}},

    {S::Null, E::ConnAck, {S::Clearing, A(46)}},
    {S::ConnSent, E::ConnAck, {S::Active, A(49)}},
    {S::Null, E::ConCon, {S::Clearing, A(46)}},
    {S::Null, E::Det, {S::Clearing, A(46)}},

    {S::Null, E::Disc, {S::Released, A(77)}},
    {S::SetupSent, E::Disc, {S::Clearing, A(50)}},
    {S::OverlapSending, E::Disc, {S::Clearing, A(51)}},
    {S::CallSentReceived, E::Disc, {S::Clearing, A(52)}},
    {{S::AlertReceived, S::AlertSent, S::CallSentSent, S::Active, S::Held, S::OverlapReceiving}, E::Disc,
     {S::Clearing, A(80)}},
    {S::Offered, E::Disc, {S::Clearing, A(21)}},
    {S::ConnSent, E::Disc, {S::Clearing, A(53)}},
    {{S::RetrieveRequested, S::HoldRequested}, E::Disc, {S::Clearing, A(56)}},
    {S::DiscSent, E::Disc, {S::Clearing, A(54)}},
    {S::SuspSent, E::Disc, {S::Clearing, A(22)}},
    {S::ResSent, E::Disc, {S::Clearing, A(23)}},

    {S::Null, E::Fac, {S::Clearing, A(46)}},
    {S::Null, E::FacAck, {S::Clearing, A(46)}},
    // The network's answers to hold and retrieve.
    {S::HoldRequested, E::FacAck, {S::Held, A(91)}},
    {S::RetrieveRequested, E::FacAck, {S::Active, A(95)}},
    {S::Null, E::FacReject, {S::Clearing, A(46)}},
    {S::HoldRequested, E::FacReject, {S::Active, A(92)}},
    {S::RetrieveRequested, E::FacReject, {S::Held, A(93)}},

    {S::Null, E::Info, {S::Clearing, A(46)}},
    {{S::OverlapSending, S::CallSentReceived, S::AlertReceived, S::Active, S::RetrieveRequested, S::HoldRequested,
      S::Held, S::DiscSent, S::SuspSent, S::Clearing, S::OverlapReceiving},
     E::Info, {Stay, A(81)}},

    {S::Null, E::Rel, {S::Released, A(57)}},
    {S::SetupSent, E::Rel, {S::Released, A(7)}},
    {S::OverlapSending, E::Rel, {S::Released, A(8)}},
    {S::CallSentReceived, E::Rel, {S::Released, A(9)}},
    {{S::AlertReceived, S::AlertSent, S::CallSentSent, S::Active, S::Held, S::OverlapReceiving}, E::Rel,
     {S::Released, A(27)}},
    {S::Offered, E::Rel, {S::Released, A(10)}},
    {S::ConnSent, E::Rel, {S::Released, A(11)}},
    {{S::RetrieveRequested, S::HoldRequested}, E::Rel, {S::Released, A(16)}},
    {S::DiscSent, E::Rel, {S::Released, A(12)}},
    {S::SuspSent, E::Rel, {S::Released, A(0)}},
    {S::ResSent, E::Rel, {S::Released, A(1)}},
    {S::Clearing, E::Rel, {S::Released, A(15)}},

    {S::Null, E::RelAck, {S::Released, A(77)}},
    {S::SetupSent, E::RelAck, {S::Released, A(31)}},
    {S::OverlapSending, E::RelAck, {S::Released, A(32)}},
    {S::CallSentReceived, E::RelAck, {S::Released, A(33)}},
    {{S::AlertReceived, S::AlertSent, S::CallSentSent, S::Active, S::Held, S::OverlapReceiving}, E::RelAck,
     {S::Released, A(65)}},
    {S::Offered, E::RelAck, {S::Released, A(34)}},
    {S::ConnSent, E::RelAck, {S::Released, A(35)}},
    {{S::RetrieveRequested, S::HoldRequested}, E::RelAck, {S::Released, A(40)}},
    {S::DiscSent, E::RelAck, {S::Released, A(36)}},
    {S::SuspSent, E::RelAck, {S::Released, A(17)}},
    {S::ResSent, E::RelAck, {S::Released, A(18)}},
    {S::Clearing, E::RelAck, {S::Released, A(39)}},

    {S::Null, E::Setup, {S::Offered, A(70)}},
    {S::Offered, E::Setup, {Stay, A(83)}},
    {S::Null, E::SetupAck, {S::Clearing, A(46)}},
    {S::SetupSent, E::SetupAck, {S::OverlapSending, A(94)}},
    {S::Null, E::Status, {S::Clearing, A(46)}},
    {States::Range(S::Active, S::Clearing), E::Status, {Stay, A(85)}},
    {S::SuspSent, E::SuspAck, {S::Released, A(19)}},
    {S::SuspSent, E::SuspReject, {S::Active, A(71)}},
    {S::ResSent, E::ResAck, {S::Active, A(72)}},
    {S::ResSent, E::ResReject, {S::Released, A(18)}},

    // --- timers --------------------------------------------------------------------------
    {S::SetupSent, E::T0, {S::Released, A(42)}},
    {S::OverlapSending, E::T1, {S::DiscSent, A(47)}},
    {S::DiscSent, E::T2, {S::Released, A(42)}},
    {S::Clearing, E::T3, G::ReleaseRepeated, {{Stay, A(75)}, {S::Released, A(65)}}},
    {S::CallSentReceived, E::T4, {S::DiscSent, A(47)}},
    {S::ConnSent, E::T5, {S::DiscSent, A(43)}},
    {S::ResSent, E::T6, {S::Clearing, A(44)}},
    {S::SuspSent, E::T7, {S::Active, A(88)}},
    {S::RetrieveRequested, E::T8, {S::Held, A(90)}},
    {S::HoldRequested, E::T8, {S::Active, A(89)}},
    {S::Offered, E::T9, {S::Released, A(63)}},
});

}  // namespace ext1tr6_rows

inline constexpr auto kExternal1tr6Table = PackStateTable<ext1tr6_rows::kRows>();

}  // namespace morvane
