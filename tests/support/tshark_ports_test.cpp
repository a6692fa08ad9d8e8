// ctest-labels: ci tshark voip
// The decode every tshark-checked UDP capture goes through: runs whose
// ports fell on ports tshark knows for other protocols (1745 MS Proxy,
// 33434 the traceroute range, 5060 SIP where the run sends RTP) read as
// what they carried, with nothing malformed and no warning; a datagram that
// is broken still shows as broken.
#include "tests/support/tshark_ports.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/udp_pcap.h"

namespace morvane::test_support {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> Sip() {
  const std::string text =
      "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  return {text.begin(), text.end()};
}
std::vector<uint8_t> Rtp() {
  std::vector<uint8_t> packet = Hex("80080001000000a000000001");
  packet.resize(packet.size() + 160, 0xd5);
  return packet;
}
// A sender report without reception blocks.
std::vector<uint8_t> Rtcp() { return Hex("80c8000600000001e1c3a0000000000000000a00000000010000002a"); }

struct Sent {
  uint16_t from;
  uint16_t to;
  std::vector<uint8_t> (*payload)();
  const char* protocol;  // the topmost protocol tshark must name
};
struct PortCase {
  const char* name;
  std::vector<Sent> sent;
  // What the run told: SIP ports, and a media range.
  std::vector<uint16_t> sipPorts;
  uint16_t mediaLow;
  uint16_t mediaHigh;
};

const PortCase kCases[] = {
    // A line's RTP base wrapped to 1744: its RTCP on 1745 to the far end's.
    {"rtcp from 1745", {{1745, 47987, Rtcp, "rtcp"}, {47987, 1745, Rtcp, "rtcp"}, {1744, 47986, Rtp, "rtp"}},
     {}, 1744, 1746},
    // The far end's port, not told, is 1745: our SIP port is told.
    {"sip to a peer on 1745", {{47986, 1745, Sip, "sip"}, {1745, 47986, Sip, "sip"}}, {47986}, 0, 0},
    // Media in the traceroute range, and both ends of a call on told ports.
    {"media on 33434", {{33434, 40000, Rtp, "rtp"}, {33435, 40001, Rtcp, "rtcp"}, {40000, 33434, Rtp, "rtp"}},
     {}, 33434, 33436},
    // RTP from 5060 of a run that carries no SIP there.
    {"rtp from 5060", {{5060, 20002, Rtp, "rtp"}, {5061, 20003, Rtcp, "rtcp"}}, {}, 20002, 20004},
    // Ports tshark takes for nothing: told or not, the same.
    {"sip between free ports", {{41000, 42000, Sip, "sip"}}, {41000}, 0, 0},
};

class TsharkPortsTest : public ::testing::TestWithParam<PortCase> {
 protected:
  void SetUp() override {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: scripts/setup installs it";
    ASSERT_TRUE(dir_.ok());
  }
  std::string Write(const std::vector<UdpDatagram>& wire) {
    const std::string pcap = dir_.File("run.pcap");
    EXPECT_TRUE(WriteUdpPcap(pcap, wire));
    return pcap;
  }
  static TsharkPorts Told(const PortCase& c) {
    TsharkPorts ports;
    for (uint16_t port : c.sipPorts) ports.Carry(port, "sip");
    if (c.mediaHigh) ports.CarryMedia(c.mediaLow, c.mediaHigh);
    return ports;
  }
  CaptureDir dir_;
};

TEST_P(TsharkPortsTest, EveryDatagramReadsAsWhatItCarries) {
  const PortCase& c = GetParam();
  std::vector<UdpDatagram> wire;
  for (const Sent& s : c.sent) wire.push_back({s.from, s.to, s.payload()});
  const std::string pcap = Write(wire);
  const auto rows = TsharkRows(pcap, {"frame.protocols", "_ws.malformed", "_ws.expert.severity"}, Told(c).Options(pcap));
  ASSERT_EQ(rows.size(), c.sent.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(c.sent[i].from) + " -> " + std::to_string(c.sent[i].to));
    const std::string& protocols = rows[i][0];
    EXPECT_EQ(protocols.substr(protocols.rfind(':') + 1), c.sent[i].protocol) << protocols;
    EXPECT_TRUE(rows[i][1].empty()) << "malformed";
    EXPECT_FALSE(HasWarning(rows[i][2])) << rows[i][2];
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, TsharkPortsTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Without the decode, tshark reads the port 1745 runs as MS Proxy: the
// cases above do meet the clash.
TEST_F(TsharkPortsTest, UntoldTsharkTakes1745ForMsProxy) {
  const std::string pcap = Write({{1745, 47987, Rtcp()}, {47986, 1745, Sip()}});
  for (const auto& row : TsharkRows(pcap, {"frame.protocols"})) EXPECT_EQ(row[0], "raw:ip:udp:msproxy");
}

// Told ports take nothing away from tshark's checks: a cut RTP header, a
// sender report shorter than its length says.
TEST_F(TsharkPortsTest, BrokenDatagramsOnToldPortsStillShow) {
  const std::string pcap = Write({{1744, 47986, Hex("8008")}, {1745, 47986, Hex("80c80006000000010000")}});
  const auto rows =
      TsharkRows(pcap, {"_ws.malformed", "_ws.expert.severity"}, TsharkPorts().CarryMedia(1744, 1745).Options(pcap));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_TRUE(!row[0].empty() || HasWarning(row[1])) << row[0] << " " << row[1];
}

}  // namespace
}  // namespace morvane::test_support
