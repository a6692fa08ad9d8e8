// The call state machine of a DSS1 call in the user role (ExternalDSS1) as
// readable rows, packed at compile time for the shared engine of
// morvane/core/statetable.h.
//
// Events are the codes the call hears: messages posted to it (the data
// link's events, its timers), its requests, and received messages through
// the message-event table. Each action is a short list of steps that
// ExternalDSS1Base runs; actions keep the numbers they have always had, so
// traces read the same across versions.
#pragma once
#include <array>
#include <cstdint>

#include "morvane/core/statetable.h"

namespace morvane {

// Turns a call state and an event into a next state and an action number, and the action number
// into a short run of steps. The rows in extdss1_rows are packed into kExternalDss1Table; a guard
// value picks among several outcomes where state and event alone do not decide. kExternalDss1Steps
// then gives the steps in running order. The enumerator numbers hold it together, because they
// index the name tables, the guard sizes, the reported call states and the step table. An outgoing
// call, for example, can go Null, CallInitiated, OutgoingProceeding, CallDelivered, Active.
struct ExternalDss1Machine {
  // These numbers are internal and differ from what STATUS reports: CallPresent is 5 but reported
  // as 6, SuspendRequest is 13 but reported as 15. Rows also pick states by number, through
  // States::Range and raw forms such as States::Of(6). Inserting or renumbering a state therefore
  // changes which states those rows cover, and shifts kStateNames and kExternalDss1ReportedState
  // as well.
  enum class State : uint8_t {
    Null = 0,                   // new call: SETUP not sent or received yet
    CallInitiated = 1,          // SETUP sent, T303 runs
    // SETUP ACKNOWLEDGE leads here and stops T303; no other timer takes its place. LinkUp in this
    // state clears the call with DISCONNECT, whereas the same event in Null sends the SETUP.
    OverlapSending = 2,
    OutgoingProceeding = 3,
    CallDelivered = 4,
    CallPresent = 5,            // SETUP received and offered, TPRESENT runs
    CallReceived = 6,           // ALERTING sent
    ConnectRequest = 7,         // CONNECT sent, T313 runs
    // Entered on ProceedingReq, or on SetupAckReq when the SETUP already carried Sending complete.
    IncomingProceeding = 8,
    // Besides a completed connect, a call returns here when a suspend or a hold is refused or
    // times out, and when a retrieve is granted.
    Active = 9,
    DisconnectRequest = 10,     // DISCONNECT sent, T305 runs
    DisconnectIndication = 11,  // DISCONNECT received, the PLCIs told
    // PROGRESS with a cause leads here when ProgressMode is set. Both this state and
    // DisconnectIndication report call state 12, but here no DISCONNECT has arrived. ReleaseCall
    // therefore sends DISCONNECT and starts T305, while in DisconnectIndication it sends RELEASE
    // and starts T308.
    ClearingIndicated = 12,     // the PLCIs told by this side, nothing received yet
    SuspendRequest = 13,        // SUSPEND sent, T319 runs
    // No transition below enters this state, so a resuming call has to start in it. LinkUp then
    // sends the stored RESUME, starts T318 and keeps the state.
    ResumeRequest = 14,         // RESUME stored or sent, T318 runs
    ReleaseRequest = 15,        // RELEASE sent, T308 runs
    // No row leads out of this state. A late RELEASE is still answered with RELEASE COMPLETE, and
    // HoldReq or RetrieveReq still get their error result, but none of the actions taken here
    // contains Finish, so the call's own reference is not dropped a second time.
    Released = 16,              // the call object is ending
    OverlapReceiving = 17,      // SETUP ACKNOWLEDGE sent
    // HoldRequest, CallHeld and RetrieveRequest all report call state 10, the same as Active, so a
    // STATUS carrying 10 counts as a match in each of them.
    HoldRequest = 18,
    CallHeld = 19,
    RetrieveRequest = 20,
  };

  // Numbers 1, 5 and 8 to 11 stand for no event, yet they still take a slot in kEventNames and
  // count towards kEventCount. A new event at the end needs a name there and a larger count.
  enum class Event : uint8_t {
    Start = 0,  // message code 0 posted to the call: as LinkUp in Null
    // What happens depends on what waits for the link: Null sends the stored SETUP, ResumeRequest
    // sends the stored RESUME, OverlapSending disconnects. The other states have no row and ignore
    // it.
    LinkUp = 2,
    Answer = 3,          // parameter 0 accept (CONNECT elements), 1 ignore, 2 reject
    DisconnectReq = 4,   // parameter the cause value, data the DISCONNECT elements
    // Taken in every state except Released, and it always ends in Released. None of its actions
    // sends a message, as there is no link to carry one; they stop timers, complete what is
    // outstanding and tell the PLCIs with the reason.
    LinkDown = 6,        // parameter the reason
    // Handled in three states. In Null it runs Finish alone, so unlike ReleaseNow it does not tell
    // the PLCIs. In DisconnectIndication it answers with RELEASE, in ClearingIndicated with
    // DISCONNECT.
    ReleaseCall = 7,
    // Has a row for every state. CallPresent, IncomingProceeding and OverlapReceiving send
    // ALERTING and move to CallReceived; all the others keep their state and return 3 from the
    // request.
    AlertReq = 12,
    // Skips the DISCONNECT phase where DisconnectReq would go through it: Active goes straight to
    // ReleaseRequest with RELEASE and T308, not to DisconnectRequest with DISCONNECT and T305. In
    // CallInitiated both still send DISCONNECT, and in CallPresent and CallReceived both end the
    // call with RELEASE COMPLETE.
    ReleaseNow = 13,
    SendInformation = 14,
    ProceedingReq = 15,
    ProgressReq = 16,
    SetupAckReq = 17,
    // Suspending is possible from Active and CallHeld, and also while a hold or retrieve is
    // unanswered. In that last case THold is stopped and the outstanding request completed before
    // SUSPEND goes out, so that two requests are not open at once.
    SuspendReq = 18,
    HoldReq = 19,
    RetrieveReq = 20,
    // Carried out in OverlapSending, OutgoingProceeding and CallDelivered, that is after the
    // network has answered the SETUP and before CONNECT. The call goes back to CallInitiated with
    // T303 running again. Null ignores the event, and the remaining states run RerouteRefused.
    RerouteInvoke = 21,
    Alerting = 22,
    CallProceeding = 23,
    Connect = 24,
    ConnectAcknowledge = 25,
    Disconnect = 26,
    Facility = 27,
    Information = 28,
    Notify = 29,
    Progress = 30,
    Release = 31,
    ReleaseComplete = 32,
    Setup = 33,
    SetupAcknowledge = 34,
    Status = 35,
    StatusEnquiry = 36,
    SuspendAcknowledge = 37,
    SuspendReject = 38,
    ResumeAcknowledge = 39,
    ResumeReject = 40,
    HoldAcknowledge = 41,
    HoldReject = 42,
    RetrieveAcknowledge = 43,
    RetrieveReject = 44,
    // In HoldRequest and RetrieveRequest this counts as the answer to the hold or retrieve and
    // runs the same actions as HOLD ACKNOWLEDGE and RETRIEVE ACKNOWLEDGE. In the kCallInProgress
    // states it completes the facility queue instead. FacilityReject follows the same split.
    FacilityAcknowledge = 45,
    FacilityReject = 46,
    // T303, T305, T308, T313, T318 and T319 each have a row in the one state that waits for them.
    // An expiry that reaches the call after it has moved on finds no row and is ignored.
    T303 = 47,
    T305 = 48,
    T308 = 49,
    T313 = 50,
    T318 = 51,
    T319 = 52,
    TFac = 53,
    THold = 54,
    TPresent = 55,
    UserInformation = 56,  // only reported
  };

