// Shared by the LAPD tests: the driver runtime on the settable clock, a line
// whose D channel is bridged to a far end over a socketpair, a layer 3 that
// records what its data link tells it, and the check that tshark decodes
// every frame we sent (from the trace ring, through ConvertTraceToPcapng)
// without complaint and with the C/R bits of our role.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/lapd.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/signalling/dchannel_bridge.h"

namespace morvane::testing {

// Model rows of a terminal-only line and of one that may run the network side.
inline constexpr ModelTableRow kLapdUserRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
inline constexpr ModelTableRow kLapdNetworkRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

// Valid Q.931 messages for I frames, so that tshark has nothing to complain
// of: STATUS ENQUIRY and RELEASE COMPLETE with a one-octet call reference.
inline Frame StatusEnquiry(uint8_t callRef) { return {0x08, 0x01, callRef, 0x75}; }
inline Frame ReleaseComplete(uint8_t callRef) { return {0x08, 0x01, callRef, 0x5A}; }

// Frames on a terminal's link, for the tests of the link itself.
namespace lapd_test_frames {
// Frames as the network sends them to a terminal with TEI 0 (octet 0x01):
// its commands carry C/R 1, its responses C/R 0.
inline constexpr uint8_t kNetCmd = 0x02;
inline constexpr uint8_t kNetResp = 0x00;
// And as we send them from the terminal side.
inline constexpr uint8_t kOurCmd = 0x00;
inline constexpr uint8_t kOurResp = 0x02;
inline constexpr uint8_t kTei0 = 0x01;

inline Frame U(uint8_t octet0, uint8_t control, uint8_t tei = kTei0) { return {octet0, tei, control}; }
inline Frame S(uint8_t octet0, uint8_t control, uint8_t nr, bool pf, uint8_t tei = kTei0) {
  return {octet0, tei, control, uint8_t(nr << 1 | (pf ? 1 : 0))};
}
inline Frame I(uint8_t octet0, uint8_t ns, uint8_t nr, bool p, const Frame& information, uint8_t tei = kTei0) {
  Frame f = {octet0, tei, uint8_t(ns << 1), uint8_t(nr << 1 | (p ? 1 : 0))};
  f.insert(f.end(), information.begin(), information.end());
  return f;
}

}  // namespace lapd_test_frames

// What a layer-3 object heard from its data link.
struct Heard {
  uint16_t code;
  int32_t parameter;
  Frame bytes;
  uint16_t flags;
  uint16_t info;
};

class Layer3Recorder : public MsgTarget {
 public:
  Layer3Recorder() : RefObject("Layer3Recorder"), MsgTarget(nullptr, 0, 0) {}

  void MessageProc(Message* message) override {
    Packet* packet = message->packet;
    log.push_back({message->code, message->parameter, packet ? Flatten(packet) : Frame{},
                   packet ? packet->Flags() : uint16_t(0), packet ? packet->Info() : uint16_t(0)});
  }

  std::vector<uint16_t> Codes() const {
    std::vector<uint16_t> codes;
    for (const Heard& h : log) codes.push_back(h.code);
    return codes;
  }
  int Count(uint16_t code) const {
    return int(std::count_if(log.begin(), log.end(), [&](const Heard& h) { return h.code == code; }));
  }
  // The parameters of every MSG_DISCONNECT_IND, in order.
  std::vector<int32_t> Disconnects() const {
    std::vector<int32_t> reasons;
    for (const Heard& h : log)
      if (h.code == MSG_DISCONNECT_IND) reasons.push_back(h.parameter);
    return reasons;
  }
  std::vector<Frame> Data() const {
    std::vector<Frame> frames;
    for (const Heard& h : log)
      if (h.code == MSG_DATA_IND) frames.push_back(h.bytes);
    return frames;
  }

