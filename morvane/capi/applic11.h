// Application11: the CAPI 1.1 application. Registration through the control
// device, the checks and dispatch of every CAPI 1.1 message (PUT_MESSAGE),
// LISTEN by EAZ digit and 1TR6 service, the controller-level manufacturer
// functions, call offers and INFO_IND in 1TR6 coding.
//
// CAPI 1.1 messages name a PLCI or an NCCI by the u16 at offset 8 and a
// controller by the byte at offset 8, counted from 0 (controller 0 is CAPI
// controller number 1). Every request's number is below 0x8000.
//
// The PLCI11 and NCCI11 handlers are reached through Capi11Handlers, which
// their code installs. A command whose handler is not installed is not
// served: PUT_MESSAGE answers 0x1004 as for a command word it does not know.
#pragma once

#include <cstdint>
#include <span>

#include "morvane/capi/applic.h"
#include "morvane/orlune/map.h"

namespace morvane {

class Application11;
class ConnectionID;
class Controller;
class MsgTarget;
class PLCI;

// Command words (command | subcommand << 8) of CAPI 1.1.
enum Capi11Command : uint16_t {
  kResetB3Req11 = 0x0001,
  kConnectReq11 = 0x0002,
  kConnectConf11 = 0x0102,
  kConnectInd11 = 0x0202,
  kDisconnectReq11 = 0x0004,
  kListenReq11 = 0x0005,
  kListenConf11 = 0x0105,
  kGetParamsReq11 = 0x0006,
  kGetParamsConf11 = 0x0106,
  kInfoReq11 = 0x0007,
  kInfoConf11 = 0x0107,
  kInfoInd11 = 0x0207,
  kDataReq11 = 0x0008,
  kConnectInfoReq11 = 0x0009,
  kSelectB2ProtocolReq11 = 0x0040,
  kSelectB3ProtocolReq11 = 0x0080,
  kListenB3Req11 = 0x0081,
  kConnectB3Req11 = 0x0082,
  kConnectB3Conf11 = 0x0182,
  kDisconnectB3Req11 = 0x0084,
  kGetB3ParamsReq11 = 0x0085,
  kDataB3Req11 = 0x0086,
  kDataB3Conf11 = 0x0186,
  kManufacturerReq11 = 0x00FF,
  kManufacturerConf11 = 0x01FF,
  kResetB3Resp11 = 0x0301,
  kConnectResp11 = 0x0302,
  kConnectActiveResp11 = 0x0303,
  kDisconnectResp11 = 0x0304,
  kInfoResp11 = 0x0307,
  kDataResp11 = 0x0308,
  kConnectB3Resp11 = 0x0382,
  kConnectB3ActiveResp11 = 0x0383,
  kDisconnectB3Resp11 = 0x0384,
  kDataB3Resp11 = 0x0386,
  kResetB3Resp11Old = 0x0387,
  kManufacturerResp11 = 0x03FF,
};

// CAPI 1.1 Info values of the application layer.
inline constexpr uint16_t INFO11_REGISTER_PARAMETER = 0x1001;
inline constexpr uint16_t INFO11_TOO_MANY_CONNECTIONS = 0x1005;
inline constexpr uint16_t INFO11_ILLEGAL_MESSAGE = 0x1003;
inline constexpr uint16_t INFO11_UNKNOWN_COMMAND = 0x1004;
inline constexpr uint16_t INFO11_QUEUE_EMPTY = 0x1006;
inline constexpr uint16_t INFO11_QUEUE_OVERFLOW = 0x1007;
inline constexpr uint16_t INFO11_ILLEGAL_CONTROLLER = 0x2001;
inline constexpr uint16_t INFO11_ILLEGAL_PLCI = 0x2002;
inline constexpr uint16_t INFO11_ILLEGAL_NCCI = 0x2003;
inline constexpr uint16_t INFO11_ILLEGAL_PARAMETER = 0x2007;
inline constexpr uint16_t INFO11_INFO_MASK = 0x3102;
inline constexpr uint16_t INFO11_EAZ_MASK = 0x3103;
inline constexpr uint16_t INFO11_SERVICE_MASK = 0x3104;

// The PLCI11 and NCCI11 handlers. Each request handler gets the found PLCI
// or NCCI (already the current one of CurrentContext) and the message, whose
// fixed fields the application has checked, and answers it itself.
struct Capi11Handlers {
  void (*connectReq)(Controller* controller, const CapiMessage& message) = nullptr;
  void (*disconnectReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*getParamsReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*infoReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*dataReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectInfoReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*selectB2ProtocolReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*selectB3ProtocolReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*listenB3Req)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectB3Req)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectResp)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*connectActiveResp)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*disconnectResp)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*resetB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*disconnectB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*getB3ParamsReq)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*dataB3Req)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*connectB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*disconnectB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  void (*dataB3Resp)(ConnectionID* ncci, const CapiMessage& message) = nullptr;
  // MANUFACTURER_REQ function 1 (an NCCI's byte; answers the Info of the
  // confirmation), 24 (a PLCI's) and 25 (a call on a controller).
  uint16_t (*ncciManufacturerReq)(ConnectionID* ncci, uint8_t value) = nullptr;
  void (*plciManufacturerReq)(PLCI* plci, const CapiMessage& message) = nullptr;
  void (*manufacturerCallReq)(Controller* controller, const CapiMessage& message) = nullptr;
  // The PLCI of an offered call (CONNECT_IND is its business).
  PLCI* (*createIncoming)(Controller* controller, MsgTarget* call, uint32_t infoMask, ServiceRecord* service,
                          NumberRecord* numbers, CallParams* params) = nullptr;
};
Capi11Handlers& Capi11RequestHandlers();

