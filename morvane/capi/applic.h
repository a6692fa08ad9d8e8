// Application: the driver's record of one registered CAPI application, and
// ConnectionID, the common base of its PLCIs and NCCIs.
//
// An application owns a private message pool (a Heap over one block of
// system memory) with the queue of CAPI messages waiting for the owner, the
// signal that tells the owner a message is waiting, a 120 s supervision timer
// and the maps of its connections. Every layer that sends a CAPI message to
// an application goes through Application::QueueMessage; the owner (control
// device, AT-command handler) fetches them with GetMessage.
//
// Application11 and Application20 derive from it and add the version
// specific registration, dispatch and listen handling.
//
// Everything here runs serialised: in request handlers between
// HoldDriverTask and ReleaseDriverTask, or on the driver task. Maps and the
// queue take DriverLock themselves; the busy counter is interlocked because
// the owner's request handlers read it without the driver task.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/capi/callparams.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/msgmap.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class Application;
class Application20;
class ConnectionID;
class ContextNcci;
class NCCI20;
class Controller;
class MsgTarget;
class Packet;
class PLCI;

// ---------------------------------------------------------------------------
// CAPI message layout. Every message starts with {u16 total length, u16
// application id, u8 command, u8 subcommand, u16 message number}; the
// command word is command | subcommand << 8.

inline constexpr size_t kCapiHeaderSize = 8;
inline constexpr size_t kCapiMinMessage = 12;  // header and the address
inline constexpr uint16_t kIndicationFlag = 0x8000;

// Little-endian fields of a message. Every request reads its header and
// parameters through these, several times over, so they are inline.
inline uint16_t CapiReadU16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
inline uint32_t CapiReadU32(const uint8_t* at) {
  return uint32_t(at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24);
}

// A received CAPI message whose header has been checked: `bytes` covers
// exactly its total length, which is at least kCapiMinMessage.
struct CapiMessage {
  std::span<const uint8_t> bytes;

  const uint8_t* Data() const { return bytes.data(); }
  const uint8_t* End() const { return bytes.data() + bytes.size(); }
  size_t Length() const { return bytes.size(); }
  uint16_t ApplId() const { return CapiReadU16(Data() + 2); }
  uint16_t Command() const { return CapiReadU16(Data() + 4); }
  uint16_t Number() const { return CapiReadU16(Data() + 6); }
  uint32_t Address() const { return CapiReadU32(Data() + 8); }
  // The field at `offset`, or 0 when the message is too short to hold it.
  uint16_t U16At(size_t offset) const { return offset + 2 <= Length() ? CapiReadU16(Data() + offset) : 0; }
  uint32_t U32At(size_t offset) const { return offset + 4 <= Length() ? CapiReadU32(Data() + offset) : 0; }
  // The parameters from the address on (offset 8 up to the end).
  const uint8_t* Params() const { return Data() + kCapiHeaderSize; }
};

// The number a queued message carries: the number of the message it answers
// (a confirmation), a given number, or none (0). Indications are numbered by
// the application itself whatever is given here.
class MessageNumber {
 public:
  MessageNumber() = default;
  MessageNumber(std::nullptr_t) {}
  explicit MessageNumber(uint16_t number) : value_(number) {}
  MessageNumber(const CapiMessage& answered) : value_(answered.Number()) {}
  MessageNumber(const CapiMessage* answered) : value_(answered ? answered->Number() : 0) {}
  // A message buffer starting with a CAPI header (at least 8 bytes).
  MessageNumber(const uint8_t* answered) : value_(answered ? CapiReadU16(answered + 6) : 0) {}

  uint16_t Value() const { return value_; }

 private:
  uint16_t value_ = 0;
};

// ---------------------------------------------------------------------------
// The owner's side of the signal.

// The control device passes its completion interface; its one operation is
// called with the application whenever a message has been queued while a
// signal is set. Called with DriverLock held: it must not call back into the
// application synchronously.
class ApplicationSignalTarget {
 public:
  virtual void SignalApplication(Application* application) = 0;

 protected:
  ~ApplicationSignalTarget() = default;
};

using ApplicationSignal = void (*)(Application* application, void* parameter);

