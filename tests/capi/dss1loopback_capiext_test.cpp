// ctest-labels: capi loopback signalling capiext
// The D channel and the layer-3 functions of the manufacturer messages,
// against real DSS1 calls between the two lines of a loopback adapter:
// raw frames a privileged application sends on one line arrive on the
// other; the "AVM!" monitor reports every frame each line sends and
// receives, byte for byte as the line's own trace records them, and
// tshark decodes the user line's frames (build/capiext/dchannel.pcapng)
// exactly as carried; a PLCI's raw layer-3 messages, SETUP ACK and
// PROCEEDING go out on its call, and the layer-3 monitor of a PLCI reports
// what its call receives, on either line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "tests/signalling/lapd_env.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

Bytes Hlv17(uint16_t application, uint32_t plci, uint16_t what, const Bytes& raw = {}, uint16_t second = 0) {
  return CapiMsg(application, kManufacturerReq, 0x17,
                 Join({Le32(plci), Le32(kManufacturerHlv), Le16(17), S(Join({Le16(what), Le16(second), S(raw)}))}));
}

class Layer3OverLoopbackTest : public LoopbackCallTest {
 protected:
  // The layer-3 messages the caller's monitor reports (message type and
  // what follows the call reference), INFO_INDs answered and left out.
  std::vector<Bytes> Monitored(Application20* caller) {
    std::vector<Bytes> messages;
    for (const Fetched& f : WithoutInfo(Await(caller, 500))) {
      if (f.Command() != kManufacturerInd || f.Dword(12) != kManufacturerHlv || f.Word(16) != 17 ||
          f.bytes.size() < 19) {
        ADD_FAILURE() << "unexpected " << Names({f});
        continue;
      }
      const Bytes message(f.bytes.begin() + 19, f.bytes.end());
      EXPECT_EQ(size_t(f.bytes[18]), message.size());
      // Protocol discriminator, call reference length and value.
      if (message.size() < 2 || message[0] != 0x08 || message.size() < size_t(message[1] & 0x0F) + 3) {
        ADD_FAILURE() << "not a layer-3 message";
        continue;
      }
      messages.emplace_back(message.begin() + 2 + (message[1] & 0x0F), message.end());
    }
    return messages;
  }

  // The MANUFACTURER_CONF Info of one request.
  static uint16_t Confirm(Application20* app, const Bytes& request) {
    EXPECT_EQ(Put(app, request), 0);
    const std::vector<Fetched> confs = WithCommand(FetchAll(app), kManufacturerConf);
    EXPECT_EQ(confs.size(), 1u);
    return confs.empty() ? 0xFFFF : confs[0].Word(16);
  }
};

