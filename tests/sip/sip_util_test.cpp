// ctest-labels: sipcore voip
// Strings, decimal text, IPv4 text, the random generators and identifiers,
// the short NTP time and MD5 of the SIP library, against independent
// oracles where one exists (std::mt19937, the RFC 1321 test suite).
#include "morvane/sip/sip_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "morvane/sip/sip_md5.h"
#include "morvane/sip/sip_random.h"
#include "platform/clock.h"
#include "tests/sip/sip_env.h"

namespace morvane {
namespace {

using sip_test::SipLibraryEnv;
using sip_test::SipTest;

// Checks the helpers mostly through tables of cases: a loop passes one row at a time to the
// library and compares the answer with a literal or a separately computed value. Output buffers
// are filled with a known pattern first, so bytes that were not written show up. The identifier
// and seeding tests swap the system generator for CountingSource or FailingSource and set it back
// to nullptr before the next test. CountingSource makes random results predictable, and DecodeId
// turns an identifier back into bytes for comparison with them.
sip_String S(const char* text) { return {text, std::strlen(text)}; }

// Reduces a comparison result to -1, 0 or 1, because the tests fix only the sign of
// sip_StringCompare and not its size: 5 gives 1 - 0 = 1, -3 gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(SipString, KeyOrder) {
  // Lengths are spelled out because strlen would cut "a\0b" to one byte and the row would compare
  // equal.
  struct Case {
    const char* a;
    size_t aLength;
    const char* b;
    size_t bLength;
    int order;
  };
  const Case cases[] = {
      {"abc", 3, "abc", 3, 0},
      {"ab", 2, "abc", 3, -1},            // a prefix orders first
      {"b", 1, "abc", 3, 1},              // larger first byte wins over length
      {"\x80", 1, "\x7f\x7f", 2, 1},      // bytes compare unsigned
      {"", 0, "a", 1, -1},
      {"a\0b", 3, "a\0a", 3, 1},          // a zero byte is an ordinary byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(sip_StringCompare(sip_StringSet(c.a, c.aLength), c.b, c.bLength)), c.order) << c.a;
    // The swapped pair goes through the overload taking two sip_String values and must give the
    // opposite sign, so both overloads have to agree on one order.
    EXPECT_EQ(Sign(sip_StringCompare(sip_StringSet(c.b, c.bLength), sip_StringSet(c.a, c.aLength))), -c.order)
        << c.b;
  }
}

TEST(SipString, CopyOutWritesNothingWhenItDoesNotFit) {
  char out[8];
  // The dots show which bytes a refused copy left alone.
  std::memset(out, '.', sizeof out);
  char* p = sip_StringCopyOut(out, out + 8, S("abcde"));
  ASSERT_EQ(p, out + 5);
  // Five of the eight bytes are used, so four more do not fit: the result is null and the three
  // dots stay.
  EXPECT_EQ(sip_StringCopyOut(p, out + 8, S("xyzw")), nullptr);
  EXPECT_EQ(std::string(out, 8), "abcde...");
  // Exactly three bytes remain, so the copy succeeds and returns the end itself. No terminating
  // zero is counted.
  EXPECT_EQ(sip_StringCopyOut(p, out + 8, S("xyz")), out + 8);
  EXPECT_EQ(sip_StringCopyOut(nullptr, out + 8, S("")), nullptr);  // a chain that gave up stays given up
}

TEST(SipString, UpperAndBitFive) {
  char text[] = "udp-Tcp{z}";
  // Only letters may change. '{' (0x7B) has bit 5 set just like a lower-case letter, so clearing
  // the bit blindly would turn it into '['.
  sip_StringUpper(text, std::strlen(text));
  EXPECT_STREQ(text, "UDP-TCP{Z}");
  char transport[] = "tls";
  // Clears 0x20 in each byte: 't' 0x74 becomes 'T' 0x54. This shortcut suits text known to be
  // letters, unlike sip_StringUpper above.
  sip_StringClearBit5(transport, 3);
  EXPECT_STREQ(transport, "TLS");
}

TEST_F(SipTest, StringFromCapiStruct) {
  sip_Pool pool;
  sip_PoolInit(&pool);
  // A first byte of 0xFF announces a 16-bit length, low byte first: 0x2C, 0x01 is 0x012C = 300.
  // Other first bytes are the length themselves.
  std::vector<uint8_t> longStruct = {0xFF, 0x2C, 0x01};
  longStruct.resize(3 + 300, 'x');
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {{}, true, ""},
      {{0}, true, ""},
      {{3, 'a', 'b', 'c', 'd'}, true, "abc"},
      {{4, 'a', 'b', 'c'}, false, ""},  // claims more than there is
      {{0xFF, 2}, false, ""},           // a long length cut off
      {{0xFF, 2, 0, 'h', 'i'}, true, "hi"},
      {longStruct, true, std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    // Starts with junk so that an empty or refused struct passes only if the output is really
    // reset to length 0.
    sip_String out{"junk", 4};
    EXPECT_EQ(sip_StringFromStruct(&pool, c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &out), c.ok);
    // The data pointer may be null for an empty result, and std::string must not be built from a
    // null pointer.
    EXPECT_EQ(std::string(out.data ? out.data : "", out.length), c.text);
  }
  sip_PoolFree(&pool);
}

TEST(SipDecimal, FormatAndParse) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {65535, "65535"}, {4294967295u, "4294967295"}};
  for (const Case& c : cases) {
    // The zero fill ends the text for EXPECT_STREQ even if the formatter writes digits only.
    char out[16] = {};
    EXPECT_EQ(sip_FormatDecimal(out, c.value), int(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
    // Starts at 1 so that a parser leaving the value untouched fails on the "0" row.
    uint32_t parsed = 1;
    sip_ParseDecimal(&parsed, c.text, std::strlen(c.text));
    EXPECT_EQ(parsed, c.value);
  }
  char out[4];
  // Four digits fill the four bytes exactly and the end is returned; a fifth digit has no room and
  // gives null.
  EXPECT_EQ(sip_FormatDecimalBounded(out, out + 4, 1234), out + 4);
  EXPECT_EQ(sip_FormatDecimalBounded(out, out + 4, 12345), nullptr);
}

TEST(SipAddress, ParseAcceptsAndRefuses) {
  struct Case {
    const char* text;
    size_t length;  // 0: up to the zero byte
    bool ok;
    uint8_t bytes[4];
  };
  // The refused rows cover a part above 255 at either end, too few and too many parts, empty
  // parts, stray characters, and twenty nines, which overflow even 64 bits and must not wrap into
  // range.
  const Case cases[] = {
      {"0.0.0.0", 0, true, {0, 0, 0, 0}},
      {"255.255.255.255", 0, true, {255, 255, 255, 255}},
      {"192.168.001.010", 0, true, {192, 168, 1, 10}},
      {"10.0.0.1", 0, true, {10, 0, 0, 1}},
      {"10.0.0.1garbage", 8, true, {10, 0, 0, 1}},  // ends at the length
      {"10.0.0.1\0x", 10, true, {10, 0, 0, 1}},     // or at a zero byte
      {"256.0.0.1", 0, false, {}},
      {"1.2.3.256", 0, false, {}},
      {"1.2.3", 0, false, {}},
      {"1.2.3.4.5", 0, false, {}},
      {"1..3.4", 0, false, {}},
      {"1.2.a.4", 0, false, {}},
      {"1.2.3.4 ", 0, false, {}},
      {".1.2.3", 0, false, {}},
      {"", 0, false, {}},
      {"99999999999999999999.1.1.1", 0, false, {}},
  };
  for (const Case& c : cases) {
    sip_Address a;
    sip_AddressInit(&a);
    const size_t length = c.length ? c.length : std::strlen(c.text);
    EXPECT_EQ(sip_IpParse(&a, c.text, length), c.ok) << c.text;
    // The length set by init stays 4 whether or not the text was accepted. The address bytes are
    // compared only after success; nothing is promised about them after a refusal.
    EXPECT_EQ(a.length, 4);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(a.address, c.bytes, 4), 0) << c.text;
    }
  }
}

