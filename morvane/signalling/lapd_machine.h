// The LAPD data-link state machine (Q.921 multiple-frame operation with the
// user side of TEI assignment) as readable rows, packed at compile time for
// the shared engine of morvane/core/statetable.h.
//
// Each action is a short list of steps; CallRefLAPD runs the steps. The rows
// name states, events, guards and actions; actions keep the numbers they
// have always had, so traces of older builds still read the same.
#pragma once
#include <array>
#include <cstdint>

#include "morvane/core/statetable.h"

namespace morvane {

// Describes one LAPD link to the shared engine: the numbering of states, events, guards and
// actions, with their counts and names. A row of lapd_rows::kRows is chosen by state and event, a
// guard value picks one outcome of that row, and the outcome gives the next state and an action
// whose number indexes kActionSteps. The struct holds constants only and none of the live
// variables the steps work on, such as V(S), V(A), V(R), RC and the timers.
struct LapdMachine {
  // The order carries meaning: the States ranges below rely on 9 to 16 being the states with the
  // link up, and each timer recovery state is its plain counterpart plus 4, as 10 becomes 14 when
  // T200 expires in EstablishedReject. kStateNames is indexed by these values.
  enum class State : uint8_t {
    // A network-side link with a preset TEI goes from here straight to SABME when layer 1 comes
    // up; other links move to TeiUnassigned and wait. A connect or data request attaches and waits
    // in AwaitingLayer1 instead.
    Layer1Down = 0,                    // layer 1 not active for this link
    // A request here sends the user side through AwaitingTei first, while the network side sends
    // SABME at once. Losing the TEI leads here from every state that handles TeiRemoved, apart
    // from Layer1Down, which stays.
    TeiUnassigned = 1,                 // layer 1 active, released; establishing starts with the TEI procedure
    // When layer 1 comes up the user side asks for a TEI, preset or not, and the network side
    // sends SABME.
    AwaitingLayer1 = 2,                // establishment requested, layer 1 coming up
    // Only this state handles TeiAssigned, TeiDenied and TeiTimer. A SABME from the peer is
    // accepted even now and leads straight to Established.
    AwaitingTei = 3,                   // identity request sent, TEI timer running
    // Reached only when the release mode is 1. The next request can then skip the identity request
    // and send SABME at once; a DM with F = 0 also starts establishment.
    TeiAssigned = 4,                   // layer 1 active, released, TEI kept
    // A UA brings the link up only with F = 1, the answer to the SABME's poll; a UA with F = 0
    // releases the link. DM works the other way round: F = 1 is a refusal, F = 0 is ignored.
    AwaitingEstablishment = 5,         // SABME sent
    // The actions that lead here do not tell layer 3 of the error, and packets may still be
    // queued. A new ConnectReq only moves the link to AwaitingEstablishment, since a SABME is
    // already under way.
    AwaitingReestablishment = 6,       // SABME sent after a link error
    // The release waits for the UA: only then is DISC sent, and the link goes on to
    // AwaitingRelease. If the SABME retries run out first, the link goes to TeiUnassigned like any
    // failed establishment.
    ReestablishingToRelease = 7,       // as 6, and a release was asked for meanwhile
    // A SABME that crosses the DISC is answered with DM, and a crossing DISC with UA; neither ends
    // the wait.
    AwaitingRelease = 8,               // DISC sent
    // The only state besides EstablishedReject where T203 is handled, so an idle link gets polled
    // only from these two.
    Established = 9,                   // multiple-frame operation
    EstablishedReject = 10,            // 9 with REJ sent
    PeerBusy = 11,                     // 9 after RNR from the peer
    PeerBusyReject = 12,               // 11 with REJ sent
    // RR and REJ commands, and responses with F = 0, still acknowledge frames here but leave the
    // state as it is if N(R) is valid. DM with either F value forces re-establishment.
    TimerRecovery = 13,                // T200 or T203 expired in 9
    TimerRecoveryReject = 14,          // 13 from 10
    // An RR or REJ that does not end recovery still clears the busy half, moving to TimerRecovery;
    // an RNR answer to the poll ends recovery and leaves PeerBusy.
    TimerRecoveryPeerBusy = 15,        // 13 with the peer busy
    TimerRecoveryPeerBusyReject = 16,  // 15 with REJ sent
  };

  // The values 16 to 25, 29 and 30 equal the FrameEvent codes of lapd_frames.h, so the result of
  // ClassifyFrame is an event number; change both enums together. The unused numbers have null
  // entries in kEventNames.
  enum class Event : uint8_t {
    // On a link that is already up this only reports the connection to layer 3 again; nothing is
    // sent to the peer.
    ConnectReq = 0,     // MSG_CONNECT_REQ from layer 3
    ConnectInd = 2,     // MSG_CONNECT_IND: layer 1 active
    // Sends DISC only when the link is up. Before that the attempt is dropped locally, except in
    // AwaitingReestablishment, where DISC has to wait for the UA.
    DisconnectReq = 4,  // MSG_DISCONNECT_REQ from layer 3
    DisconnectInd = 6,  // MSG_DISCONNECT_IND: layer 1 gone
    // Has rows only in the three released states, where a packet by itself starts establishment
    // exactly as ConnectReq does.
    DataReq = 8,        // MSG_DATA_REQ: a packet was queued for sending
    // AwaitingLayer1 and AwaitingTei have no row for it. Every other state goes back to the preset
    // TEI through the PresetTei step.
    TeiRemoved = 12,
    TeiAssigned = 13,   // parameter: the assigned TEI octet
    TeiDenied = 14,
    // Answered in every state without changing it.
    TeiCheck = 15,
    Sabme = 16,
    Disc = 17,
    // Unexpected on a link that is up, where it can mean that two devices share a TEI. With an
    // automatic TEI the link sends an identity verify request; with a preset one the UA is
    // ignored.
    Ua = 18,
    Dm = 19,
    Ui = 20,
    Frmr = 21,
    Rr = 22,
    Rej = 23,
    // Repeated in a busy state, it restarts T200, whose expiry then polls the peer.
    Rnr = 24,
    I = 25,
    T200 = 26,
    TeiTimer = 27,
    T203 = 28,
    // Both frame errors re-establish a link that is up and have no row in any other state.
    BadLength = 29,
    BadFrame = 30,
  };

