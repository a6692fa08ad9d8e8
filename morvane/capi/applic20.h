// Application20: the CAPI 2.0 application. Registration and release, the
// signal and GET_MESSAGE, the check and dispatch of every CAPI 2.0 message
// (PUT_MESSAGE) to the application itself, a PLCI or an NCCI, FACILITY
// routing through the message maps, LISTEN and the call-independent
// INFO_REQ, and the operations through which layer 3 offers calls and
// information to the application.
//
// The PLCI20 and NCCI20 request handlers and the manufacturer services are
// reached through Capi20Handlers, which their code installs. A command
// whose handler is not installed is not served: PUT_MESSAGE answers 0x1102
// as for any command word it does not know.
//
// Addresses in CAPI 2.0 messages (the u32 at offset 8): below 0x100 a
// controller, below 0x10000 a PLCI (controller | PLCI number << 8), else an
// NCCI (controller | PLCI << 8 | NCCI << 16). A controller number 0x80-0xFF
// names line number n & 0x7F and switches the application to line numbers
// for good (option flag 0x02); after that every controller number it sends
// is a line number, else one of CapiControllerTable (above 63: none).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/capi/applic.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/core/msgmap.h"
#include "morvane/orlune/map.h"

namespace morvane {

class Application20;
class ConnectionID;
class FacDescriptor;
class ContextFrame;
class ContextReleases;
class Controller;
class Dispatch;
class FacDescriptor;
class MsgTarget;
class PLCI;
class PlciAddress;

// Command words (command | subcommand << 8) of CAPI 2.0.
enum Capi20Command : uint16_t {
  kAlertReq = 0x8001,
  kConnectReq = 0x8002,
  kConnectConf = 0x8102,
  kConnectInd = 0x8202,
  kConnectResp = 0x8302,
  kConnectActiveResp = 0x8303,
  kDisconnectReq = 0x8004,
  kDisconnectResp = 0x8304,
  kListenReq = 0x8005,
  kListenConf = 0x8105,
  kInfoReq = 0x8008,
  kInfoConf = 0x8108,
  kInfoInd = 0x8208,
  kInfoResp = 0x8308,
  kSelectBProtocolReq = 0x8041,
  kFacilityReq = 0x8080,
  kFacilityConf = 0x8180,
  kFacilityInd = 0x8280,
  kFacilityResp = 0x8380,
  kConnectB3Req = 0x8082,
  kConnectB3Resp = 0x8382,
  kConnectB3ActiveResp = 0x8383,
  kDisconnectB3Req = 0x8084,
  kDisconnectB3Resp = 0x8384,
  kDataB3Req = 0x8086,
  kDataB3Conf = 0x8186,
  kDataB3Resp = 0x8386,
  kResetB3Req = 0x8087,
  kResetB3Resp = 0x8387,
  kConnectB3T90ActiveResp = 0x8388,
  kManufacturerReq = 0x80FF,
  kManufacturerInd = 0x82FF,
  kManufacturerResp = 0x83FF,
};

// Manufacturer ids as the u32 at offset 12 reads them.
inline constexpr uint32_t kManufacturerHlv = 0x00564C48;  // "HLV"
inline constexpr uint32_t kManufacturerAvm = 0x214D5641;  // "AVM!"
inline constexpr uint32_t kManufacturerNdmc = 0x434D444E;  // "NDMC"

// Option flag of an application registered through a handle whose peer is
// neither root nor the host's own user. Such an application is refused the
// powers that reach the whole line rather than its own calls: raw D-channel
// frames and the D-channel monitor, board commands, manufacturer data and
// the crossbar. The driver's own applications never carry it.
inline constexpr uint32_t kAppFlagUnprivileged = 0x100;

// The handlers of PLCI20, NCCI20 and the manufacturer services. Each
// request handler gets the found PLCI or NCCI (already the current one of
// CurrentContext) and the message, and answers it itself.
// The structs of a CONNECT_REQ (called and calling party number and
// subaddress, B protocol, BC, LLC, HLC, Additional Info, and the optional
// second calling party number), found by the walk that checks the request
// before its handler runs: the first `present` of them begin inside the
// message, and each of those ends inside it.
struct ConnectReqStructs {
  static constexpr size_t kCount = 10;
  const uint8_t* at[kCount] = {};
  size_t present = 0;
};

struct Capi20Handlers {
  // The controller may be null.
  void (*connectReq)(Controller* controller, const CapiMessage& message, const ConnectReqStructs& structs) = nullptr;
  void (*alertReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*disconnectReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*infoReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*selectBProtocolReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectB3Req)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectResp)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*disconnectResp)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*disconnectB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*dataB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*resetB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*connectB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*disconnectB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*dataB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*manufacturerReq)(Application20* application, const CapiMessage& message) = nullptr;
  void (*manufacturerResp)(Application20* application, const CapiMessage& message) = nullptr;
  // The PLCI of an offered or resumed call (CONNECT_IND is its business).
  PLCI* (*createIncoming)(Controller* controller, MsgTarget* call, ServiceRecord* service, NumberRecord* numbers,
                          CallParams* params) = nullptr;
  PLCI* (*createResumed)(Controller* controller, MsgTarget* call, const uint8_t* callIdentity) = nullptr;
};
Capi20Handlers& Capi20RequestHandlers();

