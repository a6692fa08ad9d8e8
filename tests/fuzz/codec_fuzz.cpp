// ctest-labels: rtp voip
// Every decoder of the codec bridge on arbitrary payloads: the first byte
// picks the payload type, the second the room of the sample buffer, the rest
// is the payload (an exact-size copy, so a read beyond it shows up under the
// sanitizers). A decoder never writes beyond the room it is given, and a
// lost frame after any payload still decodes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_pool.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kPayloadTypes[] = {0, 3, 4, 8, 18, 98, 99, 100, 102, 101, 2, 77};
constexpr size_t kRoom = 320;

void DecodeInto(morvane::CodecDecoder* decoder, size_t room, const std::vector<uint8_t>& payload) {
  std::vector<int16_t> pcm(room == 0 ? 1 : room);
  morvane::CodecSamples samples{pcm.data(), room};
  decoder->decode(decoder, &samples, payload.data(), payload.size());
  Check(samples.count <= room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The instances come from the library's size classes.
  static const bool started = (morvane::sip_AllocStart(), true);
  (void)started;
  if (size < 2) return 0;
  uint32_t payloadType = kPayloadTypes[data[0] % (sizeof kPayloadTypes / sizeof kPayloadTypes[0])];
  size_t room = data[1] & 1 ? kRoom : size_t(data[1]) * kRoom / 255;
  std::vector<uint8_t> payload(data + 2, data + size);
  morvane::CodecDecoder decoder;
  morvane::CodecDecoderInit(&decoder);
  morvane::CodecSetupDecoder(&decoder, payloadType);
  DecodeInto(&decoder, room, payload);
  DecodeInto(&decoder, kRoom, {});
  DecodeInto(&decoder, kRoom, payload);
  morvane::CodecReleaseDecoder(&decoder);
  return 0;
}
