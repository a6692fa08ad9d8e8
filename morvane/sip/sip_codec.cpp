/*
 * Converts between 16-bit samples and RTP payload bytes through a codec kit, choosing the codec by
 * payload type from a constant table. Setup finds the row, copies its frame sizes and function
 * pointer into an encoder or decoder record, and builds a codec instance in one allocated block.
 * Packets then pass through the record's function pointer, most into a shared loop that calls the
 * kit frame by frame under small per-codec rules. A record is initialised, set up, used and
 * released, in that order; release puts it back in its initial state. Without an instance,
 * encoding yields nothing and decoding yields silence.
 */
#include "morvane/sip/sip_codec.h"

#include <cstring>
#include <string>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_pool.h"

namespace morvane {

namespace {

constexpr size_t kConcealStateSize = platform::kCodecConcealStateSize;
// 20 ms at 8000 samples a second.
constexpr size_t kSilenceSamples = 160;
constexpr size_t kG711KitFrameBytes = 80;
constexpr size_t kG729SpeechFrameBytes = 10;
constexpr size_t kG729SidBytes = 2;
constexpr size_t kGsmFrameBytes = 33;
// The high four bits (1101) of a GSM frame's first byte in RTP; the low four carry speech data.
constexpr uint8_t kGsmSignatureBits = 0xD0;

// Null counts as length 0, since taking the length of a null string is undefined; "annexa=no"
// gives 9.
constexpr size_t Text(const char* text) { return text == nullptr ? 0 : std::char_traits<char>::length(text); }

// Derives the three string lengths from the strings themselves, so a table entry cannot carry a
// length that disagrees with its text.
constexpr CodecRow Row(uint16_t payloadType, uint16_t samples, uint16_t bytes, const char* name,
                       const char* offerFmtp, const char* option, uint8_t voice, uint8_t ownConcealment,
                       uint8_t hasOption, const platform::CodecFunctions* functions, uint32_t bitRate,
                       CodecEncodeFunction encode, CodecDecodeFunction decode) {
  return CodecRow{payloadType, samples,        bytes,   name,      Text(name), offerFmtp, Text(offerFmtp),
                  option,      Text(option),   voice,   ownConcealment, hasOption, functions, bitRate,
                  encode,      decode};
}

// Only traces a failed status and returns. A caller that cannot go on after a failure has to test
// the status itself, as CodecCreate does after init.
void Check(int line, int status) {
  if (status != platform::kCodecOk) sip_Trace(3, "Assert failed in line %d, stat %d", line, status);
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0.
size_t RoundUp8(size_t size) { return (size + 7) & ~size_t(7); }

}  // namespace

// The byte counts follow from rate and duration: G726-16 sends 160 samples (20 ms) at 16000 bit/s,
// which is 320 bits or 40 bytes. The four G.726 rows share one kit function table and differ there
// only by bitRate. A row with null functions gets no instance. The default row must stay last,
// because lookups treat index kCodecRows as the fallback.
const CodecRow CodecTable[kCodecRows + 1] = {
    Row(0, 160, 160, "PCMU/8000", nullptr, nullptr, 1, 1, 0, &platform::kCodecG711Ulaw, 64000, CodecEncodeG711,
        CodecDecodeG711),
    Row(3, 160, 33, "GSM/8000", nullptr, nullptr, 1, 1, 1, &platform::kCodecGsm, 13000, CodecEncodeGsm,
        CodecDecodeGsm),
    Row(4, 240, 24, "G723/8000", nullptr, "annexa=no", 1, 1, 1, &platform::kCodecG723, 6300, CodecEncodeG723,
        CodecDecodeG723),
    Row(8, 160, 160, "PCMA/8000", nullptr, nullptr, 1, 1, 0, &platform::kCodecG711Alaw, 64000, CodecEncodeG711,
        CodecDecodeG711),
    Row(18, 160, 20, "G729/8000", nullptr, "annexb=no", 1, 1, 1, &platform::kCodecG729, 8000, CodecEncodeG729,
        CodecDecodeG729),
    Row(98, 160, 40, "G726-16/8000", nullptr, nullptr, 1, 0, 0, &platform::kCodecG726, 16000, CodecEncodeG726,
        CodecDecodeG726),
    Row(99, 160, 60, "G726-24/8000", nullptr, nullptr, 1, 0, 0, &platform::kCodecG726, 24000, CodecEncodeG726,
        CodecDecodeG726),
    Row(100, 160, 80, "G726-32/8000", nullptr, nullptr, 1, 0, 0, &platform::kCodecG726, 32000, CodecEncodeG726,
        CodecDecodeG726),
    Row(102, 160, 100, "G726-40/8000", nullptr, nullptr, 1, 0, 0, &platform::kCodecG726, 40000, CodecEncodeG726,
        CodecDecodeG726),
    Row(101, 0, 0, "telephone-event/8000", "0-15", nullptr, 0, 0, 0, nullptr, 0, CodecEncodeNone,
        CodecDecodeSilence),
    Row(kCodecDefaultPayloadType, 160, 160, nullptr, nullptr, nullptr, 1, 0, 0, nullptr, 0, CodecEncodeNone,
        CodecDecodeSilence),
};

const CodecRow* CodecFindRow(uint32_t payloadType) {
  // 2 was G.726-32's static number before it got a dynamic one.
  if (payloadType == 2) payloadType = 100;
  // Stops before the default row, so even a request for kCodecDefaultPayloadType returns null
  // here; CodecFind is what supplies that row.
  for (int i = 0; i < kCodecRows; ++i)
    if (CodecTable[i].payloadType == payloadType) return &CodecTable[i];
  return nullptr;
}

const CodecRow* CodecFind(uint32_t payloadType) {
  const CodecRow* row = CodecFindRow(payloadType);
  return row != nullptr ? row : &CodecTable[kCodecRows];
}

const CodecRow* CodecRowByIndex(uint32_t index) { return index < kCodecRows ? &CodecTable[index] : nullptr; }

// Answers 0 (off) for a row without the option, and 1 for a row that has it but no text to refuse
// it by, such as GSM. Otherwise only an fmtp equal to the row's text in length and bytes turns it
// off: for G729, "annexb=no" gives 0, while null or other text gives 1.
int CodecVoiceActivity(const CodecRow* row, const char* fmtp, size_t fmtpLength) {
  if (row->hasOption == 0) return 0;
  if (row->option == nullptr) return 1;
  if (fmtp != nullptr && fmtpLength == row->optionLength && std::memcmp(fmtp, row->option, fmtpLength) == 0)
    return 0;
  return 1;
}

// Asks the kit for its memory needs, lays everything out in one zeroed block and lets the kit
// initialise itself inside it. The caller owns the result and gives it back through CodecRelease.
CodecInstance* CodecCreate(const CodecRow* row, int direction, const char* fmtp, size_t fmtpLength) {
  const platform::CodecFunctions* functions = row->functions;
  if (functions == nullptr) return nullptr;
  platform::CodecInfo general{};
  Check(__LINE__, functions->info(nullptr, &general));
  platform::CodecOptions options{direction, 0, row->bitRate, CodecVoiceActivity(row, fmtp, fmtpLength)};
  int banks = 0;
  Check(__LINE__, functions->bankCount(&options, &banks));
  // The count bounds the loops over two fixed arrays, so a value outside them is refused before
  // any bank is touched.
  if (banks < 0 || banks > platform::kCodecMaxBanks) return nullptr;
  size_t sizes[platform::kCodecMaxBanks] = {};
  Check(__LINE__, functions->memoryRequirement(&options, sizes));
  // Only a decoder whose row lacks its own concealment, as the G.726 rows do, needs room for a
  // loss history.
  bool conceal = direction == platform::kCodecDecode && row->ownConcealment == 0;
  size_t total = kCodecInstanceHeader + (conceal ? kConcealStateSize : 0);
  for (int i = 0; i < banks; ++i) total += RoundUp8(sizes[i]);
  auto* block = static_cast<uint8_t*>(sip_Alloc(total));
  if (block == nullptr) return nullptr;
  // Zeroing leaves the handle and the conceal pointer null until they are set; the test after init
  // relies on that to notice a kit that returned no handle.
  std::memset(block, 0, total);
  auto* instance = reinterpret_cast<CodecInstance*>(block);
  instance->functions = functions;
  uint8_t* next = block + kCodecInstanceHeader;
  if (conceal) {
    instance->conceal = next;
    platform::CodecConcealInit(next);
    next += kConcealStateSize;
  }
  platform::CodecBank bankList[platform::kCodecMaxBanks] = {};
  for (int i = 0; i < banks; ++i) {
    // The bank size and the step to the next bank are both rounded as in the total above, so the
    // last bank ends exactly at the end of the block.
    bankList[i] = {next, RoundUp8(sizes[i])};
    next += RoundUp8(sizes[i]);
  }
  int status = functions->init(&options, bankList, &instance->handle);
  Check(__LINE__, status);
  // The banks are part of the block, so freeing it takes back everything allocated here.
  if (status != platform::kCodecOk || instance->handle == nullptr) {
    sip_Free(block);
    return nullptr;
  }
  // The frame loops read the sample type and bit rate from this copy on each kit call.
  Check(__LINE__, functions->info(instance->handle, &instance->info));
  return instance;
}

// The kit's release comes first because the handle was set up in memory inside this block; freeing
// the block earlier would leave the kit working on freed memory.
void CodecRelease(CodecInstance* instance) {
  if (instance == nullptr) return;
  if (instance->handle != nullptr) instance->functions->release(instance->handle);
  sip_Free(instance);
}

void CodecEncoderInit(CodecEncoder* encoder) {
  *encoder = CodecEncoder{-1, 0, 0, nullptr, CodecRelease, CodecEncodeNone};
}

void CodecDecoderInit(CodecDecoder* decoder) {
  *decoder = CodecDecoder{-1, 0, 0, nullptr, CodecRelease, CodecDecodeSilence};
}

// Overwrites the instance pointer without releasing it, so the record must hold no instance on
// entry. The payload type is stored as asked for: type 2 stays 2 although the row used is that of
// 100. If no instance can be made, the row's encode function is still installed and produces
// nothing.
void CodecSetupEncoder(CodecEncoder* encoder, uint32_t payloadType, const char* fmtp, size_t fmtpLength) {
  const CodecRow* row = CodecFind(payloadType);
  encoder->payloadType = int16_t(payloadType);
  encoder->samplesPerFrame = row->samplesPerFrame;
  encoder->bytesPerFrame = row->bytesPerFrame;
  encoder->encode = row->encode;
  encoder->release = CodecRelease;
  encoder->instance = CodecCreate(row, platform::kCodecEncode, fmtp, fmtpLength);
}

// Has the same precondition as the encoder's setup. With no fmtp passed, a row that has the
// voice-activity option gets it switched on, so a G729 decoder is created with 1.
void CodecSetupDecoder(CodecDecoder* decoder, uint32_t payloadType) {
  const CodecRow* row = CodecFind(payloadType);
  decoder->payloadType = int16_t(payloadType);
  decoder->samplesPerFrame = row->samplesPerFrame;
  decoder->bytesPerFrame = row->bytesPerFrame;
  decoder->decode = row->decode;
  decoder->release = CodecRelease;
  decoder->instance = CodecCreate(row, platform::kCodecDecode, nullptr, 0);
}

void CodecReleaseEncoder(CodecEncoder* encoder) {
  if (encoder->instance != nullptr) encoder->release(encoder->instance);
  CodecEncoderInit(encoder);
}

void CodecReleaseDecoder(CodecDecoder* decoder) {
  if (decoder->instance != nullptr) decoder->release(decoder->instance);
  CodecDecoderInit(decoder);
}

namespace {

// What differs between codecs in the encode loop: kGsm stamps the signature, kG711 and kG729 may
// end the packet early, and kPlain does neither.
enum class EncodeRule { kG711, kGsm, kG729, kPlain };

// The two counts are room and supply on entry and become results on exit. The kit counts PCM in
// bytes, so samples are doubled on the way in and halved on the way out: 160 samples make 320
// bytes, and if each call takes 160 of them, the loop runs twice.
void EncodeFrames(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm, EncodeRule rule) {
  size_t room = buffer->length;
  size_t given = pcm->count;
  // Cleared before the instance test, so a record without codec reports nothing produced and
  // nothing consumed.
  buffer->length = 0;
  pcm->count = 0;
  CodecInstance* instance = encoder->instance;
  if (instance == nullptr) return;
  size_t produced = 0;
  size_t consumed = 0;
  while (consumed < given * 2) {
    platform::CodecPcm in{pcm->samples + consumed / 2, given * 2 - consumed, instance->info.pcmType,
                          instance->info.bitRate};
    platform::CodecBits out{buffer->data + produced, room - produced, 0, instance->info.bitRate};
    size_t used = 0;
    size_t made = 0;
    Check(__LINE__, instance->functions->encode(instance->handle, &in, &out, &used, &made));
    if (rule == EncodeRule::kGsm && made != 0) buffer->data[produced] |= kGsmSignatureBits;
    produced += made;
    consumed += used;
    // A call that takes no input would repeat forever; this leaves samples the kit would not take
    // uncounted, so the caller can see they remain.
    if (used == 0) break;
    // The kit's G.711 frame is 10 ms; a shorter output ends the packet.
    if (rule == EncodeRule::kG711 && made != kG711KitFrameBytes) break;
    // A comfort-noise frame ends the packet.
    if (rule == EncodeRule::kG729 && made == kG729SidBytes) break;
  }
  buffer->length = produced;
  pcm->count = consumed / 2;
}

enum class DecodeRule { kG711, kGsm, kG729, kG723, kG726 };

// Gives the kit the frame type that the payload itself does not state. For G729 it follows from
// what is left: in 22 bytes, the first two frames see 22 and 12 remaining and get 3, then the last
// 2 bytes get 1.
int FrameType(DecodeRule rule, size_t remaining) {
  switch (rule) {
    case DecodeRule::kG711: return 3;
    case DecodeRule::kGsm: return 1;
    case DecodeRule::kG729: return remaining < kG729SpeechFrameBytes ? 1 : 3;
    case DecodeRule::kG723:
    case DecodeRule::kG726: return 0;
  }
  return 0;
}

// G.723 can change rate from one frame to the next, so the low two bits of each frame's first byte
// decide: 0 means 6300, anything else 5300.
uint32_t FrameRate(DecodeRule rule, const uint8_t* frame, uint32_t rate) {
  if (rule == DecodeRule::kG723) return (frame[0] & 3) != 0 ? 5300 : 6300;
  return rate;
}

void DecodeFrames(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length,
                  DecodeRule rule) {
  size_t room = pcm->count;
  pcm->count = 0;
  CodecInstance* instance = decoder->instance;
  if (instance == nullptr) {
    CodecDecodeSilence(decoder, pcm, payload, length);
    return;
  }
  size_t produced = 0;
  // A lost packet: null input asks the kit to fill the gap from its own state, within the caller's
  // room.
  if (length == 0 || payload == nullptr) {
    platform::CodecPcm out{pcm->samples, room * 2, instance->info.pcmType, instance->info.bitRate};
    size_t used = 0;
    Check(__LINE__, instance->functions->decode(instance->handle, nullptr, &out, &used, &produced));
    pcm->count = produced / 2;
    return;
  }
  size_t consumed = 0;
  while (consumed < length) {
    const uint8_t* frame = payload + consumed;
    // libgsm reads the RTP signature nibble and refuses frames without it,
    // so the bridge gives every frame the signature, whatever came.
    uint8_t gsmFrame[kGsmFrameBytes];
    // Works on a copy, as the payload is const: a first byte of 0x35 becomes 0xD5. A remainder
    // shorter than a whole frame is passed on unchanged.
    if (rule == DecodeRule::kGsm && length - consumed >= kGsmFrameBytes) {
      std::memcpy(gsmFrame, frame, kGsmFrameBytes);
      gsmFrame[0] = uint8_t((gsmFrame[0] & 0x0F) | kGsmSignatureBits);
      frame = gsmFrame;
    }
    platform::CodecBits in{const_cast<uint8_t*>(frame), length - consumed, FrameType(rule, length - consumed),
                           FrameRate(rule, frame, instance->info.bitRate)};
    platform::CodecPcm out{pcm->samples + produced / 2, room * 2 - produced, instance->info.pcmType,
                           instance->info.bitRate};
    size_t used = 0;
    size_t made = 0;
    Check(__LINE__, instance->functions->decode(instance->handle, &in, &out, &used, &made));
    produced += made;
    consumed += used;
    // Ends the loop when the kit makes no progress, for instance on a remainder it does not
    // accept.
    if (used == 0) break;
  }
  pcm->count = produced / 2;
}

}  // namespace

void CodecEncodeG711(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm) {
  EncodeFrames(encoder, buffer, pcm, EncodeRule::kG711);
}
void CodecEncodeGsm(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm) {
  EncodeFrames(encoder, buffer, pcm, EncodeRule::kGsm);
}
void CodecEncodeG723(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm) {
  EncodeFrames(encoder, buffer, pcm, EncodeRule::kPlain);
}
void CodecEncodeG729(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm) {
  EncodeFrames(encoder, buffer, pcm, EncodeRule::kG729);
}
void CodecEncodeG726(CodecEncoder* encoder, CodecBytes* buffer, CodecSamples* pcm) {
  EncodeFrames(encoder, buffer, pcm, EncodeRule::kPlain);
}
// Reports zero samples consumed as well as zero bytes, so the caller's input is not counted as
// sent.
void CodecEncodeNone(CodecEncoder*, CodecBytes* buffer, CodecSamples* pcm) {
  buffer->length = 0;
  pcm->count = 0;
}

void CodecDecodeG711(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length) {
  DecodeFrames(decoder, pcm, payload, length, DecodeRule::kG711);
}
void CodecDecodeGsm(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length) {
  DecodeFrames(decoder, pcm, payload, length, DecodeRule::kGsm);
}
void CodecDecodeG723(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length) {
  DecodeFrames(decoder, pcm, payload, length, DecodeRule::kG723);
}
void CodecDecodeG729(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length) {
  DecodeFrames(decoder, pcm, payload, length, DecodeRule::kG729);
}

// The G.726 rows have no concealment of their own, so lost packets are filled here from the
// instance's history, which each decoded packet feeds.
void CodecDecodeG726(CodecDecoder* decoder, CodecSamples* pcm, const uint8_t* payload, size_t length) {
  CodecInstance* instance = decoder->instance;
  if (instance == nullptr || instance->conceal == nullptr) {
    CodecDecodeSilence(decoder, pcm, payload, length);
    return;
  }
  if (length == 0 || payload == nullptr) {
    // The concealment call writes a whole frame and is given no room size, so a smaller buffer
    // gets no samples at all.
    if (pcm->count < platform::kCodecConcealFrame) {
      pcm->count = 0;
      return;
    }
    platform::CodecConcealFrame(instance->conceal, pcm->samples);
    pcm->count = platform::kCodecConcealFrame;
    return;
  }
  DecodeFrames(decoder, pcm, payload, length, DecodeRule::kG726);
  // Must follow the decoding, when the count has changed from the buffer's room to the samples
  // actually made.
  platform::CodecConcealAddFrame(instance->conceal, pcm->samples, pcm->count);
}

// Ignores the payload and writes the smaller of the room and 160 samples: room for 240 gives 160,
// room for 80 gives 80.
void CodecDecodeSilence(CodecDecoder*, CodecSamples* pcm, const uint8_t*, size_t) {
  size_t count = pcm->count < kSilenceSamples ? pcm->count : kSilenceSamples;
  std::memset(pcm->samples, 0, count * sizeof(int16_t));
  pcm->count = count;
}

// The table is constant and the other state lives in the callers' records, so there is nothing to
// set up or tear down.
void CodecModuleInit() {}
void CodecModuleExit() {}

}  // namespace morvane
