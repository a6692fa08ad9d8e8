// What the DSS1 calls of both roles share below the call classes: the
// message types and element identifiers of Q.931/Q.932 as the driver uses
// them, the cause octets it sends, the reading of a received frame's header
// and the lookup of a message in a class's message-event table.
//
// The user role (ExternalDSS1) and the network role (InternalDSS1) differ in
// their tables (message events, reported call states, transitions); the
// code that walks those tables lives here or in ManagerDSS1, never twice.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/ie.h"
#include "morvane/signalling/lapd.h"

namespace morvane {

namespace dss1 {

// ---------------------------------------------------------------------------
// Message types (octet 3 + M of a DSS1 message).

inline constexpr uint8_t kAlerting = 0x01;
inline constexpr uint8_t kCallProceeding = 0x02;
inline constexpr uint8_t kProgress = 0x03;
inline constexpr uint8_t kSetup = 0x05;
inline constexpr uint8_t kConnect = 0x07;
inline constexpr uint8_t kSetupAcknowledge = 0x0D;
inline constexpr uint8_t kConnectAcknowledge = 0x0F;
inline constexpr uint8_t kUserInformation = 0x20;
inline constexpr uint8_t kSuspendReject = 0x21;
inline constexpr uint8_t kResumeReject = 0x22;
inline constexpr uint8_t kHold = 0x24;
inline constexpr uint8_t kSuspend = 0x25;
inline constexpr uint8_t kResume = 0x26;
inline constexpr uint8_t kHoldAcknowledge = 0x28;
inline constexpr uint8_t kSuspendAcknowledge = 0x2D;
inline constexpr uint8_t kResumeAcknowledge = 0x2E;
inline constexpr uint8_t kHoldReject = 0x30;
inline constexpr uint8_t kRetrieve = 0x31;
inline constexpr uint8_t kRetrieveAcknowledge = 0x33;
inline constexpr uint8_t kRetrieveReject = 0x37;
inline constexpr uint8_t kDisconnect = 0x45;
inline constexpr uint8_t kRestart = 0x46;
inline constexpr uint8_t kRelease = 0x4D;
inline constexpr uint8_t kRestartAcknowledge = 0x4E;
inline constexpr uint8_t kReleaseComplete = 0x5A;
inline constexpr uint8_t kSegmentedMessage = 0x60;
inline constexpr uint8_t kFacility = 0x62;
inline constexpr uint8_t kRegister = 0x64;
inline constexpr uint8_t kFacilityAcknowledge = 0x6A;
inline constexpr uint8_t kNotify = 0x6E;
inline constexpr uint8_t kFacilityReject = 0x72;
inline constexpr uint8_t kStatusEnquiry = 0x75;
inline constexpr uint8_t kInformation = 0x7B;
inline constexpr uint8_t kStatus = 0x7D;

constexpr uint16_t Key(uint8_t messageType) { return MessageKey(kProtocolDss1, messageType); }

// ---------------------------------------------------------------------------
// Element identifiers (codeset 0) beyond those of ie.h.

inline constexpr uint16_t kIeSegmentedMessage = 0x00;
inline constexpr uint16_t kIeCallIdentity = 0x10;
inline constexpr uint16_t kIeFacility = 0x1C;
inline constexpr uint16_t kIeProgress = 0x1E;
inline constexpr uint16_t kIeNotification = 0x27;
inline constexpr uint16_t kIeDisplay = 0x28;
inline constexpr uint16_t kIeDateTime = 0x29;
inline constexpr uint16_t kIeKeypad = 0x2C;
inline constexpr uint16_t kIeSpid = 0x3A;
inline constexpr uint16_t kIeEndpointId = 0x3B;
inline constexpr uint16_t kIeConnectedNumber = 0x4C;
inline constexpr uint16_t kIeConnectedSubaddress = 0x4D;
inline constexpr uint16_t kIeCallingNumber = 0x6C;
inline constexpr uint16_t kIeCallingSubaddress = 0x6D;
inline constexpr uint16_t kIeCalledNumber = 0x70;
inline constexpr uint16_t kIeCalledSubaddress = 0x71;
inline constexpr uint16_t kIeRedirectingNumber = 0x74;
inline constexpr uint16_t kIeRedirectionNumber = 0x76;
inline constexpr uint16_t kIeRestartIndicator = 0x79;
inline constexpr uint16_t kIeLlc = 0x7C;
inline constexpr uint16_t kIeHlc = 0x7D;
inline constexpr uint16_t kIeUserUser = 0x7E;

// ---------------------------------------------------------------------------
// Cause octets as sent (the cause value with the extension bit), and the
// CAPI form of a network cause (0x3400 | octet).

inline constexpr uint8_t kCauseNormal = 0x90;              // 16 normal call clearing
inline constexpr uint8_t kCauseCallRejected = 0x95;        // 21
inline constexpr uint8_t kCauseStatusEnquiry = 0x9E;       // 30 response to STATUS ENQUIRY
inline constexpr uint8_t kCauseInvalidCallRef = 0xD1;      // 81
inline constexpr uint8_t kCauseMandatoryMissing = 0xE0;    // 96
inline constexpr uint8_t kCauseMessageUnknown = 0xE1;      // 97
inline constexpr uint8_t kCauseWrongState = 0xE2;          // 98 message not compatible with call state
inline constexpr uint8_t kCauseNotCompatible = 0xE5;       // 101
inline constexpr uint8_t kCauseTimerRecovery = 0xE6;       // 102

inline constexpr uint16_t kNetworkCause = 0x3400;
inline constexpr uint16_t kCapiNormalClearing = 0x3490;
inline constexpr uint16_t kCapiNoCircuit = 0x34A2;
inline constexpr uint16_t kReasonLayer3 = 0x3303;

constexpr bool IsNetworkCause(uint16_t value) { return (value & 0xFF00) == kNetworkCause; }
// The cause octet a CAPI cause value carries (the extension bit set).
constexpr uint8_t CauseOctet(uint16_t value) { return static_cast<uint8_t>(value | 0x80); }

// The cause octet of the area's first Cause element (octet 4 of the
// element, behind the coding group), or `fallback` when there is none.
uint8_t FindCauseOctet(const uint8_t* area, size_t length, uint8_t fallback);
// 0x3400 | that octet, or `fallback` (a whole CAPI value) without a Cause.
uint16_t CauseValueOf(const uint8_t* area, size_t length, uint16_t fallback);

// ---------------------------------------------------------------------------
// Elements in the CAPI form

// The contents of the area's first element with the key (a CAPI struct).
XString Contents(const uint8_t* area, size_t length, uint16_t key);
template <uint16_t... Keys>
XString Contents(const FirstElements<Keys...>& elements, uint16_t key) {
  return XString::FromStruct(elements.Find(key));
}
// A received SETUP's elements that either role reads, found in one walk.
using SetupElements = FirstElements<kIeCalledNumber, kIeCalledSubaddress, kIeCallingNumber, kIeCallingSubaddress,
                                    kIeRedirectingNumber, kIeBearerCapability, kIeLlc, kIeHlc, kIeKeypad,
                                    kIeUserUser, kIeSendingComplete, kIeChannelId, kIeFacility>;
// The contents of a Called party number element (type octet, digits) added
// to the called number kept so far: the first whole, later ones only with
// their digits.
void AppendCalledDigits(XString* number, const XString& digits);

// A number element (its length octet) in the CAPI form: type and plan,
// presentation and screening (0x80 when the element has none), digits.
XString CapiNumber(const uint8_t* element);
// Every Facility element of the first run of consecutive ones, as they are.
XString FacilityRun(const uint8_t* area, size_t length);

// ---------------------------------------------------------------------------
// Received frames

// The header of a DSS1 message: octet 1 the protocol discriminator, octet 2
// the call-reference length M, M octets of value (most significant first,
// bit 8 of the first the flag), then the message type.
struct FrameHeader {
  uint8_t callRefLength = 0;  // M: 0 (dummy), 1 or 2
  uint16_t value = 0;         // as received, flag included
  uint16_t flagBit = 0;       // 0x80, 0x8000, or 0 for the dummy reference
  uint8_t messageType = 0;
  size_t elements = 0;        // offset of the element area

