// ctest-labels: tracer-decode tracer
// Our BER tree (AsnDump's lines) against an independent BER reader,
// `openssl asn1parse -inform DER`: for every element the same nesting
// depth, header length, contents length, form, class and tag number, and
// for every INTEGER the same value. The inputs are the ROSE components of
// Facility elements that the driver's supplementary-service codec builds,
// and hand-built ones with long-form lengths, tags of several octets,
// application and private classes and negative integers.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/orlune/container_heap.h"
#include "tests/support/host_process.h"
#include "tests/tracer/bits_lines.h"
#include "tracer/rosebits.h"

namespace {

using tracer_test::BitLine;
using tracer_test::Capture;
using tracer_test::ParseBitLines;
using Bytes = std::vector<uint8_t>;

struct Element {
  int depth, headerLength, length;
  bool constructed;
  int tagClass;
  long number;
  std::string integer;  // the value of an INTEGER, else empty

  bool operator==(const Element&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Element& e) {
  return out << "{d=" << e.depth << " hl=" << e.headerLength << " l=" << e.length
             << (e.constructed ? " cons" : " prim") << " class " << e.tagClass << " tag " << e.number
             << (e.integer.empty() ? "" : " value " + e.integer) << "}";
}

int Hex(const std::string& octet) { return int(std::stoul(octet, nullptr, 16)); }

// The elements of our lines: a "Class: " line opens one; the bare lines
// after the tag line are its further tag octets, those after the length
// line its further length octets and then (primitive) its contents.
std::vector<Element> OurTree(const Bytes& ber) {
  const std::string text = Capture([&](tracer::TextSink& sink) { tracer::AsnDump(sink, ber.data(), ber.data() + ber.size()); });
  std::vector<Element> tree;
  const std::vector<BitLine> lines = ParseBitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.rfind("Class: ", 0) != 0) continue;
    Element e{lines[i].indent / 3, 0, 0, false, 0, 0, ""};
    e.tagClass = std::stoi(lines[i].text.substr(7));
    e.constructed = lines[i + 1].text.rfind("Form : 1", 0) == 0;
    const std::string tag = lines[i + 2].text.substr(7);
    const bool high = tag[0] == '[';
    e.number = high ? std::stol(tag.substr(1)) : (std::stol(tag) & 0x1F);
    size_t j = i + 3;
    while (lines[j].text.empty()) ++j;  // further tag octets
    const int tagOctets = int(j - (i + 2));
    const int first = Hex(lines[j].octet);
    const int lengthOctets = first & 0x80 ? 1 + (first & 0x7F) : 1;
    e.headerLength = tagOctets + lengthOctets;
    e.length = std::stoi(lines[j].text.substr(8));
    if (e.tagClass == 0 && e.number == 2 && !e.constructed) {
      Bytes contents;
      for (size_t k = j + size_t(lengthOctets); k < j + size_t(lengthOctets) + size_t(e.length); ++k)
        contents.push_back(uint8_t(Hex(lines[k].octet)));
      e.integer = std::to_string(tracer::AsnInteger(contents.data(), contents.size()));
    }
    tree.push_back(e);
  }
  return tree;
}

// openssl's lines: "off:d=N  hl=H l=  L prim: NAME :value".
std::vector<Element> OpensslTree(const Bytes& ber, const std::string& scratch) {
  const std::string in = scratch + "/ber.der", out = scratch + "/ber.txt";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(ber.data()), std::streamsize(ber.size()));
  const int status = std::system(("openssl asn1parse -inform DER -i -in " + in + " >" + out + " 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  static const std::map<std::string, long> kUniversal = {
      {"BOOLEAN", 1}, {"INTEGER", 2},  {"BIT STRING", 3}, {"OCTET STRING", 4}, {"NULL", 5},          {"OBJECT", 6},
      {"ENUMERATED", 10}, {"UTF8STRING", 12}, {"SEQUENCE", 16}, {"SET", 17}, {"NUMERICSTRING", 18},
      {"PRINTABLESTRING", 19}, {"T61STRING", 20}, {"IA5STRING", 22}, {"GENERALSTRING", 27}};
  static const std::regex line(R"(^\s*\d+:d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*([^:]*?)\s*(:(.*))?$)");
  static const std::regex tagged(R"((cont|appl|priv) \[ (\d+) \])");
  std::vector<Element> tree;
  std::ifstream text(out);
  for (std::string row; std::getline(text, row);) {
    std::smatch m;
    if (!std::regex_match(row, m, line)) {
      ADD_FAILURE() << "openssl: " << row;
      continue;
    }
    Element e{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4] == "cons", 0, 0, ""};
    // Octets that are no text come as "[HEX DUMP]" behind the name.
    const std::string name = std::regex_replace(std::string(m[5]), std::regex(R"(\s*\[HEX DUMP\]$)"), "");
    std::smatch t;
    if (std::regex_match(name, t, tagged)) {
      e.tagClass = t[1] == "cont" ? 2 : t[1] == "appl" ? 1 : 3;
      e.number = std::stol(t[2]);
    } else {
      const auto it = kUniversal.find(name);
      EXPECT_NE(it, kUniversal.end()) << name;
      e.number = it == kUniversal.end() ? -1 : it->second;
    }
    if (name == "INTEGER" && m[7].matched) {
      std::string value = m[7];
      const bool negative = !value.empty() && value[0] == '-';
      const long long magnitude = std::stoll(negative ? value.substr(1) : value, nullptr, 16);
      e.integer = std::to_string(negative ? -magnitude : magnitude);
    }
    tree.push_back(e);
  }
  return tree;
}

