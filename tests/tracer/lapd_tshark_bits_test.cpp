// ctest-labels: tracer-decode tracer host
// Our bit lines of D-channel frames against Wireshark's dissectors, field by
// field. The loopbackcall program runs two calls through the real host with
// the trace on (TEI assignment, SABME/UA, SETUP with numbers, channel and
// bearer capability, CALL PROCEEDING, ALERTING, CONNECT, DISCONNECT with a
// cause, RELEASE, RELEASE COMPLETE, RR). It keeps line 0's D-channel frames
// as pcapng only, so the test turns them back into trace records
// (TRACE_D_TX for what line 0 sent, TRACE_D_RX for what it got) and adds
// frames a call does not carry: DISC, DM, RNR, REJ, FRMR and FACILITY
// messages with Invoke, Return Result, Return Error and Reject components.
// The stream is kept as build/tracer-decode/bits-frames.bin (apart from the
// call.bin of the Standard-text test, which may run at the same time),
// tools/trace2pcap turns it into bits-frames.pcapng, and for every frame our
// lines must say what `tshark -T fields` says.
//
// Allowed differences: tshark leaves out a P or F bit that is 0 (we show
// it, and it must be 0); the FACILITY call reference flag does not exist on
// the dummy call reference; 1TR6 has no dissector (its decoding is checked
// by the table tests from 1TR6's code points).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "tests/support/host_process.h"
#include "tests/tracer/bits_lines.h"
#include "tracer/lapdbits.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;
using tracer_test::Capture;
using tracer_test::Joined;
using tracer_test::Texts;
using Bytes = std::vector<uint8_t>;

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t U32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

struct Frame {
  bool sent;  // by line 0 (the user side)
  Bytes octets;
};

// The enhanced packet blocks of a little-endian pcapng file, with the
// direction from their epb_flags option (1 inbound, 2 outbound).
std::vector<Frame> ReadPcapng(const std::string& path) {
  const std::string file = Slurp(path);
  std::vector<Frame> frames;
  for (size_t at = 0; at + 12 <= file.size();) {
    const uint32_t type = U32(file, at), length = U32(file, at + 4);
    if (length < 12 || at + length > file.size()) break;
    if (type == 6) {
      const uint32_t captured = U32(file, at + 20);
      Frame frame{false, Bytes(file.begin() + ptrdiff_t(at + 28), file.begin() + ptrdiff_t(at + 28 + captured))};
      for (size_t option = at + 28 + ((captured + 3) & ~3u); option + 4 <= at + length - 4;) {
        const uint16_t code = uint16_t(U32(file, option) & 0xFFFF), size = uint16_t(U32(file, option) >> 16);
        if (code == 0) break;
        if (code == 2 && size == 4) frame.sent = (U32(file, option + 4) & 3) == 2;
        option += 4 + ((size + 3u) & ~3u);
      }
      frames.push_back(frame);
    }
    at += length;
  }
  return frames;
}

void AppendRecord(Bytes* stream, const Frame& frame, uint32_t time) {
  uint8_t header[morvane::kTraceHeaderSize];
  morvane::EncodeTraceHeader(
      {uint16_t(frame.sent ? morvane::TRACE_D_TX : morvane::TRACE_D_RX), uint16_t(4 + frame.octets.size()), time},
      header);
  stream->insert(stream->end(), header, header + sizeof header);
  for (uint8_t id : {0x01, 0x00, 0x00, 0x80}) stream->push_back(id);
  stream->insert(stream->end(), frame.octets.begin(), frame.octets.end());
}

// Frames a loopback call does not carry, as the user side (TEI 64) sends
// them; the FACILITY messages ride on the dummy call reference.
std::vector<Frame> ExtraFrames() {
  auto facility = [](Bytes contents) {
    Bytes frame = {0x00, 0x81, 0x00, 0x00, 0x08, 0x00, 0x62, 0x1C, uint8_t(contents.size())};
    frame.insert(frame.end(), contents.begin(), contents.end());
    return Frame{true, frame};
  };
  return {
      {true, {0x00, 0x81, 0x53}},                          // DISC, P
      {false, {0x02, 0x81, 0x1F}},                         // DM, F
      {true, {0x00, 0x81, 0x05, 0x0B}},                    // RNR
      {true, {0x00, 0x81, 0x09, 0x0C}},                    // REJ
      {false, {0x00, 0x81, 0x87, 0x01, 0x02, 0x05, 0x07}},  // FRMR
      facility({0x91, 0xA1, 0x0C, 0x02, 0x01, 0x05, 0x02, 0x01, 0x09, 0x30, 0x04, 0x80, 0x02, 0x12, 0x34}),
      facility({0x91, 0xA2, 0x08, 0x02, 0x01, 0x03, 0x30, 0x03, 0x02, 0x01, 0x0D}),
      facility({0x91, 0xA3, 0x06, 0x02, 0x01, 0x04, 0x02, 0x01, 0x22}),
      facility({0x91, 0xA4, 0x06, 0x02, 0x01, 0x06, 0x80, 0x01, 0x01}),
      facility({0x91, 0xA4, 0x06, 0x02, 0x01, 0x07, 0x81, 0x01, 0x02}),
      facility({0x91, 0xA4, 0x06, 0x02, 0x01, 0x08, 0x83, 0x01, 0x03}),
      facility({0x91, 0xA4, 0x06, 0x02, 0x01, 0x09, 0x82, 0x01, 0x02}),
  };
}