// The control device's per-application block: its per-handle record, the
// handle's key and the option flags (bit kAppFlagLineNumbers: controllers
// are numbered 0x80 + line number in both directions).
struct ControlDeviceBlock {
  void* handleRecord = nullptr;
  void* handleKey = nullptr;
  uint32_t optionFlags = 0;
  uint8_t reserved[44] = {};
};
static_assert(sizeof(ControlDeviceBlock) == 64);

// GetMessage: a message of the pool (valid until the next GetMessage or the
// application's destruction) or, with a null message, a CAPI Info.
struct MessageOrInfo {
  const uint8_t* message = nullptr;
  uint16_t info = 0;
};

// ---------------------------------------------------------------------------
// Registration limits. Each keeps a sum or product of the registration
// parameters inside what the pool, the data handles and the PLCI and NCCI
// numbering can hold; a request beyond one is refused with 0x1003.
struct RegistrationLimits {
  static constexpr uint32_t kMaxMessageBuffer = 1u << 20;  // bytes
  static constexpr uint32_t kMaxLogicalConnections = 255;  // PLCI and NCCI numbers are 8-bit
  static constexpr uint32_t kMaxB3Blocks = 255;            // outstanding blocks per connection
  static constexpr uint32_t kMaxB3DataLength = 0xFFFF;     // DATA_B3 lengths are 16-bit
  static constexpr uint32_t kMinB3DataLength = 8;
};

// Statistics: the eleven u32 of the control device's application list.
struct ApplicationStatistics {
  uint32_t applId;
  uint32_t counters[10];
};
static_assert(sizeof(ApplicationStatistics) == 44);

// ---------------------------------------------------------------------------

// The supervision of an application's queue: it runs from the last message
// queued until the owner fetches one, and calls `expired` when it runs out.
// Every queued message only moves the deadline on: restarting the timer
// would take it off the sorted timer list and put it back for each of the
// dozen messages of a call. The timer runs to the deadline it was started
// with and, when later messages moved the deadline, starts again for the
// rest, so the expiry still comes exactly one timeout after the last message.
//
// The deadline word says whether the timer is started: 0 only once the
// expiry has looked at it under DriverLock and found nothing more to do (or
// after Stop). While it is not 0 (a deadline, or kFetched after a fetch) the
// timer is pending or its expiry is still to read the word, and only that
// expiry takes it back to 0, by an exchange that fails when an Arm moved it
// meanwhile. So an Arm that finds the word not 0 and the timer pending
// moves the deadline on with one exchange, without the lock.
class MessageWatch {
 public:
  using Expired = void (*)(void* context);
  MessageWatch(uint32_t timeoutMs, void* context, Expired expired)
      : timeoutMs_(timeoutMs), context_(context), expired_(expired) {}

  // A message was queued: the watch runs until one timeout from now.
  void Arm();
  // A message was fetched: the watch stops (takes no lock; a timer left
  // running finds nothing to do when it comes).
  void Disarm();
  // Stops the watch and its timer.
  void Stop();
  bool Running() const {
    const uint64_t deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && deadline != kFetched;
  }

 private:
  // Stopped by a fetch while the timer may still run: a millisecond no
  // deadline ever reaches.
  static constexpr uint64_t kFetched = ~uint64_t(0);
  static void OnTimer(void* self);

  uint32_t timeoutMs_;
  void* context_;
  Expired expired_;
  // The millisecond (GetTickMs64) the watch runs out at, kFetched or 0
  // (see above).
  std::atomic<uint64_t> deadline_{0};
  CallbackTimer timer_;
};

class Application : public MessageMapBase, public ApplicationEvents {
 public:
  static constexpr uint32_t kMessageTimeoutMs = 120000;
  // Bytes a pool block takes beyond the message it holds.
  static constexpr size_t kBlockOverhead = 16;

  // Takes an application id (0 when none is free: the application is then
  // not entered in the global map and receives nothing), creates the pool
  // over `poolMemory` or over new system memory of `poolSize` bytes, and
  // enters the application, counted, in the global application map.
  Application(const char* name, ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength,
              uint32_t maxB3Blocks, uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize);