  bool Flag() const { return (value & flagBit) != 0; }
  // The value without its flag: 0 is the global call reference.
  uint16_t Bare() const { return static_cast<uint16_t>(value & ~flagBit); }
  uint16_t Key() const { return dss1::Key(messageType); }
};

// False for frames that are not DSS1 messages a dispatcher can read: shorter
// than 4 octets, another protocol discriminator, a call-reference length
// above 2, or a message type beyond the end of the frame.
bool ParseFrameHeader(const uint8_t* frame, size_t length, FrameHeader* header);

// ---------------------------------------------------------------------------
// Message-event tables: each call class maps the message keys it knows to
// the events of its state machine.

inline constexpr uint16_t kNoEvent = 0xFFFF;

struct MessageEventRow {
  uint16_t key;
  uint8_t event;
};

// The event of the key, or kNoEvent.
uint16_t LookupMessageEvent(std::span<const MessageEventRow> table, uint16_t key);

// A table's events by message type, read in one step: every message of a
// call looks its event up, and the walk of the rows cost the later
// messages (DISCONNECT, RELEASE) twenty comparisons. Built at compile time
// from rows of one protocol discriminator; where a key appears twice the
// first row counts, as in the walk.
class MessageEventIndex {
 public:
  template <size_t N>
  consteval explicit MessageEventIndex(const MessageEventRow (&rows)[N])
      : discriminator_(static_cast<uint8_t>(rows[0].key >> 8)) {
    events_.fill(kNone);
    for (const MessageEventRow& row : rows) {
      // A row of another discriminator could never be found: not a
      // constant expression, so such a table does not compile.
      // So could an event that does not fit a slot.
      if ((row.key >> 8) != discriminator_ || row.event >= kNone) throw "a row the index cannot hold";
      uint8_t& slot = events_[row.key & 0xFF];
      if (slot == kNone) slot = row.event;
    }
  }

