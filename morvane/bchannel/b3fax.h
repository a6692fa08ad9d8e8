// The fax B3 protocol (B3 protocols 4 and 5): Group 3 fax after T.30 over a
// transparent B channel, with SFF documents at the CAPI side.
//
// BDispatchFax is the channel's B3 dispatcher over its transparent B2 object;
// one exists per channel and a later fax connection on the same channel uses
// it again. BCallRefFax is one fax connection: a B3 call reference towards
// the NCCI and a T.30 engine towards the line. It sets the engine up from the
// PLCI's B protocol, runs the connection's own machine (connect, answer,
// offer, active indication, release), pumps the line's companded samples
// between the channel and the engine, feeds the application's SFF document
// to the engine through its SffReader and turns received pages into SFF
// through its SffWriter, and reports the fax NCPI and the engine's reason.
//
// Protocol 5 differs from 4 in two points: CONNECT_B3_REQ may ask for
// polling (NCPI options bit 1), and the reported NCPI carries the coding and
// remote-ready bits.
//
// Everything runs on the driver task (messages, deferred calls, timers) or
// in a CAPI request, which holds it; counted references are exchanged under
// DriverLock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/b3registered.h"
#include "morvane/bchannel/b3trans.h"
#include "morvane/bchannel/sffreader.h"
#include "morvane/bchannel/sffwriter.h"
#include "morvane/bchannel/t30.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class NCCI;
class Packet;

class BDispatchFax : public BDispatchOfChannel<BDispatchFax> {
 public:
  // The channel's dispatcher, or a new one over the channel's B2 object
  // (asked for with `dte`, 4 blocks of 1,024 bytes; an Info from that is
  // returned as it is). `blockLength` is the DATA_B3 block length of the
  // connections. Null when memory runs out.
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t dte, uint16_t unused, uint16_t blockLength);

  // 0x2004 while a connection exists; else a new call reference, or an Info
  // when its buffers cannot be had.
  ObjectOrInfo CreateCallRef() override;
  // The link came up from the far end: a call reference is made on the
  // driver task and told so.
  void CreateIncomingCallRef(Message* message) override;

  uint16_t BlockLength() const { return blockLength_; }

 private:
  BDispatchFax(LayerObject* link, PhysicalLayer* channel, uint16_t blockLength);
  ~BDispatchFax() override;
  static void RunIncoming(void* self);

  DeferredCall incoming_;
  uint16_t blockLength_;
};

class BCallRefFax : public BCallRefOfLink, public T30, private SffReaderHooks, private SffWriterHooks {
 public:
  enum State : uint8_t {
    kIdle = 0,
    kConnecting = 1,    // outgoing link being established
    kActive = 2,        // engine running
    kTransmitting = 4,  // pages being sent
    kReleasing = 6,     // link release requested
    kAnswering = 7,     // incoming, engine answering, not yet offered
    kOffered = 8,       // CONNECT_B3_IND sent
    kEndedOffered = 9,  // engine or link ended while offered
  };
  // Events of OnEvent beside the link's message codes (1 link up, 2
  // incoming link, 6 link down, 9 data confirmed, 10 data received).
  static constexpr uint16_t kEventConnectReq = 0;
  static constexpr uint16_t kEventDisconnectReq = 4;
  static constexpr uint16_t kEventAccept = 12;
  static constexpr uint16_t kEventReject = 13;
  static constexpr uint16_t kEventPageStarted = 14;
  static constexpr uint16_t kEventDecision = 15;
  static constexpr uint16_t kEventEngineEnded = 16;

  // Data phases.
  enum Phase : uint16_t {
    kPhaseNone = 0,
    kPhaseHeaderWritten = 1,  // receiving: document header written
    kPhasePageWritten = 2,    // receiving: page data written
    kPhaseSending = 3,
    kPhaseDocumentEnded = 4,  // sending; the application has ended the document
    kPhaseDraining = 5,       // the end came while buffers are still on the line
    kPhaseEnded = 6,
  };

  static constexpr uint16_t kBufferBytes = 1024;
  static constexpr unsigned kBuffers = 4;
  static constexpr unsigned kRingSlots = 8;
  // How long a decision may wait for the application's first page header:
  // T.30's T2, so that the remote, which repeats its DIS, is answered or
  // told before it gives up.
  static constexpr uint32_t kDecisionWaitMs = 6000;
  // B3 reason when a received block cannot be handed up.
  static constexpr uint16_t kReasonReceiveFailed = T30::kReasonReceiveFailed;

  // Holds the dispatcher, becomes its call reference, allocates the SFF
  // buffers and sets the session up from the current PLCI's B protocol.
  BCallRefFax(BDispatch* dispatcher, uint16_t blockLength);
  ~BCallRefFax() override;