  // ---- identity and registration ---------------------------------------
  uint16_t ApplId() const { return applId_; }
  // False when no id was free or the pool memory could not be had; such an
  // application is released again by its registration.
  bool Usable() const { return applId_ != 0 && poolReady_; }
  uint32_t MaxB3DataLength() const { return maxB3DataLength_; }
  uint32_t MaxB3Blocks() const { return maxB3Blocks_; }
  uint32_t MaxLogicalConnections() const { return maxLogicalConnections_; }
  ControlDeviceBlock& DeviceBlock() { return deviceBlock_; }
  uint32_t OptionFlags() const override { return deviceBlock_.optionFlags; }
  void SetOptionFlags(uint32_t flags) { deviceBlock_.optionFlags |= flags; }
  void* SignalParameter() const { return signalParameter_; }

  // ---- queue ---------------------------------------------------------------
  // Builds one CAPI message by the format (see morvane/core/capifmt.h) into
  // a pool block and queues it; moves the message watch on and signals the
  // owner unless a busy section is open. A message that does not fit the
  // pool is lost: the overflow flag tells the next GetMessage. Answers the
  // number the message was queued under (an indication's is its own), or 0
  // when it was lost.
  uint16_t QueueMessageV(MessageNumber number, uint16_t command, const char* format, const CapiArg* args,
                         size_t argCount);
  // The same with a format read at compile time: `args` holds the plan's
  // ArgCount() arguments.
  uint16_t QueueMessagePlan(MessageNumber number, uint16_t command, const CapiPlan& plan, const CapiArg* args);
  template <typename... Args>
  uint16_t QueueMessage(MessageNumber number, uint16_t command, CapiPlanFor<std::type_identity_t<Args>...> format,
                        const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    return QueueMessagePlan(number, command, format.Plan(), slots);
  }
  // The same with the format as a template argument, QueueMessage<"dw">(...):
  // its parameters are packed straight, with no walk over the letters.
  template <CapiFormatText kFormat, typename... Args>
  uint16_t QueueMessage(MessageNumber number, uint16_t command, const Args&... args) {
    static_assert(CapiFormat<kFormat>::kPlan.ArgCount() == sizeof...(Args), "the format takes other arguments");
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    return QueueMessagePlan(number, command, CapiFormat<kFormat>::kPlan, slots);
  }
  // Queues a copy of a message built elsewhere (header and parameters); its
  // application id is set to this application's.
  void QueueBuiltMessage(const uint8_t* message);
  // The common part of GET_MESSAGE.
  MessageOrInfo DequeueMessage(uint16_t overflowInfo, uint16_t emptyInfo);
  uint32_t QueuedMessages() const { return queue_.Count(); }
  bool Overflowed() const { return overflow_ != 0; }

  // A busy section: signalling that offers a call to several applications
  // raises each one's counter, then ends each section with ReleaseWithNotify,
  // so the application is signalled once for the whole offer.
  void EnterBusy() { busy_.fetch_add(1); }
  void ReleaseWithNotify();
  int32_t BusyCount() const { return busy_.load(); }

  // Blocks of the message and data pool (DATA_B3_IND buffers); FreeMemory
  // returns them.
  void* AllocPool(size_t size, const char* file, int line);
  bool TimerPending() const { return messageWatch_.Running(); }

  // ---- connections --------------------------------------------------------
  // The connection map holds a reference on each entry; an address already
  // present keeps its entry.
  void AddConnection(ConnectionID* connection);
  void RemoveConnection(ConnectionID* connection);
  // An NCCI is a connection counted as an NCCI as well (NcciCount): the
  // NCCIs are told first when the application goes.
  void AddNcci(ConnectionID* ncci);
  void RemoveNcci(ConnectionID* ncci);
  // The connection under the 16-bit key (a PLCI address), or null.
  ConnectionID* LookupPLCI(uint32_t key) const;
  ConnectionID* FindConnection(uint32_t address) const;
  // The same for a caller that holds DriverLock.
  ConnectionID* FindConnectionLocked(uint32_t address) const;
  uint32_t ConnectionCount() const { return uint32_t(connections_.Count()); }
  uint32_t NcciCount() const { return nccis_; }

  // The common part of CapiRelease: the application leaves the global map, its
  // id is freed and every connection is told. Returns 0.
  uint16_t ReleaseAll();

  void CountEvent(uint32_t kind);
  void GetStatistics(ApplicationStatistics* record) const;