TEST(SipAddress, Format) {
  sip_Address a;
  a.port = 0xFFFF;
  sip_AddressInit(&a);
  EXPECT_EQ(a.port, 0xFFFF);  // init leaves the port
  char out[32] = {};
  EXPECT_EQ(sip_IpFormat(&a, out), 7);
  EXPECT_EQ(std::string(out, 7), "0.0.0.0");
  ASSERT_TRUE(sip_IpParse(&a, S("255.1.20.100")));
  a.port = 5060;
  std::memset(out, 0, sizeof out);
  // Twelve characters of address, the colon and four digits of port make 17. The port is held in
  // host byte order.
  EXPECT_EQ(sip_IpPortFormat(out, &a), 17);
  EXPECT_STREQ(out, "255.1.20.100:5060");
}

TEST(SipRandom, GeneratorMatchesStandardMt19937) {
  for (uint32_t seed : {0u, 1u, 5489u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    sip_RandomSeed(seed);
    std::mt19937 oracle(seed);
    // The generator's state is 624 words, so 2000 outputs run through it more than three times and
    // also check how it is renewed.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(sip_Random(), oracle()) << "seed " << seed << " output " << i;
  }
}

// A system generator the test controls: bytes 0, 1, 2, ... or failure.
uint8_t g_nextByte = 0;
bool CountingSource(void* out, size_t length) {
  auto* bytes = static_cast<uint8_t*>(out);
  // The counter runs on between calls and wraps from 255 to 0, so a later request gets different
  // bytes.
  for (size_t i = 0; i < length; ++i) bytes[i] = g_nextByte++;
  return true;
}
bool FailingSource(void*, size_t) { return false; }

// The 16 bytes a 21-character identifier encodes.
std::vector<uint8_t> DecodeId(const char* id) {
  std::vector<uint8_t> bytes;
  // Four characters of 6 bits make three bytes, the first character lowest. 21 characters are five
  // full groups and one single character.
  for (int group = 0; group < 6; ++group) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int index = 4 * group + k;
      if (index >= 21) break;
      const char* at = std::strchr(kSipRandomIdAlphabet, id[index]);
      // strchr also finds the terminating zero, so a zero byte in the identifier must be ruled out
      // through *at.
      EXPECT_TRUE(at && *at) << "character " << index;
      if (!at) return {};
      v |= uint32_t(at - kSipRandomIdAlphabet) << (6 * k);
    }
    for (int b = 0; b < 3; ++b) bytes.push_back(uint8_t(v >> (8 * b)));
  }
  // Six groups push 18 bytes; the last two hold no identifier bits and are dropped.
  bytes.resize(16);
  return bytes;
}

