/*
 * Puts several speech codec libraries behind one table of functions per codec, all working on
 * 16-bit PCM. A caller asks for the memory requirement, supplies that memory, and gets back a
 * handle that is good for either encoding or decoding until it is released. Each encode or decode
 * call handles at most one frame and reports the bytes it consumed and produced, so longer input
 * is worked through by repeated calls. Decoded audio also feeds a concealment history, from which
 * a lost frame is filled in; G.729 relies on its own library for that. The concealment is offered
 * separately at the end for audio decoded elsewhere.
 */
#include "platform/codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm/gsm.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <spandsp.h>
}

namespace platform {

namespace {

// Bound at compile time into each table's info and init functions, then kept in the instance so
// that the shared Encode and Decode can switch on it.
enum class Kind { kUlaw, kAlaw, kGsm, kG729, kG723, kG726 };

constexpr size_t kG711FrameSamples = 80;   // 10 ms
constexpr size_t kG726FrameSamples = 80;   // 10 ms
constexpr size_t kG729FrameSamples = 80;   // 10 ms
constexpr size_t kGsmFrameSamples = 160;   // 20 ms
// 260 bits of speech and libgsm's 4-bit signature make 264 bits, or 33 bytes.
constexpr size_t kGsmFrameBytes = 33;
constexpr size_t kG723FrameSamples = 240;  // 30 ms

// Everything an instance holds, placed in its one bank. The libraries'
// own contexts hang from it and go back to them in `release`.
struct KitState {
  // Of the library pointers below, only those for this kind and direction are set; the others stay
  // null, which Release relies on.
  Kind kind;
  // A copy, with the bit rate replaced by the codec's fixed one except for G.726.
  CodecOptions options;
  plc_state_t conceal;  // for codecs whose library has no concealment
  g726_state_t* g726;
  gsm gsmState;
  bcg729EncoderChannelContextStruct* g729Encoder;
  bcg729DecoderChannelContextStruct* g729Decoder;
  AVCodecContext* av;
  AVFrame* avFrame;
  AVPacket* avPacket;
};

uint32_t FrameSamples(Kind kind) {
  switch (kind) {
    case Kind::kUlaw:
    case Kind::kAlaw: return kG711FrameSamples;
    case Kind::kG726: return kG726FrameSamples;
    case Kind::kG729: return kG729FrameSamples;
    case Kind::kGsm: return kGsmFrameSamples;
    case Kind::kG723: return kG723FrameSamples;
  }
  // Reached only by a value outside the enumeration; without a default label a compiler can warn
  // when a new kind is left out of the switch.
  return 0;
}

// The rate matters for G.726 alone; for G.723.1 the answer is its largest frame.
uint32_t MaxFrameBytes(Kind kind, uint32_t bitRate) {
  switch (kind) {
    case Kind::kUlaw:
    case Kind::kAlaw: return kG711FrameSamples;
    // The rate divided by 8000 samples per second is the bits per sample: 32000 gives 4, so 80
    // samples take 40 bytes, and 40000 gives 5, so they take 50.
    case Kind::kG726: return uint32_t(kG726FrameSamples * (bitRate / 8000) / 8);
    case Kind::kG729: return 10;
    case Kind::kGsm: return kGsmFrameBytes;
    case Kind::kG723: return 24;
  }
  return 0;
}

// For G.726 this is just the rate reported before an instance exists; Init insists on a rate
// chosen by the caller.
uint32_t DefaultRate(Kind kind) {
  switch (kind) {
    case Kind::kUlaw:
    case Kind::kAlaw: return 64000;
    case Kind::kG726: return 32000;
    case Kind::kG729: return 8000;
    case Kind::kGsm: return 13000;
    case Kind::kG723: return 6300;
  }
  return 0;
}

// plc_fillin of spandsp 0.0.6 turns its history ring into a straight line
// with an overlapping memcpy at the start of a gap. Done here first with a
// rotation, the library finds the ring already straight and copies nothing.
void ConcealFill(plc_state_t* state, int16_t* out, int samples) {
  // Only the first fill of a gap has a history to straighten. With buf_ptr at 100 the oldest
  // sample moves from index 100 to index 0, and resetting buf_ptr then marks the ring as starting
  // there.
  if (state->missing_samples == 0 && state->buf_ptr > 0 && state->buf_ptr < PLC_HISTORY_LEN) {
    std::rotate(state->history, state->history + state->buf_ptr, state->history + PLC_HISTORY_LEN);
    state->buf_ptr = 0;
  }
  plc_fillin(state, out, samples);
}

bool G726RateValid(uint32_t bitRate) {
  // These are 2, 3, 4 and 5 bits per sample at 8000 samples per second.
  return bitRate == 16000 || bitRate == 24000 || bitRate == 32000 || bitRate == 40000;
}

int Info(Kind kind, void* handle, CodecInfo* out) {
  if (out == nullptr) return kCodecBadArgument;
  auto* state = static_cast<KitState*>(handle);
  // A null handle is accepted and gets the codec's default figures; an open instance reports its
  // own rate.
  uint32_t rate = state != nullptr ? state->options.bitRate : DefaultRate(kind);
  *out = CodecInfo{.pcmType = 16,
                   .bitRate = rate,
                   .frameSamples = FrameSamples(kind),
                   .maxFrameBytes = MaxFrameBytes(kind, rate),
                   .lostFrameSamples = FrameSamples(kind)};
  return kCodecOk;
}

int BankCount(const CodecOptions* options, int* count) {
  if (options == nullptr || count == nullptr) return kCodecBadArgument;
  *count = 1;
  return kCodecOk;
}

int MemoryRequirement(const CodecOptions* options, size_t sizes[kCodecMaxBanks]) {
  if (options == nullptr || sizes == nullptr) return kCodecBadArgument;
  // Covers the instance structure only; the contexts inside it are allocated by the libraries
  // themselves.
  sizes[0] = sizeof(KitState);
  return kCodecOk;
}

// Also undoes an Init that failed halfway, which is why each pointer is tested. The bank belongs
// to the caller and is not freed: the structure was built in place, so only its destructor runs,
// and the handle must not be used afterwards.
void Release(void* handle) {
  auto* state = static_cast<KitState*>(handle);
  if (state == nullptr) return;
  if (state->g726 != nullptr) g726_free(state->g726);
  if (state->gsmState != nullptr) gsm_destroy(state->gsmState);
  if (state->g729Encoder != nullptr) closeBcg729EncoderChannel(state->g729Encoder);
  if (state->g729Decoder != nullptr) closeBcg729DecoderChannel(state->g729Decoder);
  if (state->avPacket != nullptr) av_packet_free(&state->avPacket);
  if (state->avFrame != nullptr) av_frame_free(&state->avFrame);
  if (state->av != nullptr) avcodec_free_context(&state->av);
  state->~KitState();
}

bool OpenG723(KitState* state) {
  // Damaged frames come from the network; libavcodec would print each one.
  static std::once_flag quiet;
  // The log level is one setting for the whole process, so setting it once is enough, and
  // call_once keeps simultaneous Inits from racing on it.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  bool encode = state->options.direction == kCodecEncode;
  const AVCodec* codec = encode ? avcodec_find_encoder(AV_CODEC_ID_G723_1) : avcodec_find_decoder(AV_CODEC_ID_G723_1);
  if (codec == nullptr) return false;
  state->av = avcodec_alloc_context3(codec);
  state->avFrame = av_frame_alloc();
  state->avPacket = av_packet_alloc();
  // Whatever was allocated before the failure stays in `state`, and Init passes it to Release.
  if (state->av == nullptr || state->avFrame == nullptr || state->avPacket == nullptr) return false;
  state->av->sample_rate = 8000;
  state->av->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&state->av->ch_layout, 1);
  // The encoder has only the 6.3 kbit/s rate.
  if (encode) state->av->bit_rate = 6300;
  return avcodec_open2(state->av, codec, nullptr) == 0;
}

int Init(Kind kind, const CodecOptions* options, const CodecBank banks[kCodecMaxBanks], void** handle) {
  if (options == nullptr || banks == nullptr || handle == nullptr) return kCodecBadArgument;
  // The bank must also be aligned for KitState, as the structure is constructed directly at its
  // base.
  if (banks[0].base == nullptr || banks[0].size < sizeof(KitState)) return kCodecBadArgument;
  if (options->direction != kCodecEncode && options->direction != kCodecDecode) return kCodecBadArgument;
  if (kind == Kind::kG726 && !G726RateValid(options->bitRate)) return kCodecBadArgument;
  // The empty braces zero every pointer, so that Release can tell what was opened.
  auto* state = new (banks[0].base) KitState{};
  state->kind = kind;
  state->options = *options;
  // Info and the frame size checks read the rate from the instance, so a value the caller gave for
  // a fixed-rate codec must not remain there.
  if (kind != Kind::kG726) state->options.bitRate = DefaultRate(kind);
  plc_init(&state->conceal);
  bool ok = true;
  switch (kind) {
    case Kind::kUlaw:
    case Kind::kAlaw: break;
    case Kind::kG726:
      // Passing null makes spandsp allocate the state itself, and Release gives it back with
      // g726_free.
      state->g726 = g726_init(nullptr, int(options->bitRate), G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
      ok = state->g726 != nullptr;
      break;
    case Kind::kGsm:
      state->gsmState = gsm_create();
      ok = state->gsmState != nullptr;
      break;
    case Kind::kG729:
      if (options->direction == kCodecEncode) {
        // The library's switch is 0 or 1, so any other non-zero option is reduced to 1.
        state->g729Encoder = initBcg729EncoderChannel(options->voiceActivity != 0 ? 1 : 0);
        ok = state->g729Encoder != nullptr;
      } else {
        state->g729Decoder = initBcg729DecoderChannel();
        ok = state->g729Decoder != nullptr;
      }
      break;
    case Kind::kG723: ok = OpenG723(state); break;
  }
  // Every library failure is reported as kCodecNoMemory, including a libavcodec built without
  // G.723.1, and `*handle` is not written.
  if (!ok) {
    Release(state);
    return kCodecNoMemory;
  }
  *handle = state;
  return kCodecOk;
}

// The counts are zeroed before anything is judged, so a rejected call reports no progress. A null
// buffer passes only with a size of 0. The direction must match because Init may have opened a
// context for that direction alone.
bool EncodeArgsValid(void* handle, const CodecPcm* in, CodecBits* out, size_t* consumed, size_t* produced) {
  if (consumed != nullptr) *consumed = 0;
  if (produced != nullptr) *produced = 0;
  return handle != nullptr && in != nullptr && out != nullptr && consumed != nullptr && produced != nullptr &&
         (in->samples != nullptr || in->bytes == 0) && (out->data != nullptr || out->bytes == 0) &&
         static_cast<KitState*>(handle)->options.direction == kCodecEncode;
}

// Unlike in encoding, a null `in` is valid here and stands for a lost frame, while the output
// buffer is required in every case.
bool DecodeArgsValid(void* handle, const CodecBits* in, CodecPcm* out, size_t* consumed, size_t* produced) {
  if (consumed != nullptr) *consumed = 0;
  if (produced != nullptr) *produced = 0;
  return handle != nullptr && out != nullptr && out->samples != nullptr && consumed != nullptr &&
         produced != nullptr && (in == nullptr || in->data != nullptr || in->bytes == 0) &&
         static_cast<KitState*>(handle)->options.direction == kCodecDecode;
}

int Encode(void* handle, const CodecPcm* in, CodecBits* out, size_t* consumed, size_t* produced) {
  if (!EncodeArgsValid(handle, in, out, consumed, produced)) return kCodecBadArgument;
  auto* state = static_cast<KitState*>(handle);
  size_t frame = FrameSamples(state->kind);
  // An odd trailing byte is not half a sample to encode; it simply stays unconsumed.
  size_t given = in->bytes / 2;
  // Low-rate codecs need a whole frame; the waveform coders take less.
  bool whole = state->kind == Kind::kGsm || state->kind == Kind::kG729 || state->kind == Kind::kG723;
  size_t samples = given < frame ? given : frame;
  // Too little input is no error: both counts stay 0 and the caller comes back with more. GSM
  // given 150 samples waits for 160, while u-law turns 50 samples into 50 bytes at once.
  if (samples == 0 || (whole && samples < frame)) return kCodecOk;
  size_t room = out->bytes;
  // Room for a full frame is required even when fewer samples are given, so the cases below can
  // write without checking again.
  if (room < MaxFrameBytes(state->kind, state->options.bitRate)) return kCodecBadArgument;
  switch (state->kind) {
    case Kind::kUlaw:
      for (size_t i = 0; i < samples; ++i) out->data[i] = linear_to_ulaw(in->samples[i]);
      *produced = samples;
      break;
    case Kind::kAlaw:
      for (size_t i = 0; i < samples; ++i) out->data[i] = linear_to_alaw(in->samples[i]);
      *produced = samples;
      break;
    case Kind::kG726:
      *produced = size_t(g726_encode(state->g726, out->data, in->samples, int(samples)));
      break;
    case Kind::kGsm:
      // The cast is there because gsm_encode takes a pointer to non-const samples.
      gsm_encode(state->gsmState, const_cast<gsm_signal*>(in->samples), out->data);
      *produced = kGsmFrameBytes;
      break;
    case Kind::kG729: {
      // With voice activity detection on, the length may be 10 for speech, 2 for comfort noise or
      // 0 for nothing to send; the input counts as consumed in each case.
      uint8_t length = 0;
      bcg729Encoder(state->g729Encoder, in->samples, out->data, &length);
      *produced = length;
      break;
    }
    case Kind::kG723: {
      AVFrame* frameOut = state->avFrame;
      // The encoder may still hold a reference to the previous frame's buffer, so that one is let
      // go and a new buffer is taken for each frame.
      av_frame_unref(frameOut);
      frameOut->nb_samples = int(frame);
      frameOut->format = AV_SAMPLE_FMT_S16;
      frameOut->sample_rate = 8000;
      av_channel_layout_default(&frameOut->ch_layout, 1);
      if (av_frame_get_buffer(frameOut, 0) != 0) return kCodecNoMemory;
      std::memcpy(frameOut->data[0], in->samples, frame * 2);
      if (avcodec_send_frame(state->av, frameOut) != 0) return kCodecBadStream;
      // No packet yet is not treated as an error; the samples are consumed and `*produced` stays
      // 0.
      if (avcodec_receive_packet(state->av, state->avPacket) == 0) {
        size_t length = size_t(state->avPacket->size);
        if (length > room) length = room;
        std::memcpy(out->data, state->avPacket->data, length);
        *produced = length;
        av_packet_unref(state->avPacket);
      }
      break;
    }
  }
  *consumed = samples * 2;
  return kCodecOk;
}

// The bytes of the G.723.1 frame that starts with `first`: the low two bits
// say 6.3 kbit/s, 5.3 kbit/s, comfort noise or nothing sent.
size_t G723FrameBytes(uint8_t first) {
  // A first byte of 0x05 has low bits 1, which means 20 bytes; the mask also keeps the index
  // inside the table.
  static constexpr size_t kBytes[4] = {24, 20, 4, 1};
  return kBytes[first & 3];
}

int Conceal(KitState* state, CodecPcm* out, size_t* produced) {
  size_t samples = state->kind == Kind::kG723 ? kG723FrameSamples : FrameSamples(state->kind);
  // A replacement is always one full frame, 160 samples or 320 bytes for GSM, so less room is
  // refused before the history is touched.
  if (out->bytes / 2 < samples) return kCodecBadArgument;
  if (state->kind == Kind::kG729) {
    // The 1 is the erasure flag: the G.729 decoder extrapolates from its own state and needs no
    // bitstream.
    bcg729Decoder(state->g729Decoder, nullptr, 0, 1, 0, 0, out->samples);
  } else {
    ConcealFill(&state->conceal, out->samples, int(samples));
  }
  *produced = samples * 2;
  return kCodecOk;
}

int DecodeG723(KitState* state, const CodecBits* in, CodecPcm* out, size_t* consumed, size_t* produced) {
  // Needs at least one byte of input, which Decode guarantees by returning early on empty input.
  size_t length = G723FrameBytes(in->data[0]);
  // A cut-off frame is consumed whole, so that a caller looping over its input does not meet the
  // same bytes again.
  if (length > in->bytes) {
    *consumed = in->bytes;
    return kCodecBadStream;
  }
  *consumed = length;
  AVPacket* packet = state->avPacket;
  av_packet_unref(packet);
  // The input is copied because libavcodec reads past the end of a packet, and av_new_packet adds
  // the padding it needs.
  if (av_new_packet(packet, int(length)) != 0) return kCodecNoMemory;
  std::memcpy(packet->data, in->data, length);
  if (avcodec_send_packet(state->av, packet) != 0) return kCodecBadStream;
  int status = avcodec_receive_frame(state->av, state->avFrame);
  // EAGAIN means the decoder wants more input before it gives a frame, so the packet counts as
  // consumed with nothing produced.
  if (status != 0) return status == AVERROR(EAGAIN) ? kCodecOk : kCodecBadStream;
  size_t samples = size_t(state->avFrame->nb_samples);
  if (samples > out->bytes / 2) samples = out->bytes / 2;
  std::memcpy(out->samples, state->avFrame->data[0], samples * 2);
  av_frame_unref(state->avFrame);
  *produced = samples * 2;
  return kCodecOk;
}

int Decode(void* handle, const CodecBits* in, CodecPcm* out, size_t* consumed, size_t* produced) {
  if (!DecodeArgsValid(handle, in, out, consumed, produced)) return kCodecBadArgument;
  auto* state = static_cast<KitState*>(handle);
  if (in == nullptr) return Conceal(state, out, produced);
  // An empty buffer differs from a null one: it yields nothing and triggers no concealment.
  if (in->bytes == 0) return kCodecOk;
  size_t room = out->bytes / 2;
  size_t samples = 0;
  switch (state->kind) {
    case Kind::kUlaw:
    case Kind::kAlaw: {
      size_t n = in->bytes < kG711FrameSamples ? in->bytes : kG711FrameSamples;
      // Checked before the loop writes; one input byte becomes one sample.
      if (n > room) return kCodecBadArgument;
      for (size_t i = 0; i < n; ++i)
        out->samples[i] = state->kind == Kind::kUlaw ? ulaw_to_linear(in->data[i]) : alaw_to_linear(in->data[i]);
      *consumed = n;
      samples = n;
      break;
    }
    case Kind::kG726: {
      size_t frameBytes = MaxFrameBytes(state->kind, state->options.bitRate);
      size_t n = in->bytes < frameBytes ? in->bytes : frameBytes;
      // A frame's bytes give at most kG726FrameSamples codes.
      if (room < kG726FrameSamples) return kCodecBadArgument;
      // At 24000 bit/s a full frame is 30 bytes, or 240 bits, giving 80 codes of 3 bits; shorter
      // input gives fewer samples.
      samples = size_t(g726_decode(state->g726, out->samples, in->data, int(n)));
      *consumed = n;
      break;
    }
    case Kind::kGsm: {
      if (room < kGsmFrameSamples) return kCodecBadArgument;
      if (in->bytes < kGsmFrameBytes) {
        *consumed = in->bytes;
        return kCodecBadStream;
      }
      *consumed = kGsmFrameBytes;
      // The frame is already marked as consumed here, so a caller can step over one that libgsm
      // rejects.
      if (gsm_decode(state->gsmState, in->data, out->samples) != 0) return kCodecBadStream;
      samples = kGsmFrameSamples;
      break;
    }
    case Kind::kG729: {
      if (room < kG729FrameSamples) return kCodecBadArgument;
      // Frame type 1 is a comfort-noise frame of 2 bytes, else a 10-byte
      // speech frame.
      bool sid = in->frameType == 1;
      size_t n = sid ? 2 : 10;
      if (in->bytes < n) {
        *consumed = in->bytes;
        return kCodecBadStream;
      }
      // The 0 after the length says the frame was received, and the next argument tells the
      // decoder whether it is comfort noise.
      bcg729Decoder(state->g729Decoder, in->data, uint8_t(n), 0, sid ? 1 : 0, 0, out->samples);
      *consumed = n;
      samples = kG729FrameSamples;
      break;
    }
    case Kind::kG723: {
      if (room < kG723FrameSamples) return kCodecBadArgument;
      int status = DecodeG723(state, in, out, consumed, produced);
      // DecodeG723 sets both counts itself, so this case returns directly and has to feed the
      // concealment history here rather than below.
      if (*produced != 0) plc_rx(&state->conceal, out->samples, int(*produced / 2));
      return status;
    }
  }
  // Each good frame is recorded so that a later gap can be filled from it; G.729 is left out
  // because its decoder keeps its own history.
  if (state->kind != Kind::kG729 && samples != 0) plc_rx(&state->conceal, out->samples, int(samples));
  *produced = samples * 2;
  return kCodecOk;
}

// The table's function signatures carry no kind, so it is fixed by the template argument; InitOf
// does the same.
template <Kind K>
int InfoOf(void* handle, CodecInfo* out) {
  return Info(K, handle, out);
}

template <Kind K>
int InitOf(const CodecOptions* options, const CodecBank banks[kCodecMaxBanks], void** handle) {
  return Init(K, options, banks, handle);
}

template <Kind K>
constexpr CodecFunctions FunctionsOf(const char* name) {
  // Encode, Decode and Release are shared by all tables, since they find the kind or the open
  // contexts in the instance.
  return CodecFunctions{name, InfoOf<K>, BankCount, MemoryRequirement, InitOf<K>, Encode, Decode, Release};
}

}  // namespace

const CodecFunctions kCodecG711Ulaw = FunctionsOf<Kind::kUlaw>("G711u");
const CodecFunctions kCodecG711Alaw = FunctionsOf<Kind::kAlaw>("G711a");
const CodecFunctions kCodecGsm = FunctionsOf<Kind::kGsm>("GSMFR");
const CodecFunctions kCodecG729 = FunctionsOf<Kind::kG729>("G729A");
const CodecFunctions kCodecG723 = FunctionsOf<Kind::kG723>("G723.1");
const CodecFunctions kCodecG726 = FunctionsOf<Kind::kG726>("G726");

// Callers reserve that many bytes for an opaque state, so a larger structure in the library must
// stop the build rather than overrun their storage.
static_assert(sizeof(plc_state_t) <= kCodecConcealStateSize);

// Must run on the storage before either of the functions below uses it.
void CodecConcealInit(void* state) { plc_init(static_cast<plc_state_t*>(state)); }

// Good frames go in here in playing order, because the next gap is filled from the latest of them.
void CodecConcealAddFrame(void* state, const int16_t* samples, size_t count) {
  // plc_rx only reads the samples.
  plc_rx(static_cast<plc_state_t*>(state), const_cast<int16_t*>(samples), int(count));
}

// Called once for each missing frame; consecutive calls without a good frame in between continue
// the same gap.
void CodecConcealFrame(void* state, int16_t out[kCodecConcealFrame]) {
  ConcealFill(static_cast<plc_state_t*>(state), out, int(kCodecConcealFrame));
}

}  // namespace platform
