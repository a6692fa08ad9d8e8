// T30: the Group 3 fax protocol engine of one fax connection (ITU-T T.30
// phases B to E) for the calling and the answering station, sending and
// receiving, with and without error correction, with polling. It runs on
// the companded samples of a transparent B channel: it owns the signal
// objects that make and hear the line signals (V.21 control channel, the
// page modems, the calling and answer tones), builds and parses the control
// frames, decides the mode, judges the training check and the received page
// and drives the page coders.
//
// T30 is a base: the owner derives from it and supplies the document side
// through the virtual operations. The control flow is one state machine
// (OnEvent, t30machine.cpp) on the shared state-table engine; every input
// arrives there as an event number.
//
// Frames are kept with the first transmitted bit of each octet in bit 0.
// Everything runs serialised on the worker thread in the driver task.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "morvane/bchannel/faxstream.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"

namespace morvane {

struct T30Traits;
class EncodeHelper;

// What an event carries: for a frame, the FIF (from the frame's fourth
// octet) and its length including the two frame-check octets.
struct T30Input {
  uint32_t value = 0;
  const uint8_t* data = nullptr;
};

class T30 {
 public:
  static constexpr uint32_t kHeapSize = 0x18000;
  static constexpr uint16_t kV21Trailing = 4096;

  // Local option bits.
  static constexpr uint16_t kOptionFine = 0x0001;
  static constexpr uint16_t kOptionPolling = 0x0002;
  static constexpr uint16_t kOptionNoMR = 0x2000;
  static constexpr uint16_t kOptionNoT6 = 0x4000;
  static constexpr uint16_t kOptionNoEcm = 0x8000;

  // Coding word.
  static constexpr uint16_t kCodingMH = 0;
  static constexpr uint16_t kCodingMR = 1;
  static constexpr uint16_t kCodingT6 = 2;
  static constexpr uint16_t kCodingEcm = 4;

  // Result reasons.
  static constexpr uint16_t kReasonNoAnswer = 0x3311;
  static constexpr uint16_t kReasonTraining = 0x3312;
  static constexpr uint16_t kReasonIncompatible = 0x3313;
  static constexpr uint16_t kReasonTransfer = 0x3314;
  static constexpr uint16_t kReasonNoResponse = 0x3315;
  static constexpr uint16_t kReasonReceiveFailed = 0x3318;

  // Events (the machine's numbers).
  enum Event : uint16_t {
    kCall = 12, kAnswer = 13, kPollGo = 14, kRemoteReadyGo = 15, kTrainingGood = 16, kTrainingBad = 17,
    kSendGo = 18, kIncompatible = 19, kDcsAccepted = 20, kDcsRefused = 21, kEopChosen = 22, kEomChosen = 23,
    kMpsChosen = 24, kBlockChosen = 25, kAbort = 26, kTimeout = 28, kCarrierOn = 29, kTxDone = 30,
    kCarrierOff = 31, kV21CarrierOn = 32, kV21TxDone = 33,
    kFrameNSF = 35, kFrameTSI = 36, kFrameDCS = 37, kFrameMCF = 38, kFrameRTP = 39, kFrameRTN = 40,
    kFramePPR = 41, kFrameCTR = 42, kFrameDIS = 43, kFrameDCN = 44, kFrameCFR = 45, kFrameFTT = 46,
    kFrameEOR = 47, kFrameRNR = 48, kFrameCTC = 49, kFramePPSNull = 50, kFramePPSEop = 51, kFramePPSEom = 52,
    kFramePPSMps = 53, kFrameEOP = 54, kFrameEOM = 55, kFrameMPS = 56, kFrameCRP = 57, kFrameNSS = 59,
    kFrameCSI = 60, kFrameSUB = 64,
  };
  static constexpr uint16_t kEventCount = 65;

  T30(uint32_t heapSize = kHeapSize, uint16_t v21Trailing = kV21Trailing);
  virtual ~T30();
  T30(const T30&) = delete;
  T30& operator=(const T30&) = delete;

  // The machine. Events outside the table or without a transition in the
  // current state do nothing.
  void OnEvent(uint16_t event, uint32_t value = 0, const uint8_t* data = nullptr);
  // Indexes 0-7: Call, Answer, SendGo, RemoteReadyGo, Incompatible,
  // DcsAccepted, PollGo, Abort; others are ignored.
  void PostEventByIndex(unsigned index);

  // The owner's sample pump.
  void OnReceivedSamples(const uint8_t* bytes, size_t count);
  size_t ReadTransmitSamples(uint8_t* buffer, size_t count);

  // Page data (earliest bit in bit 7, modified Huffman with EOLs). The
  // engine takes the caller's reference.
  void QueuePageData(StreamBlock* packet);
  void EndPageData();
  // From the page decoder at the end of a page.
  void FaxNotifyQuality(uint32_t lines, uint32_t goodLines);
  // A frame from the V.21 receiver's HDLC decoder (with its FCS octets).
  void OnFrame(const uint8_t* frame, uint32_t length, bool bad);

