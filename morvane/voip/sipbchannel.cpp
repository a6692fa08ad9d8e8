/*
 * Exchanges one call's audio in blocks of 160 samples between the SIP connection and the channel's
 * receive and transmit paths, converting between linear samples and line bytes. Pump reads the
 * tone state and goes one of two ways: PlayTone, which fills the block from a cadence, or the
 * media exchange with the connection. SetProgressTone picks the cadence, and FillTone walks
 * through it and keeps its position from one block to the next. Both run under DriverLock, as does
 * selecting the law, while WriteRx, ReadTx and the connection's audio calls run outside it.
 */
#include "morvane/voip/sipbchannel.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/sip_connection.h"
#include "morvane/voip/sipadapter.h"

namespace morvane {

namespace {

// The cadences of the progress tones: each byte plays tone (bit 7) or
// silence for its low 7 bits x 10 ms.
constexpr uint8_t kSteadyTone[] = {0xF8};
// The first round starts at the second byte, because SetProgressTone sets the index to 0 and
// FillTone moves it before reading. Here that is 0x18, 24 x 10 ms = 240 ms of silence, then 0xF8
// with 1200 ms of tone, 0x42 with 660 ms of silence, and only then 0x9E with 300 ms of tone.
constexpr uint8_t kDialSequence[] = {0x9E, 0x18, 0xF8, 0x42};
constexpr uint8_t kRinging[] = {0xE4, 0x64, 0x64, 0x64};
constexpr uint8_t kBusy[] = {0xB2, 0x32};

}  // namespace

sipBChannel::sipBChannel(SipBaseController* controller, sip_Connection* connection)
    : RefObject("sipBChannel"),
      SoftBChannel("sipBChannel", controller, kBlock),
      sipController_(controller),
      connection_(connection) {
  Trace(TRACE_TEXT, "%p: Constructing sipBChannel", this);
  SetOwnDelay(kEchoOffset);
  SetIdleOctet(SilenceOctet());
  if (connection_) sip_ConnectionAddRef(connection_);
  SipAdapter* adapter = controller ? controller->OwnerAdapter() : nullptr;
  {
    DriverLockGuard lock;
    SelectLaw();
    if (controller && controller->AddSipChannel(this)) {
      // Registration is all or nothing: if the adapter's map refuses, the entry in the
      // controller's map is taken back and registered_ stays false.
      if (adapter && adapter->AddActiveChannel(this)) {
        registered_ = true;
      } else {
        controller->RemoveSipChannel(this);
      }
    }
  }
  ResetChannel();
}

sipBChannel::~sipBChannel() {
  Trace(TRACE_TEXT, "%p: Destructing sipBChannel", this);
  DisconnectSwitching();
  if (connection_) sip_ConnectionRelease(connection_);
  connection_ = nullptr;
}

void sipBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Trace(TRACE_TEXT, "%p: sipBChannel::EnableChannel", this);
  SoftBChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = mode == kB1Transparent ? NewDataHandler(mode, bufferSize) : nullptr;
  SetDataHandler(handler.get());
}

void sipBChannel::GetChannelInfo(ChannelInfo* info) {
  BChannel::GetChannelInfo(info);
  info->controller = uint16_t(GetControllerNumber(sipController_));
  info->channel = 0;
}

void sipBChannel::MarkClosed() {
  DriverLockGuard lock;
  closed_ = 1;
}

void sipBChannel::SetProgressTone(uint8_t state) {
  DriverLockGuard lock;
  // A lower or equal state changes nothing, so a late ringing (3) cannot replace media (4), and
  // repeating a state does not restart its cadence.
  if (state <= toneState_ || state > kToneBusy) return;
  toneState_ = state;
  uint16_t frequency1 = 0;
  uint16_t frequency2 = 0;
  const uint8_t* steps = nullptr;
  size_t length = 0;
  switch (state) {
    case kToneDial: {
      frequency1 = 426;
      // Sequence 1 is the interrupted dial tone; every other value plays
      // the steady one.
      const bool sequence = sipController_ && sipController_->Options().ToneSequence == 1;
      steps = sequence ? kDialSequence : kSteadyTone;
      length = sequence ? sizeof kDialSequence : sizeof kSteadyTone;
      break;
    }
    case kToneRinging:
      frequency1 = 426;
      steps = kRinging;
      length = sizeof kRinging;
      break;
    case kToneBusy:
      frequency1 = 400;
      frequency2 = 450;
      steps = kBusy;
      length = sizeof kBusy;
      break;
    default:
      break;
  }
  if (steps) {
    tone_.Set(PhaseStep(frequency1), PhaseStep(frequency2), kToneLevel);
    cadence_ = XString::FromBytes(steps, length);
  } else {
    // Dialling and media have no cadence. The empty string makes PlayTone return at once, which is
    // how a dial tone stops.
    cadence_ = XString();
  }
  cadenceIndex_ = 0;
  cadenceRemaining_ = 0;
  tonePhase_ = 0;
}

