// PLCI20: the CAPI 2.0 physical link. Its constructors (one per way a link
// comes into being: CONNECT_REQ, an offered call, a resumed call, the
// facility requests that place calls), its state word, the connection
// messages it answers and sends (CONNECT, CONNECT_ACTIVE, ALERT, INFO,
// SELECT_B_PROTOCOL, CONNECT_B3 at PLCI level, DISCONNECT) and its reactions
// to the reports of layer 3.
//
// Every message goes out through SendMessage, which also stores the new
// state; once DISCONNECT_IND is out (state 11) nothing more is queued for
// the PLCI, whatever layer 3 still reports.
//
// Clearing: layer 3 reports the end of the call (DisconnectInd); the PLCI
// tells its NCCIs, waits in state 10 until the last one has left (each ends
// with DISCONNECT_B3_IND and its response), then sends DISCONNECT_IND and
// is released on DISCONNECT_RESP.
#pragma once
#include <cstdint>
#include <span>

#include "morvane/capi/applic.h"
#include "morvane/capi/callparams.h"
#include "morvane/capi/plci.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/msgmap.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class Application20;
class CallRef;
class FacDescriptor;
struct ConnectReqStructs;

class PLCI20 : public PLCI {
 public:
  enum State : int32_t {
    kConstructed = 0,
    kOutgoing = 1,         // CONNECT_CONF 0 sent (or a facility call under way)
    kOffered = 2,          // CONNECT_IND sent (or a terminal's Resume offered)
    kAccepted = 4,         // CONNECT_RESP accepted
    kResumeRequested = 5,  // FACILITY_CONF of Resume sent
    kResumeFailed = 6,     // left at once for 10
    kConnected = 7,        // CONNECT_ACTIVE_IND sent, retrieved or resumed
    kHeld = 8,
    kClearing = 9,         // cleared or refused by the application
    kCallDown = 10,        // waiting until no NCCI remains
    kFinal = 11,           // DISCONNECT_IND sent, or creation failed
  };

  static constexpr uint16_t kKeepState = 0xFFFF;

  PLCI20* AsPlci20() override { return this; }
  static constexpr uint16_t kMaxCadenceSteps = 38;

  // The class of each supplementary-service notification 0x8000 + n
  // (n = 0-0x17): it reaches the application only when the application's
  // notification mask for the controller has this bit.
  static constexpr uint16_t kFirstNotification = 0x8000;
  static constexpr uint16_t kNotificationCount = 0x18;
  static constexpr uint16_t kNotificationMasks[kNotificationCount] = {
      0x0001, 0x0001,                                          // hold, retrieve
      0x0002, 0x0002,                                          // suspend, resume
      0x0010, 0x0010, 0x0010, 0x0010, 0x0010,                  // 4-8
      0x0004, 0x0004,                                          // 9-0x0A
      0x0008, 0x0008,                                          // 0x0B-0x0C
      0x0080, 0x0080, 0x0080, 0x0080, 0x0080, 0x0080, 0x0080,  // 0x0D-0x13
      0x0100, 0x0200, 0x0400, 0x0400};
  // The class of a notification function; 0 for any other function.
  static constexpr uint16_t NotificationClass(uint16_t function) {
    const uint16_t n = static_cast<uint16_t>(function - kFirstNotification);
    return n < kNotificationCount ? kNotificationMasks[n] : 0;
  }

  // The events of layer 3 (selector | 0x4000, function) this class binds.
  const MessageMap* GetMessageMap() const override { return &kMessageMap; }
  static const MessageMap kMessageMap;
  static constexpr uint16_t kNormalClearing = 0x3490;
  // CONNECT_RESP reject values 0-8 as causes (0 and 1 are never read).
  static constexpr uint16_t kRejectCauses[9] = {0x3490, 0x3490, 0x3490, 0x3491, 0x34AC,
                                                0x349D, 0x3486, 0x34D8, 0x349B};

