// Random numbers of the SIP library. Identifiers that a peer must not guess
// (Call-ID parts, Via branches, tags, "rinstance", STUN and DNS transaction
// ids) take fresh bytes from the system's generator (getrandom), read ahead
// in a small buffer. The MT19937 generator, seeded from the same source,
// serves where only spread matters: SRV weighting and RTP start values.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

// MT19937: state[0] = seed, state[i] = 1812433253 * (state[i-1] ^
// (state[i-1] >> 30)) + i, the first 624 words generated at once.
void sip_RandomSeed(uint32_t seed);
uint32_t sip_Random();
// Seeds MT19937 from the system generator (the library's start). False when
// the system generator gave nothing; the generator then keeps its state.
bool sip_RandomStart();

// Fresh bytes from the system generator. False (and nothing usable written)
// when it fails; the caller abandons what needed the identifier.
bool sip_RandomBytes(void* out, size_t length);
// A 32-bit identifier word (tags and "rinstance" in decimal); false on
// failure.
bool sip_RandomWord(uint32_t* out);

// Writes 24 characters, of which the first 21 are the identifier, and
// returns 21 (callers write their next character over the 22nd); returns 0
// when the system generator fails. 16 random bytes with the version-4 and
// variant bits of a UUID, two zero bytes, encoded six bits at a time, low
// bits first, in "0-9A-Za-z_-".
constexpr size_t kSipRandomIdLength = 21;
constexpr size_t kSipRandomIdRoom = 24;
size_t sip_RandomId(char* out);
extern const char kSipRandomIdAlphabet[65];

// Tests replace the system generator to see exactly which bytes an
// identifier is made from; null restores getrandom. The read-ahead buffer is
// emptied either way.
using sip_RandomSource = bool (*)(void* out, size_t length);
void sip_SetRandomSource(sip_RandomSource source);

}  // namespace morvane