// The cadence steps as the transmit path steps its own: the index moves
// before each element; one past the last byte is an element of no samples,
// after which the cadence starts over.
void sipBChannel::FillTone(uint8_t* out, uint16_t n) {
  const uint8_t* steps = cadence_.Data();
  const uint16_t length = uint16_t(cadence_.Length());
  const uint8_t silence = SilenceOctet();
  uint16_t produced = 0;
  uint32_t emptySteps = 0;
  while (produced < n) {
    if (tonePhase_ == 0) {
      cadenceIndex_ = uint16_t(cadenceIndex_ + 1);
      if (cadenceIndex_ > length) cadenceIndex_ = 0;
      const uint8_t step = cadenceIndex_ < length ? steps[cadenceIndex_] : 0;
      // 10 ms at 8000 samples a second are 80 samples. 0x32 gives 50 x 80 = 4000 samples, or 25
      // blocks, so the remainder is carried over to later calls.
      cadenceRemaining_ = uint32_t{step & 0x7Fu} * 80;
      if (cadenceRemaining_ == 0) {
        // A cadence of empty elements only would never fill the block.
        if (++emptySteps > uint32_t{length} + 1) {
          std::memset(out + produced, silence, n - produced);
          return;
        }
        continue;
      }
      emptySteps = 0;
      tonePhase_ = (step & 0x80) ? 1 : 2;
    }
    const uint16_t take = uint16_t(std::min<uint32_t>(cadenceRemaining_, n - produced));
    if (tonePhase_ == 1) {
      tone_.Generate(out + produced, take);
    } else {
      std::memset(out + produced, silence, take);
    }
    produced = uint16_t(produced + take);
    cadenceRemaining_ -= take;
    if (cadenceRemaining_ == 0) tonePhase_ = 0;
  }
}

void sipBChannel::PlayTone() {
  {
    DriverLockGuard lock;
    if (cadence_.IsEmpty()) return;
    // The law is driver-wide: this line's goes in before the tone is made.
    SelectLaw();
    FillTone(frame_, kBlock);
  }
  WriteRx(frame_, kBlock, 0);
  // What the application sends before the call is connected goes nowhere.
  LineBlock block{frame_, kBlock, 0};
  ReadTx(&block);
}

void sipBChannel::Pump() {
  ++pumps_;
  uint8_t state;
  {
    DriverLockGuard lock;
    state = toneState_;
  }
  if (state != kToneMedia) {
    PlayTone();
    return;
  }
  sip_ConnectionReceiveAudio(connection_, linear_, kBlock);
  {
    DriverLockGuard lock;
    SelectLaw();
    for (uint16_t i = 0; i < kBlock; ++i) frame_[i] = EncodeLineByte(linear_[i]);
  }
  WriteRx(frame_, kBlock, 0);
  LineBlock block{frame_, kBlock, 0};
  const uint16_t produced = std::min<uint16_t>(ReadTx(&block), kBlock);
  {
    DriverLockGuard lock;
    // The lock was free during WriteRx and ReadTx, so another channel may have selected its own
    // law since; expanding with that one would distort the samples.
    SelectLaw();
    // The connection is handed a full block each time, so whatever the application did not supply
    // is filled with silence.
    if (produced < kBlock) std::memset(frame_ + produced, SilenceOctet(), kBlock - produced);
    for (uint16_t i = 0; i < kBlock; ++i) linear_[i] = ExpandLineByte(frame_[i]);
  }
  sip_ConnectionSendAudio(connection_, linear_, kBlock);
}

}  // namespace morvane
