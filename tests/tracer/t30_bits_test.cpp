// ctest-labels: tracer-decode tracer
// Bit lines of T.30 control frames: the address, control and FCF lines, the
// capabilities of DIS, the settings of DCS, identifications in reading
// order, and frames too short for what their FCF promises.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/tracer/bits_lines.h"
#include "tracer/t30bits.h"

namespace {

using namespace tracer;
using tracer_test::After;
using tracer_test::Capture;
using tracer_test::HasLine;
using tracer_test::Joined;
using tracer_test::Texts;
using Bytes = std::vector<uint8_t>;

// Feeds T.30 frames to DecodeT30Frame and compares the texts of the lines it writes. T30 copies
// the frame to a heap buffer, captures the decoder's output and splits it into line texts,
// dropping octets and indents. A frame is an address octet, a control octet, the FCF and then an
// information field whose reading depends on the FCF. Two tests walk FaxControlFields(), so a row
// added there is tested without a change here.
std::vector<std::string> T30(const Bytes& frame) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() + 1]);
  std::copy(frame.begin(), frame.end(), copy.get());
  return Texts(Capture([&](TextSink& sink) { DecodeT30Frame(sink, copy.get(), frame.size()); }));
}

// The bit 0x10 of the control octet is the final bit and is shown on a line of its own, so 0x13
// appears as control 03. The lowest FCF bit gives only the direction: 0x6E and 0x6F name the same
// signal. The whole list is compared, so an extra line would fail.
TEST(T30BitsTest, ReceiveReadyShowsItsRowAndDirectionAndNothingMore) {
  for (uint8_t fcf : {uint8_t(0x6E), uint8_t(0x6F)}) {
    const auto texts = T30({0xFF, 0x13, fcf});
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Address: FF", "Control: 03", "Final bit: 1 (final frame)",
                         "Facsimile Control Field: Receive Ready (RR)",
                         fcf & 1 ? "Direction: 1 (Transmitter)" : "Direction: 0 (Receiver)"}));
  }
}

TEST(T30BitsTest, UnknownFcfAndShortFrames) {
  const auto unknown = T30({0xFF, 0x03, 0x94, 0x01, 0x02});
  // The FCF line is the last one, so the two octets behind an unknown FCF add no lines.
  EXPECT_EQ(unknown.back(), "Facsimile Control Field: unknown");
  EXPECT_TRUE(HasLine(unknown, "Final bit: 0 (non-final frame)"));
  EXPECT_TRUE(T30({}).empty());
  EXPECT_EQ(T30({0xFF}).size(), 1u);
  // The address gives one line and the control octet two, its value and the final bit.
  EXPECT_EQ(T30({0xFF, 0x13}).size(), 3u);
  // A DIS of the three header octets alone.
  EXPECT_EQ(T30({0xFF, 0x13, 0x80}).back(), "Facsimile Control Field: Digital Identification Signal (DIS)");
}

TEST(T30BitsTest, EveryFcfRowIsFoundByItsValue) {
  for (const DecodeRow& row : FaxControlFields()) {
    // A row with mask 0 is left out, because it has no value of its own to be found by.
    if (!row.mask) continue;
    const auto texts = T30({0xFF, 0x13, row.value});
    EXPECT_EQ(After(texts, "Facsimile Control Field: "), row.label) << int(row.value);
    // The mask 0xFE leaves the lowest bit free for the direction, so the value with that bit set
    // has to lead to the same row.
    if (row.mask == 0xFE) {
      const auto set = T30({0xFF, 0x13, uint8_t(row.value | 1)});
      EXPECT_EQ(After(set, "Facsimile Control Field: "), row.label) << int(row.value);
      EXPECT_EQ(After(set, "Direction: "), "1 (Transmitter)");
    }
  }
}