// The caller on the user line with its layer-3 monitor on, the callee on
// the network line. The SETUP has no sending complete: the network's own
// SETUP ACK is the first message the caller's monitor reports; then each
// raw message the callee's PLCI sends arrives as the application gave it,
// while the monitor is on.
TEST_F(Layer3OverLoopbackTest, RawMessagesOfTheCalleeReachTheCallersMonitor) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* caller = Register(2, kWindow, kMaxLength);
  Application20* callee = Register(2, kWindow, kMaxLength);
  ASSERT_EQ(Put(callee, ListenReq(callee->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
  FetchAll(callee);
  ASSERT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Transparent64, 1, 0),
                                   Empty(), kCipTelephony)),
            0);
  const std::vector<Fetched> conf = FetchAll(caller);
  ASSERT_EQ(conf.size(), 1u);
  const uint32_t callerPlci = conf[0].Address();
  EXPECT_EQ(Confirm(caller, Hlv17(caller->ApplId(), callerPlci, 1, {}, 1)), 0) << "monitor on";
  const std::vector<Fetched> offered = Await(callee);
  ASSERT_EQ(offered.size(), 1u) << Names(offered);
  ASSERT_EQ(offered[0].Command(), kConnectInd);
  const uint32_t plci = offered[0].Address();
  const std::vector<Bytes> first = Monitored(caller);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].empty());
  EXPECT_EQ(first[0][0], 0x0D) << "SETUP ACK";

  struct Row {
    const char* name;
    uint16_t monitor;  // of the caller's PLCI
    Bytes raw;         // message type and elements
  };
  const std::vector<Row> rows = {
      // Progress indicator: in-band information available.
      {"PROGRESS", 1, {0x03, 0x1E, 0x02, 0x81, 0x88}},
      // Display "abc".
      {"INFORMATION", 1, {0x7B, 0x28, 0x03, 'a', 'b', 'c'}},
      {"PROGRESS, monitor off", 0, {0x03, 0x1E, 0x02, 0x81, 0x88}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Confirm(caller, Hlv17(caller->ApplId(), callerPlci, 1, {}, row.monitor)), 0);
    EXPECT_EQ(Confirm(callee, Hlv17(callee->ApplId(), plci, 2, row.raw)), 0);
    const std::vector<Bytes> heard = Monitored(caller);
    if (row.monitor == 0) {
      EXPECT_TRUE(heard.empty());
    } else {
      EXPECT_EQ(heard, std::vector<Bytes>{row.raw}) << "carried as the application gave it";
    }
  }

  Clearing callerSide;
  Clearing calleeSide;
  Clear(caller, callerPlci, callee, &callerSide, &calleeSide);
  EXPECT_NE(callerSide.reason, 0xFFFF);
  EXPECT_NE(calleeSide.reason, 0xFFFF);
}


// ---------------------------------------------------------------------------
// The D channel: raw frames, the "AVM!" monitor and the capture

// What crossed one line's D channel: the frame, and whether the line sent
// it (else received it).
struct Carried {
  bool sent = false;
  Bytes frame;
  bool operator==(const Carried&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Carried& c) {
  out << (c.sent ? "sent" : "received");
  for (uint8_t b : c.frame) out << ' ' << std::hex << int(b) << std::dec;
  return out;
}

// The contents of the struct at `offset` of a message; empty when it runs
// past the message.
Bytes StructAt(const Bytes& message, size_t offset) {
  if (offset >= message.size()) return {};
  size_t length = message[offset];
  size_t start = offset + 1;
  if (length == 0xFF) {
    if (offset + 3 > message.size()) return {};
    length = U16(message.data() + offset + 1);
    start = offset + 3;
  }
  if (start + length > message.size()) return {};
  return Bytes(message.begin() + long(start), message.begin() + long(start + length));
}

constexpr uint16_t kPrefixReceived = 0x0480;
constexpr uint16_t kPrefixSent = 0x0880;
constexpr uint16_t kMonitorAccess = 0x0C80;

Bytes AvmMonitor(uint16_t application, uint32_t controller, uint16_t access) {
  return CapiMsg(application, kManufacturerReq, 0x21,
                 Join({Le32(controller), Le32(kManufacturerAvm), Le32(0), Le32(1), S(Join({Le16(access), Le16(0)}))}));
}

// HLV 17/2 at a controller: the frame goes out on its D channel as it is.
Bytes RawFrame(uint16_t application, uint32_t controller, const Bytes& frame) {
  return Hlv17(application, controller, 2, frame);
}

// A UI frame to every terminal (SAPI 0, TEI 127, a command from the user
// side) with an INFORMATION of the dummy call reference.
const Bytes kBroadcastInformation = {0x00, 0xFF, 0x03, 0x08, 0x00, 0x7B};

class DChannelOverLoopbackTest : public Layer3OverLoopbackTest {
 protected:
  // The loopback adapter built, an application on each line, the
  // terminal's listening: the network line's application calls it (speech,
  // transparent B1, no sending complete); its PLCI is `caller`.
  void CallTheTerminal(Application20** network, Application20** terminal, uint32_t* caller) {
    ASSERT_NO_FATAL_FAILURE(Build());
    *network = Register(2, kWindow, kMaxLength);
    *terminal = Register(2, kWindow, kMaxLength);
    ASSERT_EQ(Put(*terminal, ListenReq((*terminal)->ApplId(), user_->CapiNumber(), 0, kAllCips)), 0);
    FetchAll(*terminal);
    ASSERT_EQ(Put(*network, ConnectReq((*network)->ApplId(), 1, network_->CapiNumber(),
                                       BProtocolStruct(kB1Transparent64, 1, 0), Empty(), kCipTelephony)),
              0);
    const std::vector<Fetched> conf = FetchAll(*network);
    ASSERT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
    *caller = conf[0].Address();
  }