// The components of a built Facility element: a struct of the whole
// element (identifier 0x1C, length, protocol profile, components).
Bytes Components(const uint8_t* built) {
  EXPECT_NE(built, nullptr);
  if (!built || built[0] < 3) return {};
  return Bytes(built + 4, built + 1 + built[0]);
}

morvane::XString X(const Bytes& b) { return morvane::XString::FromBytes(b.data(), b.size()); }
morvane::XString X(const char* s) { return morvane::XString::FromBytes(s, std::strlen(s)); }

using BerOpensslTest = morvane::testing_support::ContainerHeapTest;

TEST_F(BerOpensslTest, OurTreeIsOpensslsTree) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  using namespace morvane;
  std::vector<Bytes> inputs = {
      {0xA1, 0x0C, 0x02, 0x01, 0x05, 0x02, 0x01, 0x09, 0x30, 0x04, 0x80, 0x02, 0x12, 0x34},
      {0x02, 0x01, 0xFF, 0x02, 0x02, 0x00, 0x80, 0x02, 0x02, 0xFF, 0x7F, 0x02, 0x01, 0x80},
      {0x30, 0x81, 0x06, 0x02, 0x01, 0x07, 0x04, 0x01, 0x41},
      {0x30, 0x82, 0x00, 0x03, 0x02, 0x01, 0x07},
      {0x9F, 0x81, 0x00, 0x01, 0xAB, 0x7F, 0x21, 0x03, 0x02, 0x01, 0x01},
      {0x61, 0x03, 0x02, 0x01, 0x80, 0xC1, 0x00, 0x0A, 0x01, 0x02, 0x05, 0x00, 0x01, 0x01, 0xFF},
      {0xA4, 0x06, 0x02, 0x01, 0x06, 0x80, 0x01, 0x01, 0xA3, 0x06, 0x02, 0x01, 0x04, 0x02, 0x01, 0x22},
  };
  Bytes long_content(200, 0x41);
  Bytes big = {0x04, 0x81, 200};
  big.insert(big.end(), long_content.begin(), long_content.end());
  inputs.push_back(big);

  const XString number = X(Bytes{1, 0x21, 0x80, '1', '2', '3', '4'});
  const XString sub = X(Bytes{0xA0, 0x11, 0x22});
  const XString bc = X(Bytes{0x80, 0x90, 0xA3});
  const XString empty;
  DiversionArgs cf;
  cf.forwardedToNumber = number;
  cf.servedUserNumber = X(Bytes{1, 0x21, 0x80, '5', '6', '7'});
  const CcbsCallDetails calls[] = {{number, sub, bc, empty, empty, 5, empty}};
  const DiversionEntry entries[] = {{0, 1, number, number, empty}};
  inputs.push_back(Components(EncodeDiversionInvoke(kOpActivationDiversion, cf)));
  inputs.push_back(Components(EncodeInterrogationDiversionResult(3, 0, entries)));
  inputs.push_back(Components(EncodeInvokeNoArgument(kOpInterrogateServedUserNumbers)));
  inputs.push_back(Components(EncodeResultOrErrorFor(kOpActivationDiversion, 5, 0x0C)));
  inputs.push_back(Components(EncodeCcbsErase(0, 3, number, sub, bc, empty, empty, 1)));
  inputs.push_back(Components(EncodeCcbsInterrogateResult(8, 0, 0, calls)));
  inputs.push_back(Components(EncodeAocDCurrency(2, 150, X("EUR"))));
  inputs.push_back(Components(EncodeAocEUnits(5)));
  inputs.push_back(Components(EncodeConferenceSplit(1, 2)));

  const std::string scratch = morvane::testing_support::ScratchDir();
  size_t elements = 0;
  for (const Bytes& ber : inputs) {
    ASSERT_FALSE(ber.empty());
    const std::vector<Element> ours = OurTree(ber), theirs = OpensslTree(ber, scratch);
    EXPECT_EQ(ours, theirs) << "input of " << ber.size() << " octets";
    elements += ours.size();
  }
  EXPECT_GT(elements, 80u);
}

}  // namespace
