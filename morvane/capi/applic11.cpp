/*
 * Serves CAPI 1.1 applications: it registers and releases them, checks each message they put,
 * hands it to a handler and answers with confirmations. PutMessage validates the header,
 * Dispatch11 checks the length against a table and picks an entry of the shared handler table, and
 * the lookups turn the numbers in a message into PLCI, NCCI or controller objects. A message that
 * can't be parsed is refused through the return value, while a wrong number in a well-formed
 * request is mostly reported in a queued confirmation. LISTEN_REQ stores one entry per controller,
 * and ConnectInd later tests incoming calls against that entry.
 */
#include "morvane/capi/applic11.h"

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/plci.h"
#include "morvane/capi/ncci11.h"
#include "morvane/capi/plci11.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ioctlnt.h"

namespace morvane {

namespace {

// The address itself is the map key, so entries are told apart by controller object, not by
// controller number.
uint64_t ControllerKey(const Controller* controller) { return reinterpret_cast<uintptr_t>(controller); }

// The range test comes first because shifting a 32-bit value by 32 or more is undefined. Bit 3 of
// mask 0x0008 gives true.
bool MaskHas(uint32_t mask, uint32_t bit) { return bit < 32 && (mask >> bit) & 1; }

constexpr uint8_t kControllerOn = 2;
// LISTEN_REQ: EAZ digits beyond '9' and the services 6, 11 and 12 cannot be
// listened for.
constexpr uint16_t kEazBitsRefused = 0xFC00;
// Bits 6, 11 and 12 are 0x0040 + 0x0800 + 0x1000 = 0x1840.
constexpr uint16_t kServicesRefused = 0x1840;
// INFO_REQ: only the info bits 0-5 and 31 can be asked for.
constexpr uint32_t kInfoBitsRefused = 0x7FFFFFC0;

// The record length is 16 bits wide, so anything longer than 65535 bytes is cut there instead of
// wrapping to a small length.
void TraceCapiBytes(const uint8_t* bytes, size_t length) {
  if (GetTraceFlags() == 0 || !bytes || length == 0) return;
  TraceRing::WriteRecord(TRACE_CAPI, bytes, uint16_t(length > 0xFFFF ? 0xFFFF : length));
}

// The fixed fields of every served command word, as total lengths: the
// header, then what the application or the handler reads at fixed offsets.
// Structs behind them are measured by whoever reads them.
struct FixedRow {
  uint16_t command;
  uint8_t length;
};
// The lengths count from the start of the 8-byte header. CONNECT_REQ, for example, is 8 + 1 + 1 +
// 4 + 1 + 1 + 1 = 17. Dispatch11 compares them with the message length before anything is read, so
// a row must cover the highest fixed offset that its case reads: DATA_B3_REQ reads its number at
// byte 16, well inside 27.
constexpr FixedRow kFixed[] = {
    {kResetB3Req11, 10},           // NCCI
    {kConnectReq11, 17},           // controller, B channel, info mask, service, additional, EAZ
    {kDisconnectReq11, 11},        // PLCI, cause
    {kListenReq11, 17},            // controller, info mask, EAZ mask, service mask
    {kGetParamsReq11, 10},         // PLCI
    {kInfoReq11, 14},              // PLCI, info mask
    {kDataReq11, 10},              // PLCI
    {kConnectInfoReq11, 10},       // PLCI
    {kSelectB2ProtocolReq11, 11},  // PLCI, B2 protocol
    {kSelectB3ProtocolReq11, 11},  // PLCI, B3 protocol
    {kListenB3Req11, 10},          // PLCI
    {kConnectB3Req11, 10},         // PLCI
    {kDisconnectB3Req11, 10},      // NCCI
    {kGetB3ParamsReq11, 10},       // NCCI
    // NCCI, length, Data32, number, flags and the 64-bit address of the
    // data that the control device writes behind them.
    {kDataB3Req11, 27},
    {kManufacturerReq11, 9},       // function; the rest by function
    {kConnectResp11, 11},          // PLCI, reject
    {kConnectActiveResp11, 10},
    {kDisconnectResp11, 10},
    {kConnectB3Resp11, 11},        // NCCI, reject
    {kDisconnectB3Resp11, 10},
    {kDataB3Resp11, 11},           // NCCI, number
    {kResetB3Resp11, 8},
    {kInfoResp11, 8},
    {kDataResp11, 8},
    {kConnectB3ActiveResp11, 8},
    {kResetB3Resp11Old, 8},
    {kManufacturerResp11, 8},
};

// A short CAPI struct at `at` lies inside the message.
bool StructFits(const CapiMessage& message, size_t at) {
  // Must come before the subtraction below, which is unsigned and would wrap to a huge value if
  // `at` were at or past the end.
  if (at >= message.Length()) return false;
  // With a 14-byte message and `at` 11, two bytes follow the length byte, so a struct length of 0
  // to 2 fits and 3 does not.
  return message.Length() - at - 1 >= message.Data()[at];
}

}  // namespace

// Returns 0 for a command without a row, which Dispatch11 takes as an unknown command. A new
// command therefore needs a row here as well as a case there.
size_t FixedLength11(uint16_t command) {
  for (const FixedRow& row : kFixed)
    if (row.command == command) return row.length;
  return 0;
}

// Function 1 needs 8 header bytes, the function at 8, the NCCI at 9 and 10 and a byte at 11, so 12
// in all. An unlisted function needs no more than the function byte itself.
size_t ManufacturerFixedLength11(uint8_t function) {
  switch (function) {
    case 1: return 12;   // NCCI, byte
    case 16: return 11;  // controller, EAZ digit
    case 17: return 12;  // controller, EAZ digit, struct (at least its length)
    case 24: return 11;  // PLCI
    case 25: return 10;  // controller
    default: return 9;
  }
}

// One table is shared by all applications, created on the first call. Entries may be unset, so
// callers test an entry before they call through it.
Capi11Handlers& Capi11RequestHandlers() {
  static Capi11Handlers handlers;
  return handlers;
}

// ---------------------------------------------------------------------------
// Registration

uint64_t Application11::PoolSize(uint32_t messageBufferSize, uint32_t maxLogicalConnections, uint32_t maxB3Blocks,
                                  uint32_t maxB3DataLength, uint16_t* info) {
  // The output parameter gets an error code on each failing path and 0 on success, and a failing
  // path returns size 0. This test precedes the connection limit, so a request that breaks both
  // rules gets the parameter error.
  if (maxB3Blocks == 0 || maxB3DataLength < 128 || messageBufferSize < 2) {
    *info = INFO11_REGISTER_PARAMETER;
    return 0;
  }
  if (maxLogicalConnections > kMaxConnections) {
    *info = INFO11_TOO_MANY_CONNECTIONS;
    return 0;
  }
  const uint64_t messages = messageBufferSize > kMinMessages ? messageBufferSize : kMinMessages;
  // The pool holds the message part, raised to at least kMinMessages messages, and the data blocks
  // of all connections. Two connections with 7 blocks of 2048 bytes add 2 * 7 * 2048 = 28672 bytes
  // to the message part. With zero connections only the message part remains.
  const uint64_t size = messages * kMessageSize + uint64_t(maxLogicalConnections) * maxB3Blocks * maxB3DataLength;
  if (size > kMaxPoolSize) {
    *info = INFO11_REGISTER_PARAMETER;
    return 0;
  }
  *info = 0;
  return size;
}

Register11Result Application11::Register11(ApplicationSignalTarget* signalTarget, void* poolMemory,
                                           uint32_t messageBufferSize, uint32_t maxLogicalConnections,
                                           uint32_t maxB3Blocks, uint32_t maxB3DataLength) {
  return RegisterApplication<Application11>("Register11", signalTarget, poolMemory, messageBufferSize,
                                            maxLogicalConnections, maxB3Blocks, maxB3DataLength);
}

// Both handler installers finish before the registration function is set, so an application
// registered through it finds them already run. The function passes no pool memory of its own, and
// converts the typed result into the general CapiRegistration.
void InstallCapi11Registration() {
  InstallPlci11Handlers();
  InstallNcci11Handlers();
  SetCapi11Registration([](ApplicationSignalTarget* target, uint32_t messageBufferSize, uint32_t connections,
                           uint32_t blocks, uint32_t dataLength) {
    const Register11Result r = Application11::Register11(target, nullptr, messageBufferSize, connections, blocks,
                                                         dataLength);
    return CapiRegistration{r.application, r.info};
  });
}

Application11::Application11(ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength, uint32_t maxB3Blocks,
                             uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize)
    : Application("Application11", signalTarget, maxB3DataLength, maxB3Blocks, maxLogicalConnections, poolMemory,
                  poolSize) {}

// Covers an application destroyed without CapiRelease. After a CapiRelease the map is normally
// empty and the loop ends at once.
Application11::~Application11() { DeleteListenInfos(); }

// An application whose ID is already 0 returns success without doing anything, so a repeated
// release is harmless to the caller.
uint16_t Application11::CapiRelease() {
  if (ApplId() == 0) return 0;
  Trace(TRACE_TEXT_API, "Release11(%d)", unsigned(ApplId()));
  // Holds a reference until the function returns, so the object outlives the calls below even if
  // they give up other references to it.
  RefPtr<Application11> self(this);
  DeleteListenInfos();
  ReleaseAll();
  return 0;
}

MessageOrInfo Application11::GetMessage() { return DequeueMessage(INFO11_QUEUE_OVERFLOW, INFO11_QUEUE_EMPTY); }

uint16_t Application11::SetSignal(ApplicationSignal callback, void* parameter) {
  Trace(TRACE_TEXT_API, "SetSignal11(%d, %p)", unsigned(ApplId()), reinterpret_cast<void*>(callback));
  StoreSignal(callback, parameter);
  return 0;
}

// ---------------------------------------------------------------------------
// Listen

ListenInfo11* Application11::FindListenInfo(Controller* controller) const {
  if (!controller) return nullptr;
  DriverLockGuard lock;
  return static_cast<ListenInfo11*>(listenInfos_.Find(ControllerKey(controller)));
}

// Takes out one entry per round and restarts from the first, so no node pointer is kept across an
// unlocked stretch. The reference that the map held is released after the guard's scope ends, so
// that what the release sets off does not run under this lock.
void Application11::DeleteListenInfos() {
  for (;;) {
    ListenInfo11* listen;
    {
      DriverLockGuard lock;
      OrderedMap::Node* first = listenInfos_.First();
      if (OrderedMap::IsEnd(first)) return;
      listen = static_cast<ListenInfo11*>(first->value);
      listenInfos_.Remove(first->key);
    }
    listen->Release();
  }
}

// Changes, removes or creates the entry for one controller. In an existing entry, flag 1 replaces
// the EAZ mask, flag 2 the service mask, and either one the info mask as well. A new entry takes
// all three masks whatever the flags say.
uint16_t Application11::Listen(uint32_t flags, Controller* controller, uint32_t infoMask, uint16_t serviceMask,
                               uint16_t eazMask) {
  if (!controller) return INFO11_ILLEGAL_CONTROLLER;
  if (ListenInfo11* listen = FindListenInfo(controller)) {
    if (flags & 1) listen->eazMask = eazMask;
    if (flags & 2) listen->serviceMask = serviceMask;
    if (flags & 3) listen->infoMask = infoMask;
    // The entry goes only when both masks are zero. With just one of them zero it stays, although
    // ConnectInd then accepts no call for it, since it needs a bit in each mask.
    if (listen->serviceMask == 0 && listen->eazMask == 0) {
      {
        DriverLockGuard lock;
        listenInfos_.Remove(ControllerKey(controller));
      }
      listen->Release();
    }
    return 0;
  }
  // Switching off a listen that does not exist is a success and creates nothing.
  if (serviceMask == 0 && eazMask == 0) return 0;
  const TargetOrInfo found = controller->GetDispatcher(LinkAddress());
  if (!found.target && found.info) return found.info;
  RefPtr<ListenInfo11> listen(
      new (MORVANE_HERE) ListenInfo11(controller, found.target, this, infoMask, serviceMask, eazMask));
  if (!listen) return INFO_OUT_OF_LISTEN;
  // Declared after `listen`, so it is destroyed first: if the insertion fails, the lock is dropped
  // before the RefPtr gives up the new entry.
  DriverLockGuard lock;
  if (!listenInfos_.Insert(ControllerKey(controller), listen.get())) return INFO_OUT_OF_LISTEN;
  // The reference now belongs to the map. Listen or DeleteListenInfos releases it when the entry
  // is removed.
  listen.Detach();
  return 0;
}

// The checks run in a fixed order, and the first one that fails decides the info value:
// controller, EAZ mask, service mask. An EAZ mask of 0x03FF, all ten digits, passes because it
// shares no bit with 0xFC00. A confirmation is queued in every case.
void Application11::ListenReq(const CapiMessage& m) {
  const uint8_t number = m.Data()[8];
  const uint32_t infoMask = m.U32At(9);
  const uint16_t eazMask = m.U16At(13);
  const uint16_t serviceMask = m.U16At(15);
  // Any controller state will do here, so an application can listen before the controller is on.
  // Calls and manufacturer functions ask for one that is on.
  Controller* controller = LookupController(number, true);
  uint16_t info;
  if (!controller) {
    info = INFO11_ILLEGAL_CONTROLLER;
  } else if (eazMask & kEazBitsRefused) {
    info = INFO11_EAZ_MASK;
  } else if (serviceMask & kServicesRefused) {
    info = INFO11_SERVICE_MASK;
  } else {
    // Flags 7 include bits 1 and 2, so a repeated LISTEN_REQ replaces all three masks; it does not
    // add to them.
    info = Listen(7, controller, infoMask, serviceMask, eazMask);
  }
  QueueMessage<"bw">(m, kListenConf11, number, info);
}

// ---------------------------------------------------------------------------
// Lookups

PLCI* Application11::LookupPLCIObject(uint32_t key) {
  // PLCI numbers are 16 bits wide in the messages and 0 names none, so other keys are refused
  // before the search.
  if (key == 0 || key > 0xFFFF) return nullptr;
  PLCI* plci = dynamic_cast<PLCI*>(LookupPLCI(key));
  // A successful lookup also records the object in the current context, the one that PutMessage
  // pushed when a message is being served.
  if (plci) SetContextPLCI(plci);
  return plci;
}

ConnectionID* Application11::LookupNCCI(uint32_t key) {
  if (key == 0 || key > 0xFFFF) return nullptr;
  ConnectionID* connection = FindConnection(key);
  // The connection map holds PLCIs under their numbers too: an NCCI's key
  // has the NCCI number in its high byte.
  if (!connection || dynamic_cast<PLCI*>(connection)) return nullptr;
  // Not each connection found has to be a ContextNcci. One that is not is still returned, but
  // leaves the context as it was.
  if (auto* context = dynamic_cast<ContextNcci*>(connection)) SetContextNCCI(context);
  return connection;
}

// Applications count controllers from 0 and FindCapiController from 1, so number 0 looks up
// controller 1. Unless `anyState` is set, a controller that is not on is treated like one that
// does not exist.
Controller* Application11::LookupController(uint32_t number, bool anyState) {
  if (number + 1 > kMaxCapiControllers) return nullptr;
  Controller* controller = FindCapiController(number + 1);
  if (!controller || (!anyState && controller->ControllerState() != kControllerOn)) return nullptr;
  SetContextController(controller);
  return controller;
}

// On failure the confirmation is already queued, so the caller must not send another. Setting
// 0x0100 turns the request's command word into that of its confirmation: 0x0005 would become
// 0x0105. It suits only confirmations that consist of the PLCI and the Info.
PLCI* Application11::FindPLCI(const CapiMessage& m) {
  PLCI* plci = LookupPLCIObject(m.U16At(8));
  if (!plci) QueueMessage<"ww">(m, uint16_t(m.Command() | 0x0100), m.U16At(8), INFO11_ILLEGAL_PLCI);
  return plci;
}

ConnectionID* Application11::FindNCCI(const CapiMessage& m) {
  ConnectionID* ncci = LookupNCCI(m.U16At(8));
  if (ncci) return ncci;
  // GET_B3_PARAMS_CONF names the PLCI between the NCCI and the Info: none.
  if (m.Command() == kGetB3ParamsReq11) {
    QueueMessage<"www">(m, uint16_t(m.Command() | 0x0100), m.U16At(8), 0, INFO11_ILLEGAL_NCCI);
  } else {
    QueueMessage<"ww">(m, uint16_t(m.Command() | 0x0100), m.U16At(8), INFO11_ILLEGAL_NCCI);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// PUT_MESSAGE

uint16_t Application11::PutMessage(std::span<const uint8_t> buffer) {
  ContextFrame frame;
  PushContextApplication(&frame, this);
  // The first word of the message states its length. A buffer too short to hold that word counts
  // with its own size and fails the header check below.
  const size_t length = buffer.size() >= 2 ? CapiReadU16(buffer.data()) : buffer.size();
  // Tracing comes before validation, so refused messages show up too. The smaller length keeps it
  // inside the buffer when the header claims more than was passed.
  TraceCapiBytes(buffer.data(), length < buffer.size() ? length : buffer.size());
  uint16_t result;
  const uint16_t id = buffer.size() >= 4 ? CapiReadU16(buffer.data() + 2) : 0;
  // Byte 5 is the subcommand, 0 for a request. Message numbers from 0x8000 up are refused for
  // requests only, because a response repeats the number of the indication that it answers.
  const bool request = buffer.size() >= 6 && buffer[5] == 0;
  const uint16_t number = buffer.size() >= 8 ? CapiReadU16(buffer.data() + 6) : 0;
  if (length < kCapiHeaderSize || length > buffer.size() || ApplId() == 0 || id != ApplId() ||
      (request && number >= 0x8000)) {
    Trace(TRACE_TEXT, "Invalid message, len = %d, ID = %D/%D", unsigned(length), unsigned(id), unsigned(ApplId()));
    result = INFO11_ILLEGAL_MESSAGE;
  } else {
    // Handlers see just the stated length; bytes behind it in the buffer are ignored. The message
    // is a view of the caller's buffer, not a copy.
    result = Dispatch11(CapiMessage{buffer.first(length)});
  }
  PopContext(&frame);
  return result;
}

uint16_t Application11::Dispatch11(const CapiMessage& m) {
  const size_t fixed = FixedLength11(m.Command());
  if (fixed == 0) {
    Trace(TRACE_TEXT, "Oops, message was %W", unsigned(m.Command()));
    return INFO11_UNKNOWN_COMMAND;
  }
  // From here on each case may read its fixed fields without another check. Structs and the
  // manufacturer functions still need their own.
  if (m.Length() < fixed) return INFO11_ILLEGAL_MESSAGE;
  const Capi11Handlers& h = Capi11RequestHandlers();
  // Runs `handler` on the PLCI or NCCI the message names, answering 0x2002
  // or 0x2003 when there is none (`confirm`), or dropping a response.
  auto onPlci = [&](auto handler, bool confirm) -> uint16_t {
    if (!handler) return INFO11_UNKNOWN_COMMAND;
    PLCI* plci = confirm ? FindPLCI(m) : LookupPLCIObject(m.U16At(8));
    if (plci) handler(plci, m);
    return 0;
  };
  auto onNcci = [&](auto handler, bool confirm) -> uint16_t {
    if (!handler) return INFO11_UNKNOWN_COMMAND;
    ConnectionID* ncci = confirm ? FindNCCI(m) : LookupNCCI(m.U16At(8));
    if (ncci) handler(ncci, m);
    return 0;
  };
  switch (m.Command()) {
    case kResetB3Req11: return onNcci(h.resetB3Req, true);
    case kConnectReq11:
      if (!h.connectReq) return INFO11_UNKNOWN_COMMAND;
      if (Controller* controller = LookupController(m.Data()[8], false)) {
        h.connectReq(controller, m);
      } else {
        // There is no PLCI yet, so the confirmation carries 0 in its place.
        QueueMessage<"ww">(m, kConnectConf11, 0, INFO11_ILLEGAL_CONTROLLER);
      }
      return 0;
    case kDisconnectReq11: return onPlci(h.disconnectReq, true);
    case kListenReq11:
      ListenReq(m);
      return 0;
    case kGetParamsReq11:
      if (!h.getParamsReq) return INFO11_UNKNOWN_COMMAND;
      // Looked up here and not through onPlci because this confirmation has more fields than PLCI
      // and Info, and a failing one must keep the same layout.
      if (PLCI* plci = LookupPLCIObject(m.U16At(8))) {
        h.getParamsReq(plci, m);
      } else {
        QueueMessage<"wbbwbbbbs">(m, kGetParamsConf11, m.U16At(8), 0, 0, INFO11_ILLEGAL_PLCI, 0, 0, 0, 0, nullptr);
      }
      return 0;
    case kInfoReq11:
      if (!h.infoReq) return INFO11_UNKNOWN_COMMAND;
      // Tested before the PLCI is looked up, so a request with both a bad mask and a bad PLCI
      // reports the mask.
      if (m.U32At(10) & kInfoBitsRefused) {
        QueueMessage<"ww">(m, kInfoConf11, m.U16At(8), INFO11_INFO_MASK);
        return 0;
      }
      return onPlci(h.infoReq, true);
    case kDataReq11: return onPlci(h.dataReq, true);
    case kConnectInfoReq11: return onPlci(h.connectInfoReq, true);
    case kSelectB2ProtocolReq11: return onPlci(h.selectB2ProtocolReq, true);
    case kSelectB3ProtocolReq11: return onPlci(h.selectB3ProtocolReq, true);
    case kListenB3Req11: return onPlci(h.listenB3Req, true);
    case kConnectB3Req11:
      if (!h.connectB3Req) return INFO11_UNKNOWN_COMMAND;
      if (PLCI* plci = LookupPLCIObject(m.U16At(8))) {
        h.connectB3Req(plci, m);
      } else {
        QueueMessage<"www">(m, kConnectB3Conf11, m.U16At(8), 0, INFO11_ILLEGAL_PLCI);
      }
      return 0;
    case kDisconnectB3Req11: return onNcci(h.disconnectB3Req, true);
    case kGetB3ParamsReq11: return onNcci(h.getB3ParamsReq, true);
    case kDataB3Req11:
      if (!h.dataB3Req) return INFO11_UNKNOWN_COMMAND;
      if (ConnectionID* ncci = LookupNCCI(m.U16At(8))) {
        h.dataB3Req(ncci, m);
      } else {
        // Byte 16 is the block number, behind the 8-byte header, the NCCI (2), the length (2) and
        // Data32 (4). It is returned so that the application can tell which block was refused.
        QueueMessage<"wbw">(m, kDataB3Conf11, m.U16At(8), m.Data()[16], INFO11_ILLEGAL_NCCI);
      }
      return 0;
    case kManufacturerReq11: return ManufacturerReq(m);
    case kConnectResp11: return onPlci(h.connectResp, false);
    case kConnectActiveResp11: return onPlci(h.connectActiveResp, false);
    case kDisconnectResp11: return onPlci(h.disconnectResp, false);
    case kConnectB3Resp11: return onNcci(h.connectB3Resp, false);
    case kDisconnectB3Resp11: return onNcci(h.disconnectB3Resp, false);
    case kDataB3Resp11: return onNcci(h.dataB3Resp, false);
    default:
      return 0;  // the responses that need nothing
  }
}

uint16_t Application11::ManufacturerReq(const CapiMessage& m) {
  const uint8_t* d = m.Data();
  const uint8_t function = d[8];
  // Dispatch11 has only made sure of the function byte at offset 8. This second check makes the
  // reads from offset 9 on valid for the function at hand.
  if (m.Length() < ManufacturerFixedLength11(function)) return INFO11_ILLEGAL_MESSAGE;
  const Capi11Handlers& h = Capi11RequestHandlers();
  // The functions of a connection or a call are served with their handlers.
  if ((function == 1 && !h.ncciManufacturerReq) || (function == 24 && !h.plciManufacturerReq) ||
      (function == 25 && !h.manufacturerCallReq))
    return INFO11_UNKNOWN_COMMAND;
  switch (function) {
    case 1: {
      ConnectionID* ncci = LookupNCCI(CapiReadU16(d + 9));
      // An NCCI that does not exist is answered with info 1, in the same confirmation that carries
      // the handler's result.
      const uint16_t info = ncci ? h.ncciManufacturerReq(ncci, d[11]) : 1;
      QueueMessage<"bw">(m, kManufacturerConf11, function, info);
      return 0;
    }
    case 16: {
      const uint8_t number = d[9], digit = d[10];
      Controller* controller = LookupController(number, false);
      if (!controller) {
        // The final zero byte is an empty struct, so the failing confirmation has the same layout
        // as the one that carries an MSN.
        QueueMessage<"bbbwb">(m, kManufacturerConf11, function, number, digit, INFO11_ILLEGAL_CONTROLLER, 0);
      } else if (digit < '0' || digit > '9') {
        QueueMessage<"bbbwb">(m, kManufacturerConf11, function, number, digit, INFO11_ILLEGAL_PARAMETER, 0);
      } else {
        // The digit is a character: '3' asks for MSN 3.
        const XString msn = controller->GetMsn(uint16_t(digit - '0'));
        QueueMessage<"bbbws">(m, kManufacturerConf11, function, number, digit, 0, msn.Struct());
      }
      return 0;
    }
    case 17: {
      // The fixed length of 12 reaches only as far as the struct's length byte at offset 11, so
      // the contents are measured here. A struct that runs past the end makes the whole message
      // illegal, and no confirmation is sent.
      if (!StructFits(m, 11)) return INFO11_ILLEGAL_MESSAGE;
      const uint8_t number = d[9], digit = d[10];
      uint16_t info = 0;
      if (!LookupController(number, false)) {
        info = INFO11_ILLEGAL_CONTROLLER;
      } else if (digit < '0' || digit > '9') {
        info = INFO11_ILLEGAL_PARAMETER;
      }
      // The new MSN is not kept: the line's configuration names its MSNs.
      QueueMessage<"bbbw">(m, kManufacturerConf11, function, number, digit, info);
      return 0;
    }
    case 24: {
      // The PLCI sits at offset 9, behind the function byte, and not at 8 as in the other
      // commands, so FindPLCI can't be used.
      const uint16_t key = CapiReadU16(d + 9);
      PLCI* plci = LookupPLCIObject(key);
      if (plci) {
        h.plciManufacturerReq(plci, m);
      } else {
        QueueMessage<"bww">(m, kManufacturerConf11, function, key, INFO11_ILLEGAL_PLCI);
      }
      return 0;
    }
    case 25: {
      Controller* controller = LookupController(d[9], false);
      if (controller) {
        h.manufacturerCallReq(controller, m);
      } else {
        QueueMessage<"bww">(m, kManufacturerConf11, function, 0, INFO11_ILLEGAL_CONTROLLER);
      }
      return 0;
    }
    // Other functions are accepted without a confirmation.
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Calls and information from the line

PLCI* Application11::ConnectInd(Controller* controller, MsgTarget* call, ServiceRecord* service,
                                NumberRecord* numbers, CallParams* params) {
  ContextFrame frame;
  PushContextApplication(&frame, this);
  PLCI* plci = nullptr;
  ListenInfo11* listen = FindListenInfo(controller);
  if (!Overflowed() && listen) {
    // Has to run before service1tr6 is read below, as the service mask is expressed in those
    // service numbers.
    service->To1tr6Service();
    const uint32_t serviceBit = uint32_t(service->service1tr6 & 0xFF) % 32;
    // The digit '3' gives bit 3, mask value 0x0008. A leading digit of 0, the value and not the
    // character, gives 208 % 32 = 16, which lies above the 16-bit EAZ mask and so matches no
    // listen.
    const uint32_t eazBit = uint32_t(uint8_t(numbers->leadingDigit - '0')) % 32;
    const bool accept = MaskHas(listen->serviceMask, serviceBit) && MaskHas(listen->eazMask, eazBit);
    const Capi11Handlers& h = Capi11RequestHandlers();
    if (accept && h.createIncoming)
      plci = h.createIncoming(controller, call, listen->infoMask, service, numbers, params);
  }
  PopContext(&frame);
  return plci;
}

// The record is converted in place first, so the number and contents queued below are the
// converted ones, and the caller's record stays changed. No request precedes an indication, hence
// the null message.
void Application11::InfoInd(Controller*, uint32_t plciAddress, InfoRecord* info) {
  ConvertInfoTo1tr6(info);
  QueueMessage<"wws">(nullptr, kInfoInd11, uint16_t(plciAddress), uint16_t(info->infoNumber), info->contents.Struct());
}

}  // namespace morvane
