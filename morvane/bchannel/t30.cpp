// The T.30 engine's data, frames, negotiation and the operations its state
// machine (t30machine.cpp) calls.
#include "morvane/bchannel/t30.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxsender.h"
#include "morvane/bchannel/t4coder.h"
#include "morvane/bchannel/tones.h"
#include "morvane/bchannel/v21.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr uint8_t kAddress = 0xFF;
constexpr uint8_t kControlLast = 0x13;
constexpr uint8_t kControlMore = 0x03;

// Per mode 0-8: rate / 2400, and the rate octet of DCS and CTC.
constexpr uint8_t kRateFactor[9] = {0, 1, 2, 3, 4, 3, 4, 5, 6};
// kDcsMode undoes this table: mode 7 gives 0x2A, (0x2A >> 2) & 15 is 10, and kDcsMode[10] is 7.
// Bit 0x02 is set for each mode from 1 up, and ParseDCS refuses a DCS without it.
constexpr uint8_t kDcsRate[9] = {0x00, 0x02, 0x0A, 0x0E, 0x06, 0x2E, 0x26, 0x2A, 0x22};
// The DIS rate octet offered for a local maximum mode.
constexpr uint8_t kDisRate[9] = {0x00, 0x02, 0x0A, 0x0E, 0x06, 0x2E, 0x2E, 0x2E, 0x2E};
// DIS rate bits 11-14 (as (p2 >> 2) & 15) -> the modes they allow.
constexpr uint16_t kDisRateMask[16] = {0x0002, 0x0018, 0x0006, 0x001E, 0, 0, 0, 0x001E,
                                       0,      0,      0,      0x01FE, 0, 0, 0, 0};
// DCS and CTC rate bits -> the mode they name.
constexpr uint8_t kDcsMode[16] = {1, 4, 2, 3, 0, 0, 0, 0, 8, 6, 7, 5, 0, 0, 0, 0};
// Minimum scan time code (p3 >> 4) & 7 -> units of 5 ms.
constexpr uint8_t kScanStandard[8] = {4, 1, 2, 4, 8, 8, 2, 0};
// Differs from kScanStandard at codes 3, 5 and 6, where fine lines get half the time: code 3 asks
// for 20 ms a line in standard resolution and 10 ms in fine.
constexpr uint8_t kScanFine[8] = {4, 1, 2, 2, 8, 4, 1, 0};
// Post-page index -> FCF (EOP, EOM, MPS).
constexpr uint8_t kPostPageFcf[3] = {0x2E, 0x8E, 0x4E};

constexpr uint32_t kIdLength = 20;

// The inverse of kScanStandard with the extend bit 0x80 added: 4 units (20 ms) give 0x80, 8 units
// give 0xC0. No minimum gives 0xF0, the upper half CodingFor requires before it looks at the
// fourth octet.
uint8_t ScanTimeOctet(uint8_t units) {
  if (units == 0) return 0xF0;
  if (units == 1) return 0x90;
  if (units == 2) return 0xA0;
  if (units <= 7) return 0x80;
  return 0xC0;
}

// The FIF octets a frame event carries, without its two frame-check octets.
uint32_t FifLength(const T30Input& in) { return in.data && in.value >= 2 ? in.value - 2 : 0; }
// Octet i (from 0) of the FIF; octets the frame does not hold count 0, as
// T.30's extend bits allow a shorter field.
uint8_t Fif(const T30Input& in, uint32_t i) { return i < FifLength(in) ? in.data[i] : 0; }

uint32_t TraceId(const void* object) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)); }

}  // namespace

// ---------------------------------------------------------------------------
// Life

T30::T30(uint32_t heapSize, uint16_t v21Trailing) : v21Trailing_(v21Trailing) {
  heap_.Init();
  if (!heap_.Recreate(nullptr, heapSize, true)) Trace(TRACE_TEXT, "T30: no memory for the engine's heap");
  ClearMap();
  std::memset(lastPpr_, 0, sizeof(lastPpr_));
  ecmBuffer_ = static_cast<uint8_t*>(AllocateSystemMemory(kEcmBlockBytes + 1, true));
  // When either object cannot be made, v21Receiver_ stays null and OnReceivedSamples passes V.21
  // by.
  if (auto* decoder = Make<HdlcDecoderStream>(&T30::OnHdlcFrame, this)) {
    RefPtr<DataStream> hold(decoder);
    if (auto* v21 = Make<V21Channel>(decoder, &T30::OnV21Event, this)) {
      DriverLockGuard lock;
      RefPtr<ModemStream>::Assign(v21Receiver_, v21);
    }
  }
  timer_.Stop();
}

T30::~T30() {
  // The timer goes first, because its callback holds a plain pointer to this engine.
  timer_.Stop();
  ReleaseAll();
  {
    DriverLockGuard lock;
    RefPtr<ModemStream>::Assign(v21Receiver_, nullptr);
  }
  FreeSystemMemory(ecmBuffer_);
  ecmBuffer_ = nullptr;
  FaxReceiver::ForgetOwner(this);
  heap_.Report("T30", true);
  // The heap goes last: the blocks made by QueueFrame and SendTCF lie in it and must have been
  // released before.
  heap_.FreeMemory();
}

void T30::ReleaseAll() {
  ClearFrameQueue();
  while (auto* packet = static_cast<StreamBlock*>(pageQueue_.Pop())) packet->Release();
  DriverLockGuard lock;
  RefPtr<StreamBlock>::Assign(pagePacket_, nullptr);
  RefPtr<ModemStream>::Assign(pending_, nullptr);
  RefPtr<ModemStream>::Assign(receiver_, nullptr);
  RefPtr<ModemStream>::Assign(transmitter_, nullptr);
  RefPtr<DataStream>::Assign(ecmCoder_, nullptr);
  // A plain pointer to the encoder that ecmCoder_ held, so it must not outlive that reference.
  ecmEncoder_ = nullptr;
}