  // ---- virtual operations (base behaviour; the versions override) ----------
  virtual int EarlyB3Enabled(Controller* controller);
  virtual uint32_t NotificationMask(Controller* controller);
  // A call is offered: the new PLCI, or null. `call` is the layer-3 call.
  virtual PLCI* ConnectInd(Controller* controller, MsgTarget* call, ServiceRecord* service, NumberRecord* numbers,
                           CallParams* params);
  virtual PLCI* ResumeInd(Controller* controller, MsgTarget* call, const uint8_t* callIdentity);
  void LineEventInd(Controller* controller, uint32_t kind, const void* data, uint32_t length) override;
  void DChannelTxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) override;
  void DChannelRxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) override;
  uint32_t LineInterest(Controller* controller) const override;
  virtual void InfoInd(Controller* controller, uint32_t plciAddress, InfoRecord* info);
  // Whether InfoInd of an ETSI-coded record with this mask bit would reach
  // the application at all; asked before the record is passed on, so one
  // that nobody asked for costs nothing more. The base takes every record.
  virtual bool WantsInfo(Controller* controller, int16_t maskBit);
  // The test before WantsInfo, with no call: false only where WantsInfo
  // would answer false too, as no record of the application asks for the
  // ETSI mask bit. Layer 3 reports a dozen elements and more per call, and
  // most applications ask for none of them.
  bool MayWantInfoBit(int16_t maskBit) const {
    const uint32_t asked = infoBitsAsked_.load(std::memory_order_relaxed);
    return asked == kEveryInfoBit || (maskBit >= 0 && maskBit < 32 && (asked >> maskBit) & 1);
  }
  // The mask bits 0-31 for which MayWantInfoBit may answer true, all at
  // once: layer 3 asks once for a message's elements.
  uint32_t InfoBitsMayWant() const { return infoBitsAsked_.load(std::memory_order_relaxed); }
  // The application as its CAPI 2.0 class, or null; no cast through the
  // virtual bases on every message.
  virtual Application20* AsApplication20() { return nullptr; }
  // CAPI RELEASE (named apart from RefObject::Release, which drops a
  // reference).
  virtual uint16_t CapiRelease();
  // `message` is the buffer the owner received; its header's total length
  // must lie inside it.
  virtual uint16_t PutMessage(std::span<const uint8_t> message);
  virtual MessageOrInfo GetMessage();
  virtual uint16_t SetSignal(ApplicationSignal callback, void* parameter);
  // The number with the party's host part joined to it where the
  // application wants that; a party without a host keeps its number as it
  // is, which callers rely on to skip the call.
  virtual XString AppendPartyName(Controller* controller, const XString& number, const PartyRecord& party);

 protected:
  ~Application() override;

  void StoreSignal(ApplicationSignal callback, void* parameter);
  // The number the next indication gets.
  uint16_t NextIndicationNumber() const { return uint16_t(indicationCounter_ | kIndicationFlag); }
  // Every connection is told that the application is gone: NCCIs first,
  // then every entry of the connection map. Entries a call removes are not
  // visited any more.
  void ReleaseConnections();

  // The info mask bits that some record of the application asks for (see
  // MayWantInfoBit); every bit, the start, leaves the answer to WantsInfo.
  static constexpr uint32_t kEveryInfoBit = ~uint32_t{0};
  uint32_t InfoBitsAsked() const { return infoBitsAsked_.load(std::memory_order_relaxed); }
  void SetInfoBitsAsked(uint32_t bits) { infoBitsAsked_.store(bits, std::memory_order_relaxed); }

 private:
  static void OnIdleTimer(void* self);
  void Signal();
  // Takes a block for a message of `paramsSize` parameter bytes, or null.
  uint8_t* AllocMessage(size_t paramsSize);
  bool Enqueue(uint8_t* block);  // false: lost (overflow flag set)
  void LoseMessage(uint16_t number, uint16_t command);
  // The steps of queueing one message. OpenMessage opens a busy section
  // and answers the number the message goes under. Under DriverLock (held
  // from the block's allocation on, so that the pool and the queue take it
  // once), PostMessageLocked completes the header of `block` (null: no
  // block could be had) and queues it: false when the message is lost.
  // CloseMessage, after the lock, signals and closes the section; it
  // answers what QueueMessageV answers.
  uint16_t OpenMessage(MessageNumber number, uint16_t command);
  bool PostMessageLocked(uint8_t* block, size_t paramsSize, uint16_t command, uint16_t messageNumber);
  uint16_t CloseMessage(bool queued, uint16_t messageNumber);

  uint16_t applId_ = 0;
  uint16_t overflow_ = 0;
  uint32_t maxB3DataLength_;
  uint32_t maxB3Blocks_;
  uint32_t maxLogicalConnections_;
  ControlDeviceBlock deviceBlock_;
  ApplicationSignal signalCallback_ = nullptr;
  void* signalParameter_ = nullptr;
  ApplicationSignalTarget* signalTarget_;
  uint8_t* lastFetched_ = nullptr;
  std::atomic<int32_t> busy_{0};
  std::atomic<uint32_t> infoBitsAsked_{kEveryInfoBit};
  uint32_t indicationCounter_ = 0;
  Queue queue_;
  OrderedMap connections_;  // address -> ConnectionID, counted
  uint32_t nccis_ = 0;      // the connections counted as NCCIs, under DriverLock
  Heap pool_;
  bool poolReady_ = false;
  MessageWatch messageWatch_{kMessageTimeoutMs, this, &Application::OnIdleTimer};
  uint32_t counters_[10] = {};
};

