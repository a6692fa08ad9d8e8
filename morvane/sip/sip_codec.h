// The codec bridge: the table of audio formats the SIP lines offer, keyed by
// RTP payload type, and the encoders and decoders behind it, made from the
// speech codec kit. Each row's encode and decode function adapts the kit's
// frame-by-frame calls to one RTP packet's payload.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/codec.h"

namespace morvane {

// One codec instance: one block, the kit's handle and information up front,
// the concealment history (decoders without their own concealment), then
// the kit's memory banks.
struct CodecInstance {
  void* handle;
  const platform::CodecFunctions* functions;
  void* conceal;  // G.711 Appendix I history, or null
  union {
    platform::CodecInfo info;
    uint8_t infoArea[96];
  };
};
constexpr size_t kCodecInstanceHeader = 128;
static_assert(sizeof(CodecInstance) <= kCodecInstanceHeader);

struct CodecEncoder;
struct CodecDecoder;

// Encode: `buffer` has its room in `length` and gets the bytes produced;
// `pcm` gives `count` samples and gets the samples consumed.
struct CodecBytes {
  uint8_t* data;
  size_t length;
};
struct CodecSamples {
  int16_t* samples;
  size_t count;
};
using CodecEncodeFunction = void (*)(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
// Decode: `pcm` has its room in `count` and gets the samples produced; a
// payload of length 0 is a lost frame.
using CodecDecodeFunction = void (*)(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload,
                                     size_t length);
using CodecReleaseFunction = void (*)(CodecInstance* instance);

struct CodecRow {
  uint16_t payloadType;
  uint16_t samplesPerFrame;
  uint16_t bytesPerFrame;
  const char* name;
  size_t nameLength;
  const char* offerFmtp;
  size_t offerFmtpLength;
  const char* option;
  size_t optionLength;
  uint8_t voice;
  uint8_t ownConcealment;
  uint8_t hasOption;
  const platform::CodecFunctions* functions;
  uint32_t bitRate;
  CodecEncodeFunction encode;
  CodecDecodeFunction decode;
};

constexpr int kCodecRows = 10;
constexpr uint16_t kCodecDefaultPayloadType = 65535;
constexpr uint16_t kCodecTelephoneEvent = 101;
// Ten rows and the default row last.
extern const CodecRow CodecTable[kCodecRows + 1];

struct CodecEncoder {
  int16_t payloadType;  // -1: none
  uint16_t samplesPerFrame;
  uint16_t bytesPerFrame;
  CodecInstance* instance;
  CodecReleaseFunction release;
  CodecEncodeFunction encode;
};

struct CodecDecoder {
  int16_t payloadType;  // -1: none
  uint16_t samplesPerFrame;
  uint16_t bytesPerFrame;
  CodecInstance* instance;
  CodecReleaseFunction release;
  CodecDecodeFunction decode;
};

// The row of the payload type (2 as 100), else the default row.
const CodecRow* CodecFind(uint32_t payloadType);
// The same row, or null when the table has none for it.
const CodecRow* CodecFindRow(uint32_t payloadType);
// Rows 0-9 in table order; null beyond.
const CodecRow* CodecRowByIndex(uint32_t index);

void CodecEncoderInit(CodecEncoder* encoder);
void CodecDecoderInit(CodecDecoder* decoder);
// `fmtp` may be null (no fmtp from the remote).
void CodecSetupEncoder(CodecEncoder* encoder, uint32_t payloadType, const char* fmtp, size_t fmtpLength);
void CodecSetupDecoder(CodecDecoder* decoder, uint32_t payloadType);
// Releases the instance (if any) and leaves the record without codec.
void CodecReleaseEncoder(CodecEncoder* encoder);
void CodecReleaseDecoder(CodecDecoder* decoder);

// Null when the row has no kit codec or memory is short.
CodecInstance* CodecCreate(const CodecRow* row, int direction, const char* fmtp, size_t fmtpLength);
void CodecRelease(CodecInstance* instance);
// The voice-activity option an instance of `row` gets for the remote fmtp.
int CodecVoiceActivity(const CodecRow* row, const char* fmtp, size_t fmtpLength);

void CodecEncodeG711(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecEncodeGsm(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecEncodeG723(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecEncodeG729(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecEncodeG726(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecEncodeNone(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm);
void CodecDecodeG711(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);
void CodecDecodeGsm(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);
void CodecDecodeG723(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);
void CodecDecodeG729(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);
void CodecDecodeG726(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);
void CodecDecodeSilence(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length);

void CodecModuleInit();
void CodecModuleExit();

}  // namespace morvane