void T30::ClearFrameQueue() {
  while (auto* frame = static_cast<StreamBlock*>(frameQueue_.Pop())) frame->Release();
}

// Keeps the first 20 characters. A null or empty identity leaves localId_ empty, and QueueIdentity
// then sends no frame.
void T30::SetLocalId(const char* id) {
  std::memset(localId_, 0, sizeof(localId_));
  if (!id) return;
  for (uint32_t i = 0; i < kIdLength && id[i]; ++i) localId_[i] = id[i];
}

// ---------------------------------------------------------------------------
// Signal objects

void T30::SetTransmitter(ModemStream* transmitter) {
  DriverLockGuard lock;
  // A null transmitter is not held back: it drops the current and the pending one at once. A
  // second transmitter that has to wait replaces the first.
  if (remoteV21_ != 0 && transmitter) {
    // The remote is still talking on V.21: ours starts when it stops.
    RefPtr<ModemStream>::Assign(pending_, transmitter);
    return;
  }
  // Without this, an older waiting transmitter would replace the new one at the next kStreamLost.
  RefPtr<ModemStream>::Assign(pending_, nullptr);
  RefPtr<ModemStream>::Assign(transmitter_, transmitter);
}

void T30::SetReceiver(ModemStream* receiver) {
  // A receiver dropped while its carrier is on would leave V.21 muted.
  if (receiverCarrier_) {
    receiverCarrier_ = false;
    if (localTx_) --localTx_;
  }
  DriverLockGuard lock;
  RefPtr<ModemStream>::Assign(receiver_, receiver);
}

void T30::StartSilence() { SetTransmitter(Make<SilenceGenerator>(&T30::OnSignalEvent, this)); }

void T30::OnV21Event(void* owner, uint16_t event, uint32_t) {
  auto* self = static_cast<T30*>(owner);
  switch (event) {
    case kStreamStarted:
      ++self->localTx_;
      break;
    case kStreamDetected:
      ++self->remoteV21_;
      self->OnEvent(kV21CarrierOn);
      break;
    case kStreamComplete:
      // Lowered before the event is raised, so that the V.21 receiver is open again when the state
      // machine reacts.
      if (self->localTx_) --self->localTx_;
      self->OnEvent(kV21TxDone);
      break;
    case kStreamLost:
      if (self->remoteV21_) --self->remoteV21_;
      if (self->remoteV21_ == 0 && self->pending_) {
        DriverLockGuard lock;
        RefPtr<ModemStream>::Assign(self->transmitter_, self->pending_);
        RefPtr<ModemStream>::Assign(self->pending_, nullptr);
      }
      break;
    default:
      break;
  }
}

void T30::OnSignalEvent(void* owner, uint16_t event, uint32_t value) {
  auto* self = static_cast<T30*>(owner);
  switch (event) {
    case kStreamDetected:
      self->Monitor(3, value, nullptr, 0);
      // A fast carrier also mutes V.21, so page signals are not taken for frames. receiverCarrier_
      // remembers that one count belongs to the receiver, so that either kStreamLost or
      // SetReceiver takes it back, but not both.
      ++self->localTx_;
      self->receiverCarrier_ = true;
      self->OnEvent(kCarrierOn, value);
      break;
    case kStreamComplete:
      self->Monitor(2, 0, nullptr, 0);
      self->OnEvent(kTxDone);
      break;
    case kStreamLost:
      self->Monitor(4, value, nullptr, 0);
      if (self->receiverCarrier_) {
        self->receiverCarrier_ = false;
        if (self->localTx_) --self->localTx_;
      }
      // Stored before the event, because FaxCheckTraining and PageGood judge by it.
      self->trainingError_ = value;
      self->OnEvent(kCarrierOff, value);
      break;
    default:
      break;
  }
}

void T30::OnTimer(void* owner) { static_cast<T30*>(owner)->OnEvent(kTimeout); }

void T30::StartTimer(uint32_t ms) { timer_.Start(ms, this, &T30::OnTimer); }

// The same samples go to the V.21 receiver and to the fast receiver. V.21 is left out while
// localTx_ is not 0, that is while we send V.21 ourselves or a fast carrier is on.
void T30::OnReceivedSamples(const uint8_t* bytes, size_t count) {
  if (!bytes || count == 0) return;
  // Both may be replaced by what they report.
  RefPtr<ModemStream> v21(localTx_ == 0 ? v21Receiver_ : nullptr);
  RefPtr<ModemStream> receiver(receiver_);
  if (v21) v21->WriteData(bytes, count);
  if (receiver) receiver->WriteData(bytes, count);
}

size_t T30::ReadTransmitSamples(uint8_t* buffer, size_t count) {
  size_t produced = 0;
  // A transmitter may finish and be replaced from within ReadData; the next pass then fills the
  // rest of the buffer from its successor. The local reference keeps the old one alive until its
  // call returns. The result is below count when nothing more is to be had.
  while (produced < count && state_ != 0 && transmitter_) {
    RefPtr<ModemStream> transmitter(transmitter_);
    const size_t n = transmitter->ReadData(buffer + produced, count - produced);
    if (n == 0) break;
    produced += n;
  }
  return produced;
}

// ---------------------------------------------------------------------------
// Frames

bool T30::QueueFrame(const uint8_t* frame, uint32_t length) {
  // The frame is copied, so callers may build it on the stack. The reference taken here belongs to
  // the queue until NextFrame releases it.
  StreamBlock* block = StreamBlock::CreateCopy(&heap_, frame, length, StreamBlock::kFrame);
  if (!block) return false;
  block->AddRef();
  if (!frameQueue_.PushBack(block)) {
    block->Release();
    return false;
  }
  return true;
}

