// ctest-labels: capi
// The service elements we build for each CAPI CIP value, read back by an
// independent decoder: every SETUP goes into a LAPD I frame, the frames into
// a trace stream, the stream through ConvertTraceToPcapng into a pcapng file,
// and tshark's Q.931 dissector says what bearer capability and high layer
// compatibility they describe. The expectations below are written from the
// CAPI 2.0 CIP table as Q.931 code points, not copied from our table, so a
// wrong octet shows up as a different service rather than a different byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/ie.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Q.931 code points as ETS 300 102-1 (the basis of the CAPI 2.0 table)
// defines them; tshark reports the same numbers.
// Bearer capability octet 3: information transfer capability.
constexpr int kSpeech = 0x00;
constexpr int kUnrestrictedDigital = 0x08;
constexpr int kRestrictedDigital = 0x09;
constexpr int kAudio3k1 = 0x10;
// "7 kHz audio", later renamed "unrestricted digital information with
// tones/announcements"; CAPI uses it for CIP 5 and, with H.221 framing,
// for CIP 9, 26 and 27.
constexpr int kAudio7k = 0x11;
constexpr int kVideo = 0x18;
// Octet 4: transfer mode and rate.
constexpr int kCircuit = 0x00;
constexpr int kPacket = 0x02;
constexpr int kRate64k = 0x10;
constexpr int kRatePacket = 0x00;
// Octet 5: user information layer 1 protocol.
constexpr int kV110 = 0x01;
constexpr int kG711MuLaw = 0x02;
constexpr int kG711ALaw = 0x03;
constexpr int kH221 = 0x05;  // H.221 and H.242
// CAPI names A-law; a line with national bearer coding carries mu-law.
constexpr int kG711OfLine = -2;
// Octet 5a: user rate.
constexpr int kUserRate56k = 0x0F;
// Octets 6 and 7: user information layer 2 and 3 protocols.
constexpr int kX25Link = 0x06;
constexpr int kX25Packet = 0x06;
// High layer compatibility octet 4: high layer characteristics.
constexpr int kTelephony = 0x01;
constexpr int kFaxGroup3 = 0x04;
constexpr int kFaxGroup4Class1 = 0x21;
constexpr int kTeletexMixed = 0x24;  // and fax group 4 classes II and III
constexpr int kTeletexProcessable = 0x28;
constexpr int kTeletexBasic = 0x31;
// "International interworking for Videotex services" in ETS 300 102-1;
// Q.931 (1993) renamed this point "syntax based Videotex" (tshark's name) and
// gave the interworking 0x33. CAPI keeps the older point.
constexpr int kVideotex = 0x32;
constexpr int kTelex = 0x35;
constexpr int kMessageHandling = 0x38;
constexpr int kOsi = 0x41;
constexpr int kVideoTelephony = 0x60;

constexpr int kNone = -1;

// What the CAPI 2.0 CIP table assigns to a CIP value.
struct Service {
  uint16_t cip;
  const char* name;
  int itc = kNone;  // kNone: no bearer capability at all
  int mode = kCircuit;
  int rate = kRate64k;
  int layer1 = kNone;
  int userRate = kNone;
  int layer2 = kNone;
  int layer3 = kNone;
  int hlc = kNone;        // kNone: no high layer compatibility
  int hlcOctet5 = kNone;  // the octet CAPI writes behind octet 4
};

const Service kCapiServices[] = {
    {.cip = 0, .name = "no predefined profile"},
    {.cip = 1, .name = "speech", .itc = kSpeech, .layer1 = kG711OfLine},
    {.cip = 2, .name = "unrestricted digital information", .itc = kUnrestrictedDigital},
    {.cip = 3, .name = "restricted digital information", .itc = kRestrictedDigital},
    {.cip = 4, .name = "3.1 kHz audio", .itc = kAudio3k1, .layer1 = kG711OfLine},
    {.cip = 5, .name = "7 kHz audio", .itc = kAudio7k},
    {.cip = 6, .name = "video", .itc = kVideo},
    {.cip = 7,
     .name = "packet mode",
     .itc = kUnrestrictedDigital,
     .mode = kPacket,
     .rate = kRatePacket,
     .layer2 = kX25Link,
     .layer3 = kX25Packet},
    {.cip = 8, .name = "56 kbit/s rate adaptation", .itc = kUnrestrictedDigital, .layer1 = kV110,
     .userRate = kUserRate56k},
    {.cip = 9, .name = "unrestricted digital information with tones/announcements", .itc = kAudio7k,
     .layer1 = kH221},
    {.cip = 16, .name = "telephony", .itc = kSpeech, .layer1 = kG711OfLine, .hlc = kTelephony},
    {.cip = 17, .name = "group 2/3 facsimile", .itc = kAudio3k1, .layer1 = kG711OfLine, .hlc = kFaxGroup3},
    {.cip = 18, .name = "group 4 facsimile class 1", .itc = kUnrestrictedDigital, .hlc = kFaxGroup4Class1},
    {.cip = 19, .name = "teletex mixed mode, group 4 facsimile classes II and III", .itc = kUnrestrictedDigital,
     .hlc = kTeletexMixed},
    {.cip = 20, .name = "teletex basic and processable mode", .itc = kUnrestrictedDigital,
     .hlc = kTeletexProcessable},
    {.cip = 21, .name = "teletex basic mode", .itc = kUnrestrictedDigital, .hlc = kTeletexBasic},
    {.cip = 22, .name = "international interworking for videotex", .itc = kUnrestrictedDigital, .hlc = kVideotex},
    {.cip = 23, .name = "telex", .itc = kUnrestrictedDigital, .hlc = kTelex},
    {.cip = 24, .name = "message handling systems (X.400)", .itc = kUnrestrictedDigital, .hlc = kMessageHandling},
    {.cip = 25, .name = "OSI application (X.200)", .itc = kUnrestrictedDigital, .hlc = kOsi},
    {.cip = 26, .name = "7 kHz telephony", .itc = kAudio7k, .layer1 = kH221, .hlc = kTelephony},
    // The octet behind octet 4 tells the first connection (01) from the
    // second (02).
    {.cip = 27, .name = "video telephony, first connection", .itc = kAudio7k, .layer1 = kH221,
     .hlc = kVideoTelephony, .hlcOctet5 = 0x01},
    {.cip = 28, .name = "video telephony, second connection", .itc = kUnrestrictedDigital, .hlc = kVideoTelephony,
     .hlcOctet5 = 0x02},
};