// A CAPI struct inside [at, end): its contents and their length, or false
// when the struct does not lie inside.
bool StructContents(const uint8_t* at, const uint8_t* end, const uint8_t** contents, size_t* length);

class Application20;
using Register20Result = RegisterResult<Application20>;

class Application20 : public Application {
 public:
  // The registration limits (RegistrationLimits) and the pool sizing. The
  // application comes with one reference for the caller besides the one of
  // the global map.
  static Register20Result Register20(ApplicationSignalTarget* signalTarget, void* poolMemory,
                                     uint32_t messageBufferSize, uint32_t maxLogicalConnections,
                                     uint32_t maxB3Blocks, uint32_t maxB3DataLength);
  // The pool Register20 gives an application, or 0 when the parameters are
  // refused (`info` then says why).
  static size_t PoolSize(uint32_t messageBufferSize, uint32_t maxLogicalConnections, uint32_t maxB3Blocks,
                         uint32_t maxB3DataLength, uint16_t* info);

  Application20(ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength, uint32_t maxB3Blocks,
                uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize);

  const MessageMap* GetMessageMap() const override { return &kMessageMap; }
  static const MessageMap kMessageMap;
  static const MessageMapRow kRows[];

  // ---- Application ---------------------------------------------------------
  int EarlyB3Enabled(Controller* controller) override;
  uint32_t NotificationMask(Controller* controller) override;
  PLCI* ConnectInd(Controller* controller, MsgTarget* call, ServiceRecord* service, NumberRecord* numbers,
                   CallParams* params) override;
  PLCI* ResumeInd(Controller* controller, MsgTarget* call, const uint8_t* callIdentity) override;
  void LineEventInd(Controller* controller, uint32_t kind, const void* data, uint32_t length) override;
  void DChannelTxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) override;
  void DChannelRxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) override;
  // The line event kinds of its manufacturer mask, and the D channel's
  // frames while it watches them.
  uint32_t LineInterest(Controller* controller) const override;
  void InfoInd(Controller* controller, uint32_t plciAddress, InfoRecord* info) override;
  bool WantsInfo(Controller* controller, int16_t maskBit) override;
  Application20* AsApplication20() override { return this; }
  uint16_t CapiRelease() override;
  uint16_t PutMessage(std::span<const uint8_t> message) override;
  MessageOrInfo GetMessage() override;
  uint16_t SetSignal(ApplicationSignal callback, void* parameter) override;
  XString AppendPartyName(Controller* controller, const XString& number, const PartyRecord& party) override;

  // ---- listen ----------------------------------------------------------------
  // Flags name the fields taken from the arguments when a ListenInfo exists:
  // 1 manufacturer bits (set or cleared by `set`), 2 CIP mask, 4 info mask,
  // 8 notification mask, 0x10 D-channel access word. A ListenInfo whose
  // fields all become 0 is deleted; a missing one is made when any value is
  // non-zero, unless the line answers an Info for its dispatcher: then no
  // ListenInfo is made and that Info is the result. Answers 0, the line's
  // Info, or 0x2005 when a needed ListenInfo could not be made.
  uint16_t SetListen(uint32_t flags, Controller* controller, uint32_t infoMask, uint32_t cipMask, bool set,
                     uint32_t manufacturerBits, uint32_t notificationMask, uint32_t dChannelAccess);

 private:
  uint16_t ChangeListen(uint32_t flags, Controller* controller, uint32_t infoMask, uint32_t cipMask, bool set,
                        uint32_t manufacturerBits, uint32_t notificationMask, uint32_t dChannelAccess);
  // Sums up the info masks of every ListenInfo again after one changed.
  void CollectInfoMasks();

 public:
  ListenInfo* FindListenInfo(Controller* controller) const;

  // ---- lookups (each makes what it finds current in CurrentContext) -------
  PLCI* LookupPLCIObject(uint32_t key);
  ConnectionID* LookupNCCI(uint32_t address);
  Controller* LookupController(uint32_t number);
  // As the lookups; when nothing is found they queue the request's
  // confirmation "dw" {address, 0x2002}.
  PLCI* FindPLCI(const CapiMessage& message);
  ConnectionID* FindNCCI(const CapiMessage& message);
  Controller* FindController(const CapiMessage& message);

  // FACILITY_CONF "dww(w(...))" {address, Info, selector, (function, (format
  // and values))} with the request's number.
  void SendConfV(const CapiMessage& request, uint16_t info, const char* format, const CapiArg* args,
                 size_t argCount);
  template <typename... Args>
  void SendConf(const CapiMessage& request, uint16_t info, const char* format, const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    SendConfV(request, info, format, slots, sizeof...(Args));
  }

  // ---- supplementary services without a call: requests and results --------
  // The checks of a controller-addressed FACILITY_REQ: the facility
  // parameter holds "ws" (function, service parameter) and the service
  // parameter's contents hold `format`; the controller byte names a
  // controller, which becomes the current one. Null when a check fails:
  // the request has then been answered.
  Controller* FindControllerForFacility(const CapiMessage& message, const char* format);
  // The same, then the line's dispatcher for the link address that may
  // follow the function's parameters inside the service parameter.
  morvane::Dispatch* FindDispatchForFacility(const CapiMessage& message, const char* format);
  // The descriptor of a request whose outcome comes back to this
  // application: the request's selector and function, and as request value
  // the first double word of the service parameter (the handle of the
  // request), each 0 when the message does not hold it. Null when memory
  // runs out.
  FacDescriptor* MakeFacDescriptor(const CapiMessage& message);

  // A supplementary-service record the application must answer: kept,
  // counted, under the number of the indication that asks for the answer
  // (as QueueMessage answered it; 0, a lost indication, keeps nothing).
  void AddPendingFacility(uint16_t number, RefObject* descriptor);
  RefObject* FindPendingFacility(uint16_t number) const;
  // FACILITY_IND "dw(w(m))" {controller, selector, (function, parameters)}
  // for the event of `descriptor`; with `pending` the descriptor is kept
  // for the answer under the number the indication was queued under.
  void FacilityEventInd(FacDescriptor* descriptor, Controller* controller, std::span<const uint8_t> data,
                        bool pending);

  // ---- received invocations: notifications, network-side indications and
  // the answers to them (selectors 3 and 0x83) ----------------------------------
  void NotificationInd(FacDescriptor* event, Controller* controller, uint32_t value, std::span<const uint8_t> data);
  void CcbsStatusRequestInd(FacDescriptor* event, Controller* controller, uint32_t value,
                            std::span<const uint8_t> data);
  void NetworkInd(FacDescriptor* event, Controller* controller, uint32_t value, std::span<const uint8_t> data);
  void InvocationResp(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  // The network role's requests (selector 0x83, functions 9, 10, 13-18).
  void NetCfActivationNotify(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCfDeactivationNotify(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsEraseCallLinkageId(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsStatus(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsRemoteUserFree(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsBFree(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsErase(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  void NetCcbsStopAlerting(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
  // Line interconnect bookkeeping: every PlciAddress A that is connected
  // with others keeps the set of them (A and each member counted). Each
  // change is told to the application as FACILITY_IND selector 5 at A's
  // address: function 1 with B when B joins, function 2 with B and the
  // reason (0 when the application asked) when B leaves.
  void AddInterconnection(PlciAddress* a, PlciAddress* b);
  void RemoveInterconnection(PlciAddress* a, PlciAddress* b, uint16_t reason = 0);
  // A call is cleared: it leaves every set it is in, and its own set goes,
  // each side told with `reason`.
  void RemoveInterconnections(PlciAddress* a, uint16_t reason);
  // The addresses A is connected with.
  bool Interconnected(PlciAddress* a, PlciAddress* b) const;
  uint32_t InterconnectionCount(PlciAddress* a) const;
  // ---- manufacturer services ---------------------------------------------
  // MANUFACTURER_REQ and _RESP of every id, routed by id and address to the
  // application, a PLCI or an NCCI (installed into Capi20RequestHandlers).
  static void RouteManufacturerReq(Application20* application, const CapiMessage& message);
  static void RouteManufacturerResp(Application20* application, const CapiMessage& message);
  // The "HLV" functions served at a controller address or at address 0
  // (controller null); answers MANUFACTURER_CONF itself.
  void ManufacturerReq(Controller* controller, const CapiMessage& message);
  void ManufacturerResp(Controller* controller, const CapiMessage& message);
  // May use the powers that reach the whole line (kAppFlagUnprivileged).
  bool Privileged() const { return (OptionFlags() & kAppFlagUnprivileged) == 0; }

  uint32_t LineEventFlag() const { return lineEventFlag_; }
  void SetLineEventFlag(uint32_t flag) { lineEventFlag_ = flag; }
  // The number under which this application sees a controller.
  uint32_t ControllerNumberOf(Controller* controller) const;

 protected:
  ~Application20() override;

 private:
  // The PLCI or NCCI a message names, found (and made current) as its
  // frame opens; null where the message names none or none is found.
  struct Addressee {
    PLCI* plci = nullptr;
    ConnectionID* ncci = nullptr;
  };
  Addressee OpenMessageFrame(ContextFrame* frame, const CapiMessage& message);
  uint16_t Dispatch20(const CapiMessage& message, const Addressee& addressee);
  PLCI* LookupPLCILocked(uint32_t key, ContextReleases* releases);
  ConnectionID* LookupNCCILocked(uint32_t address, ContextReleases* releases);
  // The object a request names, or null after its confirmation "dw"
  // {address, 0x2002} has been queued.
  template <typename T>
  T* Found(T* object, const CapiMessage& message);
  // A request with a parameter that runs past the end of the message gets
  // its confirmation with the coding Info `info` here, and reaches no
  // handler.
  void RefuseCutShort(const CapiMessage& message, uint16_t info);
  void Unserved(const CapiMessage& message);
  void ListenReq(const CapiMessage& message);
  void InfoReq(const CapiMessage& message);
  uint16_t ControllerInfoReq(Controller* controller, const CapiMessage& message);
  void DataB3Req(const CapiMessage& message, ConnectionID* ncci);
  void FacilityReq(const CapiMessage& message);
  void FacilityResp(const CapiMessage& message);
  MessageMapBase* FacilityTarget(uint32_t address);
  void DropPendingFacility(uint16_t number);
  void DeleteListenInfos();
  void DeleteInterconnections();
  uint32_t AddressSeenBy(PlciAddress* address) const;
  void QueueNotFound(const CapiMessage& message);
  void ManufacturerInd(Controller* controller, uint32_t id, const char* format, const CapiArg* args, size_t count);
  void AvmReq(const CapiMessage& message);
  // The line-wide function of an HLV request: 0, or its Info.
  uint16_t HlvLineFunction(Controller* controller, uint16_t function, const uint8_t* data, size_t length,
                           uint16_t* word, XString* answer);

  // ---- supplementary services without a call: the map's request and result
  // handlers (selector 3)
  using FacilityRequest = std::span<const uint8_t>;
  void SsGetSupportedServices(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsListen(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCfActivate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCfDeactivate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCfInterrogateParameters(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCfInterrogateNumbers(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcbsRequest(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcbsDeactivate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcbsInterrogate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsMwiActivate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsMwiDeactivate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcnrRequest(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcnrInterrogate(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsResume(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsConfBegin(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SsCcbsCall(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  // The outcomes of the requests (events selector 3 | 0x4000).
  using FacilityOutcome = std::span<const uint8_t>;
  void SsPlainResult(FacDescriptor* descriptor, Controller* controller, uint32_t value, FacilityOutcome data);
  void SsResultWithHandle(FacDescriptor* descriptor, Controller* controller, uint32_t value, FacilityOutcome data);
  void SsCcbsRequestResult(FacDescriptor* descriptor, Controller* controller, uint32_t value, FacilityOutcome data);
  void SsCfNumbersResult(FacDescriptor* descriptor, Controller* controller, uint32_t value, FacilityOutcome data);
  void SsCfParametersResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                            FacilityOutcome data);
  void SsCcbsInterrogateResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                               FacilityOutcome data);
  // ---- the channel services of a connection and of the line: DTMF
  // (selector 1), wake-up (4), line interconnect (5), echo cancelling (8)
  void DtmfListenStart(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void DtmfListenStop(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void DtmfSend(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void DtmfMute(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SpecialTonesStart(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void SpecialTonesStop(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void DtmfCharacterSet(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void WakeUp(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void LiGetSupportedServices(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void LiConnect(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void LiDisconnect(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void EcGetSupportedServices(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void EcEnable(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  void EcDisable(MessageMapBase* sender, FacilityRequest message, const MessageMapRow& row);
  // The connection a selector 1 or 8 request addresses (the NCCI of a full
  // address when there is one, else the PLCI), made current; null if none.
  ConnectionID* FacilityConnection(const CapiMessage& message);
  // The PlciAddress of one of this application's own PLCIs; null for any
  // other address, so that no request reaches another application's call.
  PlciAddress* OwnPlciAddress(uint32_t plci);
  // FACILITY_CONF of selector 5: Info, and the LI info with one entry
  // {PLCI, Info} per participant of `list`.
  void SendLiConf(const CapiMessage& message, uint16_t info, const uint8_t* list, size_t length);
  // Whether the application's notification mask lets the result of
  // `function` (0-28) through.
  bool ResultWanted(Controller* controller, uint16_t function);
  // FACILITY_IND {controller, selector, (function, (format and values))};
  // answers the number it was queued under (0: lost).
  uint16_t SsResultInd(FacDescriptor* descriptor, Controller* controller, const char* format, const CapiArg* args,
                       size_t count);

  OrderedMap listenInfos_;        // Controller -> ListenInfo, counted
  OrderedMap interconnections_;   // line interconnect bookkeeping
  OrderedMap pendingFacilities_;  // indication number -> record, counted
  uint32_t lineEventFlag_ = 0;
};

}  // namespace morvane
