// The discovery datagram: a client asks with "BrenthalixClient" and a zero
// byte; the server answers "BrenthalixServer" and a zero byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel {

inline constexpr char kDiscoveryProbe[] = "BrenthalixClient";   // 16 characters + NUL = 17 bytes
inline constexpr char kDiscoveryAnswer[] = "BrenthalixServer";  // the 17-byte answer
inline constexpr size_t kDiscoveryTokenSize = sizeof kDiscoveryProbe;
// The most of a datagram that is looked at.
inline constexpr size_t kDiscoveryDatagramLimit = 80;

// True when the received bytes start with the probe and its zero byte;
// nothing beyond `size` is read.
inline bool IsDiscoveryProbe(const uint8_t* data, size_t size) {
  return size >= kDiscoveryTokenSize && std::memcmp(data, kDiscoveryProbe, kDiscoveryTokenSize) == 0;
}

}  // namespace tarnel
