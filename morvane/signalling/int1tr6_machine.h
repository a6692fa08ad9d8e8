// The call state machine of a 1TR6 call in the network role (Internal1TR6)
// and of its leg towards one terminal (Internal1TR6Helper) as readable
// rows, packed at compile time for the shared engine of
// morvane/core/statetable.h.
//
// Actions keep the numbers traces have always shown; each is a list of
// steps (kInternal1tr6Steps, kInternal1tr6LegSteps) with "then action n"
// written out. The steps name what they send and whom they tell; "Up k"
// hands key k to the call's action map, "Legs k" orders every listed leg.
#pragma once
#include <array>
#include <cstdint>

#include "morvane/core/statetable.h"

namespace morvane {

// Drives both call machines from data instead of branching code. An event is looked up under the
// current state; the row's guard, if it has one, yields an index that picks one of its targets,
// and the target names the next state and an action number. That number indexes a list of steps
// that send messages, run timers, order the legs or report upwards. Some steps set flags
// (broadcast, setup repeated, release repeated, cause stored) that later guards read, so lists and
// rows must change together. Call and leg meet through numbers: a key reported or ordered by one
// is an event of the other.
struct Internal1tr6Machine {
  enum class State : uint8_t {
    // Start or SendSetup begins a call towards the terminals, SETUP a call from a terminal, RES a
    // resume. Messages that need an existing call, such as ALERT, CONN or INFO, are answered with
    // REL.
    Null = 0,
    SetupReceived = 1,     // a terminal's SETUP offered to the applications
    OverlapSending = 2,    // SETUP ACK sent, T78 runs
    OverlapComplete = 3,   // overlap sending ended by Sending complete
    // Reached by CallSentReq or by T78 running out in OverlapSending. Both send the 0x02 list, so
    // a caller who stops dialling still leaves overlap sending.
    CallSentSent = 4,
    AlertSent = 5,
    SetupSent = 6,         // SETUP to the terminals, T79 (and T84 after a broadcast)
    TerminalAlerts = 7,    // T77 runs
    // The terminal has answered, but CONN ACK goes out and Active begins only when ConnectReq or
    // ConnectTerminal comes from above.
    TerminalConnected = 8,
    TerminalProceeds = 9,  // T83 runs
    // Calls in both directions meet here: a terminal's own call after SendConnect, a call to the
    // terminals after SendConnectAck.
    Active = 10,
    // No action that enters this state starts a timer. The call waits for the side above, whose
    // DisconnectReq or ReleaseReq frees the channel and sends REL.
    DiscReceived = 11,
    DiscSent = 12,         // T80 runs
    // SuspendAckReq ends this call object altogether, while SuspendRejectReq puts it back into
    // Active.
    SuspReceived = 13,
    // ResumeAckReq leads to Active with RES ACK; ResumeRejectReq sends its answer and ends the
    // call at once.
    ResReceived = 14,
    RelSent = 15,          // T81 runs
    // Every action that leads here finishes with End, so a new row to this state needs an action
    // that does the same, or the call keeps its reference on itself.
    Released = 16,
    BroadcastAbort = 17,   // late answers released until T84 ends the call
    OverlapReceiving = 18, // a terminal sent SETUP ACK
  };

  // The numbers form blocks: requests and link changes up to 45, the legs' reports from 46 to 54,
  // received messages from 55 to 76, and the timers from 77 on, with 82 among them. The gaps stay
  // empty in kEventNames.
  enum class Event : uint8_t {
    Start = 0,
    LinkUp = 2,
    DisconnectReq = 4,
    LinkDown = 6,
    ReleaseReq = 7,
    AlertReq = 12,
    ConnectReq = 15,
    // Has the same states, targets and actions as ConnectReq, but on rows of its own, so a change
    // to one of them does not reach the other.
    ConnectTerminal = 16,
    // Clears more gently than DisconnectReq. In TerminalAlerts on a primary-rate line it runs
    // action 40, which sends 0x45 and waits with T80, where DisconnectReq runs 31 and sends 0x4D;
    // without a broadcast on basic rate the legs get order 48 instead of 53.
    Event20 = 20,
    HoldAckReq = 23,
    HoldRejectReq = 24,
    InfoReq = 25,
    CallSentReq = 27,
    Event31 = 31,
    // Clears with REL like DisconnectReq, but from Active action 14 first reports key 20. The 32
    // in the UpNoData steps is a key of the action map, not this event.
    ClearSelf = 32,
    // Answered at once without a state change: in Active with key 34, in the other states that
    // have a row with key 35 and an empty cause.
    Event33 = 33,
    ResumeAckReq = 34,
    ResumeRejectReq = 35,
    RetrieveAckReq = 37,
    RetrieveRejectReq = 38,
    SendSetup = 39,
    SetupAckReq = 40,
    // Follows the pattern of event 33: key 43 in Active, key 44 with an empty cause in the other
    // states that have a row.
    Event42 = 42,
    SuspendAckReq = 43,
    SuspendRejectReq = 44,
    UserInfoReq = 45,
    LegAlert = 46,
    LegConn = 47,
    LegInfo = 50,
    LegCallSent = 51,
    // Does not end the call by itself. In SetupSent the cause is merely stored, and in the later
    // ringing states the BroadcastLegs guard decides.
    LegEnded = 53,
    LegSetupAck = 54,
    Alert = 55,
    CallSent = 56,
    // Orders late legs to release on a basic-rate line and does nothing on a primary-rate one.
    // CONN is 58 in this enum, although the leg machine numbers it 57.
    Event57 = 57,
    Conn = 58,
    ConnAck = 59,
    Det = 60,
    Disc = 61,
    Fac = 62,
    FacAck = 63,
    Event64 = 64,
    Event65 = 65,
    FacReject = 66,
    Event67 = 67,
    Info = 68,
    Rel = 69,
    RelAck = 70,
    Event71 = 71,
    Res = 72,
    Setup = 73,
    SetupAck = 74,
    Susp = 75,
    Event76 = 76,
    // With kT79Ms at 3500 and kT84Ms at 6000, T79 runs out first, and action 21 restarts both for
    // the repeated SETUP. That is why SetupSent needs no row for T84.
    T77 = 77, T78 = 78, T79 = 79, T80 = 80, T81 = 81,
    // Clears TerminalProceeds as T83 does, except during a basic-rate broadcast, where it changes
    // nothing and the call goes on waiting.
    Event82 = 82,
    T83 = 83, T84 = 84,
  };

  // A guard's value is the position of the target within the row's list. The order of a row's
  // targets therefore has to follow the formula given here, and their number the entry in
  // kGuardValues.
  enum class Guard : uint8_t {
    None = 0,
    LineType = 1,         // 0 basic rate, 1 primary rate
    // Chooses how a connected caller is cleared: without a channel REL goes out directly, with one
    // the call sends DISC first and plays busy until T80 or the terminal's answer.
    HasChannel = 2,       // the call has a B-channel object
    // Basic rate gives 0 without and 1 with a broadcast, primary rate 2 or 3. Action 43 clears the
    // flag for primary rate, and the rows repeat the same target for 2 and 3.
    BroadcastLine = 3,    // broadcast + 2 x LineType
    // Decides whether SETUP ACK and a retrieve during overlap sending are followed by the dial
    // tone step: actions 79 and 112 leave it out, 48 and 67 contain it.
    DialTone = 4,
    // For LegEnded only value 0 ends the call: no broadcast open and no leg listed. A broadcast
    // whose last leg has gone gives 1, and the call stays, because another terminal may still
    // answer before T84.
    BroadcastLegs = 5,    // broadcast + 2 x (legs listed)
    SendingComplete = 6,  // the data hold Sending complete
    // Read when the terminal sends REL in TerminalConnected or OverlapReceiving. After a broadcast
    // the call has to outlive that terminal to release late answers, so it goes to BroadcastAbort
    // instead of ending.
    Broadcast = 7,
    // Basic rate with SETUP already repeated and no cause stored gives 0 + 2 x (2 x 1 + 0) = 4,
    // the fifth target of the T79 row. A stored cause on the first try gives 2, so SETUP is not
    // repeated once a terminal has refused.
    SetupRepeat = 8,      // LineType + 2 x (2 x setupRepeated + causeStored)
    // Lets T81 run out twice: at 0 REL is sent again and the flag set, at 1 the call ends without
    // an answer.
    ReleaseRepeated = 9,
    // Read by T84. With no leg left the call reports the stored cause and ends; with legs left
    // only the broadcast flag falls, so that the last LegEnded can end the call later.
    Legs = 10,
  };