  // A guard reduces the link's situation to a small number that indexes the row's outcome list.
  // Each count in kGuardValues is the guard's highest value plus one, and the rows below list that
  // many outcomes in that order.
  enum class Guard : uint8_t {
    None = 0,
    Role,              // 0 user side, 1 network side
    // A network-side link with a preset TEI gives 2 + 1 = 3, the one value for which Layer1Down
    // sends SABME by itself.
    RolePreset,        // 2 x network side + (TEI preset)
    // Modes 0 and 2 release to TeiUnassigned, mode 1 to TeiAssigned. Mode 2 differs from 0 when
    // the peer sends DISC to a link that is up: SABME goes out again at once.
    ReleaseMode,       // the link's release mode 0..2
    // The value is 0 or 1: below two retries the identity request is repeated, from two on the
    // link gives up.
    Retries,           // TEI request retries >= 2
    PF,                // P/F bit of a received U frame
    AckedPF,           // (V(S) = V(A)) + 2 x P/F
    // The weight 4 leaves a hole: modes end at 2, so value 3 cannot occur and rows fill it with
    // {Stay, None}. F = 1 in mode 1 gives 4 + 1 = 5.
    PFReleaseMode,     // 4 x P/F + release mode
    Preset,            // TEI preset
    RejectedFrame,     // class of the control field a received FRMR rejects
    // A command RR with P = 1 that acknowledges some but not all outstanding frames gives 1 + 4 +
    // 8 = 13, which in Established is RrF1ReArmAck. A CheckNr of 3, an invalid N(R),
    // re-establishes the link in all four groups.
    SFrame,            // CheckNr + 4 x P/F + 8 x command
    IFrame,            // CheckNr + 4 x (N(S) = V(R)) + 8 x P
    // RC counts repeats. SABME goes out with RC 0 and is repeated on expiries that find RC 0, 1
    // and 2; the fourth expiry finds 3 and gives up, after four transmissions.
    RcExhausted,       // RC > 2 (N200 = 3)
    Acked,             // V(S) = V(A)
    AckedRcExhausted,  // (V(S) = V(A)) + 2 x (RC > 2)
  };

  // Terms of the step lists: "settle" = RC 0, stop T200, network side:
  // restart T203; "re-arm" = RC 0, restart T200; "retry SABME" = RC 0, SABME,
  // stop T203, re-arm; "release r" = MSG_DISCONNECT_IND r to layer 3, then
  // detach from layer 1; "deliver I" = V(R) + 1 and the information up.
  enum class Action : uint8_t {
    // Release mode 2 only. IndicateDown keeps the link attached to layer 1, because SABME goes out
    // in the same action; all eight step slots are in use.
    ReestablishAfterDiscF1 = 0,
    ReleaseOnDiscF1 = 1,
    TeiRemovedWhileUp = 2,
    ReestablishAfterDiscF0 = 3,
    DeliverIRrF1RetrySabme = 4,
    Layer1LostWhileUp = 5,
    AcceptSabmeAttachUaF1 = 6,
    AcceptSabmeAttachUaF0 = 7,
    // Established uses this for a SABME with P = 1 whether or not frames are outstanding; the
    // other up states use it only if V(S) differs from V(A), and otherwise ResetByPeerUaF1, which
    // has no DiscardQueues step.
    ResetByPeerDiscardUaF1 = 8,
    ResetByPeerDiscardUaF0 = 9,
    ReleaseOnDiscF0 = 10,
    ReestablishedDiscard = 11,
    // V(R) goes up before the RR is sent, because the RR carries V(R) as its N(R) and must
    // acknowledge this very frame.
    DeliverIAckRrF1Settle = 12,
    DeliverIAckRrF0Settle = 13,
    DeliverIRrF1Sabme = 14,
    DeliverIRetrySabme = 15,
    ResetByPeerUaF1 = 16,
    ResetByPeerUaF0 = 17,
    Established = 18,
    RrF1RetrySabme = 19,
    // N(R) acknowledged only part of what was sent, so T200 is restarted for the rest instead of
    // stopped.
    DeliverIAckRrF1ReArm = 20,
    DeliverIAckRrF0ReArm = 21,
    TeiRemovedWhileEstablishing = 22,
    // SetTei comes first so that the SABME's address carries the new TEI.
    TeiAssignedSabme = 23,
    TeiRemovedWhileReleasing = 24,
    AcceptSabmeUaF0 = 25,
    AcceptSabmeUaF1 = 26,
    DeliverISabme = 27,
    RejF1RetrySabme = 28,
    RejF0RetrySabme = 29,
    RetrySabme = 30,
    RrF1SettleAck = 31,
    Establish = 32,
    RrF1Sabme = 33,
    RrF1AckRewindSettle = 34,
    RrF1PeerBusyAck = 35,
    // Leaves the queues alone; every way out of AwaitingRelease discards them.
    Release = 36,
    // No timer is touched, unlike actions 12 and 20: in the busy and recovery states that use it,
    // T200 keeps running for the poll.
    DeliverIAckRrF1 = 37,
    DeliverIAckRrF0 = 38,
    AckRejF1Settle = 39,
    AckRrF1Settle = 40,
    AckRejF0Settle = 41,
    TeiRemovedWhileAwaiting = 42,
    ReleasedNormally = 43,
    ReleasedLayer1Lost = 44,
    DiscardAndDisc = 45,
    ReleasedFailure = 46,
    RejF1Sabme = 47,
    RejF0Sabme = 48,
    // Runs when T200 has just expired, so it does not stop that timer. The TEI goes back to the
    // preset one, and the user side asks for a TEI again on the next request.
    EstablishmentFailed = 49,
    // Reports 0, not 3302: layer 3 asked for this release, and to it a missing UA ends the link
    // just the same.
    ReleaseRetriesExhausted = 50,
    // Ack before Rewind: the frames N(R) confirms leave first, so sending resumes with the frame
    // the peer asked for.
    AckRewindSettle = 51,
    Sabme = 52,
    EstablishmentRefused = 53,
    EstablishmentAborted = 54,
    TeiDeniedRelease = 55,
    SettleAck = 56,
    RrF1ReArmAck = 57,
    PeerBusyAck = 58,
    AttachRequestTei = 59,
    TeiRequestAborted = 60,
    AckSettle = 61,
    AckRejF1ReArm = 62,
    // The poll must be answered, but a REJ is already outstanding, so RR carries the F bit.
    AckRrF1ReArm = 63,
    AckRejF0ReArm = 64,
    DeliverIRrF1 = 65,
    DeliverIRrF0 = 66,
    // Same steps as DeliverIRrF0; the separate number is the one the peer-busy and recovery rows
    // show in traces.
    DeliverIRrF0Busy = 67,
    UaF0Release = 68,
    RepeatSabme = 69,
    RepeatDisc = 70,
    RestartSabme = 71,
    // Sets RC to 1, as this transmission already counts as the first retry; T200 expiries at 1 and
    // 2 send again and the one at 3 restarts SABME.
    ResendLastIFirst = 72,
    PollFirst = 73,
    ResendLastI = 74,
    Poll = 75,
    // RC starts at 0 where PollFirst starts at 1, since T203 expired on an idle link and no frame
    // had gone unanswered; this allows one poll more.
    PollIdle = 76,
    // Only part of the outstanding frames, or none, was confirmed, so T203 is not restarted: the
    // rewound frames are due to go out again.
    AckRewindStopT200 = 77,
    AckRejF0 = 78,
    ReArmAck = 79,
    RrF1Ack = 80,
    // The peer answered the poll with RNR, so recovery ends but T200 stays on; its next expiry
    // polls the busy peer again.
    AckRewindReArm = 81,
    AckRejF1 = 82,
    AckRrF1 = 83,
    AckReArm = 84,
    ReleaseLayer1Down = 85,
    RepeatTeiRequest = 86,
    DiscardUaF0 = 87,
    DiscardDmF0 = 88,
    DiscardDmF1 = 89,
    // Used from AwaitingLayer1, which was entered with Attach, so there is no second Attach here.
    RequestTei = 90,
    DiscardUaF1 = 91,
    // No StopTeiTimer, unlike TeiDeniedRelease: the expiry of that timer is what led here.
    TeiRequestFailed = 92,
    SendIdentityVerify = 93,
    Ack = 94,
    AnswerTeiCheck = 95,
    ReportEstablished = 96,
    DmF0 = 97,
    Attach = 98,
    UaF1 = 99,
    // UI frames carry no sequence numbers and are passed up in every state, link or no link.
    DeliverUi = 100,
    RejF1 = 101,
    RrF1 = 102,
    RejF0 = 103,
    PresetTei = 104,
    // Tells a peer that sends DISC with P = 1 that there is no link to end; the state stays as it
    // is.
    DmF1 = 105,
    UaF0 = 106,
  };