// ---------------------------------------------------------------------------
// Frames and the trace stream

constexpr uint8_t kSapi = 0;
constexpr uint8_t kTei = 64;
constexpr uint8_t kSetup = 0x05;

void Append(Bytes* to, const XString& s) { to->insert(to->end(), s.Data(), s.Data() + s.Length()); }

// SETUP with call reference `callRef` (from the originating side) and the
// service elements in ascending order; empty elements are left out.
Bytes SetupMessage(uint8_t callRef, const ServiceRecord& service) {
  Bytes message = {kProtocolDss1, 0x01, callRef, kSetup};
  Append(&message, MakeIE(ElementKey(0, 0x04), service.bc));
  Append(&message, MakeIE(ElementKey(0, 0x7C), service.llc));
  Append(&message, MakeIE(ElementKey(0, 0x7D), service.hlc));
  return message;
}

// An I frame from the user side: C/R 0 marks a command sent towards the
// network; N(S) = N(R) = 0, P = 0.
Bytes IFrame(const Bytes& message) {
  Bytes frame = {static_cast<uint8_t>(kSapi << 2), static_cast<uint8_t>(kTei << 1 | 1), 0x00, 0x00};
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// A TRACE_D_TX record: header, the 32-bit object id, the frame.
void AppendTxRecord(Bytes* stream, const Bytes& frame, uint32_t time) {
  uint8_t header[kTraceHeaderSize];
  EncodeTraceHeader({TRACE_D_TX, static_cast<uint16_t>(4 + frame.size()), time}, header);
  stream->insert(stream->end(), header, header + kTraceHeaderSize);
  const uint32_t objectId = 0x80000001;
  for (int i = 0; i < 4; ++i) stream->push_back(static_cast<uint8_t>(objectId >> (8 * i)));
  stream->insert(stream->end(), frame.begin(), frame.end());
}

// ---------------------------------------------------------------------------
// tshark

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields read per frame, in this order.
const char* const kFields[] = {
    "frame.number",
    "lapd.sapi",
    "lapd.tei",
    "lapd.cr",
    "lapd.direction",
    "q931.disc",
    "q931.call_ref",
    "q931.message_type",
    "q931.information_element_len",
    "q931.information_transfer_capability",
    "q931.transfer_mode",
    "q931.information_transfer_rate",
    "q931.uil1",
    "q931.bearer_capability.user_rate",
    "q931.uil2",
    "q931.uil3",
    "q931.coding_standard",
    "q931.interpretation",
    "q931.presentation_method_protocol_profile",
    "q931.high_layer_characteristics",
};

// One line per frame, one cell per field; a field met more than once
// lists its values separated by commas.
std::vector<std::vector<std::string>> SplitLines(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    std::string cell;
    while (std::getline(in, cell, '\t')) cells.push_back(cell);
    cells.resize(std::size(kFields));
    rows.push_back(cells);
  }
  return rows;
}

