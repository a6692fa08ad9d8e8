// ctest-labels: tracer-decode tracer
// Bit lines of D-channel frames: LAPD address and control, TEI management,
// the layer-3 header and the information elements of DSS1 and 1TR6, and
// frames whose lengths (of the frame, of an element, of the call
// reference) do not hold what they promise. Every frame is decoded from a
// buffer of exactly its size, so the sanitizer tree catches any read past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/tracer/bits_lines.h"
#include "tracer/lapdbits.h"

namespace {

using namespace tracer;
using tracer_test::After;
using tracer_test::Capture;
using tracer_test::HasLine;
using tracer_test::Joined;
using tracer_test::ParseBitLines;
using tracer_test::Texts;
using Bytes = std::vector<uint8_t>;

// Decodes from a heap copy of exactly the frame's size.
std::vector<std::string> Lapd(const Bytes& frame) {
  // The allocation ends with the frame's last octet, so a read beyond it leaves the heap block and
  // the sanitizer can report it. An empty frame still gets one octet of storage, while the length
  // handed to the decoder stays 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() ? frame.size() : 1]);
  std::copy(frame.begin(), frame.end(), copy.get());
  return Texts(Capture([&](TextSink& sink) { DecodeLapdFrame(sink, copy.get(), frame.size()); }));
}

TEST(LapdBitsTest, ReceiveReadyFrame) {
  // Traced by hand: 0x02 is SAPI 0 with the C/R bit set and extension 0, 0x01 is TEI 0 with
  // extension 1, the next 0x01 is RR, and 0x03 splits into N(R) 0x03 >> 1 = 1 and P/F 1.
  const auto texts = Lapd({0x02, 0x01, 0x01, 0x03});
  // Compares the whole list, so an added, missing or reordered line fails here, unlike the tests
  // that look up single lines.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Sapi value: 0 (call control procedures)",
                       "C/R Bit: 1",
                       "Extension bit: 0 (with extension)",
                       "TEI value: 0 (non-automatic TEI assignment user equipment)",
                       "Extension bit: 1 (without extension)",
                       "RR (receive ready)",
                       "N(R): 1",
                       "P/F: 1",
                   }));
}

TEST(LapdBitsTest, ControlFieldsByFrameKind) {
  struct Case {
    Bytes frame;
    // Lines that must appear somewhere in the output. Their order and any further lines are not
    // checked, so a row names just what its frame is about.
    std::vector<std::string> wanted;
  } cases[] = {
      {{0x00, 0x81, 0x09, 0x04}, {"REJ (reject)", "N(R): 2", "P/F: 0"}},
      {{0x00, 0x81, 0x05, 0x05}, {"RNR (receive not ready)", "N(R): 2", "P/F: 1"}},
      {{0x00, 0x81, 0x7F}, {"SABME (set asynchronous balanced mode extended)", "P/F: 1"}},
      {{0x00, 0x81, 0x73}, {"UA (unnumbered acknowledgement)", "P/F: 1"}},
      {{0x00, 0x81, 0x53}, {"DISC (disconnect)", "P/F: 1"}},
      {{0x00, 0x81, 0x1F}, {"DM (disconnected mode)", "P/F: 1"}},
      {{0x00, 0x81, 0x0A, 0x05}, {"N(S): 5", "I-Frame", "N(R): 2", "P: 1"}},
      {{0x00, 0x81, 0xE3}, {"invalid command"}},
      {{0x00, 0x81, 0x87, 0x01, 0x02, 0x05, 0x07, 0x0F},
       {"FRMR (frame reject)", "rejected frame", "control field ", "V(S): 2", "1", "V(R): 3", "C/R Bit: 1",
        "Z Bit: 1", "Y Bit: 1", "X Bit: 1", "W Bit: 1"}},
      {{0x00, 0x7F}, {"TEI value: 63 (non-automatic TEI assignment user equipment)"}},
      {{0x00, 0x81}, {"TEI value: 64 (automatic TEI assignment user equipment)"}},
      {{0x00, 0xFF}, {"TEI value: 127 (group TEI)"}},
      {{0x40}, {"Sapi value: 16 (packet communication conforming to X.25 level 3 procedures)"}},
      {{0x14}, {"Sapi value: 5 (reserved for future standardization)"}},
  };
  for (const Case& c : cases) {
    const auto texts = Lapd(c.frame);
    for (const std::string& wanted : c.wanted) EXPECT_TRUE(HasLine(texts, wanted)) << wanted << "\n" << Joined(texts);
  }
}

