// Little-endian stores of integers, the byte order of every stream the
// driver writes (CAPI messages, trace records).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvane {

// The low N bytes of `value` at `out`, lowest first, wherever `out` lies.
// A little-endian host stores them at once; others byte by byte.
template <size_t N>
inline void StoreLittleEndian(uint8_t* out, uint64_t value) {
  static_assert(N >= 1 && N <= sizeof(uint64_t));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, N);
  } else {
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace morvane