// Frames have to be queued before this call: the encoder pulls them through NextFrame, and an
// empty queue ends the sequence. While the remote is on V.21, SetTransmitter holds the new channel
// back.
void T30::StartV21(uint16_t closingCount, uint32_t trailing) {
  auto* encoder = Make<HdlcEncoderStream>(38u, closingCount, &T30::NextFrame, this);
  RefPtr<DataStream> hold(encoder);
  SetTransmitter(encoder ? Make<V21Channel>(encoder, trailing, &T30::OnV21Event, this) : nullptr);
}

uint32_t T30::NextFrame(void* owner, uint8_t* buffer, uint32_t* length) {
  auto* self = static_cast<T30*>(owner);
  auto* frame = static_cast<StreamBlock*>(self->frameQueue_.Pop());
  if (!frame) return 0;
  const uint32_t n = std::min<uint32_t>(frame->Length(), HdlcEncoderStream::kFrameBuffer);
  self->Monitor(5, 0, frame->Data(), n);
  TraceData(TRACE_V21_TX, frame->Data(), static_cast<uint16_t>(n), TraceId(self));
  std::memcpy(buffer, frame->Data(), n);
  *length = n;
  frame->Release();
  return 1;
}

void T30::SendFrame(uint8_t fcf) {
  // x_ is bit 0 of the FCF and becomes 1 once a DIS has been parsed: 0x8C then goes out as 0x8D.
  // OnFrame masks the bit off again.
  const uint8_t frame[3] = {kAddress, kControlLast, static_cast<uint8_t>(fcf | x_)};
  QueueFrame(frame, sizeof(frame));
  StartV21(fcf == 0xFA ? 38 : 3, v21Trailing_);
}

void T30::QueueIdentity(uint8_t fcf) {
  if (localId_[0] == 0) return;
  // Right-aligned and reversed: the first character goes last.
  uint8_t frame[3 + kIdLength];
  frame[0] = kAddress;
  frame[1] = kControlMore;
  frame[2] = static_cast<uint8_t>(fcf | x_);
  std::memset(frame + 3, ' ', kIdLength);
  // For the identity "123" the frame ends in '3', '2', '1' after 17 blanks; StoreRemoteId reads
  // the field backwards to restore it.
  for (uint32_t i = 0; i < kIdLength && localId_[i]; ++i) frame[3 + kIdLength - 1 - i] = static_cast<uint8_t>(localId_[i]);
  QueueFrame(frame, sizeof(frame));
}

void T30::SendDIS() {
  QueueIdentity(0x40);
  uint8_t p2 = (options_ & kOptionNoMR) ? 0x00 : 0x80;
  p2 |= kDisRate[localMaxMode_];
  if (options_ & kOptionPolling) p2 |= 0x01;
  if (options_ & kOptionFine) p2 |= 0x40;
  uint8_t p4 = 0;
  if (EcmPossible()) p4 = (options_ & kOptionNoT6) ? 0x04 : 0x44;
  // ParseDIS shows how the other side reads the fixed 0xFA: width code 2 admits widths up to 2432,
  // scan code 7 asks for no minimum time, and the upper half 0xF makes the fourth octet count. In
  // that octet 0x04 offers error correction and 0x40 T.6.
  const uint8_t frame[7] = {kAddress, kControlLast, static_cast<uint8_t>(0x80 | x_), 0x00, p2, 0xFA, p4};
  QueueFrame(frame, sizeof(frame));
  StartV21(3, v21Trailing_);
}

// Only queues the identity. It goes out ahead of the next frame queued, once StartV21 runs.
void T30::SetStationId() { QueueIdentity(0x42); }

void T30::BuildDCS() {
  fine_ = (options_ & kOptionFine) ? 1 : 0;
  // Error correction sends frames instead of timed lines, so no minimum applies. Scan time 0 also
  // gives the 0xF0 without which the receiver would ignore the fourth octet.
  if (EcmInUse())
    scanTime_ = 0;
  else
    scanTime_ = fine_ ? remoteScanFine_ : remoteScanStandard_;
  width_ = localWidth_;
  // Mode 8 with MR coding and fine resolution gives 0x22 | 0x80 | 0x40 = 0xE2.
  uint8_t p2 = kDcsRate[mode_ <= 8 ? mode_ : 0];
  if ((coding_ & 3) == kCodingMR) p2 |= 0x80;
  if (fine_) p2 |= 0x40;
  const uint8_t widthCode = width_ <= 1728 ? 0x00 : width_ <= 2048 ? 0x01 : 0x02;
  const uint8_t p3 = static_cast<uint8_t>(0x08 | widthCode | ScanTimeOctet(scanTime_));
  uint8_t p4 = (coding_ & 3) == kCodingT6 ? 0x40 : 0x00;
  if (EcmInUse()) p4 |= 0x04;
  const uint8_t frame[7] = {kAddress, kControlLast, static_cast<uint8_t>(0x82 | x_), 0x00, p2, p3, p4};
  QueueFrame(frame, sizeof(frame));
  // The training check follows the DCS at once.
  StartV21(3, 1);
  Status(1);
}

void T30::SendCTC() {
  const uint8_t frame[5] = {kAddress, kControlLast, static_cast<uint8_t>(0x12 | x_), 0x00, kDcsRate[mode_ <= 8 ? mode_ : 0]};
  QueueFrame(frame, sizeof(frame));
  StartV21(3, v21Trailing_);
  Status(1);
}

void T30::SendPostPage() {
  // PostPageDecision builds the frame and it stays stored, so it can be sent again unchanged.
  if (postPageLength_ != 3 && postPageLength_ != 7) return;
  QueueFrame(postPageFrame_, postPageLength_);
  StartV21(3, v21Trailing_);
}

void T30::SendPPR() {
  uint8_t frame[35] = {kAddress, kControlLast, static_cast<uint8_t>(0xBC | x_)};
  // 32 octets hold one bit for each of 256 frames, and a set bit asks for that frame again.
  // CheckBlock has cleared the bits past the end of the block.
  std::memcpy(frame + 3, map_, 32);
  QueueFrame(frame, sizeof(frame));
  StartV21(3, v21Trailing_);
}