  // A guard's value is the index into the outcome list of its row, so it has to stay below the
  // guard's entry in kGuardValues, and the row lists its outcomes in that order. For the yes/no
  // guards the first outcome is the "no" case.
  enum class Guard : uint8_t {
    None = 0,
    // Answers 0 to 2 with LineType 0 or 1 give 0 to 5. Ignoring a call on a primary-rate line is 2
    // x 1 + 1 = 3, which in CallPresent picks RejectOfferedRc21. On a basic line the value is 2
    // and picks EndOfferedSilently, which sends nothing. Any other answer parameter would fall
    // outside the six outcomes.
    AnswerLineType = 1,   // 2 x answer parameter + LineType
    // Decides how SetupAckReq is met in CallPresent. With 0 more digits may follow, so SETUP
    // ACKNOWLEDGE goes out and the call enters OverlapReceiving. With 1 the number is complete, so
    // CALL PROCEEDING goes out and the call enters IncomingProceeding.
    SendingComplete = 2,  // the SETUP carried Sending complete
    // With 0 the PROGRESS is passed on and the state stays. With 1 it is treated as the start of
    // clearing: the PLCIs are told and the call moves to ClearingIndicated.
    ProgressCause = 3,    // ProgressMode set and the message has a Cause
    // Take Active, which reports 10. A STATUS with 10 gives 1 and nothing happens; one with 3
    // gives 0 and the call is released with RELEASE; one with 0 gives 2 and the call ends at once,
    // without a message. The value 3 needs our own reported state to be 0, so outside Null its
    // outcome simply repeats that of 2.
    StatusState = 4,      // (Call state = our reported state) + 2 x (Call state = 0)
    // Used in ReleaseRequest, where a RELEASE is already out. A state other than 0 changes nothing
    // and T308 keeps running; 0 means the far side has no call any more, so the call ends without
    // waiting for RELEASE COMPLETE.
    StatusNull = 5,       // Call state = 0
    // Is 0 at the first T303 expiry, when RepeatSetup sends the SETUP again, sets the flag and
    // restarts the timer. The next expiry then gives 1 and ends the call through SetupFailedRc.
    SetupRepeated = 6,
    // Works for T308 as SetupRepeated does for T303: the first expiry repeats the RELEASE, the
    // second runs ReleaseFailed, which tells the PLCIs of the timeout and ends the call without a
    // further message.
    ReleaseRepeated = 7,
  };

  // Named after their steps (see kExternalDss1Steps). Shorthands: HR hold or
  // retrieve completed, PR pending request completed, Up the PLCIs told of
  // the clearing, RC RELEASE COMPLETE, REL RELEASE, DISC DISCONNECT.
  enum class Action : uint8_t {
    // Fills all eight step slots, so no End follows its last step. One more step here or in
    // RetrieveDoneEnd needs a larger kMaxDss1Steps.
    HoldDoneEnd = 0,
    RetrieveDoneEnd = 1,
    // One row uses this for many states on LinkDown, so it stops several timers without regard to
    // which of them is running.
    EndTimers = 2,
    EndOffered = 3,
    SuspendDoneRc = 4,
    ResumeDoneRc = 5,
    HoldDoneRc = 6,
    RetrieveDoneRc = 7,
    // Sends RELEASE COMPLETE before telling the PLCIs. The actions that answer a received RELEASE
    // do it the other way round: Up first, then RELEASE COMPLETE.
    RejectOfferedRc21 = 8,
    HoldDoneRelease = 9,
    RetrieveDoneRelease = 10,
    EndT303Rc = 11,
    EndOfferedRc = 12,
    EndT313Rc = 13,
    EndT305Rc = 14,
    ResumeDoneEnd = 15,
    RejectOfferedRcStored = 16,
    SuspendDoneEnd = 17,
    HoldDoneUpEnd = 18,
    RetrieveDoneUpEnd = 19,
    // Completes the pending suspend with 0, because the network acknowledged it. SuspendDoneEnd
    // has the same steps except that it completes the request with the cause of the received
    // message.
    SuspendedEnd = 20,
    RejectRc21 = 21,
    EndRc = 22,
    ConnectRequestRelease = 23,
    HoldDoneDisconnect = 24,
    // Serves both RELEASE and RELEASE COMPLETE in ReleaseRequest. When the two sides' RELEASE
    // messages cross, no RELEASE COMPLETE is sent in reply; each side takes the other's RELEASE as
    // the end of the call.
    ReleasedEnd = 25,
    HoldDoneSuspend = 26,
    RetrieveDoneSuspend = 27,
    EndT303 = 28,
    EndOfferedUp = 29,
    EndT313 = 30,
    EndT305 = 31,
    RetrieveDoneDisconnect = 32,
    HoldDoneStatusEnd = 33,
    RetrieveDoneStatusEnd = 34,
    EndOfferedSilently = 35,
    SetupFailedRc = 36,
    RcInvalidCallRef = 37,
    // Gives up the B channel before RELEASE goes out, while Release, ConnectRequestRelease and the
    // two hold and retrieve variants send RELEASE and start T308 first.
    ReleaseChannelRel16 = 38,
    EndWithParameter = 39,
    EndSilently = 40,
    // Disconnect with StopT303 in front, needed because T303 still runs in CallInitiated.
    // DisconnectConnectRequest does the same for T313.
    DisconnectInitiated = 41,
    Release = 42,
    DisconnectConnectRequest = 43,
    Connect = 44,
    UpEnd = 45,
    ConnectAcknowledge = 46,
    OfferedRel16 = 47,
    DropOffered = 48,
    SuspendDoneUp = 49,
    ResumeDoneUp = 50,
    ReleaseDone = 51,
    OfferedRelStored = 52,
    HoldDoneRelStored = 53,
    RetrieveDoneRelStored = 54,
    HoldDoneUp = 55,
    RetrieveDoneUp = 56,
    // Sends the same stored SETUP again. Setting the repeated flag is what makes the next T303
    // expiry final; without it the SETUP would be repeated without end.
    RepeatSetup = 57,
    RepeatRelease = 58,
    ReleaseFailed = 59,
    ConnectFailedRel16 = 60,
    ResumeFailedRel102 = 61,
    // Connect without StopTPresent: Alert, Proceeding and SetupAcknowledge have each stopped that
    // timer on the way out of CallPresent.
    ConnectAnswered = 62,
    DisconnectCause21 = 63,
    // ConnectAcknowledge without StopT303, because the message that took the call out of
    // CallInitiated has already stopped the timer.
    ConnectAcknowledgeOverlap = 64,
    End = 65,
    Connected = 66,
    ConnectRequestCleared = 67,
    DisconnectRequestCleared = 68,
    Disconnect = 69,
    Alert = 70,
    // Handles a received SETUP, whereas SendSetup is the outgoing one. TPRESENT is started before
    // the call is offered, so an offer nobody reacts to is ended when the timer fires.
    Setup = 71,
    StopT303 = 72,
    SendSetup = 73,
    SendResume = 74,
    DisconnectCause16 = 75,
    Proceeding = 76,
    SetupAcknowledge = 77,
    ReleaseStored = 78,
    Suspend = 79,
    SuspendRejected = 80,
    Resumed = 81,
    // Runs RetrieveDoneZero, that is HR(1, 0), in spite of the name: a granted hold leaves the
    // call held, and HR(1, ...) is the form in which the B channel goes. A refused or timed-out
    // hold runs HR(0, ...) and returns to Active.
    HoldAcknowledged = 82,
    HoldRejected = 83,
    // The mirror of HoldAcknowledged: the call is active again, so it runs HoldDoneZero, HR(0, 0).
    // A refused or timed-out retrieve runs HR(1, ...) and returns to CallHeld.
    RetrieveAcknowledged = 84,
    RetrieveRejected = 85,
    SendHold = 86,
    SendRetrieve = 87,
    Reroute = 88,
    StatusWrongState = 89,
    AlertAlreadySent = 90,
    SendInformation = 91,
    Up = 92,
    Information = 93,
    Notify = 94,
    Progress = 95,
    SendProceeding = 96,
    SendProgress = 97,
    SendAlerting = 98,
    NotAllowed = 99,
    RcPlain = 100,
    // For a second SETUP in CallPresent: the timer starts afresh, but OnSetup is not run again, so
    // the call is not offered twice.
    RestartTPresent = 101,
    RerouteRefused = 102,
    RcNotCompatible = 103,
    RcInvalid = 104,
    StatusAnswer = 105,
    StopT303Overlap = 106,
    FacilityDone = 107,
    FacilityRefused = 108,
    // Reached from the T319 expiry itself, so there is no StopT319 step. HoldFailed,
    // RetrieveFailed and ResumeFailedRel102 likewise leave out the stop of the timer that fired.
    SuspendFailed = 109,
    FacilityTimedOut = 110,
    HoldFailed = 111,
    RetrieveFailed = 112,
    ResumeLinkLost = 113,
  };