class SipRandomIdTest : public SipTest {
 protected:
  // Runs even when an ASSERT ends a test early, so a test source does not leak into the next test.
  void TearDown() override { sip_SetRandomSource(nullptr); }
};

TEST_F(SipRandomIdTest, IdentifierIsTheSystemBytesWithUuidBits) {
  g_nextByte = 0xF0;
  sip_SetRandomSource(CountingSource);
  char id[kSipRandomIdRoom + 1] = {};
  ASSERT_EQ(sip_RandomId(id), 21u);
  std::vector<uint8_t> bytes = DecodeId(id);
  ASSERT_EQ(bytes.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    uint8_t expected = uint8_t(0xF0 + i);
    // With the counter starting at 0xF0, byte 6 goes from 0xF6 to 0x46 (UUID version 4) and byte 8
    // from 0xF8 to 0xB8 (variant bits 10).
    if (i == 6) expected = uint8_t((expected & 0x0F) | 0x40);
    if (i == 8) expected = uint8_t((expected & 0x3F) | 0x80);
    // 21 characters carry 126 bits: the top two bits of byte 15 are cut.
    const uint8_t kept = i == 15 ? 0x3F : 0xFF;
    EXPECT_EQ(bytes[i] & kept, expected & kept) << "byte " << i;
  }
  // Fresh bytes for the next one, never the same identifier.
  char next[kSipRandomIdRoom + 1] = {};
  ASSERT_EQ(sip_RandomId(next), 21u);
  EXPECT_NE(std::string(id, 21), std::string(next, 21));
}

TEST_F(SipRandomIdTest, SystemIdentifiersHaveTheBitsAndAlphabet) {
  // No source is installed here, so the bytes are unpredictable and only the fixed version and
  // variant bits can be checked.
  for (int n = 0; n < 200; ++n) {
    char id[kSipRandomIdRoom + 1] = {};
    ASSERT_EQ(sip_RandomId(id), 21u);
    std::vector<uint8_t> bytes = DecodeId(id);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[6] >> 4, 0x4);
    EXPECT_EQ(bytes[8] >> 6, 0x2);
  }
}

