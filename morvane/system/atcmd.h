// ATCmdHandler: the modem a virtual COM port emulates. This file holds its
// command side: bytes the port writes in command mode are collected into a
// command line (with echo), tokenised, parsed against a table of command
// shapes and executed; results and listings go back to the port as blocks
// from the handler's own heap. The settings it works on are atsettings.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "morvane/core/capifmt.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/system/atsettings.h"

namespace morvane {

class Application;
struct ATCommand;

// A block handed to the port: the bytes, their count and a zero word.
struct PortBlock {
  uint8_t* data;
  uint16_t length;
  uint16_t reserved;
};

enum class ModemResult : uint16_t {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

// What a command answers: go on, stop the line with ERROR, or end the line
// without a final result (the call's result follows later).
enum class CommandAnswer : uint8_t { kDone = 0, kError = 1, kPending = 2 };

// Call events: one per handled CAPI message (ATCallEventOf), then the
// events of the commands, the port and the DTR line.
enum class ModemEvent : uint8_t {
  kAlertConf,
  kConnectConf,
  kConnectInd,
  kConnectActiveInd,
  kDisconnectInd,
  kInfoInd,
  kConnectB3Conf,
  kConnectB3Ind,
  kConnectB3ActiveInd,
  kDisconnectB3Ind,
  kDataB3Conf,
  kDataB3Ind,
  kDial,
  kAnswer,
  kHangUp,
  kOnline,
  kPortData,
};
inline constexpr unsigned kModemEventCount = 17;

enum class ModemCallState : uint8_t { kIdle, kDialing, kAnswering, kRinging, kOnline, kOnlineCommand, kDisconnecting, kRejecting };

// What an event carries: the CAPI message, or the bytes the port wrote
// (with their block when the port handed one over).
struct ModemInput {
  const uint8_t* message = nullptr;
  const uint8_t* bytes = nullptr;
  size_t count = 0;
  PortBlock* block = nullptr;
};
struct ModemCallTraits;

class ATCmdHandler : public HeapObject {
 public:
  static constexpr uint32_t kHeapSize = 32 * 1024;
  static constexpr size_t kLineMax = 129;
  static constexpr size_t kResponseMax = 80;
  static constexpr size_t kPortNameMax = 16;
  static constexpr size_t kConfiguredNameMax = 54;
  // What opening the port registers, whatever S21 and S23 hold.
  static constexpr uint16_t kOpenB3Blocks = 2;
  static constexpr uint16_t kOpenB3Length = 2048;
  static constexpr uint32_t kMessageBufferSize = 1024;
  static constexpr uint16_t kRequestSubcommand = 0x80;
  static constexpr uint32_t kRingRepeatMs = 3200;

  // `serviceKey` is the driver's service key whose "Parameters" hold the
  // profiles; null takes the one given at driver entry.
  ATCmdHandler(const char* portName, const char* configuredName, const UNICODE_STRING* serviceKey = nullptr);
  ATCmdHandler(const ATCmdHandler&) = delete;
  ATCmdHandler& operator=(const ATCmdHandler&) = delete;

  virtual uint16_t Query() { return 0xFFFF; }
  virtual void OnCompletion() {}
  virtual void Spare() {}
  virtual void OnClassMode(uint16_t) {}
  virtual void OnReset() {}
  virtual void RingOn() {}
  virtual void CarrierOn() {}
  virtual void CarrierOff() {}
  // Hands a block to the port; the base drops the bytes at once.
  virtual void DeliverToPort(PortBlock* block) { PortBlockDone(block); }
  virtual void ReleasePortBlock(PortBlock*) {}
  virtual ~ATCmdHandler();

  // The port has opened: factory settings, then profile 0 when stored.
  void Open();
  void OnCommandInput(const uint8_t* bytes, size_t count);
  // A block the port wrote: command input while idle, ringing or in online
  // command mode; while a call is being set up it hangs up; online it is
  // data for the line. The block comes back through ReleasePortBlock once
  // its bytes are taken (at once unless it is queued for the line).
  void OnPortData(PortBlock* block);
  // The same for bytes the caller keeps: online they are copied into a
  // block of the modem's own.
  void OnPortData(const uint8_t* bytes, size_t count);
  // The port's DTR line dropped.
  void DropDTR();
  ModemCallState CallState() const { return static_cast<ModemCallState>(callState_); }
  // The port gives back a block it was handed.
  void PortBlockDone(PortBlock* block);
  // Word length of the port, 5 to 8 bits.
  void SetWordLength(uint8_t bits);
  // Gives back every block the modem holds for the line, unsent (the port's
  // transmit purge and its close).
  void FlushTransmit();
  // The port closes: the data of a call are dropped (the blocks it holds
  // go back to the port, received blocks are answered) and the modem's
  // application goes; the call state waits for the next open.
  void PortClosed();
  // Counts for the port's status and for checks.
  uint32_t SentUnconfirmed() const { return static_cast<uint32_t>(sentBuffers_.Count()); }
  uint32_t TransmitBlocksHeld() const { return transmitQueue_.Count() + (txBlock_ != nullptr ? 1u : 0u); }
  uint32_t ReceivedPacketsHeld() const { return receiveQueue_.Count() + (rxPacket_ != nullptr ? 1u : 0u); }