  // One more than the highest state, RetrieveRequest = 20. It sizes kStateNames and
  // kExternalDss1ReportedState, which both have to grow with it.
  static constexpr unsigned kStateCount = 21;
  // Counts slots, not events: the highest number is 56, so there are 57 slots, of which 51 have an
  // event.
  static constexpr unsigned kEventCount = 57;
  // Sizes the step table. If it is raised without a new row in kSteps, the missing row is filled
  // with zeros, which read as End, and the new action silently does nothing.
  static constexpr unsigned kActionCount = 114;
  // The number of outcomes of each guard, in the order of Guard: 1 for an unguarded row, 6 for
  // three answers on two line types, 4 for the two yes/no parts of StatusState, and 2 for the
  // plain yes/no guards.
  static constexpr std::array<uint8_t, 8> kGuardValues = {1, 6, 2, 2, 4, 2, 2, 2};
  // Indexed by state number, so the order must follow State. A name left out shifts the later ones
  // and leaves a null pointer at the end, which the compiler accepts.
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "Null",          "CallInitiated",      "OverlapSending",    "OutgoingProceeding", "CallDelivered",
      "CallPresent",   "CallReceived",       "ConnectRequest",    "IncomingProceeding", "Active",
      "DisconnectRequest", "DisconnectIndication", "ClearingIndicated", "SuspendRequest", "ResumeRequest",
      "ReleaseRequest", "Released",          "OverlapReceiving",  "HoldRequest",        "CallHeld",
      "RetrieveRequest"};
  // Indexed by event number. The unused numbers 1, 5 and 8 to 11 hold null pointers, so code that
  // prints a name has to expect null.
  static constexpr std::array<const char*, kEventCount> kEventNames = {
      "Start", nullptr, "LinkUp", "Answer", "DisconnectReq", nullptr, "LinkDown", "ReleaseCall", nullptr, nullptr,
      nullptr, nullptr, "AlertReq", "ReleaseNow", "SendInformation", "ProceedingReq", "ProgressReq", "SetupAckReq",
      "SuspendReq", "HoldReq", "RetrieveReq", "RerouteInvoke", "ALERTING", "CALL PROCEEDING", "CONNECT",
      "CONNECT ACKNOWLEDGE", "DISCONNECT", "FACILITY", "INFORMATION", "NOTIFY", "PROGRESS", "RELEASE",
      "RELEASE COMPLETE", "SETUP", "SETUP ACKNOWLEDGE", "STATUS", "STATUS ENQUIRY", "SUSPEND ACKNOWLEDGE",
      "SUSPEND REJECT", "RESUME ACKNOWLEDGE", "RESUME REJECT", "HOLD ACKNOWLEDGE", "HOLD REJECT",
      "RETRIEVE ACKNOWLEDGE", "RETRIEVE REJECT", "facility acknowledge", "facility reject", "T303", "T305",
      "T308", "T313", "T318", "T319", "TFAC", "THOLD", "TPRESENT", "USER INFORMATION"};
};

// The call state that STATUS reports in each state.
inline constexpr std::array<uint8_t, ExternalDss1Machine::kStateCount> kExternalDss1ReportedState = {
    0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 12, 15, 17, 19, 0, 25, 10, 10, 10};

// ---------------------------------------------------------------------------
// The steps the actions are made of. "m" is the cause of the received
// message (0x3490 without a Cause element); "the stored cause" the call's
// cause; "the elements" the event's data.

