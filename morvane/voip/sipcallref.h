// sipCallRef: one call of a SIP line as the CAPI layer sees it. The PLCI
// drives it through the CallRef operations exactly as it drives an ISDN
// call; below it sits one sip_Connection of the SIP library, whose up-calls
// come back here. It turns CAPI numbers and causes into SIP addresses and
// statuses and back, and owns the call's sipBChannel.
#pragma once
#include <cstdint>

#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/callref.h"
#include "morvane/sip/sip_connection.h"

namespace morvane {

class SipBaseController;
class sipBChannel;
struct sip_Message;
struct sip_UserAgent;
struct sip_NameAddr;

class sipCallRef : public CallRef, public sip_CallUser {
 public:
  static constexpr uint32_t kDialTimeoutMs = 3000;
  // An incoming call that no application takes.
  static constexpr int32_t kStatusNotTaken = 480;
  // A call the line has no memory for.
  static constexpr int32_t kStatusNoResources = 503;

  explicit sipCallRef(SipBaseController* controller);

  // ---- CallRef operations ----------------------------------------------------
  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t AlertReq(CallParams& params) override;
  uint32_t AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t IgnoreCall(uint16_t reason) override;
  uint32_t RejectCall(CauseRecord cause) override;
  uint32_t DisconnectReq(CauseRecord cause, CallParams& params) override;
  uint32_t InfoReq(NumberRecord& numbers, CallParams& params) override;
  uint32_t HoldReq(FacDescriptor* request, CallParams& params) override;
  uint32_t RetrieveReq(FacDescriptor* request, CallParams& params) override;
  uint32_t EctReq(CallRef* other, FacDescriptor* request) override;
  uint32_t CallDeflectionReq(FacDescriptor* request, const uint8_t* number, const uint8_t* subaddress,
                             uint16_t presentation, uint16_t lastWord) override;
  PhysicalLayer* GetChannel(uint16_t allocate) override;

  // The line goes off: the call is cleared with the cause.
  void AbortReq(CauseRecord cause);

  // ---- up-calls of the SIP library ---------------------------------------------
  // The user agent's call layer: a new call offered on the line.
  static void OnIncomingCall(sip_UserAgent* userAgent, sip_Connection* connection, sip_Message* invite);
  void OnConnectInd(sip_Connection* connection, sip_Message* message) override;
  void OnInfoInd(sip_Message* message, uint32_t code) override;
  void OnDisconnectInd(sip_Message* message) override;

  // ---- state for the line and tests ----------------------------------------------
  sip_Connection* Connection() const { return connection_; }
  sipBChannel* Channel() const { return channel_.get(); }
  bool Overlapping() const { return preparedInvite_ != nullptr; }
  const XString& CollectedNumber() const { return collected_; }
  bool DialTimerPending() const { return dialTimer_.Pending(); }
  CauseRecord StoredCause() const { return cause_; }
  bool HoldPending() const { return pending_ != nullptr; }

 protected:
  ~sipCallRef() override;

 private:
  // Takes the connection: a reference on both sides and the user pointer.
  void TakeConnection(sip_Connection* connection);
  // The connection's user pointer cleared, its reference and the call's own
  // reference for it dropped.
  void DropConnection();
  // The channel leaves the line and is closed.
  void DropChannel();
  void BuildConnectInd(sip_Message* invite);
  void OfferCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params, bool redirected);
  // Sends the prepared INVITE to the digits as the To.
  void CompleteInvite(const XString& digits);
  // Sends the INVITE to `to` (none: the call ends).
  void SendInvite(sip_Message* invite, sip_NameAddr* to);
  void SetProgressTone(uint8_t state);
  // Stores the cause in ETSI coding and hangs up with its status.
  void HangUpWithCause(CauseRecord cause);
  void CompletePending(uint16_t value);
  uint32_t StartPending(FacDescriptor* request, void (*send)(sip_Connection*));
  void NotifyPlci(uint16_t function);
  void TellAllDisconnect(CauseRecord cause, uint16_t flag);
  static void OnDialTimeout(void* self);

  RefPtr<SipBaseController> controller_;
  RefPtr<sipBChannel> channel_;
  CauseRecord cause_{kCodingEtsi, 0x3490};
  sip_Connection* connection_ = nullptr;  // counted
  FacDescriptor* pending_ = nullptr;      // counted
  sip_Message* preparedInvite_ = nullptr;  // counted
  XString collected_;
  XString calledName_;
  XString redirecting_;
  CallbackTimer dialTimer_;
  bool incoming_ = false;
};

}  // namespace morvane
