// ctest-labels: capi11 capi
// The CAPI 1.1 protocol selection: every B2 protocol with its B1 and B2
// protocol and configurations (the asynchronous rates from the DLPD's
// seventh byte), every B3 protocol with its configuration and the NCPD
// over it, and the refusals that leave the record unchanged: a protocol
// value not served, a DLPD over 32 or an NCPD over 128 bytes.
#include "morvane/capi/plci11.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads n bytes with no bound of its own, so n must not exceed the array the pointer belongs to.
Bytes Prefix(const uint8_t* config, size_t n) { return Bytes(config, config + n); }

// A record that no selection makes: a refused one must leave it so.
BProtocol Marked() {
  // The value 7 is no protocol number the tables below expect, and the fills 0xAA, 0xBB and 0xCC
  // are no configuration they expect, so a field that a selection should write but does not shows
  // up as a mismatch.
  BProtocol p;
  p.b1Protocol = 7;
  p.b2Protocol = 7;
  p.b3Protocol = 7;
  std::memset(p.b1Config, 0xAA, sizeof p.b1Config);
  std::memset(p.b2Config, 0xBB, sizeof p.b2Config);
  std::memset(p.b3Config, 0xCC, sizeof p.b3Config);
  return p;
}

// Compares member by member, so padding in the struct cannot make equal records differ. A field
// added to BProtocol has to be added here too, or a refusal that changes it passes unnoticed.
bool Same(const BProtocol& a, const BProtocol& b) {
  return a.b1Protocol == b.b1Protocol && a.b2Protocol == b.b2Protocol && a.b3Protocol == b.b3Protocol &&
         std::memcmp(a.b1Config, b.b1Config, sizeof a.b1Config) == 0 &&
         std::memcmp(a.b2Config, b.b2Config, sizeof a.b2Config) == 0 &&
         std::memcmp(a.b3Config, b.b3Config, sizeof a.b3Config) == 0;
}

