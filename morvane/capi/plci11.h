// The CAPI 1.1 physical link's protocol selection: how SELECT_B2_PROT_REQ
// and SELECT_B3_PROT_REQ turn a CAPI 1.1 B2 or B3 protocol and its DLPD or
// NCPD into the B protocol record of the call, and the default record of a
// new CAPI 1.1 PLCI.
//
// A DLPD or NCPD that is longer than the configuration it is copied into
// (32 bytes for B1 and B2, 128 for B3) is refused with 0x2007, as is a
// protocol value that is not served (0x3105, 0x3107): a refused selection
// leaves the record as it was. An asynchronous rate code that is not known
// answers 0x320A with the protocol changes kept, so the application sees
// which part it must correct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/capi/applic.h"
#include "morvane/capi/callparams.h"
#include "morvane/capi/plci.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

inline constexpr uint16_t INFO11_B2_PROTOCOL = 0x3105;
inline constexpr uint16_t INFO11_B3_PROTOCOL = 0x3107;
inline constexpr uint16_t INFO11_ASYNC_RATE = 0x320A;

// B1 0 with eight zero bytes, B2 0 with 03 01 08 07 00, B3 1 with the
// sixteen bytes whose window (byte 12) is 8 and byte 14 is 2.
void SetDefaultBProtocol11(BProtocol* protocol);

// `dlpd` and `ncpd` are the struct contents, `length` bytes.
uint16_t SelectB2Protocol11(BProtocol* protocol, uint8_t b2, const uint8_t* dlpd, size_t length);
uint16_t SelectB3Protocol11(BProtocol* protocol, uint8_t b3, const uint8_t* ncpd, size_t length);

// The asynchronous B1 of B2 protocols 8 and 10: B1 protocol 2 with rate,
// eight data bits, no parity and one stop bit as B1 configuration, the
// rate from the DLPD's seventh byte (0x40 38400, 0xC4 4800, 0xC5 9600,
// 0xC7 19200; 19200 when the DLPD has fewer than seven bytes).
uint16_t SetAsyncB1(BProtocol* protocol, const uint8_t* dlpd, size_t length);

// The caller address of CONNECT_IND: the calling party number's type octet
// with bit 8 set, then its digits; the presentation octet (its second) is
// dropped. A number of one octet is its type alone, an empty one stays
// empty.
XString CallerAddress11(const XString& callingNumber);

}  // namespace morvane

// ---------------------------------------------------------------------------
// PLCI11: the CAPI 1.1 physical link of one call. Its number (1-255) comes
// from one allocator shared by every CAPI 1.1 application of the driver and
// is its whole CAPI address.
//
// A LISTEN_B3_REQ that comes before the call is active is kept and makes the
// B3 link at CONNECT_ACTIVE_RESP, as it does at once in the active state.
// The outcome of a suspend is not indicated to the application: only the
// confirmation of its request tells it anything. A resume the network
// accepts is the connection of the call, so the PLCI reports it as such
// (CONNECT_ACTIVE_IND) and becomes active with CONNECT_ACTIVE_RESP, as an
// outgoing call does; a refused one ends with DISCONNECT_IND.

namespace morvane {

class CallRef;
class FacDescriptor;

class PLCI11 : public PLCI {
 public:
  enum State : int32_t {
    kConstructed = 0,
    kOutgoing = 1,  // outgoing call or resume under way
    kOffered = 2,   // CONNECT_IND sent
    kAccepted = 3,  // CONNECT_RESP accepted
    kActive = 4,    // CONNECT_ACTIVE_RESP received
    kClearing = 5,  // cleared or refused by the application
    kDown = 6,      // DISCONNECT_IND sent
  };
  static constexpr uint32_t kAlertDelayMs = 500;

  // CONNECT_REQ: a PLCI with its call, or only CONNECT_CONF {0, Info}.
  static void ConnectReq(Controller* controller, const CapiMessage& message);
  // An offered call that the application listens for: the PLCI (CONNECT_IND
  // queued, the alert timer running), or null. A DSS1 line names the call's
  // channel in `params` rather than in the service record: the B channel is
  // taken from there when the record has none.
  static PLCI11* CreateIncoming(Controller* controller, MsgTarget* call, uint32_t infoMask, ServiceRecord* service,
                                NumberRecord* numbers, const CallParams* params = nullptr);
  // MANUFACTURER_REQ 25: resumes a suspended call on the controller. A line
  // that refuses the resume as it is asked ends the new PLCI at once with
  // DISCONNECT_IND and its answer.
  static void ManufacturerCallReq(Controller* controller, const CapiMessage& message);

  // ---- request handlers (the PLCI is the current one of CurrentContext) ---
  void ConnectResp(const CapiMessage& message);
  void ConnectActiveResp(const CapiMessage& message);
  void ConnectInfoReq(const CapiMessage& message);
  void DisconnectReq(const CapiMessage& message);
  void DisconnectResp(const CapiMessage& message);
  void GetParamsReq(const CapiMessage& message);
  void InfoReq(const CapiMessage& message);
  void DataReq(const CapiMessage& message);
  void SelectB2ProtocolReq(const CapiMessage& message);
  void SelectB3ProtocolReq(const CapiMessage& message);
  void ListenB3Req(const CapiMessage& message);
  void ConnectB3Req(const CapiMessage& message);
  void ManufacturerReq(const CapiMessage& message);  // function 24, suspend

  // ---- reports ----------------------------------------------------------------
  void AppReleased() override;
  void DisconnectInd(uint32_t flag, CauseRecord cause) override;
  void InfoInd(InfoRecord* info) override;
  void ConnectActiveInd(ServiceRecord* service, NumberRecord* numbers) override;
  void ConnectB3Ind(MsgTarget* bCallRef, const XString& ncpi) override;
  // The outcome of a suspend or a resume (selector 3, function 0): only an
  // accepted resume, which finds the PLCI still under way, changes anything.
  void ParkResult(FacDescriptor* event, Controller* controller, uint32_t info, std::span<const uint8_t> data);

  const MessageMap* GetMessageMap() const override { return &kMessageMap; }
  static const MessageMap kMessageMap;

  int32_t State() const { return state_; }
  bool HasBChannel() const { return (bChannel_ & 0x03) != 0; }
  bool ListenB3Pending() const { return listenB3Pending_ != 0; }
  uint32_t InfoMask() const { return infoMask_; }
  CallRef* GetCallRef() const;
  CallbackTimer& AlertTimer() { return alertTimer_; }

  // Whether the driver-wide allocator has this PLCI number out.
  static bool NumberInUse(uint32_t number);

 protected:
  ~PLCI11() override;

 private:
  PLCI11(Controller* controller, MsgTarget* call, uint32_t infoMask, int32_t state);

  static void OnAlertTimer(void* context);
  // The release step: the call is released and left, the PLCI leaves its
  // application (and goes with its last reference).
  void ReleaseStep();
  void DisconnectNccis();
  void TakeRecords(const ServiceRecord& service, const NumberRecord& numbers);

  int32_t state_ = kConstructed;
  int32_t listenB3Pending_ = 0;
  CallbackTimer alertTimer_;
  uint8_t bChannel_ = 0;
  uint8_t eaz_ = '0';
  uint16_t service_ = 0;
  XString address_;
  uint32_t infoMask_ = 0;
};

// Installs the PLCI11 request handlers and creator into
// Capi11RequestHandlers().
void InstallPlci11Handlers();

}  // namespace morvane
