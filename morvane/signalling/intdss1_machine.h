// The state machines of a DSS1 call in the network role as readable rows,
// packed at compile time for the shared engine of morvane/core/statetable.h:
//
//   InternalDss1Machine        the call (InternalDSS1, intdss1.h)
//   InternalDss1HelperMachine  the leg of the call towards one terminal of a
//                              basic-rate bus (InternalDSS1Helper, intdss1x.h)
//
// Events are the codes the call hears: its requests, the link's events, its
// timers, the legs' reports and the received messages (through the
// message-event table). Each action is a short list of steps; actions keep
// the numbers they have always had, so traces read the same across versions.
#pragma once
#include <array>
#include <cstdint>

#include "morvane/core/statetable.h"

namespace morvane {

// Names the states, events and guards of the call for its transition rows. For an event, the row
// of the current state applies; its guard, worked out by GuardValue, picks one of the listed
// outcomes, and the outcome names the next state and an action, whose steps RunStep carries out
// one after another. Rows write states and actions as bare numbers and keys travel between the
// call and its legs as event codes, so the numeric values are part of the behaviour. Renumbering
// an enumerator silently changes what the rows mean.
struct InternalDss1Machine {
  enum class State : uint8_t {
    // Start and SendSetup lead from here to CallPresent, and a terminal's SETUP, RESUME or
    // REGISTER to states 1, 14 and 19. A message that cannot open a call, such as ALERTING or
    // CONNECT, is answered with RELEASE (action 74), and a stray RELEASE with RELEASE COMPLETE
    // (action 92).
    Null = 0,
    CallInitiated = 1,           // SETUP received from a terminal
    OverlapSending = 2,          // SETUP ACKNOWLEDGE sent, T302 runs
    // T302 is stopped on the way in (action 55) and has no row here. Further INFORMATION still
    // reaches TakeDigits through action 119, but does not start the timer again.
    OverlapSendingComplete = 3,  // Sending complete received
    OutgoingProceeding = 4,
    CallDelivered = 5,
    // A leg that ends here does not end the call. Its cause is only stored (action 107), and the
    // T303 expiry decides whether to repeat SETUP or give up, because another terminal may still
    // answer.
    CallPresent = 6,             // SETUP sent to the terminals, T303 runs
    CallReceived = 7,            // a terminal alerts, T301 runs
    // The call waits here for ConnectReq or ConnectTerminal, and only then sends CONNECT
    // ACKNOWLEDGE (action 94). T312 may still be running from the SETUP, but it has no row in this
    // state, so its expiry changes nothing.
    ConnectRequest = 8,          // a terminal connected
    IncomingProceeding = 9,      // a terminal proceeds, T310 runs
    Active = 10,
    // The actions that lead here stop timers and start none, so the next move belongs to the
    // application: DisconnectReq or ReleaseCall sends RELEASE, ClearReq sends DISCONNECT. LinkDown
    // must keep its row for this state, or a call whose terminal vanished would stay here.
    DisconnectRequest = 11,      // DISCONNECT received from the terminal
    DisconnectIndication = 12,   // DISCONNECT sent, T305 runs
    SuspendRequest = 13,
    ResumeRequest = 14,
    ReleaseRequest = 15,         // RELEASE sent, T308 runs
    // No row starts from this state, so an event that still arrives after the end is ignored.
    Released = 16,
    // The B channel is already given up, but the call object stays so that late answers can be
    // refused: legs that report get key 53, and a RELEASE is answered without leaving the state.
    // T312 ends the wait. With T303 at 3500 ms and T312 at 6000 ms, a SETUP repeated at 3500 ms
    // moves T312 to 9500 ms; the second T303 expires at 7000 ms, which leaves 2500 ms here.
    CallAbort = 17,              // the broadcast SETUP failed, late answers awaited
    // On a leg's SETUP ACKNOWLEDGE (action 73) the call starts no T304, since the leg runs its
    // own. On a SETUP ACKNOWLEDGE received directly (action 64) the call's own T304 is started.
    OverlapReceiving = 18,       // a terminal sent SETUP ACKNOWLEDGE, T304 runs
    CallIndependent = 19,        // REGISTER
  };

  enum class Event : uint8_t {
    Start = 0,
    LinkUp = 2,
    DisconnectReq = 4,
    // In states 6 to 10 the application is told through TellPlcisParameter with the event's own
    // parameter (action 26); in the other states that have a row, through key 32 (action 25).
    // Null, ResumeRequest and CallIndependent have no row and ignore the event.
    LinkDown = 6,
    ReleaseCall = 7,
    AlertReq = 12,
    ConnectReq = 15,      // AcceptCall
    ConnectTerminal = 16,
    ClearReq = 20,
    FacilityReq = 21,
    HoldAckReq = 23,
    HoldRejectReq = 24,
    InformationReq = 25,
    NotifyReq = 26,
    ProceedingReq = 27,
    ProgressReq = 28,
    RegisterReq = 30,
    // This has the same outcomes as ClearReq in states 1 to 5 and no row elsewhere, so once the
    // call is active or is being offered to terminals it does nothing.
    ClearReq31 = 31,
    ClearSelf = 32,       // no channel, no application
    Event33 = 33,
    ResumeAckReq = 34,
    ResumeRejectReq = 35,
    RetrieveAckReq = 37,
    RetrieveRejectReq = 38,
    SendSetup = 39,
    SetupAckReq = 40,
    Event42 = 42,
    SuspendAckReq = 43,
    SuspendRejectReq = 44,
    UserInformationReq = 45,
    // Codes 46, 47, 49 to 52 and 54 arrive because a leg's Main step carries that number, so they
    // must stay equal to the arguments in the leg's step table. The matching received messages
    // start at 55 and mostly share the same actions.
    LegAlerting = 46,
    LegConnect = 47,
    LegFacility = 49,
    LegInformation = 50,
    LegProceeding = 51,
    LegProgress = 52,
    // The leg sends 53 upwards to say it has ended, while the call sends 53 downwards to make a
    // leg release. The two directions share the number but not the meaning. A leg may also report
    // 53 twice: once when the terminal disconnects, and again when its RELEASE has been answered.
    LegEnded = 53,
    LegSetupAcknowledge = 54,
    Alerting = 55,
    CallProceeding = 56,
    Connect = 57,
    ConnectAcknowledge = 58,
    Disconnect = 59,
    Facility = 60,
    Hold = 61,
    Information = 62,
    Notify = 63,
    Progress = 64,
    Register = 65,
    Release = 66,
    ReleaseComplete = 67,
    Resume = 68,
    Retrieve = 69,
    Setup = 70,
    SetupAcknowledge = 71,
    Status = 72,
    StatusEnquiry = 73,
    Suspend = 74,
    UserInformation = 75,
    T301 = 76,
    // An expiry counts as the end of dialling: the call sends CALL PROCEEDING and moves to
    // OutgoingProceeding. Each INFORMATION without Sending complete restarts the timer, so it
    // measures the pause between digits and not the whole dialling time.
    T302 = 77,
    // The first expiry repeats SETUP unless a terminal has already given a cause; the second gives
    // up. See SetupOutcome for the eight cases.
    T303 = 78,
    T304 = 79,
    T305 = 80,
    // The first expiry sends RELEASE again and starts the timer once more; the second reports the
    // end, sends RELEASE COMPLETE and ends the call. With T308 at 4000 ms, an unanswered RELEASE
    // keeps the call for about 8000 ms.
    T308 = 81,
    T310Other = 82,  // no sender: T310 of a call that is not a broadcast on a basic-rate line
    T310 = 83,
    // This closes the time in which terminals may answer a broadcast SETUP. If legs are left, only
    // the broadcast flag is cleared (action 144), and from then on the last leg to end also ends
    // the call. If none are left, the call ends at once with the stored cause.
    T312 = 84,
  };