std::string Hex(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::string HexOrEmpty(int value) { return value == kNone ? "" : Hex(value); }

std::string Joined(const std::vector<std::string>& values) {
  std::string all;
  for (const std::string& value : values) all += (all.empty() ? "" : ",") + value;
  return all;
}

// What tshark must show for frame `number`: the SETUP of `row` on a line of
// `variant`, as a user-side I frame (SAPI 0, TEI 64, C/R 0, user to network).
std::vector<std::string> ExpectedCells(size_t number, const Service& row, uint16_t variant) {
  const bool hasBc = row.itc != kNone, hasHlc = row.hlc != kNone;
  const int layer1 = row.layer1 != kG711OfLine ? row.layer1
                     : variant == kBearerVariantNational ? kG711MuLaw
                                                         : kG711ALaw;
  // One length per element, BC before HLC; a CIP gives no LLC. The lengths
  // follow from the octets the service needs: octets 3 and 4 always, then
  // one per layer protocol and one for the user rate.
  std::vector<std::string> lengths, coding;
  if (hasBc) {
    lengths.push_back(std::to_string(2 + (layer1 != kNone) + (row.userRate != kNone) + (row.layer2 != kNone) +
                                     (row.layer3 != kNone)));
    coding.push_back(Hex(0));  // ITU-T standardized coding
  }
  if (hasHlc) {
    lengths.push_back(std::to_string(2 + (row.hlcOctet5 != kNone)));
    coding.push_back(Hex(0));
  }
  char callRef[4];
  std::snprintf(callRef, sizeof callRef, "%02x", static_cast<unsigned>(number));
  return {
      std::to_string(number), "0", "64", "0", "0", Hex(0x08), callRef, Hex(0x05), Joined(lengths),
      HexOrEmpty(row.itc), hasBc ? Hex(row.mode) : "", hasBc ? Hex(row.rate) : "", HexOrEmpty(layer1),
      HexOrEmpty(row.userRate), HexOrEmpty(row.layer2), HexOrEmpty(row.layer3), Joined(coding),
      hasHlc ? Hex(0x04) : "",  // first (primary or only) characteristics of the call
      hasHlc ? Hex(0x01) : "",  // high layer protocol profile
      HexOrEmpty(row.hlc),
  };
}

struct Frame {
  const Service* row;
  uint16_t variant;
  Bytes hlc;  // as we built it
};

class CipTsharkTest : public testing_support::ContainerHeapTest {
 protected:
  // Every CIP on both bearer variants, one SETUP each, as one pcapng file.
  std::string WriteCapture(std::vector<Frame>* frames) {
    Bytes stream;
    for (const Service& row : kCapiServices) {
      for (uint16_t variant : {kBearerVariantEtsi, kBearerVariantNational}) {
        const uint8_t callRef = static_cast<uint8_t>(frames->size() + 1);
        ServiceRecord service;
        service.Init(2);
        EXPECT_EQ(service.SetCIP(variant, row.cip), 0) << row.cip;
        EXPECT_TRUE(service.llc.IsEmpty()) << row.cip;
        AppendTxRecord(&stream, IFrame(SetupMessage(callRef, service)), callRef);
        frames->push_back({&row, variant, Bytes(service.hlc.Data(), service.hlc.Data() + service.hlc.Length())});
        service.Free();
      }
    }
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(stream.data(), stream.size(), LapdRole::kUser, &pcap);
    EXPECT_TRUE(conversion.ok) << conversion.error;
    EXPECT_EQ(conversion.frames, frames->size());

    const char* tmp = std::getenv("MORVANE_TEST_TMP");
    const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "cip_tshark";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "cip.pcapng").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
    return path;
  }
};

TEST_F(CipTsharkTest, TsharkReadsTheCapiServiceOfEveryCip) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  std::vector<Frame> frames;
  const std::string path = WriteCapture(&frames);
  ASSERT_FALSE(HasFailure());

  std::string fieldArgs;
  for (const char* field : kFields) fieldArgs += std::string(" -e ") + field;
  const std::string complaintsPath = path + ".complaints";
  const std::string fieldsPath = path + ".fields";
  // Both readings at once: tshark takes a while to start.
  const int exitCode = RunShell("tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" +
                                complaintsPath + " 2>/dev/null & tshark -r " + path + " -T fields -E occurrence=a" +
                                fieldArgs + " >" + fieldsPath + " 2>/dev/null; s=$?; wait $! && exit $s");
  ASSERT_EQ(exitCode, 0) << "tshark failed on " << path;
  EXPECT_EQ(Slurp(complaintsPath), "") << path;

  const std::vector<std::vector<std::string>> decoded = SplitLines(Slurp(fieldsPath));
  ASSERT_EQ(decoded.size(), frames.size()) << path;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    SCOPED_TRACE("CIP " + std::to_string(frame.row->cip) + " (" + frame.row->name + "), bearer variant " +
                 std::to_string(frame.variant));
    const std::vector<std::string> expected = ExpectedCells(i + 1, *frame.row, frame.variant);
    for (size_t f = 0; f < std::size(kFields); ++f) EXPECT_EQ(decoded[i][f], expected[f]) << kFields[f];

    // tshark ends the HLC at octet 4, whose extension bit is set, so it
    // reads only the length of the octet CAPI puts behind it for video
    // telephony (checked above); its value comes from the element itself.
    if (frame.row->hlcOctet5 != kNone) {
      ASSERT_EQ(frame.hlc.size(), 3u);
      EXPECT_EQ(frame.hlc[2], frame.row->hlcOctet5);
    }
  }
}

}  // namespace
}  // namespace morvane