  // Settings of the owner.
  void SetOptions(uint16_t options) { options_ = options; }
  uint16_t Options() const { return options_; }
  void SetLocalMaxMode(uint8_t mode) { localMaxMode_ = mode > 8 ? 8 : mode; }
  void SetPageWidth(uint16_t width) { localWidth_ = width; }
  // At most 20 characters are kept.
  void SetLocalId(const char* id);

  // What the engine holds (tests, the owner's reports).
  uint16_t State() const { return state_; }
  uint16_t Reason() const { return reason_; }
  uint8_t Mode() const { return mode_; }
  uint16_t Coding() const { return coding_; }
  uint16_t RemoteRateMask() const { return remoteRateMask_; }
  uint16_t NegotiatedWidth() const { return width_; }
  bool FineInUse() const { return fine_ != 0; }
  // The remote's fine capability (its DIS) or choice (its DCS).
  bool RemoteFine() const { return remoteFine_ != 0; }
  // The error measure of the last carrier lost.
  uint32_t TrainingError() const { return trainingError_; }
  uint8_t PageNumber() const { return pageNumber_; }
  const char* RemoteId() const { return remoteId_; }
  uint16_t RetryCount() const { return retry_; }
  uint16_t EcmRetryCount() const { return ecmRetry_; }
  uint16_t RnrCount() const { return rnr_; }
  uint16_t LocalTransmissions() const { return localTx_; }
  uint16_t RemoteV21Carriers() const { return remoteV21_; }
  uint16_t EcmFrameSize() const { return ecmFrameSize_; }
  uint32_t HeapInUse() const { return heap_.CurUse(); }
  // Page data blocks queued and not yet taken by the page encoder.
  uint32_t QueuedPageData() const { return pageQueue_.Count(); }
  bool TimerPending() const { return timer_.Pending(); }
  uint32_t TimerDueTick() const { return timer_.DueTick(); }

 protected:
  // The document side.
  virtual void Status(uint16_t code);
  virtual void StartPageData();
  virtual uint16_t OnEndTransmission();
  virtual void StartReception();
  virtual void PageData(const uint8_t* records, uint32_t length);
  virtual void OnEndReception(uint32_t lines, uint32_t goodLines);
  virtual void OnEnd(uint16_t reason);
  virtual void OnRemoteDIS();
  virtual void OnRemoteReady();
  virtual void OnDCS();
  virtual void PacketDone(StreamBlock* packet);
  virtual void Monitor(uint16_t code, uint32_t value, const uint8_t* bytes, uint32_t length);

  uint8_t RemoteReadyFlag() const { return remoteReady_; }
  // The engine's own heap, for the owner's buffers of the session.
  Heap* EngineHeap() { return &heap_; }

 private:
  friend struct T30Traits;
  static constexpr uint16_t kEcmBlockBytes = 0xFFFF;
  static constexpr uint16_t kMapBytes = 33;

  // The machine (t30machine.cpp).
  uint8_t state_ = 0;
  unsigned GuardValue(unsigned guard, const T30Input& in);
  template <unsigned N>
  int Act(const T30Input& in) {
    RunAction(N, in);
    return 0;
  }
  void RunAction(unsigned action, const T30Input& in);

  // Signal objects.
  template <class T, class... A>
  T* Make(A&&... args) {
    void* memory = heap_.Alloc(sizeof(T), __FILE__, __LINE__);
    return memory ? ::new (memory) T(std::forward<A>(args)...) : nullptr;
  }
  void SetTransmitter(ModemStream* transmitter);
  void SetReceiver(ModemStream* receiver);
  void ReleaseReceiver() { SetReceiver(nullptr); }
  void ReleaseAll();
  void StartSilence();
  static void OnV21Event(void* owner, uint16_t event, uint32_t value);
  static void OnSignalEvent(void* owner, uint16_t event, uint32_t value);
  static void OnHdlcFrame(void* owner, const uint8_t* frame, uint32_t length, bool bad);
  static void OnTimer(void* owner);
  void StartTimer(uint32_t ms);
  void StopTimer() { timer_.Stop(); }

  // Frames.
  bool QueueFrame(const uint8_t* frame, uint32_t length);
  void StartV21(uint16_t closingCount, uint32_t trailing);
  static uint32_t NextFrame(void* owner, uint8_t* buffer, uint32_t* length);
  void SendFrame(uint8_t fcf);
  void SendDIS();
  void SetStationId();
  void BuildDCS();
  void SendCTC();
  void SendPostPage();
  void SendPPR();
  void QueueIdentity(uint8_t fcf);
  void ClearFrameQueue();