// The field is 00 EE F8 84 01. The top bit of the third octet and of those after it says whether
// another one follows: F8 and 84 have it set, 01 has it clear and ends the group.
TEST(T30BitsTest, DisCapabilities) {
  // 256 octets; 2-D, fine, V.27 ter/V.29/V.17, can receive; unlimited
  // length, 0 ms; 3a with ECM; 3b with "field not valid".
  const auto texts = T30({0xFF, 0x13, 0x80, 0x00, 0xEE, 0xF8, 0x84, 0x01});
  for (const char* line : {"Octet preference: 256 octets preferred", "Two-dimensional coding: supported",
                           "Data signalling rate(s): ITU-T Rec. V.27 ter, V.29 and V.17",
                           "Receiver fax operation: supported",
                           "Ready to transmit a facsimile document (polling): not supported",
                           "Recording length capabilities: Unlimited", "Recording width capabilities: 215 mm",
                           "Minimum scan line time capability: 0 ms at 3.85 l/mm: T7.7 = T3.85",
                           "Extension bit: with extension", "Error correction mode: supported",
                           "Field not valid capability: supported", "Extension bit: no extension"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
  // Octet 3a ends the group: 3b is not read as a capability octet.
  const auto shortGroup = T30({0xFF, 0x13, 0x80, 0x00, 0xEE, 0x78, 0x01});
  // 0x78 is the 0xF8 from above with its top bit cleared, so the group ends with this third octet.
  // The 0x01 behind it is left over and gets a line that reads unknown.
  EXPECT_FALSE(HasLine(shortGroup, "Error correction mode: supported")) << Joined(shortGroup);
  EXPECT_TRUE(HasLine(shortGroup, "unknown"));
}

// DCS reads the same positions as DIS, but as the one setting chosen and not as a range of
// abilities: the rate is a single speed, and the flags read true or false. The FCF 0x83 has the
// lowest bit set, hence the direction Transmitter.
TEST(T30BitsTest, DcsSettings) {
  const auto texts = T30({0xFF, 0x13, 0x83, 0x00, 0x62, 0x80, 0x04});
  for (const char* line : {"Data signalling rate: 14400 bit/s, ITU-T Rec. V.17", "Receiver fax operation: true",
                           "Two-dimensional coding: false", "Recording width: 215 mm",
                           "Recording length: A4 (297 mm)", "Minimum scan line time: 20 ms",
                           "Error correction mode: true", "Frame size: 256 octets",
                           "Facsimile Control Field: Digital Command Signal (DCS)", "Direction: 1 (Transmitter)"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

TEST(T30BitsTest, IdentificationsReadInNormalOrder) {
  // TSI "+49 30 1234" as the line carries it: last digit first, padded.
  const std::string number = "+49 30 1234";
  // The 11 characters are pushed in reverse and padded to 20, so the 9 blanks come last in the
  // frame and would lead the number once it is turned round. They have to be dropped, while the
  // blanks inside the number stay.
  Bytes frame = {0xFF, 0x03, 0x43};
  for (auto it = number.rbegin(); it != number.rend(); ++it) frame.push_back(uint8_t(*it));
  while (frame.size() < 3 + 20) frame.push_back(' ');
  const auto texts = T30(frame);
  EXPECT_EQ(After(texts, "Number digits: "), "'+49 30 1234'") << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "Facsimile Control Field: Transmitting Subscriber Identification (TSI)"));
  // Here the blank comes first in the frame and would end the number, and it is dropped too. A
  // field shorter than 20 octets is read as far as it goes.
  EXPECT_EQ(After(T30({0xFF, 0x13, 0x40, ' ', '1', '2'}), "Number digits: "), "'21'");
}

TEST(T30BitsTest, OtherInformationFields) {
  const auto nsf = T30({0xFF, 0x13, 0x20, 0x04, 0x41, 0x42});
  EXPECT_TRUE(HasLine(nsf, "Country Code: 4")) << Joined(nsf);
  EXPECT_EQ(After(nsf, "Non-standard capabilities: "), "'41 42   'AB''");
  const auto pps = T30({0xFF, 0x13, 0xBF, 0x2F, 0x01, 0x02, 0x03});
  for (const char* line :
       {"Post-message command: EOP", "Page counter: 1", "Block counter: 2", "Number of frames: 3"})
    EXPECT_TRUE(HasLine(pps, line)) << line << "\n" << Joined(pps);
  // Behind the reason and the frame number come records of type, length and value: C1 02 takes the
  // two octets ab, and C2 01 takes c. A wrong step over the first record would miss the type SUB.
  const auto fnv = T30({0xFF, 0x13, 0xCA, 0x02, 0x05, 0xC1, 0x02, 'a', 'b', 0xC2, 0x01, 'c'});
  for (const char* line :
       {"Invalid password: true", "Frame number: 5", "Type: PWD", "Value: '61 62   'ab''", "Type: SUB"})
    EXPECT_TRUE(HasLine(fnv, line)) << line << "\n" << Joined(fnv);
  const auto address = T30({0xFF, 0x13, 0x25, 0x81, 0x01, 0x03, 'a', '@', 'b'});
  for (const char* line : {"Extend bit: non-last frame", "Sequence number: 1", "Length of internet address: "})
    EXPECT_TRUE(HasLine(address, line)) << line << "\n" << Joined(address);
  // Octets are shown twice, in hexadecimal and as characters, inside one pair of quotes.
  EXPECT_EQ(After(address, "Internet address: "), "'61 40 62   'a@b''");
}

TEST(T30BitsTest, EveryProgramRunsOverHostileFields) {
  // The patterns aim at the reading of flags and lengths: 0xFF sets every extension bit and claims
  // more octets than are left, 0x00 gives zero lengths, and the empty field ends right after the
  // FCF.
  const Bytes patterns[] = {{}, {0x80}, {0xFF}, Bytes(30, 0xFF), Bytes(30, 0x00), {0x00, 0xFF, 0x00, 0xFF}};
  for (const DecodeRow& row : FaxControlFields())
    for (const Bytes& field : patterns) {
      Bytes frame = {0xFF, 0x13, row.value};
      frame.insert(frame.end(), field.begin(), field.end());
      // The bound ties the output to the input, so a decoder that loops without moving on is
      // caught: a bare header of 3 octets may give at most 36 lines, and a frame of 33 octets at
      // most 396.
      EXPECT_LE(T30(frame).size(), 12 * frame.size()) << row.label;
    }
}

}  // namespace