// ---------------------------------------------------------------------------
// Received frames

void T30::OnHdlcFrame(void* owner, const uint8_t* frame, uint32_t length, bool bad) {
  static_cast<T30*>(owner)->OnFrame(frame, length, bad);
}

void T30::OnFrame(const uint8_t* frame, uint32_t length, bool bad) {
  // Address, control, FCF and the two frame-check octets at least.
  if (bad || !frame || length < 5) return;
  Monitor(6, 0, frame, length);
  TraceData(TRACE_V21_RX, frame, static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)), TraceId(this));
  // Bit 0 tells which side sends and is dropped, so both directions share one table.
  const uint8_t fcf = frame[2] & 0xFE;
  const uint32_t fifLength = length - 5;
  uint16_t event = 0;
  switch (fcf) {
    case 0x12: event = kFrameCTC; break;
    case 0x1A: event = kFrameCRP; break;
    case 0x20: event = kFrameNSF; break;
    case 0x22: event = kFrameNSS; break;
    case 0x2E: event = kFrameEOP; break;
    case 0x40: event = kFrameCSI; break;
    case 0x42: event = kFrameTSI; break;
    case 0x44: event = kFrameFTT; break;
    case 0x4C: event = kFrameRTN; break;
    case 0x4E: event = kFrameMPS; break;
    case 0x80: event = kFrameDIS; break;
    case 0x82: event = kFrameDCS; break;
    case 0x84: event = kFrameCFR; break;
    case 0x8C: event = kFrameMCF; break;
    case 0x8E: event = kFrameEOM; break;
    case 0xBC: event = kFramePPR; break;
    case 0xC2: event = kFrameSUB; break;
    case 0xC4: event = kFrameCTR; break;
    case 0xCC: event = kFrameRTP; break;
    case 0xCE: event = kFrameEOR; break;
    case 0xEC: event = kFrameRNR; break;
    case 0xFA: event = kFrameDCN; break;
    case 0xBE:
      if (fifLength < 4) return;  // shorter than its layout: dropped like a bad frame
      switch (frame[3] & 0xFE) {
        case 0x00: event = kFramePPSNull; break;
        case 0x2E: event = kFramePPSEop; break;
        case 0x8E: event = kFramePPSEom; break;
        case 0x4E: event = kFramePPSMps; break;
        default: return;
      }
      break;
    default:
      return;
  }
  if ((event == kFrameCSI || event == kFrameTSI) && fifLength < kIdLength) return;
  if (event == kFramePPR && fifLength < 32) return;
  // The value still counts the two frame-check octets, which FifLength takes off: a DIS with 4 FIF
  // octets is 9 octets long, is passed on with value 6 and has a FIF length of 4.
  OnEvent(event, length - 3, frame + 3);
}

// ---------------------------------------------------------------------------
// Negotiation

uint16_t T30::CodingFor(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4) const {
  // The fourth octet counts only when these marks are present. T.6 needs both its own bit and the
  // error correction bit, no local option against either, and the block buffer. For p1 = 0, p3 =
  // 0xFA and p4 = 0x44 the result is T.6 with error correction when EcmPossible agrees.
  const bool extended = (p1 & 0xC0) == 0 && (p3 & 0xF0) == 0xF0;
  uint16_t coding = kCodingMH;
  if (extended && (p4 & 0x44) == 0x44 && (options_ & (kOptionNoT6 | kOptionNoEcm)) == 0 && ecmBuffer_)
    coding = kCodingT6;
  else if ((p2 & 0x80) && !(options_ & kOptionNoMR))
    coding = kCodingMR;
  if (extended && (p4 & 0x04) && EcmPossible()) coding |= kCodingEcm;
  return coding;
}

bool T30::ParseDIS(const T30Input& in) {
  const uint8_t p1 = Fif(in, 0), p2 = Fif(in, 1), p3 = Fif(in, 2), p4 = Fif(in, 3);
  remoteRateMask_ = kDisRateMask[(p2 >> 2) & 15];
  remoteScanStandard_ = kScanStandard[(p3 >> 4) & 7];
  remoteScanFine_ = kScanFine[(p3 >> 4) & 7];
  remoteFine_ = (p2 >> 6) & 1;
  coding_ = CodingFor(p1, p2, p3, p4);
  // Steps down from the local maximum to the first mode the remote allows. Rate bits of 0x04 give
  // index 1 and mask 0x0018 (modes 3 and 4), so a local maximum of 8 ends at 4. Reaching 0 means
  // there is no common mode.
  mode_ = localMaxMode_;
  while (mode_ > 0 && !((remoteRateMask_ >> mode_) & 1)) --mode_;
  x_ = 1;
  ecmFrameSize_ = 256;
  const unsigned widthCode = p3 & 3;
  // The width cannot be changed here, so the remote must take the local one: 2048 needs code 1 or
  // more, 2432 code 2 or more.
  const bool widthOk = localWidth_ > 2048 ? widthCode >= 2 : localWidth_ > 1728 ? widthCode >= 1 : true;
  if ((p2 & 0x03) == 0 || mode_ == 0 || !widthOk) {
    OnEvent(kIncompatible);
    return false;
  }
  return true;
}

void T30::OnDIS(const T30Input& in) {
  remoteReady_ = Fif(in, 1) & 1;
  // ParseDIS has raised kIncompatible itself when it returns false.
  if (!ParseDIS(in)) return;
  if (remoteReady_)
    OnRemoteReady();
  else
    OnRemoteDIS();
}

