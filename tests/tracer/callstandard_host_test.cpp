// ctest-labels: tracer tracer-decode host
// The decoders on a real call: the host in its own process, the
// loopbackcall program placing two DSS1 calls between the loopback
// adapter's lines with the trace on and keeping the whole trace stream.
// The stream is kept as build/tracer-decode/call.bin and its Standard text
// (tools/tracefmt) as call-standard.txt; line 0's D-channel frames also go
// to call.pcapng. The Standard lines of the frames must tell what the call
// did (TEI assignment, link set-up, SETUP with its numbers, the answers
// with the call reference's flag, the clearing with its cause), and they
// must agree frame by frame with tshark's LAPD and Q.931 dissectors. The
// allowed differences: the TEI reference number, which the Standard line
// shows with its first octet low; "TE" and "NT", which name the direction
// (sent, received), not the side.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "tests/support/host_process.h"
#include "tracer/traceformat.h"

namespace tracer {
namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

const std::string kOut = std::string(MORVANE_BINARY_DIR) + "/tracer-decode";
const std::string kDump = kOut + "/call.bin";
const std::string kText = kOut + "/call-standard.txt";
const std::string kCapture = kOut + "/call.pcapng";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// One D-channel record of line 0 and its Standard text without the time
// prefix.
struct Frame {
  bool sent;
  std::vector<uint8_t> octets;
  std::vector<std::string> lines;
};

// The call is placed once for the tests of this file.
class CallStandardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(kOut);
    for (const std::string& path : {kDump, kText, kCapture}) std::filesystem::remove(path);
    const std::string scratch = ScratchDir();
    HostProcess host(scratch);
    if (!host.WaitReady()) {
      problem_ = "the host did not start: " + host.Stderr();
      return;
    }
    const std::string said = scratch + "/loopbackcall.out";
    const int called = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " --capture " + kCapture + " --dump " + kDump + " --bytes 4096 >" + said + " 2>&1");
    if (called != 0) problem_ = "loopbackcall failed: " + Slurp(said);
    host.Stop();
    if (!problem_.empty()) return;
    const std::string complaints = scratch + "/tracefmt.err";
    if (RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/tracefmt --mode standard " + kDump + " >" + kText +
                 " 2>" + complaints) != 0)
      problem_ = "tracefmt failed: " + Slurp(complaints);
    complaints_ = Slurp(complaints);
    dump_ = Slurp(kDump);
  }

  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  // Line 0's D-channel records, found by the object id of the first
  // identity request sent (only the user side sends one).
  static std::vector<Frame> LineZeroFrames() {
    std::vector<Frame> frames;
    morvane::TraceRecordReader reader(dump_.data(), dump_.size());
    morvane::TraceRecordView record;
    uint32_t lineZero = 0;
    bool found = false;
    while (reader.Next(&record)) {
      uint32_t id;
      const uint8_t* body;
      size_t length;
      const uint16_t type = record.header.type;
      if ((type != morvane::TRACE_D_TX && type != morvane::TRACE_D_RX) ||
          !morvane::SplitObjectId(record, &id, &body, &length))
        continue;
      if (!found && type == morvane::TRACE_D_TX && length >= 7 && body[0] == 0xFC && body[6] == 0x01) {
        lineZero = id;
        found = true;
      }
      if (!found || id != lineZero) continue;
      const uint8_t* at = reinterpret_cast<const uint8_t*>(dump_.data()) + record.offset;
      std::string text = FormatTraceRecord(at, morvane::kTraceHeaderSize + record.header.length,
                                           DisplayMode::kStandard);
      text = text.substr(text.find(' ', text.find_first_not_of(' ')) + 1);  // the time prefix
      frames.push_back({type == morvane::TRACE_D_TX, std::vector<uint8_t>(body, body + length), Split(text, '\n')});
    }
    return frames;
  }

  static std::string problem_;
  static std::string complaints_;
  static std::string dump_;
};

std::string CallStandardTest::problem_;
std::string CallStandardTest::complaints_;
std::string CallStandardTest::dump_;

// Q.931 message types as the call uses them, in the Standard text's words.
const std::map<int, std::string> kMessageNames = {
    {0x05, "SETUP"}, {0x0D, "SETUP ACK"}, {0x01, "ALERT"},        {0x02, "CALL PROCEEDING"}, {0x07, "CONN"},
    {0x0F, "CONN ACK"}, {0x45, "DISC"}, {0x4D, "REL"}, {0x5A, "REL COMPLETE"}, {0x7B, "INFO"}, {0x7D, "STATUS"},
};

TEST_F(CallStandardTest, TheTextIsEveryRecordOfTheDump) {
  EXPECT_EQ(complaints_, "") << "no record cut off";
  std::string expected;
  morvane::TraceRecordReader reader(dump_.data(), dump_.size());
  morvane::TraceRecordView record;
  size_t records = 0;
  while (reader.Next(&record)) {
    expected += FormatTraceRecord(reinterpret_cast<const uint8_t*>(dump_.data()) + record.offset,
                                  morvane::kTraceHeaderSize + record.header.length, DisplayMode::kStandard) +
                "\n";
    ++records;
  }
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_GT(records, 100u);
  EXPECT_EQ(Slurp(kText), expected);
}