  // Has no enumerators because actions are known by number. The fixed underlying type lets it hold
  // any value A(n) casts, here 0 to 126.
  enum class Action : uint8_t {};

  static constexpr unsigned kStateCount = 19;
  // One more than the highest event, T84 = 84. It is not the count of enumerators, since the
  // numbering has gaps.
  static constexpr unsigned kEventCount = 85;
  // Also the length of kSteps, so adding action 127 means raising this to 128 and appending its
  // list.
  static constexpr unsigned kActionCount = 127;
  // How many targets a row needs, indexed by Guard. Each yes-or-no factor doubles it:
  // BroadcastLine has two factors and 4 targets, SetupRepeat has three and 8.
  static constexpr std::array<uint8_t, 11> kGuardValues = {1, 2, 2, 4, 2, 4, 2, 2, 8, 2, 2};
  // Indexed by the number of the state, so the order must follow the enum exactly.
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "Null",          "SetupReceived", "OverlapSending", "OverlapComplete",  "CallSentSent",
      "AlertSent",     "SetupSent",     "TerminalAlerts", "TerminalConnected", "TerminalProceeds",
      "Active",        "DiscReceived",  "DiscSent",       "SuspReceived",     "ResReceived",
      "RelSent",       "Released",      "BroadcastAbort", "OverlapReceiving"};
  // Indexed by event number. A number without an enumerator holds nullptr, so a reader of this
  // table has to allow for null, and a new event must replace the entry at its own position.
  static constexpr std::array<const char*, kEventCount> kEventNames = {
      "Start", nullptr, "LinkUp", nullptr, "DisconnectReq", nullptr, "LinkDown", "ReleaseReq", nullptr, nullptr,
      nullptr, nullptr, "AlertReq", nullptr, nullptr, "ConnectReq", "ConnectTerminal", nullptr, nullptr, nullptr,
      "20", nullptr, nullptr, "HoldAckReq", "HoldRejectReq", "InfoReq", nullptr, "CallSentReq", nullptr, nullptr,
      nullptr, "31", "ClearSelf", "33", "ResumeAckReq", "ResumeRejectReq", nullptr, "RetrieveAckReq",
      "RetrieveRejectReq", "SendSetup", "SetupAckReq", nullptr, "42", "SuspendAckReq", "SuspendRejectReq",
      "UserInfoReq", "leg ALERT", "leg CONN", nullptr, nullptr, "leg INFO", "leg CALL SENT", nullptr, "leg ended",
      "leg SETUP ACK", "ALERT", "CALL SENT", "57", "CONN", "CONN ACK", "DET", "DISC", "FAC", "FAC ACK", "64", "65",
      "FAC REJ", "67", "INFO", "REL", "REL ACK", "71", "RES", "SETUP", "SETUP ACK", "SUSP", "76", "T77", "T78",
      "T79", "T80", "T81", "82", "T83", "T84"};
};

// ---------------------------------------------------------------------------
// The steps. "cause" is the call's cause word; CauseOf(data) sets it from a
// Cause of the event's data first.

enum class Int1tr6Op : uint8_t {
  // Zero on purpose: the unused tail of a step list is value-initialised and so consists of None.
  None = 0,
  StopTimers,          // T78, T79, T80, T81
  Stop,                // arg: the timer's event
  // The timer may already be running, as T78 is at each INFO in OverlapSending, where action 45
  // gives the caller the full time again.
  Restart,             // arg: the timer's event
  // The argument belongs to the numbering of the action map, not to Event: Up 15 reaches
  // ConnectAnsweringTerminal, Up 19 TakeDigits.
  Up,                  // arg: the action key, with the event's data
  UpNoData,
  // Used where a timer ends the call and the event itself brings no cause, as when T84 finds no
  // legs left. It relies on an earlier StoreCauseElement.
  UpCauseElement,      // with the Cause elements a leg stored
  UpNoTerminal,        // with 08 01 BA
  // The negative answer to events 33 and 42 outside Active, where no better cause is at hand.
  UpEmptyCause,        // with 08 00
  // The keys used are 48, 50 and 53, which are the Disconnect, Information and Release events of
  // the leg machine.
  Legs,                // arg: the key, with the event's data
  LegsNonSelected,     // not a table step: SelectLeg's order
  // Comes directly before DiscWithCause with the same octet in each list that uses it, so the
  // call's cause word and the cause sent agree.
  SetCause,            // arg: the cause octet
  DiscWithCause,       // DISC: Cause 08 01 arg (08 00 for 0x80), Date/Time
  // In the lists the type is 0x45, followed by T80, or 0x4D, followed by T81. The timer has to
  // match the message, since DiscSent handles T80 and RelSent handles T81.
  CauseMessage,        // arg: the message type; the data's Cause (or 08 00), charge, Date/Time
  // Unlike CauseMessage it first takes the cause out of the event's data, which suits answers to a
  // message that does not fit the state.
  RelOfData,           // REL with Cause(CauseOf(data))
  // For timer events and event 82, which have no cause of their own to pass on.
  RelWithoutData,      // REL as a cause message of no data
  Send,                // arg: the message type, the data as elements
  SendList,            // arg: the message type; Channel id and Display of the data
  SendAlertList,       // ALERT with Display and Status of other party of the data
  SendConnect,
  // Goes with Connected 0 in action 77: here the terminal answered, so the call is an outgoing one
  // seen from the line.
  SendConnectAck,
  SendSetup,
  SendFacAck,
  SendFacReject,       // the data, then the FAC ACK elements
  // Names the channel because the resumed call continues on the one it is given here.
  SendResAck,          // RES ACK with the Channel id of the call
  SendRelAck,          // no elements
  // In action 81 it is the last step and the call stays Active, so an active call may well be
  // without a channel.
  ReleaseChannel,
  Tone,                // arg: 0 off, 1 dial, 2 ringback, 3 busy
  Connected,           // arg: 1 answered, 0 outgoing
  // Set to 1 with the second SETUP and cleared with each first one; the SetupRepeat guard reads it
  // when T79 runs out.
  SetupRepeated,       // arg
  // Has to be 0 whenever a first REL goes out, or T81 would end the call without the repeat.
  ReleaseRepeated,     // arg
  // Set together with StoreCauseElement in action 108 and cleared by actions 43 and 44, so a cause
  // from an earlier SETUP cannot count for a new one.
  CauseStored,         // arg
  // Set by action 44 and cleared by 43 and 126. While it is 1, the loss of all legs does not end
  // the call.
  Broadcast,           // arg
  StoreCauseElement,
  // Stands in action 35, for a link lost between SetupSent and Active, in place of the report with
  // key 32.
  DisconnectPlcis,     // DisconnectInd(1, {1, p})
  // Runs only for a leg's CONN. A CONN received by the call itself (actions 71, 72, 74 and 115)
  // has no leg to choose and skips it.
  SelectLeg,
  // The last step in each list that has it. It gives up the call's reference on itself, so a step
  // placed after it could work on an object that is already gone.
  End,
};

