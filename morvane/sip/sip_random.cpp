/*
 * Two generators work side by side. Identifier bytes come from g_source through a 256-byte
 * read-ahead under a mutex, while sip_Random steps through a 624-word state of its own.
 * sip_RandomStart seeds the second from the first and has to run before sip_Random is of use,
 * since an unseeded state is all zeros and yields only 0.
 */
#include "morvane/sip/sip_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace morvane {

const char kSipRandomIdAlphabet[65] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
uint32_t g_mt[kN];
int g_mtIndex = kN;

// The state is renewed in place: from i = 227 on, the word 397 places ahead wraps round to one
// already renewed, so the loop order is part of the result.
void Generate() {
  for (int i = 0; i < kN; ++i) {
    const uint32_t y = (g_mt[i] & 0x80000000u) | (g_mt[(i + 1) % kN] & 0x7FFFFFFFu);
    g_mt[i] = g_mt[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0u);
  }
  g_mtIndex = 0;
}

bool SystemBytes(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (length) {
    // getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on
    // until the whole length is filled.
    const ssize_t got = getrandom(bytes, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += got;
    length -= size_t(got);
  }
  return true;
}

// Read-ahead of system bytes; each byte is handed out once.
std::mutex g_bufferMutex;
sip_RandomSource g_source = SystemBytes;
unsigned char g_buffer[256];
size_t g_bufferLeft = 0;

}  // namespace

void sip_RandomSeed(uint32_t seed) {
  g_mt[0] = seed;
  for (int i = 1; i < kN; ++i) g_mt[i] = 1812433253u * (g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) + uint32_t(i);
  Generate();
}

uint32_t sip_Random() {
  if (g_mtIndex >= kN) Generate();
  uint32_t y = g_mt[g_mtIndex++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

bool sip_RandomStart() {
  uint32_t seed;
  if (!sip_RandomWord(&seed)) return false;
  sip_RandomSeed(seed);
  return true;
}

bool sip_RandomBytes(void* out, size_t length) {
  std::lock_guard<std::mutex> lock(g_bufferMutex);
  auto* bytes = static_cast<unsigned char*>(out);
  while (length) {
    if (g_bufferLeft == 0) {
      if (!g_source(g_buffer, sizeof g_buffer)) return false;
      g_bufferLeft = sizeof g_buffer;
    }
    const size_t take = length < g_bufferLeft ? length : g_bufferLeft;
    // Unused bytes lie at the end of the buffer: with 100 left, reading starts at offset 156.
    unsigned char* from = g_buffer + sizeof g_buffer - g_bufferLeft;
    std::memcpy(bytes, from, take);
    std::memset(from, 0, take);  // a byte handed out does not stay behind
    g_bufferLeft -= take;
    bytes += take;
    length -= take;
  }
  return true;
}

bool sip_RandomWord(uint32_t* out) { return sip_RandomBytes(out, sizeof *out); }

size_t sip_RandomId(char* out) {
  unsigned char bytes[18] = {};
  if (!sip_RandomBytes(bytes, 16)) return 0;
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
  // Three bytes make four characters: 01 02 03 form 0x030201, whose six-bit groups 1, 8, 48 and 0
  // give "18m0". No terminating zero is written.
  for (int group = 0; group < 6; ++group) {
    const uint32_t v = uint32_t(bytes[3 * group]) | uint32_t(bytes[3 * group + 1]) << 8 |
                       uint32_t(bytes[3 * group + 2]) << 16;
    for (int k = 0; k < 4; ++k) out[4 * group + k] = kSipRandomIdAlphabet[(v >> (6 * k)) & 63];
  }
  return kSipRandomIdLength;
}

void sip_SetRandomSource(sip_RandomSource source) {
  // sip_RandomBytes holds this mutex for its whole run, so one request cannot mix bytes from two
  // sources.
  std::lock_guard<std::mutex> lock(g_bufferMutex);
  g_source = source ? source : SystemBytes;
  std::memset(g_buffer, 0, sizeof g_buffer);
  g_bufferLeft = 0;
}

}  // namespace morvane