// The value of a named field's value name in a decode program.
int ValueOf(const char* programName, const std::string& field, const std::string& name) {
  for (const tracer::NamedProgram& named : tracer::Layer3DecodePrograms()) {
    if (std::string(named.name) != programName) continue;
    const auto& program = named.program;
    for (size_t i = 0; i < program.size(); ++i) {
      if (program[i].op != tracer::kOpNamed || field != program[i].label) continue;
      const uint8_t mask = program[i].mask;
      for (size_t j = i + 1; j < program.size() && program[j].op == tracer::kOpValue; ++j)
        if (name == program[j].label) return int(tracer::FieldValue(program[j].value, mask));
    }
  }
  return -1;
}

int MessageTypeOf(const std::string& name) {
  for (const tracer::DecodeRow& row : tracer::MessageTypes())
    if (row.key == 0x08 && row.mask == 0xFF && name == row.label) return row.value;
  return -1;
}

// The U-frame modifier bits (control & 0xEC, shifted down) by our name.
int ModifierOf(const std::string& name) {
  static const std::map<std::string, int> kModifiers = {
      {"SABME", 0x1B}, {"DM", 0x03}, {"UI", 0x00}, {"DISC", 0x10}, {"UA", 0x18}, {"FRMR", 0x21}, {"XID", 0x2B}};
  const auto it = kModifiers.find(name.substr(0, name.find(' ')));
  return it == kModifiers.end() ? -1 : it->second;
}

std::string Number(const std::string& text) {
  const size_t end = text.find_first_not_of("-0123456789");
  return text.substr(0, end);
}