// The defaults make an omitted step harmless: None with argument 0.
struct Int1tr6Step {
  Int1tr6Op op = Int1tr6Op::None;
  uint8_t arg = 0;
};

// The longest lists, such as actions 0, 1 and 44, use six entries. A list with more than eight
// does not compile.
inline constexpr size_t kMaxInt1tr6Steps = 8;
using Int1tr6Steps = std::array<Int1tr6Step, kMaxInt1tr6Steps>;

namespace int1tr6_steps {
using enum Int1tr6Op;
// Keeps the lists short; the argument may be left out for steps that take none. In int1tr6_rows
// the same letter stands for the State enum.
constexpr Int1tr6Step S(Int1tr6Op op, uint8_t arg = 0) { return {op, arg}; }
// Timers by their events.
inline constexpr uint8_t k77 = 77, k78 = 78, k79 = 79, k80 = 80, k81 = 81, k83 = 83, k84 = 84;

// Tail sequences the table's "then action n" reaches.
#define A114 S(End)
// Each of these macros carries the number of the action that consists of it alone, so A83 is
// action 83. The report comes before End because afterwards the call may no longer exist.
#define A83 S(UpNoData, 32), A114
// Used wherever REL opens the release: the repeat flag is cleared so that T81 may send it once
// more.
#define A78 S(CauseMessage, 0x4D), S(ReleaseRepeated, 0), S(Restart, k81)
#define A80 S(CauseMessage, 0x45), S(Restart, k80)
// Reports with the event's own data, while A96 does the same with the stored cause for events that
// bring none.
#define A93 S(Up, 20), A114
#define A96 S(UpCauseElement, 20), A114
#define A97 S(Up, 20)
// The legs are released first, while the call and its list still exist, and only then is the end
// reported.
#define A23 S(Legs, 53), A83
// The variant of A23 for an open broadcast: the channel is given back and the release reported,
// but without End, because the call stays in BroadcastAbort until T84.
#define A29 S(Legs, 53), S(ReleaseChannel), S(UpNoData, 32)
// Relates to A37 as A29 does to A23: no End, so the call can still release late terminals.
#define A37 S(Legs, 48), A83
#define A38 S(Legs, 48), S(ReleaseChannel), S(UpNoData, 32)
// The terminal has already released, so the call only reports, acknowledges and ends; no timer is
// needed.
#define A47 S(UpNoData, 32), S(SendRelAck), A114
// The answer to an unexpected message: REL with the cause taken from it, guarded by T81.
#define A70 S(RelOfData), S(ReleaseRepeated, 0), S(Restart, k81)
// DISC goes out before the busy tone, and the channel is kept so that the caller can hear it. T80
// limits this: its action 62 turns the tone off and sends REL.
#define A36 S(CauseMessage, 0x45), S(Tone, 3), S(Restart, k80)
// The report goes up while the event's data are still the terminal's own message, then the call
// answers with REL.
#define A25 S(Up, 20), A70
// For a call that needs no tone: the channel is freed before REL is sent.
#define A27 S(ReleaseChannel), A78
// Connects a calling terminal. The tone is turned off only after CONN, whatever tone was playing
// before.
#define A34 S(SendConnect), S(Tone, 0), S(Connected, 1)
#define A85 S(SendAlertList), S(Tone, 2)
// Sends 0x28 with the event's data first, then gives up the channel and disconnects with the empty
// cause.
#define A16 S(Send, 0x28), S(ReleaseChannel), S(SetCause, 0x80), S(DiscWithCause, 0x80), S(Restart, k80)
// Proceeding is reported and T83 started; the terminal now has that long to alert or connect.
#define A69 S(Up, 27), S(Restart, k83)
// Callers first stop T79 or T83 where one of them runs, so T77 alone then limits the ringing.
#define A84 S(Up, 12), S(Restart, k77)
#define A115 S(Up, 15)
#define A110 S(Up, 19)
#define A120 S(SendList, 0x02)
// The winning leg has to be chosen before key 15 is reported, because what follows from that
// report concerns the data link the call has just taken over.
#define A86 S(SelectLeg), A115

// Found by position, so the number in front of each list is only a comment: inserting a list in
// the middle shifts all later actions. New lists belong at the end. SendSetup takes no argument,
// and 43 and 44 therefore set the broadcast flag before it. Several numbers differ from a
// neighbour only in the timer they stop, which depends on the state they are used from: 39, 40 and
// 41 stop T79, T77 and T83 before the same DISC.
inline constexpr std::array<Int1tr6Steps, Internal1tr6Machine::kActionCount> kSteps = {{
    /* 0 */ {S(StopTimers), S(Up, 20), S(SetCause, 0xB9), S(DiscWithCause, 0xB9), S(Tone, 3), S(Restart, k80)},
    /* 1 */ {S(Stop, k78), A16},
    /* 2 */ {S(Stop, k77), A23},
    /* 3 */ {S(Stop, k83), A23},
    /* 4 */ {S(Stop, k77), A29},
    /* 5 */ {S(Stop, k83), A29},
    /* 6 */ {S(Stop, k78), A34},
    /* 7 */ {S(SendList, 0x0D), S(SetCause, 0x80), S(DiscWithCause, 0x80), S(Tone, 3), S(Restart, k80)},
    /* 8 */ {S(Stop, k78), A36},
    /* 9 */ {S(Stop, k77), A37},
    /* 10 */ {S(Stop, k83), A37},
    /* 11 */ {S(Stop, k77), A38},
    /* 12 */ {S(Stop, k83), A38},
    /* 13 */ {S(Stop, k78), S(ReleaseChannel), A78},
    /* 14 */ {S(Up, 20), A27},
    /* 15 */ {S(Stop, k78), A25},
    /* 16 */ {A16},
    /* 17 */ {S(Stop, k78), A47},
    /* 18 */ {S(Stop, k80), A47},
    /* 19 */ {S(Stop, k81), A47},
    /* 20 */ {S(Stop, k80), S(Tone, 0), A83},
    /* 21 */ {S(SendSetup), S(SetupRepeated, 1), S(Restart, k79), S(Restart, k84)},
    /* 22 */ {S(Stop, k79), A69},
    /* 23 */ {A23},
    /* 24 */ {S(Stop, k79), S(ReleaseChannel), S(UpNoData, 32)},
    /* 25 */ {A25},
    /* 26 */ {S(StopTimers), A83},
    /* 27 */ {A27},
    /* 28 */ {S(Stop, k80), S(Tone, 0), A97},
    /* 29 */ {A29},
    /* 30 */ {S(Stop, k79), A78},
    /* 31 */ {S(Stop, k77), A78},
    /* 32 */ {S(Stop, k83), A78},
    /* 33 */ {S(Stop, k78), A85},
    /* 34 */ {A34},
    /* 35 */ {S(StopTimers), S(DisconnectPlcis), A114},
    /* 36 */ {A36},
    /* 37 */ {A37},
    /* 38 */ {A38},
    /* 39 */ {S(Stop, k79), A80},
    /* 40 */ {S(Stop, k77), A80},
    /* 41 */ {S(Stop, k83), A80},
    /* 42 */ {S(Stop, k78), A78},
    /* 43 */ {S(CauseStored, 0), S(SetupRepeated, 0), S(Restart, k79), S(Broadcast, 0), S(SendSetup)},
    /* 44 */ {S(CauseStored, 0), S(SetupRepeated, 0), S(Restart, k79), S(Restart, k84), S(Broadcast, 1),
              S(SendSetup)},
    /* 45 */ {S(Restart, k78), S(Tone, 0), A110},
    /* 46 */ {S(Stop, k78), S(Tone, 0), A110},
    /* 47 */ {A47},
    /* 48 */ {S(Restart, k78), S(SendList, 0x0D), S(Tone, 1)},
    /* 49 */ {S(Send, 0x2D), A93},
    /* 50 */ {S(Stop, k79), A84},
    /* 51 */ {S(ReleaseChannel), S(UpNoData, 32), S(SendRelAck)},
    /* 52 */ {S(Stop, k78), A83},
    /* 53 */ {S(Stop, k83), A84},
    /* 54 */ {S(Stop, k81), A83},
    /* 55 */ {S(Stop, k81), S(ReleaseChannel), S(UpNoData, 32)},
    /* 56 */ {S(Stop, k79), S(SelectLeg), A115},
    /* 57 */ {S(Stop, k77), S(SelectLeg), A115},
    /* 58 */ {S(Stop, k83), A86},
    /* 59 */ {S(Stop, k77), A93},
    /* 60 */ {S(Stop, k83), A93},
    /* 61 */ {S(SendSetup), S(SetupRepeated, 1), S(Restart, k79)},
    /* 62 */ {S(Tone, 0), A70},
    /* 63 */ {S(ReleaseRepeated, 1), S(RelOfData), S(Restart, k81)},
    /* 64 */ {S(Stop, k77), A96},
    /* 65 */ {S(Stop, k83), A96},
    /* 66 */ {S(Send, 0x22), A114},
    /* 67 */ {S(SendFacAck), S(Tone, 1)},
    /* 68 */ {S(SendFacAck), S(Tone, 2)},
    /* 69 */ {A69},
    /* 70 */ {A70},
    /* 71 */ {S(Stop, k79), A115},
    /* 72 */ {S(Stop, k77), A115},
    /* 73 */ {S(SendRelAck), A114},
    /* 74 */ {S(Stop, k83), A115},
    /* 75 */ {S(SendFacAck), S(Tone, 3)},
    /* 76 */ {S(SendFacReject), S(ReleaseChannel)},
    /* 77 */ {S(SendConnectAck), S(Connected, 0)},
    /* 78 */ {A78},
    /* 79 */ {S(Restart, k78), S(SendList, 0x0D)},
    /* 80 */ {A80},
    /* 81 */ {S(Send, 0x28), S(ReleaseChannel)},
    /* 82 */ {S(Stop, k78), A120},
    /* 83 */ {A83},
    /* 84 */ {A84},
    /* 85 */ {A85},
    /* 86 */ {A86},
    /* 87 */ {S(Send, 0x5A), A114},
    /* 88 */ {S(Stop, k78), A97},
    /* 89 */ {S(Stop, k77), A97},
    /* 90 */ {S(Stop, k83), A97},
    /* 91 */ {S(Stop, k79), S(UpNoData, 40)},
    /* 92 */ {S(RelWithoutData), S(ReleaseRepeated, 0), S(Restart, k81)},
    /* 93 */ {A93},
    /* 94 */ {S(UpCauseElement, 31), A114},
    /* 95 */ {S(UpNoTerminal, 31), A114},
    /* 96 */ {A96},
    /* 97 */ {A97},
    /* 98 */ {S(UpEmptyCause, 44)},
    /* 99 */ {S(Up, 21)},
    /* 100 */ {S(Send, 0x30)},
    /* 101 */ {S(Send, 0x21)},
    /* 102 */ {S(Send, 0x20)},
    /* 103 */ {S(Send, 0x6D)},
    /* 104 */ {S(Legs, 53)},
    /* 105 */ {S(UpNoData, 34)},
    /* 106 */ {S(UpEmptyCause, 35)},
    /* 107 */ {S(Up, 25)},
    /* 108 */ {S(CauseStored, 1), S(StoreCauseElement)},
    /* 109 */ {S(Up, 22)},
    /* 110 */ {A110},
    /* 111 */ {S(SendResAck)},
    /* 112 */ {S(SendFacAck)},
    /* 113 */ {S(SendRelAck)},
    /* 114 */ {A114},
    /* 115 */ {A115},
    /* 116 */ {S(Up, 36)},
    /* 117 */ {S(Up, 33)},
    /* 118 */ {S(Legs, 50)},
    /* 119 */ {S(Up, 39)},
    /* 120 */ {A120},
    /* 121 */ {S(UpNoData, 43)},
    /* 122 */ {S(Up, 42)},
    /* 123 */ {S(Up, 45)},
    /* 124 */ {S(Up, 31)},
    /* 125 */ {S(UpNoTerminal, 31)},
    /* 126 */ {S(Broadcast, 0)},
}};

#undef A114
#undef A83
#undef A78
#undef A80
#undef A93
#undef A96
#undef A97
#undef A23
#undef A29
#undef A37
#undef A38
#undef A47
#undef A70
#undef A36
#undef A25
#undef A27
#undef A34
#undef A85
#undef A16
#undef A69
#undef A84
#undef A115
#undef A110
#undef A120
#undef A86
}  // namespace int1tr6_steps