  // Negotiation.
  void OnDIS(const T30Input& in);
  bool ParseDIS(const T30Input& in);
  void ParseDCS(const T30Input& in);
  void ParseCTC(const T30Input& in);
  uint16_t CodingFor(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4) const;
  void Fallback();
  void StoreRemoteId(const T30Input& in);
  bool EcmPossible() const { return (options_ & kOptionNoEcm) == 0 && ecmBuffer_ != nullptr; }
  bool EcmInUse() const { return (coding_ & kCodingEcm) != 0; }

  // Training check.
  void SendTCF();
  void StartTcfRx();
  static void OnTcfBytes(void* owner, const uint8_t* block, uint32_t length);
  void FaxCheckTraining();

  // Pages.
  void StartPageTx();
  DataStream* MakePageEncoder(uint16_t minimumLine);
  static uint32_t ReadPageData(void* owner, uint8_t* buffer, uint32_t* length);
  static uint32_t NextEcmFrame(void* owner, uint8_t* buffer, uint32_t* length);
  void ResendBlock(const uint8_t* map, bool longTraining);
  void SendNextBlock();
  void StartBlockTx(bool longTraining, bool newBlock);
  void PostPageDecision();
  void StartPageRx();
  DataStream* MakePageDecoder();
  void StartEcmRx(bool newBlock, bool training);
  static void OnEcmFrameCallback(void* owner, const uint8_t* frame, uint32_t length, bool bad);
  void OnEcmFrame(const uint8_t* frame, uint32_t length, bool bad);
  bool CheckBlock(const T30Input& in);
  bool PageGood() const;
  void ReportPage();
  static void OnPageBytes(void* owner, const uint8_t* block, uint32_t length);
  static void OnPageQuality(void* owner, uint32_t lines, uint32_t goodLines);
  void ClearMap() {
    for (uint8_t& b : map_) b = 0xFF;
  }
  bool MapBit(unsigned n) const { return n < 256 && (map_[n / 8] >> (n % 8)) & 1; }
  void ClearMapBit(unsigned n) {
    if (n < 256) map_[n / 8] = static_cast<uint8_t>(map_[n / 8] & ~(1u << (n % 8)));
  }

  Heap heap_;
  uint16_t options_ = kOptionFine;
  ModemStream* v21Receiver_ = nullptr;  // counted, lives with the engine
  ModemStream* pending_ = nullptr;      // counted
  ModemStream* receiver_ = nullptr;     // counted
  ModemStream* transmitter_ = nullptr;  // counted
  Queue frameQueue_;
  uint32_t lines_ = 0;
  uint32_t goodLines_ = 0;
  uint32_t trainingError_ = 0;
  uint32_t tcfZeros_ = 0;
  uint32_t tcfBytes_ = 0;
  uint16_t retry_ = 0;
  uint16_t rnr_ = 0;
  uint16_t reason_ = 0xFFFF;
  uint16_t postPage_ = 3;
  uint16_t coding_ = 0;
  uint16_t remoteRateMask_ = 0;
  uint16_t postPageLength_ = 0;
  uint16_t width_ = 1728;
  uint16_t localWidth_ = 1728;
  uint16_t v21Trailing_;
  uint16_t ecmRetry_ = 0;
  uint16_t localTx_ = 0;
  uint16_t remoteV21_ = 0;
  bool receiverCarrier_ = false;  // the current receiver reported a carrier it has not lost
  uint8_t mode_ = 0;
  uint8_t scanTime_ = 0;
  uint8_t remoteScanStandard_ = 0;
  uint8_t remoteScanFine_ = 0;
  uint8_t localMaxMode_ = 8;
  uint8_t pageNumber_ = 0;
  uint8_t blockNumber_ = 0;
  uint8_t remoteReady_ = 0;
  uint8_t fine_ = 0;
  uint8_t remoteFine_ = 0;
  uint8_t x_ = 0;
  uint8_t postPageFrame_[7] = {};
  char remoteId_[32] = {};
  char localId_[32] = {};
  CallbackTimer timer_;
  StreamBlock* pagePacket_ = nullptr;  // counted
  uint32_t pageRead_ = 0;
  Queue pageQueue_;
  uint16_t morePageData_ = 0;
  uint8_t map_[kMapBytes];
  uint8_t lastPpr_[32];  // the map of the last PPR received, for a resend after CTR
  uint16_t frameLength_[256] = {};
  int highestFrame_ = -1;  // the highest frame number of the block received
  uint16_t framesFilled_ = 0;
  uint16_t nextFrame_ = 0;
  uint16_t framesCounted_ = 0;
  uint16_t ecmFrameSize_ = 256;
  bool coderEnded_ = false;  // the ECM coder has given the page's last byte
  uint8_t* ecmBuffer_ = nullptr;
  DataStream* ecmCoder_ = nullptr;  // counted
  EncodeHelper* ecmEncoder_ = nullptr;  // ecmCoder_ while sending
  bool blockShort_ = false;  // the coder gave less than a frame: the block ends
};

}  // namespace morvane