// What our lines say, in the words of tshark's fields.
std::map<std::string, std::string> OurFields(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> f;
  std::string element, component, pending;
  auto starts = [](const std::string& t, const char* label) { return t.rfind(label, 0) == 0; };
  auto after = [](const std::string& t, const char* label) { return t.substr(std::string(label).size()); };
  for (const std::string& t : texts) {
    if (starts(t, "Sapi value: ")) f["lapd.sapi"] = Number(after(t, "Sapi value: "));
    else if (starts(t, "C/R Bit: ") && !f.count("lapd.cr")) f["lapd.cr"] = after(t, "C/R Bit: ");
    else if (starts(t, "TEI value: ")) f["lapd.tei"] = Number(after(t, "TEI value: "));
    else if (t == "I-Frame") f["lapd.control.ftype"] = "0";
    else if (t == "RR (receive ready)" || t == "RNR (receive not ready)" || t == "REJ (reject)") {
      f["lapd.control.ftype"] = "1";
      f["lapd.control.s_ftype"] = t[1] == 'R' ? "0" : t[1] == 'N' ? "1" : "2";
    } else if (t.find(" (") != std::string::npos && ModifierOf(t) >= 0 && !f.count("lapd.control.ftype")) {
      f["lapd.control.ftype"] = "3";
      f["lapd.control.u_modifier"] = std::to_string(ModifierOf(t));
    } else if (starts(t, "N(S): ")) f["lapd.control.n_s"] = after(t, "N(S): ");
    else if (starts(t, "N(R): ")) f["lapd.control.n_r"] = after(t, "N(R): ");
    else if (starts(t, "P: ")) f["lapd.control.pf"] = after(t, "P: ");
    else if (starts(t, "P/F: ")) f["lapd.control.pf"] = after(t, "P/F: ");
    else if (starts(t, "reference number: ")) f["tei.reference"] = after(t, "reference number: ");
    else if (starts(t, "message type: ")) f["tei.msg"] = Number(after(t, "message type: "));
    else if (starts(t, "Action indicator: ")) f["tei.action"] = after(t, "Action indicator: ");
    else if (starts(t, "Dummy call reference: ")) f["q931.call_ref_len"] = "0";
    else if (starts(t, "Length of call reference value: "))
      f["q931.call_ref_len"] = after(t, "Length of call reference value: ");
    else if (starts(t, "Call reference flag: "))
      f["q931.call_ref_flag"] = after(t, "Call reference flag: ") == "Destination side" ? "1" : "0";
    else if (starts(t, "Call reference: ")) f["q931.call_ref"] = after(t, "Call reference: ");
    else if (starts(t, "Message type: ")) f["q931.message_type"] = std::to_string(MessageTypeOf(after(t, "Message type: ")));
    else if (starts(t, "I-Element: ")) element = after(t, "I-Element: ");
    else if (starts(t, "Cause Value: "))
      f["q931.cause_value"] = std::to_string(ValueOf("Cause", "Cause Value: ", after(t, "Cause Value: ")));
    else if (starts(t, "Number digits: ")) {
      const std::string quoted = after(t, "Number digits: ");
      const std::string digits = quoted.substr(1, quoted.size() - 2);
      if (element == "Called party number") f["q931.called_party_number.digits"] = digits;
      if (element == "Calling party number") f["q931.calling_party_number.digits"] = digits;
    } else if (starts(t, "Interface type: "))
      f["q931.channel.interface_type"] = after(t, "Interface type: ") == "basic interface" ? "0" : "1";
    else if (starts(t, "Preferred/exclusive: "))
      f["q931.channel.exclusive"] = after(t, "Preferred/exclusive: ").rfind("exclusive", 0) == 0 ? "1" : "0";
    else if (starts(t, "Information channel selection: "))
      f["q931.channel.selection"] = std::to_string(ValueOf(
          "Channel identification", "Information channel selection: ", after(t, "Information channel selection: ")));
    else if (starts(t, "information transfer capability: "))
      f["q931.information_transfer_capability"] = std::to_string(ValueOf(
          "Bearer capability", "information transfer capability: ", after(t, "information transfer capability: ")));
    else if (t == "invokeID" || t == "invokeId" || t == "operation-value" || t == "opcode" || t == "error-value" ||
             t == "general" || t == "invoke" || t == "returnResult" || t == "returnError")
      pending = t;
    else if (t == "Invoke" || t == "Return Result" || t == "Return Error" || t == "Reject") component = t;
    else if (starts(t, "Value = ") && !pending.empty()) {
      const std::string value = after(t, "Value = ");
      if (pending == "invokeID" || pending == "invokeId") f["q932.ros.present"] = value;
      else if (pending == "operation-value" || pending == "opcode" || pending == "error-value") f["q932.ros.local"] = value;
      else {
        static const std::map<std::string, std::vector<std::string>> kProblems = {
            {"general", {"unrecognisedPDU", "mistypedPDU", "badlyStructuredPDU"}},
            {"invoke",
             {"duplicateInvocation", "unrecognizedOperation", "mistypedArgument", "resourceLimitation",
              "initiatorReleasing", "unrecognizedLinkedID", "linkedResponseUnexpected", "unexpectedChildOperation"}},
            {"returnResult", {"unrecognizedInvocation", "resultResponseUnexpected", "mistypedResult"}},
            {"returnError",
             {"unrecognizedInvocation", "errorResponseUnexpected", "unrecognizedError", "unexpectedError",
              "mistypedParameter"}}};
        const auto& names = kProblems.at(pending);
        const auto it = std::find(names.begin(), names.end(), value);
        f["q932.ros.problem"] = pending == "general" ? "0" : pending == "invoke" ? "1" : pending == "returnResult" ? "2" : "3";
        f["q932.ros." + pending] = it == names.end() ? "?" : std::to_string(it - names.begin());
      }
      pending.clear();
    }
  }
  return f;
}

const std::vector<std::string> kTsharkFields = {
    "lapd.sapi", "lapd.cr", "lapd.tei", "lapd.control.ftype", "lapd.control.s_ftype", "lapd.control.u_modifier_cmd",
    "lapd.control.u_modifier_resp", "lapd.control.n_s", "lapd.control.n_r", "lapd.control.p", "lapd.control.f",
    "tei.reference", "tei.msg", "tei.action", "q931.call_ref_len", "q931.call_ref_flag", "q931.call_ref",
    "q931.message_type", "q931.cause_value", "q931.called_party_number.digits", "q931.calling_party_number.digits",
    "q931.channel.interface_type", "q931.channel.exclusive", "q931.channel.selection",
    "q931.information_transfer_capability", "q932.ros.present", "q932.ros.local", "q932.ros.problem",
    "q932.ros.general", "q932.ros.invoke", "q932.ros.returnResult", "q932.ros.returnError"};