  void Send(const Frame& message) { PostPacket(link.get(), this, MSG_DATA_REQ, MakePacket(nullptr, message.data(), message.size())); }
  void Connect() { PostMessage(link.get(), this, MSG_CONNECT_REQ, 0); }
  void Disconnect() { PostMessage(link.get(), this, MSG_DISCONNECT_REQ, 0); }
  CallRefLAPD* Link() const { return static_cast<CallRefLAPD*>(link.get()); }

  std::vector<Heard> log;
  RefPtr<LayerObject> link;
};

// A line whose D channel is the bridge; on the network side the layer-3
// object of each TEI is a recorder made when the dispatcher asks for it.
class LapdLine : public Controller {
 public:
  LapdLine(const AdapterContext& context, int fd)
      : RefObject("LapdLine"), Controller(context, "LapdLine", 0, 2),
        dchannel(new (MORVANE_HERE) BridgeDChannel(this, fd)) {}

  PhysicalLayer* GetChannel(uint16_t kind) override { return kind == kKindDChannel ? dchannel.get() : nullptr; }

  TargetOrInfo GetDispatcher(const LinkAddress& address) override {
    ++dispatcherRequests;
    if (address.kind != LinkAddress::kByTei) return {};
    RefPtr<Layer3Recorder>& slot = layer3[address.teiOctet];
    if (!slot) {
      const ObjectOrInfo link = CreateDataLink(address.teiOctet);
      if (IsInfoResult(link)) return {};
      slot = new (MORVANE_HERE) Layer3Recorder();
      slot->link = ResultObject<LayerObject>(link);
      slot->link->SetUser(slot.get());
    }
    return slot.get();
  }

  // Every recorder lets go of its link.
  void DropLayer3() {
    for (auto& [tei, recorder] : layer3) {
      if (recorder->link) recorder->link->SetUser(nullptr);
      recorder->link.Reset();
    }
    layer3.clear();
  }