void T30::ParseDCS(const T30Input& in) {
  const uint8_t p1 = Fif(in, 0), p2 = Fif(in, 1), p3 = Fif(in, 2), p4 = Fif(in, 3);
  fine_ = remoteFine_ = (p2 >> 6) & 1;
  static constexpr uint16_t kWidths[4] = {1728, 2048, 2432, 1728};
  width_ = kWidths[p3 & 3];
  // Small frames need the extend bit of the third octet as well, as the fourth would otherwise not
  // belong to the field.
  ecmFrameSize_ = ((p3 & 0x80) && (p4 & 0x08)) ? 64 : 256;
  mode_ = kDcsMode[(p2 >> 2) & 15];
  coding_ = CodingFor(p1, p2, p3, p4);
  Status(2);
  if ((p2 & 0x02) && mode_ != 0)
    OnDCS();
  else
    OnEvent(kDcsRefused);
}

void T30::ParseCTC(const T30Input& in) {
  // A CTC changes only the speed; coding, width and frame size stay as the DCS set them.
  mode_ = kDcsMode[(Fif(in, 1) >> 2) & 15];
  Status(2);
  OnEvent(mode_ != 0 ? kDcsAccepted : kDcsRefused);
}

void T30::Fallback() {
  // Always gives up at least one mode, then passes over those the remote lacks. With mask 0x0018,
  // mode 4 falls to 3; from 3 it runs down to 0 and the call ends as incompatible.
  if (mode_ > 0) --mode_;
  while (mode_ > 0 && !((remoteRateMask_ >> mode_) & 1)) --mode_;
  OnEvent(mode_ != 0 ? kSendGo : kIncompatible);
}

void T30::StoreRemoteId(const T30Input& in) {
  char id[kIdLength + 1];
  uint32_t n = 0;
  // The last octet is the first character. Zero octets count as blanks, and blanks at both ends
  // are cut, so a blank field gives an empty identity.
  for (uint32_t i = kIdLength; i-- > 0;) {
    const uint8_t c = Fif(in, i);
    id[n++] = c ? static_cast<char>(c) : ' ';
  }
  uint32_t first = 0;
  while (first < n && id[first] == ' ') ++first;
  while (n > first && id[n - 1] == ' ') --n;
  std::memset(remoteId_, 0, sizeof(remoteId_));
  std::memcpy(remoteId_, id + first, n - first);
  Status(3);
}

// ---------------------------------------------------------------------------
// Training check

void T30::SendTCF() {
  // The factor stands for 300 bytes a second, so 455 bytes for each unit last about 1.5 s at any
  // speed: mode 4 sends 4 * 455 = 1820 zero bytes.
  const uint8_t rate = kRateFactor[mode_ <= 8 ? mode_ : 0];
  if (StreamBlock* tcf = StreamBlock::CreateFilled(&heap_, 0x00, rate * 455u, StreamBlock::kTrainingCheck)) {
    tcf->AddRef();
    if (!pageQueue_.PushBack(tcf)) tcf->Release();
  }
  // The zeros travel through the page queue. With the flag at 0, ReadPageData reports the end as
  // soon as they are used up, and the sender stops.
  morePageData_ = 0;
  auto* source = Make<ByteSourceStream>(&T30::ReadPageData, this);
  RefPtr<DataStream> hold(source);
  SetTransmitter(source ? FaxSender::Create(mode_, true, source, &T30::OnSignalEvent, this) : nullptr);
  Monitor(0, 0, nullptr, 0);
}

void T30::OnTcfBytes(void* owner, const uint8_t* block, uint32_t length) {
  auto* self = static_cast<T30*>(owner);
  self->tcfBytes_ += length;
  for (uint32_t i = 0; i < length; ++i) self->tcfZeros_ += block[i] == 0;
}

void T30::StartTcfRx() {
  tcfZeros_ = tcfBytes_ = 0;
  auto* sink = Make<ByteSinkStream>(&T30::OnTcfBytes, this);
  RefPtr<DataStream> hold(sink);
  SetReceiver(sink ? FaxReceiver::Create(mode_, true, sink, &T30::OnSignalEvent, this) : nullptr);
}

void T30::FaxCheckTraining() {
  // Zero bytes are counted wherever they stand, not as one run. Mode 4 needs 4 * 187 = 748 of the
  // 1820 that SendTCF sends, and the error value must be below 0x3000 too.
  const uint32_t threshold = kRateFactor[mode_ <= 8 ? mode_ : 0] * 187u;
  DebugPrint("%p: FaxCheckTraining, zero=%W/%W, qual=%W", this, tcfZeros_, threshold, trainingError_);
  if (tcfZeros_ >= threshold && trainingError_ <= 0x2FFF) {
    Status(4);
    OnEvent(kTrainingGood);
  } else {
    Status(5);
    OnEvent(kTrainingBad);
  }
}

// ---------------------------------------------------------------------------
// Sending pages

void T30::StartPageTx() {
  const uint8_t rate = kRateFactor[mode_ <= 8 ? mode_ : 0];
  // The bytes that fill the minimum scan time: one unit of 5 ms is 1.5 bytes for each rate factor.
  // Mode 4 with 20 ms gives 4 * 3 * 4 / 2 = 24 bytes, which is 20 ms at 9600 bit/s.
  const uint16_t minimumLine = static_cast<uint16_t>(static_cast<uint16_t>(rate * 3) * scanTime_ >> 1);
  RefPtr<DataStream> encoder(MakePageEncoder(minimumLine));
  {
    DriverLockGuard lock;
    RefPtr<DataStream>::Assign(ecmCoder_, EcmInUse() ? encoder.get() : nullptr);
  }
  ++pageNumber_;
  // Must be set before StartPageData, which may end the page at once and clear it again. The value
  // 3 in postPage_ means that no post-page command has been chosen yet.
  morePageData_ = 1;
  postPage_ = 3;
  if (EcmInUse()) {
    blockNumber_ = 0;
    coderEnded_ = false;
    StartBlockTx(false, true);
  } else {
    SetTransmitter(encoder ? FaxSender::Create(mode_, false, encoder.get(), &T30::OnSignalEvent, this) : nullptr);
    Monitor(1, 0, nullptr, 0);
  }
  StartPageData();
}