TEST_F(SipRandomIdTest, FailingSystemGeneratorGivesNoIdentifier) {
  sip_SetRandomSource(FailingSource);
  char id[kSipRandomIdRoom] = {};
  EXPECT_EQ(sip_RandomId(id), 0u);
  uint32_t word;
  EXPECT_FALSE(sip_RandomWord(&word));
  uint8_t stun[12];
  EXPECT_FALSE(sip_RandomBytes(stun, sizeof stun));
}

// The generator is seeded from the system's bytes, not from the tick: two
// starts at the same tick get the seed the source hands out.
TEST(SipRandomStart, SeedComesFromTheSystemGenerator) {
  for (uint8_t first : {uint8_t(0x10), uint8_t(0x80)}) {
    g_nextByte = first;
    // Must be in place before SipLibraryEnv starts the library, since the seed is drawn during the
    // start.
    sip_SetRandomSource(CountingSource);
    SipLibraryEnv env(1000);
    ASSERT_TRUE(env.started());
    // The first four bytes form the seed, lowest first: 0x10 gives 0x13121110. Starting at 0x80
    // gives 0x83828180, which also sets the top bit.
    const uint32_t seed = uint32_t(first) | uint32_t(first + 1) << 8 | uint32_t(first + 2) << 16 |
                          uint32_t(first + 3) << 24;
    std::mt19937 oracle(seed);
    EXPECT_EQ(sip_Random(), oracle());
  }
  sip_SetRandomSource(nullptr);
}

TEST(SipRandomStart, FailingSystemGeneratorStopsTheStart) {
  ScopedDriverRuntime runtime(RuntimeOptions{.startMs = 1000, .heapDebug = 3, .startWorker = false});
  sip_SetRandomSource(FailingSource);
  EXPECT_FALSE(sip_LibraryStart());
  sip_SetRandomSource(nullptr);
  // A refused start is not followed by a library stop, so the test frees the library's memory
  // itself while the runtime still exists.
  sip_MemFreeAll();
}

TEST(SipNtp, MiddleBitsOfTheNtpTime) {
  // 2026-01-01 00:00:00.5 UTC: Unix 1767225600, NTP 1767225600 + 2208988800.
  const uint64_t unixSeconds = 1767225600;
  // System time counts 100 ns steps from 1601, which is 11644473600 s before 1970; 5000000 steps
  // are the half second.
  const uint64_t systemTime = (unixSeconds + 11644473600ull) * 10000000ull + 5000000;
  platform::ScopedTestClock clock(0, systemTime);
  const uint64_t ntpSeconds = unixSeconds + 2208988800ull;
  // The low 16 bits of the seconds go on top and the high 16 bits of the fraction below:
  // 3976214400 s ends in 0x3780 and half a second is 0x8000, giving 0x37808000.
  EXPECT_EQ(sip_NtpShort(), uint32_t((ntpSeconds & 0xFFFF) << 16) | 0x8000u);
}

std::string Md5Hex(const std::string& text) {
  sip_Md5 context;
  sip_Md5Init(&context);
  sip_Md5Update(&context, sip_StringSet(text.data(), text.size()));
  // 32 hex digits and the terminating zero that the returned string relies on.
  char hex[33];
  sip_Md5Hex(&context, hex);
  return hex;
}

TEST(SipMd5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Padding boundaries (55, 56, 63, 64 bytes) and any split of the input give
// the digest of the whole.
TEST(SipMd5, SplitInputGivesTheSameDigest) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(char('a' + i % 26));
  // Padding needs one byte and an 8-byte length, so 55 bytes still fit one 64-byte block and 56
  // need a second; 119 and 120 are the same edge one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    const std::string whole = Md5Hex(text.substr(0, length));
    // Split 0 makes the first update empty; at lengths 56, 63 and 119, which are multiples of 7,
    // the last split makes the second one empty.
    for (size_t split = 0; split <= length; split += 7) {
      sip_Md5 context;
      sip_Md5Init(&context);
      sip_Md5Update(&context, text.data(), split);
      sip_Md5Update(&context, text.data() + split, length - split);
      char hex[33];
      sip_Md5Hex(&context, hex);
      ASSERT_EQ(std::string(hex), whole) << length << " split at " << split;
    }
  }
  // Digest form for Digest authentication: RFC 2617's example A1.
  EXPECT_EQ(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

}  // namespace
}  // namespace morvane