  // The frames the "AVM!" monitor reported for `controller`.
  static std::vector<Carried> Monitored(const std::vector<Fetched>& all, uint32_t controller) {
    std::vector<Carried> frames;
    for (const Fetched& f : all) {
      if (f.Command() != kManufacturerInd || f.Dword(12) != kManufacturerAvm || f.Address() != controller) continue;
      EXPECT_EQ(f.Dword(16), 0u) << "class";
      EXPECT_EQ(f.Dword(20), 1u) << "function";
      const Bytes data = StructAt(f.bytes, 24);
      if (data.size() < 2) {
        ADD_FAILURE() << "no prefix";
        continue;
      }
      const uint16_t prefix = U16(data.data());
      EXPECT_TRUE(prefix == kPrefixSent || prefix == kPrefixReceived) << prefix;
      frames.push_back({prefix == kPrefixSent, Bytes(data.begin() + 2, data.end())});
    }
    return frames;
  }

  // Every D-channel record of the line in the trace: what the line carried.
  static std::vector<Carried> Traced(const std::vector<uint8_t>& trace, LoopbackCtrl* line) {
    // Records name their object by the low half of its address.
    const auto id = uint32_t(
        reinterpret_cast<uintptr_t>(static_cast<MsgTarget*>(line->GetChannel(Controller::kKindDChannel))));
    std::vector<Carried> frames;
    TraceRecordReader reader(trace.data(), trace.size());
    TraceRecordView view;
    while (reader.Next(&view)) {
      if (view.header.type != TRACE_D_TX && view.header.type != TRACE_D_RX) continue;
      uint32_t object = 0;
      const uint8_t* body = nullptr;
      size_t length = 0;
      if (!SplitObjectId(view, &object, &body, &length) || object != id) continue;
      frames.push_back({view.header.type == TRACE_D_TX, Bytes(body, body + length)});
    }
    return frames;
  }

  static void Keep(std::vector<Fetched>* kept, const std::vector<Fetched>& more) {
    kept->insert(kept->end(), more.begin(), more.end());
  }

  static void DrainTrace(std::vector<uint8_t>* trace) {
    uint8_t block[4096];
    while (size_t n = TraceRing::Read(block, sizeof block)) trace->insert(trace->end(), block, block + n);
  }