// An application's CAPI 1.1 LISTEN settings for one controller.
class ListenInfo11 : public ListenInfo {
 public:
  ListenInfo11(Controller* controller, MsgTarget* dispatcher, Application* application, uint32_t infoMask,
               uint16_t serviceMask, uint16_t eazMask)
      : ListenInfo(controller, dispatcher, application, infoMask, 0, 0, 0, 0),
        serviceMask(serviceMask),
        eazMask(eazMask) {}

  uint16_t serviceMask;  // bit n: 1TR6 service indicator n
  uint16_t eazMask;      // bit n: EAZ digit '0' + n

 protected:
  ~ListenInfo11() override = default;
};

class Application11;
using Register11Result = RegisterResult<Application11>;

class Application11 : public Application {
 public:
  // Whatever the parameters, the pool is computed in 64 bits and refused
  // with 0x1001 beyond kMaxPoolSize, as CAPI 2.0 registrations are bounded.
  static constexpr uint64_t kMaxPoolSize = uint64_t(1) << 28;
  static constexpr uint32_t kMessageSize = 180;
  static constexpr uint32_t kMinMessages = 192;
  static constexpr uint32_t kMaxConnections = 256;

  // The application comes with one reference for the caller besides the one
  // of the global map.
  static Register11Result Register11(ApplicationSignalTarget* signalTarget, void* poolMemory,
                                     uint32_t messageBufferSize, uint32_t maxLogicalConnections,
                                     uint32_t maxB3Blocks, uint32_t maxB3DataLength);
  // The pool Register11 gives an application, or 0 when the parameters are
  // refused (`info` then says why).
  static uint64_t PoolSize(uint32_t messageBufferSize, uint32_t maxLogicalConnections, uint32_t maxB3Blocks,
                           uint32_t maxB3DataLength, uint16_t* info);

  Application11(ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength, uint32_t maxB3Blocks,
                uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize);

  // ---- Application ---------------------------------------------------------
  PLCI* ConnectInd(Controller* controller, MsgTarget* call, ServiceRecord* service, NumberRecord* numbers,
                   CallParams* params) override;
  void InfoInd(Controller* controller, uint32_t plciAddress, InfoRecord* info) override;
  uint16_t CapiRelease() override;
  uint16_t PutMessage(std::span<const uint8_t> message) override;
  MessageOrInfo GetMessage() override;
  uint16_t SetSignal(ApplicationSignal callback, void* parameter) override;

  // ---- lookups (each sets what it finds as current in CurrentContext) --------
  PLCI* LookupPLCIObject(uint32_t key);
  ConnectionID* LookupNCCI(uint32_t key);
  // Controller `number` counted from 0; unless `anyState`, only one that is on.
  Controller* LookupController(uint32_t number, bool anyState);
  // As the lookups, and a confirmation {address, 0x2002 / 0x2003} when
  // nothing is found.
  PLCI* FindPLCI(const CapiMessage& message);
  ConnectionID* FindNCCI(const CapiMessage& message);

  // Flag 1 sets the EAZ mask, flag 2 the service mask, either the info
  // mask. Answers 0, the line's Info, or 0x2005 when no record could be made.
  uint16_t Listen(uint32_t flags, Controller* controller, uint32_t infoMask, uint16_t serviceMask, uint16_t eazMask);
  ListenInfo11* FindListenInfo(Controller* controller) const;

 protected:
  ~Application11() override;

 private:
  uint16_t Dispatch11(const CapiMessage& message);
  void ListenReq(const CapiMessage& message);
  // 0, or 0x1003 for a function whose fixed fields the message does not hold.
  uint16_t ManufacturerReq(const CapiMessage& message);
  void DeleteListenInfos();

  OrderedMap listenInfos_;  // Controller -> ListenInfo11, counted
};

// The shortest message (total length) that holds the fixed fields the
// application and the handlers read of `command`, or 0 for a command word
// that is not served; MANUFACTURER_REQ's depends on its function.
size_t FixedLength11(uint16_t command);
size_t ManufacturerFixedLength11(uint8_t function);

// Installs Register11 behind the control device's CAPI 1.1 registration.
void InstallCapi11Registration();

}  // namespace morvane