  // A guard yields a small number that indexes the outcomes of its row, so a row must list its
  // outcomes in the order of the sums given here, and as many of them as kGuardValues says.
  enum class Guard : uint8_t {
    None = 0,
    // 0 is a basic-rate line, whose terminals answer through legs, and 1 a primary-rate line,
    // where the messages belong to the call itself. This is why a misplaced ALERTING releases the
    // legs for 0 but is answered with STATUS for 1.
    LineType = 1,            // + LineType
    // 0 is a basic-rate line with no broadcast open, 1 one with the broadcast still open, 2 and 3
    // a primary-rate line. Action 36 clears the flag on primary rate, and rows give 2 and 3 the
    // same outcome. In CallReceived, DisconnectReq ends the call for 0, goes to CallAbort for 1
    // and sends RELEASE for 2 and 3.
    BroadcastLineType = 2,   // + broadcast + 2 x LineType
    Progress = 3,            // + the elements hold a Progress indicator
    // Only value 0, no broadcast open and no leg left, lets the end of a leg finish the call.
    // Value 1 means the legs are gone but another terminal may still answer, so the cause is
    // stored and the call waits for T312.
    BroadcastLegs = 4,       // + broadcast + 2 x (legs not empty)
    SendingComplete = 5,     // + the elements hold Sending complete
    Broadcast = 6,           // + broadcast
    // A STATUS that reports call state 0 means the terminal no longer knows the call, so there is
    // nothing left to release on the line and the call ends locally. In Null the same report needs
    // no answer, while any other reported state gets RELEASE COMPLETE (action 134).
    StatusNull = 7,          // + the Call state of a STATUS is 0
    // On basic rate, 0 repeats SETUP, 2 and 6 report the stored cause, and 4 reports cause 18
    // since no terminal answered. The odd values do the same on primary rate but end the call at
    // once instead of waiting in CallAbort. Example: basic rate, SETUP repeated and a cause stored
    // gives 0 + 2 + 4 = 6, which is action 142. A cause stored before the first expiry (value 2)
    // prevents the repetition.
    SetupOutcome = 8,        // + LineType + 2 x causeStored + 4 x setupRepeated
    ReleaseRepeated = 9,
    Legs = 10,               // + legs not empty
  };

  // Numbered as ever; the steps of each are in kInternalDss1Steps.
  enum class Action : uint8_t {};

  // One more than the highest state, CallIndependent (19). Raise it together with kStateNames and
  // kInternalDss1ReportedState, which are indexed by the state's number.
  static constexpr unsigned kStateCount = 20;
  static constexpr unsigned kEventCount = 85;
  // The highest action is 144. The count is also the size of the step table: an initialiser too
  // many does not compile, but one too few leaves an empty list at the end, and that action would
  // quietly do nothing.
  static constexpr unsigned kActionCount = 145;
  // The number of outcomes for each guard, indexed by the guard's value: BroadcastLineType (2) has
  // 4 and SetupOutcome (8) has 8. A new guard needs its entry at the same position.
  static constexpr std::array<uint8_t, 11> kGuardValues = {1, 2, 4, 2, 4, 2, 2, 2, 8, 2, 2};
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "Null",           "CallInitiated",      "OverlapSending",    "OverlapSendingComplete",
      "OutgoingProceeding", "CallDelivered",  "CallPresent",       "CallReceived",
      "ConnectRequest", "IncomingProceeding", "Active",            "DisconnectRequest",
      "DisconnectIndication", "SuspendRequest", "ResumeRequest",   "ReleaseRequest",
      "Released",       "CallAbort",          "OverlapReceiving",  "CallIndependent"};
  // Indexed by the event code, so the gaps in the numbering must stay as null entries; dropping
  // one would shift each later name. Code that prints a name has to expect null.
  static constexpr std::array<const char*, kEventCount> kEventNames = {
      "Start", nullptr, "LinkUp", nullptr, "DisconnectReq", nullptr, "LinkDown", "ReleaseCall", nullptr, nullptr,
      nullptr, nullptr, "AlertReq", nullptr, nullptr, "ConnectReq", "ConnectTerminal", nullptr, nullptr, nullptr,
      "ClearReq", "FacilityReq", nullptr, "HoldAckReq", "HoldRejectReq", "InformationReq", "NotifyReq",
      "ProceedingReq", "ProgressReq", nullptr, "RegisterReq", "ClearReq31", "ClearSelf", "Event33", "ResumeAckReq",
      "ResumeRejectReq", nullptr, "RetrieveAckReq", "RetrieveRejectReq", "SendSetup", "SetupAckReq", nullptr,
      "Event42", "SuspendAckReq", "SuspendRejectReq", "UserInformationReq", "leg ALERTING", "leg CONNECT",
      nullptr, "leg FACILITY", "leg INFORMATION", "leg CALL PROCEEDING", "leg PROGRESS", "leg ended",
      "leg SETUP ACKNOWLEDGE", "ALERTING", "CALL PROCEEDING", "CONNECT", "CONNECT ACKNOWLEDGE", "DISCONNECT",
      "FACILITY", "HOLD", "INFORMATION", "NOTIFY", "PROGRESS", "REGISTER", "RELEASE", "RELEASE COMPLETE",
      "RESUME", "RETRIEVE", "SETUP", "SETUP ACKNOWLEDGE", "STATUS", "STATUS ENQUIRY", "SUSPEND",
      "USER INFORMATION", "T301", "T302", "T303", "T304", "T305", "T308", "T310 other", "T310", "T312"};
};

// The call state that STATUS reports in each state.
inline constexpr std::array<uint8_t, InternalDss1Machine::kStateCount> kInternalDss1ReportedState = {
    0, 1, 2, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 15, 17, 19, 0, 22, 25, 31};

// ---------------------------------------------------------------------------
// The steps the actions are made of. "Up k" hands key k with the event's
// elements to the call's action map; "Legs k" gives key k to every leg.

enum class IntOp : uint8_t {
  // The value of an unused slot. Step arrays are filled up with it, and Act takes the first one as
  // the end of the list, so it must remain zero and cannot stand between two steps.
  None = 0,
  // Shared actions such as 0 and 25 stop several timers whichever state they run in, so stopping a
  // timer that is not running has to be harmless.
  Stop,              // arg: the timer's event (76-84)
  Restart,           // arg: the timer's event
  // The key is usually the code of the matching request, for example 12 for alerting and 15 for
  // connect. Keys 20, 31 and 32 all arrive in ReportClearing.
  Up,                // arg: the key
  UpCauseElement,    // Up with the stored Cause element of a terminal
  UpCause18,         // Up with the Cause 18 element
  // Legs act on three of these keys: 53 makes them send RELEASE, 48 sends DISCONNECT first and
  // waits for the answer, and 50 passes INFORMATION on.
  Legs,              // arg: the key
  // This is the last step of each action that has it, and must stay so: the call gives up its own
  // reference here and may not exist afterwards. Reports and final messages therefore come before
  // it.
  End,               // the channel goes, the call drops its own reference
  // Actions that lead to CallAbort use this in place of End, so the channel is free for other
  // calls while the object stays to refuse late answers.
  ReleaseB,
  // Played after a DISCONNECT to a terminal that placed the call or is talking. Terminals that are
  // only being offered the call get DISCONNECT without it (actions 32, 33, 34 and 99).
  Busy,
  Ringback,
  // Only action 42 plays it, and the Progress guard selects that action when the SETUP ACKNOWLEDGE
  // elements hold a Progress indicator. Without one, action 89 sends the same message and no tone
  // is played. The first digits turn the tone off again.
  DialTone,
  ToneOff,
  // For example, argument 0x90 sets cause_ to 0x3490. In the actions it precedes SendDisconnect
  // with the same octet, so the stored cause and the one sent agree; change both together.
  SetCause,          // cause := 0x3400 | arg
  SendDisconnect,    // DISCONNECT with cause octet arg (and the in-band Progress)
  SendDisconnectList,
  SendReleaseList,
  // Used where a timer or an unexpected message leads to the RELEASE (actions 66, 67, 68 and 74),
  // while SendReleaseList serves the requests from above.
  SendReleaseCause,  // cause := the elements' cause; RELEASE with it
  SendRelease16,
  SendRcPlain,
  // Refuses a call still in CallInitiated (actions 35 and 98): no answer to the SETUP has been
  // sent yet, so a single RELEASE COMPLETE is enough and no timer is needed.
  SendRcElements,
  SendRc101,
  SendSetupAckList,
  SendProceedingList,
  SendAlertingList,
  SendProgressList,
  SendConnect,
  SendConnectAck,
  Connected,         // arg: the flag
  SendElements,      // arg: message type; the elements as given
  SendWithChannel,   // arg: message type; the call's channel the first time
  SendRetrieveAck,
  // The rows use three octets: 0xE2 for a message that does not fit the state, 0xE5 for a REGISTER
  // on an existing call and 0x9E in answer to STATUS ENQUIRY.
  SendStatus,        // arg: cause octet
  SendSetup,
  SetSetupRepeated,  // arg: the value
  SetCauseStored,
  // Set only by action 37, which also starts T312. Whoever sets it must start that timer, because
  // T312 is what clears the flag again or ends the wait.
  SetBroadcast,
  // Set to 0 with a first RELEASE and to 1 by action 68. An action that sends a first RELEASE
  // without clearing it could leave an old 1 behind, and the first T308 expiry would then end the
  // call without a repetition.
  SetReleaseRepeated,
  StoreCauseElement,
  // It stands before Up 15, so the call is already on the winning terminal's link when the connect
  // is reported. A CONNECT received on the call's own link (actions 80 to 82 and 112) has no leg
  // to choose and skips it.
  SelectLeg,
  TellPlcisParameter,  // every PLCI: DisconnectInd {2, parameter}
  FacilityToLegs,
};