// The global application map (ApplicationMap of the adapter registry) holds
// ApplicationEvents; this finds the Application of an id.
Application* FindApplication(uint16_t applId);
// Ids handed out and free (for diagnostics and tests).
bool ApplicationIdInUse(uint16_t applId);

// ---------------------------------------------------------------------------

// 256 bits, bit n = the DTMF or tone character with code n.
struct DtmfMask {
  uint8_t bits[32] = {};

  bool Test(uint8_t code) const { return (bits[code / 8] >> (code % 8)) & 1; }
  void Set(uint8_t code) { bits[code / 8] |= uint8_t(1u << (code % 8)); }
  bool Empty() const;
};

// The common base of every PLCI and NCCI. It ties the connection to its
// application (the current application of CurrentContext at construction,
// counted) and its CAPI address, and receives the DTMF and echo-canceller
// events of its channel. Its message-map parent is the application, so a
// FACILITY key that the connection's map does not bind is served by the
// application's map.
class ConnectionID : public MessageMapBase, public ConnectionEvents {
 public:
  explicit ConnectionID(const char* name);

  // ---- virtual operations (after GetMessageMap) ---------------------------
  // The application is gone (RELEASE or its message timer expired): the
  // connection clears itself.
  virtual void AppReleased();
  // The connection's channel; `alloc` lets a call take one when it has none.
  virtual PhysicalLayer* GetChannel(int alloc);
  virtual void NdmcDataInd(uint16_t value, const uint8_t* bytes, uint16_t length);
  // What the connection is, or null; every request looks its connection up
  // by address, so this is asked without a cast through the virtual bases.
  virtual PLCI* AsPlci() { return nullptr; }
  virtual ContextNcci* AsContextNcci() { return nullptr; }
  virtual NCCI20* AsNcci20() { return nullptr; }

  // ConnectionEvents: both queue a FACILITY_IND.
  void DtmfInd(uint16_t code) override;
  void EchoCancellerInd(uint16_t value) override;

  Application* GetApplication() const { return application_.get(); }
  // Whether its application counts it as an NCCI (AddNcci); under DriverLock.
  bool CountedAsNcci() const { return countedAsNcci_; }
  uint32_t Address() const { return address_; }
  void SetAddress(uint32_t address) { address_ = address; }
  const DtmfMask& Dtmf() const { return dtmf_; }

 protected:
  ~ConnectionID() override;

 private:
  friend void AddDtmfMask(ConnectionID*, const DtmfMask&, uint16_t);
  friend void RemoveDtmfMask(ConnectionID*, const DtmfMask&);
  friend class Application;

  RefPtr<Application> application_;
  uint32_t address_ = 0;
  bool countedAsNcci_ = false;
  DtmfMask dtmf_;
};

// Detection starts on the connection's channel when its mask turns non-empty
// and stops when it turns empty again.
void AddDtmfMask(ConnectionID* connection, const DtmfMask& mask, uint16_t characteristics);
void RemoveDtmfMask(ConnectionID* connection, const DtmfMask& mask);