// A reference, not a copy, which gives the lists a name outside the namespace of their short
// helpers.
inline constexpr const auto& kInternal1tr6Steps = int1tr6_steps::kSteps;

namespace int1tr6_rows {
using M = Internal1tr6Machine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using States = StateSet<M>;
// Marks a target that leaves the state as it is. It matters in rows for several states at once,
// which could not name one next state.
inline constexpr KeepState Stay{};
// For events that are expected but need nothing done, such as a late ALERT on a primary-rate line.
inline constexpr NoAction None{};
// Does not check the number against kActionCount, so a typing error here selects another action
// without complaint from this function.
constexpr M::Action A(unsigned n) { return static_cast<M::Action>(n); }
// Follows the numbers of the states, not the course of a call: R(SetupSent, Active) spans 6 to 10.
// Renumbering or inserting a state changes which rows apply.
constexpr States R(S first, S last) { return States::Range(first, last); }
// States in which the legs' late reports release them.
inline constexpr States kLateLegs = {S::TerminalConnected, S::Active, S::DiscSent, S::SuspReceived, S::RelSent,
                                     S::BroadcastAbort};

// An unanswered basic-rate call shows how the rows interlock. Start runs action 44. After 3500 ms
// T79 finds guard value 0 and runs 21, which sends SETUP again and restarts T79 and T84. Another
// 3500 ms later the value is 4, so 125 reports the failure and the state becomes BroadcastAbort.
// T84 ends the call 2500 ms after that; until then late answers get order 53. Each state that can
// be left while its timer runs needs an action that stops this timer.
inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    {S::Null, E::Start, G::LineType, {{S::SetupSent, A(44)}, {S::SetupSent, A(43)}}},
    {S::Null, E::SendSetup, G::LineType, {{S::SetupSent, A(44)}, {S::SetupSent, A(43)}}},
    {{S::OverlapSending, S::OverlapComplete, S::OverlapReceiving}, E::LinkUp, {S::DiscSent, A(0)}},

    {S::SetupReceived, E::DisconnectReq, {S::Released, A(87)}},
    {{S::OverlapSending, S::OverlapComplete}, E::DisconnectReq, G::HasChannel,
     {{S::RelSent, A(42)}, {S::DiscSent, A(8)}}},
    {{S::CallSentSent, S::AlertSent, S::Active, S::SuspReceived}, E::DisconnectReq, G::HasChannel,
     {{S::RelSent, A(78)}, {S::DiscSent, A(36)}}},
    {S::SetupSent, E::DisconnectReq, G::BroadcastLine,
     {{S::SetupSent, None}, {S::BroadcastAbort, A(24)}, {S::RelSent, A(30)}, {S::RelSent, A(30)}}},
    {S::TerminalAlerts, E::DisconnectReq, G::BroadcastLine,
     {{S::Released, A(2)}, {S::BroadcastAbort, A(4)}, {S::RelSent, A(31)}, {S::RelSent, A(31)}}},
    {S::TerminalConnected, E::DisconnectReq, G::BroadcastLine,
     {{S::RelSent, A(27)}, {S::BroadcastAbort, A(27)}, {S::RelSent, A(27)}, {S::RelSent, A(27)}}},
    {S::DiscReceived, E::DisconnectReq, {S::RelSent, A(27)}},
    {S::TerminalProceeds, E::DisconnectReq, G::BroadcastLine,
     {{S::Released, A(3)}, {S::BroadcastAbort, A(5)}, {S::RelSent, A(32)}, {S::RelSent, A(32)}}},
    {S::OverlapReceiving, E::DisconnectReq, G::BroadcastLine,
     {{S::Released, A(23)}, {S::BroadcastAbort, A(29)}, {S::RelSent, A(78)}, {S::RelSent, A(78)}}},