  RefPtr<BridgeDChannel> dchannel;
  std::map<uint8_t, RefPtr<Layer3Recorder>> layer3;
  int dispatcherRequests = 0;
};

struct ShellResult {
  int exitCode = -1;
  std::string out;
};

inline ShellResult Shell(const std::string& command) {
  ShellResult run;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) run.out.append(block, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The classes of LAPD frames by their control octet, as a decoder must see
// them: commands, responses, or either (supervisory frames).
enum class FrameRole { kCommand, kResponse, kEither };
inline FrameRole RoleOfControl(uint8_t control) {
  if ((control & 0x01) == 0) return FrameRole::kCommand;  // I
  if ((control & 0x03) == 0x01) return FrameRole::kEither;  // S
  switch (control & 0xEF) {
    case lapd::kSABME:
    case lapd::kDISC:
    case lapd::kUI:
      return FrameRole::kCommand;
    default:
      return FrameRole::kResponse;  // UA, DM, FRMR
  }
}

class LapdTest : public testing_support::DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1)});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    ConformanceTest = 0;
    InstallLapd();
    SetTraceFlags(1);
    testing_support::DriverRuntimeTest::Records();  // start with an empty ring
  }

  void TearDown() override {
    // Every frame the test made us send goes through the dissector.
    if (!HasFailure()) CheckSentFramesWithTshark(TestFileName());
    table_.Reset();
    if (line_) {
      line_->DropLayer3();
      for (auto& recorder : users_) {
        if (recorder->link) recorder->link->SetUser(nullptr);
        recorder->link.Reset();
      }
      users_.clear();
      line_->SetControllerState(0);
      Settle();
      line_->dchannel.Reset();
      line_.Reset();
    }
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    blocks_.clear();
    GetLineSignalling() = LineSignalling();
    ProtocolFactories() = ChannelProtocolFactories();
    GetCallRefTableLapd() = CallRefTableLapd();
    SetTraceFlags(0);
    DriverRuntimeTest::TearDown();
  }

  // A basic-rate line, switched on with its hardware active. `options` are
  // line records (TEIValue, Layer2State, ...).
  LapdLine* MakeLine(bool network, std::initializer_list<Bytes> options = {}) {
    Bytes joined = Dword(cfgkey::NTMode, network ? 1 : 0);
    for (const Bytes& o : options) joined.insert(joined.end(), o.begin(), o.end());
    const ModelTableRow* row = network ? &kLapdNetworkRow : &kLapdUserRow;
    blocks_.push_back(AdapterRec(row->modelCode, kNoLocation, 0, {CapiLine({joined}, 2)}));
    Bytes& bytes = blocks_.back();
    const AdapterContext context = MakeAdapterContext(AdapterRecord::From(bytes.data(), bytes.size()), row);
    line_ = new (MORVANE_HERE) LapdLine(context, pipe_.Near());
    role_ = network ? LapdRole::kNetwork : LapdRole::kUser;
    line_->SetControllerState(2);
    AdvanceClockAndRun(600);  // the activation timer makes the hardware active
    Settle();
    return line_.get();
  }

  // A network-side line that keeps layer 1 up (Layer2State 2), with layer 1
  // up and its dispatcher held as the line's call-reference table holds it.
  LapdLine* NetworkLine(std::initializer_list<Bytes> options = {}) {
    Bytes joined = Dword(cfgkey::Layer2State, 2);
    for (const Bytes& o : options) joined.insert(joined.end(), o.begin(), o.end());
    MakeLine(true, {joined});
    table_ = GetDispatchLAPD(line_->dchannel.get(), 1);
    Settle();
    EXPECT_EQ(table_->State(), DispatchLAPD::kActive);
    return line_.get();
  }

  // A layer 3 on the line's data link for the TEI octet (0xFF: TEIValue).
  Layer3Recorder* UserOfLink(uint8_t teiOctet = 0xFF) {
    const ObjectOrInfo result = line_->CreateDataLink(teiOctet);
    EXPECT_FALSE(IsInfoResult(result)) << "no data link: " << result;
    if (IsInfoResult(result)) return nullptr;
    RefPtr<Layer3Recorder> recorder(new (MORVANE_HERE) Layer3Recorder());
    recorder->link = ResultObject<LayerObject>(result);
    recorder->link->SetUser(recorder.get());
    users_.push_back(recorder);
    return recorder.get();
  }

  DispatchLAPD* Dispatcher() const { return FindDispatchLAPD(line_->dchannel.get()); }

  // Runs everything that is ready: the driver task, layer-1 answers, frames
  // in both directions. Frames our side sent are collected for the peer.
  void Settle() {
    for (int round = 0; round < 200; ++round) {
      RunWorkerUntilIdle();
      DrainTrace();
      bool busy = line_ && line_->dchannel && line_->dchannel->Pump();
      Frame frame;
      while (collectFarEnd_ && ReadFrame(pipe_.Far(), &frame)) {
        outbox_.push_back(frame);
        busy = true;
      }
      if (!busy) break;
    }
  }

  // Time passes; timers fire in order, and what they send is collected.
  void Advance(uint64_t ms) {
    AdvanceClockAndRun(ms);
    Settle();
  }

  // The far end sends a frame.
  void PeerSends(const Frame& frame) {
    ASSERT_TRUE(WriteFrame(pipe_.Far(), frame.data(), frame.size()));
    Settle();
  }
  // The frames our side sent since the last call.
  std::vector<Frame> Sent() { return std::exchange(outbox_, {}); }

  void DrainTrace() {
    uint8_t block[8192];
    while (size_t n = TraceRing::Read(block, sizeof block)) trace_.insert(trace_.end(), block, block + n);
  }

  // The current test's name as a file name.
  static std::string TestFileName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "lapd";
    for (char& c : name)
      if (c == '/') c = '_';
    return name;
  }

  // Every frame we sent (TRACE_D_TX records) as a pcapng file that tshark
  // must decode without malformed or warning entries, with commands and
  // responses where our role puts them. The trace is used up.
  void CheckSentFramesWithTshark(const std::string& name) {
    DrainTrace();
    const std::vector<uint8_t> trace = std::exchange(trace_, {});
    if (!HaveTshark()) {
      std::fprintf(stderr, "tshark is not installed: %s not decoded\n", name.c_str());
      return;
    }
    std::vector<uint8_t> sentOnly;
    TraceRecordReader reader(trace.data(), trace.size());
    TraceRecordView view;
    size_t frames = 0;
    while (reader.Next(&view)) {
      if (view.header.type != TRACE_D_TX) continue;
      uint8_t header[kTraceHeaderSize];
      EncodeTraceHeader(view.header, header);
      sentOnly.insert(sentOnly.end(), header, header + kTraceHeaderSize);
      sentOnly.insert(sentOnly.end(), view.payload, view.payload + view.header.length);
      ++frames;
    }
    if (frames == 0) return;
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(sentOnly.data(), sentOnly.size(), role_, &pcap);
    ASSERT_TRUE(conversion.ok) << conversion.error;
    ASSERT_EQ(conversion.frames, frames);

    const char* tmp = std::getenv("MORVANE_TEST_TMP");
    const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "lapd";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".pcapng")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));

    // Both readings at once: tshark takes a while to start.
    const std::string complaintsPath = path + ".complaints";
    const std::string fieldsPath = path + ".fields";
    const ShellResult run = Shell(
        "tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" + complaintsPath +
        " 2>/dev/null & "
        // Each frame as the dissector sees it. U frames are named command or
        // response outright, P and F show only when set; otherwise direction
        // and C/R decide (user to network: C/R 0 is a command; the other way, 1).
        "tshark -r " + path +
        " -T fields -E occurrence=f -e lapd.direction -e lapd.cr -e lapd.control"
        " -e lapd.control.u_modifier_cmd -e lapd.control.u_modifier_resp -e lapd.control.p"
        " -e lapd.control.f >" + fieldsPath + " 2>/dev/null; s=$?; wait $! && exit $s");
    ASSERT_EQ(run.exitCode, 0) << "tshark failed on " << path;
    const auto slurp = [](const std::string& file) {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(slurp(complaintsPath), "") << path;
    ShellResult fields;
    fields.exitCode = 0;
    fields.out = slurp(fieldsPath);
    ASSERT_EQ(fields.exitCode, 0) << fields.out;
    std::istringstream lines(fields.out);
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, '\t')) f.push_back(cell);
      f.resize(7);
      ++checked;
      ASSERT_FALSE(f[0].empty() || f[1].empty() || f[2].empty()) << line;
      const bool toNetwork = f[0] == "0";
      EXPECT_EQ(toNetwork, role_ == LapdRole::kUser) << "frame " << checked << " in the wrong direction: " << line;
      // The dissector shows the control field with its first octet lowest.
      const uint8_t control = uint8_t(std::stoul(f[2], nullptr, 16));
      bool command = toNetwork ? f[1] == "0" : f[1] == "1";
      if (!f[3].empty() || !f[4].empty()) command = !f[3].empty();
      if (!f[5].empty() || !f[6].empty()) command = !f[5].empty();
      const FrameRole expected = RoleOfControl(control);
      if (expected == FrameRole::kCommand) {
        EXPECT_TRUE(command) << "frame " << checked << " must be a command: " << line;
      } else if (expected == FrameRole::kResponse) {
        EXPECT_FALSE(command) << "frame " << checked << " must be a response: " << line;
      }
    }
    EXPECT_EQ(checked, frames);
  }

  FramePipe pipe_;
  RefPtr<LapdLine> line_;
  RefPtr<DispatchLAPD> table_;
  std::vector<RefPtr<Layer3Recorder>> users_;
  std::deque<Bytes> blocks_;
  std::vector<Frame> outbox_;
  std::vector<uint8_t> trace_;
  LapdRole role_ = LapdRole::kUser;
  // Frames our side sends are collected unless another peer reads them.
  bool collectFarEnd_ = true;
};

}  // namespace morvane::testing