  // The frames as D-channel trace records of one line, 10 ms apart, through
  // the trace-to-pcapng conversion into build/capiext/<name>; the path.
  static std::string WriteCapture(const std::vector<Carried>& frames, const std::string& name) {
    std::vector<uint8_t> records;
    uint32_t ms = 0;
    for (const Carried& c : frames) {
      uint8_t header[kTraceHeaderSize];
      EncodeTraceHeader({uint16_t(c.sent ? TRACE_D_TX : TRACE_D_RX), uint16_t(4 + c.frame.size()), ms += 10}, header);
      records.insert(records.end(), header, header + kTraceHeaderSize);
      records.insert(records.end(), 4, 0);  // object id
      records.insert(records.end(), c.frame.begin(), c.frame.end());
    }
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(records.data(), records.size(), LapdRole::kUser, &pcap);
    EXPECT_TRUE(conversion.ok) << conversion.error;
    EXPECT_EQ(conversion.frames, frames.size());
    const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "capiext";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
    return path;
  }
};

// A monitor on both lines, then a whole call: the frames that establish the
// data links, a raw UI frame sent from the user line, a raw layer-3 message
// of the callee's PLCI on the network line, and the clearing. Each line's
// monitor reports exactly what that line's trace records, in order and
// direction; the raw frame arrives on the network line, the PLCI's message
// goes out as an I frame of the call.
TEST_F(DChannelOverLoopbackTest, TheMonitorReportsEveryFrameEachLineCarries) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> trace;
  DrainTrace(&trace);
  trace.clear();
  Application20* monitor = Register(8, kWindow, kMaxLength);
  std::vector<Fetched> reports;
  for (LoopbackCtrl* line : {user_, network_}) {
    ASSERT_EQ(Put(monitor, AvmMonitor(monitor->ApplId(), line->CapiNumber(), kMonitorAccess)), 0);
    const std::vector<Fetched> conf = FetchAll(monitor);
    ASSERT_EQ(conf.size(), 1u);
    EXPECT_EQ(conf[0].Command(), kManufacturerConf);
    EXPECT_EQ(conf[0].Word(26), kMonitorAccess) << "the access word in force";
  }

  Pair p = Call(kB1Transparent64, kCipTelephony);
  ASSERT_FALSE(HasFailure());
  DrainTrace(&trace);
  Keep(&reports, FetchAll(monitor));
  EXPECT_EQ(Confirm(monitor, RawFrame(monitor->ApplId(), user_->CapiNumber(), kBroadcastInformation)), 0);
  AdvanceClockAndRun(100);
  const Bytes display = {0x7B, 0x28, 0x03, 'a', 'b', 'c'};
  EXPECT_EQ(Confirm(p.b, Hlv17(p.b->ApplId(), p.plciB->Address(), 2, display)), 0);
  AdvanceClockAndRun(100);
  DrainTrace(&trace);
  Keep(&reports, FetchAll(monitor));
  Clearing callerSide;
  Clearing calleeSide;
  Clear(p.a, p.plciA->Address(), p.b, &callerSide, &calleeSide);
  AdvanceClockAndRun(500);
  DrainTrace(&trace);
  Keep(&reports, FetchAll(monitor));

  const std::vector<Carried> userLine = Monitored(reports, user_->CapiNumber());
  const std::vector<Carried> networkLine = Monitored(reports, network_->CapiNumber());
  EXPECT_EQ(userLine, Traced(trace, user_));
  EXPECT_EQ(networkLine, Traced(trace, network_));
  ASSERT_GT(userLine.size(), 8u) << "the links' frames, SETUP to RELEASE COMPLETE";

  const auto has = [](const std::vector<Carried>& frames, const Carried& wanted) {
    return std::find(frames.begin(), frames.end(), wanted) != frames.end();
  };
  EXPECT_TRUE(has(userLine, {true, kBroadcastInformation}));
  EXPECT_TRUE(has(networkLine, {false, kBroadcastInformation})) << "the raw frame arrives on the other line";
  // The PLCI's message as an I frame of its call (SAPI 0, then the
  // protocol discriminator and the call reference), sent by the network
  // line and received by the user line.
  const auto ofCall = [&](const Carried& c) {
    if (!c.sent || c.frame.size() < 6 || (c.frame[2] & 0x01) != 0 || c.frame[4] != 0x08) return false;
    const size_t header = 6 + (c.frame[5] & 0x0F);
    return c.frame.size() >= header && Bytes(c.frame.begin() + long(header), c.frame.end()) == display;
  };
  const auto message = std::find_if(networkLine.begin(), networkLine.end(), ofCall);
  ASSERT_NE(message, networkLine.end()) << "the PLCI's raw message goes out on its call";
  EXPECT_TRUE(has(userLine, {false, message->frame}));

