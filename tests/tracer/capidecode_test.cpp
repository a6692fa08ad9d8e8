// ctest-labels: tracer tracer-decode
// The CAPI message decoder: the edge cases of the message layouts, messages
// that lie about their length or end inside a parameter, values past the
// name tables, and every CAPI 2.0 message as libcapi20's encoder (an
// independent implementation of the published layouts) builds it, decoded
// back to the values it was given.
#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tracer/capidecode.h"
#include "tracer/capitables.h"

namespace tracer {
namespace {

using Bytes = std::vector<uint8_t>;

// A CAPI message: the header with `length` as its length word (the real
// size when 0), then the parameter octets.
Bytes Message(uint16_t command, const Bytes& params, uint16_t length = 0, uint16_t number = 1) {
  // Words go out low octet first, so command 0x8102 becomes the octets 02 81: the command itself,
  // then the subcommand that carries the direction. The first two octets hold the place of the
  // length word until the parameters are in, and the application id is fixed at 1, which is why
  // the expected headers read Appl=1.
  Bytes m = {0, 0, 0x01, 0x00, uint8_t(command), uint8_t(command >> 8), uint8_t(number), uint8_t(number >> 8)};
  m.insert(m.end(), params.begin(), params.end());
  // A given length is written unchecked, which lets a case claim more or fewer octets than it has.
  // Because 0 stands for the real size, a length word of 0 cannot be built with this helper.
  const uint16_t word = length ? length : uint16_t(m.size());
  m[0] = uint8_t(word);
  m[1] = uint8_t(word >> 8);
  return m;
}

// One parameter line: a line feed, 16 blanks, the label padded to the
// version's width and the value. Appended with its own operator, which
// keeps the expected texts readable as sums.
struct ParameterLine {
  std::string text;
};
ParameterLine Line(const std::string& label, const std::string& value, size_t width) {
  std::string line = "\n";
  line.append(16, ' ');
  line += label;
  // The padding makes the value start at column 16 + width of its line, 42 for width 26 and 37 for
  // width 21. resize() also cuts, so a label longer than the width would lose its end instead of
  // pushing the value to the right.
  line.resize(1 + 16 + width, ' ');
  line += value;
  return {line};
}
// The two message versions differ in label width: 26 columns for CAPI 2.0 and 21 for CAPI 1.1. The
// template readers below have to be called with the same widths.
ParameterLine Line20(const std::string& label, const std::string& value) { return Line(label, value, 26); }
ParameterLine Line11(const std::string& label, const std::string& value) { return Line(label, value, 21); }
// A sum is evaluated from the left and two parameter lines have no operator of their own, so an
// expected text has to begin with its header string.
std::string operator+(std::string head, const ParameterLine& line) {
  head.append(line.text);
  return head;
}
std::string operator+(const char* head, const ParameterLine& line) { return std::string(head) + line; }

// The size passed is that of the whole record. It is independent of the length word inside the
// message, and the hostile-length cases rely on the two being able to disagree.
std::string Decode20(const Bytes& m) { return DecodeCapi20Message(m.data(), m.size()); }
std::string Decode11(const Bytes& m) { return DecodeCapi11Message(m.data(), m.size()); }

// Empty pieces are kept: an empty text gives one empty line, and a line feed at the end gives a
// last empty one. The line counts compared below therefore notice a stray line feed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    // Without a further line feed, npos is passed on as the count and takes the rest of the text.
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Labels of a template in order.
std::vector<std::string> TemplateLabels(const char* templ, size_t width) {
  std::vector<std::string> labels;
  // A label stands behind each line feed of the template, and the message name before the first
  // one is passed over. The p[1] test ends the walk at a line feed that closes the template, so no
  // empty label is produced there.
  for (const char* p = std::strchr(templ, '\n'); p && p[1]; p = std::strchr(p + 1, '\n')) {
    // Takes exactly width characters without looking for a terminator, so a template needs at
    // least that many behind each line feed that starts a label.
    std::string label(p + 1, width);
    // For a label of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole label is erased.
    label.erase(label.find_last_not_of(' ') + 1);
    labels.push_back(label);
  }
  return labels;
}

// The label of a parameter line of our text.
std::string LabelOf(const std::string& line, size_t width) {
  // Skips the 16 blanks of the indent. A line shorter than 16 characters makes substr throw, so
  // this is for parameter lines only, not for the header line.
  std::string label = line.substr(16, width);
  label.erase(label.find_last_not_of(' ') + 1);
  return label;
}

// One row of the table tests: what is printed when the row fails, and an empty expected text means
// that the decoder shows nothing for the message.
struct Case {
  const char* what;
  Bytes message;
  std::string expected;
};

// These cases fix which parameters appear and how their values are written. A message may end
// after any complete parameter: DATA_B3_IND with 8 + 4 + 4 + 2 + 2 + 2 = 22 octets stops after its
// flags, and the label of the parameter that would follow is not printed.
TEST(CapiDecodeTest, Capi20EdgeCases) {
  // Multi-octet values are read low octet first, so 01 01 00 00 shows as 00000101. Flags are
  // spelled from bit 0 on the left to bit 15 on the right: 0x8001 gives Q, fourteen dashes and E.
  // In a number, a leading octet with its top bit clear is followed by another one before the
  // digits: 04 00 80 31 30 reads 00 80 '10', while 05 81 31 32 33 34 reads 81 '1234'.
  const Case cases[] = {
      {"CONNECT_CONF of 14 octets ends after its info",
       Message(0x8102, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}),
       "Len=14 Appl=1 Num=0001 ^ CONNECT_CONF" + Line20("PLCI", "00000101") + Line20("Info", "0000 (no error)")},
      {"DATA_B3_IND of 22 octets ends after the flags, no Data64 label",
       Message(0x8286, {0x01, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0x10, 0x00, 0x03, 0x00, 0x01, 0x80}),
       "Len=22 Appl=1 Num=0001 ^ DATA_B3_IND" + Line20("NCCI", "00010101") + Line20("Data", "00000000") +
           Line20("Length", "0010") + Line20("Handle", "0003") + Line20("Flags", "8001 (Q--------------E)")},
      {"the header alone shows not even the name", Message(0x8002, {}), "Len= 8 Appl=1 Num=0001 v "},
      {"CIP 0: right-aligned zero and empty text",
       Message(0x8202, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}),
       "Len=14 Appl=1 Num=0001 ^ CONNECT_IND" + Line20("PLCI", "00000101") + Line20("CIP Value", " 0 ()")},
      {"CIP above 28 shows its number with an empty text",
       Message(0x8202, {0x01, 0x01, 0x00, 0x00, 0xFF, 0x7F}),
       "Len=14 Appl=1 Num=0001 ^ CONNECT_IND" + Line20("PLCI", "00000101") + Line20("CIP Value", "32767 ()")},
      {"reject 3 has its own text",
       Message(0x8302, {0x01, 0x01, 0x00, 0x00, 0x03, 0x00}),
       "Len=14 Appl=1 Num=0001 v CONNECT_RESP" + Line20("PLCI", "00000101") +
           Line20("Reject", " 3 (reject call (user busy))")},
      {"reject 9 is an info value without text",
       Message(0x8302, {0x01, 0x01, 0x00, 0x00, 0x09, 0x00}),
       "Len=14 Appl=1 Num=0001 v CONNECT_RESP" + Line20("PLCI", "00000101") + Line20("Reject", "0009")},
      {"reject from 9 on reads as an info value", Message(0x8302, {0x01, 0x01, 0x00, 0x00, 0x90, 0x34}),
       "Len=14 Appl=1 Num=0001 v CONNECT_RESP" + Line20("PLCI", "00000101") +
           Line20("Reject", "3490 (Normal call clearing)")},
      {"MANUFACTURER_IND: name, a parameter line's break, the octets",
       Message(0x82FF, {0xDE, 0xAD, 0xBE, 0xEF}), "Len=12 Appl=1 Num=0001 ^ MANUFACTURER_IND\n                DEADBEEF"},
      {"a called party number 05 81 31 32 33 34",
       Message(0x8008, {0x03, 0x01, 0x00, 0x00, 0x05, 0x81, '1', '2', '3', '4', 0x00}),
       "Len=19 Appl=1 Num=0001 v INFO_REQ" + Line20("Controller/PLCI", "00000103") +
           Line20("Called party number", "81 '1234'") + Line20("Additional info", "00")},
      {"type and presentation octets, then the digits",
       Message(0x8008, {0x03, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, '1', '0'}),
       "Len=17 Appl=1 Num=0001 v INFO_REQ" + Line20("Controller/PLCI", "00000103") +
           Line20("Called party number", "00 80 '10'")},
      {"an empty number shows two apostrophes", Message(0x8008, {0x03, 0x01, 0x00, 0x00, 0x00}),
       "Len=13 Appl=1 Num=0001 v INFO_REQ" + Line20("Controller/PLCI", "00000103") +
           Line20("Called party number", "''")},
      {"control octets among the digits do not break the line",
       Message(0x8008, {0x03, 0x01, 0x00, 0x00, 0x03, 0x81, '\n', 0x00}),
       "Len=16 Appl=1 Num=0001 v INFO_REQ" + Line20("Controller/PLCI", "00000103") +
           Line20("Called party number", "81 '..'")},
      {"flags with every named bit", Message(0x8386, {0x01, 0x01, 0x01, 0x00, 0x03, 0x00}),
       "Len=14 Appl=1 Num=0001 v DATA_B3_RESP" + Line20("NCCI", "00010101") + Line20("Handle", "0003")},
      {"Data64 high half first",
       Message(0x8086, {0x01, 0x01, 0x01, 0x00, 1, 2, 3, 4, 0x10, 0x00, 0x03, 0x00, 0x1F, 0x80, 0x88, 0x77, 0x66,
                        0x55, 0x44, 0x33, 0x22, 0x11}),
       "Len=30 Appl=1 Num=0001 v DATA_B3_REQ" + Line20("NCCI", "00010101") + Line20("Data", "04030201") +
           Line20("Length", "0010") + Line20("Handle", "0003") + Line20("Flags", "801F (QMDXB----------E)") +
           Line20("Data64", "1122334455667788")},
      {"a struct of 0xFF and a u16 length", Message(0x8208, {0x03, 0x01, 0x00, 0x00, 0x70, 0x00, 0xFF, 0x02, 0x00, 0xAB, 0xCD}),
       "Len=19 Appl=1 Num=0001 ^ INFO_IND" + Line20("Controller/PLCI", "00000103") + Line20("Info number", "0070") +
           Line20("Info element", "FF0200ABCD")},
      {"an unknown command shows nothing", Message(0x8077, {1, 2, 3, 4}), ""},
      {"a category code is no message", Message(0xF002, {1, 2, 3, 4}), ""},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(Decode20(c.message), c.expected) << c.what;
}

// The record bounds every read: the message's own length word only ever
// shortens the walk, and no parameter is read past the record's end.
TEST(CapiDecodeTest, Capi20HostileLengthsStayInsideTheRecord) {
  // The header line repeats the length word as it was sent, even when it is false, while the walk
  // stops at whichever end comes first. With length word 12 the walk covers 8 header octets and
  // the 4 of PLCI, so Info is not shown although its two octets are in the record. With a length
  // word below 8, even the name is left out.
  const Case cases[] = {
      {"a length word beyond the record: the record ends the walk",
       Message(0x8102, {0x01, 0x01, 0x00, 0x00}, 0x4000),
       "Len=16384 Appl=1 Num=0001 ^ CONNECT_CONF" + Line20("PLCI", "00000101")},
      {"a length word shorter than the record ends the walk first",
       Message(0x8102, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, 12),
       "Len=12 Appl=1 Num=0001 ^ CONNECT_CONF" + Line20("PLCI", "00000101")},
      {"a length word below 8: the header alone", Message(0x8102, {0x01, 0x01, 0x00, 0x00}, 4),
       "Len= 4 Appl=1 Num=0001 ^ "},
      {"MANUFACTURER with a length word below 8 adds no octets", Message(0x82FF, {0xDE, 0xAD}, 3),
       "Len= 3 Appl=1 Num=0001 ^ "},
      {"MANUFACTURER longer than its record shows what the record holds", Message(0x82FF, {0xDE, 0xAD}, 200),
       "Len=200 Appl=1 Num=0001 ^ MANUFACTURER_IND\n                DEAD"},
      {"a parameter cut by the end shows its octets and stops", Message(0x8102, {0x01, 0x01, 0x00, 0x00, 0x00}),
       "Len=13 Appl=1 Num=0001 ^ CONNECT_CONF" + Line20("PLCI", "00000101") + Line20("Info", "00")},
      {"a struct 0xFF with a huge u16 holds what the record has",
       Message(0x8208, {0x03, 0x01, 0x00, 0x00, 0x70, 0x00, 0xFF, 0xFF, 0xFF, 0x01}),
       "Len=18 Appl=1 Num=0001 ^ INFO_IND" + Line20("Controller/PLCI", "00000103") + Line20("Info number", "0070") +
           Line20("Info element", "FFFFFF01")},
      {"a struct 0xFF cut inside its length word", Message(0x8208, {0x03, 0x01, 0x00, 0x00, 0x70, 0x00, 0xFF, 0x05}),
       "Len=16 Appl=1 Num=0001 ^ INFO_IND" + Line20("Controller/PLCI", "00000103") + Line20("Info number", "0070") +
           Line20("Info element", "FF05")},
      {"a number struct longer than the record", Message(0x8008, {0x03, 0x01, 0x00, 0x00, 0x40, 0x81, '7'}),
       "Len=15 Appl=1 Num=0001 v INFO_REQ" + Line20("Controller/PLCI", "00000103") +
           Line20("Called party number", "81 '7'")},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so that a read past the record is a read past
    // the buffer for the address sanitizer.
    std::vector<uint8_t> exact(c.message);
    EXPECT_EQ(Decode20(exact), c.expected) << c.what;
  }
  // Below eight octets there is no complete header, and the result must be empty. The buffer
  // itself holds all eight, so it is the size argument alone that has to stop the decoder.
  for (size_t size = 0; size < 8; ++size) {
    const Bytes m = Message(0x8102, {});
    EXPECT_EQ(DecodeCapi20Message(m.data(), size), "") << size;
  }
  // A null pointer gives the empty text even when the size claims 20 octets, so the pointer has to
  // be checked apart from the size.
  EXPECT_EQ(DecodeCapi20Message(nullptr, 20), "");
}

// CAPI 1.1 has no 0x80 in the subcommand and uses narrower fields: PLCI and NCCI take two octets,
// the protocol and cause values one. SELECT_B2_PROT_REQ with 01 00 01 00 therefore reads PLCI
// 0001, protocol 01 and an empty DLPD struct, 12 octets with the header.
TEST(CapiDecodeTest, Capi11EdgeCases) {
  // The same label can have a different format in another message: EAZ is shown as the character 5
  // in CONNECT_REQ but as the hex octet 31 in GET_PARAMS_CONF. Flags are 16 positions wide here
  // too, but only the lowest three have letters, so FFFF still shows thirteen dashes.
  const Case cases[] = {
      {"B2 protocol 1", Message(0x0040, {0x01, 0x00, 0x01, 0x00}),
       "Len=12 Appl=1 Num=0001 v SELECT_B2_PROT_REQ" + Line11("PLCI", "0001") + Line11("B2 protocol", "01 (X.75 SLP)") +
           Line11("DLPD", "00")},
      {"B2 protocol above 5 shows its number with an empty text", Message(0x0040, {0x01, 0x00, 0x06, 0x00}),
       "Len=12 Appl=1 Num=0001 v SELECT_B2_PROT_REQ" + Line11("PLCI", "0001") + Line11("B2 protocol", "06 ()") +
           Line11("DLPD", "00")},
      {"B3 protocol 4", Message(0x0080, {0x01, 0x00, 0x04, 0x00}),
       "Len=12 Appl=1 Num=0001 v SELECT_B3_PROT_REQ" + Line11("PLCI", "0001") +
           Line11("B3 protocol", "04 (Transparent)") + Line11("NCPD", "00")},
      {"B3 protocol above 4 shows its number with an empty text", Message(0x0080, {0x01, 0x00, 0xFF, 0x00}),
       "Len=12 Appl=1 Num=0001 v SELECT_B3_PROT_REQ" + Line11("PLCI", "0001") + Line11("B3 protocol", "FF ()") +
           Line11("NCPD", "00")},
      {"a CAPI 1.1 info text", Message(0x0102, {0x01, 0x00, 0x03, 0x32}),
       "Len=12 Appl=1 Num=0001 ^ CONNECT_CONF" + Line11("PLCI", "0001") + Line11("Info", "3203 (Function not supported)")},
      {"a 1TR6 cause with bit 7 set", Message(0x0004, {0x01, 0x00, 0xB5}),
       "Len=11 Appl=1 Num=0001 v DISCONNECT_REQ" + Line11("PLCI", "0001") +
           Line11("Cause", "B5 (Destination not obtainable)")},
      {"a cause without text", Message(0x0004, {0x01, 0x00, 0x00}),
       "Len=11 Appl=1 Num=0001 v DISCONNECT_REQ" + Line11("PLCI", "0001") + Line11("Cause", "00")},
      {"CONNECT_REQ with its EAZ digit and destination",
       Message(0x0002, {0x01, 0x83, 0x3F, 0x00, 0x00, 0x00, 0x01, 0x00, '5', 0x04, 0x81, '1', '2', '3'}),
       "Len=22 Appl=1 Num=0001 v CONNECT_REQ" + Line11("Controller", "01") + Line11("B-Channel", "83") +
           Line11("Infomask", "0000003F") + Line11("Service", "01") + Line11("Service-Add", "00") +
           Line11("EAZ", "5") + Line11("Destination Address", "81 '123'")},
      {"flags name only Q, M and D", Message(0x0286, {0x01, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0x07, 0xFF, 0xFF}),
       "Len=19 Appl=1 Num=0001 ^ DATA_B3_IND" + Line11("NCCI", "0201") + Line11("Length", "0004") +
           Line11("Data", "00000000") + Line11("Number", "07") + Line11("Flags", "FFFF (QMD-------------)")},
      {"GET_PARAMS_CONF, the longest 1.1 template",
       Message(0x0106, {0x01, 0x00, 0x01, 0x81, 0x00, 0x00, 0x01, 0x01, 0x00, 0x31, 0x02, 0x81, '9'}),
       "Len=21 Appl=1 Num=0001 ^ GET_PARAMS_CONF" + Line11("PLCI", "0001") + Line11("Controller", "01") +
           Line11("B-Channel", "81") + Line11("Info", "0000 (no error)") + Line11("B3-Link-Count", "01") +
           Line11("Service", "01") + Line11("Service-Add", "00") + Line11("EAZ", "31") +
           Line11("Connected address", "81 '9'")},
      {"INFO_IND carries its element as a struct", Message(0x0207, {0x01, 0x00, 0x08, 0x00, 0x02, 0x80, 0x90}),
       "Len=15 Appl=1 Num=0001 ^ INFO_IND" + Line11("PLCI", "0001") + Line11("Infonumber", "0008") +
           Line11("Infoelement", "028090")},
      {"DISCONNECT_B3_IND with its reason and NCPI", Message(0x0284, {0x01, 0x02, 0x00, 0x33, 0x01, 0xAA}),
       "Len=14 Appl=1 Num=0001 ^ DISCONNECT_B3_IND" + Line11("NCCI", "0201") +
           Line11("Reason", "3300") + Line11("NCPI", "01AA")},
      {"MANUFACTURER_REQ of CAPI 1.1", Message(0x00FF, {0x01, 0x02}),
       "Len=10 Appl=1 Num=0001 v MANUFACTURER_REQ\n                0102"},
      {"a CAPI 2.0 code is no 1.1 message", Message(0x0012, {0x01, 0x00}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode11(c.message), c.expected) << c.what;
}

// Every message row with parameters: the header, the name and exactly the
// labels of its template, in order, when the message holds enough octets
// (zeros: every struct empty, one octet).
TEST(CapiDecodeTest, EveryMessageRowWalksItsWholeTemplate) {
  // Counted per version before the rows without a template walk are skipped, so the totals at the
  // end cover those rows as well.
  size_t capi11 = 0, capi20 = 0;
  for (const TextRow* row = MessageRows(); row->key != kTableEnd; ++row) {
    // Bit 15 of the key, the 0x80 of the subcommand, tells a CAPI 2.0 row from a 1.1 row and so
    // selects both the decoder and the label width.
    const bool is20 = row->key & 0x8000;
    (is20 ? capi20 : capi11)++;
    if ((row->key & 0xFF) == 0xFF) continue;  // no parameters: the edge cases show them
    // 64 zero octets and the header make the 72 that the expected first line names. A template
    // that came to need more than 64 octets would end early here and fail the line count, in which
    // case this number has to grow.
    const Bytes m = Message(row->key, Bytes(64, 0));
    const std::vector<std::string> lines = SplitLines(is20 ? Decode20(m) : Decode11(m));
    const size_t width = is20 ? 26 : 21;
    const std::vector<std::string> labels = TemplateLabels(row->text, width);
    // ASSERT, because the loop below indexes the decoded lines by the template's labels and would
    // run past their end if there were fewer.
    ASSERT_EQ(lines.size(), 1 + labels.size()) << row->text;
    // The name ends at the template's first line feed. strchr must find one here, since its result
    // is used unchecked as the end of the range.
    const std::string name(row->text, std::strchr(row->text, '\n'));
    // The low two bits of the subcommand select the direction mark: 0x81 & 3 is 1, the mark of a
    // confirmation.
    EXPECT_EQ(lines[0], "Len=72 Appl=1 Num=0001 " + std::string(1, DirectionMarks[(row->key >> 8) & 3]) + " " + name);
    for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(LabelOf(lines[1 + i], width), labels[i]) << row->text;
  }
  // These totals fail when a row is added to or lost from the table, which the loop alone would
  // not notice. A deliberate change of the table has to change them, and the CAPI 2.0 total also
  // in the libcapi20 test below.
  EXPECT_EQ(capi11, 54u);
  EXPECT_EQ(capi20, 48u);
}

TEST(CapiDecodeTest, StructHelpersClipToTheBuffer) {
  // The last octet lies behind the struct: a length of 3 puts the data at offset 1 and the end at
  // offset 4, and the 9 must not be counted.
  const Bytes plain = {0x03, 1, 2, 3, 9};
  EXPECT_EQ(CapiStructLength(plain.data(), plain.data() + plain.size()), 3u);
  EXPECT_EQ(CapiStructData(plain.data(), plain.data() + plain.size()), plain.data() + 1);
  EXPECT_EQ(CapiStructEnd(plain.data(), plain.data() + plain.size()), plain.data() + 4);
  // 0xFF announces a 16-bit length, low octet first: 00 01 means 256. The data starts at offset 3
  // and only one octet is left in the buffer, so the length is clipped to 1.
  const Bytes escaped = {0xFF, 0x00, 0x01, 7};
  EXPECT_EQ(CapiStructData(escaped.data(), escaped.data() + escaped.size()), escaped.data() + 3);
  EXPECT_EQ(CapiStructLength(escaped.data(), escaped.data() + escaped.size()), 1u);
  std::string out;
  // With start and end equal there is not even a length octet: nothing is appended and the
  // position does not move.
  EXPECT_EQ(FormatCapiStruct(out, plain.data(), plain.data()), plain.data());
  EXPECT_EQ(out, "");
  const Bytes empty = {0x00};
  // An empty struct still takes one octet. Its length octet is printed as part of the struct, so
  // the text is 00 and not empty, and the returned position is one further on.
  EXPECT_EQ(FormatCapiStruct(out, empty.data(), empty.data() + 1), empty.data() + 1);
  EXPECT_EQ(out, "00");
}

// ---------------------------------------------------------------------------
// libcapi20's encoder builds every CAPI 2.0 message from values; our text,
// parsed back line by line, must give those values.

const uint8_t kCalled[] = {4, 0x80, '1', '2', '3'};
// The first octet of each array counts the octets behind it: here 5, for two octets ahead of the
// number and three digits. It has to be kept in step when an array is changed, because both the
// encoder and HexOf() go by it.
const uint8_t kCalling[] = {5, 0x01, 0x81, '4', '5', '6'};
const uint8_t kConnected[] = {3, 0x00, 0x80, '7'};
// The three subaddresses differ in their last octet, so a decoder or template that mixes them up
// is noticed.
const uint8_t kCalledSub[] = {2, 0x80, 0x50};
const uint8_t kCallingSub[] = {2, 0x80, 0x51};
const uint8_t kConnectedSub[] = {2, 0x80, 0x52};
const uint8_t kBc[] = {2, 0x88, 0x90};
const uint8_t kLlc[] = {2, 0x88, 0x91};
const uint8_t kHlc[] = {2, 0x91, 0x81};
const uint8_t kNcpi[] = {3, 1, 2, 3};
const uint8_t kFacilityParameter[] = {2, 0xAA, 0xBB};
const uint8_t kInfoElement[] = {2, 0x81, 0x31};
const uint8_t kManuData[] = {3, 1, 2, 3};
// The parts of the composed structs.
const uint8_t kBChannel[] = {1, 0x11};
// Each part carries a different octet, so that parts in the wrong order inside a composed struct
// change the expected hex text.
const uint8_t kKeypad[] = {1, 0x22};
const uint8_t kUserUser[] = {1, 0x33};
const uint8_t kFacilityData[] = {1, 0x44};
const uint8_t kSendingComplete[] = {1, 0x55};
const uint8_t kB1Config[] = {1, 0x61};
const uint8_t kB2Config[] = {1, 0x62};
const uint8_t kB3Config[] = {1, 0x63};
const uint8_t kGlobalConfig[] = {1, 0x64};

// Sets one group of values for whatever command is asked for, and libcapi20 takes from it the
// fields that the command carries. Expected() repeats the same values as text, so a value changed
// here has to be changed there too.
_cmsg Filled(uint16_t command) {
  _cmsg c;
  std::memset(&c, 0, sizeof c);
  // The last two arguments are the message number, which the header line shows as 0107, and the
  // address. The message has one address field, so Expected() gives the same 00010203 for PLCI,
  // NCCI and the Controller labels.
  capi_cmsg_header(&c, 1, uint8_t(command), uint8_t(command >> 8), 0x0107, 0x00010203);
  // _cstruct points to non-const octets while the arrays are const. The cast is valid only as long
  // as nothing writes through these pointers; a write would be undefined behaviour.
  auto s = [](const uint8_t* p) { return const_cast<_cstruct>(p); };
  // CAPI_COMPOSE tells the encoder to build the struct from the separate fields set below instead
  // of taking a finished one. BProtocol is handled in the same way.
  c.AdditionalInfo = CAPI_COMPOSE;
  c.BChannelinformation = s(kBChannel);
  c.Keypadfacility = s(kKeypad);
  c.Useruserdata = s(kUserUser);
  c.Facilitydataarray = s(kFacilityData);
  c.SendingComplete = s(kSendingComplete);
  c.BProtocol = CAPI_COMPOSE;
  c.B1protocol = 1;
  c.B2protocol = 2;
  c.B3protocol = 3;
  c.B1configuration = s(kB1Config);
  c.B2configuration = s(kB2Config);
  c.B3configuration = s(kB3Config);
  c.Globalconfiguration = s(kGlobalConfig);
  c.BC = s(kBc);
  c.LLC = s(kLlc);
  c.HLC = s(kHlc);
  c.CalledPartyNumber = s(kCalled);
  c.CallingPartyNumber = s(kCalling);
  c.ConnectedNumber = s(kConnected);
  c.CalledPartySubaddress = s(kCalledSub);
  c.CallingPartySubaddress = s(kCallingSub);
  c.ConnectedSubaddress = s(kConnectedSub);
  c.CIPValue = 16;
  c.CIPmask = 0x1FFF03FF;
  c.CIPmask2 = 0x00000001;
  c.InfoMask = 0x000003FF;
  c.Info = 0x3301;
  c.Reason = 0x3490;
  c.Reason_B3 = 0x3490;
  c.Reject = 3;
  c.NCPI = s(kNcpi);
  // Expected() wants 00000000 for the Data label, so this value must not turn up in the decoded
  // text.
  c.Data32 = 0x0A0B0C0D;
  // A pattern and not the address of a buffer. Its eight octets all differ, so a wrong octet order
  // shows in Data64. The value fits only where uintptr_t has 64 bits.
  c.Data = reinterpret_cast<unsigned char*>(uintptr_t(0x1122334455667788ull));
  c.DataLength = 0x0010;
  c.DataHandle = 0x1234;
  c.Flags = 0x801F;
  c.FacilitySelector = 0x0003;
  c.FacilityRequestParameter = s(kFacilityParameter);
  c.FacilityConfirmationParameter = s(kFacilityParameter);
  c.FacilityIndicationParameter = s(kFacilityParameter);
  c.FacilityResponseParameters = s(kFacilityParameter);
  c.InfoNumber = 0x0070;
  c.InfoElement = s(kInfoElement);
  c.ManuID = 0x11223344;
  c.Class = 5;
  c.Function = 6;
  c.ManuData = s(kManuData);
  return c;
}

std::string HexOf(std::initializer_list<const uint8_t*> structs) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // The loop runs up to and including s[0], so the length octet is printed ahead of its data: {2,
  // 0x80, 0x50} becomes 028050. This holds for structs with a one-octet length, not for the 0xFF
  // form.
  for (const uint8_t* s : structs)
    for (size_t i = 0; i <= s[0]; ++i) {
      hex += kDigits[s[i] >> 4];
      hex += kDigits[s[i] & 15];
    }
  return hex;
}

// What each label must read, from the values Filled() gave libcapi20.
std::string Expected(const std::string& label) {
  // Labels are compared whole and must match the template's spelling exactly, without the padding
  // that LabelOf() removes.
  if (label == "PLCI" || label == "NCCI" || label == "Controller" || label == "Controller/PLCI" ||
      label == "Controller/PLCI/NCCI")
    return "00010203";
  if (label == "CIP Value") return "16 (Telephony)";
  if (label == "Called party number") return "80 '123'";
  if (label == "Calling party number") return "01 81 '456'";
  if (label == "Connected number") return "00 80 '7'";
  if (label == "Called party subaddress") return HexOf({kCalledSub});
  if (label == "Calling party subaddress") return HexOf({kCallingSub});
  if (label == "Connected subaddress") return HexOf({kConnectedSub});
  if (label == "BC") return HexOf({kBc});
  if (label == "LLC") return HexOf({kLlc});
  if (label == "HLC") return HexOf({kHlc});
  // 0E is the struct's length of 14: three protocol words of two octets, low octet first, and four
  // configurations of two octets each, with their length octets.
  if (label == "B protocol")
    return "0E010002000300" + HexOf({kB1Config, kB2Config, kB3Config, kGlobalConfig});
  // 0A is the length of 10: five parts of two octets each.
  if (label == "Additional info") return "0A" + HexOf({kBChannel, kKeypad, kUserUser, kFacilityData, kSendingComplete});
  if (label == "Info") return "3301 (protocol error layer 1)";
  if (label == "Reason") return "3490 (Normal call clearing)";
  // The blank before the 3 belongs to the value, since small reject numbers are right-aligned in
  // two columns.
  if (label == "Reject") return " 3 (reject call (user busy))";
  if (label == "NCPI") return HexOf({kNcpi});
  // libcapi20 built for 64 bits leaves the 32-bit data pointer 0 and
  // writes the pointer into Data64.
  if (label == "Data") return "00000000";
  if (label == "Length") return "0010";
  if (label == "Handle") return "1234";
  if (label == "Flags") return "801F (QMDXB----------E)";
  if (label == "Data64") return "1122334455667788";
  if (label == "Selector") return "0003";
  if (label == "Parameter") return HexOf({kFacilityParameter});
  if (label == "Info number") return "0070";
  if (label == "Info element") return HexOf({kInfoElement});
  if (label == "Infomask") return "000003FF";
  if (label == "CIP mask") return "1FFF03FF";
  if (label == "CIP mask 2") return "00000001";
  // A label without an entry gives a text that cannot match the decoded value, so a new template
  // label fails with its name in the message.
  return "(no value for " + label + ")";
}

TEST(CapiDecodeTest, EveryCapi20MessageOfLibcapi20DecodesToItsValues) {
  // Written out here instead of using DirectionMarks, so that the decoder's marks are checked
  // against a second source. The index is the low two bits of the subcommand: request,
  // confirmation, indication, response.
  const char kDirection[] = {'v', '^', '^', 'v'};
  size_t rows = 0;
  for (const TextRow* row = MessageRows(); row->key != kTableEnd; ++row) {
    if (!(row->key & 0x8000)) continue;
    ++rows;
    _cmsg c = Filled(row->key);
    // capi_cmsg2message is given no size for its target, so this buffer has to be larger than the
    // longest message that Filled() can lead to.
    uint8_t buffer[2048] = {};
    ASSERT_EQ(capi_cmsg2message(&c, buffer), 0u) << row->text;
    // The encoder reports the size only through the message's own length word, low octet first.
    // Just that many octets are handed on, so the zeros behind them are not decoded as parameters.
    const size_t length = size_t(buffer[0] | buffer[1] << 8);
    const Bytes message(buffer, buffer + length);
    const std::string text = Decode20(message);

    const std::vector<std::string> lines = SplitLines(text);
    // Header and name; libcapi20 spells out ACTIVE and PROTOCOL.
    std::string name = capi_cmd2str(uint8_t(row->key), uint8_t(row->key >> 8));
    // The inner loop searches from the start again after each replacement. It ends because neither
    // short form contains the long one it replaces.
    for (const auto& [longer, ours] : {std::pair{"ACTIVE", "ACT"}, std::pair{"PROTOCOL", "PROT"}})
      for (size_t at; (at = name.find(longer)) != std::string::npos;) name.replace(at, std::strlen(longer), ours);
    char header[64];
    // %2zu pads the length to two columns, as the decoder does, so a message of 8 octets would
    // read Len= 8.
    std::snprintf(header, sizeof header, "Len=%2zu Appl=1 Num=0107 %c ", length, kDirection[(row->key >> 8) & 3]);
    EXPECT_EQ(lines[0], header + name) << text;

    const std::vector<std::string> labels = TemplateLabels(row->text, 26);
    if ((row->key & 0xFF) == 0xFF) {
      // Controller, manufacturer id, class, function and data behind the
      // header.
      ASSERT_EQ(lines.size(), 2u) << text;
      // The numbers appear as they lie in the message, low octet first: 0x00010203 as 03020100 and
      // 0x11223344 as 44332211. The data struct follows with its length octet.
      const std::string octets = "                03020100" "44332211" "05000000" "06000000" + HexOf({kManuData});
      EXPECT_EQ(lines[1], octets);
      continue;
    }
    // libcapi20 knows the published parameter lists, which end before
    // CONNECT_IND's redirected number and DISCONNECT_RESP's additional
    // info: the message ends before those labels.
    size_t expectedLines = labels.size();
    // Only the last label of these two rows is dropped. The labels before it are still compared
    // one by one.
    if (row->key == 0x8202 || row->key == 0x8304) --expectedLines;
    ASSERT_EQ(lines.size(), 1 + expectedLines) << text;
    for (size_t i = 0; i < expectedLines; ++i) {
      const std::string& line = lines[1 + i];
      // The value starts at column 42, after 16 blanks and 26 columns of label. A shorter line
      // would make the substr(42) below throw instead of failing with the line printed.
      ASSERT_GE(line.size(), 16u + 26u) << line;
      const std::string label = LabelOf(line, 26);
      EXPECT_EQ(label, labels[i]) << text;
      EXPECT_EQ(line.substr(42), Expected(label)) << name << ": " << label;
    }
  }
  // Without this total the test would also pass if the table held no CAPI 2.0 rows and the loop
  // compared nothing.
  EXPECT_EQ(rows, 48u);
}

}  // namespace
}  // namespace tracer
