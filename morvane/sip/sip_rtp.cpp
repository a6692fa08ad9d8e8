/*
 * Carries the voice of a call over RTP and reports on it over RTCP. Audio to send is gathered into
 * codec frames, encoded and sent; received packets are checked, sorted by sequence number into a
 * queue, and decoded when the playout clock reaches their timestamp, with tones made for telephone
 * events and gaps filled by the decoder. A session is initialised, then opened for its sockets,
 * then given its codec, which also starts the report timer. One lock per session guards the queue,
 * codecs and counters; the functions that take a single packet or build a report expect their
 * caller to hold it.
 */
#include "morvane/sip/sip_rtp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/sip/tdi_socket.h"
#include "platform/clock.h"

namespace morvane {

namespace {

// Steps ahead of up to 2999 count as loss and steps back of up to 99 as reordering; rtp_UpdateSeq
// treats anything between as a jump.
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint16_t kMinSequential = 2;
constexpr uint32_t kSequenceMod = 65536;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
// Eight bytes of header and sender's SSRC plus 20 of sender information make 28; one report block
// of 24 makes 52.
constexpr size_t kRtcpSenderReportLength = 28;
constexpr size_t kRtcpWithBlockLength = 52;
constexpr size_t kMaxEncoded = kRtpFramePayload;

// Reading byte by byte works at any alignment and on any byte order of the machine.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

// The lengths are compared before the bytes, so memcmp never mixes two kinds of address.
bool SameAddress(const sip_Address* a, const sip_Address* b) {
  return a->port == b->port && a->length == b->length && std::memcmp(a->address, b->address, a->length) == 0;
}

// Takes the session's lock for one scope. It must end before the lock is destroyed, which is why
// rtp_Close has an inner block.
class Locked {
 public:
  explicit Locked(rtp_Session* s) : lock_(s->lock) { sip_LockAcquire(lock_); }
  ~Locked() { sip_LockRelease(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  sip_Lock lock_;
};

// The cast holds only as long as the ring is the first member of rtp_Frame.
rtp_Frame* FrameOf(sip_Ring* ring) { return reinterpret_cast<rtp_Frame*>(ring); }
rtp_Frame* Head(rtp_Session* s) { return sip_RingIsEmpty(&s->frames) ? nullptr : FrameOf(s->frames.next); }
rtp_Frame* Tail(rtp_Session* s) { return sip_RingIsEmpty(&s->frames) ? nullptr : FrameOf(s->frames.prev); }

// The frame goes to the free list and its memory stays in the pool until a reset or the close.
// NewFrame may hand it out again, so nothing may read it after this.
void FreeFrame(rtp_Session* s, rtp_Frame* frame) {
  sip_RingRemove(&frame->ring);
  sip_RingInsertBefore(&s->freeFrames, &frame->ring);
  --s->frameCount;
}

void DropQueue(rtp_Session* s) {
  while (rtp_Frame* f = Head(s)) FreeFrame(s, f);
}

// Null when the pool has no memory. The frame is neither filled nor counted yet; rtp_TakePacket
// does both.
rtp_Frame* NewFrame(rtp_Session* s) {
  if (!sip_RingIsEmpty(&s->freeFrames)) {
    sip_Ring* r = s->freeFrames.next;
    sip_RingRemove(r);
    return FrameOf(r);
  }
  auto* f = static_cast<rtp_Frame*>(sip_PoolAlloc(&s->pool, sizeof(rtp_Frame)));
  if (f != nullptr) sip_RingInit(&f->ring);
  return f;
}

void InitSequence(rtp_Session* s, uint16_t sequence) {
  s->baseSequence = sequence;
  s->highestSequence = sequence;
  // 65537 can equal no 16-bit sequence number, so no packet passes for the second one after a
  // jump.
  s->badSequence = kSequenceMod + 1;
  s->cycles = 0;
  s->received = 0;
  s->expectedPrior = 0;
  s->receivedPrior = 0;
}

void ResetReceive(rtp_Session* s) {
  DropQueue(s);
  // The frames lie in the pool freed below, so both lists are emptied first; otherwise they would
  // point into freed memory.
  sip_RingInit(&s->frames);
  sip_RingInit(&s->freeFrames);
  s->frameCount = 0;
  sip_PoolFree(&s->pool);
  sip_PoolInit(&s->pool);
  s->playout = false;
  s->event = -1;
  s->eventPlaying = false;
  s->remoteSsrcKnown = false;
  s->senderReportReceived = false;
  s->hasTransit = false;
  s->jitter = 0;
  s->lsr = s->lsrArrival = 0;
  s->probation = 0;
  InitSequence(s, 0);
  s->decodedRead = s->decodedCount = 0;
  // Clears the encoder bit as well, so rtp_SetupCodec has to follow each rtp_Open.
  s->ready = 0;
  std::memset(&s->drops, 0, sizeof s->drops);
}

uint64_t NtpNow() {
  // System time counts 100 ns from 1601; NTP seconds from 1900.
  constexpr uint64_t kSeconds1601To1900 = 9435484800ull;
  uint64_t t = platform::KeQuerySystemTime();
  uint64_t seconds = t / 10000000ull - kSeconds1601To1900;
  // Half a second is 5,000,000 units and gives 0x80000000. The remainder stays below 2^24, so the
  // shift by 32 fits into 64 bits.
  uint64_t fraction = ((t % 10000000ull) << 32) / 10000000ull;
  return seconds << 32 | fraction;
}

// DTMF pairs as phase increments of frequency × 65,536 / 8,000.
constexpr uint16_t kLowGroup[4] = {5710, 6308, 6980, 7709};     // 697 770 852 941 Hz
constexpr uint16_t kHighGroup[4] = {9904, 10945, 12100, 13378};  // 1209 1336 1477 1633 Hz
// Row and column of events 0-9, *, #, A-D on the keypad.
constexpr uint8_t kEventRow[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
// Event 5 has row 1 and column 1 and so sounds 770 and 1336 Hz; event 11, the # key, has row 3 and
// column 2 and sounds 941 and 1477 Hz.
constexpr uint8_t kEventColumn[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};

// One full turn in 256 steps, with 16384 standing for 1: entry 0 is 16384, entry 64 is 0 and entry
// 128 is -16384.
struct CosTable {
  int16_t v[256];
  CosTable() {
    for (int i = 0; i < 256; ++i) v[i] = int16_t(std::lround(16384.0 * std::cos(2 * 3.14159265358979323846 * i / 256)));
  }
};
// Built at the first use; C++ guarantees that two threads arriving together build it only once.
const CosTable& Cos() {
  static const CosTable table;
  return table;
}

// The upper byte of the phase picks the table entry and the lower byte the way to the next. Phase
// 0x2080 lies halfway between entries 32 and 33, and after entry 255 comes 0.
int32_t CosAt(uint16_t phase) {
  const CosTable& t = Cos();
  int32_t a = t.v[phase >> 8];
  int32_t b = t.v[((phase >> 8) + 1) & 0xFF];
  return a + (((b - a) * int32_t(phase & 0xFF)) >> 8);
}

uint32_t Amplitude(uint8_t volume) { return uint32_t(65535.0 * std::pow(10.0, -double(volume) / 10.0)); }

void StartEvent(rtp_Session* s, uint8_t event, uint8_t volume) {
  s->event = event;
  s->eventVolume = volume;
  s->eventAmplitude = Amplitude(volume);
  s->phase[0] = s->phase[1] = 0;
  // Only the 16 keypad events have tones; a higher number keeps both steps at 0 and is played as
  // silence.
  if (event < 16) {
    s->increment[0] = kLowGroup[kEventRow[event]];
    s->increment[1] = kHighGroup[kEventColumn[event]];
  } else {
    s->increment[0] = s->increment[1] = 0;
  }
}

// Plays the due event frame into `out` (room `want`); the samples written.
size_t PlayEvent(rtp_Session* s, rtp_Frame* frame, int16_t* out, size_t want) {
  // Too short to hold event, volume and duration. The frame is taken off the queue, so the loop in
  // rtp_ReceiveAudio moves on although no sample was written.
  if (frame->length < 4) {
    FreeFrame(s, frame);
    ++s->playoutSequence;
    return 0;
  }
  uint8_t event = frame->payload[0];
  // The upper two bits of this byte are flags and not part of the volume.
  uint8_t volume = frame->payload[1] & 0x3F;
  uint16_t duration = Be16(frame->payload + 2);
  if (event != s->event || volume != s->eventVolume) StartEvent(s, event, volume);
  if (!s->eventPlaying) {
    s->eventPlaying = true;
    s->eventStart = frame->timestamp;
  }
  // Packets of one event repeat its start time with a growing duration, so only what is not yet
  // played counts. Start 8000, duration 480 and playout at 8160 leave 320 samples. The signed
  // difference also holds when the timestamp wraps.
  int32_t remaining = int32_t(frame->timestamp + duration - s->playoutTimestamp);
  if (remaining < 0) {
    FreeFrame(s, frame);
    ++s->playoutSequence;
    return 0;
  }
  size_t n = size_t(remaining) < want ? size_t(remaining) : want;
  bool tone = event < 16;
  for (size_t i = 0; i < n; ++i) {
    // Both cosines together reach 32768, which times an amplitude of up to 65535 needs 64 bits.
    // Volume 10 gives amplitude 6553 and a peak of 6553; at volume 0 the peak would be 65535 and
    // is cut to 32767 below.
    int64_t sum = tone ? int64_t(CosAt(s->phase[0]) + CosAt(s->phase[1])) * s->eventAmplitude >> 15 : 0;
    if (sum > 32767) sum = 32767;
    if (sum < -32767) sum = -32767;
    out[i] = int16_t(sum);
    s->phase[0] = uint16_t(s->phase[0] + s->increment[0]);
    s->phase[1] = uint16_t(s->phase[1] + s->increment[1]);
  }
  // An event longer than the room stays at the head of the queue and goes on in the next call,
  // with its phases kept so that the tone does not break.
  if (size_t(remaining) <= want) {
    FreeFrame(s, frame);
    ++s->playoutSequence;
  }
  s->playoutTimestamp += uint32_t(n);
  return n;
}

void DecodeFrame(rtp_Session* s, rtp_Frame* frame) {
  // The remote's number for the chosen codec names our row for it: an
  // answer repeats the offer's numbers, which for a dynamic codec need not
  // be ours.
  uint32_t type = frame->payloadType;
  if (s->voiceRow != nullptr && int16_t(type) == s->remoteVoicePayloadType) type = s->voiceRow->payloadType;
  // The decoder is kept as long as the type stays the same and replaced only when it changes.
  if (s->decoder.payloadType != int16_t(type)) {
    CodecReleaseDecoder(&s->decoder);
    CodecSetupDecoder(&s->decoder, type);
  }
  // The count goes in as the room in samples and comes back as the samples decoded.
  CodecSamples pcm{s->decoded, kRtpSamples};
  s->decoder.decode(&s->decoder, &pcm, frame->payload, frame->length);
  s->decodedCount = pcm.count;
  s->decodedRead = 0;
  // When playout is already past the frame's start, the overlap is skipped: at playout 1000, a
  // frame of 160 samples from 960 begins with its 40th. A frame that lies wholly in the past gives
  // nothing.
  int32_t late = int32_t(s->playoutTimestamp - frame->timestamp);
  if (late > 0) {
    if (size_t(late) >= s->decodedCount) s->decodedCount = 0;
    else s->decodedRead = size_t(late);
  }
  FreeFrame(s, frame);
  ++s->playoutSequence;
  // Voice ends a running event, so an event frame after it starts its tone afresh.
  s->eventPlaying = false;
  s->event = -1;
}

std::atomic<rtp_Tap> g_tap{nullptr};

void Tap(bool sent, bool rtcp, const sip_Address* local, const sip_Address* peer, const uint8_t* data,
         size_t length) {
  // Loaded once into a local, so a tap removed at the same moment cannot turn null between the
  // test and the call. The callers hold the session's lock while the tap runs.
  const rtp_Tap tap = g_tap.load(std::memory_order_acquire);
  if (tap) tap(sent, rtcp, local, peer, data, length);
}

// RTCP uses the port after the RTP port, the pair rtp_Open binds.
sip_Address RtcpLocal(const rtp_Session* s) {
  sip_Address a = s->local;
  a.port = uint16_t(a.port + 1);
  return a;
}

void SendPacket(rtp_Session* s, const uint8_t* payload, size_t length) {
  // The length must not exceed kMaxEncoded; rtp_SendAudio keeps to it by encoding into a buffer of
  // that size.
  uint8_t packet[kRtpHeader + kMaxEncoded];
  // Version 2, without padding, header extension or contributing sources.
  packet[0] = 0x80;
  packet[1] = uint8_t(s->remoteVoicePayloadType & 0x7F);
  Put16(packet + 2, s->sequence);
  Put32(packet + 4, s->timestamp);
  Put32(packet + 8, s->ssrc);
  std::memcpy(packet + kRtpHeader, payload, length);
  sip_UdpSocketSend(&s->rtp, &s->remoteRtp, packet, kRtpHeader + length);
  Tap(true, false, &s->local, &s->remoteRtp, packet, kRtpHeader + length);
  // The number and the counters move on whatever became of the send. The octets count payload
  // only, without the header, as sender reports require.
  ++s->sequence;
  ++s->packetCount;
  s->octetCount += uint32_t(length);
}

}  // namespace

void rtp_SessionInit(rtp_Session* s) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  sip_LockCreate(&s->lock);
  sip_UdpSocketInit(&s->rtp);
  sip_UdpSocketInit(&s->rtcp);
  sip_AddressInit(&s->local);
  sip_AddressInit(&s->remoteRtp);
  sip_AddressInit(&s->remoteRtcp);
  sip_PoolInit(&s->pool);
  sip_RingInit(&s->frames);
  sip_RingInit(&s->freeFrames);
  sip_TimerInit(&s->rtcpTimer);
  sip_TimerSetup(&s->rtcpTimer, rtp_SendRtcp, s);
  s->ptime = s->maxptime = 20;
  // -1 means that the remote's voice codec is not known yet; until then rtp_SendAudio encodes but
  // sends nothing.
  s->remoteVoicePayloadType = -1;
  s->eventPayloadType = kCodecTelephoneEvent;
  s->event = -1;
  CodecEncoderInit(&s->encoder);
  CodecDecoderInit(&s->decoder);
  // Starting below 32768 leaves at least that many packets before the 16-bit number first wraps.
  s->sequence = uint16_t(sip_Random() & 0x7FFF);
  s->timestamp = sip_Random();
  s->ssrc = sip_Random();
}

bool rtp_Open(rtp_Session* s, sip_UserAgent* ua) {
  Locked guard(s);
  ResetReceive(s);
  // A second open keeps the sockets and with them the port already in use, and renews only the
  // receiving side.
  if (s->open) {
    s->ready = kRtpReadySockets;
    return true;
  }
  // A range from 10000 to 10010 gives five pairs, each tried at most once; an empty or reversed
  // range gives none and the open fails.
  uint32_t pairs = ua->rtpPortHigh > ua->rtpPortLow ? (ua->rtpPortHigh - ua->rtpPortLow) / 2 : 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    // Here the user agent's lock is taken while the session's is held. Code that took them the
    // other way round could deadlock with this. It is held only to draw a port from the cursor the
    // sessions share.
    sip_LockAcquire(ua->lock);
    uint32_t port = ua->rtpPortNext;
    ua->rtpPortNext += 2;
    if (ua->rtpPortNext >= ua->rtpPortHigh) ua->rtpPortNext = ua->rtpPortLow;
    sip_LockRelease(ua->lock);
    sip_Address rtpAddress = ua->localAddress;
    rtpAddress.port = uint16_t(port);
    sip_Address rtcpAddress = rtpAddress;
    rtcpAddress.port = uint16_t(port + 1);
    // A pair whose second port would lie above 65535 is passed over, since the cast to 16 bits
    // would turn it into port 0.
    if (port + 1 <= 0xFFFF && sip_UdpSocketOpen(&s->rtp, &rtpAddress)) {
      if (sip_UdpSocketOpen(&s->rtcp, &rtcpAddress)) {
        s->local = rtpAddress;
        s->open = true;
        s->ready = kRtpReadySockets;
        s->rtp.owner = s;
        s->rtp.receiveCallback = rtp_OnPacket;
        s->rtcp.owner = s;
        s->rtcp.receiveCallback = rtp_OnRtcp;
        return true;
      }
      // The two ports are needed together, so the first is given back before the next pair is
      // tried.
      sip_UdpSocketClose(&s->rtp);
    }
  }
  sip_UdpSocketClose(&s->rtp);
  sip_UdpSocketClose(&s->rtcp);
  return false;
}

void rtp_SetupCodec(rtp_Session* s, sip_UserAgent*) {
  Locked guard(s);
  CodecReleaseEncoder(&s->encoder);
  if (s->voiceRow != nullptr)
    CodecSetupEncoder(&s->encoder, s->voiceRow->payloadType, s->voiceFmtpLength != 0 ? s->voiceFmtp : nullptr,
                      s->voiceFmtpLength);
  // Samples gathered for the old encoder are dropped, as the new one may use another frame length.
  s->encoderWaiting = 0;
  // The reports start when sockets and encoder are first both there. After another rtp_Open the
  // encoder bit is missing again, so the test for a running timer is what prevents a second start.
  bool wasReady = (s->ready & (kRtpReadySockets | kRtpReadyEncoder)) == (kRtpReadySockets | kRtpReadyEncoder);
  s->ready |= kRtpReadyEncoder;
  if (!wasReady && (s->ready & kRtpReadySockets) != 0 && !sip_TimerIsStarted(&s->rtcpTimer))
    sip_TimerStart(&s->rtcpTimer, kRtcpFirstMs);
}

void rtp_Close(rtp_Session* s) {
  // Stopped before the lock is taken, because the timer's function takes the same lock and starts
  // the timer again.
  sip_TimerStop(&s->rtcpTimer);
  {
    Locked guard(s);
    CodecReleaseEncoder(&s->encoder);
    CodecReleaseDecoder(&s->decoder);
    sip_UdpSocketClose(&s->rtp);
    sip_UdpSocketClose(&s->rtcp);
    s->open = false;
    s->ready = 0;
    sip_RingInit(&s->frames);
    sip_RingInit(&s->freeFrames);
    s->frameCount = 0;
    sip_PoolFree(&s->pool);
  }
  // Only after the block above has released the lock. The session needs rtp_SessionInit before it
  // can be used again.
  sip_LockDestroy(&s->lock);
}

void rtp_SendAudio(rtp_Session* s, const int16_t* samples, size_t count) {
  Locked guard(s);
  if (!s->open) return;
  size_t frame = s->encoder.samplesPerFrame;
  // Zero means there is no encoder to fill a frame for; a frame above kRtpSamples is refused
  // before anything is copied.
  if (frame == 0 || frame > kRtpSamples) return;
  while (count > 0) {
    // Callers may pass any count. With frames of 160 and 100 samples waiting, a call with 200
    // takes 60, sends one frame and keeps 140 for the next call.
    size_t take = frame - s->encoderWaiting < count ? frame - s->encoderWaiting : count;
    std::memcpy(s->encoderBuffer + s->encoderWaiting, samples, take * sizeof(int16_t));
    s->encoderWaiting += take;
    samples += take;
    count -= take;
    if (s->encoderWaiting < frame) break;
    uint8_t encoded[kMaxEncoded];
    CodecBytes bytes{encoded, sizeof encoded};
    CodecSamples pcm{s->encoderBuffer, frame};
    s->encoder.encode(&s->encoder, &bytes, &pcm);
    if (bytes.length != 0 && s->remoteVoicePayloadType >= 0) SendPacket(s, encoded, bytes.length);
    s->lastSentTimestamp = s->timestamp;
    // The encoder reports in count how many samples it used. Any left over move to the front of
    // the buffer and begin the next frame.
    size_t consumed = pcm.count;
    // An encoder that takes nothing (none set up) must not hold the
    // buffer forever: the frame goes, and time moves on with it.
    if (consumed == 0) consumed = frame;
    // Time moves on even when nothing was sent, so the remote sees a gap in time and not a shift.
    s->timestamp += uint32_t(consumed);
    std::memmove(s->encoderBuffer, s->encoderBuffer + consumed, (frame - consumed) * sizeof(int16_t));
    s->encoderWaiting = frame - consumed;
  }
}

// Decides whether a packet fits the source's numbering and keeps the counters for the reports;
// false means the packet must be dropped.
bool rtp_UpdateSeq(rtp_Session* s, uint16_t seq) {
  uint16_t udelta = uint16_t(seq - s->highestSequence);
  // A new source has to show two packets in a row. If it starts with 500, that packet only lowers
  // the probation to 1 and is dropped; 501 ends it, sets the base to 501 and is the first one
  // counted.
  if (s->probation != 0) {
    if (seq == uint16_t(s->highestSequence + 1)) {
      --s->probation;
      s->highestSequence = seq;
      if (s->probation == 0) {
        InitSequence(s, seq);
        ++s->received;
        return true;
      }
    } else {
      s->probation = kMinSequential - 1;
      s->highestSequence = seq;
    }
    return false;
  }
  if (udelta < kMaxDropout) {
    // A smaller number a short step ahead means a wrap: from 65534 to 3 is a step of 5, and cycles
    // grows by 65536.
    if (seq < s->highestSequence) s->cycles += kSequenceMod;
    s->highestSequence = seq;
  } else if (udelta <= kSequenceMod - kMaxMisorder) {
    // After a large jump one packet is not believed. Its successor is remembered, and if just that
    // number comes next, the sender has restarted and counting begins anew.
    if (seq == s->badSequence) {
      InitSequence(s, seq);
    } else {
      s->badSequence = (uint32_t(seq) + 1) & (kSequenceMod - 1);
      return false;
    }
  }
  // Late packets within the allowed reordering also arrive here: they count as received but leave
  // the highest number alone.
  ++s->received;
  return true;
}

void rtp_TakePacket(rtp_Session* s, const sip_Address* from, const uint8_t* data, size_t length) {
  // Only the agreed remote address is heard; the drop is counted by its cause.
  if (length < kRtpHeader || !SameAddress(from, &s->remoteRtp)) {
    ++(length < kRtpHeader ? s->drops.invalid : s->drops.foreign);
    return;
  }
  // Besides version 2 only the padding bit may be set. Extensions and contributing sources are
  // refused, so the payload begins right after the fixed header.
  if ((data[0] & ~0x20) != 0x80) {
    ++s->drops.invalid;
    return;
  }
  size_t payload = length - kRtpHeader;
  if ((data[0] & 0x20) != 0) {
    // The padding goes before the payload is kept; padding that reaches
    // into the header is a broken packet.
    size_t padding = data[length - 1];
    // The last byte counts the padding including itself, so 0 is impossible. In a packet of 172
    // bytes a 4 there cuts the payload from 160 to 156.
    if (padding == 0 || padding >= payload) {
      ++s->drops.invalid;
      return;
    }
    payload -= padding;
  }
  if (payload > kRtpFramePayload) {
    ++s->drops.invalid;
    return;
  }
  uint16_t seq = Be16(data + 2);
  uint32_t ts = Be32(data + 4);
  uint32_t ssrc = Be32(data + 8);
  // The first packet fixes the source for the session; packets with another SSRC are dropped until
  // the receiving side is reset.
  if (!s->remoteSsrcKnown) {
    InitSequence(s, seq);
    // Set one below the packet, so that rtp_UpdateSeq sees this very packet as the expected next
    // one.
    s->highestSequence = uint16_t(seq - 1);
    s->probation = kMinSequential;
    s->remoteSsrc = ssrc;
    s->remoteSsrcKnown = true;
  } else if (ssrc != s->remoteSsrc) {
    ++s->drops.foreign;
    return;
  }
  if (!rtp_UpdateSeq(s, seq)) {
    sip_Trace(0, "rtp_UpdateSeq returned FALSE");
    // The next accepted packet has no usable predecessor, so the jitter estimate starts over.
    s->hasTransit = false;
    ++s->drops.sequence;
    return;
  }
  // Milliseconds times 8 give the 8000 Hz units of the timestamp. The two clocks have no common
  // zero, so only the change between packets means anything.
  uint32_t transit = sip_GetTickCount() * 8 - ts;
  if (s->hasTransit) {
    int32_t d = int32_t(transit - s->transit);
    uint32_t magnitude = d < 0 ? uint32_t(-int64_t(d)) : uint32_t(d);
    // A running mean that takes in a sixteenth of each new difference: 16 with a difference of 32
    // becomes (240 + 32) / 16 = 17.
    s->jitter = uint32_t((uint64_t(s->jitter) * 15 + magnitude) >> 4);
  } else {
    s->jitter = 0;
  }
  s->transit = transit;
  s->hasTransit = true;
  // With nothing queued, this packet sets where playout continues.
  if (sip_RingIsEmpty(&s->frames)) {
    s->playoutSequence = seq;
    s->playoutTimestamp = ts;
  }
  uint16_t delta = uint16_t(seq - s->playoutSequence);
  // Up to 256 numbers behind playout counts as too late, since its place has already been passed.
  if (delta >= 0xFF00) {
    sip_Trace(3, "Frame zu alt (delta=%04X)", delta);
    ++s->drops.tooOld;
    return;
  }
  if (delta > 0x200) {
    sip_Trace(3, "Frame Restart (delta=%04X)", delta);
    ++s->drops.restarts;
    DropQueue(s);
    s->playoutSequence = seq;
    s->playoutTimestamp = ts;
  } else if (delta >= 0x20) {
    // The packet is 32 to 512 numbers ahead of playout, so playout lags behind. Frames less than
    // four numbers from the playout start are given up, and playout goes on at the oldest one
    // left, or at this packet if none is.
    while (rtp_Frame* head = Head(s)) {
      if (uint16_t(head->sequence - s->playoutSequence) >= 4) break;
      FreeFrame(s, head);
    }
    rtp_Frame* head = Head(s);
    s->playoutSequence = head != nullptr ? head->sequence : seq;
    s->playoutTimestamp = head != nullptr ? head->timestamp : ts;
  }
  uint16_t distance = uint16_t(seq - s->playoutSequence);
  // Starting from the ring's own head means that a packet later than all others is appended;
  // otherwise it goes before the first later one. Comparing distances from playout and not raw
  // numbers keeps the order across a wrap.
  sip_Ring* at = &s->frames;
  for (sip_Ring* r = s->frames.next; r != &s->frames; r = r->next) {
    uint16_t d = uint16_t(FrameOf(r)->sequence - s->playoutSequence);
    if (d == distance) {
      sip_Trace(3, "Doppeltes Frame (seqno=%d, start=%d)", int(seq), int(s->playoutSequence));
      ++s->drops.duplicate;
      return;
    }
    if (d > distance) {
      at = r;
      break;
    }
  }
  if (s->frameCount >= kRtpMaxFrames) {
    ++s->drops.full;
    return;
  }
  rtp_Frame* frame = NewFrame(s);
  if (frame == nullptr) {
    ++s->drops.full;
    return;
  }
  frame->sequence = seq;
  // The upper bit is the marker and does not belong to the type.
  frame->payloadType = data[1] & 0x7F;
  frame->timestamp = ts;
  frame->length = uint16_t(payload);
  // The payload fits because anything above kRtpFramePayload was refused before.
  std::memcpy(frame->payload, data + kRtpHeader, payload);
  sip_RingInsertBefore(at, &frame->ring);
  ++s->frameCount;
}

void rtp_OnPacket(sip_UdpSocket* record) {
  auto* s = static_cast<rtp_Session*>(record->owner);
  // Whole datagrams: the largest the socket layer delivers.
  uint8_t buffer[kTdiBufferSize];
  // Reads until the socket has nothing left. The lock is taken for each packet after it was read,
  // so audio calls can get in between two packets.
  for (;;) {
    sip_Address from;
    size_t n = sip_UdpSocketReceive(record, &from, buffer, sizeof buffer);
    if (n == 0) return;
    Locked guard(s);
    Tap(false, false, &s->local, &from, buffer, n);
    rtp_TakePacket(s, &from, buffer, n);
  }
}

// Fills all the samples asked for. Each round takes what is left of the last decoded frame, else
// the head of the queue if it is due, else something to bridge the gap.
void rtp_ReceiveAudio(rtp_Session* s, int16_t* out, size_t count) {
  Locked guard(s);
  size_t done = 0;
  while (done < count) {
    if (s->decodedRead < s->decodedCount) {
      size_t n = s->decodedCount - s->decodedRead;
      if (n > count - done) n = count - done;
      std::memcpy(out + done, s->decoded + s->decodedRead, n * sizeof(int16_t));
      s->decodedRead += n;
      done += n;
      s->playoutTimestamp += uint32_t(n);
      continue;
    }
    s->decodedRead = s->decodedCount = 0;
    rtp_Frame* head = Head(s);
    // An empty queue ends the playout, and frames must gather again before it resumes.
    if (head == nullptr) s->playout = false;
    // Playout begins once the queue spans the wanted delay. The signed test rejects a tail older
    // than the head, whose unsigned difference would look enormous.
    if (!s->playout && head != nullptr && Tail(s)->timestamp - head->timestamp >= kRtpPlayoutDelay &&
        int32_t(Tail(s)->timestamp - head->timestamp) > 0) {
      s->playout = true;
      s->playoutTimestamp = head->timestamp;
    }
    // A head still in the future means that packets before it are missing; the gap is then filled
    // until the clock reaches it.
    if (s->playout && head != nullptr && int32_t(head->timestamp - s->playoutTimestamp) <= 0) {
      if (int16_t(head->payloadType) == s->eventPayloadType) {
        done += PlayEvent(s, head, out + done, count - done);
      } else {
        DecodeFrame(s, head);
      }
      continue;
    }
    // Without a decoder so far there is nothing to bridge a gap with, so the rest is silence and
    // the clock moves on by it.
    if (s->decoder.payloadType < 0) {
      size_t n = count - done;
      std::memset(out + done, 0, n * sizeof(int16_t));
      s->playoutTimestamp += uint32_t(n);
      done = count;
      break;
    }
    CodecSamples pcm{s->decoded, kRtpSamples};
    // A call without data asks the decoder for samples in place of the lost frame.
    s->decoder.decode(&s->decoder, &pcm, nullptr, 0);
    // At least 160 samples of silence, or the loop would never get on with a decoder that has
    // nothing to offer.
    if (pcm.count == 0) {
      std::fill(s->decoded, s->decoded + 160, int16_t(0));
      pcm.count = 160;
    }
    s->decodedCount = pcm.count;
    s->decodedRead = 0;
  }
}

void rtp_TakeRtcp(rtp_Session* s, const sip_Address* from, const uint8_t* data, size_t length) {
  if (length < 4 || !SameAddress(from, &s->remoteRtcp)) {
    ++s->drops.rtcpInvalid;
    return;
  }
  // A compound RTCP packet must begin with a sender or receiver report, in version 2 and without
  // padding.
  if ((data[0] >> 6) != 2 || (data[0] & 0x20) != 0 ||
      (data[1] != kRtcpSenderReport && data[1] != kRtcpReceiverReport)) {
    ++s->drops.rtcpInvalid;
    return;
  }
  size_t at = 0;
  while (at < length) {
    if (length - at < 4 || (data[at] >> 6) != 2) {
      ++s->drops.rtcpInvalid;
      return;
    }
    // The length field counts 32-bit words less one, so 6 stands for 28 bytes. The parts must add
    // up to the datagram exactly; one that runs past the end fails the test after the loop.
    at += (size_t(Be16(data + at + 2)) + 1) * 4;
  }
  if (at != length) {
    ++s->drops.rtcpInvalid;
    return;
  }
  size_t first = (size_t(Be16(data + 2)) + 1) * 4;
  // Only the first part is used, and only if it comes from the source whose audio is being
  // received.
  if (data[1] == kRtcpSenderReport && first >= kRtcpSenderReportLength && s->remoteSsrcKnown &&
      Be32(data + 4) == s->remoteSsrc) {
    s->senderReportReceived = true;
    // Bytes 10 to 13 are the middle 32 bits of the sender's NTP time, the form in which a report
    // quotes it back.
    s->lsr = Be32(data + 10);
    s->lsrArrival = rtp_NtpMiddle();
  }
}

void rtp_OnRtcp(sip_UdpSocket* record) {
  auto* s = static_cast<rtp_Session*>(record->owner);
  uint8_t buffer[kTdiBufferSize];
  for (;;) {
    sip_Address from;
    size_t n = sip_UdpSocketReceive(record, &from, buffer, sizeof buffer);
    if (n == 0) return;
    Locked guard(s);
    // Read under the lock because the session's local address is.
    const sip_Address local = RtcpLocal(s);
    Tap(false, true, &local, &from, buffer, n);
    rtp_TakeRtcp(s, &from, buffer, n);
  }
}

// Seconds in 16.16 format, so 65536 is one second. It wraps after about 18 hours, which
// differences survive.
uint32_t rtp_NtpMiddle() { return uint32_t(NtpNow() >> 16); }

// Each call closes a loss interval by moving the prior counts, so it must run just once for each
// report sent.
size_t rtp_BuildSenderReport(rtp_Session* s, uint8_t out[52]) {
  bool block = s->remoteSsrcKnown;
  uint64_t ntp = NtpNow();
  out[0] = block ? 0x81 : 0x80;
  out[1] = kRtcpSenderReport;
  // Words less one: 52 / 4 - 1 = 12 with a block, 28 / 4 - 1 = 6 without.
  Put16(out + 2, block ? 12 : 6);
  Put32(out + 4, s->ssrc);
  Put32(out + 8, uint32_t(ntp >> 32));
  Put32(out + 12, uint32_t(ntp));
  Put32(out + 16, s->lastSentTimestamp);
  Put32(out + 20, s->packetCount);
  Put32(out + 24, s->octetCount);
  if (!block) return kRtcpSenderReportLength;
  uint32_t extended = s->cycles + s->highestSequence;
  // From base 100 to highest 199 makes 100 packets expected; with 95 received, 5 are lost.
  // Duplicates can make the loss negative, so it is signed.
  uint32_t expected = extended - s->baseSequence + 1;
  int64_t lost = int64_t(expected) - int64_t(s->received);
  // The field has 24 bits with sign, so the number is held at its limits instead of wrapping.
  if (lost > 8388607) lost = 8388607;
  if (lost < -8388608) lost = -8388608;
  uint32_t expectedInterval = expected - s->expectedPrior;
  s->expectedPrior = expected;
  uint32_t receivedInterval = s->received - s->receivedPrior;
  s->receivedPrior = s->received;
  int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  // The loss since the last report in 256ths: 5 of 100 give 12. A negative loss counts as 0, and a
  // total loss would give 256, which does not fit the byte and becomes 255.
  uint32_t fraction =
      expectedInterval != 0 && lostInterval > 0 ? uint32_t((lostInterval << 8) / int64_t(expectedInterval)) : 0;
  if (fraction > 255) fraction = 255;
  Put32(out + 28, s->remoteSsrc);
  Put32(out + 32, fraction << 24 | (uint32_t(lost) & 0xFFFFFF));
  Put32(out + 36, extended);
  Put32(out + 40, s->jitter);
  Put32(out + 44, s->lsr);
  // The time since the last sender report arrived, in 65536ths of a second, from which the remote
  // works out the round trip.
  Put32(out + 48, s->senderReportReceived ? uint32_t(ntp >> 16) - s->lsrArrival : 0);
  return kRtcpWithBlockLength;
}

void rtp_SendRtcp(sip_Timer*, void* user) {
  auto* s = static_cast<rtp_Session*>(user);
  {
    Locked guard(s);
    // Without a socket the report is left out, but the timer still goes on.
    if (s->rtcp.socket != nullptr) {
      uint8_t report[kRtcpWithBlockLength];
      size_t n = rtp_BuildSenderReport(s, report);
      sip_UdpSocketSend(&s->rtcp, &s->remoteRtcp, report, n);
      const sip_Address local = RtcpLocal(s);
      Tap(true, true, &local, &s->remoteRtcp, report, n);
    }
  }
  // The timer runs once per start, so each report sets up the next.
  sip_TimerStart(&s->rtcpTimer, kRtcpIntervalMs);
}

// Null takes the tap away. The release pairs with the acquire in Tap, so whatever the tap needs
// must be set up before this call.
void rtp_SetTap(rtp_Tap tap) { g_tap.store(tap, std::memory_order_release); }

}  // namespace morvane