// Starts one transmission of the current ECM block; a new block starts
// with every frame to send and an empty buffer.
void T30::StartBlockTx(bool longTraining, bool newBlock) {
  const uint8_t rate = kRateFactor[mode_ <= 8 ? mode_ : 0];
  framesCounted_ = 0;
  // Each transmission looks through the map from frame 0. When a block is repeated, framesFilled_
  // and the buffer stay, so its frames come from memory and not from the coder.
  nextFrame_ = 0;
  if (newBlock) {
    framesFilled_ = 0;
    blockShort_ = false;
    ClearMap();
    if (ecmBuffer_) std::memset(ecmBuffer_, 0, kEcmBlockBytes + 1);
    std::fill(std::begin(frameLength_), std::end(frameLength_), uint16_t{0});
  }
  auto* frames = Make<HdlcEncoderStream>(rate * 75u, static_cast<uint16_t>(rate * 12u), &T30::NextEcmFrame, this);
  RefPtr<DataStream> hold(frames);
  SetTransmitter(frames ? FaxSender::Create(mode_, longTraining, frames, &T30::OnSignalEvent, this) : nullptr);
  Monitor(1, 0, nullptr, 0);
}

uint32_t T30::ReadPageData(void* owner, uint8_t* buffer, uint32_t* length) {
  auto* self = static_cast<T30*>(owner);
  const uint32_t want = *length;
  uint32_t copied = 0;
  while (copied < want) {
    if (!self->pagePacket_) {
      auto* next = static_cast<StreamBlock*>(self->pageQueue_.Pop());
      if (!next) break;
      DriverLockGuard lock;
      RefPtr<StreamBlock>::Assign(self->pagePacket_, next);
      next->Release();  // the queue's reference
      self->pageRead_ = 0;
    }
    StreamBlock* packet = self->pagePacket_;
    const uint32_t n = std::min(want - copied, packet->Length() - std::min(self->pageRead_, packet->Length()));
    std::memcpy(buffer + copied, packet->Data() + self->pageRead_, n);
    copied += n;
    self->pageRead_ += n;
    if (self->pageRead_ >= packet->Length()) {
      // Keeps the packet alive for PacketDone after pagePacket_ has let go of it.
      RefPtr<StreamBlock> done(packet);
      {
        DriverLockGuard lock;
        RefPtr<StreamBlock>::Assign(self->pagePacket_, nullptr);
      }
      self->PacketDone(done.get());
    }
  }
  *length = copied;
  // No bytes and a result of 1 mean that data are late; no bytes and 0 mean that the page is over.
  // Since the queue is tried first, data queued before EndPageData still go out.
  if (copied == 0) return self->morePageData_;
  return 1;
}

// Gives the encoder the frames whose map bit is set, then three closing frames, then 0. The buffer
// is filled only as far as the next frame needs, so sending can start before the whole block is
// coded.
uint32_t T30::NextEcmFrame(void* owner, uint8_t* buffer, uint32_t* length) {
  auto* self = static_cast<T30*>(owner);
  while (self->nextFrame_ < 256 && !self->MapBit(self->nextFrame_)) ++self->nextFrame_;
  // Not entered when a block is repeated: ResendBlock clears the bits past framesFilled_, so each
  // frame still marked has been filled before.
  if (self->nextFrame_ < 256 && self->framesFilled_ <= self->nextFrame_) {
    // Fill the block buffer up to this frame from the coder.
    while (self->framesFilled_ <= self->nextFrame_) {
      size_t got = 0;
      if (!self->coderEnded_ && !self->blockShort_ && self->ecmCoder_ && self->ecmBuffer_) {
        got = self->ecmCoder_->ReadData(self->ecmBuffer_ + self->framesFilled_ * self->ecmFrameSize_,
                                         self->ecmFrameSize_);
        // A block holds at least one frame: with none of the page's data
        // there yet at a new block, flags go out until they come.
        if (got == 0 && self->framesFilled_ == 0 && !(self->ecmEncoder_ && self->ecmEncoder_->PageComplete()))
          return HdlcEncoderStream::kFrameLater;
        // Fewer bytes end the block: the page has ended, or its data are
        // late and the rest goes in the next block.
        if (got < self->ecmFrameSize_) {
          self->blockShort_ = true;
          self->coderEnded_ = !self->ecmEncoder_ || self->ecmEncoder_->PageComplete();
        }
      }
      // Nothing more belongs to this block, so the jump to 256 leads straight to the closing
      // frames.
      if (got == 0) {
        self->nextFrame_ = 256;
        break;
      }
      self->frameLength_[self->framesFilled_++] = static_cast<uint16_t>(got);
    }
  }
  if (self->nextFrame_ >= 259) return 0;
  // The values 256, 257 and 258 stand for the three closing frames, which carry no number or data.
  // OnEcmFrame passes over them because their FCF is not 0x06.
  if (self->nextFrame_ >= 256) {
    buffer[0] = kAddress;
    buffer[1] = kControlMore;
    buffer[2] = static_cast<uint8_t>(0x86 | self->x_);
    *length = 3;
    ++self->nextFrame_;
    return 1;
  }
  const uint16_t n = self->frameLength_[self->nextFrame_];
  const uint8_t* data = self->ecmBuffer_ + self->nextFrame_ * self->ecmFrameSize_;
  buffer[0] = kAddress;
  buffer[1] = kControlMore;
  buffer[2] = static_cast<uint8_t>(0x06 | self->x_);
  buffer[3] = static_cast<uint8_t>(self->nextFrame_);
  for (uint16_t i = 0; i < n; ++i) buffer[4 + i] = ReverseBits(data[i]);
  *length = 4u + n;
  ++self->framesCounted_;
  ++self->nextFrame_;
  return 1;
}

