// ctest-labels: sipparse voip
// What the stack writes is SIP to an independent decoder: every message the
// message tests build (the fixtures of real peers written back in full and
// compact form, responses made from requests, strict routing, Contact star,
// Replaces and Digest lines, the full INVITE of the send buffer) goes as a
// UDP datagram on loopback into a pcapng file, and tshark must decode each
// frame as SIP with no malformed packet and no expert entry of warning or
// above, and it must read the Call-ID, CSeq number and Content-Length the
// message holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_fixtures.h"
#include "tests/sip/sip_message_env.h"

namespace morvane {
namespace {

using sip_test::Fixtures;
using sip_test::S;

// ---- pcapng of raw IPv4 datagrams ----

void Put16(std::string* out, uint16_t v) { out->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
void PutBig16(std::string* out, uint16_t v) {
  out->push_back(char(v >> 8));
  out->push_back(char(v));
}

void Block(std::string* file, uint32_t type, const std::string& body) {
  std::string padded = body;
  padded.resize((padded.size() + 3) & ~size_t(3), '\0');
  const uint32_t total = uint32_t(12 + padded.size());
  Put32(file, type);
  Put32(file, total);
  file->append(padded);
  Put32(file, total);
}

std::string UdpOnLoopback(const std::string& payload) {
  std::string ip;
  const uint16_t total = uint16_t(20 + 8 + payload.size());
  ip += char(0x45);
  ip += char(0);
  PutBig16(&ip, total);
  PutBig16(&ip, 0);
  PutBig16(&ip, 0x4000);  // don't fragment
  ip += char(64);
  ip += char(17);
  PutBig16(&ip, 0);  // checksum, filled below
  for (int i = 0; i < 2; ++i) ip += std::string("\x7f\x00\x00\x01", 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = char(~sum >> 8);
  ip[11] = char(~sum);
  PutBig16(&ip, 5060);
  PutBig16(&ip, 5060);
  PutBig16(&ip, uint16_t(8 + payload.size()));
  PutBig16(&ip, 0);  // no UDP checksum
  return ip + payload;
}

std::string Pcapng(const std::vector<std::string>& datagrams) {
  std::string file, body;
  Put32(&body, 0x1A2B3C4D);
  Put16(&body, 1);
  Put16(&body, 0);
  Put32(&body, 0xFFFFFFFF);
  Put32(&body, 0xFFFFFFFF);
  Block(&file, 0x0A0D0D0A, body);
  body.clear();
  Put16(&body, 101);  // raw IP
  Put16(&body, 0);
  Put32(&body, 65535);
  Block(&file, 1, body);
  uint32_t usec = 0;
  for (const std::string& datagram : datagrams) {
    const std::string packet = UdpOnLoopback(datagram);
    body.clear();
    Put32(&body, 0);
    Put32(&body, 0);
    Put32(&body, usec += 1000);
    Put32(&body, uint32_t(packet.size()));
    Put32(&body, uint32_t(packet.size()));
    body += packet;
    Block(&file, 6, body);
  }
  return file;
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

class MessageTsharkTest : public sip_test::MessageTest {
 protected:
  void Add(const std::string& name, const sip_Message* m, bool compact = false) {
    const std::string text = Build(m, kSipSendBufferSize, compact);
    ASSERT_NE(text, "<none>") << name;
    names_.push_back(name);
    texts_.push_back(text);
    // What tshark must read back from the text.
    expected_.push_back(sip_test::Str(m->callId) + "|" + std::to_string(m->cseq.number) + "|" +
                        std::to_string(m->body.length));
  }
  std::vector<std::string> names_, texts_, expected_;
};

TEST_F(MessageTsharkTest, EveryBuiltMessageDecodesCleanly) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  for (const auto& fixture : Fixtures()) {
    sip_Message* m = Parsed(fixture.text);
    ASSERT_NE(m, nullptr);
    Add(fixture.name, m);
    Add(std::string(fixture.name) + " (compact)", m, true);
    if (m->kind == kSipRequest && m->start.method.index != kMethodAck) {
      for (int32_t code : {100, 180, 200, 401, 407, 486, 499, 503, 603}) {
        sip_Message* response = sip_MessageCreateResponse(m, code);
        ASSERT_NE(response, nullptr);
        Hold(response);
        Add(std::string(fixture.name) + " answered " + std::to_string(code), response);
      }
    }
  }
  // Strict routing, Contact star, Replaces and credentials written by the stack.
  sip_Message* strict = Parsed(
      "INVITE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5070;rport;branch=z9hG4bKs\r\n"
      "From: Alice <sip:a@example.com>;tag=f\r\nTo: sip:b@example.com\r\nCall-ID: s@h\r\nCSeq: 1 INVITE\r\n"
      "Route: <sip:p1.example.com>, <sip:p2.example.com;lr>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(strict, nullptr);
  ASSERT_NE(sip_MessageAddReplaces(strict, S("abc@192.0.2.9"), S("t1"), S("f1"), true), nullptr);
  sip_Credentials* credentials = sip_CredentialsCreate(&strict->pool, sip_HeaderRow(kRowProxyAuthorization));
  ASSERT_NE(credentials, nullptr);
  credentials->userName = S("alice");
  credentials->realm = S("example.com");
  credentials->nonce = S("ZGVhZGJlZWYwMDAy");
  credentials->uri = S("sip:b@example.com");
  credentials->response = S("0123456789abcdef0123456789abcdef");
  strict->credentials = credentials;
  Add("strict route with Replaces and Proxy-Authorization", strict);
  sip_Message* star = Parsed(
      "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKst\r\n"
      "From: <sip:a@example.com>;tag=f\r\nTo: <sip:a@example.com>\r\nCall-ID: st@h\r\nCSeq: 3 REGISTER\r\n"
      "Contact: *\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(star, nullptr);
  Add("Contact star", star);

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("sipparse-" + std::to_string(getpid()) + ".pcapng");
  {
    std::ofstream out(file, std::ios::binary);
    out << Pcapng(texts_);
  }
  // One line per frame: its number, whether it is SIP, malformed marks and
  // the severities of its expert entries.
  const std::string lines = RunCommand("tshark -n -r '" + file.string() +
                                "' -T fields -E separator='|' -e frame.number -e sip.Method -e sip.Status-Code"
                                " -e _ws.malformed -e _ws.expert.severity -e sip.Call-ID -e sip.CSeq.seq -e sip.Content-Length"
                                " 2>/dev/null");
  std::filesystem::remove(file);
  std::istringstream in(lines);
  std::string line;
  size_t frames = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cellStream(line);
    std::string cell;
    while (std::getline(cellStream, cell, '|')) cells.push_back(cell);
    cells.resize(8);
    const size_t index = size_t(std::atoi(cells[0].c_str())) - 1;
    ASSERT_LT(index, texts_.size()) << line;
    ++frames;
    SCOPED_TRACE(names_[index] + "\n" + texts_[index]);
    EXPECT_FALSE(cells[1].empty() && cells[2].empty()) << "not decoded as SIP: " << line;
    EXPECT_TRUE(cells[3].empty()) << "malformed: " << line;
    EXPECT_EQ(cells[5] + "|" + cells[6] + "|" + cells[7], expected_[index]) << line;
    // Severities: 0x00200000 chat, 0x00400000 note, 0x00600000 warning.
    std::stringstream severities(cells[4]);
    std::string severity;
    while (std::getline(severities, severity, ','))
      EXPECT_LT(std::stoul(severity, nullptr, 0), 0x00600000ul) << "expert entry: " << line;
  }
  EXPECT_EQ(frames, texts_.size()) << lines;
}

}  // namespace
}  // namespace morvane
