// Little-endian words as CAPI messages and configuration blocks carry them,
// and whole CAPI messages, written and read from the layouts alone: the
// test programs' own writer, independent of the driver's code.
#pragma once
#include <cstdint>
#include <vector>

namespace morvane::testing_support {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) { return U16(p) | uint32_t(U16(p + 2)) << 16; }

// A whole message: the header, whose length counts the parameters too, and
// `params`.
inline Bytes CapiMsg(uint16_t applId, uint16_t command, uint16_t number, const Bytes& params) {
  Bytes m;
  Put16(&m, uint32_t(params.size() + 8));
  Put16(&m, applId);
  Put16(&m, command);
  Put16(&m, number);
  m.insert(m.end(), params.begin(), params.end());
  return m;
}

}  // namespace morvane::testing_support