enum class Dss1Step : uint8_t {
  // Has to stay 0: rows in kSteps shorter than eight steps are filled up with zeros, and those
  // zeros mark where the action stops.
  End = 0,
  // The first argument of HR says how the call is left, not which request was made: 0 goes with a
  // call that keeps its B channel, 1 with one that is held. In the lists that also tell the PLCIs
  // of the clearing, the HR step comes first, so the request is answered before the call is
  // reported as going.
  HoldDoneM,            // hold or retrieve completed: HR(0, m)
  HoldDoneZero,         // HR(0, 0)
  HoldDoneTimeout,      // HR(0, 0x3303)
  RetrieveDoneM,        // HR(1, m): the B channel goes (not on QSIG lines)
  RetrieveDoneZero,     // HR(1, 0)
  RetrieveDoneTimeout,  // HR(1, 0x3303)
  // Completes an outstanding SUSPEND or RESUME. Where a list also contains an Up step, the pending
  // step stands before it, so the request has its result before the PLCIs hear of the clearing.
  PendingM,             // the pending request completes with m
  PendingZero,
  PendingTimeout,
  PendingLinkLost,      // the pending request completes with the link's reason (layer 2 error without one)
  UpGone,               // Up(1): the PLCIs told the call is gone (cause of the elements)
  UpGoneParameter,      // Up(1, parameter)
  UpGoneZero,           // Up(1, 0)
  UpGoneTimeout,        // Up(1, 0x3303)
  // Used when the call moves to DisconnectIndication or ClearingIndicated, and when an offered
  // call gets DISCONNECT. The call object lives on and still has to be released, so none of these
  // lists contains Finish.
  UpClearing,           // Up(0): clearing has begun
  // In the action lists the stops stand ahead of the sends and of Finish, so a timer of the old
  // phase does not run on into the next one.
  StopT303, StopT305, StopT308, StopT313, StopT318, StopT319, StopTHold, StopTPresent,
  StartT303, StartT305, StartT308, StartT313, StartT318, StartT319, StartTHold, RestartTPresent,
  // Stands last in every list that has it, and has to: after the call drops its own reference the
  // object may be gone, so no later step could rely on it.
  Finish,               // the channel goes and the call drops its own reference
  ReleaseBChannel,
  // These set the flags that the guards SetupRepeated and ReleaseRepeated read at the next timer
  // expiry.
  SetSetupRepeated, SetReleaseRepeated,
  // The same step serves SETUP and RESUME, as a call has one stored message. It also serves the
  // repeat of the SETUP, so the message has to be kept after the first sending.
  SendStored,           // storedMessage (the SETUP or the RESUME)
  SendRcPlain, SendRcStored, SendRc21Elements, SendRc81, SendRc101,
  SendRelStored, SendRel16, SendRel102,
  // The three differ in the cause alone. In the Answer rows the stored cause goes with a reject,
  // 21 with ignoring on a primary-rate line and 16 with ignoring on a basic line, once the call
  // has been alerted or acknowledged.
  SendDiscStoredElements, SendDisc21Elements, SendDisc16Elements,
  SendConnectElements, SendConnectAcknowledge, SendAlertingElements, SendProceedingElements,
  SendSetupAckElements, SendProgressElements, SendInformationElements,
  SendSuspend,          // SUSPEND with a Call identity holding the data
  SendHold, SendRetrieve, Reroute, RerouteError,
  SendStatus98, SendStatus30,
  // Reports an outgoing call as connected, with the data of the received CONNECT.
  // ConnectedAnswered does so for an incoming call when CONNECT ACKNOWLEDGE arrives, without any
  // elements.
  ConnectedElements,    // OnConnected(the elements, 0)
  ConnectedAnswered,    // OnConnected(none, 1)
  OnSetup, OnInformation, OnNotify, OnProgress,
  ReturnAlertSent,      // the request's result: 3
  ReturnNotAllowed,     // 0x3010
  // Complete a facility request with 0, with the cause of the reject, or with the timeout. They go
  // with FacilityAcknowledge, FacilityReject and TFac, and leave the call state as it is.
  FacilityQueueZero, FacilityQueueM, FacilityQueueTimeout,
};

// The longest lists, actions 0 and 1, use all eight slots. Whoever runs an action must therefore
// stop after eight steps as well as at End.
inline constexpr size_t kMaxDss1Steps = 8;
using Dss1Steps = std::array<Dss1Step, kMaxDss1Steps>;

