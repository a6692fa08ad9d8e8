#include "morvane/bchannel/b3fax.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/bchannel/tones.h"
#include "morvane/capi/callparams.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/ncci.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane {

namespace {

// One B3 connection at a time on a fax link.
constexpr uint16_t kInfoB3ConnectionExists = 0x2004;

// The B2 object below fax: 4 blocks of 1,024 bytes, the transmit buffers'
// size.
constexpr uint16_t kLinkBlocks = 4;

// Engine indexes (T30::PostEventByIndex).
constexpr unsigned kIndexCall = 0;
constexpr unsigned kIndexAnswer = 1;
constexpr unsigned kIndexSend = 2;
constexpr unsigned kIndexSendPolled = 3;
constexpr unsigned kIndexRefuse = 4;
constexpr unsigned kIndexAcceptDcs = 5;
constexpr unsigned kIndexPoll = 6;
constexpr unsigned kIndexAbort = 7;

// Post-page answers of OnEndTransmission.
constexpr uint16_t kPostEop = 0;
constexpr uint16_t kPostEom = 1;
constexpr uint16_t kPostMps = 2;

// NDMC values of a control frame sent and received.
constexpr uint16_t kNdmcFrameSent = 0x0300;
constexpr uint16_t kNdmcFrameReceived = 0x8300;
constexpr uint16_t kMonitorFrameSent = 5;
constexpr uint16_t kMonitorFrameReceived = 6;

// The B1 configuration's maximum rate / 2400 -> the engine's maximum mode.
constexpr std::array<uint8_t, 7> kModeOfRate = {8, 1, 2, 3, 4, 7, 8};
// The NCPI's rate in bit/s by mode.
constexpr std::array<uint16_t, 9> kRateOfMode = {0, 2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
// Protocol 5's coding bits of the NCPI options by the engine's coding word.
constexpr std::array<uint16_t, 7> kCodingOptions = {0x8000, 0xA000, 0xC000, 0, 0x0000, 0x2000, 0x4000};
constexpr uint16_t kOptionRemoteReady = 0x0002;

// Offsets in the fax B3 configuration.
constexpr size_t kIdentityOffset = 4;

uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// ---------------------------------------------------------------------------
// BDispatchFax

BDispatchFax::BDispatchFax(LayerObject* link, PhysicalLayer* channel, uint16_t blockLength)
    : RefObject("T30 Dispatch"), BDispatchOfChannel("T30 Dispatch", link, channel), blockLength_(blockLength) {
  Trace(TRACE_TEXT, "%p: BDispatchFax::BDispatchFax(%p)", this, channel);
}

BDispatchFax::~BDispatchFax() {
  Trace(TRACE_TEXT, "%p: BDispatchFax::~BDispatchFax(%p)", this, key_);
  CancelDeferredCall(&incoming_);
  Unregister();
}

ObjectOrInfo BDispatchFax::Create(PhysicalLayer* channel, uint16_t dte, uint16_t, uint16_t blockLength) {
  if (const auto found = Existing(channel)) return *found;
  const ObjectOrInfo layer2 = channel->CreateLayer2(dte, kLinkBlocks, BCallRefFax::kBufferBytes);
  if (IsInfoResult(layer2)) return layer2;
  RefPtr<LayerObject> link(ResultObject<LayerObject>(layer2));
  auto* dispatcher = new (MORVANE_HERE) BDispatchFax(link.get(), channel, blockLength);
  return dispatcher ? AsResult(dispatcher) : ObjectOrInfo{0};
}

ObjectOrInfo BDispatchFax::CreateCallRef() {
  ContextFrame frame;
  ContextPlci* plci = BoundPlci();
  if (plci) PushContextPLCI(&frame, plci);
  ObjectOrInfo result = 0;
  if (CurrentCallRef()) {
    result = kInfoB3ConnectionExists;
  } else if (PeekContextPLCI()) {
    auto* call = new (MORVANE_HERE) BCallRefFax(this, blockLength_);
    if (call && !call->Usable()) {
      // Its own buffers did not fit the engine heap: refused, not half made.
      RefPtr<BCallRefFax> drop(call);
      ClearCallRef();
      result = INFO_OS_RESOURCE_ERROR;
    } else if (call) {
      result = AsResult(call);
    }
  }
  if (plci) PopContext(&frame);
  return result;
}

void BDispatchFax::CreateIncomingCallRef(Message*) {
  AddRef();  // released by RunIncoming
  PostDeferredCall(&incoming_, &BDispatchFax::RunIncoming, this, 0);
}

void BDispatchFax::RunIncoming(void* self) {
  auto* dispatcher = static_cast<BDispatchFax*>(self);
  const ObjectOrInfo made = dispatcher->CreateCallRef();
  if (!IsInfoResult(made)) PostMessage(ResultObject<BCallRefFax>(made), dispatcher, MSG_CONNECT_IND, 0);
  dispatcher->Release();
}

// ---------------------------------------------------------------------------
// BCallRefFax machine

struct BCallRefFaxMachine {
  enum class State : uint8_t {
    Idle, Connecting, Active, Unused3, Transmitting, Unused5, Releasing, Answering, Offered, EndedOffered
  };
  enum class Event : uint8_t {
    ConnectReq = BCallRefFax::kEventConnectReq,
    LinkUp = MSG_CONNECT_CONF,
    IncomingLink = MSG_CONNECT_IND,
    DisconnectReq = BCallRefFax::kEventDisconnectReq,
    LinkDown = MSG_DISCONNECT_IND,
    DataConf = MSG_DATA_CONF,
    DataInd = MSG_DATA_IND,
    Accept = BCallRefFax::kEventAccept,
    Reject = BCallRefFax::kEventReject,
    PageStarted = BCallRefFax::kEventPageStarted,
    Decision = BCallRefFax::kEventDecision,
    EngineEnded = BCallRefFax::kEventEngineEnded,
  };
  enum class Guard : uint8_t { None };
  enum class Action : uint8_t { B0, B1, B2, B3, B4, B5, B6, B7, B8, B9, B10, B11, B12, B13, B14, B15 };
  static constexpr unsigned kStateCount = 10;
  static constexpr unsigned kEventCount = 17;
  static constexpr unsigned kActionCount = 16;
  static constexpr std::array<uint8_t, 1> kGuardValues = {1};
  static constexpr std::array<const char*, 10> kStateNames = {
      "FaxIdle",   "FaxConnecting", "FaxActive",   nullptr,    "FaxTransmitting",
      nullptr,     "FaxReleasing",  "FaxAnswering", "FaxOffered", "FaxEndedOffered"};
  static constexpr std::array<const char*, 17> kEventNames = {
      "ConnectReq", "LinkUp", "IncomingLink", nullptr, "DisconnectReq", nullptr, "LinkDown", nullptr, nullptr,
      "DataConf",   "DataInd", nullptr, "Accept", "Reject", "PageStarted", "Decision", "EngineEnded"};
};

namespace {

using M = BCallRefFaxMachine;
using S = M::State;
using E = M::Event;
using enum M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;

constexpr Out To(S s, M::Action a) { return Out(s, a); }
constexpr Out To(S s) { return Out(s, kNoAction); }
constexpr Out Do(M::Action a) { return Out(kKeepState, a); }

constexpr auto kFaxRows = std::to_array<Row>({
    {S::Idle, E::ConnectReq, To(S::Connecting, B3)},
    {S::Answering, E::ConnectReq, To(S::Active, B4)},
    {S::Connecting, E::LinkUp, To(S::Active, B13)},
    {S::Idle, E::IncomingLink, To(S::Answering, B7)},
    {S::EndedOffered, E::IncomingLink, To(S::Offered)},
    {{S::Connecting, S::Active, S::Transmitting}, E::DisconnectReq, To(S::Releasing, B10)},
    {S::Offered, E::DisconnectReq, To(S::Releasing, B9)},
    {S::EndedOffered, E::DisconnectReq, To(S::Idle, B0)},
    {{S::Connecting, S::Active, S::Transmitting, S::Releasing}, E::LinkDown, To(S::Idle, B2)},
    {S::Answering, E::LinkDown, To(S::Idle, B5)},
    {S::Offered, E::LinkDown, To(S::EndedOffered)},
    {{S::Active, S::Transmitting, S::Releasing, S::Answering, S::Offered}, E::DataConf, Do(B11)},
    {{S::Active, S::Transmitting, S::Answering, S::Offered}, E::DataInd, Do(B12)},
    {S::Offered, E::Accept, To(S::Active, B6)},
    {S::EndedOffered, E::Accept, To(S::Idle, B0)},
    {S::Offered, E::Reject, To(S::Releasing, B8)},
    {S::EndedOffered, E::Reject, To(S::Idle, B1)},
    {S::Active, E::PageStarted, To(S::Transmitting)},
    {S::Active, E::Decision, Do(B14)},
    {S::Answering, E::Decision, To(S::Offered, B15)},
    {{S::Connecting, S::Active, S::Transmitting}, E::EngineEnded, To(S::Releasing, B10)},
    {S::Answering, E::EngineEnded, To(S::EndedOffered, B15)},
    {S::Offered, E::EngineEnded, To(S::EndedOffered)},
});

constexpr auto kFaxTable = PackStateTable<kFaxRows>();

}  // namespace

struct BCallRefFaxTraits
    : BoundMachine<BCallRefFaxTraits, BCallRefFaxMachine, BCallRefFax, BCallRefFax::Input, kFaxTable> {
  static constexpr auto kState = &BCallRefFax::state_;
  static unsigned GuardValue(BCallRefFax&, M::Guard, BCallRefFax::Input) { return 0; }
  template <unsigned N>
  static constexpr auto Action() {
    return &BCallRefFax::template Act<N>;
  }
};

// ---------------------------------------------------------------------------
// BCallRefFax

BCallRefFax::BCallRefFax(BDispatch* dispatcher, uint16_t blockLength)
    : RefObject("T30 CallRef"),
      BCallRefOfLink("T30 CallRef", GetContextBProtocol()->b3Protocol, dispatcher),
      T30(T30::kHeapSize, T30::kV21Trailing),
      blockLength_(blockLength),
      reader_(*static_cast<SffReaderHooks*>(this), EngineHeap(), blockLength),
      writer_(*static_cast<SffWriterHooks*>(this), EngineHeap(), blockLength) {
  Trace(TRACE_TEXT, "BCallRefFax::BCallRefFax %p/%p", this, static_cast<RefObject*>(this));
  dispatcher->SetCallRef(this);
  usable_ = reader_.Ok() && writer_.Ok();
  InitSession();
}

BCallRefFax::~BCallRefFax() {
  Trace(TRACE_TEXT, "BCallRefFax::~BCallRefFax %p/%p", this, static_cast<RefObject*>(this));
  decisionTimer_.Stop();
  reader_.ReturnPackets(kInfoBlockNotSent);
}

void BCallRefFax::InitSession() {
  const BProtocol* protocol = GetContextBProtocol();
  phase_ = kPhaseNone;
  pending_ = 0;
  poll_ = 0;
  localReason_ = 0;
  decisionPosted_ = receiving_ = activeSent_ = false;
  sent_ = 0;
  for (unsigned i = 0; i < kBuffers; ++i) ring_[i] = buffers_[i];
  head_ = kBuffers;
  tail_ = 0;
  reader_.Reset(kInfoBlockNotSent);
  writer_.Reset();

  const unsigned rateFactor = Word(protocol->b1Config) / 2400;
  SetLocalMaxMode(rateFactor < kModeOfRate.size() ? kModeOfRate[rateFactor] : 8);

  // Station identity and header line: two structs after options and format.
  const uint8_t* config = protocol->b3Config;
  const size_t room = BProtocol::kB3ConfigSize;
  char identity[SffReader::kMaxIdentity + 1] = {};
  size_t at = kIdentityOffset;
  const size_t idLength = std::min<size_t>(config[at], room - at - 1);
  std::memcpy(identity, config + at + 1, std::min(idLength, SffReader::kMaxIdentity));
  SetLocalId(identity);
  at += 1 + idLength;
  const uint8_t* text = at < room ? config + at + 1 : nullptr;
  const size_t textLength = text ? std::min<size_t>(config[at], room - at - 1) : 0;

  LocalTimeFields now{};
  GetLocalTimeFields(&now);
  reader_.SetHeader(now, identity, reinterpret_cast<const char*>(text), textLength);

  SetOptions(Word(config));
  extended_ = protocol->b3Protocol != 4;
}

void BCallRefFax::Run(uint16_t event, int32_t value, Packet* packet) {
  // The actions may drop the last outside reference.
  RefPtr<BCallRefFax> self(this);
  StateMachine<BCallRefFaxTraits>::Handle(*this, event, Input{value, packet});
}

void BCallRefFax::OnEvent(uint16_t event, int32_t value, Packet* packet) { Run(event, value, packet); }

void BCallRefFax::MessageProc(Message* message) { Run(message->code, message->parameter, message->packet); }

uint32_t BCallRefFax::ConnectB3Req(const uint8_t* ncpi) {
  // Polling: bit 1 of the NCPI's options word (its third octet after the
  // length), protocol 5 only.
  poll_ = (extended_ && ncpi && ncpi[0] >= 3) ? (ncpi[3] >> 1) & 1 : 0;
  Run(kEventConnectReq, 0, nullptr);
  return 0;
}

uint32_t BCallRefFax::DisconnectB3Req(const uint8_t* ncpi) {
  // Without an NCPI the request is not the application's: its NCCI goes
  // because the call was cleared or the application released. A page on
  // the line cannot end as a document any more, and the channel stays
  // until the connection is down, so the link goes at once instead of
  // when the engine's own timers give up on the remote.
  if (!ncpi) {
    Run(kEventDisconnectReq, 0, nullptr);
    return 0;
  }
  switch (phase_) {
    case kPhaseHeaderWritten:
    case kPhasePageWritten:
    case kPhaseEnded:
      Run(kEventDisconnectReq, 0, nullptr);
      break;
    case kPhaseSending:
      // The document ends once the data already given are used up.
      phase_ = kPhaseDocumentEnded;
      reader_.Run();
      break;
    default:
      break;
  }
  return 0;
}

uint32_t BCallRefFax::ConnectB3Accept(const uint8_t*) {
  Run(kEventAccept, 0, nullptr);
  return 0;
}

uint32_t BCallRefFax::ConnectB3Reject(const uint8_t*) {
  Run(kEventReject, 0, nullptr);
  return 0;
}

uint32_t BCallRefFax::DataB3Req(Packet* packet) {
  if (!packet) return 0;
  // A receiving connection, or one whose document is over, takes no data:
  // each block is confirmed as not sent so that the NCCI's window reopens.
  if (receiving_ || phase_ >= kPhaseDraining || state_ == kIdle || !reader_.AddPacket(packet)) {
    Confirm(packet, kInfoBlockNotSent);
    return 0;
  }
  // Blocks that come before the decision wait in the reader's queue and are
  // read (and confirmed) once the engine has decided to send.
  Feed();
  return 0;
}

void BCallRefFax::Feed() {
  if (!pending_ || receiving_) return;
  if (phase_ < kPhaseSending) phase_ = kPhaseSending;
  reader_.Run();
}

void BCallRefFax::Confirm(Packet* packet, uint16_t info) {
  NCCI* ncci = Target();
  if (!ncci) ncci = dynamic_cast<NCCI*>(PeekContextNCCI());
  if (RefPtr<NCCI> hold{ncci}) hold->DataB3Conf(packet, info);
}

uint16_t BCallRefFax::SessionReason() const {
  if (localReason_) return localReason_;
  return Reason();
}

uint32_t BCallRefFax::GetNcpi(uint16_t value, uint8_t* buffer, size_t size, const uint8_t*) {
  PostEventByIndex(kIndexAbort);
  const XString ncpi = FaxNcpi();
  if (buffer && size) {
    const size_t length = 1u + ncpi.Length();
    if (length <= size) {
      buffer[0] = uint8_t(ncpi.Length());
      std::memcpy(buffer + 1, ncpi.Data(), ncpi.Length());
    } else {
      buffer[0] = 0;
    }
  }
  const uint16_t reason = SessionReason();
  // An engine that never ran has no reason of its own.
  return reason == 0xFFFF ? value : reason;
}

XString BCallRefFax::FaxNcpi() const {
  uint8_t bytes[9 + SffReader::kMaxIdentity] = {};
  const uint8_t mode = Mode();
  const uint16_t rate = mode < kRateOfMode.size() ? kRateOfMode[mode] : 0;
  uint16_t options = RemoteFine() ? 1 : 0;
  if (extended_) {
    if (RemoteReadyFlag()) options |= kOptionRemoteReady;
    if (Coding() < kCodingOptions.size()) options |= kCodingOptions[Coding()];
  }
  const uint16_t pages = receiving_ ? writer_.PageNumber() : reader_.PageNumber();
  const size_t idLength = std::min(std::strlen(RemoteId()), SffReader::kMaxIdentity);
  const uint16_t words[4] = {rate, options, 0, pages};
  for (size_t i = 0; i < 4; ++i) {
    bytes[2 * i] = uint8_t(words[i]);
    bytes[2 * i + 1] = uint8_t(words[i] >> 8);
  }
  bytes[8] = uint8_t(idLength);
  std::memcpy(bytes + 9, RemoteId(), idLength);
  return XString::FromBytes(bytes, 9 + idLength);
}

// ---- the engine's document side -------------------------------------------

void BCallRefFax::StartPageData() {
  phase_ = kPhaseSending;
  reader_.StartPage();
  Run(kEventPageStarted, 0, nullptr);
  reader_.Run();
}

uint16_t BCallRefFax::OnEndTransmission() {
  Trace(TRACE_TEXT, "OnEndTransmission %d %D %D %W %W", unsigned(reader_.GetState()), unsigned(T30::FineInUse()),
        unsigned(Options() & kOptionFine), unsigned(NegotiatedWidth()), unsigned(localWidth_));
  if (reader_.GetState() != SffReader::kWaitNextPage) return kPostEop;
  reader_.Run();
  const bool sameFormat = reader_.PageFine() == T30::FineInUse() && reader_.PageWidth() == NegotiatedWidth();
  return sameFormat ? kPostMps : kPostEom;
}

void BCallRefFax::StartReception() {
  // The writer puts the document header in front of the first page only.
  writer_.StartReception();
  phase_ = kPhaseHeaderWritten;
}

void BCallRefFax::PageData(const uint8_t* records, uint32_t length) {
  if (writer_.Failed()) return;
  writer_.PageData(records, length, T30::FineInUse(), NegotiatedWidth());
  if (phase_ == kPhaseHeaderWritten) phase_ = kPhasePageWritten;
  if (writer_.Failed()) {
    // The application must not take a document with a hole in it.
    localReason_ = kReasonReceiveFailed;
    PostEventByIndex(kIndexAbort);
  }
}

void BCallRefFax::OnEndReception(uint32_t lines, uint32_t goodLines) {
  Trace(TRACE_TEXT, "OnEndReception %D %D %D", unsigned(TrainingError()), unsigned(lines), unsigned(goodLines));
}

void BCallRefFax::OnEnd(uint16_t) {
  decisionTimer_.Stop();
  switch (phase_) {
    case kPhaseHeaderWritten:
    case kPhasePageWritten:
      // A started document is always closed: the application gets it whole.
      writer_.EndDocument();
      [[fallthrough]];
    case kPhaseNone:
      FinishEnded();
      break;
    case kPhaseSending:
    case kPhaseDocumentEnded:
      if (AllBuffersBack())
        FinishEnded();
      else
        phase_ = kPhaseDraining;  // the data pump finishes
      break;
    default:
      break;
  }
}

void BCallRefFax::FinishEnded() {
  phase_ = kPhaseEnded;
  Run(kEventEngineEnded, 0, nullptr);
}

// ---- decisions --------------------------------------------------------------

void BCallRefFax::OnRemoteDIS() {
  if (poll_) {
    // Nothing to poll: the remote has no document.
    PostEventByIndex(kIndexRefuse);
    return;
  }
  Decide(pending_ ? pending_ : kIndexSend);
  Run(kEventDecision, 0, nullptr);
}

void BCallRefFax::OnRemoteReady() {
  if (calling_ && poll_) {
    // The remote has a document and the application asked for it.
    PostEventByIndex(kIndexPoll);
  } else if (calling_) {
    // The remote offers a document nobody asked for: the caller sends its
    // own (a remote that cannot take it says so).
    Decide(pending_ ? pending_ : kIndexSend);
  } else {
    // The remote polls: the answering station sends its document.
    Decide(pending_ ? pending_ : kIndexSendPolled);
  }
  Run(kEventDecision, 0, nullptr);
}

void BCallRefFax::OnDCS() {
  if (!pending_ && phase_ < kPhaseSending) {
    receiving_ = true;
    // What the application sent before it knew is given back unread.
    reader_.ReturnPackets(kInfoBlockNotSent);
    PostEventByIndex(kIndexAcceptDcs);
  }
  Run(kEventDecision, 0, nullptr);
}

void BCallRefFax::Decide(uint16_t index) {
  pending_ = index;
  decisionPosted_ = false;
  // The engine waits without a timer of its own until the first page
  // header is known: ours ends a wait for a document that never comes. A
  // repeated DIS does not restart it.
  decisionTimer_.StartIfIdle(kDecisionWaitMs, this, &BCallRefFax::OnDecisionTimeout);
  if (reader_.GetState() > SffReader::kFirstPageHeader)
    PostDecision();
  else
    Feed();
}

void BCallRefFax::PostDecision() {
  if (!pending_ || decisionPosted_) return;
  decisionPosted_ = true;
  decisionTimer_.Stop();
  PostEventByIndex(pending_);
}

void BCallRefFax::OnDecisionTimeout(void* self) {
  auto* call = static_cast<BCallRefFax*>(self);
  RefPtr<BCallRefFax> hold(call);
  if (call->decisionPosted_ || !call->pending_) return;
  Trace(TRACE_TEXT, "%p: no document to send", call);
  call->PostEventByIndex(kIndexRefuse);
}

// ---- SFF reader hooks ---------------------------------------------------------

void BCallRefFax::PostPendingDecision() { PostDecision(); }

void BCallRefFax::RefuseDocument() {
  decisionTimer_.Stop();
  PostEventByIndex(kIndexRefuse);
}

void BCallRefFax::QueuePageData(StreamBlock* block) { T30::QueuePageData(block); }

void BCallRefFax::EndPageData() { T30::EndPageData(); }

uint32_t BCallRefFax::QueuedPagePackets() { return QueuedPageData(); }

void BCallRefFax::SetPageFormat(bool fine, uint16_t width) {
  SetOptions(uint16_t(fine ? Options() | kOptionFine : Options() & ~kOptionFine));
  SetPageWidth(width);
  localWidth_ = width;
}

bool BCallRefFax::FineInUse() { return T30::FineInUse(); }

bool BCallRefFax::DocumentEnded() { return phase_ == kPhaseDocumentEnded; }

void BCallRefFax::ConfirmPacket(Packet* packet, uint16_t info) { Confirm(packet, info); }

namespace {

Packet* MakeBlockOnHeap(const uint8_t* bytes, uint16_t length) {
  return new (MORVANE_HERE) BufferPacket(bytes, length, nullptr);
}

FaxBlockMaker gFaxBlockMaker = &MakeBlockOnHeap;

}  // namespace

void SetFaxBlockMaker(FaxBlockMaker maker) { gFaxBlockMaker = maker ? maker : &MakeBlockOnHeap; }

bool BCallRefFax::DeliverBlock(const uint8_t* bytes, uint32_t length) {
  RefPtr<NCCI> ncci{Target()};
  if (!ncci) return true;  // no application to take it: discarded
  RefPtr<Packet> block(gFaxBlockMaker(bytes, uint16_t(length)));
  if (!block || (length && !block->Data())) return false;
  ncci->DataB3Ind(block.get());
  return true;
}

void BCallRefFax::PacketDone(StreamBlock* packet) {
  if (reader_.IsPageData(packet)) reader_.Run();
}

void BCallRefFax::Monitor(uint16_t code, uint32_t, const uint8_t* bytes, uint32_t length) {
  if (code != kMonitorFrameSent && code != kMonitorFrameReceived) return;
  RefPtr<NCCI> ncci{Target()};
  if (!ncci) return;
  // Both directions go up whole: a sent frame has no check octets to drop.
  ncci->NdmcDataInd(code == kMonitorFrameSent ? kNdmcFrameSent : kNdmcFrameReceived, bytes,
                    uint16_t(std::min<uint32_t>(length, 0xFFFF)));
}

// ---- the data pump ------------------------------------------------------------

void BCallRefFax::SelectLaw() const {
  BDispatch* dispatcher = Dispatcher();
  PhysicalLayer* channel = dispatcher ? dispatcher->Channel() : nullptr;
  Controller* line = channel ? channel->GetController() : nullptr;
  if (line) CurrentLaw = line->Law();
}

void BCallRefFax::PumpSamples(Packet* confirmed) {
  if (confirmed && sent_ > 0) {
    ring_[head_ % kRingSlots] = buffers_[head_ % kBuffers];
    ++head_;
    --sent_;
  }
  if (phase_ < kPhaseDraining) {
    SelectLaw();
    const uint8_t silence = EncodeLineByte(0);
    while (tail_ != head_) {
      uint8_t* buffer = ring_[tail_ % kRingSlots];
      const size_t got = ReadTransmitSamples(buffer, kBufferBytes);
      std::memset(buffer + got, silence, kBufferBytes - got);
      if (phase_ >= kPhaseDraining) break;
      // The packet carries a copy and a counted reference on this call
      // reference: the channel may confirm it after the connection is gone.
      DataPacket* packet = MakePacket(static_cast<RefObject*>(this), buffer, kBufferBytes);
      BDispatch* dispatcher = Dispatcher();
      if (!packet || !dispatcher) {
        if (packet) {
          packet->AddRef();  // a fresh packet holds no reference yet
          packet->Release();
        }
        break;
      }
      ++tail_;
      ++sent_;
      dispatcher->SendData(packet);
    }
  }
  if (phase_ == kPhaseDraining && AllBuffersBack()) FinishEnded();
}

void BCallRefFax::ReceivedSamples(Packet* packet) {
  SelectLaw();
  for (Packet* p = packet; p; p = p->Next()) OnReceivedSamples(p->Data(), p->Length());
}

// ---- actions --------------------------------------------------------------------

void BCallRefFax::IndicateDisconnect(int32_t linkReason) {
  // The engine's last words (an end record, the reason) come first.
  PostEventByIndex(kIndexAbort);
  reader_.ReturnPackets(kInfoBlockNotSent);
  if (RefPtr<NCCI> ncci{Target()}) {
    const uint16_t reason = SessionReason();
    ncci->DisconnectB3Ind(reason == 0xFFFF ? uint16_t(linkReason) : reason, FaxNcpi());
  }
}

void BCallRefFax::TearDown() {
  decisionTimer_.Stop();
  PostEventByIndex(kIndexAbort);
  Detach();
}

void BCallRefFax::IndicateActive() {
  // Once per connection: later decisions (after EOM) are the engine's own.
  if (activeSent_) return;
  RefPtr<NCCI> ncci{Target()};
  if (!ncci) return;
  activeSent_ = true;
  ncci->ConnectB3ActiveInd(FaxNcpi());
}

void BCallRefFax::Offer() {
  if (BDispatch* dispatcher = Dispatcher()) dispatcher->OfferConnectB3(this, FaxNcpi());
}

int BCallRefFax::Do(unsigned action, Input in) {
  switch (static_cast<M::Action>(action)) {
    case B0:
    case B1:
      TakeContextNcci(false);
      IndicateDisconnect(in.value);
      TearDown();
      Release();
      break;
    case B2:
      IndicateDisconnect(in.value);
      TearDown();
      Release();
      break;
    case B3:
      AddRef();
      TakeContextNcci(false);
      if (BDispatch* dispatcher = Dispatcher()) dispatcher->ConnectReq();
      break;
    case B4:
      TakeContextNcci(false);
      [[fallthrough]];
    case B13:
      calling_ = true;
      PostEventByIndex(kIndexCall);
      PumpSamples(nullptr);
      break;
    case B5:
      TearDown();
      Release();
      break;
    case B6:
      TakeContextNcci(false);
      IndicateActive();
      break;
    case B7:
      AddRef();
      calling_ = false;
      PostEventByIndex(kIndexAnswer);
      PumpSamples(nullptr);
      break;
    case B8:
    case B9:
      TakeContextNcci(false);
      [[fallthrough]];
    case B10:
      if (BDispatch* dispatcher = Dispatcher()) dispatcher->DisconnectReq();
      break;
    case B11:
      PumpSamples(in.packet);
      break;
    case B12:
      ReceivedSamples(in.packet);
      break;
    case B14:
      IndicateActive();
      break;
    case B15:
      Offer();
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------

namespace {

ObjectOrInfo CreateFaxDispatch(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  return BDispatchFax::Create(channel, dte, blocks, dataLength);
}

struct FaxB3Installer {
  FaxB3Installer() { InstallFaxB3(); }
} gFaxB3Installer;

}  // namespace

void InstallFaxB3() { ProtocolFactories().bDispatchFax = &CreateFaxDispatch; }

}  // namespace morvane