  // ---- creation (each with an application current in CurrentContext) --------
  // CONNECT_REQ: a PLCI with its call, or only CONNECT_CONF with the Info
  // that explains why there is none (never 0 without a PLCI).
  static void ConnectReq(Controller* controller, const CapiMessage& message, const ConnectReqStructs& structs);
  // An offered call: the PLCI (CONNECT_IND queued), or null.
  static PLCI20* CreateIncoming(Controller* controller, MsgTarget* call, ServiceRecord* service,
                                NumberRecord* numbers, CallParams* params);
  // A terminal resumes a suspended call (network side).
  static PLCI20* CreateResumed(Controller* controller, MsgTarget* call, const uint8_t* callIdentity);
  // Controller-level FACILITY_REQ selector 3, Resume (function 5) or CONF
  // Begin (0x17), with the call made for it (null: `callInfo` says why).
  // Answers FACILITY_CONF itself; the PLCI, or null when none was kept.
  static PLCI20* CreateFacilityCall(Controller* controller, MsgTarget* call, uint16_t callInfo,
                                    const CapiMessage& request);
  // CONF Split: the new PLCI asks its call to split `partyId` off the
  // conference; no confirmation here.
  static PLCI20* CreateConfSplit(Controller* controller, MsgTarget* call, FacDescriptor* request,
                                 uint8_t conferenceId, uint8_t partyId);
  // CCBS Call: state 0, outgoing, on `address`, with the given B protocol;
  // the caller goes on with it.
  static PLCI20* CreateCcbsCall(Controller* controller, PlciAddress* address, MsgTarget* call,
                                const BProtocol& protocol);
  // The controller-level FACILITY_REQs of selector 3 that make a call and
  // its PLCI: Resume (5), CONF Begin (0x17) and CCBS Call (0x12). Each
  // answers FACILITY_CONF itself, with the PLCI's address when one was made.
  static void ResumeReq(Controller* controller, const CapiMessage& message);
  static void ConfBeginReq(Controller* controller, const CapiMessage& message);
  static void CcbsCallReq(Controller* controller, const CapiMessage& message);

  // ---- request handlers (the PLCI is the current one of CurrentContext) ---
  void AlertReq(const CapiMessage& message);
  void ConnectResp(const CapiMessage& message);
  void InfoReq(const CapiMessage& message);
  void DisconnectReq(const CapiMessage& message);
  void DisconnectResp(const CapiMessage& message);
  void SelectBProtocolReq(const CapiMessage& message);
  void ConnectB3Req(const CapiMessage& message);

  // ---- reports (overrides of PLCI and ConnectionID) ------------------------------
  void AppReleased() override;
  void OnNcciRemoved() override;
  void InfoNumberInd(uint16_t maskBit, uint32_t infoNumber) override;
  void DisconnectInd(uint32_t flag, CauseRecord cause) override;
  void InfoInd(InfoRecord* info) override;
  bool MayWantInfo(int16_t coding, int16_t maskBit) override;
  // The ETSI mask bits for which MayWantInfo may answer true (a clear bit:
  // it answers false).
  uint32_t InfoBitsMayWant() const;
  void ConnectActiveInd(ServiceRecord* service, NumberRecord* numbers) override;
  void ConnectB3Ind(MsgTarget* bCallRef, const XString& ncpi) override;
  // The call's layer-3 messages while the monitor is on (MANUFACTURER_IND
  // "HLV" 17), and the B3 frames while NDMC bit 0x08 is set ("NDMC" 0x101).
  void L3MessageInd(const uint8_t* message, uint16_t length) override;
  void NdmcDataInd(uint16_t value, const uint8_t* bytes, uint16_t length) override;

  // ---- manufacturer functions ("HLV" and "NDMC" at the PLCI's address);
  // the PLCI is the current one, the parameters hold "ddws" --------------------
  void ManufacturerReq(const CapiMessage& message);

  // Stores the new state (kKeepState keeps it) and queues the message unless
  // DISCONNECT_IND is out already or there is no application.
  void SendMessageV(uint16_t newState, MessageNumber number, uint16_t command, const CapiPlan& plan,
                    const CapiArg* args);
  template <CapiFormatText kFormat, typename... Args>
  void SendMessage(uint16_t newState, MessageNumber number, uint16_t command, const Args&... args) {
    static_assert(CapiFormat<kFormat>::kPlan.ArgCount() == sizeof...(Args), "the format takes other arguments");
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    SendMessageV(newState, number, command, CapiFormat<kFormat>::kPlan, slots);
  }

  int32_t State() const { return state_; }
  uint16_t Reason() const { return reason_; }
  PlciAddress* GetPlciAddress() const { return address_.get(); }
  CallRef* GetCallRef() const;
  // 1 when the B protocol asks for the DTE side of the B-channel link.
  uint16_t Dte();