  void SendResult(ModemResult code);
  void Print(const char* format, ...);
  void Echo(uint8_t byte);

  void LoadProfile(uint16_t n);
  bool SaveProfile(uint16_t n);
  void ResetProfile(uint16_t n);
  bool SelectPreset(uint16_t n);
  bool SetRegister(uint16_t reg, uint16_t value);

  // The modem's own CAPI application. Registering again with the pair last
  // registered does nothing; the application is released first otherwise.
  void RegisterApplication(uint16_t blocks, uint16_t length);
  void ReleaseApplication();
  // Fetches the application's queued messages; only the outermost entry
  // into the handler does, so a confirmation queued while a request goes
  // out is handled after the current event, never inside it.
  void ProcessMessages();
  // Builds one message behind its header and hands it to the application
  // (dropped without one). Requests carry the request counter as their
  // number, everything else `number`.
  template <typename... Args>
  uint16_t SendCapi(uint16_t number, uint16_t command, const char* format, const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    return SendCapiV(number, command, format, slots, sizeof...(Args));
  }
  // Answers the application's Info for the message, 0xFFFF when none went
  // out (no application, or it did not fit).
  uint16_t SendCapiV(uint16_t number, uint16_t command, const char* format, const CapiArg* args, size_t count);
  // LISTEN_REQ to controller S34 with the masks of S43-S46 (all zero when
  // `silent`: the controller offers no more calls).
  void SendListen(bool silent = false);
  uint16_t ApplId() const { return applId_; }

  const ModemSettings& Settings() const { return settings_; }
  const XString& DialNumber() const { return dialNumber_; }
  uint8_t DataMask() const { return dataMask_; }
  int32_t PortBlocksHeld() const { return portBlocks_.Count(); }

 protected:
  // Every message the modem fetches from its application; the base drops
  // it (LISTEN_CONF and the messages no call state asks for).
  virtual void OnCapiMessage(const uint8_t* /*message*/) {}
  // Every message the modem hands to its application, as built.
  virtual void OnCapiSent(const uint8_t* /*message*/, size_t /*length*/) {}
  // One entry into the handler (a port block, a timer, the application's
  // signal, the opening): ends with ProcessMessages.
  void Enter() { ++processingDepth_; }
  void Leave() { ProcessMessages(); }

  // One message fetched from the application: the event its command word
  // names (messages of other commands are dropped). `message` holds at
  // least the length its header gives.
  void HandleCapiMessage(const uint8_t* message);

  // Feeds one event to the call state machine; answers what the command
  // that raised it does.
  CommandAnswer HandleEvent(ModemEvent event, const ModemInput& input = {});

 private:
  struct Token;
  class LineParser;

  void CollectCommandInput(const uint8_t* bytes, size_t count);
  void Parse();
  CommandAnswer Execute(const ATCommand& command);
  CommandAnswer ExecuteListing(uint16_t n);
  void SendFinal(ModemResult code);
  void VPrint(const char* format, va_list args);
  void Deliver(const uint8_t* bytes, size_t length, const char* what);
  bool IsCapiController(uint16_t controller) const;
  void ProfileName(uint16_t n, char* name, size_t size) const;

  char portName_[kPortNameMax + 1] = {};
  char configuredName_[kConfiguredNameMax + 1] = {};
  const UNICODE_STRING* serviceKey_;
  uint16_t inputState_ = 0;
  uint16_t lineLength_ = 0;
  uint8_t line_[kLineMax + 1] = {};
  bool lineOverflow_ = false;
  XString dialNumber_;
  ModemSettings settings_;
  uint8_t dataMask_ = 0xFF;
  Heap heap_;
  OrderedMap portBlocks_;

  static void SignalFromApplication(Application* application, void* handler);
  static void RunSignalled(void* handler);
  Application* application_ = nullptr;  // holds the registration's reference
  uint16_t applId_ = 0;
  uint16_t registeredBlocks_ = 0;
  uint16_t registeredLength_ = 0;
  uint16_t requestCounter_ = 0;
  int32_t processingDepth_ = 0;
  // The application's signal comes under DriverLock and must not call
  // back: it only posts this call, which fetches in the driver task.
  DeferredCall signalled_;

