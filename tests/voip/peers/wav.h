// WAV files of 16-bit linear PCM, the audio the far-end peers play and
// record (baresip's file source and its recording of what it heard): a
// writer, and a reader that takes only what the file really holds. The
// reader meets files written by other programs, some cut short while they
// were being written, so every length in them is checked against the
// bytes there; a file it cannot read gives no audio rather than a guess.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace morvane::peers {

struct Wav {
  uint32_t rate = 8000;
  std::vector<int16_t> samples;  // mono; the first channel of a wider file
};

namespace wav_detail {

inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace wav_detail

inline std::vector<uint8_t> EncodeWav(const Wav& wav) {
  using namespace wav_detail;
  const uint32_t dataBytes = uint32_t(wav.samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + dataBytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  Put32(out, 36 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 16);
  Put16(out, 1);  // linear PCM
  Put16(out, 1);  // mono
  Put32(out, wav.rate);
  Put32(out, wav.rate * 2);
  Put16(out, 2);
  Put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, dataBytes);
  for (int16_t s : wav.samples) Put16(out, uint16_t(s));
  return out;
}

// The audio of a RIFF/WAVE image of 16-bit linear PCM (format 1, or
// WAVE_FORMAT_EXTENSIBLE), any number of channels; nothing for anything
// else. A data chunk longer than the file (a recording not yet closed) is
// taken up to the last whole frame there.
inline std::optional<Wav> DecodeWav(const uint8_t* data, size_t size) {
  using namespace wav_detail;
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<Wav> wav;
  uint16_t channels = 0;
  size_t at = 12;
  while (at <= size && size - at >= 8) {
    const uint8_t* chunk = data + at;
    const size_t declared = Le32(chunk + 4);
    const size_t available = size - at - 8;
    const size_t length = declared < available ? declared : available;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) return std::nullopt;
      const uint16_t format = Le16(chunk + 8);
      channels = Le16(chunk + 10);
      const uint32_t rate = Le32(chunk + 12);
      const uint16_t bits = Le16(chunk + 22);
      if ((format != 1 && format != 0xFFFE) || bits != 16 || channels == 0 || rate == 0) return std::nullopt;
      wav = Wav{rate, {}};
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!wav) return std::nullopt;  // audio before its format
      const size_t frame = size_t(channels) * 2;
      for (size_t i = 0; i + frame <= length; i += frame) wav->samples.push_back(int16_t(Le16(chunk + 8 + i)));
      return wav;
    }
    if (declared > available) break;
    at += 8 + length + (length & 1);  // chunks are padded to even lengths
  }
  return std::nullopt;  // no data chunk
}

inline bool WriteWav(const std::string& path, const Wav& wav) {
  const std::vector<uint8_t> bytes = EncodeWav(wav);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

inline std::optional<Wav> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeWav(bytes.data(), bytes.size());
}

}  // namespace morvane::peers
