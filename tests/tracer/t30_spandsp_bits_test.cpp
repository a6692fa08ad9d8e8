// ctest-labels: tracer-decode tracer
// Our T.30 bit lines against spandsp's T.30 logging, an independent decoder
// used here as an oracle only: t30_frametype names every FCF value, and
// t30_decode_dis_dtc_dcs logs one line per field of DIS, DTC and DCS frames
// ("bits= label: value", bit 8 first, as our lines show them). For all 256
// FCF values our row must name the same frame, and for many bit patterns
// every field spandsp shows must be one of our lines with the same bits and
// the same meaning.
//
// Allowed differences: FCF values our table leaves "unknown" that spandsp
// names from later T.30 editions and annexes (NULL, FCD, RK, TK, DER, PID,
// RCP, DEC, DNK, DES); FCF 0xE1, which our table names CSA after its
// source and spandsp CIA; the wording of labels (the map below); bits
// spandsp calls reserved (our lines name them "Reserved", "Set to '0'" or,
// for DIS bit 25, "2400 bit/s handshaking"); octets after 3d, which our
// programs show as unknown.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <cstdint>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tracer/bits_lines.h"
#include "tracer/t30bits.h"

namespace {

using tracer_test::BitLine;
using tracer_test::Capture;
using tracer_test::ParseBitLines;
using Bytes = std::vector<uint8_t>;

std::string g_log;
void Collect(int, const char* text) { g_log += text; }

struct Spandsp {
  Spandsp() {
    state = t30_init(nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    logging_state_t* logging = t30_get_logging_state(state);
    span_log_set_level(logging, SPAN_LOG_FLOW);
    span_log_set_message_handler(logging, Collect);
  }
  ~Spandsp() { t30_free(state); }
  std::string Decode(const Bytes& frame) {
    g_log.clear();
    t30_decode_dis_dtc_dcs(state, frame.data(), int(frame.size()));
    return g_log;
  }
  t30_state_t* state;
};

// Our abbreviation of an FCF: the text in the row name's last parentheses.
std::string OurAbbreviation(uint8_t fcf) {
  const std::string name = tracer::ValueName(tracer::FaxControlFields(), fcf);
  const size_t open = name.rfind('(');
  return open == std::string::npos ? name : name.substr(open + 1, name.size() - open - 2);
}

TEST(T30SpandspBitsTest, EveryFcfValueNamesTheSameFrame) {
  const std::set<uint8_t> laterCodes = {0x00, 0x06, 0x4A, 0x4B, 0x53, 0x6C, 0x6D, 0x86, 0x93, 0x9A, 0x9B, 0xA0};
  int named = 0;
  for (int value = 0; value < 256; ++value) {
    const uint8_t fcf = uint8_t(value);
    const std::string theirs = t30_frametype(fcf), ours = OurAbbreviation(fcf);
    if (laterCodes.count(fcf)) {
      EXPECT_EQ(ours, "unknown") << std::hex << value;
    } else if (fcf == 0xE1) {
      EXPECT_EQ(ours, "CSA");
      EXPECT_EQ(theirs, "CIA");
    } else if (theirs == "???") {
      EXPECT_EQ(ours, "unknown") << std::hex << value;
    } else {
      EXPECT_EQ(ours, theirs) << std::hex << value;
      ++named;
    }
  }
  EXPECT_GT(named, 80);
}

// spandsp's labels in our words. The settings of DCS use some labels of
// their own; "" marks a label our lines give no value.
const std::map<std::string, std::string> kLabels = {
    {"Store and forward Internet fax (T.37)", "Store and forward fax-Simple Mode (ITU-T Rec. T.37)"},
    {"Real-time Internet fax (T.38)", "Real-time Internet fax (ITU-T Rec. T.38)"},
    {"3G mobile network", "3rd Generation Mobile Network"},
    {"V.8 capabilities", "V.8 capabilities"},
    {"Preferred octets", "Octet preference"},
    {"Ready to transmit a fax document (polling)", "Ready to transmit a facsimile document (polling)"},
    {"Can receive fax", "Receiver fax operation"},
    {"Receive fax", "Receiver fax operation"},
    {"Supported data signalling rates", "Data signalling rate(s)"},
    {"Selected data signalling rate", "Data signalling rate"},
    {"R8x7.7lines/mm and/or 200x200pels/25.4mm", "R8 x 7.7 lines/mm and/or 200 x 200 pels/25.4mm"},
    {"2-D coding", "Two-dimensional coding"},
    {"Receiver's minimum scan line time", "Minimum scan line time capability"},
    {"Minimum scan line time", "Minimum scan line time"},
    {"Extension indicator", "Extension bit"},
    {"Compressed/uncompressed mode", "Uncompressed mode"},
    {"Error correction mode (ECM)", "Error correction mode"},
    {"Frame size", "Frame size"},
    {"\"Field not valid\" supported", "Field not valid capability"},
    {"Multiple selective polling", "Multiple selective polling capability"},
    {"Polled sub-address", "Polled subaddress"},
    {"T.43 coding", "T.43 coding"},
    {"Plane interleave", "Plane interleave"},
    {"Voice coding with 32kbit/s ADPCM (Rec. G.726)", "Voice coding with 32 k ADPCM (ITU-T Rec. G.726)"},
    {"R8x15.4lines/mm", "R8 x 15.4 lines/mm"},
    {"300x300pels/25.4mm", "300 x 300 pels/25.4 mm"},
    {"R16x15.4lines/mm and/or 400x400pels/25.4mm", "R16 x 15.4 lines/mm and/or 400 x 400 pels/25.4 mm"},
    {"Inch-based resolution preferred", "Inch-based resolution"},
    {"Metric-based resolution preferred", "Metric-based resolution"},
    {"Minimum scan line time for higher resolutions", "Minimum scan line time capability for higher resolutions"},
    {"Selective polling", "Selective polling"},
    {"Password", "Password"},
    {"Ready to transmit a data file (polling)", "Ready to transmit a data file (polling)"},
    {"Binary file transfer (BFT)", "Binary File Transfer (BFT)"},
    {"Document transfer mode (DTM)", "Document Transfer Mode (DTM)"},
    {"Electronic data interchange (EDI)", "Electronic Data Interchange (EDI)"},
    {"Resolution type selection", "Resolution-type selection"},
    {"Sender identification transmission", "Sender identification transmission"},
    {"Reserved for the use of extended voice coding set", ""},
};

std::string Label(const std::string& spandsp, bool settings) {
  if (spandsp == "Sub-addressing") return settings ? "Subaddress transmission" : "Subaddressing capability";
  if (spandsp == "T.6 coding") return settings ? "T.6 coding" : "T.6 coding capability";
  if (spandsp == "Recording width") return settings ? "Recording width" : "Recording width capabilities";
  if (spandsp == "Recording length") return settings ? "Recording length" : "Recording length capabilities";
  const auto it = kLabels.find(spandsp);
  return it == kLabels.end() ? "?" + spandsp : it->second;
}

// 1 or 0 for a value that says a bit is set or not, else -1.
int Binary(const std::string& value) {
  static const std::map<std::string, int> kWords = {
      {"Set", 1},        {"Not set", 0},      {"Uncompressed", 1},   {"Compressed", 0},     {"ECM", 1},
      {"Non-ECM", 0},    {"supported", 1},    {"not supported", 0},  {"true", 1},           {"false", 0},
      {"with extension", 1}, {"no extension", 0}};
  const auto it = kWords.find(value);
  return it == kWords.end() ? -1 : it->second;
}

std::multiset<std::string> Numbers(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\+- 1%)"), "");
  std::multiset<std::string> numbers;
  static const std::regex number(R"(\d+(\.\d+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    numbers.insert(it->str());
  return numbers;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SameMeaning(const std::string& ours, const std::string& theirs) {
  // Code points without a meaning: spandsp says "Not used" or "Reserved".
  static const std::set<std::string> kNone = {"reserved", "not used", "invalid"};
  if (kNone.count(Lower(ours)) && kNone.count(Lower(theirs))) return true;
  if (Binary(ours) >= 0 || Binary(theirs) >= 0) return Binary(ours) == Binary(theirs);
  const auto a = Numbers(ours), b = Numbers(theirs);
  if (!a.empty() || !b.empty()) return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
  const std::string x = Lower(ours), y = Lower(theirs);
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

struct Field {
  std::string bits, value;
};

// Compares one frame; returns the number of fields compared.
int Compare(Spandsp& spandsp, const Bytes& frame) {
  const bool settings = (frame[2] & 0xFE) == 0x82;
  const std::string text = Capture([&](tracer::TextSink& sink) { tracer::DecodeT30Frame(sink, frame.data(), frame.size()); });
  std::map<std::string, std::vector<Field>> ours;
  for (const BitLine& line : ParseBitLines(text)) {
    const size_t colon = line.text.find(": ");
    if (colon != std::string::npos) ours[line.text.substr(0, colon)].push_back({line.bits, line.text.substr(colon + 2)});
  }
  std::map<std::string, size_t> used;
  std::istringstream log(spandsp.Decode(frame));
  static const std::regex row(R"(^\s+([.01]{4} [.01]{4})= ([^:]+): (.*)$)");
  int compared = 0, extensions = 0;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string label = m[2];
    if (extensions >= 5) break;  // octets after 3d
    if (label == "Extension indicator") ++extensions;
    if (label.rfind("Unexpected state for reserved bit", 0) == 0) continue;
    const std::string mine = Label(label, settings);
    if (mine.empty()) continue;
    std::string bits = m[1].str();
    bits.erase(4, 1);
    for (char& c : bits)
      if (c == '.') c = '-';
    const auto& fields = ours[mine];
    const size_t index = used[mine]++;
    if (index >= fields.size()) {
      ADD_FAILURE() << "we show no \"" << mine << "\" for spandsp's " << line << "\n" << text;
      continue;
    }
    EXPECT_EQ(fields[index].bits, bits) << mine << " for spandsp's " << line << "\n" << text;
    EXPECT_TRUE(SameMeaning(fields[index].value, m[3])) << mine << ": " << fields[index].value << " for spandsp's "
                                                        << line << "\n" << text;
    ++compared;
  }
  return compared;
}

TEST(T30SpandspBitsTest, CapabilitiesAndSettingsAgreeFieldByField) {
  Spandsp spandsp;
  std::mt19937 random(45);
  int compared = 0;
  for (uint8_t fcf : {uint8_t(0x80), uint8_t(0x81), uint8_t(0x82), uint8_t(0x83)}) {
    // All zero, all one and a set of random patterns; the extension bits
    // random too, so the frames end at every octet from 3 to 3d.
    std::vector<Bytes> fields = {Bytes(7, 0x00), Bytes(7, 0xFF), {0x00, 0xEE, 0xF8, 0x84, 0x01}};
    for (int i = 0; i < 150; ++i) {
      Bytes field(3 + random() % 5);
      for (uint8_t& octet : field) octet = uint8_t(random());
      fields.push_back(field);
    }
    for (Bytes& field : fields) {
      // spandsp reads at most what the extension bits promise: give it the
      // octets to the last one they announce.
      size_t n = 3;
      while (n < field.size() && (field[n - 1] & 0x80)) ++n;
      field.resize(n);
      field.back() &= 0x7F;
      Bytes frame = {0xFF, 0x13, fcf};
      frame.insert(frame.end(), field.begin(), field.end());
      compared += Compare(spandsp, frame);
    }
  }
  EXPECT_GT(compared, 5000);
}

}  // namespace
