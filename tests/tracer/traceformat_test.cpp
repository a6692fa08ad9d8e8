// ctest-labels: tracer tracer-decode
// The trace entry formatter: the time prefix, the text of every record kind
// in the three display modes, the filter code of each kind, and records too
// short for what their kind reads (never read past them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracer/capitables.h"
#include "tracer/traceformat.h"
#include "tests/tracer/mode_text.h"

namespace tracer {
namespace {

using Bytes = std::vector<uint8_t>;

// A negative length writes the true payload size into the header. Any other value is written as
// given, so that the header can disagree with the octets that follow: length 500 with {'a', 'b'}
// gives F4 01 in the header of a record of only 10 octets.
Bytes Record(uint16_t type, const Bytes& payload, uint32_t time = 0, int length = -1) {
  const uint16_t l = length < 0 ? uint16_t(payload.size()) : uint16_t(length);
  Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(l), uint8_t(l >> 8),
             uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// Puts the four id octets, low octet first, in front of the data, as the kinds with an id carry
// them: 0x11223344 becomes 44 33 22 11.
Bytes WithId(uint32_t id, Bytes data) {
  Bytes p = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Formats a fresh copy of the record. A vector grown by insert may own spare room behind its last
// octet; the copy normally has none, so a memory checker can notice a read past the end.
std::string Format(const Bytes& record, DisplayMode mode = DisplayMode::kStandard) {
  const Bytes exact(record);
  return FormatTraceRecord(exact.data(), exact.size(), mode);
}

// The text of a record in `mode`: in mode Bits the expected mode-Hex text
// may be followed by the bit-level lines.
::testing::AssertionResult Reads(const Bytes& record, DisplayMode mode, const std::string& expected) {
  const std::string text = Format(record, mode);
  // Only mode Bits may add to the expected text; in the other modes the two must be equal to the
  // last space.
  if (mode == DisplayMode::kBits ? IsHexTextWithBitLines(text, expected) : text == expected)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "text:\n" << text << "\nexpected:\n" << expected;
}

// The dump text expected for octets that count up from `first`, each followed by a space, the last
// one too: Octets(3) is "00 01 02 " and Octets(2, 31) is "1F 20 ".
std::string Octets(size_t n, size_t first = 0) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = first; i < first + n; ++i) {
    s += kDigits[(i >> 4) & 15];
    s += kDigits[i & 15];
    s += ' ';
  }
  return s;
}

// Each octet equals its index (modulo 256), so a dump of it shows which octets were kept and where
// a line was broken. Octets() writes the matching text.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

const std::string kP = "  0.00.00.000 ";  // the prefix at time 0

// The time is in milliseconds, and hours run on without turning into days. 90061001 is 25 h
// (90000000) + 1 min (60000) + 1 s (1000) + 1 ms. The largest value, 4294967295, is 1193 h, 2 min,
// 47 s and 295 ms; its four digits of hours widen a column that is otherwise padded to three.
TEST(TraceFormatTest, TimePrefix) {
  EXPECT_EQ(Format(Record(1, {}, 0)), "  0.00.00.000 ");
  EXPECT_EQ(Format(Record(1, {}, 90061001)), " 25.01.01.001 ");
  EXPECT_EQ(Format(Record(1, {}, 59999)), "  0.00.59.999 ");
  EXPECT_EQ(Format(Record(1, {}, 0xFFFFFFFF)), "1193.02.47.295 ");
}

// One record with the exact text it must give in one mode; `what` is printed when the row fails.
struct Case {
  const char* what;
  Bytes record;
  DisplayMode mode;
  std::string expected;
};

constexpr DisplayMode kHex = DisplayMode::kHex;
constexpr DisplayMode kStd = DisplayMode::kStandard;
constexpr DisplayMode kBits = DisplayMode::kBits;

TEST(TraceFormatTest, EveryKind) {
  // After the id come controller and channel of two octets each, then two addresses, each a length
  // octet before a field of fixed size: 23 octets for the remote one, 15 for the local one. The x
  // and z octets fill the fields beyond the stated lengths 0 and 2 and must not show up. The local
  // address is found behind all 23 octets, however short the remote one is.
  const Bytes enable = WithId(0xA1, {0x01, 0x00, 0x02, 0x00, 0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                     'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 0x02, '1', '2',
                                     'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'});
  Bytes ncciEnable = enable;
  // Index 4 is the low octet of the controller, right behind the four id octets.
  ncciEnable[4] = 3;  // controller
  // Bit 0x8000 of the type tells a sent frame of kind 3 from a received one, while kinds 9 and 10
  // have a type for each direction and an id. The two CAPI rows differ in the width of the PLCI:
  // octets 01 01 00 00 read as 00000101, and 01 00 as 0001. A command without a row leaves only
  // the time prefix.
  const Case cases[] = {
      {"kind 1 shows the prefix alone", Record(1, {1, 2, 3}), kStd, kP},
      {"kind 25 shows the prefix alone", Record(25, WithId(1, {1, 2})), kStd, kP},
      {"a text up to its zero octet", Record(6, {'h', 'i', 0, 'x'}), kStd, kP + "hi"},
      {"a text without its zero octet ends with the record", Record(2, {'h', 'i'}), kStd, kP + "hi"},
      {"all text kinds", Record(8, {'m', 0}), kHex, kP + "m"},
      {"kind 5", Record(5, {'o', 0}), kHex, kP + "o"},
      {"kind 7", Record(7, {'k', 0}), kHex, kP + "k"},
      {"type 0x8003 is a sent frame", Record(0x8003, {0x00, 0x01, 0x7F}), kHex, kP + "D-TX(00000000) 00 01 7F "},
      {"type 0x0003 a received one", Record(0x0003, {0x02, 0x01, 0x73}), kHex, kP + "D-RX(00000000) 02 01 73 "},
      {"kind 3 in Standard", Record(0x8003, {0x00, 0x01, 0x7F}), kStd, kP + "TE SABME TEI=01 P=1"},
      {"kind 9 carries its id", Record(9, WithId(0x11223344, {0x00, 0x01, 0x7F})), kHex,
       kP + "D-TX(11223344) 00 01 7F "},
      {"kind 10 in Standard", Record(10, WithId(0x11223344, {0x02, 0x01, 0x73})), kStd, kP + "NT UA    TEI=01 F=1"},
      {"kind 10 in Bits shows the octets, then the bit lines", Record(10, WithId(0x11223344, {0x02, 0x01, 0x73})), kBits,
       kP + "D-RX(11223344) 02 01 73 "},
      {"kind 4", Record(4, {1, 2}), kStd, kP + "B-Kanal Daten\n              01 02 "},
      {"B-TX", Record(11, WithId(0xB0, {1, 2})), kStd, kP + "B-TX(000000B0) 01 02 "},
      {"B-RX", Record(12, WithId(0xB0, {3})), kStd, kP + "B-RX(000000B0) 03 "},
      {"V21-TX", Record(13, WithId(0xF0, {0xFF, 0x13, 0x80})), kStd, kP + "V21-TX(000000F0) FF 13 80 "},
      {"V21-RX in Bits: the octets as in the other modes, then the bit lines", Record(14, WithId(0xF0, {0xFF, 0x13, 0x80, 1, 2})), kBits,
       kP + "V21-RX(000000F0) FF 13 80 01 02 "},
      {"RS232-RX", Record(15, WithId(1, {9})), kStd, kP + "RS232-RX(00000001) 09 "},
      {"RS232-TX", Record(16, WithId(1, {9})), kStd, kP + "RS232-TX(00000001) 09 "},
      {"SS7-RX", Record(17, WithId(1, {9, 8})), kStd, kP + "SS7-RX(00000001) 09 08 "},
      {"SS7-TX", Record(18, WithId(1, {})), kStd, kP + "SS7-TX(00000001) "},
      {"B-ENA with an empty remote address", Record(19, enable), kStd,
       kP + "B-ENA(000000A1) Ctrl=1, Pin=2, Rmt=, Lcl=12"},
      {"NCCI-ENA", Record(21, ncciEnable), kStd, kP + "NCCI-ENA(000000A1) Ctrl=3, Pin=2, Rmt=, Lcl=12"},
      {"B-DIS", Record(20, WithId(0xA1, {})), kStd, kP + "B-DIS(000000A1)"},
      {"NCCI-DIS", Record(24, WithId(0xA1, {})), kStd, kP + "NCCI-DIS(000000A1)"},
      {"NCCI-TX", Record(22, WithId(0xA1, {7})), kStd, kP + "NCCI-TX(000000A1) 07 "},
      {"NCCI-RX", Record(23, WithId(0xA1, {7})), kStd, kP + "NCCI-RX(000000A1) 07 "},
      {"a CAPI 2.0 message", Record(0, {0x0C, 0x00, 0x01, 0x00, 0x01, 0x81, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00}), kStd,
       kP + "Len=12 Appl=1 Num=0002 ^ ALERT_CONF\n                PLCI                      00000101"},
      {"a CAPI 1.1 message", Record(0, {0x0A, 0x00, 0x01, 0x00, 0x03, 0x03, 0x02, 0x00, 0x01, 0x00}), kStd,
       kP + "Len=10 Appl=1 Num=0002 v CONNECT_ACTIVE_RESP\n                PLCI                 0001"},
      {"a CAPI message whose command has no row", Record(0, {0x0A, 0x00, 0x01, 0x00, 0x77, 0x80, 0x02, 0x00, 1, 0}),
       kStd, kP},
  };
  for (const Case& c : cases) EXPECT_TRUE(Reads(c.record, c.mode, c.expected)) << c.what;
}

TEST(TraceFormatTest, LongDataIsCut) {
  // The cut counts data octets only: the four id octets are shown in the parentheses and take
  // nothing from the 64.
  EXPECT_EQ(Format(Record(11, WithId(0xB0, Counting(100)))), kP + "B-TX(000000B0) " + Octets(64))
      << "only the first 64 of 100 octets";
  // Kind 4 has no id, so its data starts at the first payload octet. 65 octets are the smallest
  // number that must be cut.
  EXPECT_EQ(Format(Record(4, Counting(65))), kP + "B-Kanal Daten\n              " + Octets(64));
  // V21 data breaks into lines instead: the 40 octets give 31 on the first line and 9, from 1F on,
  // on the next, indented by 14 spaces like the width of the time prefix. All three modes must
  // show these octets; Bits may add its lines after them.
  const std::string v21 = kP + "V21-RX(00000001) " + Octets(31) + "\n              " + Octets(9, 31);
  for (DisplayMode mode : {kHex, kStd, kBits})
    EXPECT_TRUE(Reads(Record(14, WithId(1, Counting(40))), mode, v21)) << "31 octets, then 9";
}

// A received fax frame still ends in its FCS: in mode Bits the bit lines
// decode the frame without those two octets, exactly as they decode the
// same frame sent.
TEST(TraceFormatTest, BitsLeaveTheReceivedFcsUndecoded) {
  const Bytes frame = {0xFF, 0x13, 0x80, 0x00, 0xEE};
  Bytes received = frame;
  // The two octets take the place of the FCS. Their values occur nowhere in the frame, so a
  // decoded 5A can be searched for below.
  received.insert(received.end(), {0x5A, 0xA5});
  // Type 13 is the sent direction, whose frame has no FCS, and 14 the received one.
  const std::string sent = Format(Record(13, WithId(1, frame)), kBits);
  const std::string heard = Format(Record(14, WithId(1, received)), kBits);
  // Everything before the first line break is the octet line, which differs by direction and by
  // the two FCS octets. Only the bit lines behind it are compared.
  const std::string sentLines = sent.substr(sent.find('\n'));
  const std::string heardLines = heard.substr(heard.find('\n'));
  EXPECT_FALSE(sentLines.empty());
  EXPECT_EQ(heardLines, sentLines);
  EXPECT_EQ(heardLines.find("5A|"), std::string::npos) << heard;
}

// Records shorter than their kind needs: the prefix and what is there.
TEST(TraceFormatTest, ShortRecordsStayInsideThemselves) {
  // The remote length claims 30 octets, more than the field's 23 and more than the three that are
  // there, so the end of the record must decide.
  Bytes enable = WithId(0xA1, {0x01, 0x00, 0x02, 0x00, 30, 'r', 'r', 'r'});
  // A kind that needs an id shows its raw octets without a tag if fewer than four are present.
  // Fields are shown as far as they are whole: {1, 0, 2} after the id gives Ctrl=1, but half a
  // channel gives no Pin. Where the header claims more than the record holds, as with 500 for two
  // octets, the octets present set the limit.
  const Case cases[] = {
      {"an id kind without its id shows its octets", Record(9, {0x00, 0x01, 0x7F}), kStd, kP + "00 01 7F "},
      {"B-TX with 2 octets", Record(11, {1, 2}), kStd, kP + "01 02 "},
      {"V21 with 3 octets", Record(14, {1, 2, 3}), kBits, kP + "01 02 03 "},
      {"SS7 with none", Record(17, {}), kStd, kP},
      {"B-DIS with 3", Record(20, {1, 2, 3}), kStd, kP + "01 02 03 "},
      {"B-ENA with its id alone", Record(19, WithId(0xA1, {})), kStd, kP + "B-ENA(000000A1)"},
      {"B-ENA cut inside the channel", Record(19, WithId(0xA1, {1, 0, 2})), kStd, kP + "B-ENA(000000A1) Ctrl=1"},
      {"B-ENA cut inside the remote address, whose length claims more", Record(19, enable), kStd,
       kP + "B-ENA(000000A1) Ctrl=1, Pin=2, Rmt=rrr"},
      {"V21-RX in Bits with one octet: no FCS to leave out", Record(14, WithId(1, {0xFF})), kBits,
       kP + "V21-RX(00000001) FF "},
      {"a CAPI message under 8 octets", Record(0, {0x06, 0x00, 0x01, 0x00, 0x01, 0x81}), kStd, kP},
      {"a CAPI record of 2 octets", Record(0, {0x06, 0x00}), kStd, kP},
      {"a payload length beyond the record", Record(6, {'a', 'b'}, 0, 500), kStd, kP + "ab"},
      {"a D frame record cut short", Record(10, WithId(1, {0x02, 0x01}), 0, 300), kStd, kP + "NT "},
  };
  for (const Case& c : cases) EXPECT_TRUE(Reads(c.record, c.mode, c.expected)) << c.what;

  // Address fields longer than their field: no more than 23 and 15
  // characters.
  Bytes full = WithId(0xA1, {0x01, 0x00, 0x02, 0x00});
  // Both lengths claim 200. The remote address must stop at 23 characters, or it would run into
  // the length octet of the local one; the local address must stop at 15, where the record itself
  // ends.
  full.push_back(200);
  full.insert(full.end(), 23, 'r');
  full.push_back(200);
  full.insert(full.end(), 15, 'l');
  EXPECT_EQ(Format(Record(19, full)),
            kP + "B-ENA(000000A1) Ctrl=1, Pin=2, Rmt=" + std::string(23, 'r') + ", Lcl=" + std::string(15, 'l'));

  // The header is 8 octets, so a shorter size gives an empty string, without even a time prefix.
  const Bytes header = Record(6, {});
  for (size_t size = 0; size < 8; ++size) EXPECT_EQ(FormatTraceRecord(header.data(), size, kStd), "") << size;
  // A null pointer must give an empty string even though the size claims a full record.
  EXPECT_EQ(FormatTraceRecord(nullptr, 100, kStd), "");
}

TEST(TraceFormatTest, FilterCodes) {
  // Kinds 1 to 8 map to 0xF000 plus the kind, with the direction bit left out. The later ones
  // share those codes: 9 and 10 go with kind 3, 11 and 12 with kind 4, 13 and 14 with kind 6. The
  // unknown type 0x7FFF also falls to 0xF006.
  const struct {
    uint16_t type;
    uint16_t code;
  } kinds[] = {
      {1, 0xF001},  {2, 0xF002},  {3, 0xF003},  {0x8003, 0xF003}, {4, 0xF004},  {5, 0xF005},  {6, 0xF006},
      {7, 0xF007},  {8, 0xF008},  {9, 0xF003},  {10, 0xF003},     {11, 0xF004}, {12, 0xF004}, {13, 0xF006},
      {14, 0xF006}, {15, 0xF003}, {16, 0xF003}, {17, 0xF003},     {18, 0xF003}, {19, 0xF006}, {24, 0xF006},
      {25, 0xF006}, {0x7FFF, 0xF006},
  };
  for (const auto& k : kinds) {
    const Bytes r = Record(k.type, {1, 2, 3, 4});
    EXPECT_EQ(RecordFilterCode(r.data(), r.size()), k.code) << k.type;
  }
  // The command word is at payload octets 4 and 5, low octet first: 02 82 reads as 0x8202.
  const Bytes capi = Record(0, {0x0C, 0x00, 0x01, 0x00, 0x02, 0x82, 0x01, 0x00});
  EXPECT_EQ(RecordFilterCode(capi.data(), capi.size()), 0x8202) << "a CAPI record's code is its command word";
  // The payload ends after the first octet of the command word, so the code must be 0 and not a
  // word made from half of it.
  const Bytes shortCapi = Record(0, {0x0C, 0x00, 0x01, 0x00, 0x02});
  EXPECT_EQ(RecordFilterCode(shortCapi.data(), shortCapi.size()), 0) << "no command word: no message";
  EXPECT_EQ(RecordFilterCode(nullptr, 0), 0);

  // The categories at the head of the message table are the filter codes
  // of the record kinds, in the order of their codes.
  for (size_t i = 0; i < kCategoryRows; ++i) EXPECT_EQ(MessageTable[i].key, 0xF002 + i);
  // The end mark stands at index kMessageTableRows, so the array holds one entry more than that
  // count.
  EXPECT_EQ(MessageTable[kMessageTableRows].key, kTableEnd);
  // The categories start at 0xF002, which leaves the code of kind 1 without a row.
  EXPECT_EQ(LookupText(0xF001, MessageTable), nullptr) << "kind-1 records match no filter entry";
}

// The limit is in HexDump itself: a count of 70 gives the first 64 octets, with no mark for the
// rest, and a count of 0 gives an empty string.
TEST(TraceFormatTest, HexDumpShowsAtMost64Octets) {
  const Bytes b = Counting(70);
  EXPECT_EQ(HexDump(3, b.data()), "00 01 02 ");
  EXPECT_EQ(HexDump(70, b.data()), Octets(64));
  EXPECT_EQ(HexDump(0, b.data()), "");
}

}  // namespace
}  // namespace tracer