// DLPD: data length 0x0800, link A 1, link B 3, modulo 8, window 7, then `rest`.
Bytes Dlpd(const Bytes& rest) {
  // These are six bytes, so the first byte of `rest` is the seventh of the DLPD, where protocols 8
  // and 10 take their rate.
  Bytes d = {0x00, 0x08, 0x01, 0x03, 0x08, 0x07};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// One row of the B2 table. For a refused selection only `info` counts: the test returns before it
// looks at the fields after it.
struct B2Case {
  const char* name;
  uint8_t b2;
  Bytes dlpd;
  uint16_t info;
  uint16_t b1, b2Protocol;
  Bytes b1Config;  // its first 8 bytes
  // Its length sets how much is compared directly; all bytes after it must be 0, so a row has to
  // reach at least the last nonzero byte.
  Bytes b2Config;  // its first bytes
};

// The rate is stored low byte first: 0x80, 0x25 is 0x2580, which is 9600. Both constants must stay
// above the table, which copies them while the file's globals are initialized in order.
const Bytes kAsync9600 = {0x80, 0x25, 8, 0, 0, 0, 0, 0};
// 0x4B00 is 19200, also the rate expected when the DLPD ends before its seventh byte.
const Bytes kAsync19200 = {0x00, 0x4B, 8, 0, 0, 0, 0, 0};

class SelectB2Test : public ::testing::TestWithParam<B2Case> {};

TEST_P(SelectB2Test, MapsTheProtocolAndItsConfigurations) {
  const B2Case& c = GetParam();
  BProtocol p = Marked();
  const BProtocol before = p;
  // A row without a DLPD passes length 0 and the data() of an empty vector, which may be null.
  EXPECT_EQ(SelectB2Protocol11(&p, c.b2, c.dlpd.data(), c.dlpd.size()), c.info);
  // The refusals are named one by one because a nonzero Info is not always one: an unknown
  // asynchronous rate answers 0x320A and still sets the protocols, with the B1 configuration all
  // 0.
  if (c.info == INFO11_B2_PROTOCOL || c.info == 0x2007) {
    EXPECT_TRUE(Same(p, before)) << "a refused selection changes nothing";
    return;
  }
  EXPECT_EQ(p.b1Protocol, c.b1);
  EXPECT_EQ(p.b2Protocol, c.b2Protocol);
  EXPECT_EQ(Prefix(p.b1Config, 8), c.b1Config);
  EXPECT_EQ(Prefix(p.b2Config, c.b2Config.size()), c.b2Config);
  // The record started with 0xBB here, so a tail that was not cleared fails.
  for (size_t i = c.b2Config.size(); i < sizeof p.b2Config; ++i) EXPECT_EQ(p.b2Config[i], 0) << "B2 byte " << i;
  EXPECT_EQ(p.b3Protocol, 7) << "B3 stays";
}

// The B2 configuration starts at the third DLPD byte. Protocols 1, 5 and 10 fill what is missing
// from a default: 00 08 05 gives 05, then 01 08 07 00. For 2, 3 and 8 the missing bytes are 0.
// Protocols 8 and 10 also take the rate byte out, so C5 02 55 66 after the first six bytes leaves
// 02 55 66 behind the 07.
const B2Case kB2Cases[] = {
    {"x75 default under the tail", 1, {0x00, 0x08, 0x05}, 0, 0, 0, Bytes(8, 0), {0x05, 0x01, 0x08, 0x07, 0x00}},
    {"protocol 5 as 1", 5, {}, 0, 0, 0, Bytes(8, 0), {0x03, 0x01, 0x08, 0x07, 0x00}},
    {"hdlc transparent", 2, Dlpd({}), 0, 0, 1, Bytes(8, 0), {0x01, 0x03, 0x08, 0x07}},
    {"bit transparent", 3, Dlpd({0x00}), 0, 1, 1, Bytes(8, 0), {0x01, 0x03, 0x08, 0x07, 0x00}},
    {"async 9600", 8, Dlpd({0xC5}), 0, 2, 1, kAsync9600, {0x01, 0x03, 0x08, 0x07}},
    {"async 38400", 8, Dlpd({0x40}), 0, 2, 1, {0x00, 0x96, 8, 0, 0, 0, 0, 0}, {0x01, 0x03, 0x08, 0x07}},
    {"async 4800", 8, Dlpd({0xC4}), 0, 2, 1, {0xC0, 0x12, 8, 0, 0, 0, 0, 0}, {0x01, 0x03, 0x08, 0x07}},
    {"async 19200", 8, Dlpd({0xC7}), 0, 2, 1, kAsync19200, {0x01, 0x03, 0x08, 0x07}},
    {"async with the struct after the rate", 8, Dlpd({0xC5, 0x02, 0x55, 0x66}), 0, 2, 1, kAsync9600,
     {0x01, 0x03, 0x08, 0x07, 0x02, 0x55, 0x66}},
    {"async unknown rate keeps the protocol", 8, Dlpd({0x99}), 0x320A, 2, 1, Bytes(8, 0), {0x01, 0x03, 0x08, 0x07}},
    {"async short DLPD of 4 bytes", 8, {0x00, 0x08, 0x01, 0x03}, 0, 2, 1, kAsync19200, {0x01, 0x03}},
    {"async short DLPD of 6 bytes", 8, Dlpd({}), 0, 2, 1, kAsync19200, {0x01, 0x03, 0x08, 0x07}},
    {"async short DLPD of 3 bytes", 8, {0x00, 0x08, 0x01}, 0, 2, 1, kAsync19200, {0x01}},
    {"async without DLPD", 8, {}, 0, 2, 1, kAsync19200, {}},
    {"async over x75", 10, Dlpd({0xC5}), 0, 2, 0, kAsync9600, {0x01, 0x03, 0x08, 0x07, 0x00}},
    {"async over x75 short DLPD", 10, {0x00, 0x08, 0x09}, 0, 2, 0, kAsync19200, {0x09, 0x01, 0x08, 0x07, 0x00}},
    {"DLPD of 32 bytes", 2, Bytes(32, 0x11), 0, 0, 1, Bytes(8, 0), Bytes(30, 0x11)},
    {"async DLPD of 32 bytes", 8, Dlpd(Bytes(26, 0xC5)), 0, 2, 1, kAsync9600,
     [] {
       // Of the 32 bytes, two of data length and one of rate are left out: 4 bytes from the head
       // and 25 of the 26 that follow make 29.
       Bytes b = {0x01, 0x03, 0x08, 0x07};
       b.insert(b.end(), 25, 0xC5);
       return b;
     }()},
    {"DLPD over 32 bytes", 2, Bytes(33, 0x11), 0x2007, 0, 0, {}, {}},
    {"async DLPD over 32 bytes", 8, Dlpd(Bytes(27, 0xC5)), 0x2007, 0, 0, {}, {}},
    {"protocol 4", 4, Dlpd({}), 0x3105, 0, 0, {}, {}},
    {"protocol 0", 0, {}, 0x3105, 0, 0, {}, {}},
    {"protocol 255", 255, {}, 0x3105, 0, 0, {}, {}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two rows of a table must differ in more than punctuation.
std::string CaseName(const char* text) {
  std::string name = text;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectB2Test, ::testing::ValuesIn(kB2Cases),
                         [](const auto& info) { return CaseName(info.param.name); });

struct B3Case {
  const char* name;
  uint8_t b3;
  Bytes ncpd;
  uint16_t info;
  uint16_t b3Protocol;
  Bytes config;  // its first 16 bytes
};

// What protocols 1, 2 and 3 leave with an empty NCPD; protocol 4 keeps only the 2 at byte 14.
const Bytes kSelected = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 8, 0, 2, 0};

class SelectB3Test : public ::testing::TestWithParam<B3Case> {};

TEST_P(SelectB3Test, MapsTheProtocolAndPutsTheNcpdOverItsConfiguration) {
  const B3Case& c = GetParam();
  BProtocol p = Marked();
  const BProtocol before = p;
  EXPECT_EQ(SelectB3Protocol11(&p, c.b3, c.ncpd.data(), c.ncpd.size()), c.info);
  // Unlike in the B2 test, each nonzero Info in this table is a refusal.
  if (c.info != 0) {
    EXPECT_TRUE(Same(p, before)) << "a refused selection changes nothing";
    return;
  }
  EXPECT_EQ(p.b3Protocol, c.b3Protocol);
  EXPECT_EQ(Prefix(p.b3Config, 16), c.config);
  EXPECT_EQ(p.b1Protocol, 7);
  EXPECT_EQ(p.b2Protocol, 7);
}

// The NCPD replaces bytes from the start and leaves the rest: 9 9 9 covers bytes 0 to 2, while the
// ones at bytes 4 and 6 stay.
const B3Case kB3Cases[] = {
    {"t70", 1, {}, 0, 1, kSelected},
    {"protocol 3 as 1", 3, {}, 0, 1, kSelected},
    {"iso 8208", 2, {}, 0, 2, kSelected},
    {"transparent", 4, {}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
    {"ncpd over the start", 2, {9, 9, 9}, 0, 2, {9, 9, 9, 0, 1, 0, 1, 0, 0, 0, 0, 0, 8, 0, 2, 0}},
    {"ncpd of 128 bytes", 1, Bytes(128, 5), 0, 1, Bytes(16, 5)},
    {"ncpd over 128 bytes", 1, Bytes(129, 5), 0x2007, 0, {}},
    {"protocol 5", 5, {}, 0x3107, 0, {}},
    {"protocol 0", 0, {}, 0x3107, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelectB3Test, ::testing::ValuesIn(kB3Cases),
                         [](const auto& info) { return CaseName(info.param.name); });

TEST(BProtocol11Test, NewPlciDefault) {
  BProtocol p = Marked();
  SetDefaultBProtocol11(&p);
  EXPECT_EQ(p.b1Protocol, 0);
  EXPECT_EQ(Prefix(p.b1Config, 8), Bytes(8, 0));
  EXPECT_EQ(p.b2Protocol, 0);
  // The first five bytes match what selecting B2 protocol 1 or 5 without a DLPD gives.
  EXPECT_EQ(Prefix(p.b2Config, 6), (Bytes{3, 1, 8, 7, 0, 0}));
  EXPECT_EQ(p.b3Protocol, 1);
  // Differs from a selected protocol 1, which has 1 at bytes 4 and 6.
  EXPECT_EQ(Prefix(p.b3Config, 17), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 2, 0, 0}));
}

// The caller address drops the presentation octet and never reads past a
// short number.
TEST(CallerAddress11Test, TypeOctetWithBit8ThenTheDigits) {
  struct Case {
    const char* name;
    Bytes number;
    Bytes address;
  };
  // The first octet gets bit 8, so 0x21 becomes 0xA1 and 0x81 stays as it is; the second is
  // dropped whatever its value. An empty number gives an empty address, not a lone type octet.
  const Case cases[] = {
      {"empty", {}, {}},
      {"type octet only", {0x01}, {0x81}},
      {"type and presentation", {0x21, 0x83}, {0xA1}},
      {"digits", {0x00, 0x80, '1', '2', '3'}, {0x80, '1', '2', '3'}},
      {"bit 8 already set", {0x81, 0x80, '5'}, {0x81, '5'}},
  };
  for (const Case& c : cases) {
    const XString address = CallerAddress11(XString::FromBytes(c.number.data(), c.number.size()));
    EXPECT_EQ(Bytes(address.Data(), address.Data() + address.Length()), c.address) << c.name;
  }
}

}  // namespace
}  // namespace morvane