// Frames of 0 to 3 octets, and I and supervisory frames that end before
// their second control octet: what is there is shown, nothing more.
TEST(LapdBitsTest, ShortFramesShowWhatIsThere) {
  EXPECT_TRUE(Lapd({}).empty());
  // The first address octet yields three lines: SAPI, C/R and extension bit. The second adds TEI
  // and its extension bit, which makes five.
  EXPECT_EQ(Lapd({0x02}).size(), 3u);
  EXPECT_EQ(Lapd({0x02, 0x01}).size(), 5u);
  // A lone supervisory octet adds just the frame name, since N(R) and P/F live in the octet that
  // is absent.
  EXPECT_EQ(Lapd({0x02, 0x01, 0x01}).size(), 6u);
  EXPECT_EQ(Lapd({0x02, 0x01, 0x00}).size(), 7u);
  // TEI management frames cut after any octet.
  const Bytes request = {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF};
  // No output is checked here. The loop covers the empty frame up to all eight octets, and each
  // cut gets its own buffer, so a read past the cut shows up under the sanitizer.
  for (size_t n = 0; n <= request.size(); ++n) Lapd(Bytes(request.begin(), request.begin() + ptrdiff_t(n)));
}

TEST(LapdBitsTest, TeiManagementMessage) {
  // 0xFC is SAPI 63 and 0xFF the group TEI 127. After UI (0x03) and the entity identifier 0x0F,
  // the reference number is big-endian: 0x12, 0x34 is 0x1234 = 4660. The last 0xFF holds action
  // indicator 127 and a set extension bit.
  const auto texts = Lapd({0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF});
  EXPECT_TRUE(HasLine(texts, "Sapi value: 63 (layer 2 management procedures)")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "UI (unnumbered information)"));
  EXPECT_TRUE(HasLine(texts, "layer management entity identifier"));
  EXPECT_TRUE(HasLine(texts, "reference number: 4660"));
  EXPECT_TRUE(HasLine(texts, "message type: 1 (identity request (user to network))"));
  EXPECT_TRUE(HasLine(texts, "Action indicator: 127"));
  EXPECT_EQ(texts.back(), "Extension bit: 1 (without extension)");
  // The action indicator list ends after the octet with bit 0 set.
  const auto two = Lapd({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x01, 0x02, 0x84, 0x85, 0x99});
  EXPECT_EQ(After(two, "message type: "), "2 (identity assigned (network to user))");
  // 0x84 has bit 0 clear, so the list goes on, and 0x85 has it set, which ends it. The trailing
  // 0x99 must add no line, so the count has to equal that of the same frame without it.
  EXPECT_EQ(two.size(), Lapd({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x01, 0x02, 0x84, 0x85}).size());
}

// An I frame carrying a layer-3 message.
Bytes IFrame(const Bytes& layer3) {
  // SAPI 0 with C/R 1, TEI 64, then N(S) 0 and N(R) 0 with P clear. Both control octets are
  // needed, because layer 3 starts at the fifth octet.
  Bytes frame = {0x02, 0x81, 0x00, 0x00};
  frame.insert(frame.end(), layer3.begin(), layer3.end());
  return frame;
}