    {{S::SetupReceived, S::OverlapSending, S::OverlapComplete, S::CallSentSent, S::AlertSent, S::DiscSent,
      S::SuspReceived, S::RelSent, S::BroadcastAbort,
      S::OverlapReceiving},
     E::LinkDown, {S::Released, A(26)}},
    {R(S::SetupSent, S::Active), E::LinkDown, {S::Released, A(35)}},
    {S::DiscReceived, E::ReleaseReq, {S::RelSent, A(27)}},
    {{S::SetupReceived, S::CallSentSent}, E::AlertReq, {S::AlertSent, A(85)}},
    {{S::OverlapSending, S::OverlapComplete}, E::AlertReq, {S::AlertSent, A(33)}},
    {{S::SetupReceived, S::CallSentSent, S::AlertSent}, E::ConnectReq, {S::Active, A(34)}},
    {{S::OverlapSending, S::OverlapComplete}, E::ConnectReq, {S::Active, A(6)}},
    {S::TerminalConnected, E::ConnectReq, {S::Active, A(77)}},
    {{S::SetupReceived, S::CallSentSent, S::AlertSent}, E::ConnectTerminal, {S::Active, A(34)}},
    {{S::OverlapSending, S::OverlapComplete}, E::ConnectTerminal, {S::Active, A(6)}},
    {S::TerminalConnected, E::ConnectTerminal, {S::Active, A(77)}},