  // The user line carries both directions of the call: its frames as a
  // capture that tshark must read as LAPD exactly as carried.
  const std::string path = WriteCapture(userLine, "dchannel.pcapng");
  if (!testing::HaveTshark()) GTEST_SKIP() << "tshark is not installed: " << path << " not decoded";
  const testing::ShellResult complaints =
      testing::Shell("tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' 2>/dev/null");
  EXPECT_EQ(complaints.exitCode, 0);
  EXPECT_EQ(complaints.out, "") << path;
  const testing::ShellResult decoded = testing::Shell(
      "tshark -r " + path + " -T fields -E occurrence=f -e frame.len -e lapd.sapi -e lapd.tei -e lapd.control" +
      " -e q931.message_type 2>/dev/null");
  ASSERT_EQ(decoded.exitCode, 0);
  std::istringstream lines(decoded.out);
  std::string line;
  size_t index = 0;
  for (; std::getline(lines, line) && index < userLine.size(); ++index) {
    const Bytes& frame = userLine[index].frame;
    SCOPED_TRACE(::testing::Message() << "frame " << index + 1 << ": " << line);
    ASSERT_GE(frame.size(), 3u);
    std::istringstream fields(line);
    std::string length, sapi, tei, control, messageType;
    std::getline(fields, length, '\t');
    std::getline(fields, sapi, '\t');
    std::getline(fields, tei, '\t');
    std::getline(fields, control, '\t');
    std::getline(fields, messageType, '\t');
    EXPECT_EQ(std::stoul(length), frame.size());
    EXPECT_EQ(std::stoul(sapi), unsigned(frame[0] >> 2));
    EXPECT_EQ(std::stoul(tei), unsigned(frame[1] >> 1));
    const bool iFrame = (frame[2] & 0x01) == 0;
    const bool uiFrame = (frame[2] & 0xEF) == 0x03;
    // I and S frames have a two-octet control field, read low octet first.
    const bool unnumbered = (frame[2] & 0x03) == 0x03;
    ASSERT_TRUE(unnumbered || frame.size() >= 4);
    EXPECT_EQ(std::stoul(control, nullptr, 0), unnumbered ? frame[2] : unsigned(frame[2] | frame[3] << 8));
    const size_t l3 = iFrame ? 4 : 3;
    if ((iFrame || uiFrame) && frame[0] >> 2 == 0 && frame.size() > l3 + 2 && frame[l3] == 0x08) {
      const size_t at = l3 + 2 + (frame[l3 + 1] & 0x0F);
      ASSERT_LT(at, frame.size());
      EXPECT_EQ(std::stoul(messageType, nullptr, 0), frame[at]) << "the message type as carried";
    }
  }
  EXPECT_EQ(index, userLine.size()) << "tshark read every frame";
}


// The message types of the layer-3 messages among the frames the line sent
// (`sent`) or received.
std::vector<uint8_t> MessageTypes(const std::vector<Carried>& frames, bool sent) {
  std::vector<uint8_t> types;
  for (const Carried& c : frames) {
    const Bytes& f = c.frame;
    if (c.sent != sent || f.size() < 3 || f[0] >> 2 != 0) continue;
    const size_t l3 = (f[2] & 0x01) == 0 ? 4 : 3;
    if (l3 == 3 && (f[2] & 0xEF) != 0x03) continue;  // neither I nor UI
    if (f.size() < l3 + 2 || f[l3] != 0x08) continue;
    const size_t at = l3 + 2 + (f[l3 + 1] & 0x0F);
    if (at < f.size()) types.push_back(f[at]);
  }
  return types;
}