TEST(Layer3BitsTest, SetupWithItsElements) {
  // Bit 7 of a number element's first octet decides where the digits begin. The calling number's
  // 0x21 has it clear, so 0x80 follows with the presentation indicator before '12'. The called
  // number's 0x81 has it set, so '567' follows at once. 0xA1 is an element of one octet and has no
  // length.
  const auto texts = Lapd(IFrame({0x08, 0x01, 0x81, 0x05,              // DSS1, CR 1 from the destination side
                                  0x04, 0x03, 0x80, 0x90, 0xA3,        // bearer capability: speech, A-law
                                  0x18, 0x01, 0x89,                    // channel: exclusive B1
                                  0x6C, 0x04, 0x21, 0x80, '1', '2',    // calling 12, presentation allowed
                                  0x70, 0x04, 0x81, '5', '6', '7',     // called 567
                                  0xA1}));                             // sending complete
  const std::vector<std::string> wanted = {
      "Protocol discriminator: DSS1",
      "Length of call reference value: 1",
      "Call reference flag: Destination side",
      "Call reference: 1",
      "Message type: SETUP",
      "I-Element: Bearer capability",
      "Length = 3",
      "coding standard: CCITT standardized coding",
      "information transfer capability: speech",
      "transfer mode: circuit mode",
      "information transfer rate: 64 kbit/s",
      "user information layer 1 protocol: Recommendation G.711 A-law",
      "I-Element: Channel identification",
      "Interface type: basic interface",
      "Preferred/exclusive: exclusive; only the indicated channel is acceptable",
      "Information channel selection: B1 channel",
      "I-Element: Calling party number",
      "Type of number: national number",
      "Numbering plan identification: ISDN/telephony numbering plan (E.164)",
      "Presentation indicator: presentation allowed",
      "Number digits: '12'",
      "I-Element: Called party number",
      "Type of number: unknown",
      "Number digits: '567'",
      "I-Element: Sending complete",
  };
  // Each line is looked up on its own, so this checks that the texts are present but not which
  // element printed them or in what order.
  for (const std::string& line : wanted) EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

TEST(Layer3BitsTest, CauseAndCallReferenceForms) {
  // With a two-octet call reference the flag is the top bit of the first octet: 0x80, 0x05 is flag
  // 1 and value 5. In the cause element, 0x90 without its top bit is 16, normal call clearing.
  const auto texts = Lapd(IFrame({0x08, 0x02, 0x80, 0x05, 0x45, 0x08, 0x02, 0x80, 0x90}));
  for (const char* line : {"Length of call reference value: 2", "Call reference flag: Destination side",
                           "Call reference: 5", "Message type: DISCONNECT", "I-Element: Cause",
                           "Coding standard: CCITT standardized coding", "Location: user",
                           "Cause Value: Normal call clearing"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
  // The dummy call reference, and a length above 2.
  const auto dummy = Lapd(IFrame({0x08, 0x00, 0x62}));
  // Length 0 means that no reference octets follow, so 0x62 right after it is already the message
  // type.
  EXPECT_TRUE(HasLine(dummy, "Dummy call reference: 0")) << Joined(dummy);
  EXPECT_TRUE(HasLine(dummy, "Message type: FACILITY"));
  const auto three = Lapd(IFrame({0x08, 0x03, 0x01, 0x02, 0x03, 0x4D}));
  EXPECT_TRUE(HasLine(three, "Call reference: 1")) << Joined(three);
  // Only the first of the three reference octets is taken as the value. The other two are shown as
  // unknown data, yet still consumed, which is why 0x4D is found as the message type.
  EXPECT_EQ(std::count(three.begin(), three.end(), "unknown data"), 2);
  EXPECT_TRUE(HasLine(three, "Message type: RELEASE"));
  // An unknown message type and an unknown discriminator.
  EXPECT_TRUE(HasLine(Lapd(IFrame({0x08, 0x01, 0x01, 0x99})), "Message type: unknown"));
  const auto other = Lapd(IFrame({0x09, 0x01, 0x01, 0x05}));
  // Decoding stops at a discriminator it does not know, so this is the last line although three
  // octets follow.
  EXPECT_EQ(other.back(), "Protocol discriminator: unsupported protocol");
}

TEST(Layer3BitsTest, LockingShiftMakesTheFollowingElementsUnknown) {
  // 0x95 has bit 3 clear, which makes the shift locking, and its low three bits select code set 5.
  // The elements 0x70 and 0x04 would be known in code set 0. Here both count as unknown, but their
  // length octets still lead from one to the next.
  const auto texts = Lapd(IFrame({0x08, 0x01, 0x01, 0x05, 0x95, 0x70, 0x02, 0x81, '1', 0x04, 0x01, 0x88}));
  EXPECT_TRUE(HasLine(texts, "Locking shift")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "Code set: 5"));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unknown I-Element"), 2) << Joined(texts);
  EXPECT_FALSE(HasLine(texts, "I-Element: Called party number"));
}

TEST(Layer3BitsTest, NonLockingShiftIn1tr6AppliesToOneElement) {
  // 0x9E has bit 3 set, so the shift to code set 6 lasts for one element. The first 0x01 is
  // therefore the service indicator, while the second is looked up in code set 0 and is unknown
  // there. 0x70 then decodes as usual.
  const auto texts = Lapd(IFrame({0x41, 0x01, 0x01, 0x05, 0x9E, 0x01, 0x02, 0x01, 0x01,  // service: telephony
                                  0x01, 0x00,                                           // 0x01 in code set 0
                                  0x70, 0x02, 0x81, '9'}));
  EXPECT_TRUE(HasLine(texts, "Protocol discriminator: 1TR6")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "Message type: SETUP"));
  EXPECT_TRUE(HasLine(texts, "Non-locking shift"));
  EXPECT_TRUE(HasLine(texts, "I-Element: Service indicator"));
  EXPECT_TRUE(HasLine(texts, "Service: Fernsprechen"));
  EXPECT_TRUE(HasLine(texts, "Additional Information: ISDN-Fernsprechen (3,1 kHz)"));
  EXPECT_TRUE(HasLine(texts, "Unknown I-Element")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "I-Element: Destination address"));
  EXPECT_TRUE(HasLine(texts, "Address digits: '9'"));
}