// One step of an action. The argument's meaning depends on the operation, and 0 is what a step
// without one carries.
struct IntStep {
  IntOp op = IntOp::None;
  uint8_t arg = 0;
};

// The longest list, action 0, has nine steps, so each list still ends in at least one None.
inline constexpr size_t kMaxIntSteps = 10;
using IntSteps = std::array<IntStep, kMaxIntSteps>;

namespace intdss1_steps {
using enum IntOp;
// Timer events.
inline constexpr uint8_t t301 = 76, t302 = 77, t303 = 78, t304 = 79, t305 = 80, t308 = 81, t310 = 83, t312 = 84;
// Message types sent as given.
inline constexpr uint8_t kHoldAck = 0x28, kHoldRej = 0x30, kRetrieveRej = 0x37, kSuspendAck = 0x2D,
                         kSuspendRej = 0x21, kResumeAck = 0x2E, kResumeRej = 0x22, kRegisterType = 0x64,
                         kUserInfo = 0x20, kNotifyType = 0x6E, kFacilityType = 0x62, kInformationType = 0x7B;

// Indexed by action number.
inline constexpr std::array<IntSteps, InternalDss1Machine::kActionCount> kSteps = {{
    /* 0 */ {{{Stop, t302}, {Stop, t303}, {Stop, t305}, {Stop, t308}, {Up, 20}, {SetCause, 0xA9},
              {SendDisconnect, 0xA9}, {Busy}, {Restart, t305}}},
    /* 1 */ {{{Stop, t302}, {SendElements, kHoldAck}, {ReleaseB}, {SetCause, 0x90}, {SendDisconnect, 0x90},
              {Restart, t305}}},
    /* 2 */ {{{Stop, t301}, {Legs, 53}, {Up, 32}, {End}}},
    /* 3 */ {{{Stop, t310}, {Legs, 53}, {Up, 32}, {End}}},
    /* 4 */ {{{Stop, t301}, {Legs, 53}, {ReleaseB}, {Up, 32}}},
    /* 5 */ {{{Stop, t310}, {Legs, 53}, {ReleaseB}, {Up, 32}}},
    /* 6 */ {{{Stop, t302}, {SendConnect}, {ToneOff}, {Connected, 1}}},
    /* 7 */ {{{SendSetupAckList}, {SetCause, 0x90}, {SendDisconnect, 0x90}, {Busy}, {Restart, t305}}},
    /* 8 */ {{{Stop, t302}, {SendDisconnectList}, {Busy}, {Restart, t305}}},
    /* 9 */ {{{Stop, t301}, {Legs, 48}, {Up, 32}, {End}}},
    /* 10 */ {{{Stop, t310}, {Legs, 48}, {Up, 32}, {End}}},
    /* 11 */ {{{Stop, t301}, {Legs, 48}, {ReleaseB}, {Up, 32}}},
    /* 12 */ {{{Stop, t310}, {Legs, 48}, {ReleaseB}, {Up, 32}}},
    /* 13 */ {{{Stop, t302}, {ReleaseB}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 14 */ {{{Up, 20}, {ReleaseB}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 15 */ {{{SendElements, kHoldAck}, {ReleaseB}, {SetCause, 0x90}, {SendDisconnect, 0x90}, {Restart, t305}}},
    /* 16 */ {{{Stop, t302}, {Up, 32}, {SendRcPlain}, {End}}},
    /* 17 */ {{{Stop, t301}, {Up, 32}, {SendRcPlain}, {End}}},
    /* 18 */ {{{Stop, t310}, {Up, 32}, {SendRcPlain}, {End}}},
    /* 19 */ {{{Stop, t305}, {Up, 32}, {SendRcPlain}, {End}}},
    /* 20 */ {{{Stop, t308}, {Up, 32}, {SendRcPlain}, {End}}},
    /* 21 */ {{{Stop, t305}, {ToneOff}, {Up, 32}, {End}}},
    /* 22 */ {{{SendSetup}, {SetSetupRepeated, 1}, {Restart, t303}, {Restart, t312}}},
    /* 23 */ {{{Stop, t302}, {SendAlertingList}, {Ringback}}},
    /* 24 */ {{{SendConnect}, {ToneOff}, {Connected, 1}}},
    /* 25 */ {{{Stop, t302}, {Stop, t303}, {Stop, t305}, {Stop, t308}, {Up, 32}, {End}}},
    /* 26 */ {{{Stop, t302}, {Stop, t303}, {Stop, t305}, {Stop, t308}, {TellPlcisParameter}, {End}}},
    /* 27 */ {{{SendDisconnectList}, {Busy}, {Restart, t305}}},
    /* 28 */ {{{ReleaseB}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 29 */ {{{Legs, 48}, {Up, 32}, {End}}},
    /* 30 */ {{{Stop, t303}, {ReleaseB}, {Up, 32}}},
    /* 31 */ {{{Legs, 48}, {ReleaseB}, {Up, 32}}},
    /* 32 */ {{{Stop, t303}, {SendDisconnectList}, {Restart, t305}}},
    /* 33 */ {{{Stop, t301}, {SendDisconnectList}, {Restart, t305}}},
    /* 34 */ {{{Stop, t310}, {SendDisconnectList}, {Restart, t305}}},
    /* 35 */ {{{SendRcElements}, {Up, 32}, {End}}},
    /* 36 */ {{{SetCauseStored, 0}, {SetSetupRepeated, 0}, {Restart, t303}, {SetBroadcast, 0}, {SendSetup}}},
    /* 37 */ {{{SetCauseStored, 0}, {SetSetupRepeated, 0}, {Restart, t303}, {SetBroadcast, 1}, {Restart, t312},
               {SendSetup}}},
    /* 38 */ {{{Stop, t303}, {Up, 32}, {End}}},
    /* 39 */ {{{Stop, t303}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 40 */ {{{Stop, t301}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 41 */ {{{Stop, t310}, {SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 42 */ {{{Restart, t302}, {SendSetupAckList}, {DialTone}}},
    /* 43 */ {{{SendElements, kSuspendAck}, {Up, 20}, {End}}},
    /* 44 */ {{{Stop, t303}, {Up, 12}, {Restart, t301}}},
    /* 45 */ {{{Stop, t310}, {Up, 12}, {Restart, t301}}},
    /* 46 */ {{{Stop, t303}, {SelectLeg}, {Up, 15}}},
    /* 47 */ {{{Stop, t301}, {SelectLeg}, {Up, 15}}},
    /* 48 */ {{{Stop, t310}, {SelectLeg}, {Up, 15}}},
    /* 49 */ {{{Stop, t303}, {Up, 27}, {Restart, t310}}},
    /* 50 */ {{{Stop, t301}, {Up, 20}, {End}}},
    /* 51 */ {{{Stop, t310}, {Up, 20}, {End}}},
    /* 52 */ {{{Stop, t305}, {ToneOff}, {Up, 20}}},
    /* 53 */ {{{Legs, 53}, {Up, 32}, {End}}},
    /* 54 */ {{{Restart, t302}, {ToneOff}, {Up, 19}}},
    /* 55 */ {{{Stop, t302}, {ToneOff}, {Up, 19}}},
    /* 56 */ {{{Up, 32}, {SendRcPlain}, {End}}},
    /* 57 */ {{{Legs, 53}, {ReleaseB}, {Up, 32}}},
    /* 58 */ {{{ReleaseB}, {Up, 32}, {SendRcPlain}}},
    /* 59 */ {{{Stop, t302}, {Up, 32}, {End}}},
    /* 60 */ {{{Stop, t301}, {Up, 32}, {End}}},
    /* 61 */ {{{Stop, t310}, {Up, 32}, {End}}},
    /* 62 */ {{{Stop, t308}, {Up, 32}, {End}}},
    /* 63 */ {{{Stop, t308}, {ReleaseB}, {Up, 32}}},
    /* 64 */ {{{Stop, t303}, {Up, 40}, {Restart, t304}}},
    /* 65 */ {{{SendSetup}, {SetSetupRepeated, 1}, {Restart, t303}}},
    /* 66 */ {{{Up, 20}, {SendReleaseCause}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 67 */ {{{ToneOff}, {SendReleaseCause}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 68 */ {{{SetReleaseRepeated, 1}, {SendReleaseCause}, {Restart, t308}}},
    /* 69 */ {{{Stop, t301}, {UpCauseElement, 20}, {End}}},
    /* 70 */ {{{Stop, t310}, {UpCauseElement, 20}, {End}}},
    /* 71 */ {{{SendElements, kHoldAck}, {ReleaseB}}},
    /* 72 */ {{{Up, 20}, {End}}},
    /* 73 */ {{{Stop, t303}, {Up, 40}}},
    /* 74 */ {{{SendReleaseCause}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 75 */ {{{Stop, t302}, {SendProceedingList}}},
    /* 76 */ {{{Up, 12}, {Restart, t301}}},
    /* 77 */ {{{Up, 32}, {End}}},
    /* 78 */ {{{SendElements, kResumeRej}, {End}}},
    /* 79 */ {{{Up, 27}, {Restart, t310}}},
    /* 80 */ {{{Stop, t303}, {Up, 15}}},
    /* 81 */ {{{Stop, t301}, {Up, 15}}},
    /* 82 */ {{{Stop, t310}, {Up, 15}}},
    /* 83 */ {{{Stop, t302}, {Up, 20}}},
    /* 84 */ {{{Stop, t301}, {Up, 20}}},
    /* 85 */ {{{Stop, t310}, {Up, 20}}},
    /* 86 */ {{{SendWithChannel, kRetrieveRej}, {ReleaseB}}},
    /* 87 */ {{{Stop, t304}, {Up, 20}}},
    /* 88 */ {{{Stop, t302}, {SendProgressList}}},
    /* 89 */ {{{Restart, t302}, {SendSetupAckList}}},
    /* 90 */ {{{SendAlertingList}, {Ringback}}},
    /* 91 */ {{{Stop, t304}, {Up, 28}}},
    /* 92 */ {{{SendRcPlain}, {End}}},
    /* 93 */ {{{SendRelease16}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 94 */ {{{SendConnectAck}, {Connected, 0}}},
    /* 95 */ {{{UpCauseElement, 31}, {End}}},
    /* 96 */ {{{UpCause18, 31}, {End}}},
    /* 97 */ {{{SendReleaseList}, {SetReleaseRepeated, 0}, {Restart, t308}}},
    /* 98 */ {{{SendRcElements}, {End}}},
    /* 99 */ {{{SendDisconnectList}, {Restart, t305}}},
    /* 100 */ {{{SelectLeg}, {Up, 15}}},
    /* 101 */ {{{UpCauseElement, 20}, {End}}},
    /* 102 */ {{{Up, 21}}},
    /* 103 */ {{{Up, 25}}},
    /* 104 */ {{{Legs, 53}}},
    /* 105 */ {{{SendElements, kFacilityType}}},
    /* 106 */ {{{Up, 28}}},
    /* 107 */ {{{StoreCauseElement}}},
    /* 108 */ {{{SendProgressList}}},
    /* 109 */ {{{SendElements, kRegisterType}}},
    /* 110 */ {{{SendStatus, 0xE2}}},
    /* 111 */ {{{FacilityToLegs}}},
    /* 112 */ {{{Up, 15}}},
    /* 113 */ {{{Up, 16}}},
    /* 114 */ {{{Up, 20}}},
    /* 115 */ {{{End}}},
    /* 116 */ {{{SendElements, kHoldRej}}},
    /* 117 */ {{{SendElements, kInformationType}}},
    /* 118 */ {{{Up, 22}}},
    /* 119 */ {{{Up, 19}}},
    /* 120 */ {{{Up, 34}}},
    /* 121 */ {{{Up, 26}}},
    /* 122 */ {{{Up, 35}}},
    /* 123 */ {{{Up, 30}}},
    /* 124 */ {{{SendStatus, 0xE5}}},
    /* 125 */ {{{SendRcPlain}}},
    /* 126 */ {{{SendWithChannel, kResumeAck}}},
    /* 127 */ {{{SendRetrieveAck}}},
    /* 128 */ {{{Legs, 50}}},
    /* 129 */ {{{Up, 43}}},
    /* 130 */ {{{Up, 44}}},
    /* 131 */ {{{Up, 33}}},
    /* 132 */ {{{Up, 36}}},
    /* 133 */ {{{Up, 39}}},
    /* 134 */ {{{SendRc101}}},
    /* 135 */ {{{SendElements, kSuspendRej}}},
    /* 136 */ {{{SendElements, kUserInfo}}},
    /* 137 */ {{{SendStatus, 0x9E}}},
    /* 138 */ {{{Up, 42}}},
    /* 139 */ {{{Up, 45}}},
    /* 140 */ {{{SendProceedingList}}},
    /* 141 */ {{{SendElements, kNotifyType}}},
    /* 142 */ {{{UpCauseElement, 31}}},
    /* 143 */ {{{UpCause18, 31}}},
    /* 144 */ {{{SetBroadcast, 0}}},
}};
}  // namespace intdss1_steps

// Act takes the table by this name as a template argument. The step names, such as End and Stop,
// stay inside their own namespace and do not spill into morvane.
inline constexpr const auto& kInternalDss1Steps = intdss1_steps::kSteps;

// ---------------------------------------------------------------------------
// The transitions. States a row does not name ignore the event; "Stay" keeps
// the state; guarded rows list their outcomes by the guard's value.

namespace intdss1_rows {
using M = InternalDss1Machine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using States = StateSet<M>;
using O = Outcome<M>;
inline constexpr KeepState Stay{};
// Means that no action runs. It is not the same as A(0), which is a real action that stops timers
// and sends DISCONNECT.
inline constexpr NoAction None{};

// The Action enum has no named values, so the cast accepts any number that fits and checks nothing
// itself. Numbers in the rows must stay below kActionCount.
constexpr M::Action A(unsigned n) { return static_cast<M::Action>(n); }
// Both ends belong to the range: R(0, 9) | R(11, 15) | R(17, 19) is each state but Active (10) and
// Released (16).
constexpr States R(unsigned first, unsigned last) {
  return States::Range(static_cast<S>(first), static_cast<S>(last));
}
constexpr States P(unsigned s) { return States::Of(s); }
constexpr S St(unsigned s) { return static_cast<S>(s); }

// States in which a terminal's further answers are cleared (its leg gets
// key 53) or, on a primary-rate line, found out of place.
inline constexpr States kAnswered = P(8) | P(10) | P(12) | P(13) | P(15) | P(17);

// Each row gives the states it applies to, the event, an optional guard and the outcomes. A call
// to a basic-rate bus runs like this: Start takes Null to CallPresent with action 37 (broadcast
// SETUP, T303, T312); LegAlerting leads to CallReceived with action 44 (T303 off, key 12 up, T301
// on); LegConnect leads to ConnectRequest with action 47 (T301 off, leg chosen, key 15 up);
// ConnectReq leads to Active with action 94. When adding a state that waits, give it a timer or a
// LinkDown row, so that something ends it.
inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    // --- requests and the link -------------------------------------------------------------
    {S::Null, E::Start, G::LineType, {O(St(6), A(37)), O(St(6), A(36))}},
    {P(2) | P(3) | P(18), E::LinkUp, {St(12), A(0)}},

    {P(1), E::DisconnectReq, {St(16), A(35)}},
    {P(2) | P(3), E::DisconnectReq, {St(12), A(8)}},
    {P(4) | P(5) | P(10) | P(13), E::DisconnectReq, {St(12), A(27)}},
    {P(6), E::DisconnectReq, G::BroadcastLineType,
     {O(St(6), None), O(St(17), A(30)), O(St(15), A(39)), O(St(15), A(39))}},
    {P(7), E::DisconnectReq, G::BroadcastLineType,
     {O(St(16), A(2)), O(St(17), A(4)), O(St(15), A(40)), O(St(15), A(40))}},
    {P(8), E::DisconnectReq, G::BroadcastLineType,
     {O(St(15), A(28)), O(St(17), A(28)), O(St(15), A(28)), O(St(15), A(28))}},
    {P(9), E::DisconnectReq, G::BroadcastLineType,
     {O(St(16), A(3)), O(St(17), A(5)), O(St(15), A(41)), O(St(15), A(41))}},
    {P(11), E::DisconnectReq, {St(15), A(28)}},
    {P(18), E::DisconnectReq, G::BroadcastLineType,
     {O(St(16), A(53)), O(St(17), A(57)), O(St(15), A(97)), O(St(15), A(97))}},

    // A call whose terminal has sent DISCONNECT waits for the application
    // with no timer running; once the terminal's link is lost nothing else
    // would end it, so it is cleared internally like the other calls that
    // are not active.
    {R(1, 5) | R(11, 13) | P(15) | P(17) | P(18), E::LinkDown, {St(16), A(25)}},
    {R(6, 10), E::LinkDown, {St(16), A(26)}},

    {P(0), E::ReleaseCall, {St(16), A(115)}},
    {P(11), E::ReleaseCall, {St(15), A(28)}},

    {P(1) | P(4), E::AlertReq, {St(5), A(90)}},
    {P(2) | P(3), E::AlertReq, {St(5), A(23)}},

    {P(1) | P(4) | P(5), E::ConnectReq, {St(10), A(24)}},
    {P(2) | P(3), E::ConnectReq, {St(10), A(6)}},
    {P(8), E::ConnectReq, {St(10), A(94)}},
    {P(1) | P(4) | P(5), E::ConnectTerminal, {St(10), A(24)}},
    {P(2) | P(3), E::ConnectTerminal, {St(10), A(6)}},
    {P(8), E::ConnectTerminal, {St(10), A(94)}},

    {P(1), E::ClearReq, {St(12), A(7)}},
    {P(2) | P(3), E::ClearReq, {St(12), A(8)}},
    {P(4) | P(5) | P(10) | P(11) | P(13), E::ClearReq, {St(12), A(27)}},
    {P(6), E::ClearReq, G::BroadcastLineType,
     {O(St(6), None), O(St(17), A(30)), O(St(12), A(32)), O(St(12), A(32))}},
    {P(7), E::ClearReq, G::BroadcastLineType,
     {O(St(16), A(9)), O(St(17), A(11)), O(St(12), A(33)), O(St(12), A(33))}},
    {P(8), E::ClearReq, G::BroadcastLineType,
     {O(St(15), A(28)), O(St(17), A(28)), O(St(15), A(28)), O(St(15), A(28))}},
    {P(9), E::ClearReq, G::BroadcastLineType,
     {O(St(16), A(10)), O(St(17), A(12)), O(St(12), A(34)), O(St(12), A(34))}},
    {P(18), E::ClearReq, G::BroadcastLineType,
     {O(St(16), A(29)), O(St(17), A(31)), O(St(12), A(99)), O(St(12), A(99))}},

    {R(2, 5) | R(10, 15) | P(19), E::FacilityReq, {Stay, A(105)}},
    {R(7, 9) | P(18), E::FacilityReq, G::LineType, {O(Stay, A(111)), O(Stay, A(105))}},

    {P(4) | P(5) | P(10), E::HoldAckReq, {Stay, A(71)}},
    {P(4) | P(5) | P(10), E::HoldRejectReq, {Stay, A(116)}},
    {R(2, 5) | R(10, 15) | P(19), E::InformationReq, {Stay, A(117)}},
    {R(7, 9) | P(18), E::InformationReq, G::LineType, {O(Stay, A(128)), O(Stay, A(117))}},
    {P(0), E::NotifyReq, {St(16), A(115)}},
    {P(10) | P(13), E::NotifyReq, {Stay, A(141)}},
    {P(1), E::ProceedingReq, {St(4), A(140)}},
    {P(2) | P(3), E::ProceedingReq, {St(4), A(75)}},
    {P(2) | P(3), E::ProgressReq, {Stay, A(88)}},
    {P(4) | P(5), E::ProgressReq, {Stay, A(108)}},
    {P(0), E::RegisterReq, {St(19), A(109)}},
    {P(1), E::ClearReq31, {St(12), A(7)}},
    {P(2) | P(3), E::ClearReq31, {St(12), A(8)}},
    {P(4) | P(5), E::ClearReq31, {St(12), A(27)}},

    {P(1), E::ClearSelf, {St(16), A(98)}},
    {P(2) | P(3), E::ClearSelf, {St(15), A(13)}},
    {P(4) | P(5) | P(11) | P(13) | P(19), E::ClearSelf, {St(15), A(28)}},
    {P(6), E::ClearSelf, G::BroadcastLineType,
     {O(St(16), A(38)), O(St(17), A(30)), O(St(15), A(39)), O(St(15), A(39))}},
    {P(7), E::ClearSelf, G::BroadcastLineType,
     {O(St(16), A(2)), O(St(17), A(4)), O(St(15), A(40)), O(St(15), A(40))}},
    {P(8), E::ClearSelf, G::BroadcastLineType,
     {O(St(15), A(28)), O(St(15), A(28)), O(St(15), A(28)), O(St(15), A(28))}},
    {P(9), E::ClearSelf, G::BroadcastLineType,
     {O(St(16), A(3)), O(St(17), A(5)), O(St(15), A(41)), O(St(15), A(41))}},
    {P(10), E::ClearSelf, {St(15), A(14)}},

    {R(0, 9) | R(11, 15) | R(17, 19), E::Event33, {Stay, A(122)}},
    {P(10), E::Event33, {Stay, A(120)}},
    {P(14), E::ResumeAckReq, {St(10), A(126)}},
    {P(14), E::ResumeRejectReq, {St(16), A(78)}},
    {P(4) | P(5) | P(10), E::RetrieveAckReq, {Stay, A(127)}},
    {P(4) | P(5) | P(10), E::RetrieveRejectReq, {Stay, A(86)}},
    {P(0), E::SendSetup, G::LineType, {O(St(6), A(37)), O(St(6), A(36))}},
    {P(1), E::SetupAckReq, G::Progress, {O(St(2), A(89)), O(St(2), A(42))}},
    {R(0, 9) | R(11, 15) | R(17, 19), E::Event42, {Stay, A(130)}},
    {P(10), E::Event42, {Stay, A(129)}},
    {P(13), E::SuspendAckReq, {St(16), A(43)}},
    {P(13), E::SuspendRejectReq, {St(10), A(135)}},
    {P(10), E::UserInformationReq, {Stay, A(136)}},

    // --- the legs' reports -----------------------------------------------------------------
    {P(6), E::LegAlerting, {St(7), A(44)}},
    {kAnswered, E::LegAlerting, {Stay, A(104)}},
    {P(9), E::LegAlerting, {St(7), A(45)}},
    {P(18), E::LegAlerting, {St(7), A(76)}},
    {P(6), E::LegConnect, {St(8), A(46)}},
    {P(7), E::LegConnect, {St(8), A(47)}},
    {kAnswered, E::LegConnect, {Stay, A(104)}},
    {P(9), E::LegConnect, {St(8), A(48)}},
    {P(18), E::LegConnect, {St(8), A(100)}},
    {R(6, 10) | P(12) | P(13) | P(15) | P(17) | P(18), E::LegFacility, {Stay, A(102)}},
    {P(7) | P(9) | P(18), E::LegInformation, {Stay, A(103)}},
    {kAnswered, E::LegInformation, {Stay, A(104)}},
    {P(6), E::LegProceeding, {St(9), A(49)}},
    {kAnswered, E::LegProceeding, {Stay, A(104)}},
    {P(18), E::LegProceeding, {St(9), A(79)}},
    {P(7) | P(9) | P(18), E::LegProgress, {Stay, A(106)}},
    {kAnswered, E::LegProgress, {Stay, A(104)}},
    {P(6), E::LegEnded, {Stay, A(107)}},
    {P(7), E::LegEnded, G::BroadcastLegs, {O(St(16), A(50)), O(Stay, A(107)), O(Stay, A(107)), O(Stay, A(107))}},
    {P(9), E::LegEnded, G::BroadcastLegs, {O(St(16), A(51)), O(Stay, A(107)), O(Stay, A(107)), O(Stay, A(107))}},
    {P(18), E::LegEnded, G::BroadcastLegs, {O(St(16), A(72)), O(Stay, A(107)), O(Stay, A(107)), O(Stay, A(107))}},
    {P(6), E::LegSetupAcknowledge, {St(18), A(73)}},
    {kAnswered | P(18), E::LegSetupAcknowledge, {Stay, A(104)}},

    // --- received messages -----------------------------------------------------------------
    {P(0), E::Alerting, {St(15), A(74)}},
    {P(4), E::Alerting, G::LineType, {O(St(4), None), O(Stay, A(110))}},
    {P(5), E::Alerting, G::LineType, {O(St(5), None), O(Stay, A(110))}},
    {P(6), E::Alerting, {St(7), A(44)}},
    {kAnswered, E::Alerting, G::LineType, {O(Stay, A(104)), O(Stay, A(110))}},
    {P(9), E::Alerting, {St(7), A(45)}},
    {P(11), E::Alerting, G::LineType, {O(St(11), None), O(Stay, A(110))}},
    {P(14), E::Alerting, G::LineType, {O(St(14), None), O(Stay, A(110))}},
    {P(18), E::Alerting, {St(7), A(76)}},
    {P(19), E::Alerting, G::LineType, {O(St(19), None), O(Stay, A(110))}},

    {P(0), E::CallProceeding, {St(15), A(74)}},
    {P(6), E::CallProceeding, {St(9), A(49)}},
    {kAnswered, E::CallProceeding, G::LineType, {O(Stay, A(104)), O(Stay, A(110))}},
    {P(18), E::CallProceeding, {St(9), A(79)}},

    {P(0), E::Connect, {St(15), A(74)}},
    {P(4) | P(5) | P(8) | R(10, 15) | P(17) | P(19), E::Connect, G::LineType, {O(Stay, A(104)), O(Stay, A(110))}},
    {P(6), E::Connect, {St(8), A(80)}},
    {P(7), E::Connect, {St(8), A(81)}},
    {P(9), E::Connect, {St(8), A(82)}},
    {P(18), E::Connect, {St(8), A(112)}},

    {P(0), E::ConnectAcknowledge, {St(15), A(74)}},
    {P(10), E::ConnectAcknowledge, {Stay, A(113)}},

    {P(0), E::Disconnect, {St(15), A(74)}},
    {P(1) | R(4, 6) | P(8) | P(10) | P(14), E::Disconnect, {St(11), A(114)}},
    {P(2) | P(3), E::Disconnect, {St(11), A(83)}},
    {P(7), E::Disconnect, {St(11), A(84)}},
    {P(9), E::Disconnect, {St(11), A(85)}},
    {P(12), E::Disconnect, {St(11), A(52)}},
    {P(18), E::Disconnect, {St(11), A(87)}},

    {P(0), E::Facility, {St(15), A(74)}},
    {R(1, 15) | R(17, 19), E::Facility, {Stay, A(102)}},

    {P(2) | P(3), E::Hold, {St(12), A(1)}},
    {P(4) | P(5), E::Hold, {St(12), A(15)}},
    {P(10), E::Hold, {Stay, A(118)}},

    {P(0), E::Information, {St(15), A(74)}},
    {P(2), E::Information, G::SendingComplete, {O(Stay, A(54)), O(St(3), A(55))}},
    {P(3) | P(4), E::Information, {Stay, A(119)}},
    {P(5) | R(7, 12), E::Information, {Stay, A(103)}},
    {P(18), E::Information, {Stay, A(110)}},

    {P(0), E::Notify, {St(15), A(74)}},
    {R(7, 9) | P(15) | P(18), E::Notify, {Stay, A(110)}},
    {P(10), E::Notify, {Stay, A(121)}},

    {P(0), E::Progress, {St(15), A(74)}},
    {P(7) | P(9), E::Progress, {Stay, A(106)}},
    {P(8) | P(15), E::Progress, {Stay, A(110)}},
    {P(18), E::Progress, {Stay, A(91)}},

    {P(0), E::Register, {St(19), A(123)}},
    {R(1, 10) | R(12, 15) | R(17, 19), E::Register, {Stay, A(124)}},

    {P(0), E::Release, {St(16), A(92)}},
    {P(1) | R(4, 6) | P(10) | P(11) | P(14) | P(19), E::Release, {St(16), A(56)}},
    {P(2) | P(3), E::Release, {St(16), A(16)}},
    {P(7), E::Release, {St(16), A(17)}},
    {P(8) | P(18), E::Release, G::Broadcast, {O(St(16), A(56)), O(St(17), A(58))}},
    {P(9), E::Release, {St(16), A(18)}},
    {P(12), E::Release, {St(16), A(19)}},
    {P(15), E::Release, {St(16), A(20)}},
    {P(17), E::Release, {Stay, A(125)}},

    {P(0), E::ReleaseComplete, {St(16), A(115)}},
    {P(1) | R(4, 6) | P(8) | P(10) | P(11) | P(18) | P(19), E::ReleaseComplete, {St(16), A(77)}},
    {P(2) | P(3), E::ReleaseComplete, {St(16), A(59)}},
    {P(7), E::ReleaseComplete, {St(16), A(60)}},
    {P(9), E::ReleaseComplete, {St(16), A(61)}},
    {P(12), E::ReleaseComplete, {St(16), A(21)}},
    {P(15), E::ReleaseComplete, {St(16), A(62)}},
    {P(17), E::ReleaseComplete, {Stay, A(63)}},

    {P(0), E::Resume, {St(14), A(131)}},
    {P(4) | P(5) | P(10), E::Retrieve, {Stay, A(132)}},
    {P(0), E::Setup, {St(1), A(133)}},
    {R(7, 9) | P(15) | P(18), E::Setup, {Stay, A(110)}},

    {P(0), E::SetupAcknowledge, {St(15), A(74)}},
    {P(6), E::SetupAcknowledge, {St(18), A(64)}},
    {R(7, 15) | P(18) | P(19), E::SetupAcknowledge, {Stay, A(110)}},

    {P(0), E::Status, G::StatusNull, {O(Stay, A(134)), O(St(0), None)}},
    {R(1, 10) | P(12) | P(13) | P(14) | P(17) | P(18) | P(19), E::Status, G::StatusNull,
     {O(Stay, None), O(St(16), A(25))}},
    {P(15), E::Status, G::StatusNull, {O(Stay, None), O(St(16), A(62))}},

    {P(0), E::StatusEnquiry, {St(15), A(74)}},
    {R(1, 10) | P(12) | P(13) | P(15) | R(17, 19), E::StatusEnquiry, {Stay, A(137)}},
    {P(0), E::Suspend, {St(15), A(74)}},
    {P(10), E::Suspend, {St(13), A(138)}},
    {P(10), E::UserInformation, {Stay, A(139)}},

    // --- timers ----------------------------------------------------------------------------
    {P(7), E::T301, G::LineType, {O(St(16), A(53)), O(St(15), A(93))}},
    {P(2), E::T302, {St(4), A(140)}},
    {P(6), E::T303, G::SetupOutcome,
     {O(Stay, A(22)), O(Stay, A(65)), O(St(17), A(142)), O(St(16), A(95)), O(St(17), A(143)), O(St(16), A(96)),
      O(St(17), A(142)), O(St(16), A(95))}},
    {P(18), E::T304, {St(15), A(66)}},
    {P(12), E::T305, {St(15), A(67)}},
    {P(15), E::T308, G::ReleaseRepeated, {O(Stay, A(68)), O(St(16), A(56))}},
    {P(9), E::T310Other, G::BroadcastLineType, {O(St(16), A(53)), O(St(9), None), O(St(15), A(93)), O(St(15), A(93))}},
    // T310 runs on every call that a terminal answered with CALL PROCEEDING.
    // A broadcast call on a basic-rate line clears its legs and waits for
    // late answers; any other call is cleared as well (the legs of a call
    // without broadcast, RELEASE on a primary-rate line), so a terminal that
    // goes silent after CALL PROCEEDING cannot hold the B channel for good.
    {P(9), E::T310, G::BroadcastLineType,
     {O(St(16), A(53)), O(St(17), A(57)), O(St(15), A(93)), O(St(15), A(93))}},
    {P(7), E::T312, G::Legs, {O(St(16), A(69)), O(Stay, A(144))}},
    {P(9), E::T312, G::Legs, {O(St(16), A(70)), O(Stay, A(144))}},
    {P(17), E::T312, {St(16), A(115)}},
    {P(18), E::T312, G::Legs, {O(St(16), A(101)), O(Stay, A(144))}},
});

}  // namespace intdss1_rows

// Packed during compilation, so a change to the rows takes effect without any set-up at run time.
inline constexpr auto kInternalDss1Table = PackStateTable<intdss1_rows::kRows>();

// ---------------------------------------------------------------------------
// The leg towards one terminal.

struct InternalDss1HelperMachine {
  enum class State : uint8_t {
    // Also the state a leg returns to when it ends, since there is no separate released state: the
    // rows that finish with End or LetGo name state 0 or stay in it.
    New = 0,            // the terminal's first message is being processed
    Alerting = 1,
    Connected = 2,
    Proceeding = 3,
    // LinkDown has no row here, so if the link is lost the leg stays until T305 expires and then
    // goes on to RELEASE.
    DisconnectSent = 4,  // T305 runs
    ReleaseSent = 5,     // T308 runs
    OverlapReceiving = 6,  // T304 runs
  };
  enum class Event : uint8_t {
    LinkUp = 2,
    LinkDown = 6,
    // Sent down when the call is cleared with ClearReq (its actions 9 to 12, 29 and 31). The leg
    // sends DISCONNECT with the given elements and starts T305, where key 53 would go straight to
    // RELEASE.
    Disconnect = 48,   // from the main call
    Facility = 49,
    Information = 50,
    Release = 53,
    Alerting = 55,
    CallProceeding = 56,
    Connect = 57,
    ConnectAcknowledge = 58,
    DisconnectMessage = 59,
    FacilityMessage = 60,
    InformationMessage = 62,
    Notify = 63,
    Progress = 64,
    ReleaseMessage = 66,
    ReleaseComplete = 67,
    Setup = 70,
    SetupAcknowledge = 71,
    StatusEnquiry = 73,
    // The leg numbers its timers 76 to 78, codes that mean T301, T302 and T303 in the call's own
    // machine. A timer code is therefore only valid for the machine that started it. T304 starts
    // again with each INFORMATION sent to the terminal in overlap receiving (action 7).
    T304 = 76,
    T305 = 77,
    T308 = 78,
  };
  enum class Guard : uint8_t { None = 0, ReleaseRepeated = 1 };
  enum class Action : uint8_t {};

  static constexpr unsigned kStateCount = 7;
  static constexpr unsigned kEventCount = 79;
  // The highest action is 32, and the same number sizes the leg's step table.
  static constexpr unsigned kActionCount = 33;
  static constexpr std::array<uint8_t, 2> kGuardValues = {1, 2};
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "New", "Alerting", "Connected", "Proceeding", "DisconnectSent", "ReleaseSent", "OverlapReceiving"};
  // Filled by index rather than by position, so codes without a name stay null and a new name
  // cannot shift the others. The index must equal the Event value.
  static constexpr std::array<const char*, kEventCount> kEventNames = [] {
    std::array<const char*, kEventCount> names{};
    names[2] = "LinkUp";
    names[6] = "LinkDown";
    names[48] = "disconnect";
    names[49] = "facility";
    names[50] = "information";
    names[53] = "release";
    names[55] = "ALERTING";
    names[56] = "CALL PROCEEDING";
    names[57] = "CONNECT";
    names[58] = "CONNECT ACKNOWLEDGE";
    names[59] = "DISCONNECT";
    names[60] = "FACILITY";
    names[62] = "INFORMATION";
    names[63] = "NOTIFY";
    names[64] = "PROGRESS";
    names[66] = "RELEASE";
    names[67] = "RELEASE COMPLETE";
    names[70] = "SETUP";
    names[71] = "SETUP ACKNOWLEDGE";
    names[73] = "STATUS ENQUIRY";
    names[76] = "T304";
    names[77] = "T305";
    names[78] = "T308";
    return names;
  }();
};

// The call state that a leg's STATUS reports in each state.
inline constexpr std::array<uint8_t, InternalDss1HelperMachine::kStateCount> kInternalDss1HelperReportedState = {
    6, 7, 8, 9, 12, 19, 25};

enum class LegOp : uint8_t {
  None = 0,
  StopT304, StopT305, StopT308, StartT304, StartT305, StartT308,
  // The argument becomes the call's event, so it has to be one of the codes 46 to 54 that the call
  // has rows for: 46 alerting, 47 connect, 51 proceeding, 53 ended.
  Main,                // arg: the key to the main call
  // It comes last in its actions because the leg may be gone afterwards. When the terminal
  // disconnects, actions 0, 2 and 5 have already sent 53 before the RELEASE, so this step reports
  // the end a second time and the call must bear that.
  End,                 // Main 53, then the leg lets go of itself
  // Only action 32, the second T308 expiry, uses it. Nothing is reported to the call as an event,
  // so leaving the call's list is part of the step itself; otherwise the call would keep counting
  // a leg that has ended.
  LetGo,               // the leg lets go of itself (and leaves the main call's list)
  SendRelease16,
  // Used when the call asks for the release with key 53, so the elements it hands down reach the
  // terminal. The leg's own releases and the repetition after T308 use SendRelease16 instead.
  SendReleaseElements,
  SendRcPlain,
  SendDisconnectElements,
  SendInformation,
  SendFacility,
  SendStatus,          // arg: cause octet
  SetReleaseRepeated,  // arg: the value
};

// One step of a leg's action, with the same layout as IntStep but with operations of its own; the
// two kinds of list cannot be mixed.
struct LegStep {
  LegOp op = LegOp::None;
  uint8_t arg = 0;
};
using LegSteps = std::array<LegStep, 5>;

namespace intdss1x_steps {
using enum LegOp;
// Actions 0 and 2 fill all five slots and so have no closing None. Whatever runs a list must also
// stop at the end of the array, and a sixth step needs a larger LegSteps.
inline constexpr std::array<LegSteps, InternalDss1HelperMachine::kActionCount> kSteps = {{
    /* 0 */ {{{StopT304}, {Main, 53}, {SendRelease16}, {SetReleaseRepeated, 0}, {StartT308}}},
    /* 1 */ {{{StopT304}, {StopT308}, {End}}},
    /* 2 */ {{{StopT305}, {Main, 53}, {SendRelease16}, {SetReleaseRepeated, 0}, {StartT308}}},
    /* 3 */ {{{StopT305}, {SendRcPlain}, {End}}},
    /* 4 */ {{{StopT304}, {SendRcPlain}, {End}}},
    /* 5 */ {{{Main, 53}, {SendRelease16}, {SetReleaseRepeated, 0}, {StartT308}}},
    /* 6 */ {{{StopT304}, {StartT305}, {SendDisconnectElements}}},
    /* 7 */ {{{StopT304}, {SendInformation}, {StartT304}}},
    /* 8 */ {{{SendRcPlain}, {End}}},
    /* 9 */ {{{StopT304}, {SetReleaseRepeated, 0}, {StartT308}, {SendReleaseElements}}},
    /* 10 */ {{{StopT308}, {End}}},
    /* 11 */ {{{StopT305}, {End}}},
    /* 12 */ {{{StopT304}, {End}}},
    /* 13 */ {{{SetReleaseRepeated, 1}, {SendRelease16}, {StartT308}}},
    /* 14 */ {{{StartT305}, {SendDisconnectElements}}},
    /* 15 */ {{{StopT304}, {Main, 46}}},
    /* 16 */ {{{StopT304}, {Main, 51}}},
    /* 17 */ {{{StopT304}, {Main, 47}}},
    /* 18 */ {{{End}}},
    /* 19 */ {{{SetReleaseRepeated, 0}, {StartT308}, {SendReleaseElements}}},
    /* 20 */ {{{Main, 54}, {StartT304}}},
    /* 21 */ {{{StopT304}, {Main, 52}}},
    /* 22 */ {{{SendStatus, 0xE2}}},
    /* 23 */ {{{SendFacility}}},
    /* 24 */ {{{SendInformation}}},
    /* 25 */ {{{Main, 49}}},
    /* 26 */ {{{Main, 50}}},
    /* 27 */ {{{Main, 52}}},
    /* 28 */ {{{Main, 46}}},
    /* 29 */ {{{Main, 51}}},
    /* 30 */ {{{Main, 47}}},
    /* 31 */ {{{SendStatus, 0x9E}}},
    /* 32 */ {{{LetGo}}},
}};
}  // namespace intdss1x_steps

inline constexpr const auto& kInternalDss1HelperSteps = intdss1x_steps::kSteps;

namespace intdss1x_rows {
using M = InternalDss1HelperMachine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using States = StateSet<M>;
using O = Outcome<M>;
inline constexpr KeepState Stay{};

constexpr M::Action A(unsigned n) { return static_cast<M::Action>(n); }
constexpr States P(unsigned s) { return States::Of(s); }
constexpr States R(unsigned first, unsigned last) {
  return States::Range(static_cast<S>(first), static_cast<S>(last));
}
constexpr S St(unsigned s) { return static_cast<S>(s); }

// Example: a terminal's ALERTING creates work in New, moves the leg to Alerting and reports 46
// (action 28). If another terminal wins, the call sends 53, the leg sends RELEASE and starts T308
// (action 19), and RELEASE COMPLETE ends it (action 10). Messages that do not fit the state get
// STATUS 0xE2 (action 22) and leave the state as it was, so a confused terminal does not disturb
// the call.
inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    {P(6), E::LinkUp, {St(5), A(0)}},
    {R(1, 3) | P(5) | P(6), E::LinkDown, {St(0), A(1)}},
    {R(0, 3), E::Disconnect, {St(4), A(14)}},
    {P(6), E::Disconnect, {St(4), A(6)}},
    {R(1, 4) | P(6), E::Facility, {Stay, A(23)}},
    {R(1, 4), E::Information, {Stay, A(24)}},
    {P(6), E::Information, {Stay, A(7)}},
    {R(0, 3), E::Release, {St(5), A(19)}},
    {P(6), E::Release, {St(5), A(9)}},
    {P(0) | P(3), E::Alerting, {St(1), A(28)}},
    {P(1) | P(2) | P(5), E::Alerting, {Stay, A(22)}},
    {P(6), E::Alerting, {St(1), A(15)}},
    {P(0), E::CallProceeding, {St(3), A(29)}},
    {R(1, 3) | P(5), E::CallProceeding, {Stay, A(22)}},
    {P(6), E::CallProceeding, {St(3), A(16)}},
    {P(0) | P(1) | P(3), E::Connect, {St(2), A(30)}},
    {P(2) | P(5), E::Connect, {Stay, A(22)}},
    {P(6), E::Connect, {St(2), A(17)}},
    {R(1, 3) | P(5) | P(6), E::ConnectAcknowledge, {Stay, A(22)}},
    {R(0, 3), E::DisconnectMessage, {St(5), A(5)}},
    {P(4), E::DisconnectMessage, {St(5), A(2)}},
    {P(6), E::DisconnectMessage, {St(5), A(0)}},
    {R(1, 6), E::FacilityMessage, {Stay, A(25)}},
    {R(1, 5), E::InformationMessage, {Stay, A(26)}},
    {P(6), E::InformationMessage, {Stay, A(22)}},
    {R(1, 3) | P(5) | P(6), E::Notify, {Stay, A(22)}},
    {P(1) | P(3), E::Progress, {Stay, A(27)}},
    {P(2) | P(5), E::Progress, {Stay, A(22)}},
    {P(6), E::Progress, {Stay, A(21)}},
    {P(0), E::ReleaseMessage, {Stay, A(8)}},
    {R(1, 3), E::ReleaseMessage, {St(0), A(8)}},
    {P(4), E::ReleaseMessage, {St(0), A(3)}},
    {P(5), E::ReleaseMessage, {St(0), A(10)}},
    {P(6), E::ReleaseMessage, {St(0), A(4)}},
    {P(0), E::ReleaseComplete, {Stay, A(18)}},
    {R(1, 3), E::ReleaseComplete, {St(0), A(18)}},
    {P(4), E::ReleaseComplete, {St(0), A(11)}},
    {P(5), E::ReleaseComplete, {St(0), A(10)}},
    {P(6), E::ReleaseComplete, {St(0), A(12)}},
    {R(1, 3) | P(5) | P(6), E::Setup, {Stay, A(22)}},
    {P(0), E::SetupAcknowledge, {St(6), A(20)}},
    {R(1, 3) | P(5) | P(6), E::SetupAcknowledge, {Stay, A(22)}},
    {R(0, 3) | P(5) | P(6), E::StatusEnquiry, {Stay, A(31)}},
    {P(6), E::T304, {St(5), A(5)}},
    {P(4), E::T305, {St(5), A(5)}},
    {P(5), E::T308, G::ReleaseRepeated, {O(Stay, A(13)), O(St(0), A(32))}},
});

}  // namespace intdss1x_rows

// Packed separately from the call's table: state, action and timer numbers overlap between the two
// machines, so a number has meaning only together with its own table.
inline constexpr auto kInternalDss1HelperTable = PackStateTable<intdss1x_rows::kRows>();

}  // namespace morvane
