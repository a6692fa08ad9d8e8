// 1TR6 layer 3 below the call state machines.
//
// A line whose DChanProt is 4 speaks the German national protocol 1TR6 on
// its D channel. Dispatch1TR6 is the dispatcher (dispatch.h) of one data
// link of such a line: it reads every received frame, hands it to the call
// that owns its call reference, answers the few frames that need no call
// (a user-side SETUP without Channel id, FAC STA and CLOSE on a network
// line) and creates the calls of incoming SETUPs.
//
// Manager1TR6 is the part every 1TR6 call shares: call-reference header
// (protocol discriminator 0x41), the reports of received elements and
// message types to the PLCIs in 1TR6 coding, and the fixed-template
// messages. It sits on ManagerDSS1, which already holds what both
// protocols do alike: the call's registration with its dispatcher or the
// line's call-reference table, the B channel and the Channel id contents
// (the two protocols use the same basic-rate and primary-rate forms), the
// sending through the dispatcher and the clearing reports to the PLCIs.
//
// Install1tr6 makes FindOrCreateDispatch1TR6 and CreateCall1TR6 the line's
// creators for DChanProt 4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/dispatchregistry.h"
#include "morvane/signalling/dss1.h"

namespace morvane {

namespace tr6 {

// Protocol discriminators.
inline constexpr uint8_t kProtocolRegistration = 0x40;  // FAC STA, CLOSE and the registration messages
inline constexpr uint8_t kProtocolCall = 0x41;          // call control

// Message types.
inline constexpr uint8_t kAlert = 0x01;
inline constexpr uint8_t kCallSent = 0x02;
inline constexpr uint8_t kSetup = 0x05;
inline constexpr uint8_t kConn = 0x07;
inline constexpr uint8_t kSetupAck = 0x0D;
inline constexpr uint8_t kConnAck = 0x0F;
inline constexpr uint8_t kUserInfo = 0x20;
inline constexpr uint8_t kSuspReject = 0x21;
inline constexpr uint8_t kResReject = 0x22;
inline constexpr uint8_t kSusp = 0x25;
inline constexpr uint8_t kRes = 0x26;
inline constexpr uint8_t kSuspAck = 0x2D;
inline constexpr uint8_t kResAck = 0x2E;
inline constexpr uint8_t kDet = 0x40;
inline constexpr uint8_t kDisc = 0x45;
inline constexpr uint8_t kRel = 0x4D;
inline constexpr uint8_t kRelAck = 0x5A;
inline constexpr uint8_t kFac = 0x60;
inline constexpr uint8_t kStatus = 0x63;
inline constexpr uint8_t kFacReject = 0x65;
inline constexpr uint8_t kFacAck = 0x68;
inline constexpr uint8_t kConCon = 0x69;
inline constexpr uint8_t kInfo = 0x6D;
// With discriminator 0x40.
inline constexpr uint8_t kFacStatus = 0x63;
inline constexpr uint8_t kClose = 0x75;

constexpr uint16_t Key(uint8_t messageType) { return MessageKey(kProtocolCall, messageType); }
constexpr uint16_t RegistrationKey(uint8_t messageType) { return MessageKey(kProtocolRegistration, messageType); }

// Elements (codeset 0; Cause, Channel id and Sending complete are those of
// ie.h), and those of codeset 6.
inline constexpr uint16_t kIeConnectedAddress = 0x0C;
inline constexpr uint16_t kIeCallIdentity = 0x10;
inline constexpr uint16_t kIeNetworkFacilities = 0x20;
inline constexpr uint16_t kIeDisplay = 0x28;
inline constexpr uint16_t kIeOriginationAddress = 0x6C;
inline constexpr uint16_t kIeDestinationAddress = 0x70;
inline constexpr uint16_t kIeUserUser = 0x7E;
inline constexpr uint16_t kIeServiceIndicator = 0x0601;
inline constexpr uint16_t kIeChargingInfo = 0x0602;
inline constexpr uint16_t kIeDateTime = 0x0603;
inline constexpr uint16_t kIeStatusOfOtherParty = 0x0607;

// The CAPI cause of a 1TR6 cause octet.
inline constexpr uint16_t kNetworkCause = 0x3400;
inline constexpr uint16_t kCauseNormal = 0x3480;
inline constexpr uint16_t kReasonLayer3 = 0x3303;

// A received frame's header: octet 0 the discriminator, octet 1 the
// call-reference length (0-2), its octets (most significant first, bit 8 of
// the first the flag), then the message type.
struct FrameHeader {
  uint8_t discriminator = 0;
  uint8_t callRefLength = 0;
  uint16_t value = 0;    // as received, flag included
  uint16_t flagBit = 0;  // 0x80, 0x8000, or 0 without call reference
  uint8_t messageType = 0;
  size_t elements = 0;   // offset of the element area