    {S::SetupReceived, E::Event20, {S::DiscSent, A(7)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Event20, {S::DiscSent, A(8)}},
    {{S::CallSentSent, S::AlertSent, S::Active, S::DiscReceived, S::SuspReceived}, E::Event20, {S::DiscSent, A(36)}},
    {S::SetupSent, E::Event20, G::BroadcastLine,
     {{S::SetupSent, None}, {S::BroadcastAbort, A(24)}, {S::DiscSent, A(39)}, {S::DiscSent, A(39)}}},
    {S::TerminalAlerts, E::Event20, G::BroadcastLine,
     {{S::Released, A(9)}, {S::BroadcastAbort, A(11)}, {S::DiscSent, A(40)}, {S::DiscSent, A(40)}}},
    {S::TerminalConnected, E::Event20, G::BroadcastLine,
     {{S::RelSent, A(27)}, {S::BroadcastAbort, A(27)}, {S::RelSent, A(27)}, {S::RelSent, A(27)}}},
    {S::TerminalProceeds, E::Event20, G::BroadcastLine,
     {{S::Released, A(10)}, {S::BroadcastAbort, A(12)}, {S::DiscSent, A(41)}, {S::DiscSent, A(41)}}},
    {S::OverlapReceiving, E::Event20, G::BroadcastLine,
     {{S::Released, A(37)}, {S::BroadcastAbort, A(38)}, {S::DiscSent, A(80)}, {S::DiscSent, A(80)}}},

    {S::Active, E::HoldAckReq, {Stay, A(81)}},
    {S::Active, E::HoldRejectReq, {Stay, A(100)}},
    {{S::OverlapSending, S::OverlapComplete, S::CallSentSent, S::AlertSent, S::Active, S::DiscReceived, S::DiscSent,
      S::SuspReceived, S::ResReceived, S::RelSent},
     E::InfoReq, {Stay, A(103)}},
    {{S::TerminalAlerts, S::TerminalConnected, S::TerminalProceeds, S::OverlapReceiving}, E::InfoReq, G::LineType,
     {{Stay, A(118)}, {Stay, A(103)}}},
    {S::SetupReceived, E::CallSentReq, {S::CallSentSent, A(120)}},
    {{S::OverlapSending, S::OverlapComplete}, E::CallSentReq, {S::CallSentSent, A(82)}},
    {S::SetupReceived, E::Event31, {S::DiscSent, A(7)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Event31, {S::DiscSent, A(8)}},
    {{S::CallSentSent, S::AlertSent}, E::Event31, {S::DiscSent, A(36)}},

    {S::SetupReceived, E::ClearSelf, {S::RelSent, A(78)}},
    {{S::OverlapSending, S::OverlapComplete}, E::ClearSelf, {S::RelSent, A(13)}},
    {{S::CallSentSent, S::AlertSent, S::DiscReceived, S::SuspReceived}, E::ClearSelf, {S::RelSent, A(27)}},
    {S::TerminalConnected, E::ClearSelf, G::BroadcastLine,
     {{S::RelSent, A(27)}, {S::BroadcastAbort, A(27)}, {S::RelSent, A(27)}, {S::RelSent, A(27)}}},
    {S::SetupSent, E::ClearSelf, G::BroadcastLine,
     {{S::SetupSent, None}, {S::BroadcastAbort, A(24)}, {S::RelSent, A(30)}, {S::RelSent, A(30)}}},
    {S::TerminalAlerts, E::ClearSelf, G::BroadcastLine,
     {{S::Released, A(2)}, {S::BroadcastAbort, A(4)}, {S::RelSent, A(31)}, {S::RelSent, A(31)}}},
    {S::TerminalProceeds, E::ClearSelf, G::BroadcastLine,
     {{S::Released, A(3)}, {S::BroadcastAbort, A(5)}, {S::RelSent, A(32)}, {S::RelSent, A(32)}}},
    {S::Active, E::ClearSelf, {S::RelSent, A(14)}},

    {{R(S::Null, S::TerminalConnected) | States{S::DiscReceived, S::DiscSent, S::RelSent, S::Released}}, E::Event33,
     {Stay, A(106)}},
    {S::Active, E::Event33, {Stay, A(105)}},
    {S::ResReceived, E::ResumeAckReq, {S::Active, A(111)}},
    {S::ResReceived, E::ResumeRejectReq, {S::Released, A(66)}},
    {{S::OverlapSending, S::OverlapComplete}, E::RetrieveAckReq, G::DialTone, {{Stay, A(112)}, {Stay, A(67)}}},
    {{S::CallSentSent, S::Active}, E::RetrieveAckReq, {Stay, A(112)}},
    {S::AlertSent, E::RetrieveAckReq, {Stay, A(68)}},
    {S::DiscSent, E::RetrieveAckReq, {Stay, A(75)}},
    {{R(S::OverlapSending, S::AlertSent) | States{S::Active}}, E::RetrieveRejectReq, {Stay, A(76)}},
    {S::SetupReceived, E::SetupAckReq, G::DialTone, {{S::OverlapSending, A(79)}, {S::OverlapSending, A(48)}}},
    {{R(S::Null, S::TerminalProceeds) | R(S::DiscReceived, S::RelSent) | States{S::BroadcastAbort, S::OverlapReceiving}},
     E::Event42, {Stay, A(98)}},
    {S::Active, E::Event42, {Stay, A(121)}},
    {S::SuspReceived, E::SuspendAckReq, {S::Released, A(49)}},
    {S::SuspReceived, E::SuspendRejectReq, {S::Active, A(101)}},
    {S::Active, E::UserInfoReq, {Stay, A(102)}},

    // --- the legs' reports ---------------------------------------------------------------
    {S::SetupSent, E::LegAlert, {S::TerminalAlerts, A(50)}},
    {S::TerminalProceeds, E::LegAlert, {S::TerminalAlerts, A(53)}},
    {S::OverlapReceiving, E::LegAlert, {S::TerminalAlerts, A(84)}},
    {kLateLegs, E::LegAlert, {Stay, A(104)}},
    {S::SetupSent, E::LegConn, {S::TerminalConnected, A(56)}},
    {S::TerminalAlerts, E::LegConn, {S::TerminalConnected, A(57)}},
    {S::TerminalProceeds, E::LegConn, {S::TerminalConnected, A(58)}},
    {S::OverlapReceiving, E::LegConn, {S::TerminalConnected, A(86)}},
    {kLateLegs, E::LegConn, {Stay, A(104)}},
    {{S::TerminalAlerts, S::TerminalProceeds, S::OverlapReceiving}, E::LegInfo, {Stay, A(107)}},
    {kLateLegs, E::LegInfo, {Stay, A(104)}},
    {S::SetupSent, E::LegCallSent, {S::TerminalProceeds, A(22)}},
    {S::OverlapReceiving, E::LegCallSent, {S::TerminalProceeds, A(69)}},
    {kLateLegs, E::LegCallSent, {Stay, A(104)}},
    {S::SetupSent, E::LegEnded, {Stay, A(108)}},
    {S::TerminalAlerts, E::LegEnded, G::BroadcastLegs,
     {{S::Released, A(59)}, {Stay, A(108)}, {Stay, A(108)}, {Stay, A(108)}}},
    {S::TerminalProceeds, E::LegEnded, G::BroadcastLegs,
     {{S::Released, A(60)}, {Stay, A(108)}, {Stay, A(108)}, {Stay, A(108)}}},
    {S::OverlapReceiving, E::LegEnded, G::BroadcastLegs,
     {{S::Released, A(93)}, {Stay, A(108)}, {Stay, A(108)}, {Stay, A(108)}}},
    {S::SetupSent, E::LegSetupAck, {S::OverlapReceiving, A(91)}},
    {kLateLegs | States{S::OverlapReceiving}, E::LegSetupAck, {Stay, A(104)}},

    // --- the calling terminal's messages -------------------------------------------------------
    {S::Null, E::Alert, {S::RelSent, A(70)}},
    {S::SetupSent, E::Alert, {S::TerminalAlerts, A(50)}},
    {S::TerminalProceeds, E::Alert, {S::TerminalAlerts, A(53)}},
    {S::OverlapReceiving, E::Alert, {S::TerminalAlerts, A(84)}},
    {kLateLegs, E::Alert, G::LineType, {{Stay, A(104)}, {Stay, None}}},
    {S::Null, E::CallSent, {S::RelSent, A(70)}},
    {{S::OverlapSending, S::OverlapComplete}, E::CallSent, {S::RelSent, A(15)}},
    {{S::CallSentSent, S::AlertSent}, E::CallSent, {S::RelSent, A(25)}},
    {S::SetupSent, E::CallSent, {S::TerminalProceeds, A(22)}},
    {S::OverlapReceiving, E::CallSent, {S::TerminalProceeds, A(69)}},
    {kLateLegs, E::Event57, G::LineType, {{Stay, A(104)}, {Stay, None}}},
    {S::Null, E::Conn, {S::RelSent, A(70)}},
    {S::SetupSent, E::Conn, {S::TerminalConnected, A(71)}},
    {S::TerminalAlerts, E::Conn, {S::TerminalConnected, A(72)}},
    {S::TerminalProceeds, E::Conn, {S::TerminalConnected, A(74)}},
    {S::OverlapReceiving, E::Conn, {S::TerminalConnected, A(115)}},
    {{S::CallSentSent, S::AlertSent, S::TerminalConnected, S::Active, S::DiscReceived, S::DiscSent, S::SuspReceived,
      S::ResReceived, S::RelSent, S::BroadcastAbort},
     E::Conn, G::LineType, {{Stay, A(104)}, {Stay, None}}},
    {S::Null, E::ConnAck, {S::RelSent, A(70)}},
    {{S::OverlapSending, S::OverlapComplete}, E::ConnAck, {S::RelSent, A(15)}},
    {{S::CallSentSent, S::AlertSent}, E::ConnAck, {S::RelSent, A(25)}},
    {S::Null, E::Det, {S::RelSent, A(70)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Det, {S::RelSent, A(15)}},
    {{R(S::CallSentSent, S::TerminalConnected) | R(S::Active, S::ResReceived) | States{S::Released, S::OverlapReceiving}},
     E::Det, {S::RelSent, A(25)}},
    {S::RelSent, E::Det, {Stay, A(25)}},
    {S::Null, E::Disc, {S::RelSent, A(70)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Disc, {S::DiscReceived, A(88)}},
    {{S::CallSentSent, S::AlertSent, S::TerminalConnected, S::Active, S::ResReceived, S::OverlapReceiving}, E::Disc,
     {S::DiscReceived, A(97)}},
    {S::TerminalAlerts, E::Disc, {S::DiscReceived, A(89)}},
    {S::TerminalProceeds, E::Disc, {S::DiscReceived, A(90)}},
    {S::DiscSent, E::Disc, {S::DiscReceived, A(28)}},
    {S::Null, E::Fac, {S::RelSent, A(70)}},
    {R(S::SetupReceived, S::OverlapReceiving), E::Fac, {Stay, A(99)}},
    {S::Null, E::FacAck, {S::RelSent, A(70)}},
    {{R(S::OverlapSending, S::TerminalConnected) | R(S::Active, S::ResReceived) | States{S::Released, S::OverlapReceiving}},
     E::FacAck, {S::RelSent, A(15)}},
    {S::RelSent, E::FacAck, {Stay, A(15)}},
    {S::Null, E::FacReject, {S::RelSent, A(70)}},
    {{R(S::OverlapSending, S::TerminalConnected) | R(S::Active, S::ResReceived) | States{S::Released, S::OverlapReceiving}},
     E::FacReject, {S::RelSent, A(15)}},
    {S::RelSent, E::FacReject, {Stay, A(15)}},
    {{R(S::OverlapSending, S::TerminalConnected) | R(S::Active, S::ResReceived) | States{S::Released, S::OverlapReceiving}},
     E::Event64, {S::RelSent, A(15)}},
    {S::RelSent, E::Event64, {Stay, A(15)}},
    {{R(S::OverlapSending, S::TerminalConnected) | R(S::Active, S::ResReceived) | States{S::Released, S::OverlapReceiving}},
     E::Event65, {S::RelSent, A(15)}},
    {S::RelSent, E::Event65, {Stay, A(15)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Event67, {S::DiscSent, A(1)}},
    {{S::CallSentSent, S::AlertSent}, E::Event67, {S::DiscSent, A(16)}},
    {S::Active, E::Event67, {Stay, A(109)}},
    {S::Null, E::Info, {S::RelSent, A(70)}},
    {S::OverlapSending, E::Info, G::SendingComplete, {{Stay, A(45)}, {S::OverlapComplete, A(46)}}},
    {{S::OverlapComplete, S::CallSentSent}, E::Info, {Stay, A(110)}},
    {{S::AlertSent, S::TerminalAlerts, S::TerminalConnected, S::TerminalProceeds, S::Active, S::DiscReceived,
      S::DiscSent},
     E::Info, {Stay, A(107)}},
    {S::Null, E::Rel, {S::Released, A(73)}},
    {{S::SetupReceived, S::CallSentSent, S::AlertSent, S::TerminalAlerts, S::TerminalProceeds, S::Active,
      S::DiscReceived, S::ResReceived},
     E::Rel, {S::Released, A(47)}},
    {{S::OverlapSending, S::OverlapComplete}, E::Rel, {S::Released, A(17)}},
    {{S::TerminalConnected, S::OverlapReceiving}, E::Rel, G::Broadcast,
     {{S::Released, A(47)}, {S::BroadcastAbort, A(51)}}},
    {S::DiscSent, E::Rel, {S::Released, A(18)}},
    {S::RelSent, E::Rel, {S::Released, A(19)}},
    {S::BroadcastAbort, E::Rel, {Stay, A(113)}},
    {S::Null, E::RelAck, {S::Released, A(114)}},
    {{S::SetupReceived, S::CallSentSent, S::AlertSent, S::TerminalAlerts, S::TerminalProceeds, S::Active,
      S::DiscReceived, S::OverlapReceiving},
     E::RelAck, {S::Released, A(83)}},
    {{S::OverlapSending, S::OverlapComplete}, E::RelAck, {S::Released, A(52)}},
    {S::DiscSent, E::RelAck, {S::Released, A(20)}},
    {S::RelSent, E::RelAck, {S::Released, A(54)}},
    {S::BroadcastAbort, E::RelAck, {Stay, A(55)}},
    {{S::CallSentSent, S::AlertSent, S::Active}, E::Event71, {Stay, A(116)}},
    {S::Null, E::Res, {S::ResReceived, A(117)}},
    {R(S::OverlapSending, S::AlertSent), E::Res, {S::RelSent, A(15)}},
    {S::Null, E::Setup, {S::SetupReceived, A(119)}},
    {R(S::OverlapSending, S::AlertSent), E::Setup, {S::RelSent, A(15)}},
    {S::Null, E::SetupAck, {S::RelSent, A(70)}},
    {S::SetupSent, E::SetupAck, {S::OverlapReceiving, A(91)}},
    {S::Null, E::Susp, {S::RelSent, A(70)}},
    {R(S::OverlapSending, S::AlertSent), E::Susp, {Stay, A(101)}},
    {S::Active, E::Susp, {S::SuspReceived, A(122)}},
    {S::Null, E::Event76, {S::RelSent, A(70)}},
    {R(S::OverlapSending, S::CallSentSent), E::Event76, {S::RelSent, A(15)}},
    {S::Active, E::Event76, {Stay, A(123)}},

    // --- timers ------------------------------------------------------------------------------
    {S::TerminalAlerts, E::T77, G::LineType, {{S::Released, A(23)}, {S::RelSent, A(92)}}},
    {S::OverlapSending, E::T78, {S::CallSentSent, A(120)}},
    // first/BRI, first/PRI, cause stored/BRI, cause stored/PRI, repeated/BRI,
    // repeated/PRI, cause stored after the repeat/BRI, .../PRI
    {S::SetupSent, E::T79, G::SetupRepeat,
     {{Stay, A(21)}, {Stay, A(61)}, {S::BroadcastAbort, A(124)}, {S::Released, A(94)}, {S::BroadcastAbort, A(125)},
      {S::Released, A(95)}, {S::BroadcastAbort, A(124)}, {S::Released, A(94)}}},
    {S::DiscSent, E::T80, {S::RelSent, A(62)}},
    {S::RelSent, E::T81, G::ReleaseRepeated, {{Stay, A(63)}, {S::Released, A(73)}}},
    {S::TerminalProceeds, E::Event82, G::BroadcastLine,
     {{S::Released, A(23)}, {S::TerminalProceeds, None}, {S::RelSent, A(92)}, {S::RelSent, A(92)}}},
    // Proceeding that never ends clears the call as event 82 would; after a
    // basic-rate broadcast the late answers are released until T84.
    {S::TerminalProceeds, E::T83, G::BroadcastLine,
     {{S::Released, A(23)}, {S::BroadcastAbort, A(29)}, {S::RelSent, A(92)}, {S::RelSent, A(92)}}},
    {S::TerminalAlerts, E::T84, G::Legs, {{S::Released, A(64)}, {Stay, A(126)}}},
    {S::TerminalProceeds, E::T84, G::Legs, {{S::Released, A(65)}, {Stay, A(126)}}},
    {S::OverlapReceiving, E::T84, G::Legs, {{S::Released, A(96)}, {Stay, A(126)}}},
    {S::BroadcastAbort, E::T84, {S::Released, A(114)}},
});
}  // namespace int1tr6_rows

// The rows are a template argument, so packing happens while compiling and kRows has to stay
// constexpr.
inline constexpr auto kInternal1tr6Table = PackStateTable<int1tr6_rows::kRows>();

// ---------------------------------------------------------------------------
// The leg towards one terminal.

struct Internal1tr6LegMachine {
  // A terminal that answers creates the leg, so there is no state for a SETUP still to be sent.
  // New is also where the leg returns when it ends.
  enum class State : uint8_t {
    New = 0,         // the terminal's first message is being handled, or ended
    Alerts = 1,
    Connected = 2,
    Proceeds = 3,
    DiscSent = 4,    // T71 runs
    RelSent = 5,     // T72 runs
    Overlap = 6,     // the terminal sent SETUP ACK, T70 runs
  };
  // From CONN on, received messages have other numbers than in the call's enum: CONN is 57 here
  // and 58 there, REL 62 and 69. Numbers 70 to 72 are timers here but messages there, so an event
  // must never be passed between the machines unconverted.
  enum class Event : uint8_t {
    LinkUp = 2,
    LinkDown = 6,
    Disconnect = 48,  // from the main call
    Information = 50, // from the main call
    // The number 53 is used in both directions: as an order to release, and as the key by which
    // the leg reports its own end.
    Release = 53,     // from the main call
    Alert = 55,
    CallSent = 56,
    Conn = 57,
    Disc = 59,
    Info = 61,
    Rel = 62,
    RelAck = 63,
    SetupAck = 67,
    T70 = 70,
    T71 = 71,
    T72 = 72,
  };
  // Read by T72 only: the first time REL is repeated, the second time the leg ends.
  enum class Guard : uint8_t { None = 0, ReleaseRepeated = 1 };
  enum class Action : uint8_t {};

  static constexpr unsigned kStateCount = 7;
  // T72 = 72 plus one; the array of names has the same length.
  static constexpr unsigned kEventCount = 73;
  // Has to equal the number of lists in the leg's kSteps, 0 to 26.
  static constexpr unsigned kActionCount = 27;
  static constexpr std::array<uint8_t, 2> kGuardValues = {1, 2};
  static constexpr std::array<const char*, kStateCount> kStateNames = {"New",     "Alerts",  "Connected", "Proceeds",
                                                                       "DiscSent", "RelSent", "Overlap"};
  // Filled by index because few of the numbers are used. The braces after names set the rest to
  // nullptr.
  static constexpr std::array<const char*, kEventCount> kEventNames = [] {
    std::array<const char*, kEventCount> names{};
    names[2] = "LinkUp";
    names[6] = "LinkDown";
    names[48] = "disconnect";
    names[50] = "information";
    names[53] = "release";
    names[55] = "ALERT";
    names[56] = "CALL SENT";
    names[57] = "CONN";
    names[59] = "DISC";
    names[61] = "INFO";
    names[62] = "REL";
    names[63] = "REL ACK";
    names[67] = "SETUP ACK";
    names[70] = "T70";
    names[71] = "T71";
    names[72] = "T72";
    return names;
  }();
};

enum class Leg1tr6Op : uint8_t {
  None = 0,
  // Each timer has its own pair of operations here, where the call's machine names the timer in
  // the argument.
  StopT70, StopT71, StopT72, StartT70, StartT71, StartT72,
  Main,           // arg: the key, with the event's data
  // For a release the leg decides on itself. SendRelData serves the call's order, whose data carry
  // the elements, for example the cause for terminals that lost.
  SendRel,        // no elements
  SendRelData,
  SendRelAck,
  SendDisc,       // the data as elements
  SendInfo,
  ReleaseRepeated,  // arg
  // As in the call's lists it stands last, since the leg may be gone once its reference is
  // dropped.
  End,            // the leg drops its own reference (and leaves the main call's list)
};

struct Leg1tr6Step {
  Leg1tr6Op op = Leg1tr6Op::None;
  // Has a meaning for Main (the key) and ReleaseRepeated (the flag); the other operations ignore
  // it.
  uint8_t arg = 0;
};
using Leg1tr6Steps = std::array<Leg1tr6Step, 6>;

namespace int1tr6_leg_steps {
using enum Leg1tr6Op;
// For a leg that ends on its terminal's or the link's account: the call hears of it before the leg
// drops its reference.
#define L19 Leg1tr6Step{Main, 53}, Leg1tr6Step{End}
// The call is told at once and need not wait for the release to finish. The leg goes on alone in
// RelSent, where REL or REL ACK (action 18) or the second T72 (action 26) ends it without another
// report.
#define L5 Leg1tr6Step{Main, 53}, Leg1tr6Step{SendRel}, Leg1tr6Step{ReleaseRepeated, 0}, Leg1tr6Step{StartT72}
// REL is acknowledged before the report, so the terminal gets its answer whatever the call does
// with key 53.
#define L8 Leg1tr6Step{SendRelAck}, L19
// Indexed by action number like the call's lists. Actions 9 and 13 carry out the order to release
// and do not report 53, because the order came from the call. With kT72Ms at 4000, a silent
// terminal gets its second REL from action 12 after 4 seconds, and action 26 ends the leg 4
// seconds later.
inline constexpr std::array<Leg1tr6Steps, Internal1tr6LegMachine::kActionCount> kSteps = {{
    /* 0 */ {Leg1tr6Step{StopT70}, L5},
    /* 1 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{StopT72}, L19},
    /* 2 */ {Leg1tr6Step{StopT71}, L5},
    /* 3 */ {Leg1tr6Step{StopT71}, L8},
    /* 4 */ {Leg1tr6Step{StopT70}, L8},
    /* 5 */ {L5},
    /* 6 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{StartT71}, Leg1tr6Step{SendDisc}},
    /* 7 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{SendInfo}, Leg1tr6Step{StartT70}},
    /* 8 */ {L8},
    /* 9 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{ReleaseRepeated, 0}, Leg1tr6Step{StartT72},
             Leg1tr6Step{SendRelData}},
    /* 10 */ {Leg1tr6Step{StopT71}, L19},
    /* 11 */ {Leg1tr6Step{StopT70}, L19},
    /* 12 */ {Leg1tr6Step{ReleaseRepeated, 1}, Leg1tr6Step{SendRel}, Leg1tr6Step{StartT72}},
    /* 13 */ {Leg1tr6Step{ReleaseRepeated, 0}, Leg1tr6Step{StartT72}, Leg1tr6Step{SendRelData}},
    /* 14 */ {Leg1tr6Step{StartT71}, Leg1tr6Step{SendDisc}},
    /* 15 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{Main, 46}},
    /* 16 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{Main, 51}},
    /* 17 */ {Leg1tr6Step{StopT70}, Leg1tr6Step{Main, 47}},
    /* 18 */ {Leg1tr6Step{StopT72}, Leg1tr6Step{End}},
    /* 19 */ {L19},
    /* 20 */ {Leg1tr6Step{Main, 54}, Leg1tr6Step{StartT70}},
    /* 21 */ {Leg1tr6Step{SendInfo}},
    /* 22 */ {Leg1tr6Step{Main, 46}},
    /* 23 */ {Leg1tr6Step{Main, 51}},
    /* 24 */ {Leg1tr6Step{Main, 50}},
    /* 25 */ {Leg1tr6Step{Main, 47}},
    /* 26 */ {Leg1tr6Step{End}},
}};
#undef L19
#undef L5
#undef L8
}  // namespace int1tr6_leg_steps

inline constexpr const auto& kInternal1tr6LegSteps = int1tr6_leg_steps::kSteps;

namespace int1tr6_leg_rows {
using M = Internal1tr6LegMachine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
inline constexpr KeepState Stay{};
constexpr M::Action A(unsigned n) { return static_cast<M::Action>(n); }
constexpr StateSet<M> R(S first, S last) { return StateSet<M>::Range(first, last); }

// Overlap has rows of its own because T70 runs there: its actions (0, 4, 6, 7, 9, 11, 15, 16, 17)
// stop that timer first. The T70 row itself uses 5, as the timer has already run out. A terminal
// may connect straight from New, without alerting before. In Connected another CONN has no row, so
// the call hears of one connect per leg.
inline constexpr auto kRows = std::to_array<TransitionRow<M>>({
    {S::Overlap, E::LinkUp, {S::RelSent, A(0)}},
    {{S::Alerts, S::Connected, S::Proceeds, S::RelSent, S::Overlap}, E::LinkDown, {S::New, A(1)}},
    {R(S::New, S::Proceeds), E::Disconnect, {S::DiscSent, A(14)}},
    {S::Overlap, E::Disconnect, {S::DiscSent, A(6)}},
    {R(S::Alerts, S::DiscSent), E::Information, {Stay, A(21)}},
    {S::Overlap, E::Information, {Stay, A(7)}},
    {R(S::New, S::Proceeds), E::Release, {S::RelSent, A(13)}},
    {S::Overlap, E::Release, {S::RelSent, A(9)}},
    {{S::New, S::Proceeds}, E::Alert, {S::Alerts, A(22)}},
    {S::Overlap, E::Alert, {S::Alerts, A(15)}},
    {S::New, E::CallSent, {S::Proceeds, A(23)}},
    {S::Overlap, E::CallSent, {S::Proceeds, A(16)}},
    {{S::New, S::Alerts, S::Proceeds}, E::Conn, {S::Connected, A(25)}},
    {S::Overlap, E::Conn, {S::Connected, A(17)}},
    {R(S::New, S::Proceeds), E::Disc, {S::RelSent, A(5)}},
    {S::DiscSent, E::Disc, {S::RelSent, A(2)}},
    {S::Overlap, E::Disc, {S::RelSent, A(0)}},
    {R(S::Alerts, S::RelSent), E::Info, {Stay, A(24)}},
    {S::New, E::Rel, {Stay, A(8)}},
    {R(S::Alerts, S::Proceeds), E::Rel, {S::New, A(8)}},
    {S::DiscSent, E::Rel, {S::New, A(3)}},
    {S::RelSent, E::Rel, {S::New, A(18)}},
    {S::Overlap, E::Rel, {S::New, A(4)}},
    {S::New, E::RelAck, {Stay, A(19)}},
    {R(S::Alerts, S::Proceeds), E::RelAck, {S::New, A(19)}},
    {S::DiscSent, E::RelAck, {S::New, A(10)}},
    {S::RelSent, E::RelAck, {S::New, A(18)}},
    {S::Overlap, E::RelAck, {S::New, A(11)}},
    {S::New, E::SetupAck, {S::Overlap, A(20)}},
    {S::Overlap, E::T70, {S::RelSent, A(5)}},
    {S::DiscSent, E::T71, {S::RelSent, A(5)}},
    {S::RelSent, E::T72, G::ReleaseRepeated, {{Stay, A(12)}, {S::New, A(26)}}},
});
}  // namespace int1tr6_leg_rows

// Packed separately from the call's table, since both machines use the same row format but their
// own states, events and action numbers.
inline constexpr auto kInternal1tr6LegTable = PackStateTable<int1tr6_leg_rows::kRows>();

}  // namespace morvane