void T30::ResendBlock(const uint8_t* map, bool longTraining) {
  std::memcpy(map_, map, 32);
  map_[32] = 0;
  // Frames past the end of the block were never part of it.
  for (unsigned n = framesFilled_; n < 256; ++n) ClearMapBit(n);
  // With 100 frames filled, bits 100 to 255 are cleared whatever the PPR says. The buffer and the
  // frame lengths are kept, as only marked frames are sent again.
  StartBlockTx(longTraining, false);
}

void T30::SendNextBlock() {
  // The page encoder in ecmCoder_ goes on where the last block stopped; only the block buffer and
  // the map start afresh.
  ++blockNumber_;
  StartBlockTx(false, true);
}

// Chooses and stores the command that ends a page or a block, and raises the matching event;
// SendPostPage does the sending. With error correction, 0x00 in place of the post-page code says
// that the page goes on in another block.
void T30::PostPageDecision() {
  postPageFrame_[0] = kAddress;
  postPageFrame_[1] = kControlLast;
  if (EcmInUse()) {
    postPageFrame_[2] = static_cast<uint8_t>(0xBE | x_);
    if (coderEnded_) {
      // The owner is asked once per page, as this can run again after a repeated block. The limit
      // of 2 keeps the index inside kPostPageFcf.
      if (postPage_ == 3) postPage_ = std::min<uint16_t>(OnEndTransmission(), 2);
      postPageFrame_[3] = static_cast<uint8_t>(kPostPageFcf[postPage_] | x_);
    } else {
      postPageFrame_[3] = 0x00;
    }
    // Page, block and last frame all count from 0: the first block of page 1 with 100 frames gives
    // 0, 0, 99.
    postPageFrame_[4] = static_cast<uint8_t>(pageNumber_ - 1);
    postPageFrame_[5] = blockNumber_;
    // The frames of the block, also after a retransmission of a few: the
    // receiver checks the whole block against this count.
    postPageFrame_[6] = static_cast<uint8_t>(framesFilled_ ? framesFilled_ - 1 : 0);
    postPageLength_ = 7;
    // The four events must keep consecutive values, in the order EOP, EOM, MPS and block end.
    OnEvent(static_cast<uint16_t>(kEopChosen + (coderEnded_ ? postPage_ : 3)));
    return;
  }
  postPage_ = std::min<uint16_t>(OnEndTransmission(), 2);
  postPageFrame_[2] = static_cast<uint8_t>(kPostPageFcf[postPage_] | x_);
  postPageLength_ = 3;
  OnEvent(static_cast<uint16_t>(kEopChosen + postPage_));
}

// ---------------------------------------------------------------------------
// Receiving pages

void T30::OnPageBytes(void* owner, const uint8_t* block, uint32_t length) {
  static_cast<T30*>(owner)->PageData(block, length);
}

void T30::StartPageRx() {
  lines_ = goodLines_ = 0;
  ecmEncoder_ = nullptr;
  // Without error correction the receiver writes straight into the decoder. With it, the decoder
  // waits in ecmCoder_ and OnEcmFrame feeds it frames in order.
  RefPtr<DataStream> decoder(MakePageDecoder());
  if (EcmInUse()) {
    {
      DriverLockGuard lock;
      RefPtr<DataStream>::Assign(ecmCoder_, decoder.get());
    }
    StartEcmRx(true, false);
  } else {
    SetReceiver(decoder ? FaxReceiver::Create(mode_, false, decoder.get(), &T30::OnSignalEvent, this) : nullptr);
  }
  StartReception();
}

void T30::StartEcmRx(bool newBlock, bool training) {
  framesCounted_ = 0;
  // For a repeated transmission the map and the buffer must survive, since only the missing frames
  // come again.
  if (newBlock) {
    nextFrame_ = 0;
    highestFrame_ = -1;
    ClearMap();
    if (ecmBuffer_) std::memset(ecmBuffer_, 0, kEcmBlockBytes + 1);
    std::fill(std::begin(frameLength_), std::end(frameLength_), uint16_t{0});
  }
  auto* frames = Make<HdlcDecoderStream>(&T30::OnEcmFrameCallback, this);
  RefPtr<DataStream> hold(frames);
  SetReceiver(frames ? FaxReceiver::Create(mode_, training, frames, &T30::OnSignalEvent, this) : nullptr);
}

void T30::OnEcmFrameCallback(void* owner, const uint8_t* frame, uint32_t length, bool bad) {
  static_cast<T30*>(owner)->OnEcmFrame(frame, length, bad);
}

void T30::OnEcmFrame(const uint8_t* frame, uint32_t length, bool bad) {
  // Address, control, FCF, frame number, data, two frame-check octets.
  if (bad || !frame || length < 7 || (frame[2] & 0xFE) != 0x06 || !ecmBuffer_) return;
  // Four octets come before the data and two after, so a full frame of 256 data octets is 262
  // long. The limit keeps a longer one from running into the next slot.
  const uint32_t n = std::min<uint32_t>(length - 6, ecmFrameSize_);
  const uint8_t number = frame[3];
  uint8_t* slot = ecmBuffer_ + number * ecmFrameSize_;
  for (uint32_t i = 0; i < n; ++i) slot[i] = ReverseBits(frame[4 + i]);
  frameLength_[number] = static_cast<uint16_t>(n);
  ClearMapBit(number);
  ++framesCounted_;
  if (number > highestFrame_) highestFrame_ = number;
  // The decoder gets frames strictly in order and each only once. When 0, 1 and 3 arrive, it gets
  // 0 and 1; 3 stays in the buffer until 2 has been sent again, and then both follow.
  while (nextFrame_ < 256 && !MapBit(nextFrame_)) {
    if (ecmCoder_) ecmCoder_->WriteData(ecmBuffer_ + nextFrame_ * ecmFrameSize_, frameLength_[nextFrame_], false);
    ++nextFrame_;
  }
}