// ---------------------------------------------------------------------------
// What the listen records and the PLCI need of layer 3 and the B3 stack.
// Calls, dispatchers and B3 dispatchers are built above this layer and
// travel as their MsgTarget base; the signalling installs these operations.
// An operation that is not installed does nothing (and answers null or the
// Info given).
struct CapiSignallingLinks {
  // Dispatch
  void (*addListener)(MsgTarget* dispatch, Application* application) = nullptr;
  void (*removeListener)(MsgTarget* dispatch, Application* application) = nullptr;
  // Call-independent INFO_REQ with the facility data array; a CAPI Info.
  uint16_t (*dispatchInfoReq)(MsgTarget* dispatch, const XString& facilityData) = nullptr;
  // CallRef
  void (*addPlci)(MsgTarget* call, PLCI* plci) = nullptr;
  void (*removePlci)(MsgTarget* call, PLCI* plci) = nullptr;
  PhysicalLayer* (*callChannel)(MsgTarget* call, int alloc) = nullptr;
  // BDispatch
  void (*attachPlci)(MsgTarget* bDispatch, PLCI* plci) = nullptr;
  void (*detachPlci)(MsgTarget* bDispatch, PLCI* plci) = nullptr;
};
CapiSignallingLinks& SignallingLinks();

// ---------------------------------------------------------------------------

// An application's LISTEN settings for one controller. Creating one
// registers the application with the controller and, when the line has a
// dispatcher, as listener with it; destroying one undoes both.
class ListenInfo : public RefObject {
 public:
  ListenInfo(Controller* controller, MsgTarget* dispatcher, Application* application, uint32_t infoMask,
             uint32_t cipMask, uint32_t manufacturerMask, uint32_t notificationMask, uint32_t dChannelAccess);

  Controller* GetController() const { return controller_.get(); }
  MsgTarget* Dispatcher() const { return dispatcher_; }
  bool AllClear() const {
    return infoMask == 0 && cipMask == 0 && manufacturerMask == 0 && notificationMask == 0 && dChannelAccess == 0;
  }

  uint32_t infoMask;          // bit 9 early B3, bit 13 no party names
  uint32_t cipMask;
  uint32_t manufacturerMask;  // bit n: line events of kind n
  uint32_t notificationMask;  // supplementary-service notifications
  uint32_t dChannelAccess;    // 0x0C80: the D-channel frames

 protected:
  ~ListenInfo() override;

 private:
  RefPtr<Controller> controller_;
  MsgTarget* dispatcher_;      // not counted
  Application* application_;   // not counted
};

// The result of registering an application of either version.
template <typename App>
struct RegisterResult {
  App* application = nullptr;  // holds one reference for the caller
  uint16_t info = 0;           // the CAPI Info when no application was made
};

// Traces a registration as the API trace shows it ("Register20(...) = 3" or
// ": Error 1001").
void TraceRegistration(const char* what, const void* poolMemory, uint32_t messageBufferSize,
                       uint32_t maxLogicalConnections, uint32_t maxB3Blocks, uint32_t maxB3DataLength,
                       const Application* application, uint16_t info);

// Registers an application of kind App (Application20, Application11) with
// the pool App::PoolSize gives it: the application, or the Info of the
// refusal (the parameters, no id left, or no memory). A refused
// application goes again without ever having been visible.
template <typename App>
RegisterResult<App> RegisterApplication(const char* what, ApplicationSignalTarget* signalTarget, void* poolMemory,
                                        uint32_t messageBufferSize, uint32_t maxLogicalConnections,
                                        uint32_t maxB3Blocks, uint32_t maxB3DataLength) {
  RegisterResult<App> result;
  const uint64_t poolSize =
      App::PoolSize(messageBufferSize, maxLogicalConnections, maxB3Blocks, maxB3DataLength, &result.info);
  if (poolSize) {
    RefPtr<App> application(new (MORVANE_HERE) App(signalTarget, maxB3DataLength, maxB3Blocks,
                                                   maxLogicalConnections, poolMemory, size_t(poolSize)));
    if (!application) {
      result.info = INFO_OS_RESOURCE_ERROR;
    } else if (!application->Usable()) {
      result.info = application->ApplId() == 0 ? INFO_TOO_MANY_APPLICATIONS : INFO_OS_RESOURCE_ERROR;
      application->ReleaseAll();
    } else {
      result.application = application.Detach();
    }
  }
  TraceRegistration(what, poolMemory, messageBufferSize, maxLogicalConnections, maxB3Blocks, maxB3DataLength,
                    result.application, result.info);
  return result;
}

}  // namespace morvane