// tshark's numbers come in decimal, hexadecimal or as booleans; ours in
// decimal.
std::string Normal(const std::string& name, const std::string& value) {
  if (value.empty()) return value;
  if (value == "True") return "1";
  if (value == "False") return "0";
  if (name == "q931.call_ref") return std::to_string(std::stoul(value, nullptr, 16));  // the bytes, flag cleared
  if (value.rfind("0x", 0) == 0) return std::to_string(std::stoul(value, nullptr, 16));
  return value;
}

TEST(LapdTsharkBitsTest, OurBitLinesSayWhatTsharkSaysForEveryFrameOfACall) {
  if (RunShell("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string scratch = ScratchDir();
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "tracer-decode";
  std::filesystem::create_directories(dir);

  std::vector<Frame> frames;
  {
    HostProcess host(scratch);
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    const std::string capture = scratch + "/loopback.pcapng", output = scratch + "/loopbackcall.out";
    const int code = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                              " --capture " + capture + " --bytes 1024 >" + output + " 2>&1");
    ASSERT_EQ(code, 0) << Slurp(output);
    EXPECT_EQ(host.Stop(), 0) << host.Stderr();
    frames = ReadPcapng(capture);
  }
  ASSERT_GE(frames.size(), 20u);
  for (const Frame& extra : ExtraFrames()) frames.push_back(extra);

  Bytes stream;
  for (size_t i = 0; i < frames.size(); ++i) AppendRecord(&stream, frames[i], uint32_t(i * 10));
  const std::string bin = (dir / "bits-frames.bin").string(), pcap = (dir / "bits-frames.pcapng").string();
  std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  ASSERT_EQ(RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/trace2pcap -o " + pcap + " " + bin + " 2>/dev/null"), 0);

  std::string command = "tshark -r " + pcap +
                        " -o 'q932.facility_encoding:Dissect facility as ETSI' -T fields -E occurrence=f -e frame.number";
  for (const std::string& field : kTsharkFields) command += " -e " + field;
  const std::string fieldsPath = scratch + "/fields";
  ASSERT_EQ(RunShell(command + " >" + fieldsPath + " 2>/dev/null"), 0) << command;
  std::istringstream rows(Slurp(fieldsPath));
  std::vector<std::vector<std::string>> table;
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    cells.resize(kTsharkFields.size() + 1);
    table.push_back(cells);
  }
  ASSERT_EQ(table.size(), frames.size());

  size_t compared = 0;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Bytes& octets = frames[i].octets;
    const auto texts = Texts(Capture([&](tracer::TextSink& sink) { tracer::DecodeLapdFrame(sink, octets.data(), octets.size()); }));
    auto ours = OurFields(texts);
    std::map<std::string, std::string> theirs;
    for (size_t k = 0; k < kTsharkFields.size(); ++k) theirs[kTsharkFields[k]] = Normal(kTsharkFields[k], table[i][k + 1]);
    // One modifier field for commands and responses alike; P and F as one bit
    // that tshark leaves out when it is 0.
    theirs["lapd.control.u_modifier"] =
        !theirs["lapd.control.u_modifier_cmd"].empty() ? theirs["lapd.control.u_modifier_cmd"] : theirs["lapd.control.u_modifier_resp"];
    const std::string pf = !theirs["lapd.control.p"].empty() ? theirs["lapd.control.p"] : theirs["lapd.control.f"];
    theirs["lapd.control.pf"] = pf.empty() ? "0" : pf;
    if (!ours.count("lapd.control.pf")) theirs.erase("lapd.control.pf");
    for (const char* merged : {"lapd.control.u_modifier_cmd", "lapd.control.u_modifier_resp", "lapd.control.p", "lapd.control.f"})
      theirs.erase(merged);
    // TEI management: tshark's action indicator is the TEI alone.
    for (const auto& [name, value] : theirs) {
      if (value.empty()) {
        EXPECT_FALSE(ours.count(name) && name != "q931.call_ref_flag")
            << "frame " << i + 1 << ": we show " << name << " = " << ours[name] << ", tshark nothing\n" << Joined(texts);
        continue;
      }
      ++seen[name];
      ++compared;
      EXPECT_EQ(ours[name], value) << "frame " << i + 1 << " field " << name << "\n" << Joined(texts);
    }
  }
  // Every field was compared on some frame.
  for (const std::string& field : kTsharkFields) {
    if (field.find("u_modifier") != std::string::npos || field == "lapd.control.p" || field == "lapd.control.f") continue;
    EXPECT_GT(seen[field], 0) << field << " never compared";
  }
  EXPECT_GT(compared, 200u);
}

}  // namespace