  bool Flag() const { return (value & flagBit) != 0; }
  uint16_t Key() const { return MessageKey(discriminator, messageType); }
};

// False for what is no 1TR6 frame a dispatcher reads: fewer than 2 octets,
// another discriminator, a call-reference length above 2, or too short for
// its header and message type.
bool ParseFrameHeader(const uint8_t* frame, size_t length, FrameHeader* header);

}  // namespace tr6

class Dispatch1TR6;
class Manager1TR6;

// ---------------------------------------------------------------------------
// Installation and creation

// Part of the driver's start-up, and of the tests' set-up.
void Install1tr6();

// The dispatcher a link address names, created when needed, or a CAPI Info
// (0x3306 no data link, 0x3307 no dispatcher with the link id, 0x3308 the
// exclusive link exists already, the line's Info for kind 3), or 0.
ObjectOrInfo FindOrCreateDispatch1TR6(Controller* controller, const LinkAddress& address);
// The call object of an outgoing call, or a CAPI Info, or 0.
ObjectOrInfo CreateCall1TR6(Controller* controller, const LinkAddress& address, uint32_t network);

// The network role's calls are built elsewhere; until their creators are
// installed a line in the network role makes no calls of its own.
using Tr6NetworkCalls = NetworkCallCreators<Dispatch1TR6>;
Tr6NetworkCalls& GetTr6NetworkCalls();

// The terminal selection digit of a 1TR6 number: the second contents octet
// of the element `key` when the element has at least two contents octets
// and that octet is a digit, else '0'.
uint8_t FindEaz(const uint8_t* elements, size_t length, uint16_t key);

// ---------------------------------------------------------------------------

class Dispatch1TR6 : public Dispatch {
 public:
  // A user-side line with LineType set gives its network this long after
  // the link came up before the calls send.
  static constexpr uint32_t kLinkUpDelayMs = 2000;

  // Fixed replies: message type and elements, as CAPI structs.
  static const uint8_t kRelAckNoChannel[];  // 05 5A 08 02 80 E0
  static const uint8_t kStatusAck[];        // 04 64 9E 06 00
  static const uint8_t kCloseAck[];         // 01 77

  Dispatch1TR6(Controller* controller, LayerObject* link);
  ~Dispatch1TR6() override;

  void MessageProc(Message* message) override;
  void OnFrame(Packet* frame) override;
  // A new External1TR6 with a value allocated here, or null.
  CallRef* CreateCallRef() override;

  void ReceiveFrame(const uint8_t* frame, size_t length);

  // The calls by the B channel they hold (the network role puts a call on
  // hold through it). Not counted.
  void EnterChannel(uint16_t channel, Manager1TR6* call);
  void LeaveChannel(uint16_t channel, const Manager1TR6* call);
  Manager1TR6* CallOnChannel(uint16_t channel) const;

  bool LinkUpTimerRunning() const { return linkUpTimer_.Pending(); }
  static Dispatch1TR6* ForController(const Controller* controller);
  static Dispatch1TR6* ForLinkId(uint32_t linkId);
  static int32_t RegisteredCount();

 private:
  static void LinkUpTimerCallback(void* self);
  void Reply(const uint8_t* bodyStruct);
  bool NetworkRole() const;

  CallbackTimer linkUpTimer_;
  OrderedMap callsByChannel_;  // channel -> Manager1TR6, not counted
  uint8_t replyHeader_[5] = {};  // CAPI struct {M + 2, discriminator, M, value octets}
  DispatchRegistry::Seat seat_;
};

// ---------------------------------------------------------------------------

class Manager1TR6 : public ManagerDSS1 {
 public:
  Manager1TR6(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name);
  ~Manager1TR6() override;

  const IEMap* GetIEMap() const override;
  // The elements in 1TR6 coding, then the message type in ETSI coding for
  // the progress, user-information and clearing messages.
  void ReportMessage(uint16_t key, const uint8_t* area, uint16_t length) override;
  void StoreIE(uint16_t key, int16_t kind, const uint8_t* element, const uint8_t* area, uint16_t length);

  // Header and a copy of the template (message type and elements, a CAPI
  // struct) whose first element's first contents octet is `octet`. The
  // template itself is never written.
  void SendTemplate(const uint8_t* templateStruct, uint8_t octet);
  // The voice flag from the 1TR6 service indicator (1 and 2 are speech).
  void Set1tr6VoiceFlag(const ServiceRecord& service);
  // The bound PLCI hears that the call is connected; the B channel gets the
  // trace addresses with `traceFlags`.
  void ReportConnected(uint32_t traceFlags);
  // Takes the channel a received Channel id names and keeps the
  // dispatcher's channel map current.
  void Select1tr6Channel(const uint8_t* contents, size_t length);
  void Release1tr6Channel();

  Dispatch1TR6* Dispatcher1TR6() const;
  uint8_t ReportedCallState() const override { return 0; }
};

}  // namespace morvane