// The network line calls the terminal on the user line without sending
// complete. The terminal's PLCI (user role) answers the SETUP with SETUP
// ACK and then PROCEEDING through HLV 17/3 and 17/4, each carried to the
// network; the caller's PLCI on the network line (network role) has no
// such messages to send: the same requests are confirmed and send nothing.
TEST_F(DChannelOverLoopbackTest, SetupAckAndProceedingGoOutOnlyFromAUserRolePlci) {
  Application20* network = nullptr;
  Application20* terminal = nullptr;
  uint32_t caller = 0;
  ASSERT_NO_FATAL_FAILURE(CallTheTerminal(&network, &terminal, &caller));
  const std::vector<Fetched> offered = WithoutInfo(Await(terminal));
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
  const uint32_t called = offered[0].Address();
  AdvanceClockAndRun(200);
  std::vector<uint8_t> trace;
  DrainTrace(&trace);
  const std::vector<uint8_t> before = MessageTypes(Traced(trace, user_), true);
  EXPECT_TRUE(before.empty()) << "the terminal waits for its application; it sent " << before.size();

  struct Row {
    const char* name;
    Application20* app;
    uint32_t plci;
    uint16_t what;
    std::vector<uint8_t> received;  // by the network line
  };
  const std::vector<Row> rows = {
      {"user role: SETUP ACK", terminal, called, 3, {0x0D}},
      {"user role: PROCEEDING", terminal, called, 4, {0x02}},
      {"network role: SETUP ACK does nothing", network, caller, 3, {}},
      {"network role: PROCEEDING does nothing", network, caller, 4, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    EXPECT_EQ(Confirm(row.app, Hlv17(row.app->ApplId(), row.plci, row.what)), 0);
    AdvanceClockAndRun(200);
    WithoutInfo(FetchAll(network));
    WithoutInfo(FetchAll(terminal));
    DrainTrace(&trace);
    EXPECT_EQ(MessageTypes(Traced(trace, network_), false), row.received);
    EXPECT_TRUE(MessageTypes(Traced(trace, network_), true).empty()) << "nothing from the network line";
  }

  Clearing networkSide;
  Clearing terminalSide;
  Clear(network, caller, terminal, &networkSide, &terminalSide);
  EXPECT_NE(networkSide.reason, 0xFFFF);
  EXPECT_NE(terminalSide.reason, 0xFFFF);
}

// The layer-3 messages of a call that the HLV 17 indications of `all`
// report (message type and what follows the call reference); other
// messages are left out.
std::vector<Bytes> Layer3Reports(const std::vector<Fetched>& all) {
  std::vector<Bytes> messages;
  for (const Fetched& f : all) {
    if (f.Command() != kManufacturerInd || f.Dword(12) != kManufacturerHlv || f.Word(16) != 17) continue;
    const Bytes message = StructAt(f.bytes, 18);
    if (message.size() < 3 || message[0] != 0x08 || message.size() < size_t(message[1] & 0x0F) + 3) {
      ADD_FAILURE() << "not a layer-3 message";
      continue;
    }
    messages.emplace_back(message.begin() + 2 + (message[1] & 0x0F), message.end());
  }
  return messages;
}

// A caller on the network line with its layer-3 monitor on: the terminal
// on the user line alerts and answers, and the monitor reports the
// terminal's ALERTING and CONNECT as its call received them.
TEST_F(DChannelOverLoopbackTest, TheMonitorOfACallerOnTheNetworkLineReportsTheTerminalsMessages) {
  Application20* network = nullptr;
  Application20* terminal = nullptr;
  uint32_t caller = 0;
  ASSERT_NO_FATAL_FAILURE(CallTheTerminal(&network, &terminal, &caller));
  EXPECT_EQ(Confirm(network, Hlv17(network->ApplId(), caller, 1, {}, 1)), 0) << "monitor on";
  const std::vector<Fetched> offered = WithoutInfo(Await(terminal));
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
  ASSERT_EQ(Put(terminal, AddressAndStruct(terminal->ApplId(), kAlertReq, 2, offered[0].Address())), 0);
  ASSERT_EQ(Put(terminal, ConnectResp(terminal->ApplId(), 3, offered[0].Address(), 0,
                                      BProtocolStruct(kB1Transparent64, 1, 0))),
            0);
  std::vector<Fetched> seen;
  for (int round = 0; round < 30; ++round) {
    AdvanceClockAndRun(20);
    const std::vector<Fetched> got = WithoutInfo(FetchAll(network));
    seen.insert(seen.end(), got.begin(), got.end());
    WithoutInfo(FetchAll(terminal));
  }
  std::vector<uint8_t> types;
  for (const Bytes& message : Layer3Reports(seen)) types.push_back(message.at(0));
  EXPECT_NE(std::find(types.begin(), types.end(), 0x01), types.end()) << "ALERTING";
  EXPECT_NE(std::find(types.begin(), types.end(), 0x07), types.end()) << "CONNECT";

  Clearing networkSide;
  Clearing terminalSide;
  Clear(network, caller, terminal, &networkSide, &terminalSide);
  EXPECT_NE(networkSide.reason, 0xFFFF);
  EXPECT_NE(terminalSide.reason, 0xFFFF);
}

// A call whose far end clears while the caller still holds its B3
// connection: the caller's PLCI reports the DISCONNECT it received, then
// waits in state 10 for its application to let the NCCI go. A message the
// callee's PLCI sends on the call meanwhile reaches the caller's line but
// is not reported, nor anything once the PLCI has sent DISCONNECT_IND
// (state 11).
TEST_F(DChannelOverLoopbackTest, NoLayer3ReportsOnceTheCallIsDown) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Call(kB1Transparent64, kCipTelephony);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Confirm(p.a, Hlv17(p.a->ApplId(), p.plciA->Address(), 1, {}, 1)), 0) << "monitor on";
  RefPtr<PLCI20> caller(p.plciA);
  Clearing calleeSide;
  std::vector<Fetched> seen;
  const auto run = [&](uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 20) {
      AdvanceClockAndRun(20);
      const std::vector<Fetched> got = WithoutInfo(FetchAll(p.a));
      seen.insert(seen.end(), got.begin(), got.end());
      Answer(p.b, &calleeSide);
    }
  };

  ASSERT_EQ(Put(p.b, AddressAndStruct(p.b->ApplId(), kDisconnectReq, 9, p.plciB->Address())), 0);
  run(500);
  EXPECT_EQ(caller->State(), PLCI20::kCallDown) << "the NCCI is still there";
  std::vector<uint8_t> trace;
  DrainTrace(&trace);
  trace.clear();
  const Bytes display = {0x7B, 0x28, 0x03, 'a', 'b', 'c'};
  EXPECT_EQ(Confirm(p.b, Hlv17(p.b->ApplId(), p.plciB->Address(), 2, display)), 0);
  run(200);
  DrainTrace(&trace);
  const std::vector<uint8_t> received = MessageTypes(Traced(trace, user_), false);
  EXPECT_EQ(received, std::vector<uint8_t>{0x7B}) << "the INFORMATION reached the caller's line";
  std::vector<uint8_t> reported;
  for (const Bytes& message : Layer3Reports(seen)) reported.push_back(message.at(0));
  EXPECT_EQ(reported, std::vector<uint8_t>{0x45}) << "DISCONNECT, then nothing";

  // The application lets the NCCI go: DISCONNECT_IND, state 11, where a
  // message passed on to the PLCI is not reported either.
  const std::vector<Fetched> b3 = WithCommand(seen, kDisconnectB3Ind);
  ASSERT_EQ(b3.size(), 1u);
  ASSERT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kDisconnectB3Resp, 1, b3[0].Address())), 0);
  seen.clear();
  run(200);
  EXPECT_EQ(Commands(seen), std::vector<uint16_t>{kDisconnectInd}) << Names(seen);
  EXPECT_EQ(caller->State(), PLCI20::kFinal);
  const uint8_t status[] = {0x08, 0x01, 0x81, 0x7D};
  caller->L3MessageInd(status, sizeof status);
  EXPECT_TRUE(WithCommand(FetchAll(p.a), kManufacturerInd).empty());
  ASSERT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kDisconnectResp, 1, p.plciA->Address())), 0);
  run(1000);
  EXPECT_NE(calleeSide.reason, 0xFFFF);
}

}  // namespace
}  // namespace morvane