TEST(Layer3BitsTest, OneTr6Elements) {
  // The message type and element names depend on the discriminator: 0x45 reads DISC under 1TR6 and
  // DISCONNECT under DSS1. The last octet of the 0x20 element, 0x02, is the B channel number.
  const auto texts = Lapd(IFrame({0x41, 0x01, 0x81, 0x45, 0x08, 0x02, 0xBB, 0xC4,  // cause user busy
                                  0x18, 0x01, 0x89, 0x20, 0x05, 0x00, 0x0F, 0x07, 0x00, 0x02}));
  for (const char* line : {"Message type: DISC", "Cause value: user busy", "Location: public network",
                           "ICS: B1 channel", "P/E: exclusive", "Facility code: B-Kanal übernehmen",
                           "Service: Datenübertragung 64 kbit/s", "Additional Information: Digitale Daten",
                           "B-Kanal-Nummer: 2"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

// Element lengths beyond the frame, programs that stop before their element
// ends, and single-octet elements.
TEST(Layer3BitsTest, ElementsNeverReachPastTheFrame) {
  // The length octet promises 0x40 = 64 octets, but two follow. The length is shown as sent, and
  // the digits stop at the end of the frame.
  const auto texts = Lapd(IFrame({0x08, 0x01, 0x01, 0x05, 0x70, 0x40, 0x81, '1'}));
  EXPECT_TRUE(HasLine(texts, "Length = 64")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "Number digits: '1'"));
  // A call state element with surplus octets: the next element is found.
  const auto surplus = Lapd(IFrame({0x08, 0x01, 0x01, 0x7D, 0x14, 0x03, 0x0A, 0x01, 0x02, 0xA1}));
  // The state is taken from the first octet, 0x0A = 10. The step to 0xA1 has to use the element's
  // length of 3, or the surplus 0x01 and 0x02 would be read as elements.
  EXPECT_TRUE(HasLine(surplus, "Call state value/global interface state value: 10")) << Joined(surplus);
  EXPECT_TRUE(HasLine(surplus, "I-Element: Sending complete"));
  // 0xBF carries its value in the low four bits, here 15 for receiver not ready, and has no length
  // octet.
  const auto congestion = Lapd(IFrame({0x08, 0x01, 0x01, 0x79, 0xBF}));
  EXPECT_TRUE(HasLine(congestion, "receiver not ready")) << Joined(congestion);
  // An element identifier with no length octet after it.
  Lapd(IFrame({0x08, 0x01, 0x01, 0x05, 0x04}));
  // Every table program over every cut of a long element.
  const Bytes full = {0x08, 0x01, 0x01, 0x05, 0x04, 0x08, 0x88, 0x90, 0x21, 0x01, 0x11, 0x81, 0x42, 0x63};
  // The cuts run from an empty layer 3 through the header into a bearer capability of length 8.
  // Until the last cut, that length exceeds what is left in the frame.
  for (size_t n = 0; n <= full.size(); ++n) Lapd(IFrame(Bytes(full.begin(), full.begin() + ptrdiff_t(n))));
}

TEST(Layer3BitsTest, ChannelIdentificationOfAnOtherInterface) {
  // In 0xA9 bit 5 marks the other interface, which changes the meaning of the low two bits: 01
  // stands for B1 on a basic interface, but here refers to the following octets. 0x97 without its
  // top bit is channel 23.
  const auto texts = Lapd(IFrame({0x08, 0x01, 0x01, 0x05, 0x18, 0x03, 0xA9, 0x83, 0x97}));
  for (const char* line : {"Interface type: other interface", "Information channel selection: as indicated in the "
                                                                "following octets",
                           "Channel type/map identifier type: B-channel units", "Number: 23"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

TEST(Layer3BitsTest, BearerCapabilityOfV110) {
  // The octets from 0x21 to 0x3B have bit 7 clear and so chain the V.110 details, and 0xC0 ends
  // them. The low five bits of 0x48 are 8, for 9.6 kbit/s. 0x3B packs stop bits 01, data bits 11
  // and parity 011.
  const auto texts = Lapd(IFrame({0x08, 0x01, 0x01, 0x05, 0x04, 0x07, 0x88, 0x90, 0x21, 0x48, 0x40, 0x3B, 0xC0}));
  for (const char* line : {"information transfer capability: unrestricted digital information",
                           "user information layer 1 protocol: CCITT standardized rate adaption V.110/X.30",
                           "user rate: 9.6 kbit/s", "intermediate rate: 16 kbit/s", "number of data bits: 8 bits",
                           "parity: none", "number of stop bits: 1 bit", "Duplex mode: full duplex"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

TEST(Layer3BitsTest, EveryProgramRunsOverHostileContents) {
  // The long patterns hold the top bit clear (0x00, 0x7F) or set (0xFF) in every octet, so
  // programs that test it as an extension bit meet both extremes. The empty and one-octet patterns
  // end before most programs can finish.
  const Bytes patterns[] = {{}, {0x00}, {0xFF}, Bytes(40, 0x00), Bytes(40, 0xFF), Bytes(40, 0x7F), {0x00, 0x80, 0xC0}};
  // Runs the programs directly instead of through frames, so each listed program is reached
  // whatever message or identifier would select it.
  for (const NamedProgram& named : Layer3DecodePrograms()) {
    for (const Bytes& contents : patterns) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[contents.size() + 1]);
      std::copy(contents.begin(), contents.end(), copy.get());
      // The text is kept to bound the output: at most 12 lines per octet plus 12 more, so 12 for
      // empty contents and 492 for 40 octets.
      std::string text = Capture([&](TextSink& sink) {
        const uint8_t* at = RunDecodeProgram(sink, copy.get(), copy.get() + contents.size(), named.program,
                                             uint16_t(contents.size()), named.continueValue, named.extensionMask);
        // The returned position may equal the end of the contents but not go beyond it, since a
        // caller would continue decoding from there.
        EXPECT_TRUE(at >= copy.get() && at <= copy.get() + contents.size()) << named.name;
      });
      // No line holds a byte the frame did not have: every line is one octet's.
      EXPECT_LE(ParseBitLines(text).size(), 12 * (contents.size() + 1)) << named.name;
    }
  }
}

}  // namespace