// What the two calls did, as line 0's frames tell it: TEI assignment, the
// link, then per call SETUP with the numbers, the network's answers with
// the call reference flag set, and the clearing with normal call clearing
// (the caller clears the first call, the callee the second).
TEST_F(CallStandardTest, LineZeroFramesTellWhatTheCallsDid) {
  const std::vector<Frame> frames = LineZeroFrames();
  ASSERT_GT(frames.size(), 20u);
  std::vector<std::string> seen;
  const std::regex layer3(R"(^ {16}DSS1 CR=([0-9A-F]{2})  (.+)$)");
  std::vector<std::string> callRefs;
  for (const Frame& f : frames) {
    ASSERT_FALSE(f.lines.empty());
    const std::string side = f.sent ? "TE " : "NT ";
    EXPECT_EQ(f.lines[0].rfind(side, 0), 0u) << f.lines[0];
    const std::string& head = f.lines[0];
    if (head.find("Identity request") != std::string::npos) seen.push_back(side + "Identity request");
    if (head.find("Identity assigned") != std::string::npos) seen.push_back(side + "Identity assigned");
    if (head.find("SABME") != std::string::npos) seen.push_back(side + "SABME");
    if (head.find("UA    ") != std::string::npos) seen.push_back(side + "UA");
    std::smatch m;
    if (f.lines.size() < 2 || !std::regex_match(f.lines[1], m, layer3)) continue;
    const int callRef = std::stoi(m[1], nullptr, 16);
    const std::string name = m[2];
    seen.push_back(side + name);
    // The call reference flag: set in what the network side sends.
    EXPECT_EQ((callRef & 0x80) != 0, !f.sent) << f.lines[1];
    if (name == "SETUP") {
      callRefs.push_back(m[1]);
      EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "                  Called party number   80 '20'"),
                f.lines.end());
      EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "                  Calling party number  00 80 '10'"),
                f.lines.end());
      EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "                  BC                    04028890"),
                f.lines.end());
    }
    if (name == "DISC") {
      ASSERT_GE(f.lines.size(), 3u);
      EXPECT_TRUE(std::regex_match(f.lines[2], std::regex(R"(^ {18}Cause {17}0802[0-9A-F]{2}90 \(Normal call clearing\)$)")))
          << f.lines[2];
    }
  }
  EXPECT_EQ(callRefs.size(), 2u);
  const std::vector<std::string> expected = {
      "TE Identity request", "NT Identity assigned", "TE SABME",   "NT UA",  "TE SETUP", "NT ALERT",
      "NT CONN",             "TE CONN ACK",          "TE DISC",    "NT REL", "TE REL COMPLETE",
      "TE SETUP",            "NT ALERT",             "NT CONN",    "TE CONN ACK", "NT DISC", "TE REL",
      "NT REL COMPLETE"};
  size_t next = 0;
  for (const std::string& kind : seen)
    if (next < expected.size() && kind == expected[next]) ++next;
  std::string all;
  for (const std::string& kind : seen) all += kind + ", ";
  EXPECT_EQ(next, expected.size()) << "missing " << (next < expected.size() ? expected[next] : "") << " in " << all;
}

// The CAPI side of the same calls in the same text.
TEST_F(CallStandardTest, CapiMessagesShowTheirParameters) {
  const std::string text = Slurp(kText);
  EXPECT_NE(text.find("v CONNECT_REQ\n                Controller                00000001\n"
                      "                CIP Value                  2 (unrestricted digital information)\n"
                      "                Called party number       80 '20'\n"
                      "                Calling party number      00 80 '10'\n"),
            std::string::npos);
  EXPECT_NE(text.find("^ CONNECT_IND\n"), std::string::npos);
  size_t reasons = 0;
  for (size_t at = 0; (at = text.find("^ DISCONNECT_IND\n", at)) != std::string::npos; ++at) {
    const size_t reason = text.find("Reason                    3490 (Normal call clearing)", at);
    EXPECT_NE(reason, std::string::npos);
    ++reasons;
  }
  EXPECT_EQ(reasons, 4u) << "both sides of both calls";
}

