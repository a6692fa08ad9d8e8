// ctest-labels: tracer tracer-decode
// The D-channel decoder: LAPD frames of every kind, TEI management, the
// Miratel and TRICCY headers, DSS1 and 1TR6 messages with their call
// references, code set shifts and elements, and frames whose own lengths
// (element, component, call reference, Miratel length word) run past their
// end or that are too short for what their first octets announce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracer/dchanneldecode.h"
#include "tests/tracer/mode_text.h"

namespace tracer {
namespace {

using Bytes = std::vector<uint8_t>;

// The leading newline closes whatever line stands before. Where the layer-3 text stands alone, or
// follows a head that already ends in a newline, the tests take kL3.substr(1), the 16 blanks only.
const std::string kL3 = "\n                ";         // a layer-3 header line starts with 16 blanks
// Here the newline is kept in each use: a header line ends without one, so every element opens its
// own line.
const std::string kElement = "\n                  ";  // an element line with 18

// Runs one frame through standard mode. The default direction is received, so a call without one
// expects a text starting with NT, unless a foreign head replaces it.
std::string Standard(const Bytes& frame, Direction direction = Direction::kReceived) {
  // An exact-size copy, so that a read past the frame is a read past the
  // buffer for the address sanitizer.
  const Bytes exact(frame);
  // The value 0x1234 appears in no text expected from standard mode; the hex head prints it as
  // D-TX(00001234). An empty frame arrives here with size 0 and gives an empty text.
  return DecodeDChannelFrame(exact.data(), exact.size(), direction, DisplayMode::kStandard, 0x1234);
}

// Builds the start of an element line: newline, 18 blanks and the name filled up to 22 columns, 41
// characters in all. resize would also cut a longer name, so names passed in must not exceed 22
// characters.
std::string Name(const char* name) {
  std::string padded = name;
  padded.resize(22, ' ');
  return kElement + padded;
}

// One frame with its whole expected text, compared character by character, trailing newline
// included. In these texts TE goes with sent frames and NT with received ones.
struct Case {
  const char* what;
  Bytes frame;
  Direction direction;
  std::string expected;
};

constexpr Direction kTx = Direction::kSent;
constexpr Direction kRx = Direction::kReceived;

// The first frame, 00 81 04 07, traced: octet 2 is printed whole as 81, though the TEI is 81 >> 1
// = 64; 04 >> 1 gives N(S)=02, 07 >> 1 gives N(R)=03 and the low bit of 07 gives P=1. In frames
// without sequence numbers the P or F bit is 0x10 of the control octet, so 03 is UI with P=0 and
// 13 is UI with P=1.
TEST(DChannelDecodeTest, LapdFrames) {
  const Case cases[] = {
      {"an I frame with TEI 64 shows octet 2 whole; sent by us: TE", {0x00, 0x81, 0x04, 0x07}, kTx,
       "TE I     TEI=81 N(R)=03 N(S)=02 P=1\n"},
      {"received: NT", {0x02, 0x81, 0x00, 0x00}, kRx, "NT I     TEI=81 N(R)=00 N(S)=00 P=0\n"},
      {"a UI frame of exactly 3 octets has no layer-3 header", {0x02, 0xFF, 0x03}, kRx, "NT UI    TEI=FF P=0\n"},
      {"UI with P", {0x02, 0xFF, 0x13}, kRx, "NT UI    TEI=FF P=1\n"},
      {"the RR frame 02 01 01 03", {0x02, 0x01, 0x01, 0x03}, kRx, "NT RR    TEI=01 N(R)=01 P/F=1"},
      {"RNR", {0x00, 0x01, 0x05, 0x04}, kTx, "TE RNR   TEI=01 N(R)=02 P/F=0"},
      {"REJ", {0x00, 0x01, 0x09, 0x05}, kTx, "TE REJ   TEI=01 N(R)=02 P/F=1"},
      {"SABME with P", {0x00, 0x01, 0x7F}, kTx, "TE SABME TEI=01 P=1"},
      {"DM", {0x02, 0x01, 0x0F}, kRx, "NT DM    TEI=01 F=0"},
      {"DISC", {0x00, 0x01, 0x53}, kTx, "TE DISC  TEI=01 P=1"},
      {"UA with F", {0x02, 0x01, 0x73}, kRx, "NT UA    TEI=01 F=1"},
      {"FRMR", {0x02, 0x01, 0x97, 1, 2, 3}, kRx, "NT FRMR  TEI=01 F=1"},
      {"an unknown control octet shows the side alone", {0x00, 0x01, 0x0B}, kTx, "TE "},
      {"an I frame of 3 octets shows what is there and stops", {0x00, 0x81, 0x02}, kTx, "TE I     TEI=81"},
      {"an RR frame of 3 octets too", {0x02, 0x01, 0x01}, kRx, "NT RR    TEI=01"},
      {"a frame of 2 octets", {0x00, 0x01}, kTx, "TE "},
      {"a frame of 1 octet", {0x02}, kRx, "NT "},
      {"no octets at all", {}, kRx, ""},
      {"TEI reference 12 34 reads 3412", {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF}, kTx,
       "TE Identity request         Ref=3412 TEI=FF"},
      {"identity assigned", {0xFE, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x02, 0x81}, kRx,
       "NT Identity assigned        Ref=3412 TEI=81"},
      {"an unknown TEI message type", {0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x01, 0x09, 0x81}, kRx,
       "NT Unkown command 09        Ref=0100 TEI=81"},
      {"a TEI frame of 7 octets stops before the action indicator", {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x05}, kTx,
       "TE Identity check response  Ref=3412"},
      {"a TEI frame of 6 octets has no message type", {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34}, kTx, "TE "},
      {"a frame of another device's SAPI", {0x10, 0x01, 0x02}, kRx, "D-Kanal Daten\n              10 01 02 "},
  };
  for (const Case& c : cases) EXPECT_EQ(Standard(c.frame, c.direction), c.expected) << c.what;

  // The first octet 0x10 takes the same path as the last row of the table, now with more octets
  // than the text may show.
  Bytes foreign(200, 0xAB);
  foreign[0] = 0x10;
  const std::string text = Standard(foreign);
  const std::string head = "D-Kanal Daten\n              ";
  // rfind with position 0 can match only at the start, so this is a prefix test. It must hold
  // before the size below means anything.
  ASSERT_EQ(text.rfind(head, 0), 0u);
  // Each octet takes two digits and a blank, so 128 octets make 384 characters. The exact size
  // also shows that this dump has no line breaks after the head, unlike hex mode.
  EXPECT_EQ(text.size(), head.size() + 128 * 3) << "at most 128 octets";
}

// In a Miratel frame octets 2 and 3 hold the message length, low octet first, and the message
// starts at octet 4. With 03 00 only 08 00 05 is decoded and the two EE octets are left out; with
// FF FF the end of the frame is the limit. The TRICCY header is the single octet 88, so its
// message starts at octet 1.
TEST(DChannelDecodeTest, ForeignHeaders) {
  const Case cases[] = {
      {"Miratel: the length word bounds the message", {0x60, 0x00, 0x03, 0x00, 0x08, 0x00, 0x05, 0xEE, 0xEE}, kRx,
       "Miratel D-Kanal\n" + kL3.substr(1) + "DSS1 CR=00  SETUP"},
      {"Miratel: a length word past the frame is cut at the frame", {0x61, 0x00, 0xFF, 0xFF, 0x08, 0x01, 0x05, 0x01},
       kRx, "Miratel D-Kanal\n" + kL3.substr(1) + "DSS1 CR=05  ALERT"},
      {"Miratel shorter than its length word", {0x60, 0x00, 0x03}, kRx, "Miratel D-Kanal\n"},
      {"TRICCY", {0x88, 0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x80, 0x90}, kRx,
       "TRICCY D-Kanal\n" + kL3.substr(1) + "DSS1 CR=01  DISC" + Name("Cause") + "08028090 (Normal call clearing)"},
      {"TRICCY without a message", {0x88}, kRx, "TRICCY D-Kanal\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Standard(c.frame, c.direction), c.expected) << c.what;
}

// A message without its layer-2 header: protocol discriminator, call reference length, call
// reference, message type, then elements. 08 02 80 01 4D thus reads DSS1, two reference octets
// shown in order as 8001, and type 4D, REL.
struct Layer3Case {
  const char* what;
  Bytes message;
  std::string expected;
};

// The broken headers differ in result: a reference length above 2 gives an empty text, while an
// unknown protocol or a header cut before the message type falls back to the plain octets. Once
// the header is complete, a bad element length no longer discards anything: what is there is shown
// and decoding stops.
TEST(DChannelDecodeTest, Layer3Messages) {
  // Cause: the first content octet with its top bit clear announces one more before the value, so
  // in 00 80 91 the value is 91, and 91 & 7F = 17 is User busy; in 00 80 no value is left and no
  // text follows. Shifts: 9E selects code set 6 for the next element only, so the 08 after it is a
  // Cause again, while 96 stays in force. An identifier with the top bit set, such as A1, has no
  // length octet; reading one would swallow the 18 behind it.
  const Layer3Case cases[] = {
      {"call reference length 1", {0x08, 0x01, 0x81, 0x05}, kL3.substr(1) + "DSS1 CR=81  SETUP"},
      {"call reference length 0", {0x08, 0x00, 0x7B}, kL3.substr(1) + "DSS1 CR=00  INFO"},
      {"call reference length 2, octet 3 high", {0x08, 0x02, 0x80, 0x01, 0x4D}, kL3.substr(1) + "DSS1 CR=8001  REL"},
      {"call reference length above 2: empty text", {0x08, 0x03, 0x01, 0x02, 0x03, 0x05}, ""},
      {"an unknown message type", {0x08, 0x01, 0x01, 0x99}, kL3.substr(1) + "DSS1 CR=01  Unknown [08/99]"},
      {"a 1TR6 message", {0x41, 0x01, 0x05, 0x45}, kL3.substr(1) + "1TR6 CR=05  DISC"},
      {"a 1TR6 network message", {0x40, 0x01, 0x05, 0x61}, kL3.substr(1) + "1TR6 CR=05  REG IND"},
      {"an unknown protocol: the octets", {0x09, 0x01, 0x02}, "09 01 02 "},
      {"a header cut before the message type", {0x08, 0x01, 0x81}, "08 01 81 "},
      {"a protocol discriminator alone", {0x08}, "08 "},
      {"DSS1 Cause 08 02 80 90", {0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x80, 0x90},
       kL3.substr(1) + "DSS1 CR=01  DISC" + Name("Cause") + "08028090 (Normal call clearing)"},
      {"a cause after octet 3a", {0x08, 0x01, 0x01, 0x45, 0x08, 0x03, 0x00, 0x80, 0x91},
       kL3.substr(1) + "DSS1 CR=01  DISC" + Name("Cause") + "0803008091 (User busy)"},
      {"a cause element without its value", {0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x00, 0x80},
       kL3.substr(1) + "DSS1 CR=01  DISC" + Name("Cause") + "08020080"},
      {"bearer capability and channel", {0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("BC") + "04038090A3" + Name("Channel id") + "180189"},
      {"called and calling numbers", {0x08, 0x01, 0x01, 0x05, 0x6C, 0x03, 0x00, 0x80, '1', 0x70, 0x03, 0x80, '2', '0'},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("Calling party number") + "00 80 '1'" +
           Name("Called party number") + "80 '20'"},
      {"redirecting and redirection numbers", {0x08, 0x01, 0x01, 0x05, 0x74, 0x02, 0x81, '5', 0x76, 0x01, 0x81},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("Redirecting number") + "81 '5'" + Name("Redirection number") +
           "81 ''"},
      {"display", {0x08, 0x01, 0x01, 0x7B, 0x28, 0x03, 'a', 'b', 'c'},
       kL3.substr(1) + "DSS1 CR=01  INFO" + Name("Display") + "abc"},
      {"date and time, a missing second counts 0", {0x08, 0x01, 0x01, 0x07, 0x29, 0x05, 26, 12, 15, 10, 30},
       kL3.substr(1) + "DSS1 CR=01  CONN" + Name("Date/Time") + "29051A0C0F0A1E (15.12.26 10:30:00)"},
      {"a facility with nested components",
       {0x08, 0x01, 0x01, 0x62, 0x1C, 0x0B, 0x91, 0xA1, 0x08, 0x02, 0x01, 0x05, 0x02, 0x03, 0x00, 0x01, 0x02},
       kL3.substr(1) + "DSS1 CR=01  FAC" + Name("Facility") + "91 [ A1 0802 01 05 # 02 03 00 01 02 ] "},
      {"a component length past the element ends the components",
       {0x08, 0x01, 0x01, 0x62, 0x1C, 0x05, 0x91, 0xA1, 0x10, 0x02, 0x01},
       kL3.substr(1) + "DSS1 CR=01  FAC" + Name("Facility") + "91 [ A1 1002 01 ] "},
      {"a component tag without its length", {0x08, 0x01, 0x01, 0x62, 0x1C, 0x02, 0x91, 0xA1},
       kL3.substr(1) + "DSS1 CR=01  FAC" + Name("Facility") + "91 [ A1 ] "},
      {"single-octet elements pass in silence", {0x08, 0x01, 0x01, 0x05, 0xA1, 0x18, 0x01, 0x89},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("Channel id") + "180189"},
      {"an element without a name", {0x08, 0x01, 0x01, 0x05, 0x55, 0x01, 0xAA},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + kElement + "Unknown W-Elem        5501AA"},
      {"an element length past the end shows what is there and stops",
       {0x08, 0x01, 0x01, 0x05, 0x04, 0x09, 0x80, 0x90},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("BC") + "04098090"},
      {"an identifier at the end without its length", {0x08, 0x01, 0x01, 0x05, 0x70},
       kL3.substr(1) + "DSS1 CR=01  SETUP" + Name("Called party number") + "''"},
      {"a cause identifier at the end", {0x08, 0x01, 0x01, 0x45, 0x08},
       kL3.substr(1) + "DSS1 CR=01  DISC" + Name("Cause") + "08"},
      {"1TR6: a non-locking shift to code set 6 holds for one element",
       {0x41, 0x01, 0x05, 0x05, 0x9E, 0x01, 0x02, 0x07, 0x00, 0x08, 0x01, 0xB5},
       kL3.substr(1) + "1TR6 CR=05  SETUP" + Name("Service indicator") + "01020700" + Name("Cause") +
           "0801B5 (Destination not obtainable)"},
      {"1TR6: a locking shift holds", {0x41, 0x01, 0x05, 0x05, 0x96, 0x01, 0x01, 0x07, 0x02, 0x01, 0x00},
       kL3.substr(1) + "1TR6 CR=05  SETUP" + Name("Service indicator") + "010107" + Name("Charging info") + "020100"},
      {"1TR6: an empty cause is normal call clearing", {0x41, 0x01, 0x05, 0x45, 0x08, 0x00},
       kL3.substr(1) + "1TR6 CR=05  DISC" + Name("Cause") + "0800 (Normal call clearing)"},
      {"1TR6 addresses and display",
       {0x41, 0x01, 0x05, 0x05, 0x6C, 0x02, 0x81, '1', 0x70, 0x02, 0x81, '2', 0x28, 0x01, 'x'},
       kL3.substr(1) + "1TR6 CR=05  SETUP" + Name("Origination address") + "81 '1'" + Name("Destination address") +
           "81 '2'" + Name("Display") + "x"},
      {"1TR6 date and time in code set 6", {0x41, 0x01, 0x05, 0x07, 0x96, 0x03, 0x02, '1', '2'},
       kL3.substr(1) + "1TR6 CR=05  CONN" + Name("Date/Time") + "03023132 (12)"},
  };
  for (const Layer3Case& c : cases) {
    // This test does not go through Standard, so it makes its own exact-size copy.
    const Bytes exact(c.message);
    EXPECT_EQ(DecodeLayer3(exact.data(), exact.size()), c.expected) << c.what;
  }
}

// The element announces and carries 200 octets, so nothing is cut by the message end; the limit
// comes from the decoder.
TEST(DChannelDecodeTest, LongElementsShowTheirFirst129Octets) {
  Bytes message = {0x08, 0x01, 0x01, 0x20, 0x7E, 200};
  for (int i = 0; i < 200; ++i) message.push_back(uint8_t(i));
  const std::string text = DecodeLayer3(message.data(), message.size());
  const std::string head = kL3.substr(1) + "DSS1 CR=01  USER INFORMATION" + Name("User user info");
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Element octets are printed as two digits without blanks, so 129 octets make 258 characters.
  EXPECT_EQ(text.size() - head.size(), 129u * 2);
}

TEST(DChannelDecodeTest, StandardFramesCarryTheirLayer3) {
  const Bytes setup = {0x00, 0x81, 0x00, 0x00, 0x08, 0x01, 0x81, 0x05};
  EXPECT_EQ(Standard(setup, kTx), "TE I     TEI=81 N(R)=00 N(S)=00 P=0\n                DSS1 CR=81  SETUP");
  const Bytes broadcast = {0x02, 0xFF, 0x03, 0x08, 0x01, 0x05, 0x05};
  EXPECT_EQ(Standard(broadcast), "NT UI    TEI=FF P=0\n                DSS1 CR=05  SETUP");
}

// The expected text is built here by hand for 40 octets, enough to need a second line.
TEST(DChannelDecodeTest, HexAndBitsModesShowTheOctets) {
  Bytes frame(40);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  std::string expected = "D-TX(00001234) ";
  for (size_t i = 0; i < frame.size(); ++i) {
    // The break goes in front of octet 31, so the first line holds octets 0 to 30 and the second
    // 31 to 39.
    if (i == 31) expected += "\n              ";
    static const char kDigits[] = "0123456789ABCDEF";
    expected += kDigits[i >> 4];
    expected += kDigits[i & 15];
    expected += ' ';
  }
  EXPECT_EQ(DecodeDChannelFrame(frame.data(), frame.size(), kTx, DisplayMode::kHex, 0x1234), expected);
  const std::string bits = DecodeDChannelFrame(frame.data(), frame.size(), kTx, DisplayMode::kBits, 0x1234);
  // Bits mode is checked against the same hex text, so a change to the hex layout affects both
  // checks.
  EXPECT_TRUE(IsHexTextWithBitLines(bits, expected)) << bits;
  // With length 0 the null pointer must not be read; the head alone comes out, with all eight
  // digits of the value.
  EXPECT_EQ(DecodeDChannelFrame(nullptr, 0, kRx, DisplayMode::kHex, 0xCAFEBABE), "D-RX(CAFEBABE) ");
}

TEST(DChannelDecodeTest, NameTablesHaveTheirRows) {
  // Counts rows up to the end key, which is not counted itself. A table without that row would be
  // read past its end.
  auto count = [](const TextRow* table) {
    size_t n = 0;
    while (table[n].key != kTableEnd) ++n;
    return n;
  };
  // Adding or removing a table row means changing the number here.
  EXPECT_EQ(count(Layer3MessageNames), 71u);
  EXPECT_EQ(count(ElementNamesDSS1), 27u);
  EXPECT_EQ(count(ElementNames1TR6), 18u);
  // Row texts carry their own newline, indent and padding, 1 + 18 + 22 = 41 characters, the same
  // layout that Name builds. A row of another width would shift the values out of their column.
  for (const TextRow* table : {ElementNamesDSS1, ElementNames1TR6})
    for (const TextRow* row = table; row->key != kTableEnd; ++row)
      EXPECT_EQ(std::string(row->text).size(), 1u + 18 + 22) << row->text;
}

}  // namespace
}  // namespace tracer