  // One more than the highest state; the same holds for the event and action counts below. Gaps in
  // the event numbering count too: 31 covers 0 to 30 although some numbers are unused.
  static constexpr unsigned kStateCount = 17;
  static constexpr unsigned kEventCount = 31;
  static constexpr unsigned kActionCount = 107;
  // In the order of Guard: RolePreset, third, has 2 x 1 + 1 = 3 as its highest value and so 4
  // outcomes.
  static constexpr std::array<uint8_t, 15> kGuardValues = {1, 2, 4, 3, 2, 2, 4, 7, 2, 7, 16, 16, 2, 2, 4};
  static constexpr std::array<const char*, kStateCount> kStateNames = {
      "Layer1Down",     "TeiUnassigned",     "AwaitingLayer1", "AwaitingTei",
      "TeiAssigned",    "AwaitingEstablishment", "AwaitingReestablishment", "ReestablishingToRelease",
      "AwaitingRelease", "Established",      "EstablishedReject", "PeerBusy",
      "PeerBusyReject", "TimerRecovery",     "TimerRecoveryReject", "TimerRecoveryPeerBusy",
      "TimerRecoveryPeerBusyReject"};
  static constexpr std::array<const char*, kEventCount> kEventNames = {
      "MSG_CONNECT_REQ", nullptr, "MSG_CONNECT_IND", nullptr, "MSG_DISCONNECT_REQ", nullptr, "MSG_DISCONNECT_IND",
      nullptr, "MSG_DATA_REQ", nullptr, nullptr, nullptr, "LAPD_TEI_REMOVED", "LAPD_TEI_ASSIGNED",
      "LAPD_TEI_DENIED", "LAPD_TEI_CHECK", "LAPD_SABME", "LAPD_DISC", "LAPD_UA", "LAPD_DM", "LAPD_UI",
      "LAPD_FRMR", "LAPD_RR", "LAPD_REJ", "LAPD_RNR", "LAPD_I", "LAPD_T200", "LAPD_TEI_TIMER", "LAPD_T203",
      "LAPD_BAD_LENGTH", "LAPD_BAD_FRAME"};
};

// ---------------------------------------------------------------------------
// The steps the actions are made of.

enum class LapdStep : uint8_t {
  // Being 0, it fills the unused tail of each LapdSteps by value initialisation, so short lists
  // need no explicit end.
  End = 0,
  DiscardQueues,    // every queued packet back to layer 3, marked discarded
  // Covers only the sequence variables and the frames already sent; packets still waiting need
  // DiscardQueues, which runs before it wherever both appear.
  FlushUnacked,     // unacknowledged packets back, marked discarded; V(S) = V(A) = V(R) = 0
  SendUaF1, SendUaF0, SendDmF1, SendDmF0, SendSabme, SendDisc,
  SendRrF1, SendRrF0, SendRejF1, SendRejF0,
  SendRrP1,         // RR command with P = 1 (a poll)
  StopT200, StopT203, StartT200, StopTeiTimer,
  RestartT203,      // network side only
  // RcOne is for the first retry on entering timer recovery from T200, RcZero for a fresh
  // exchange, RcPlusOne for each repeat.
  RcZero, RcPlusOne, RcOne,
  LinkUp,           // line status "call begins", then MSG_CONNECT_IND to layer 3
  LinkDown,         // line status "call ends"
  IndicateDown,     // MSG_DISCONNECT_IND (0) to layer 3, staying attached
  IndicateUp,       // MSG_CONNECT_IND (0) to layer 3
  // A release is the last step of every list that has one, as it detaches from layer 1. The lists
  // use 3301 for layer 1 loss and abandoned attempts, and 3302 for failed or refused ones.
  Release0, Release3301, Release3302,
  Attach,
  PresetTei,        // back to the preset TEI (none for automatic assignment)
  SetTei,           // the event's parameter becomes the TEI
  IncrementVr,
  IndicateI,        // the I frame's information to layer 3
  IndicateUi,       // the UI frame's information to layer 3
  Ack, Rewind,
  // Settle stops T200 and ReArm restarts it; both clear RC. RetrySabme differs from the sequence
  // RcZero, SendSabme, ReArm only by also stopping T203.
  Settle, ReArm, RetrySabme,
  ResendLastI,
  RequestTei, RepeatTeiRequest,
  SendIdentityVerify, AnswerTeiCheck,
};

// Action 0 fills all eight places and so has no End; whoever runs a list must stop at the array
// size as well as at End.
inline constexpr size_t kMaxLapdSteps = 8;
using LapdSteps = std::array<LapdStep, kMaxLapdSteps>;

namespace lapd_steps {
using enum LapdStep;
// Indexed by action number.
inline constexpr std::array<LapdSteps, LapdMachine::kActionCount> kActionSteps = {{
    /* 0 */ {DiscardQueues, SendUaF1, StopT203, LinkDown, IndicateDown, RcZero, SendSabme, StartT200},
    /* 1 */ {DiscardQueues, SendUaF1, RcZero, StopT200, StopT203, LinkDown, Release0},
    /* 2 */ {PresetTei, DiscardQueues, RcZero, StopT200, StopT203, LinkDown, Release3302},
    /* 3 */ {DiscardQueues, SendUaF0, LinkDown, IndicateDown, RcZero, SendSabme, StartT200},
    /* 4 */ {IncrementVr, IndicateI, SendRrF1, RetrySabme},
    /* 5 */ {DiscardQueues, RcZero, StopT200, StopT203, LinkDown, Release3301},
    /* 6 */ {Attach, LinkUp, FlushUnacked, RestartT203, SendUaF1},
    /* 7 */ {Attach, LinkUp, FlushUnacked, RestartT203, SendUaF0},
    /* 8 */ {DiscardQueues, FlushUnacked, SendUaF1, Settle},
    /* 9 */ {DiscardQueues, FlushUnacked, SendUaF0, Settle},
    /* 10 */ {DiscardQueues, SendUaF0, RcZero, StopT200, LinkDown, Release0},
    /* 11 */ {DiscardQueues, FlushUnacked, LinkUp, Settle},
    /* 12 */ {IncrementVr, Ack, IndicateI, SendRrF1, Settle},
    /* 13 */ {IncrementVr, Ack, IndicateI, SendRrF0, Settle},
    /* 14 */ {IncrementVr, IndicateI, SendRrF1, RcZero, SendSabme, ReArm},
    /* 15 */ {IncrementVr, IndicateI, RetrySabme},
    /* 16 */ {FlushUnacked, SendUaF1, Settle},
    /* 17 */ {FlushUnacked, SendUaF0, Settle},
    /* 18 */ {FlushUnacked, LinkUp, Settle},
    /* 19 */ {SendRrF1, RetrySabme},
    /* 20 */ {IncrementVr, Ack, IndicateI, SendRrF1, ReArm},
    /* 21 */ {IncrementVr, Ack, IndicateI, SendRrF0, ReArm},
    /* 22 */ {PresetTei, DiscardQueues, RcZero, StopT200, Release3302},
    /* 23 */ {SetTei, StopTeiTimer, RcZero, SendSabme, StartT200},
    /* 24 */ {PresetTei, DiscardQueues, RcZero, StopT200, Release0},
    /* 25 */ {LinkUp, FlushUnacked, RestartT203, SendUaF0},
    /* 26 */ {LinkUp, FlushUnacked, RestartT203, SendUaF1},
    /* 27 */ {IncrementVr, IndicateI, RcZero, SendSabme, ReArm},
    /* 28 */ {SendRejF1, RetrySabme},
    /* 29 */ {SendRejF0, RetrySabme},
    /* 30 */ {RetrySabme},
    /* 31 */ {SendRrF1, Settle, Ack},
    /* 32 */ {Attach, RcZero, SendSabme, StartT200},
    /* 33 */ {SendRrF1, RcZero, SendSabme, ReArm},
    /* 34 */ {SendRrF1, Ack, Rewind, Settle},
    /* 35 */ {SendRrF1, StopT203, ReArm, Ack},
    /* 36 */ {RcZero, SendDisc, StopT203, ReArm},
    /* 37 */ {IncrementVr, Ack, IndicateI, SendRrF1},
    /* 38 */ {IncrementVr, Ack, IndicateI, SendRrF0},
    /* 39 */ {Ack, SendRejF1, Settle},
    /* 40 */ {Ack, SendRrF1, Settle},
    /* 41 */ {Ack, SendRejF0, Settle},
    /* 42 */ {PresetTei, RcZero, StopT200, Release3302},
    /* 43 */ {DiscardQueues, RcZero, StopT200, Release0},
    /* 44 */ {DiscardQueues, RcZero, StopT200, Release3301},
    /* 45 */ {DiscardQueues, RcZero, SendDisc, ReArm},
    /* 46 */ {DiscardQueues, RcZero, StopT200, Release3302},
    /* 47 */ {SendRejF1, RcZero, SendSabme, ReArm},
    /* 48 */ {SendRejF0, RcZero, SendSabme, ReArm},
    /* 49 */ {PresetTei, DiscardQueues, Release3302},
    /* 50 */ {PresetTei, DiscardQueues, Release0},
    /* 51 */ {Ack, Rewind, Settle},
    /* 52 */ {RcZero, SendSabme, ReArm},
    /* 53 */ {RcZero, StopT200, Release3302},
    /* 54 */ {RcZero, StopT200, Release3301},
    /* 55 */ {StopTeiTimer, Release3302},
    /* 56 */ {Settle, Ack},
    /* 57 */ {SendRrF1, ReArm, Ack},
    /* 58 */ {StopT203, ReArm, Ack},
    /* 59 */ {Attach, RequestTei},
    /* 60 */ {StopTeiTimer, Release3301},
    /* 61 */ {Ack, Settle},
    /* 62 */ {Ack, SendRejF1, ReArm},
    /* 63 */ {Ack, SendRrF1, ReArm},
    /* 64 */ {Ack, SendRejF0, ReArm},
    /* 65 */ {IncrementVr, IndicateI, SendRrF1},
    /* 66 */ {IncrementVr, IndicateI, SendRrF0},
    /* 67 */ {IncrementVr, IndicateI, SendRrF0},
    /* 68 */ {RcZero, StopT200, Release0},
    /* 69 */ {RcPlusOne, SendSabme, StartT200},
    /* 70 */ {RcPlusOne, SendDisc, StartT200},
    /* 71 */ {RcZero, SendSabme, StartT200},
    /* 72 */ {RcOne, ResendLastI, StartT200},
    /* 73 */ {RcOne, SendRrP1, StartT200},
    /* 74 */ {ResendLastI, RcPlusOne, StartT200},
    /* 75 */ {SendRrP1, RcPlusOne, StartT200},
    /* 76 */ {RcZero, SendRrP1, StartT200},
    /* 77 */ {Ack, Rewind, RcZero, StopT200},
    /* 78 */ {Ack, SendRejF0},
    /* 79 */ {ReArm, Ack},
    /* 80 */ {SendRrF1, Ack},
    /* 81 */ {Ack, Rewind, ReArm},
    /* 82 */ {Ack, SendRejF1},
    /* 83 */ {Ack, SendRrF1},
    /* 84 */ {Ack, ReArm},
    /* 85 */ {Release3301},
    /* 86 */ {RepeatTeiRequest},
    /* 87 */ {DiscardQueues, SendUaF0},
    /* 88 */ {DiscardQueues, SendDmF0},
    /* 89 */ {DiscardQueues, SendDmF1},
    /* 90 */ {RequestTei},
    /* 91 */ {DiscardQueues, SendUaF1},
    /* 92 */ {Release3302},
    /* 93 */ {SendIdentityVerify},
    /* 94 */ {Ack},
    /* 95 */ {AnswerTeiCheck},
    /* 96 */ {IndicateUp},
    /* 97 */ {SendDmF0},
    /* 98 */ {Attach},
    /* 99 */ {SendUaF1},
    /* 100 */ {IndicateUi},
    /* 101 */ {SendRejF1},
    /* 102 */ {SendRrF1},
    /* 103 */ {SendRejF0},
    /* 104 */ {PresetTei},
    /* 105 */ {SendDmF1},
    /* 106 */ {SendUaF0},
}};
}  // namespace lapd_steps

using lapd_steps::kActionSteps;

// ---------------------------------------------------------------------------
// The transitions.

namespace lapd_rows {
using S = LapdMachine::State;
using E = LapdMachine::Event;
using G = LapdMachine::Guard;
using A = LapdMachine::Action;
using Row = TransitionRow<LapdMachine>;
using States = StateSet<LapdMachine>;
// Together with None it makes an outcome that does nothing; rows use the pair for ignored events
// and for guard values that cannot occur.
inline constexpr KeepState Stay = kKeepState;
inline constexpr NoAction None = kNoAction;

// The eight states with the link up, 9 to 16; kUpNoRecovery and kRecovery split them into 9 to 12
// and 13 to 16, so a new up state must be placed inside the right half.
inline constexpr States kUp = States::Range(S::Established, S::TimerRecoveryPeerBusyReject);
inline constexpr States kUpNoRecovery = States::Range(S::Established, S::PeerBusyReject);
inline constexpr States kRecovery = States::Range(S::TimerRecovery, S::TimerRecoveryPeerBusyReject);

inline constexpr auto kRows = std::to_array<Row>({
    // --- layer 3 and layer 1 ------------------------------------------------------------
    {S::Layer1Down, E::ConnectReq, {S::AwaitingLayer1, A::Attach}},
    {S::TeiUnassigned, E::ConnectReq, G::Role,
     {{S::AwaitingTei, A::AttachRequestTei}, {S::AwaitingEstablishment, A::Establish}}},
    {S::TeiAssigned, E::ConnectReq, {S::AwaitingEstablishment, A::Establish}},
    {S::AwaitingReestablishment, E::ConnectReq, {S::AwaitingEstablishment, None}},
    {kUp, E::ConnectReq, {Stay, A::ReportEstablished}},

    {S::Layer1Down, E::ConnectInd, G::RolePreset,
     {{S::TeiUnassigned, None}, {S::TeiUnassigned, None}, {S::TeiUnassigned, None},
      {S::AwaitingEstablishment, A::Establish}}},
    {S::AwaitingLayer1, E::ConnectInd, G::RolePreset,
     {{S::AwaitingTei, A::RequestTei}, {S::AwaitingTei, A::RequestTei},
      {S::AwaitingEstablishment, A::Establish}, {S::AwaitingEstablishment, A::Establish}}},

    {S::AwaitingLayer1, E::DisconnectReq, {S::Layer1Down, A::ReleaseLayer1Down}},
    {S::AwaitingTei, E::DisconnectReq, {S::TeiUnassigned, A::TeiRequestAborted}},
    {S::AwaitingEstablishment, E::DisconnectReq, G::ReleaseMode,
     {{S::TeiUnassigned, A::EstablishmentAborted}, {S::TeiAssigned, A::EstablishmentAborted},
      {S::TeiUnassigned, A::EstablishmentAborted}}},
    {S::AwaitingReestablishment, E::DisconnectReq, {S::ReestablishingToRelease, None}},
    {kUp, E::DisconnectReq, {S::AwaitingRelease, A::Release}},

    {{S::TeiUnassigned, S::TeiAssigned}, E::DisconnectInd, {S::Layer1Down, None}},
    {S::AwaitingLayer1, E::DisconnectInd, {S::Layer1Down, A::ReleaseLayer1Down}},
    {S::AwaitingTei, E::DisconnectInd, {S::Layer1Down, A::TeiRequestAborted}},
    {S::AwaitingEstablishment, E::DisconnectInd, {S::Layer1Down, A::EstablishmentAborted}},
    {{S::AwaitingReestablishment, S::ReestablishingToRelease}, E::DisconnectInd,
     {S::Layer1Down, A::ReleasedLayer1Lost}},
    {S::AwaitingRelease, E::DisconnectInd, {S::Layer1Down, A::ReleasedNormally}},
    {kUp, E::DisconnectInd, {S::Layer1Down, A::Layer1LostWhileUp}},

    {S::Layer1Down, E::DataReq, {S::AwaitingLayer1, A::Attach}},
    {S::TeiUnassigned, E::DataReq, G::Role,
     {{S::AwaitingTei, A::AttachRequestTei}, {S::AwaitingEstablishment, A::Establish}}},
    {S::TeiAssigned, E::DataReq, {S::AwaitingEstablishment, A::Establish}},

    // --- TEI management -----------------------------------------------------------------
    {{S::Layer1Down, S::TeiUnassigned}, E::TeiRemoved, {Stay, A::PresetTei}},
    {S::TeiAssigned, E::TeiRemoved, {S::TeiUnassigned, A::PresetTei}},
    {S::AwaitingEstablishment, E::TeiRemoved, {S::TeiUnassigned, A::TeiRemovedWhileAwaiting}},
    {{S::AwaitingReestablishment, S::ReestablishingToRelease}, E::TeiRemoved,
     {S::TeiUnassigned, A::TeiRemovedWhileEstablishing}},
    {S::AwaitingRelease, E::TeiRemoved, {S::TeiUnassigned, A::TeiRemovedWhileReleasing}},
    {kUp, E::TeiRemoved, {S::TeiUnassigned, A::TeiRemovedWhileUp}},
    {S::AwaitingTei, E::TeiAssigned, {S::AwaitingEstablishment, A::TeiAssignedSabme}},
    {S::AwaitingTei, E::TeiDenied, G::Retries, {{Stay, A::RepeatTeiRequest}, {S::TeiUnassigned, A::TeiDeniedRelease}}},
    {kAllStates, E::TeiCheck, {Stay, A::AnswerTeiCheck}},
    {S::AwaitingTei, E::TeiTimer, G::Retries, {{Stay, A::RepeatTeiRequest}, {S::TeiUnassigned, A::TeiRequestFailed}}},

    // --- unnumbered frames --------------------------------------------------------------
    {{S::Layer1Down, S::TeiUnassigned, S::TeiAssigned}, E::Sabme, G::PF,
     {{S::Established, A::AcceptSabmeAttachUaF0}, {S::Established, A::AcceptSabmeAttachUaF1}}},
    {S::AwaitingTei, E::Sabme, G::PF, {{S::Established, A::AcceptSabmeUaF0}, {S::Established, A::AcceptSabmeUaF1}}},
    {{S::AwaitingEstablishment, S::AwaitingReestablishment, S::ReestablishingToRelease}, E::Sabme, G::PF,
     {{Stay, A::UaF0}, {Stay, A::UaF1}}},
    {S::AwaitingRelease, E::Sabme, G::PF, {{Stay, A::DiscardDmF0}, {Stay, A::DiscardDmF1}}},
    {S::Established, E::Sabme, G::AckedPF,
     {{Stay, A::ResetByPeerDiscardUaF0}, {Stay, A::ResetByPeerDiscardUaF0}, {Stay, A::ResetByPeerDiscardUaF1},
      {Stay, A::ResetByPeerDiscardUaF1}}},
    {States::Range(S::EstablishedReject, S::TimerRecoveryPeerBusyReject), E::Sabme, G::AckedPF,
     {{S::Established, A::ResetByPeerDiscardUaF0}, {S::Established, A::ResetByPeerUaF0},
      {S::Established, A::ResetByPeerDiscardUaF1}, {S::Established, A::ResetByPeerUaF1}}},

    {{S::TeiUnassigned, S::TeiAssigned, S::AwaitingEstablishment, S::AwaitingReestablishment,
      S::ReestablishingToRelease},
     E::Disc, G::PF, {{Stay, A::DmF0}, {Stay, A::DmF1}}},
    {S::AwaitingRelease, E::Disc, G::PF, {{Stay, A::DiscardUaF0}, {Stay, A::DiscardUaF1}}},
    {kUp, E::Disc, G::PFReleaseMode,
     {{S::TeiUnassigned, A::ReleaseOnDiscF0}, {S::TeiAssigned, A::ReleaseOnDiscF0},
      {S::AwaitingEstablishment, A::ReestablishAfterDiscF0}, {Stay, None},
      {S::TeiUnassigned, A::ReleaseOnDiscF1}, {S::TeiAssigned, A::ReleaseOnDiscF1},
      {S::AwaitingEstablishment, A::ReestablishAfterDiscF1}}},

    {S::TeiAssigned, E::Ua, {S::TeiUnassigned, None}},
    {S::AwaitingEstablishment, E::Ua, G::PF, {{S::TeiUnassigned, A::UaF0Release}, {S::Established, A::Established}}},
    {S::AwaitingReestablishment, E::Ua, G::AckedPF,
     {{S::TeiUnassigned, A::ReleasedNormally}, {S::TeiUnassigned, A::ReleasedNormally},
      {S::Established, A::ReestablishedDiscard}, {S::Established, A::Established}}},
    {S::ReestablishingToRelease, E::Ua, G::PF, {{S::TeiUnassigned, A::ReleasedNormally}, {S::AwaitingRelease, A::DiscardAndDisc}}},
    {S::AwaitingRelease, E::Ua, G::PFReleaseMode,
     {{S::TeiUnassigned, A::ReleasedNormally}, {S::TeiUnassigned, A::ReleasedNormally},
      {S::TeiUnassigned, A::ReleasedNormally}, {Stay, None},
      {S::TeiUnassigned, A::ReleasedNormally}, {S::TeiAssigned, A::ReleasedNormally},
      {S::TeiUnassigned, A::ReleasedNormally}}},
    {kUp, E::Ua, G::Preset, {{Stay, A::SendIdentityVerify}, {Stay, None}}},

    {S::TeiAssigned, E::Dm, G::PF, {{S::AwaitingEstablishment, A::Establish}, {Stay, None}}},
    {S::AwaitingEstablishment, E::Dm, G::PF, {{Stay, None}, {S::TeiUnassigned, A::EstablishmentRefused}}},
    {{S::AwaitingReestablishment, S::ReestablishingToRelease}, E::Dm, G::PF,
     {{Stay, None}, {S::TeiUnassigned, A::ReleasedFailure}}},
    {S::AwaitingRelease, E::Dm, G::PF, {{Stay, None}, {S::TeiUnassigned, A::ReleasedNormally}}},
    {{S::Established, S::EstablishedReject}, E::Dm, G::PF,
     {{S::AwaitingReestablishment, A::RetrySabme}, {Stay, None}}},
    {{S::PeerBusy, S::PeerBusyReject}, E::Dm, G::PF, {{S::AwaitingReestablishment, A::Sabme}, {Stay, None}}},
    {kRecovery, E::Dm, G::PF, {{S::AwaitingReestablishment, A::Sabme}, {S::AwaitingReestablishment, A::Sabme}}},

    {kAllStates, E::Ui, {Stay, A::DeliverUi}},

    // Outcomes by the class of the rejected control field:
    // SABME, DISC, UA, DM, I, S, FRMR.
    {{S::Established, S::EstablishedReject}, E::Frmr, G::RejectedFrame,
     {{Stay, None}, {Stay, None}, {S::AwaitingReestablishment, A::RetrySabme}, {Stay, None},
      {S::AwaitingReestablishment, A::RetrySabme}, {S::AwaitingReestablishment, A::Sabme}, {Stay, None}}},
    {{S::PeerBusy, S::PeerBusyReject}, E::Frmr, G::RejectedFrame,
     {{Stay, None}, {Stay, None}, {S::AwaitingReestablishment, A::Sabme}, {Stay, None},
      {S::AwaitingReestablishment, A::Sabme}, {S::AwaitingReestablishment, A::Sabme}, {Stay, None}}},
    {kRecovery, E::Frmr, G::RejectedFrame,
     {{Stay, None}, {Stay, None}, {Stay, None}, {Stay, None},
      {S::AwaitingReestablishment, A::Sabme}, {S::AwaitingReestablishment, A::Sabme}, {Stay, None}}},

    // --- timers -------------------------------------------------------------------------
    {{S::AwaitingEstablishment, S::AwaitingReestablishment, S::ReestablishingToRelease}, E::T200, G::RcExhausted,
     {{Stay, A::RepeatSabme}, {S::TeiUnassigned, A::EstablishmentFailed}}},
    {S::AwaitingRelease, E::T200, G::RcExhausted, {{Stay, A::RepeatDisc}, {S::TeiUnassigned, A::ReleaseRetriesExhausted}}},
    {S::Established, E::T200, G::Acked, {{S::TimerRecovery, A::ResendLastIFirst}, {S::TimerRecovery, A::PollFirst}}},
    {S::EstablishedReject, E::T200, G::Acked,
     {{S::TimerRecoveryReject, A::ResendLastIFirst}, {S::TimerRecoveryReject, A::PollFirst}}},
    {S::PeerBusy, E::T200, {S::TimerRecoveryPeerBusy, A::PollFirst}},
    {S::PeerBusyReject, E::T200, {S::TimerRecoveryPeerBusyReject, A::PollFirst}},
    {{S::TimerRecovery, S::TimerRecoveryReject}, E::T200, G::AckedRcExhausted,
     {{Stay, A::ResendLastI}, {Stay, A::Poll}, {S::AwaitingReestablishment, A::RestartSabme},
      {S::AwaitingReestablishment, A::RestartSabme}}},
    {{S::TimerRecoveryPeerBusy, S::TimerRecoveryPeerBusyReject}, E::T200, G::AckedRcExhausted,
     {{Stay, A::Poll}, {Stay, A::Poll}, {S::AwaitingReestablishment, A::RestartSabme},
      {S::AwaitingReestablishment, A::RestartSabme}}},
    {S::Established, E::T203, {S::TimerRecovery, A::PollIdle}},
    {S::EstablishedReject, E::T203, {S::TimerRecoveryReject, A::PollIdle}},

    // --- frame errors -------------------------------------------------------------------
    {kUpNoRecovery, E::BadLength, {S::AwaitingReestablishment, A::RetrySabme}},
    {kRecovery, E::BadLength, {S::AwaitingReestablishment, A::Sabme}},
    {kUpNoRecovery, E::BadFrame, {S::AwaitingReestablishment, A::RetrySabme}},
    {kRecovery, E::BadFrame, {S::AwaitingReestablishment, A::Sabme}},

    // --- supervisory frames: outcomes by CheckNr (N(R) = V(S), inside, = V(A),
    // invalid) within the groups response F0, response F1, command P0, command P1.
    // RR
    {{S::Established, S::EstablishedReject}, E::Rr, G::SFrame,
     {{Stay, A::SettleAck}, {Stay, A::ReArmAck}, {Stay, None}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::SettleAck}, {Stay, A::ReArmAck}, {Stay, None}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::SettleAck}, {Stay, A::ReArmAck}, {Stay, None}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::RrF1SettleAck}, {Stay, A::RrF1ReArmAck}, {Stay, A::RrF1}, {S::AwaitingReestablishment, A::RrF1RetrySabme}}},
    {S::PeerBusy, E::Rr, G::SFrame,
     {{S::Established, A::SettleAck}, {S::Established, A::ReArmAck}, {S::Established, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::SettleAck}, {S::Established, A::ReArmAck}, {S::Established, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::SettleAck}, {S::Established, A::ReArmAck}, {S::Established, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::RrF1SettleAck}, {S::Established, A::RrF1ReArmAck}, {S::Established, A::RrF1},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::PeerBusyReject, E::Rr, G::SFrame,
     {{S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::ReArmAck}, {S::EstablishedReject, None},
      {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::ReArmAck}, {S::EstablishedReject, None},
      {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::ReArmAck}, {S::EstablishedReject, None},
      {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::RrF1SettleAck}, {S::EstablishedReject, A::RrF1ReArmAck}, {S::EstablishedReject, A::RrF1},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    // REJ
    {{S::Established, S::EstablishedReject}, E::Rej, G::SFrame,
     {{Stay, A::SettleAck}, {Stay, A::AckRewindSettle}, {Stay, A::AckRewindSettle}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::SettleAck}, {Stay, A::AckRewindSettle}, {Stay, A::AckRewindSettle}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::SettleAck}, {Stay, A::AckRewindSettle}, {Stay, A::AckRewindSettle}, {S::AwaitingReestablishment, A::RetrySabme},
      {Stay, A::RrF1SettleAck}, {Stay, A::RrF1AckRewindSettle}, {Stay, A::RrF1AckRewindSettle},
      {S::AwaitingReestablishment, A::RrF1RetrySabme}}},
    {S::PeerBusy, E::Rej, G::SFrame,
     {{S::Established, A::SettleAck}, {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindSettle},
      {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::SettleAck}, {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindSettle},
      {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::SettleAck}, {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindSettle},
      {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::RrF1SettleAck}, {S::Established, A::RrF1AckRewindSettle}, {S::Established, A::RrF1AckRewindSettle},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::PeerBusyReject, E::Rej, G::SFrame,
     {{S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::AckRewindSettle},
      {S::EstablishedReject, A::AckRewindSettle}, {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::AckRewindSettle},
      {S::EstablishedReject, A::AckRewindSettle}, {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::SettleAck}, {S::EstablishedReject, A::AckRewindSettle},
      {S::EstablishedReject, A::AckRewindSettle}, {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::RrF1SettleAck}, {S::EstablishedReject, A::RrF1AckRewindSettle},
      {S::EstablishedReject, A::RrF1AckRewindSettle}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    // RNR
    {S::Established, E::Rnr, G::SFrame,
     {{S::PeerBusy, A::PeerBusyAck}, {S::PeerBusy, A::ReArmAck}, {S::PeerBusy, A::ReArmAck}, {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusy, A::PeerBusyAck}, {S::PeerBusy, A::ReArmAck}, {S::PeerBusy, A::ReArmAck}, {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusy, A::PeerBusyAck}, {S::PeerBusy, A::ReArmAck}, {S::PeerBusy, A::ReArmAck}, {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusy, A::RrF1PeerBusyAck}, {S::PeerBusy, A::RrF1ReArmAck}, {S::PeerBusy, A::RrF1ReArmAck},
      {S::AwaitingReestablishment, A::RrF1RetrySabme}}},
    {S::EstablishedReject, E::Rnr, G::SFrame,
     {{S::PeerBusyReject, A::PeerBusyAck}, {S::PeerBusyReject, A::ReArmAck}, {S::PeerBusyReject, A::ReArmAck},
      {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusyReject, A::PeerBusyAck}, {S::PeerBusyReject, A::ReArmAck}, {S::PeerBusyReject, A::ReArmAck},
      {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusyReject, A::PeerBusyAck}, {S::PeerBusyReject, A::ReArmAck}, {S::PeerBusyReject, A::ReArmAck},
      {S::AwaitingReestablishment, A::RetrySabme},
      {S::PeerBusyReject, A::RrF1PeerBusyAck}, {S::PeerBusyReject, A::RrF1ReArmAck}, {S::PeerBusyReject, A::RrF1ReArmAck},
      {S::AwaitingReestablishment, A::RrF1RetrySabme}}},
    {{S::PeerBusy, S::PeerBusyReject}, E::Rnr, G::SFrame,
     {{Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {Stay, A::ReArmAck}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1ReArmAck}, {Stay, A::RrF1ReArmAck}, {Stay, A::RrF1ReArmAck}, {S::AwaitingReestablishment, A::RrF1Sabme}}},

    // Timer recovery: only a response with F = 1 ends it. RR and REJ behave alike.
    {S::TimerRecovery, E::Rr, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindStopT200}, {S::Established, A::AckRewindStopT200},
      {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryReject, E::Rr, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::AckRewindSettle}, {S::EstablishedReject, A::AckRewindStopT200},
      {S::EstablishedReject, A::AckRewindStopT200}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusy, E::Rr, G::SFrame,
     {{S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindStopT200}, {S::Established, A::AckRewindStopT200},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecovery, A::RrF1Ack}, {S::TimerRecovery, A::RrF1Ack}, {S::TimerRecovery, A::RrF1Ack},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusyReject, E::Rr, G::SFrame,
     {{S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::AckRewindSettle}, {S::EstablishedReject, A::AckRewindStopT200},
      {S::EstablishedReject, A::AckRewindStopT200}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryReject, A::RrF1Ack}, {S::TimerRecoveryReject, A::RrF1Ack}, {S::TimerRecoveryReject, A::RrF1Ack},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecovery, E::Rej, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindStopT200}, {S::Established, A::AckRewindStopT200},
      {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryReject, E::Rej, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::AckRewindSettle}, {S::EstablishedReject, A::AckRewindStopT200},
      {S::EstablishedReject, A::AckRewindStopT200}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusy, E::Rej, G::SFrame,
     {{S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::Established, A::AckRewindSettle}, {S::Established, A::AckRewindStopT200}, {S::Established, A::AckRewindStopT200},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::TimerRecovery, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecovery, A::RrF1Ack}, {S::TimerRecovery, A::RrF1Ack}, {S::TimerRecovery, A::RrF1Ack},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusyReject, E::Rej, G::SFrame,
     {{S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::EstablishedReject, A::AckRewindSettle}, {S::EstablishedReject, A::AckRewindStopT200},
      {S::EstablishedReject, A::AckRewindStopT200}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack}, {S::TimerRecoveryReject, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryReject, A::RrF1Ack}, {S::TimerRecoveryReject, A::RrF1Ack}, {S::TimerRecoveryReject, A::RrF1Ack},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecovery, E::Rnr, G::SFrame,
     {{S::TimerRecoveryPeerBusy, A::Ack}, {S::TimerRecoveryPeerBusy, A::Ack}, {S::TimerRecoveryPeerBusy, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::PeerBusy, A::AckRewindReArm}, {S::PeerBusy, A::AckRewindReArm}, {S::PeerBusy, A::AckRewindReArm},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryPeerBusy, A::Ack}, {S::TimerRecoveryPeerBusy, A::Ack}, {S::TimerRecoveryPeerBusy, A::Ack},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryPeerBusy, A::RrF1Ack}, {S::TimerRecoveryPeerBusy, A::RrF1Ack}, {S::TimerRecoveryPeerBusy, A::RrF1Ack},
      {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryReject, E::Rnr, G::SFrame,
     {{S::TimerRecoveryPeerBusyReject, A::Ack}, {S::TimerRecoveryPeerBusyReject, A::Ack},
      {S::TimerRecoveryPeerBusyReject, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::PeerBusyReject, A::AckRewindReArm}, {S::PeerBusyReject, A::AckRewindReArm}, {S::PeerBusyReject, A::AckRewindReArm},
      {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryPeerBusyReject, A::Ack}, {S::TimerRecoveryPeerBusyReject, A::Ack},
      {S::TimerRecoveryPeerBusyReject, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryPeerBusyReject, A::RrF1Ack}, {S::TimerRecoveryPeerBusyReject, A::RrF1Ack},
      {S::TimerRecoveryPeerBusyReject, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusy, E::Rnr, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::PeerBusy, A::AckRewindReArm}, {S::PeerBusy, A::AckRewindReArm}, {S::PeerBusy, A::AckRewindReArm},
      {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},
    {S::TimerRecoveryPeerBusyReject, E::Rnr, G::SFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {S::PeerBusyReject, A::AckRewindReArm}, {S::PeerBusyReject, A::AckRewindReArm}, {S::PeerBusyReject, A::AckRewindReArm},
      {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::Ack}, {Stay, A::Ack}, {Stay, A::Ack}, {S::AwaitingReestablishment, A::Sabme},
      {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {Stay, A::RrF1Ack}, {S::AwaitingReestablishment, A::RrF1Sabme}}},

    // --- I frames: outcomes by CheckNr within the groups P0 out of sequence,
    // P0 in sequence, P1 out of sequence, P1 in sequence.
    {S::Established, E::I, G::IFrame,
     {{S::EstablishedReject, A::AckRejF0Settle}, {S::EstablishedReject, A::AckRejF0ReArm},
      {S::EstablishedReject, A::RejF0}, {S::AwaitingReestablishment, A::RejF0RetrySabme},
      {Stay, A::DeliverIAckRrF0Settle}, {Stay, A::DeliverIAckRrF0ReArm}, {Stay, A::DeliverIRrF0},
      {S::AwaitingReestablishment, A::DeliverIRetrySabme},
      {S::EstablishedReject, A::AckRejF1Settle}, {S::EstablishedReject, A::AckRejF1ReArm},
      {S::EstablishedReject, A::RejF1}, {S::AwaitingReestablishment, A::RejF1RetrySabme},
      {Stay, A::DeliverIAckRrF1Settle}, {Stay, A::DeliverIAckRrF1ReArm}, {Stay, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1RetrySabme}}},
    {S::EstablishedReject, E::I, G::IFrame,
     {{Stay, A::AckSettle}, {Stay, A::AckReArm}, {Stay, None}, {S::AwaitingReestablishment, A::RetrySabme},
      {S::Established, A::DeliverIAckRrF0Settle}, {S::Established, A::DeliverIAckRrF0ReArm},
      {S::Established, A::DeliverIRrF0}, {S::AwaitingReestablishment, A::DeliverIRetrySabme},
      {Stay, A::AckRrF1Settle}, {Stay, A::AckRrF1ReArm}, {Stay, A::RrF1}, {S::AwaitingReestablishment, A::RrF1RetrySabme},
      {S::Established, A::DeliverIAckRrF1Settle}, {S::Established, A::DeliverIAckRrF1ReArm},
      {S::Established, A::DeliverIRrF1}, {S::AwaitingReestablishment, A::DeliverIRrF1RetrySabme}}},
    {S::PeerBusy, E::I, G::IFrame,
     {{S::PeerBusyReject, A::AckRejF0}, {S::PeerBusyReject, A::AckRejF0}, {S::PeerBusyReject, A::RejF0},
      {S::AwaitingReestablishment, A::RejF0Sabme},
      {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIRrF0Busy},
      {S::AwaitingReestablishment, A::DeliverISabme},
      {S::PeerBusyReject, A::AckRejF1}, {S::PeerBusyReject, A::AckRejF1}, {S::PeerBusyReject, A::RejF1},
      {S::AwaitingReestablishment, A::RejF1Sabme},
      {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
    {S::PeerBusyReject, E::I, G::IFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::PeerBusy, A::DeliverIAckRrF0}, {S::PeerBusy, A::DeliverIAckRrF0}, {S::PeerBusy, A::DeliverIRrF0Busy},
      {S::AwaitingReestablishment, A::DeliverISabme},
      {Stay, A::AckRrF1}, {Stay, A::AckRrF1}, {Stay, A::RrF1}, {S::AwaitingReestablishment, A::RrF1Sabme},
      {S::PeerBusy, A::DeliverIAckRrF1}, {S::PeerBusy, A::DeliverIAckRrF1}, {S::PeerBusy, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
    {S::TimerRecovery, E::I, G::IFrame,
     {{S::TimerRecoveryReject, A::AckRejF0}, {S::TimerRecoveryReject, A::AckRejF0}, {S::TimerRecoveryReject, A::RejF0},
      {S::AwaitingReestablishment, A::RejF0Sabme},
      {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIRrF0Busy},
      {S::AwaitingReestablishment, A::DeliverISabme},
      {S::TimerRecoveryReject, A::AckRejF1}, {S::TimerRecoveryReject, A::AckRejF1}, {S::TimerRecoveryReject, A::RejF1},
      {S::AwaitingReestablishment, A::RejF1Sabme},
      {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
    {S::TimerRecoveryReject, E::I, G::IFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecovery, A::DeliverIAckRrF0}, {S::TimerRecovery, A::DeliverIAckRrF0}, {S::TimerRecovery, A::DeliverIRrF0Busy},
      {S::AwaitingReestablishment, A::DeliverISabme},
      {Stay, A::AckRrF1}, {Stay, A::AckRrF1}, {Stay, A::RrF1}, {S::AwaitingReestablishment, A::RrF1Sabme},
      {S::TimerRecovery, A::DeliverIAckRrF1}, {S::TimerRecovery, A::DeliverIAckRrF1}, {S::TimerRecovery, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
    {S::TimerRecoveryPeerBusy, E::I, G::IFrame,
     {{S::TimerRecoveryPeerBusyReject, A::AckRejF0}, {S::TimerRecoveryPeerBusyReject, A::AckRejF0},
      {S::TimerRecoveryPeerBusyReject, A::RejF0}, {S::AwaitingReestablishment, A::RejF0Sabme},
      {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIAckRrF0}, {Stay, A::DeliverIRrF0Busy},
      {S::AwaitingReestablishment, A::DeliverISabme},
      {S::TimerRecoveryPeerBusyReject, A::AckRejF1}, {S::TimerRecoveryPeerBusyReject, A::AckRejF1},
      {S::TimerRecoveryPeerBusyReject, A::RejF1}, {S::AwaitingReestablishment, A::RejF1Sabme},
      {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIAckRrF1}, {Stay, A::DeliverIRrF1},
      {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
    {S::TimerRecoveryPeerBusyReject, E::I, G::IFrame,
     {{Stay, A::Ack}, {Stay, A::Ack}, {Stay, None}, {S::AwaitingReestablishment, A::Sabme},
      {S::TimerRecoveryPeerBusy, A::DeliverIAckRrF0}, {S::TimerRecoveryPeerBusy, A::DeliverIAckRrF0},
      {S::TimerRecoveryPeerBusy, A::DeliverIRrF0Busy}, {S::AwaitingReestablishment, A::DeliverISabme},
      {Stay, A::AckRrF1}, {Stay, A::AckRrF1}, {Stay, A::RrF1}, {S::AwaitingReestablishment, A::RrF1Sabme},
      {S::TimerRecoveryPeerBusy, A::DeliverIAckRrF1}, {S::TimerRecoveryPeerBusy, A::DeliverIAckRrF1},
      {S::TimerRecoveryPeerBusy, A::DeliverIRrF1}, {S::AwaitingReestablishment, A::DeliverIRrF1Sabme}}},
});
}  // namespace lapd_rows

// The one table the rows are packed into at compile time; being inline constexpr, it is a single
// object shared by all files that include this header.
inline constexpr auto kLapdTable = PackStateTable<lapd_rows::kRows>();

}  // namespace morvane