  constexpr uint16_t Find(uint16_t key) const {
    if ((key >> 8) != discriminator_) return kNoEvent;
    const uint8_t event = events_[key & 0xFF];
    return event == kNone ? kNoEvent : event;
  }

 private:
  static constexpr uint8_t kNone = 0xFF;
  uint8_t discriminator_;
  std::array<uint8_t, 256> events_{};
};

// ---------------------------------------------------------------------------

// The protocol timers of the calls are the data links' LinkTimer: their
// expiry arrives as a message with the timer's code, and a stale one (the
// timer was stopped or restarted after it was posted) is recognised.
using ProtocolTimer = LinkTimer;

// False for the posted expiry of a timer stopped or restarted meanwhile
// (`timer` null: the code is no timer's, the message goes on).
inline bool LiveExpiry(ProtocolTimer* timer) { return timer == nullptr || timer->TakeExpiry(); }

// A call class's protocol timers: the event each one's expiry posts, its
// duration and the member that holds it. The classes differ only in this
// table; the walks over it are these.
template <class Call>
struct TimerRow {
  uint16_t event;
  uint32_t ms;
  ProtocolTimer Call::*timer;
};

template <class Call>
using TimerRows = std::span<const TimerRow<Call>>;

// Each timer posts its event to the call. The timers keep the setting
// until their first start (LinkTimer): no DriverLock is taken here.
template <class Call>
void SetTimers(Call* call, TimerRows<Call> rows) {
  for (const TimerRow<Call>& row : rows) (call->*row.timer).Set(row.ms, call, row.event);
}

// The timer whose expiry posts `event`, or null.
template <class Call>
ProtocolTimer* FindTimer(Call& call, TimerRows<Call> rows, uint16_t event) {
  for (const TimerRow<Call>& row : rows) {
    if (row.event == event) return &(call.*row.timer);
  }
  return nullptr;
}

template <class Call>
const ProtocolTimer* FindTimer(const Call& call, TimerRows<Call> rows, uint16_t event) {
  return FindTimer(const_cast<Call&>(call), rows, event);
}

template <class Call>
bool AnyTimerRunning(const Call& call, TimerRows<Call> rows) {
  for (const TimerRow<Call>& row : rows) {
    if ((call.*row.timer).Running()) return true;
  }
  return false;
}

// Stops every protocol timer of the call. A timer that is not armed has
// nothing to stop and its stop takes no DriverLock (LinkTimer::Stop), which
// is the common case at a call's end.
template <class Call>
void StopTimers(Call& call, TimerRows<Call> rows) {
  for (const TimerRow<Call>& row : rows) (call.*row.timer).Stop();
}

// The element strings one after another, as one element area.
XString Join(std::initializer_list<XString> parts);

// A string's bytes, for a message written in pieces.
inline std::span<const uint8_t> StringSpan(const XString& text) { return {text.Data(), text.Length()}; }

// An element area as bytes for a message written in pieces; null is empty.
inline std::span<const uint8_t> AreaSpan(const uint8_t* area, size_t length) {
  return area ? std::span<const uint8_t>(area, length) : std::span<const uint8_t>();
}

// The whole first element with the key (identifier, length, contents) where
// it lies in the area; empty when there is none.
std::span<const uint8_t> WholeElementIn(const uint8_t* area, size_t length, uint16_t key);

// A Cause element (coding standard and location 0x80) with the cause octet.
inline std::array<uint8_t, 4> CauseElementBytes(uint8_t causeOctet) {
  return {static_cast<uint8_t>(kIeCause), 0x02, 0x80, causeOctet};
}

}  // namespace dss1

// What an event carries into a DSS1 call's state machine (both roles): the
// event's parameter and its elements (a received message's element area,
// or the elements a request built).
struct Dss1EventInput {
  uint16_t parameter = 0;
  const uint8_t* elements = nullptr;
  uint16_t length = 0;
};

// The binding of a DSS1 call class to its state table: every class keeps
// its state in `state_`, answers guards in GuardValue and runs action N
// through Act<N> (the class befriends this template).
template <class Call, const auto& Table>
struct Dss1CallTraits : BoundMachine<Dss1CallTraits<Call, Table>, typename Call::Machine, Call,
                                     const Dss1EventInput&, Table> {
  static constexpr auto kState = &Call::state_;
  static constexpr auto kGuard = &Call::GuardValue;
  template <unsigned N>
  static constexpr auto Action() {
    return &Call::template Act<N>;
  }
};

template <class Call, const auto& Table>
using Dss1Engine = StateMachine<Dss1CallTraits<Call, Table>>;

}  // namespace morvane