namespace extdss1_steps {
using enum Dss1Step;
// Indexed by action number.
inline constexpr std::array<Dss1Steps, ExternalDss1Machine::kActionCount> kSteps = {{
    /* 0 */ {HoldDoneM, UpGoneParameter, StopT303, StopT305, StopT308, StopT313, StopTHold, Finish},
    /* 1 */ {RetrieveDoneM, UpGoneParameter, StopT303, StopT305, StopT308, StopT313, StopTHold, Finish},
    /* 2 */ {UpGoneParameter, StopT303, StopT305, StopT308, StopT313, StopTHold, Finish},
    /* 3 */ {UpGoneParameter, StopT303, StopT305, StopT308, StopT313, StopTPresent, Finish},
    /* 4 */ {StopT319, PendingM, UpGone, SendRcPlain, Finish},
    /* 5 */ {StopT318, PendingM, UpGone, SendRcPlain, Finish},
    /* 6 */ {StopTHold, HoldDoneM, UpGone, SendRcPlain, Finish},
    /* 7 */ {StopTHold, RetrieveDoneM, UpGone, SendRcPlain, Finish},
    /* 8 */ {StopTPresent, SendRc21Elements, UpGoneZero, Finish},
    /* 9 */ {StopTHold, HoldDoneM, SendRelStored, StartT308, ReleaseBChannel},
    /* 10 */ {StopTHold, RetrieveDoneM, SendRelStored, StartT308, ReleaseBChannel},
    /* 11 */ {StopT303, UpGone, SendRcPlain, Finish},
    /* 12 */ {StopTPresent, UpGone, SendRcPlain, Finish},
    /* 13 */ {StopT313, UpGone, SendRcPlain, Finish},
    /* 14 */ {StopT305, UpGone, SendRcPlain, Finish},
    /* 15 */ {StopT318, PendingM, UpGone, Finish},
    /* 16 */ {StopTPresent, SendRcStored, UpGoneZero, Finish},
    /* 17 */ {StopT319, PendingM, UpGone, Finish},
    /* 18 */ {StopTHold, HoldDoneM, UpGone, Finish},
    /* 19 */ {StopTHold, RetrieveDoneM, UpGone, Finish},
    /* 20 */ {StopT319, PendingZero, UpGone, Finish},
    /* 21 */ {SendRc21Elements, UpGoneZero, Finish},
    /* 22 */ {UpGone, SendRcPlain, Finish},
    /* 23 */ {StopT313, SendRelStored, StartT308, ReleaseBChannel},
    /* 24 */ {StopTHold, HoldDoneM, SendDiscStoredElements, StartT305},
    /* 25 */ {StopT308, UpGone, Finish},
    /* 26 */ {StopTHold, HoldDoneM, SendSuspend, StartT319},
    /* 27 */ {StopTHold, RetrieveDoneM, SendSuspend, StartT319},
    /* 28 */ {StopT303, UpGone, Finish},
    /* 29 */ {StopTPresent, UpGone, Finish},
    /* 30 */ {StopT313, UpGone, Finish},
    /* 31 */ {StopT305, UpGone, Finish},
    /* 32 */ {StopTHold, RetrieveDoneM, SendDiscStoredElements, StartT305},
    /* 33 */ {HoldDoneM, UpGone, Finish},
    /* 34 */ {RetrieveDoneM, UpGone, Finish},
    /* 35 */ {StopTPresent, UpGoneZero, Finish},
    /* 36 */ {UpGoneTimeout, SendRcPlain, Finish},
    /* 37 */ {SendRc81, Finish},
    /* 38 */ {ReleaseBChannel, SendRel16, StartT308},
    /* 39 */ {UpGoneParameter, Finish},
    /* 40 */ {UpGoneZero, Finish},
    /* 41 */ {StopT303, SendDiscStoredElements, StartT305},
    /* 42 */ {SendRelStored, StartT308, ReleaseBChannel},
    /* 43 */ {StopT313, SendDiscStoredElements, StartT305},
    /* 44 */ {StopTPresent, SendConnectElements, StartT313},
    /* 45 */ {UpGone, Finish},
    /* 46 */ {StopT303, SendConnectAcknowledge, ConnectedElements},
    /* 47 */ {StopTPresent, UpClearing, SendRel16, StartT308},
    /* 48 */ {StopTPresent, Finish},
    /* 49 */ {StopT319, PendingM, UpClearing},
    /* 50 */ {StopT318, PendingM, UpClearing},
    /* 51 */ {StopT308, Finish},
    /* 52 */ {StopTPresent, SendRelStored, StartT308},
    /* 53 */ {HoldDoneM, SendRelStored, StartT308},
    /* 54 */ {RetrieveDoneM, SendRelStored, StartT308},
    /* 55 */ {StopTHold, HoldDoneM, UpClearing},
    /* 56 */ {StopTHold, RetrieveDoneM, UpClearing},
    /* 57 */ {SendStored, SetSetupRepeated, StartT303},
    /* 58 */ {SendRelStored, SetReleaseRepeated, StartT308},
    /* 59 */ {UpGoneTimeout, Finish},
    /* 60 */ {SendRel16, UpGoneTimeout, StartT308},
    /* 61 */ {PendingTimeout, SendRel102, StartT308},
    /* 62 */ {SendConnectElements, StartT313},
    /* 63 */ {SendDisc21Elements, StartT305},
    /* 64 */ {SendConnectAcknowledge, ConnectedElements},
    /* 65 */ {Finish},
    /* 66 */ {StopT313, ConnectedAnswered},
    /* 67 */ {StopT313, UpClearing},
    /* 68 */ {StopT305, UpClearing},
    /* 69 */ {SendDiscStoredElements, StartT305},
    /* 70 */ {StopTPresent, SendAlertingElements},
    /* 71 */ {RestartTPresent, OnSetup},
    /* 72 */ {StopT303},
    /* 73 */ {SendStored, StartT303},
    /* 74 */ {SendStored, StartT318},
    /* 75 */ {SendDisc16Elements, StartT305},
    /* 76 */ {StopTPresent, SendProceedingElements},
    /* 77 */ {StopTPresent, SendSetupAckElements},
    /* 78 */ {SendRelStored, StartT308},
    /* 79 */ {SendSuspend, StartT319},
    /* 80 */ {StopT319, PendingM},
    /* 81 */ {StopT318, PendingZero},
    /* 82 */ {StopTHold, RetrieveDoneZero},
    /* 83 */ {StopTHold, HoldDoneM},
    /* 84 */ {StopTHold, HoldDoneZero},
    /* 85 */ {StopTHold, RetrieveDoneM},
    /* 86 */ {SendHold, StartTHold},
    /* 87 */ {SendRetrieve, StartTHold},
    /* 88 */ {Reroute, StartT303},
    /* 89 */ {SendStatus98},
    /* 90 */ {ReturnAlertSent},
    /* 91 */ {SendInformationElements},
    /* 92 */ {UpClearing},
    /* 93 */ {OnInformation},
    /* 94 */ {OnNotify},
    /* 95 */ {OnProgress},
    /* 96 */ {SendProceedingElements},
    /* 97 */ {SendProgressElements},
    /* 98 */ {SendAlertingElements},
    /* 99 */ {ReturnNotAllowed},
    /* 100 */ {SendRcPlain},
    /* 101 */ {RestartTPresent},
    /* 102 */ {RerouteError},
    /* 103 */ {SendRc101},
    /* 104 */ {SendRc81},
    /* 105 */ {SendStatus30},
    /* 106 */ {StopT303},
    /* 107 */ {FacilityQueueZero},
    /* 108 */ {FacilityQueueM},
    /* 109 */ {PendingTimeout},
    /* 110 */ {FacilityQueueTimeout},
    /* 111 */ {HoldDoneTimeout},
    /* 112 */ {RetrieveDoneTimeout},
    /* 113 */ {StopT318, PendingLinkLost, UpGoneParameter, Finish},
}};
}  // namespace extdss1_steps

// The table is built in its own namespace because "using enum Dss1Step" would otherwise spill
// short names such as End and Finish into morvane. This reference is the way to it from outside:
// kExternalDss1Steps[41] holds StopT303, SendDiscStoredElements, StartT305 and then End.
inline constexpr const auto& kExternalDss1Steps = extdss1_steps::kSteps;

// ---------------------------------------------------------------------------
// The transitions. States a row does not name ignore the event; "Stay" keeps
// the state; guarded rows list their outcomes by the guard's value.

namespace extdss1_rows {
using M = ExternalDss1Machine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using A = M::Action;
using States = StateSet<M>;
// Lets one row cover many states without moving any of them. Naming a state in its place would
// send every state of the row there; the StatusWrongState rows, for instance, cover up to fifteen
// states at a time.
inline constexpr KeepState Stay{};
// For a change of state that needs no steps, such as ALERTING in OverlapSending, where T303 is
// already stopped. Together with Stay it marks a guard value that is expected and needs nothing,
// such as a STATUS that matches our own state.
inline constexpr NoAction None{};

// States in which the network's messages of an established call are
// answered with STATUS (message not compatible with the call state).
inline constexpr States kNotExpectingMessages = {S::CallDelivered, S::CallPresent, S::CallReceived,
                                                 S::ConnectRequest, S::Active, S::DisconnectRequest,
                                                 S::SuspendRequest, S::ResumeRequest, S::ReleaseRequest,
                                                 S::HoldRequest, S::CallHeld, S::RetrieveRequest};
// The states of a call with its B channel in use or being set up, where
// INFORMATION, facility answers and TFAC are taken.
inline constexpr States kCallInProgress = {S::OverlapSending, S::OutgoingProceeding, S::CallDelivered,
                                           S::CallReceived, S::ConnectRequest, S::IncomingProceeding,
                                           S::Active, S::DisconnectRequest, S::DisconnectIndication,
                                           S::ClearingIndicated, S::OverlapReceiving, S::CallHeld};

// A pair of state and event stands in one row at most, so a state added to a set must be taken out
// of any other row for that event. To trace an outgoing call: LinkUp in Null sends the SETUP, CALL
// PROCEEDING stops T303, ALERTING moves to CallDelivered without steps, CONNECT is acknowledged
// and gives Active. DisconnectReq then sends DISCONNECT and starts T305, and RELEASE stops T305,
// tells the PLCIs, sends RELEASE COMPLETE and runs Finish.
inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    // --- the call's own events ---------------------------------------------------------------
    {S::Null, E::Start, {S::CallInitiated, A::SendSetup}},
    {S::Null, E::LinkUp, {S::CallInitiated, A::SendSetup}},
    {S::OverlapSending, E::LinkUp, {S::DisconnectRequest, A::Disconnect}},
    {S::ResumeRequest, E::LinkUp, {Stay, A::SendResume}},

