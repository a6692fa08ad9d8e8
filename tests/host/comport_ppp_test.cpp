// ctest-labels: comport host
// PPP through the virtual COM ports of the host, both modems in PPP mode on
// HDLC (ATB4S15=1): what a dial-up client writes in asynchronous framing
// crosses the call as synchronous frames and reaches the far port framed
// again, with a fresh FCS-16. A small scripted peer at each port (RFC 1661
// and 1662) negotiates LCP and IPCP, echoes and terminates; what COM2
// received goes to build/comport/ppp-async.pcapng, one record per frame,
// which tshark decodes as raw asynchronous PPP and checks every FCS of.
// pppd at both ends, each in a network namespace of its own, runs where
// the kernel has PPP (a /dev/ppp); elsewhere that test says why it skips.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/host/comport_host.h"
#include "tests/support/udp_pcap.h"

namespace morvane::comporthost {
namespace {

using Frame = std::vector<uint8_t>;

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint16_t kLcp = 0xC021;
constexpr uint16_t kIpcp = 0x8021;
enum Code : uint8_t {
  kConfigureRequest = 1,
  kConfigureAck = 2,
  kTerminateRequest = 5,
  kTerminateAck = 6,
  kEchoRequest = 9,
  kEchoReply = 10,
};

// FCS-16 of RFC 1662 (polynomial 0x8408 reflected, initial 0xFFFF).
uint16_t Fcs16(uint16_t fcs, const uint8_t* p, size_t n) {
  while (n--) {
    fcs ^= *p++;
    for (int bit = 0; bit < 8; ++bit) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return fcs;
}
constexpr uint16_t kGoodFcs = 0xF0B8;

// A PPP packet in asynchronous HDLC-like framing: address, control,
// protocol, the packet, the FCS, every control character escaped.
std::string Framed(uint16_t protocol, uint8_t code, uint8_t id, const Frame& data) {
  Frame frame = {0xFF, 0x03, uint8_t(protocol >> 8), uint8_t(protocol), code, id, 0, uint8_t(4 + data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  const uint16_t fcs = uint16_t(~Fcs16(0xFFFF, frame.data(), frame.size()));
  frame.push_back(uint8_t(fcs));
  frame.push_back(uint8_t(fcs >> 8));
  std::string out(1, char(kFlag));
  for (uint8_t byte : frame) {
    if (byte < 0x20 || byte == kEscape || byte == kFlag) {
      out += char(kEscape);
      byte ^= 0x20;
    }
    out += char(byte);
  }
  return out + char(kFlag);
}

// The frames of an asynchronous byte stream, unescaped with their FCS.
// `records` gets each frame as it came, from its opening to its closing
// flag.
std::vector<Frame> Deframe(const std::string& stream, std::vector<std::string>* records = nullptr) {
  std::vector<Frame> frames;
  size_t open = stream.find(char(kFlag));
  while (open != std::string::npos) {
    const size_t close = stream.find(char(kFlag), open + 1);
    if (close == std::string::npos) break;
    if (close > open + 1) {
      Frame frame;
      bool escaped = false;
      for (size_t i = open + 1; i < close; ++i) {
        const uint8_t byte = uint8_t(stream[i]);
        if (byte == kEscape) {
          escaped = true;
          continue;
        }
        frame.push_back(escaped ? uint8_t(byte ^ 0x20) : byte);
        escaped = false;
      }
      frames.push_back(frame);
      if (records) records->push_back(stream.substr(open, close - open + 1));
    }
    open = close;
  }
  return frames;
}

// One end of the link: answers what the far end asks as RFC 1661 has it
// and notes what it was granted.
class ScriptedPeer {
 public:
  ScriptedPeer(Terminal& port, uint32_t magic, uint32_t address) : port_(port), magic_(magic), address_(address) {}

  void Request(uint16_t protocol) {
    const Frame option = protocol == kLcp ? Frame{5, 6, Byte(magic_, 3), Byte(magic_, 2), Byte(magic_, 1), Byte(magic_, 0)}
                                          : Frame{3, 6, Byte(address_, 3), Byte(address_, 2), Byte(address_, 1),
                                                  Byte(address_, 0)};
    port_.Type(Framed(protocol, kConfigureRequest, ++id_, option));
  }
  void Echo() { port_.Type(Framed(kLcp, kEchoRequest, ++id_, Magic())); }
  void Terminate() { port_.Type(Framed(kLcp, kTerminateRequest, ++id_, {})); }

  // Reads what came, checks every frame's FCS and answers.
  void Pump() {
    port_.ReadFor(5);
    const std::vector<Frame> frames = Deframe(port_.Seen().substr(0, port_.Seen().rfind(char(kFlag)) + 1));
    for (size_t i = handled_; i < frames.size(); ++i) Handle(frames[i]);
    handled_ = frames.size();
  }
  bool Granted(uint16_t protocol, uint8_t code) const { return got_.count({protocol, code}) != 0; }
  int BadFrames() const { return bad_; }
  // The far end's configuration option as acknowledged (address or magic).
  Frame Peer(uint16_t protocol) const {
    auto it = peerOption_.find(protocol);
    return it == peerOption_.end() ? Frame{} : it->second;
  }

 private:
  static uint8_t Byte(uint32_t v, int n) { return uint8_t(v >> (8 * n)); }
  Frame Magic() const { return {Byte(magic_, 3), Byte(magic_, 2), Byte(magic_, 1), Byte(magic_, 0)}; }

  void Handle(const Frame& frame) {
    if (frame.size() < 10 || Fcs16(0xFFFF, frame.data(), frame.size()) != kGoodFcs || frame[0] != 0xFF ||
        frame[1] != 0x03) {
      ++bad_;
      return;
    }
    const uint16_t protocol = uint16_t(frame[2] << 8 | frame[3]);
    const uint8_t code = frame[4], id = frame[5];
    const Frame data(frame.begin() + 8, frame.end() - 2);
    got_.insert({protocol, code});
    switch (code) {
      case kConfigureRequest:
        peerOption_[protocol] = data;
        port_.Type(Framed(protocol, kConfigureAck, id, data));
        break;
      case kEchoRequest:
        port_.Type(Framed(protocol, kEchoReply, id, Magic()));
        break;
      case kTerminateRequest:
        port_.Type(Framed(protocol, kTerminateAck, id, {}));
        break;
      default:
        break;
    }
  }

  Terminal& port_;
  uint32_t magic_;
  uint32_t address_;
  uint8_t id_ = 0;
  size_t handled_ = 0;
  int bad_ = 0;
  std::set<std::pair<uint16_t, uint8_t>> got_;
  std::map<uint16_t, Frame> peerOption_;
};

// A pcapng file of link type USER0 (147), one enhanced packet block per
// record.
void WritePcapng(const std::string& path, const std::vector<std::string>& records) {
  std::string out;
  const auto u16 = [&](uint32_t v) { out += char(v); out += char(v >> 8); };
  const auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u32(0x0A0D0D0A); u32(28); u32(0x1A2B3C4D); u16(1); u16(0); u32(0xFFFFFFFF); u32(0xFFFFFFFF); u32(28);
  u32(1); u32(20); u16(147); u16(0); u32(0); u32(20);
  uint32_t us = 0;
  for (const std::string& record : records) {
    const uint32_t padded = (uint32_t(record.size()) + 3) & ~3u;
    const uint32_t total = 32 + padded;
    u32(6); u32(total); u32(0); u32(0); u32(us += 1000);
    u32(uint32_t(record.size())); u32(uint32_t(record.size()));
    out += record;
    out.append(padded - record.size(), '\0');
    u32(total);
  }
  std::ofstream(path, std::ios::binary) << out;
}

TEST_F(ComPortHostTest, ScriptedLcpAndIpcpNegotiateAcrossACallAndTsharkFindsEveryFcsGood) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2, "B4S15=1"));
  ScriptedPeer caller(com1, 0x11223344, 0x0A4D0001), callee(com2, 0x7E7D2000, 0x0A4D0002);
  const auto pumpUntil = [&](const std::function<bool()>& done) {
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < giveUp) {
      caller.Pump();
      callee.Pump();
    }
    return done();
  };
  // Both ends ask at once, as pppd does.
  for (uint16_t protocol : {kLcp, kIpcp}) {
    caller.Request(protocol);
    callee.Request(protocol);
    ASSERT_TRUE(pumpUntil([&] {
      return caller.Granted(protocol, kConfigureAck) && callee.Granted(protocol, kConfigureAck);
    })) << std::hex << protocol << "\nCOM1 got " << com1.Seen().size() << " bytes, COM2 " << com2.Seen().size();
  }
  EXPECT_EQ(caller.Peer(kIpcp), (Frame{3, 6, 10, 77, 0, 2}));
  EXPECT_EQ(callee.Peer(kIpcp), (Frame{3, 6, 10, 77, 0, 1}));
  EXPECT_EQ(callee.Peer(kLcp), (Frame{5, 6, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(caller.Peer(kLcp), (Frame{5, 6, 0x7E, 0x7D, 0x20, 0x00})) << "flag, escape and NUL bytes cross";
  caller.Echo();
  ASSERT_TRUE(pumpUntil([&] { return caller.Granted(kLcp, kEchoReply); }));
  caller.Terminate();
  ASSERT_TRUE(pumpUntil([&] { return caller.Granted(kLcp, kTerminateAck); }));
  EXPECT_EQ(caller.BadFrames(), 0);
  EXPECT_EQ(callee.BadFrames(), 0);

  // Every frame COM2 received, as it came, for tshark.
  std::vector<std::string> records;
  Deframe(com2.Seen(), &records);
  EXPECT_EQ(records.size(), 6u) << "LCP, IPCP: request and ack each; echo request; terminate request";
  const fs::path dir = fs::path(MORVANE_BINARY_DIR) / "comport";
  fs::create_directories(dir);
  const std::string pcap = (dir / "ppp-async.pcapng").string();
  WritePcapng(pcap, records);
  if (!test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed: the capture is not checked";
  const auto rows = test_support::TsharkRows(
      pcap, {"ppp.protocol", "ppp.fcs.status", "_ws.expert.severity"},
      "-o ppp.fcs_type:16-Bit -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"ppp_raw_hdlc\",\"0\",\"\",\"0\",\"\"'");
  ASSERT_EQ(rows.size(), records.size());
  std::multiset<std::string> protocols;
  for (const auto& row : rows) {
    protocols.insert(row[0]);
    EXPECT_EQ(row[1], "1") << "FCS good";
    EXPECT_FALSE(test_support::HasWarning(row[2])) << row[2];
  }
  EXPECT_EQ(protocols.count("0xc021"), 4u);
  EXPECT_EQ(protocols.count("0x8021"), 2u);
}


// pppd at both ends, each in a network namespace of its own with an
// address private to it; 20 pings cross the call without loss. The
// kernel must have PPP (a /dev/ppp) and the test must be root.
TEST_F(ComPortHostTest, PppdAtBothEndsInTheirOwnNamespacesPingWithoutLoss) {
  if (access("/dev/ppp", R_OK | W_OK) != 0)
    GTEST_SKIP() << "this kernel has no PPP (no /dev/ppp), so pppd cannot run; the scripted LCP/IPCP exchange "
                    "(ScriptedLcpAndIpcp...) checks PPP across the ports instead";
  if (geteuid() != 0 || !HaveProgram("pppd") || !HaveProgram("ip") || !HaveProgram("chat"))
    GTEST_SKIP() << "pppd in network namespaces needs root, pppd, chat and ip (scripts/setup installs them)";
  const std::string tag = std::to_string(getpid());
  const std::string callerNs = "mv-com1-" + tag, calleeNs = "mv-com2-" + tag;
  ASSERT_EQ(RunShell("ip netns add " + callerNs + " && ip netns add " + calleeNs).exitCode, 0);
  const fs::path dir = fs::path(scratch_) / "pppd";
  fs::create_directories(dir);
  // pppd in the background, its pid back; it goes with the namespace.
  const auto pppd = [&](const std::string& ns, const std::string& port, const std::string& addresses,
                        const std::string& chat) {
    const ProgramRun run = RunShell("ip netns exec " + ns + " pppd " + Quoted(port) + " 9600 local noauth nodetach " +
                                    "nocrtscts nodefaultroute noipv6 " + addresses + " connect \"" + chat + "\"" +
                                    " < /dev/null > " + Quoted((dir / (ns + ".log")).string()) + " 2>&1 & echo $!");
    return pid_t(std::atoi(run.output.c_str()));
  };
  const pid_t callee = pppd(calleeNs, Port(2), "10.77.0.2:10.77.0.1",
                            "chat -t 30 '' ATB4S15=1E0S34=2S0=1 OK '\\c' CONNECT '\\c'");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const pid_t caller = pppd(callerNs, Port(1), "10.77.0.1:10.77.0.2",
                            "chat -t 30 ABORT BUSY ABORT 'NO CARRIER' '' ATB4S15=1E0S34=1 OK ATD1234 CONNECT '\\c'");
  const auto giveUp = Clock::now() + std::chrono::seconds(40);
  bool up = false;
  while (!up && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    up = RunShell("ip netns exec " + callerNs + " ip -4 addr show | grep -q 'inet 10.77.0.1'").exitCode == 0;
  }
  const ProgramRun ping =
      up ? RunShell("ip netns exec " + callerNs + " ping -c 20 -i 0.2 -W 2 10.77.0.2") : ProgramRun{};
  for (pid_t pid : {caller, callee})
    if (pid > 0) kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  RunShell("ip netns del " + callerNs + "; ip netns del " + calleeNs);
  ASSERT_TRUE(up) << "the link did not come up; see " << dir;
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
}

}  // namespace
}  // namespace morvane::comporthost