  // False when the SFF buffers could not be had from the engine heap.
  bool Usable() const { return usable_; }

  // The connection's machine (table in b3fax.cpp).
  void OnEvent(uint16_t event, int32_t value, Packet* packet);

  // BCallRef
  void MessageProc(Message* message) override;
  uint32_t ConnectB3Req(const uint8_t* ncpi) override;
  uint32_t DisconnectB3Req(const uint8_t* ncpi) override;
  uint32_t ConnectB3Accept(const uint8_t* ncpi) override;
  uint32_t ConnectB3Reject(const uint8_t* ncpi) override;
  uint32_t DataB3Req(Packet* packet) override;
  uint32_t GetNcpi(uint16_t value, uint8_t* buffer, size_t size, const uint8_t* ncpi) override;

  // The fax NCPI as a CAPI struct.
  XString FaxNcpi() const;

  // What tests and traces read.
  uint8_t FaxState() const { return state_; }
  uint16_t DataPhase() const { return phase_; }
  uint16_t PendingDecision() const { return pending_; }
  unsigned BuffersOnLine() const { return sent_; }
  bool Extended() const { return extended_; }
  bool PollRequested() const { return poll_ != 0; }
  const SffReader& Reader() const { return reader_; }
  const SffWriter& Writer() const { return writer_; }
  // The reason to report: a local failure wins over the engine's.
  uint16_t SessionReason() const;

 private:
  friend struct BCallRefFaxTraits;
  struct Input {
    int32_t value;
    Packet* packet;
  };

  void InitSession();
  void Run(uint16_t event, int32_t value, Packet* packet);

  // T30
  void StartPageData() override;
  uint16_t OnEndTransmission() override;
  void StartReception() override;
  void PageData(const uint8_t* records, uint32_t length) override;
  void OnEndReception(uint32_t lines, uint32_t goodLines) override;
  void OnEnd(uint16_t reason) override;
  void OnRemoteDIS() override;
  void OnRemoteReady() override;
  void OnDCS() override;
  void PacketDone(StreamBlock* packet) override;
  void Monitor(uint16_t code, uint32_t value, const uint8_t* bytes, uint32_t length) override;

  // SffReaderHooks
  void PostPendingDecision() override;
  void RefuseDocument() override;
  void QueuePageData(StreamBlock* block) override;
  void EndPageData() override;
  uint32_t QueuedPagePackets() override;
  void SetPageFormat(bool fine, uint16_t width) override;
  bool FineInUse() override;
  bool DocumentEnded() override;
  void ConfirmPacket(Packet* packet, uint16_t info) override;
  // SffWriterHooks
  bool DeliverBlock(const uint8_t* bytes, uint32_t length) override;

  // Decisions.
  void Decide(uint16_t index);
  void PostDecision();
  static void OnDecisionTimeout(void* self);
  void Feed();
  void Confirm(Packet* packet, uint16_t info);

  // The data pump.
  void PumpSamples(Packet* confirmed);
  void SelectLaw() const;
  bool AllBuffersBack() const { return uint16_t(head_ - tail_) % kRingSlots >= kBuffers; }
  void FinishEnded();

  // The actions (b0-b15).
  template <unsigned N>
  int Act(Input in) {
    return Do(N, in);
  }
  int Do(unsigned action, Input in);
  void IndicateDisconnect(int32_t linkReason);
  void TearDown();
  void IndicateActive();
  void Offer();
  void ReceivedSamples(Packet* packet);

  uint16_t localWidth_ = 1728;
  uint8_t state_ = kIdle;
  bool usable_ = false;
  bool calling_ = false;
  bool activeSent_ = false;
  bool decisionPosted_ = false;
  bool receiving_ = false;
  uint16_t phase_ = kPhaseNone;
  uint16_t poll_ = 0;
  uint16_t pending_ = 0;
  uint16_t localReason_ = 0;
  bool extended_ = false;
  uint16_t blockLength_;

  // Their buffers come from the engine heap, so they go before the engine.
  SffReader reader_;
  SffWriter writer_;

  uint8_t buffers_[kBuffers][kBufferBytes] = {};
  uint8_t* ring_[kRingSlots] = {};
  uint16_t head_ = 0;
  uint16_t tail_ = 0;
  unsigned sent_ = 0;

  CallbackTimer decisionTimer_;
};

// Registers BDispatchFax as the channels' creator of B3 protocols 4 and 5.
void InstallFaxB3();

// Makes the packet that carries a received SFF block up to the application
// (null when memory runs out). Replaceable so that a test can let the
// allocation fail; null restores the driver heap's.
using FaxBlockMaker = Packet* (*)(const uint8_t* bytes, uint16_t length);
void SetFaxBlockMaker(FaxBlockMaker maker);

}  // namespace morvane