    // Outcomes by 2 x answer + LineType: accept, ignore, reject on a basic
    // and on a primary-rate line.
    {S::CallPresent, E::Answer, G::AnswerLineType,
     {{S::ConnectRequest, A::Connect}, {S::ConnectRequest, A::Connect},
      {S::Released, A::EndOfferedSilently}, {S::Released, A::RejectOfferedRc21},
      {S::Released, A::RejectOfferedRcStored}, {S::Released, A::RejectOfferedRcStored}}},
    {{S::CallReceived, S::IncomingProceeding, S::OverlapReceiving}, E::Answer, G::AnswerLineType,
     {{S::ConnectRequest, A::ConnectAnswered}, {S::ConnectRequest, A::ConnectAnswered},
      {S::DisconnectRequest, A::DisconnectCause16}, {S::DisconnectRequest, A::DisconnectCause21},
      {S::DisconnectRequest, A::Disconnect}, {S::DisconnectRequest, A::Disconnect}}},

    {S::Null, E::DisconnectReq, {S::Released, A::EndSilently}},
    {S::CallInitiated, E::DisconnectReq, {S::DisconnectRequest, A::DisconnectInitiated}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::IncomingProceeding, S::Active,
      S::OverlapReceiving, S::CallHeld},
     E::DisconnectReq, {S::DisconnectRequest, A::Disconnect}},
    {S::CallPresent, E::DisconnectReq, {S::Released, A::RejectOfferedRc21}},
    {S::CallReceived, E::DisconnectReq, {S::Released, A::RejectRc21}},
    {S::ConnectRequest, E::DisconnectReq, {S::DisconnectRequest, A::DisconnectConnectRequest}},
    {{S::DisconnectIndication, S::ClearingIndicated}, E::DisconnectReq, {S::ReleaseRequest, A::ReleaseChannelRel16}},
    {S::HoldRequest, E::DisconnectReq, {S::DisconnectRequest, A::HoldDoneDisconnect}},
    {S::RetrieveRequest, E::DisconnectReq, {S::DisconnectRequest, A::RetrieveDoneDisconnect}},

    {{S::Null, S::OverlapSending}, E::LinkDown, {S::Released, A::EndWithParameter}},
    {{S::CallInitiated, S::OutgoingProceeding, S::CallDelivered, S::CallReceived, S::ConnectRequest,
      S::IncomingProceeding, S::Active, S::DisconnectRequest, S::SuspendRequest, S::ReleaseRequest,
      S::OverlapReceiving, S::CallHeld},
     E::LinkDown, {S::Released, A::EndTimers}},
    {S::CallPresent, E::LinkDown, {S::Released, A::EndOffered}},
    {{S::DisconnectIndication, S::ClearingIndicated}, E::LinkDown, {S::Released, A::UpEnd}},
    // The RESUME never went (or its answer cannot come): the Resume fails
    // with the link's reason, never with a normal clearing that reads as
    // success.
    {S::ResumeRequest, E::LinkDown, {S::Released, A::ResumeLinkLost}},
    {S::HoldRequest, E::LinkDown, {S::Released, A::HoldDoneEnd}},
    {S::RetrieveRequest, E::LinkDown, {S::Released, A::RetrieveDoneEnd}},

    {S::Null, E::ReleaseCall, {S::Released, A::End}},
    {S::DisconnectIndication, E::ReleaseCall, {S::ReleaseRequest, A::ReleaseChannelRel16}},
    {S::ClearingIndicated, E::ReleaseCall, {S::DisconnectRequest, A::Disconnect}},

    {S::CallPresent, E::AlertReq, {S::CallReceived, A::Alert}},
    {{S::IncomingProceeding, S::OverlapReceiving}, E::AlertReq, {S::CallReceived, A::SendAlerting}},
    {States::Range(S::Null, S::CallDelivered) | States::Of(6) | States::Of(7) | States::Range(S::Active, S::Released) |
         States::Range(S::HoldRequest, S::RetrieveRequest),
     E::AlertReq, {Stay, A::AlertAlreadySent}},

    {S::Null, E::ReleaseNow, {S::Released, A::EndSilently}},
    {S::CallInitiated, E::ReleaseNow, {S::DisconnectRequest, A::DisconnectInitiated}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::IncomingProceeding, S::Active,
      S::OverlapReceiving, S::CallHeld},
     E::ReleaseNow, {S::ReleaseRequest, A::Release}},
    {S::CallPresent, E::ReleaseNow, {S::Released, A::RejectOfferedRc21}},
    {S::CallReceived, E::ReleaseNow, {S::Released, A::RejectRc21}},
    {S::ConnectRequest, E::ReleaseNow, {S::ReleaseRequest, A::ConnectRequestRelease}},
    {{S::DisconnectIndication, S::ClearingIndicated}, E::ReleaseNow, {S::ReleaseRequest, A::ReleaseChannelRel16}},
    {S::HoldRequest, E::ReleaseNow, {S::ReleaseRequest, A::HoldDoneRelease}},
    {S::RetrieveRequest, E::ReleaseNow, {S::ReleaseRequest, A::RetrieveDoneRelease}},

    {States::Range(S::OverlapSending, S::CallDelivered) | States::Range(S::CallReceived, S::ClearingIndicated) |
         States::Range(S::OverlapReceiving, S::RetrieveRequest),
     E::SendInformation, {Stay, A::SendInformation}},

    {S::CallPresent, E::ProceedingReq, {S::IncomingProceeding, A::Proceeding}},
    {S::OverlapReceiving, E::ProceedingReq, {S::IncomingProceeding, A::SendProceeding}},
    {{S::CallReceived, S::IncomingProceeding, S::OverlapReceiving}, E::ProgressReq, {Stay, A::SendProgress}},
    {S::CallPresent, E::SetupAckReq, G::SendingComplete,
     {{S::OverlapReceiving, A::SetupAcknowledge}, {S::IncomingProceeding, A::Proceeding}}},

    {{S::Active, S::CallHeld}, E::SuspendReq, {S::SuspendRequest, A::Suspend}},
    {S::HoldRequest, E::SuspendReq, {S::SuspendRequest, A::HoldDoneSuspend}},
    {S::RetrieveRequest, E::SuspendReq, {S::SuspendRequest, A::RetrieveDoneSuspend}},
    {S::Active, E::HoldReq, {S::HoldRequest, A::SendHold}},
    {States::Range(S::Null, S::IncomingProceeding) | States::Range(S::DisconnectRequest, S::RetrieveRequest),
     E::HoldReq, {Stay, A::NotAllowed}},
    {S::CallHeld, E::RetrieveReq, {S::RetrieveRequest, A::SendRetrieve}},
    {States::Range(S::Null, S::HoldRequest) | States::Of(20), E::RetrieveReq, {Stay, A::NotAllowed}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered}, E::RerouteInvoke,
     {S::CallInitiated, A::Reroute}},
    {States::Of(1) | States::Range(S::CallPresent, S::RetrieveRequest), E::RerouteInvoke,
     {Stay, A::RerouteRefused}},

    // --- received messages --------------------------------------------------------------------
    {S::Null, E::Alerting, {S::Released, A::RcInvalidCallRef}},
    {S::CallInitiated, E::Alerting, {S::CallDelivered, A::StopT303Overlap}},
    {{S::OverlapSending, S::OutgoingProceeding}, E::Alerting, {S::CallDelivered, None}},
    {kNotExpectingMessages, E::Alerting, {Stay, A::StatusWrongState}},

    {S::Null, E::CallProceeding, {S::Released, A::RcInvalidCallRef}},
    {S::CallInitiated, E::CallProceeding, {S::OutgoingProceeding, A::StopT303Overlap}},
    {S::OverlapSending, E::CallProceeding, {S::OutgoingProceeding, None}},
    {kNotExpectingMessages | States::Of(3), E::CallProceeding, {Stay, A::StatusWrongState}},

    {S::Null, E::Connect, {S::Released, A::RcInvalidCallRef}},
    {S::CallInitiated, E::Connect, {S::Active, A::ConnectAcknowledge}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered}, E::Connect,
     {S::Active, A::ConnectAcknowledgeOverlap}},
    {{S::CallPresent, S::CallReceived, S::ConnectRequest, S::Active, S::DisconnectRequest, S::SuspendRequest,
      S::ResumeRequest, S::ReleaseRequest, S::HoldRequest, S::CallHeld, S::RetrieveRequest},
     E::Connect, {Stay, A::StatusWrongState}},

    {S::Null, E::ConnectAcknowledge, {S::Released, A::RcInvalidCallRef}},
    {S::ConnectRequest, E::ConnectAcknowledge, {S::Active, A::Connected}},
    {States::Range(S::CallInitiated, S::CallReceived) | States::Of(9) | States::Of(10) |
         States::Range(S::SuspendRequest, S::ReleaseRequest) | States::Range(S::HoldRequest, S::RetrieveRequest),
     E::ConnectAcknowledge, {Stay, A::StatusWrongState}},

    {S::Null, E::Disconnect, {S::Released, A::End}},
    {S::CallInitiated, E::Disconnect, {Stay, A::StatusWrongState}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::CallReceived, S::IncomingProceeding,
      S::Active, S::OverlapReceiving, S::CallHeld},
     E::Disconnect, {S::DisconnectIndication, A::Up}},
    {S::CallPresent, E::Disconnect, {S::ReleaseRequest, A::OfferedRel16}},
    {S::ConnectRequest, E::Disconnect, {S::DisconnectIndication, A::ConnectRequestCleared}},
    {S::DisconnectRequest, E::Disconnect, {S::DisconnectIndication, A::DisconnectRequestCleared}},
    {S::SuspendRequest, E::Disconnect, {S::DisconnectIndication, A::SuspendDoneUp}},
    {S::ResumeRequest, E::Disconnect, {S::DisconnectIndication, A::ResumeDoneUp}},
    {S::HoldRequest, E::Disconnect, {S::DisconnectIndication, A::HoldDoneUp}},
    {S::RetrieveRequest, E::Disconnect, {S::DisconnectIndication, A::RetrieveDoneUp}},

    {S::Null, E::Facility, {S::Released, A::RcInvalidCallRef}},

    {S::Null, E::Information, {S::Released, A::RcInvalidCallRef}},
    {{S::CallPresent, S::ResumeRequest}, E::Information, {Stay, A::StatusWrongState}},
    {States::Range(S::OverlapSending, S::CallDelivered) | States::Range(S::CallReceived, S::Active) |
         States::Range(S::DisconnectIndication, S::SuspendRequest) | States::Of(15) |
         States::Range(S::OverlapReceiving, S::RetrieveRequest),
     E::Information, {Stay, A::Information}},

    {S::Null, E::Notify, {S::Released, A::RcInvalidCallRef}},
    {States::Range(S::CallInitiated, S::ConnectRequest) | States::Of(9) | States::Of(10) |
         States::Range(S::SuspendRequest, S::ReleaseRequest) | States::Range(S::HoldRequest, S::RetrieveRequest),
     E::Notify, {Stay, A::Notify}},

    {S::Null, E::Progress, {S::Released, A::RcInvalidCallRef}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered}, E::Progress, G::ProgressCause,
     {{Stay, A::Progress}, {S::ClearingIndicated, A::Up}}},
    {{S::CallInitiated, S::CallPresent, S::CallReceived, S::ConnectRequest, S::Active, S::DisconnectRequest,
      S::SuspendRequest, S::ResumeRequest, S::ReleaseRequest, S::HoldRequest, S::CallHeld, S::RetrieveRequest},
     E::Progress, {Stay, A::StatusWrongState}},

    {S::Null, E::Release, {S::Released, A::RcInvalidCallRef}},
    {S::CallInitiated, E::Release, {S::Released, A::EndT303Rc}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::CallReceived, S::IncomingProceeding,
      S::Active, S::DisconnectIndication, S::ClearingIndicated, S::OverlapReceiving, S::CallHeld},
     E::Release, {S::Released, A::EndRc}},
    {S::CallPresent, E::Release, {S::Released, A::EndOfferedRc}},
    {S::ConnectRequest, E::Release, {S::Released, A::EndT313Rc}},
    {S::DisconnectRequest, E::Release, {S::Released, A::EndT305Rc}},
    {S::SuspendRequest, E::Release, {S::Released, A::SuspendDoneRc}},
    {S::ResumeRequest, E::Release, {S::Released, A::ResumeDoneRc}},
    {S::ReleaseRequest, E::Release, {S::Released, A::ReleasedEnd}},
    {S::Released, E::Release, {Stay, A::RcPlain}},
    {S::HoldRequest, E::Release, {S::Released, A::HoldDoneRc}},
    {S::RetrieveRequest, E::Release, {S::Released, A::RetrieveDoneRc}},

    {S::Null, E::ReleaseComplete, {S::Released, A::End}},
    {S::CallInitiated, E::ReleaseComplete, {S::Released, A::EndT303}},
    {{S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::CallReceived, S::IncomingProceeding,
      S::Active, S::DisconnectIndication, S::ClearingIndicated, S::OverlapReceiving, S::CallHeld},
     E::ReleaseComplete, {S::Released, A::UpEnd}},
    {S::CallPresent, E::ReleaseComplete, {S::Released, A::EndOfferedUp}},
    {S::ConnectRequest, E::ReleaseComplete, {S::Released, A::EndT313}},
    {S::DisconnectRequest, E::ReleaseComplete, {S::Released, A::EndT305}},
    {S::SuspendRequest, E::ReleaseComplete, {S::Released, A::SuspendDoneEnd}},
    {S::ResumeRequest, E::ReleaseComplete, {S::Released, A::ResumeDoneEnd}},
    {S::ReleaseRequest, E::ReleaseComplete, {S::Released, A::ReleasedEnd}},
    {S::HoldRequest, E::ReleaseComplete, {S::Released, A::HoldDoneUpEnd}},
    {S::RetrieveRequest, E::ReleaseComplete, {S::Released, A::RetrieveDoneUpEnd}},

    {S::Null, E::Setup, {S::CallPresent, A::Setup}},
    {S::CallPresent, E::Setup, {Stay, A::RestartTPresent}},

    {S::Null, E::SetupAcknowledge, {S::Released, A::RcInvalidCallRef}},
    {S::CallInitiated, E::SetupAcknowledge, {S::OverlapSending, A::StopT303}},
    {States::Range(S::OverlapSending, S::ConnectRequest) | States::Of(9) | States::Of(10) |
         States::Range(S::SuspendRequest, S::ReleaseRequest) | States::Range(S::HoldRequest, S::RetrieveRequest),
     E::SetupAcknowledge, {Stay, A::StatusWrongState}},

    // STATUS outcomes by (Call state = ours) + 2 x (Call state = 0): another
    // state, the same state, 0 while we are not in 0, 0 in 0.
    {S::Null, E::Status, G::StatusState,
     {{Stay, A::RcNotCompatible}, {Stay, A::RcNotCompatible}, {S::Null, None}, {S::Null, None}}},
    {{S::CallInitiated, S::OverlapSending, S::OutgoingProceeding, S::CallDelivered, S::CallReceived,
      S::ConnectRequest, S::Active, S::DisconnectRequest, S::SuspendRequest, S::ResumeRequest, S::CallHeld},
     E::Status, G::StatusState,
     {{S::ReleaseRequest, A::ReleaseStored}, {Stay, None}, {S::Released, A::UpEnd}, {S::Released, A::UpEnd}}},
    {S::CallPresent, E::Status, G::StatusState,
     {{S::ReleaseRequest, A::OfferedRelStored}, {Stay, None}, {S::Released, A::DropOffered},
      {S::Released, A::DropOffered}}},
    {S::HoldRequest, E::Status, G::StatusState,
     {{S::ReleaseRequest, A::HoldDoneRelStored}, {Stay, None}, {S::Released, A::HoldDoneStatusEnd},
      {S::Released, A::HoldDoneStatusEnd}}},
    {S::RetrieveRequest, E::Status, G::StatusState,
     {{S::ReleaseRequest, A::RetrieveDoneRelStored}, {Stay, None}, {S::Released, A::RetrieveDoneStatusEnd},
      {S::Released, A::RetrieveDoneStatusEnd}}},
    {S::ReleaseRequest, E::Status, G::StatusNull, {{Stay, None}, {S::Released, A::ReleaseDone}}},

    {S::Null, E::StatusEnquiry, {Stay, A::RcInvalid}},
    {States::Range(S::CallInitiated, S::ConnectRequest) | States::Of(9) | States::Of(10) |
         States::Range(S::SuspendRequest, S::ReleaseRequest) | States::Range(S::HoldRequest, S::RetrieveRequest),
     E::StatusEnquiry, {Stay, A::StatusAnswer}},

    {S::SuspendRequest, E::SuspendAcknowledge, {S::Released, A::SuspendedEnd}},
    {States::Range(S::Null, S::ConnectRequest) | States::Of(9) | States::Of(10) | States::Of(14) | States::Of(15) |
         States::Range(S::HoldRequest, S::RetrieveRequest),
     E::SuspendAcknowledge, {Stay, A::StatusWrongState}},
    {S::SuspendRequest, E::SuspendReject, {S::Active, A::SuspendRejected}},
    {States::Range(S::Null, S::ConnectRequest) | States::Of(9) | States::Of(10) | States::Of(14) | States::Of(15) |
         States::Range(S::HoldRequest, S::RetrieveRequest),
     E::SuspendReject, {Stay, A::StatusWrongState}},
    {S::ResumeRequest, E::ResumeAcknowledge, {S::Active, A::Resumed}},
    {States::Range(S::Null, S::ConnectRequest) | States::Of(9) | States::Of(10) | States::Of(13) | States::Of(15) |
         States::Range(S::HoldRequest, S::RetrieveRequest),
     E::ResumeAcknowledge, {Stay, A::StatusWrongState}},
    {S::ResumeRequest, E::ResumeReject, {S::Released, A::ResumeDoneEnd}},
    {States::Range(S::Null, S::ConnectRequest) | States::Of(9) | States::Of(10) | States::Of(13) | States::Of(15) |
         States::Range(S::HoldRequest, S::RetrieveRequest),
     E::ResumeReject, {Stay, A::StatusWrongState}},

    {S::HoldRequest, E::HoldAcknowledge, {S::CallHeld, A::HoldAcknowledged}},
    {S::HoldRequest, E::HoldReject, {S::Active, A::HoldRejected}},
    {S::RetrieveRequest, E::RetrieveAcknowledge, {S::Active, A::RetrieveAcknowledged}},
    {S::RetrieveRequest, E::RetrieveReject, {S::CallHeld, A::RetrieveRejected}},

    {kCallInProgress, E::FacilityAcknowledge, {Stay, A::FacilityDone}},
    {S::HoldRequest, E::FacilityAcknowledge, {S::CallHeld, A::HoldAcknowledged}},
    {S::RetrieveRequest, E::FacilityAcknowledge, {S::Active, A::RetrieveAcknowledged}},
    {kCallInProgress, E::FacilityReject, {Stay, A::FacilityRefused}},
    {S::HoldRequest, E::FacilityReject, {S::Active, A::HoldRejected}},
    {S::RetrieveRequest, E::FacilityReject, {S::CallHeld, A::RetrieveRejected}},

    // --- timers --------------------------------------------------------------------------------
    {S::CallInitiated, E::T303, G::SetupRepeated, {{Stay, A::RepeatSetup}, {S::Released, A::SetupFailedRc}}},
    {S::DisconnectRequest, E::T305, {S::ReleaseRequest, A::ReleaseChannelRel16}},
    {S::ReleaseRequest, E::T308, G::ReleaseRepeated, {{Stay, A::RepeatRelease}, {S::Released, A::ReleaseFailed}}},
    {S::ConnectRequest, E::T313, {S::ReleaseRequest, A::ConnectFailedRel16}},
    {S::ResumeRequest, E::T318, {S::ReleaseRequest, A::ResumeFailedRel102}},
    {S::SuspendRequest, E::T319, {S::Active, A::SuspendFailed}},
    {kCallInProgress, E::TFac, {Stay, A::FacilityTimedOut}},
    {S::HoldRequest, E::THold, {S::Active, A::HoldFailed}},
    {S::RetrieveRequest, E::THold, {S::CallHeld, A::RetrieveFailed}},
    {S::CallPresent, E::TPresent, {S::Released, A::EndSilently}},
});

}  // namespace extdss1_rows

// The rows are a template argument and the result is constexpr, so the packing happens while
// compiling and no row is read at run time. The table gives the next state and the action number;
// the steps behind that number come from kExternalDss1Steps, so the two have to be changed
// together.
inline constexpr auto kExternalDss1Table = PackStateTable<extdss1_rows::kRows>();

}  // namespace morvane