  // Supplementary-service bookkeeping that the facility services keep here.
  uint16_t monitor = 0;
  int16_t conferencePartyId = -1;
  uint16_t requestFunction = 0;
  PLCI20* threePartyPartner = nullptr;   // not counted
  PLCI20* threePartyBackLink = nullptr;  // not counted
  uint32_t ndmcFlags = 0;
  // The switching cadence that the manufacturer functions run on the
  // cadence timer: up to 38 one-byte steps.
  struct Cadence {
    uint16_t position = 0;
    uint16_t length = 0;
    uint8_t steps[kMaxCadenceSteps] = {};
  } cadence;
  CallbackTimer& CadenceTimer() { return cadenceTimer_; }

 protected:
  ~PLCI20() override;

 private:
  // The application while the call's records may reach it (from the
  // outgoing call to the clearing), else null.
  Application* InfoReceiver() const;
  // The common steps of every constructor; `protocol` null: the default.
  PLCI20(Controller* controller, PlciAddress* address, MsgTarget* call, const BProtocol* protocol, int32_t state,
         uint32_t outgoing);

  // A selector 3 notification of the call: FACILITY_IND with its
  // parameters when the application asked for its class.
  void NotificationInd(FacDescriptor* event, Controller* controller, uint32_t value, std::span<const uint8_t> data);
  static const MessageMapRow kRows[];

  // ---- supplementary services of the call (plci20ss.cpp) -------------------
  using FacilityBytes = std::span<const uint8_t>;
  using Outcome = std::span<const uint8_t>;
  // FACILITY_REQ selector 3 on the PLCI.
  void SsHoldReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsRetrieveReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsSuspendReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsEctReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsThreePartyBeginReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsThreePartyEndReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsCallDeflectionReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsMcidReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsConfBeginReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsConfAddReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsConfSplitReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsConfPartyReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  // FACILITY_RESP selector 0x83: the application answers a terminal's
  // Suspend (4) or Resume (5).
  void SsTerminalResp(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  void SsTerminalDeflectionResp(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row);
  // Results of the requests (selector 3) and the terminal's invocations
  // (selector 0x83).
  void SsHoldResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsRetrieveResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsSuspendResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsResumeResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsThreePartyBeginResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsThreePartyEndResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsPlainResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsConfBeginResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsConfAddResult(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsPendingNotificationInd(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsTerminalSuspendInd(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void SsTerminalDeflectionInd(FacDescriptor* event, Controller* controller, uint32_t info, Outcome data);
  void KeepPending(Application20* application, uint16_t selector, uint16_t function, FacDescriptor* event,
                   Outcome data);
  // FACILITY_IND "dw(w(w))" {PLCI address, selector, (function, (info))}.
  void SsResultInd(uint16_t selector, uint16_t function, uint16_t info, uint16_t newState = kKeepState);
  // Both ends of the three-party pair forget each other without a message
  // (the PLCI goes).
  void ForgetThreeParty();

  void SendConnectInd(ServiceRecord* service, NumberRecord* numbers, CallParams* params);
  void NdmcReq(const CapiMessage& message);
  void HlvReq(const CapiMessage& message);
  // One step of the switching cadence: the timer for the current step, then
  // the channel's switching hook with the new position's parity.
  static void CadenceStep(void* plci);
  // The release step: the call is released and left, the PLCI leaves its
  // application (and goes with its last reference).
  void ReleaseStep(CallParams* params);
  void ReleaseNccis();
  // A call going down whose last NCCI is gone: DISCONNECT_IND, or for a
  // released application the release step. The PLCI is held and current.
  void FinishWhenNoNcci();
  void EndThreeParty();
  bool EarlyB3() const;

  int32_t state_ = kConstructed;
  CallbackTimer cadenceTimer_;
  uint16_t reason_ = 0;
  RefPtr<PlciAddress> address_;
};

// Installs the PLCI20 request handlers and creators into
// Capi20RequestHandlers().
void InstallPlci20Handlers();
// Installs the routing of MANUFACTURER_REQ and _RESP.
void InstallManufacturerHandlers();

// Everything a CAPI 2.0 application needs to connect a call and exchange
// DATA_B3 over the transparent protocols: the PLCI20 and NCCI20 handlers and
// the transparent B2 and B3 protocol creators of the channels. Code that
// links the driver without referring to these classes calls it once at
// start-up, so that the linker keeps them.
void InstallCapi20Connections();

}  // namespace morvane