bool T30::CheckBlock(const T30Input& in) {
  const int last = Fif(in, 3);
  // Every frame of the block up to the last the PPS names (and any beyond
  // that arrived) must be there; the count of one transmission alone would
  // pass a block whose frames sent again were lost a second time.
  const int top = std::max(last, highestFrame_);
  // If the PPS names 99 and only frame 5 is missing, bits 100 to 255 are cleared and the PPR asks
  // for frame 5 alone.
  for (int n = 0; n <= top; ++n) {
    if (MapBit(static_cast<unsigned>(n))) {
      // The PPR names only frames of this block.
      for (unsigned k = static_cast<unsigned>(top) + 1; k < 256; ++k) ClearMapBit(k);
      return false;
    }
  }
  if (Fif(in, 0) != 0 && ecmCoder_) {
    // A code other than 0 ends the page. The decoder must be told before the report, which uses
    // the line counts that OnPageQuality stores.
    ecmCoder_->WriteData(nullptr, 0, true);
    OnEndReception(lines_, goodLines_);
  }
  nextFrame_ = 0;
  highestFrame_ = -1;
  ClearMap();
  if (ecmBuffer_) std::memset(ecmBuffer_, 0, kEcmBlockBytes + 1);
  return true;
}

bool T30::PageGood() const {
  // More than nine lines in ten must be good: of 1000 lines, 901 pass and 900 do not. A page
  // without lines is bad, since 0 < 0 fails. The 64-bit products cannot overflow.
  return trainingError_ < 0x3000 && uint64_t{9} * lines_ < uint64_t{10} * goodLines_;
}

void T30::ReportPage() {
  // With error correction, CheckBlock has reported the page already.
  if (!EcmInUse()) OnEndReception(lines_, goodLines_);
}

void T30::FaxNotifyQuality(uint32_t lines, uint32_t goodLines) {
  DebugPrint("T30::FaxNotifyQuality(%d,%d)", lines, goodLines);
  lines_ = lines;
  goodLines_ = goodLines;
}


// ---------------------------------------------------------------------------
// Page coding

DataStream* T30::MakePageEncoder(uint16_t minimumLine) {
  // The owner delivers modified Huffman lines; the encoder codes them as
  // negotiated.
  EncodeHelper* encoder = nullptr;
  // The input is modified Huffman code in each case; only the output differs. The 4 or 2 for MR is
  // T.4's K, the number of lines from one line coded on its own to the next, for fine and standard
  // resolution.
  switch (coding_ & 3) {
    case kCodingMR:
      encoder = Make<T4Encoder2D>(kT4CodeMH, minimumLine, static_cast<uint16_t>(fine_ ? 4 : 2), width_,
                                  &T30::ReadPageData, this);
      break;
    case kCodingT6:
      encoder = Make<T6Encoder>(kT4CodeMH, minimumLine, width_, &T30::ReadPageData, this);
      break;
    default:
      encoder = Make<T4Encoder>(kT4CodeMH, minimumLine, width_, &T30::ReadPageData, this);
      break;
  }
  if (encoder) encoder->SetEcm(EcmInUse());
  // The same object as ecmCoder_, kept under its own type because NextEcmFrame has to ask it for
  // PageComplete.
  ecmEncoder_ = EcmInUse() ? encoder : nullptr;
  return encoder;
}

DataStream* T30::MakePageDecoder() {
  const uint16_t coding = coding_ & 3;
  // The decoder hands its lines to OnPageBytes and its line counts to OnPageQuality. The caller
  // must take a reference to the object returned.
  const T4CodeTable& table = coding == kCodingT6 ? kT6Code : coding == kCodingMR ? kT4CodeMR : kT4CodeMH;
  return Make<T4Decoder>(table, width_, &T30::OnPageBytes, this, &T30::OnPageQuality, this);
}

void T30::OnPageQuality(void* owner, uint32_t lines, uint32_t goodLines) {
  static_cast<T30*>(owner)->FaxNotifyQuality(lines, goodLines);
}

// ---------------------------------------------------------------------------
// The owner's side

void T30::QueuePageData(StreamBlock* packet) {
  if (!packet) return;
  // The caller's reference passes to the queue, or is dropped here when the queue cannot take the
  // packet.
  if (!pageQueue_.PushBack(packet)) packet->Release();
}

// Discards nothing: packets still queued are sent before ReadPageData reports the end.
void T30::EndPageData() { morePageData_ = 0; }

void T30::PostEventByIndex(unsigned index) {
  // The order is part of the interface, as owners post by number: a refused document is index 4,
  // kIncompatible. Numbers from 8 up are ignored.
  static constexpr uint16_t kEvents[8] = {kCall, kAnswer, kSendGo, kRemoteReadyGo, kIncompatible, kDcsAccepted, kPollGo, kAbort};
  if (index < 8) OnEvent(kEvents[index]);
}

void T30::Status(uint16_t) {}
// StartPageTx has just announced more data. With nobody to deliver any, the page has to be ended
// here, or ReadPageData would go on reporting that data are late.
void T30::StartPageData() { EndPageData(); }
// 0 selects EOP in kPostPageFcf, so no further page follows.
uint16_t T30::OnEndTransmission() { return 0; }
void T30::StartReception() {}
void T30::PageData(const uint8_t*, uint32_t) {}
void T30::OnEndReception(uint32_t, uint32_t) {}
void T30::OnEnd(uint16_t) {}
void T30::PacketDone(StreamBlock*) {}
void T30::Monitor(uint16_t, uint32_t, const uint8_t*, uint32_t) {}

void T30::OnRemoteDIS() {
  if ((options_ & kOptionPolling) && remoteReady_)
    OnEvent(kPollGo);
  else if (options_ & kOptionPolling)
    OnEvent(kIncompatible);
  else
    OnEvent(kSendGo);
}

void T30::OnRemoteReady() { OnEvent((options_ & kOptionPolling) ? kRemoteReadyGo : kIncompatible); }

void T30::OnDCS() { OnEvent(kDcsAccepted); }

}  // namespace morvane