  // ---- the call state machine (atmachine.cpp) ----
  friend struct ModemCallTraits;
  unsigned GuardValue(ModemInput input);
  void RingStep();
  static void GuardExpired(void* handler);
  void ReportDisconnect(uint16_t reasonOrInfo);
  void SendConnect();
  void RejectOffered(uint32_t plci, uint16_t number, uint16_t reject);
  XString OwnNumber() const;
  int ActDialOut(ModemInput);
  int ActNoDialtone(ModemInput);
  int ActError(ModemInput);
  int ActAcceptCall(ModemInput);
  int ActDisconnectCall(ModemInput);
  int ActRejectCall(ModemInput);
  int ActDisconnectB3(ModemInput);
  int ActOnlineOk(ModemInput);
  int ActOnlineConnect(ModemInput);
  int ActCommandInput(ModemInput);
  int ActOffer(ModemInput);
  int ActIgnoreOffer(ModemInput);
  int ActRefuseOffer(ModemInput);
  int ActRingingStarts(ModemInput);
  int ActAlertFailed(ModemInput);
  int ActDialConfirmed(ModemInput);
  int ActDialFailed(ModemInput);
  int ActHangUpConfirmed(ModemInput);
  int ActHangUpConfirmFailed(ModemInput);
  int ActActiveOut(ModemInput);
  int ActActiveIn(ModemInput);
  int ActB3Confirmed(ModemInput);
  int ActB3ConfirmFailed(ModemInput);
  int ActB3Offered(ModemInput);
  int ActB3Refused(ModemInput);
  int ActB3Active(ModemInput);
  int ActInfoResp(ModemInput);
  int ActB3DownClear(ModemInput);
  int ActB3Down(ModemInput);
  int ActCallFailed(ModemInput);
  int ActCleared(ModemInput);
  int ActRingingCleared(ModemInput);
  int ActDisconnectResp(ModemInput);
  int ActDataResp(ModemInput);
  int ActTransmit(ModemInput);
  int ActDropPortData(ModemInput);
  int ActDataConfirmed(ModemInput);
  int ActDataLost(ModemInput);
  int ActQueueData(ModemInput);

  // ---- the data paths (atdata.cpp) ----
  // A received DATA_B3_IND waiting for the port: its data stay in the
  // application's area until the DATA_B3_RESP.
  struct CapiPacket {
    const uint8_t* data;
    uint32_t length;
    uint16_t number;
    uint16_t handle;
  };
  enum class PppTx : uint8_t { kHunt, kInFrame, kEscaped };
  enum class PppRx : uint8_t { kTakePacket, kData, kFcsLow, kFcsHigh, kEndFrame };
  static constexpr uint16_t kMaxUnconfirmed = 4;
  static constexpr uint16_t kDeliveryConfirmation = 0x0004;
  int32_t MaxUnconfirmed() const;
  static constexpr int32_t kMaxPortBlocks = 4;
  static constexpr uint16_t kPortBlockSize = 512;
  static constexpr uint16_t kPppBlockFull = 500;
  static constexpr uint32_t kConnectPacingMs = 500;
  // A block the modem made itself from bytes its caller keeps.
  static constexpr uint16_t kOwnBlockMark = 0x4F57;

  void CheckEscape(const uint8_t* bytes, size_t count);
  void EscapeGuardExpired();
  void Transmit();
  void SendTransparent();
  void SendPpp();
  void GiveBackTransmitBlock();
  bool NewTransmitFrame();
  void SendData(uint8_t* buffer, uint16_t length);
  void FreeSentBuffer(uint16_t handle);
  void FreeSentBuffers();
  void QueueReceived(const uint8_t* message);
  void AnswerPacket(const CapiPacket* packet);
  void DeliverData();
  bool BuildTransparent(uint8_t* block, uint16_t* fill);
  bool BuildPpp(uint8_t* block, uint16_t* fill);
  void PutPppByte(uint8_t* block, uint16_t* fill, uint8_t byte);
  bool NextPacket();
  void ResetData();
  void Flush();
  void DropTransmitFrame();
  void ReturnPortBlock(PortBlock* block);
  static void PacingExpired(void* handler);
  bool IsOnline() const;

  Queue transmitQueue_;
  PortBlock* txBlock_ = nullptr;
  uint16_t txPosition_ = 0;
  uint8_t* txFrame_ = nullptr;
  uint16_t txFrameLength_ = 0;
  uint16_t txFrameCapacity_ = 0;
  bool txFrameOverflow_ = false;
  PppTx pppTx_ = PppTx::kHunt;
  OrderedMap sentBuffers_;
  uint16_t dataHandle_ = 0;
  Queue receiveQueue_;
  CapiPacket* rxPacket_ = nullptr;
  uint32_t rxPosition_ = 0;
  PppRx pppRx_ = PppRx::kTakePacket;
  uint16_t rxFcs_ = 0;
  uint16_t escapeCount_ = 0;
  int32_t transmitting_ = 0;
  int32_t delivering_ = 0;
  // A nested PortData that the state machine queued for the line.
  bool blockTaken_ = false;
  CallbackTimer pacingTimer_;

  uint8_t callState_ = 0;
  uint32_t plci_ = 0;
  uint32_t ncci_ = 0;
  uint16_t offeredNumber_ = 0;
  // A hang-up before CONNECT_CONF named the PLCI: the confirmation clears.
  bool clearOnConfirm_ = false;
  CallbackTimer guardTimer_;
};

}  // namespace morvane
