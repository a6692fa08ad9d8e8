// Builds raw trace streams for the tests: {u16 type, u16 L, u32 time, L
// octets} records back to back, as the driver's ring holds them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tracer::testing {

using Bytes = std::vector<uint8_t>;

inline void AppendRecord(Bytes& out, uint16_t type, uint32_t time, const Bytes& payload) {
  const size_t length = payload.size();
  const uint8_t header[8] = {uint8_t(type),   uint8_t(type >> 8),  uint8_t(length),     uint8_t(length >> 8),
                             uint8_t(time),   uint8_t(time >> 8),  uint8_t(time >> 16), uint8_t(time >> 24)};
  out.insert(out.end(), header, header + 8);
  out.insert(out.end(), payload.begin(), payload.end());
}

// A general text record (kind 6) with its terminating zero.
inline void AppendText(Bytes& out, uint32_t time, const std::string& text) {
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  AppendRecord(out, 6, time, payload);
}

// The records of a stream, each as its bytes.
inline std::vector<Bytes> SplitRecords(const Bytes& stream) {
  std::vector<Bytes> records;
  size_t at = 0;
  while (stream.size() - at >= 8) {
    const size_t size = 8 + size_t(stream[at + 2] | stream[at + 3] << 8);
    if (at + size > stream.size()) break;
    records.emplace_back(stream.begin() + long(at), stream.begin() + long(at + size));
    at += size;
  }
  return records;
}

}  // namespace tracer::testing