// Frame by frame against tshark's dissectors of the capture of the same
// frames.
TEST_F(CallStandardTest, FramesAgreeWithTshark) {
  if (RunShell("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string fields = ScratchDir() + "/fields";
  ASSERT_EQ(RunShell("tshark -r " + kCapture +
                     " -T fields -E separator='|' -E occurrence=f -e lapd.sapi -e lapd.tei -e lapd.control.ftype"
                     " -e lapd.control.s_ftype -e lapd.control.u_modifier_cmd -e lapd.control.u_modifier_resp"
                     " -e lapd.control.n_r -e lapd.control.n_s -e lapd.control.p -e lapd.control.f -e tei.msg"
                     " -e tei.reference -e tei.action -e q931.call_ref_len -e q931.call_ref_flag -e q931.call_ref"
                     " -e q931.message_type -e q931.cause_value -e q931.called_party_number.digits"
                     " -e q931.calling_party_number.digits >" +
                     fields + " 2>/dev/null"),
            0);
  const std::vector<std::string> rows = Split(Slurp(fields), '\n');
  const std::vector<Frame> frames = LineZeroFrames();
  ASSERT_EQ(rows.size(), frames.size());
  static const std::map<std::string, std::string> kUCommands = {{"0x1b", "SABME"}, {"0x10", "DISC "}, {"0x00", "UI   "}};
  static const std::map<std::string, std::string> kUResponses = {{"0x18", "UA   "}, {"0x03", "DM   "}, {"0x21", "FRMR "}};
  static const std::map<std::string, std::string> kSupervisory = {{"0x0000", "RR   "}, {"0x0004", "RNR  "}, {"0x0008", "REJ  "}};
  static const char* const kTeiMessages[] = {"", "Identity request", "Identity assigned", "Identity denied",
                                             "Identity check request", "Identity check response", "Identity remove",
                                             "Identity verify"};
  auto hex2 = [](long v) {
    char s[8];
    std::snprintf(s, sizeof s, "%02lX", v);
    return std::string(s);
  };
  size_t layer3 = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<std::string> c = Split(rows[i], '|');
    c.resize(20);
    const Frame& f = frames[i];
    const std::string& head = f.lines[0].substr(3);  // after "TE " or "NT "
    const std::string where = "frame " + std::to_string(i) + ": " + f.lines[0] + " / " + rows[i];
    const long tei = std::stol(c[1]);
    if (c[0] == "63") {
      const long message = std::stol(c[10]);
      ASSERT_TRUE(message >= 1 && message <= 7) << where;
      EXPECT_EQ(head.rfind(kTeiMessages[message], 0), 0u) << where;
      // The reference number's octets, the first low.
      const long reference = std::stol(c[11]);
      char ref[32];
      std::snprintf(ref, sizeof ref, "Ref=%04lX TEI=%02lX", (reference & 0xFF) << 8 | reference >> 8,
                    std::stol(c[12]) * 2 + 1);
      EXPECT_NE(head.find(ref), std::string::npos) << where;
      continue;
    }
    ASSERT_EQ(c[0], "0") << where;
    const std::string teiField = "TEI=" + hex2(tei * 2 + 1);
    if (c[2] == "0x0000") {
      EXPECT_EQ(head, "I     " + teiField + " N(R)=" + hex2(std::stol(c[6])) + " N(S)=" + hex2(std::stol(c[7])) +
                          " P=" + std::to_string(f.octets[3] & 1))
          << where;
    } else if (c[2] == "0x0001") {
      ASSERT_TRUE(kSupervisory.count(c[3])) << where;
      EXPECT_EQ(head, kSupervisory.at(c[3]) + " " + teiField + " N(R)=" + hex2(std::stol(c[6])) +
                          " P/F=" + std::to_string(f.octets[3] & 1))
          << where;
    } else {
      const bool command = !c[4].empty();
      const auto& names = command ? kUCommands : kUResponses;
      const std::string modifier = command ? c[4] : c[5];
      ASSERT_TRUE(names.count(modifier)) << where;
      const std::string bit = c[8].empty() ? c[9] : c[8];
      const std::string name = names.at(modifier);
      const std::string pf = name == "UI   " ? " P=" : (command ? " P=" : " F=");
      EXPECT_EQ(head, name + " " + teiField + pf + (bit == "1" || bit == "True" ? "1" : "0")) << where;
    }
    if (c[16].empty()) continue;
    ++layer3;
    ASSERT_GE(f.lines.size(), 2u) << where;
    // The call reference with its flag, and the message's name.
    ASSERT_EQ(c[13], "1") << where;
    const long callRef = std::stol(c[15], nullptr, 16) | ((c[14] == "1" || c[14] == "True") ? 0x80 : 0);
    const long type = std::stol(c[16], nullptr, 16);
    ASSERT_TRUE(kMessageNames.count(int(type))) << where;
    EXPECT_EQ(f.lines[1], "                DSS1 CR=" + hex2(callRef) + "  " + kMessageNames.at(int(type))) << where;
    auto lineWith = [&](const std::string& label) {
      for (const std::string& line : f.lines)
        if (line.rfind("                  " + label, 0) == 0) return line.substr(18 + 22);
      return std::string("(no " + label + ")");
    };
    if (!c[17].empty()) {
      EXPECT_EQ(std::stol(c[17]), 16) << where;
      const std::string cause = lineWith("Cause");
      EXPECT_NE(cause.find(" (Normal call clearing)"), std::string::npos) << where;
    }
    if (!c[18].empty()) {
      const std::string called = lineWith("Called party number");
      EXPECT_EQ(called.substr(called.find('\'')), "'" + c[18] + "'") << where;
    }
    if (!c[19].empty()) {
      const std::string calling = lineWith("Calling party number");
      EXPECT_EQ(calling.substr(calling.find('\'')), "'" + c[19] + "'") << where;
    }
  }
  EXPECT_GE(layer3, 14u);
}

}  // namespace
}  // namespace tracer
