// The speech codec kit: one interface per codec over Debian's codec
// libraries (spandsp for G.711 and G.726 and the G.711 Appendix I
// concealment, libgsm for GSM 06.10, bcg729 for G.729 Annex A, libavcodec
// for G.723.1). Callers ask for the codec's information, the memory banks an
// instance needs, initialise an instance in those banks, then encode and
// decode one kit frame per call, and release the instance.
//
// The libraries keep their own state behind the instance; `release` hands it
// back to them (the banks themselves stay the caller's).
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Statuses: 0 is success.
constexpr int kCodecOk = 0;
constexpr int kCodecBadArgument = -5;
constexpr int kCodecNoMemory = -9;
constexpr int kCodecBadStream = -10;

constexpr int kCodecEncode = 0;
constexpr int kCodecDecode = 1;

struct CodecOptions {
  int direction;     // kCodecEncode or kCodecDecode
  int law;           // 0: linear 16-bit PCM
  uint32_t bitRate;  // bit/s
  int voiceActivity; // 1: the encoder may send comfort-noise frames or none in pauses
};

struct CodecInfo {
  uint32_t pcmType;         // bits per PCM sample (16)
  uint32_t bitRate;         // current bit rate, bit/s
  uint32_t frameSamples;    // samples of one kit frame
  uint32_t maxFrameBytes;   // largest bit-stream frame
  uint32_t lostFrameSamples;  // samples a concealed frame has
};

struct CodecBank {
  void* base;
  size_t size;
};

struct CodecPcm {
  int16_t* samples;
  size_t bytes;  // in: bytes given (encode) or room (decode)
  uint32_t pcmType;
  uint32_t bitRate;
};

struct CodecBits {
  uint8_t* data;
  size_t bytes;  // in: bytes given (decode) or room (encode)
  int frameType;
  uint32_t bitRate;
};

constexpr int kCodecMaxBanks = 1;

struct CodecFunctions {
  const char* name;
  // With no handle: the codec's general information.
  int (*info)(void* handle, CodecInfo* out);
  int (*bankCount)(const CodecOptions* options, int* count);
  int (*memoryRequirement)(const CodecOptions* options, size_t sizes[kCodecMaxBanks]);
  int (*init)(const CodecOptions* options, const CodecBank banks[kCodecMaxBanks], void** handle);
  // One kit frame: consumes PCM bytes, produces bit-stream bytes.
  int (*encode)(void* handle, const CodecPcm* in, CodecBits* out, size_t* consumed, size_t* produced);
  // One frame, or with `in` null a concealed frame.
  int (*decode)(void* handle, const CodecBits* in, CodecPcm* out, size_t* consumed, size_t* produced);
  void (*release)(void* handle);
};

extern const CodecFunctions kCodecG711Ulaw;
extern const CodecFunctions kCodecG711Alaw;
extern const CodecFunctions kCodecGsm;
extern const CodecFunctions kCodecG729;
extern const CodecFunctions kCodecG723;
extern const CodecFunctions kCodecG726;

// G.711 Appendix I packet-loss concealment, in a caller's state block.
constexpr size_t kCodecConcealStateSize = 2048;
constexpr size_t kCodecConcealFrame = 160;
void CodecConcealInit(void* state);
void CodecConcealAddFrame(void* state, const int16_t* samples, size_t count);
void CodecConcealFrame(void* state, int16_t out[kCodecConcealFrame]);

}  // namespace platform
