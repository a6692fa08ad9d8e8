// ctest-labels: facility dss1
// The Facility elements we build, read by an independent decoder: each one
// goes into a Q.931 FACILITY message on the dummy call reference, the
// messages into LAPD I frames, the frames through ConvertTraceToPcapng into
// build/facility/etsi.pcapng and qsig.pcapng, and tshark decodes them as
// ETSI resp. QSIG ROSE. No frame may be malformed or carry a warning, and
// every frame must show its ROSE component. tshark 4.0 does not know the
// CCBS, CCNR, message-waiting and call-transfer object identifiers and
// says "Undecoded" for them; those are the only warnings let through.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using FacilityTsharkTest = testing_support::ContainerHeapTest;
// QSIG mwiActivate in object-identifier coding.
constexpr uint16_t kOpQsigMwiActivateIndex = 62;

XString X(const Bytes& b) { return XString::FromBytes(b.data(), b.size()); }
XString X(const char* s) { return XString::FromBytes(s, std::strlen(s)); }

// FACILITY on the dummy call reference (length 0) with the built element
// and the elements that follow it, in an I frame from the user side (SAPI 0,
// TEI 64), as a TRACE_D_TX record.
void AppendFacilityFrame(Bytes* stream, const uint8_t* built, const Bytes& more, uint32_t time) {
  ASSERT_NE(built, nullptr);
  Bytes frame = {0x00, 64 << 1 | 1, 0x00, 0x00, 0x08, 0x00, 0x62};
  frame.insert(frame.end(), built + 1, built + 1 + built[0]);
  frame.insert(frame.end(), more.begin(), more.end());
  uint8_t header[kTraceHeaderSize];
  EncodeTraceHeader({TRACE_D_TX, static_cast<uint16_t>(4 + frame.size()), time}, header);
  stream->insert(stream->end(), header, header + kTraceHeaderSize);
  const uint32_t objectId = 0x80000001;
  for (int i = 0; i < 4; ++i) stream->push_back(static_cast<uint8_t>(objectId >> (8 * i)));
  stream->insert(stream->end(), frame.begin(), frame.end());
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Capture {
 public:
  void Add(const uint8_t* built, const Bytes& more = {}) {
    AppendFacilityFrame(&stream_, built, more, ++frames_);
  }
  size_t Frames() const { return frames_; }

  std::string Write(const std::string& name) {
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(stream_.data(), stream_.size(), LapdRole::kUser, &pcap);
    EXPECT_TRUE(conversion.ok) << conversion.error;
    EXPECT_EQ(conversion.frames, frames_);
    const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "facility";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
    return path;
  }

 private:
  Bytes stream_;
  size_t frames_ = 0;
};

// tshark's complaints and the number of frames that show a ROSE component.
// The only warnings allowed are tshark's "Undecoded" notes on the CCBS,
// CCNR, message-waiting and explicit-call-transfer operations it has no
// decoder for.
bool Allowed(const std::string& message) {
  static const std::regex allowed("Undecoded (INV|RES): 0\\.4\\.0\\.(359|369|1065|745)\\.1\\.[0-9]+");
  return std::regex_match(message, allowed);
}

void CheckWithTshark(const std::string& path, const char* encoding, size_t frames) {
  const std::string prefs = std::string(" -o 'q932.facility_encoding:Dissect facility as ") + encoding + "'";
  const std::string complaints = path + ".complaints", components = path + ".components";
  const std::string command =
      "tshark -r " + path + prefs +
      " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' -T fields -E occurrence=a -E aggregator=/s "
      "-e frame.number -e _ws.malformed -e _ws.expert.message >" + complaints + " 2>/dev/null & tshark -r " + path +
      prefs + " -Y 'q932.ros.ROS' -T fields -e frame.number >" + components + " 2>/dev/null; s=$?; wait $! && exit $s";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::istringstream lines(Slurp(complaints));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    cells.resize(3);
    EXPECT_EQ(cells[1], "") << "malformed frame " << cells[0] << " in " << path;
    std::istringstream messages(cells[2]);
    for (std::string message; std::getline(messages, message, '/');) {
      EXPECT_TRUE(Allowed(message)) << "frame " << cells[0] << " of " << path << ": " << message;
    }
  }
  std::istringstream shownLines(Slurp(components));
  size_t shown = 0;
  for (std::string line; std::getline(shownLines, line);) ++shown;
  EXPECT_EQ(shown, frames) << path;
}

TEST_F(FacilityTsharkTest, EtsiInvokesAndResultsDecodeCleanly) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const XString number = X(Bytes{1, 0x21, 0x80, '1', '2', '3', '4'});
  const XString sub = X(Bytes{0xA0, 0x11, 0x22});
  const XString bc = X(Bytes{0x80, 0x90, 0xA3});
  const XString empty;
  DiversionArgs cf;
  cf.procedure = 0;
  cf.basicService = 0;
  cf.forwardedToNumber = number;
  cf.servedUserNumber = X(Bytes{1, 0x21, 0x80, '5', '6', '7'});
  // Deactivation and interrogation name no forwarded-to number.
  DiversionArgs allNumbers;
  allNumbers.servedUserNumber = X(Bytes{0, 0, 0});
  MwiArgs mwi;
  mwi.basicService = 1;
  mwi.receivingUserNumber = number;
  mwi.controllingUserNumber = X(Bytes{0, '9', '9'});
  mwi.numberOfMessages = 3;
  mwi.time = X("20240102030405");
  mwi.messageStatus = 0;
  mwi.messageReference = 7;
  mwi.invocationMode = 0;
  const CcbsCallDetails calls[] = {{number, sub, bc, empty, empty, 5, empty}};
  const DiversionEntry entries[] = {{0, 1, number, number, empty}};
  const XString numbers[] = {number};

  Capture capture;
  capture.Add(EncodeDiversionInvoke(kOpActivationDiversion, cf));
  capture.Add(EncodeDiversionInvoke(kOpDeactivationDiversion, allNumbers));
  capture.Add(EncodeDiversionInvoke(kOpInterrogationDiversion, allNumbers));
  capture.Add(EncodeInterrogationDiversionResult(3, 0, entries));
  capture.Add(EncodeInterrogateNumbersResult(4, 0, numbers));
  capture.Add(EncodeInvokeNoArgument(kOpInterrogateServedUserNumbers));
  capture.Add(EncodeResultOrErrorFor(kOpActivationDiversion, 5, 0x0C));
  capture.Add(EncodeCallInfoRetain(1));
  capture.Add(EncodeCcbsRequest(1));
  capture.Add(EncodeCcbsDeactivate(2));
  capture.Add(EncodeCcbsInterrogate(2, number));
  capture.Add(EncodeCcbsErase(0, 3, number, sub, bc, empty, empty, 1));
  capture.Add(EncodeCcbsRemoteUserFree(0, 3, number, sub, bc, empty, empty));
  capture.Add(EncodeCcbsCall(3));
  capture.Add(EncodeCcbsStatusRequest(0, 3, bc, empty, empty));
  capture.Add(EncodeCcbsStatusResult(6, 0, true));
  capture.Add(EncodeCcbsBFree(0, 3, number, sub, bc, empty, empty));
  capture.Add(EncodeEraseCallLinkage(1));
  capture.Add(EncodeCcbsStopAlerting(3));
  capture.Add(EncodeCcbsRequestResult(7, 0, 0, 3));
  capture.Add(EncodeCcbsInterrogateResult(8, 0, 0, calls));
  capture.Add(EncodeTransferInvoke(1));
  capture.Add(EncodeAocDCurrency(2, 150, X("EUR")));
  capture.Add(EncodeAocDUnits(5));
  capture.Add(EncodeAocECurrency(2, 150, X("EUR")));
  capture.Add(EncodeAocEUnits(5));
  capture.Add(EncodeMwiActivate(mwi));
  capture.Add(EncodeMwiDeactivate(mwi));
  capture.Add(EncodeConferenceBegin(5));
  capture.Add(EncodeConferenceAdd(1));
  capture.Add(EncodeConferenceSplit(1, 2));
  capture.Add(EncodeConferenceDrop(1));
  capture.Add(EncodeConferenceIsolate(1));
  capture.Add(EncodeConferenceReattach(1));
  capture.Add(EncodeCcnrRequest(1));
  capture.Add(EncodeCcnrInterrogate(2, number));
  capture.Add(EncodeCcnrRequestResult(9, 0, 0, 3));
  capture.Add(EncodeCcnrInterrogateResult(10, 0, 0, calls));
  capture.Add(EncodeCcnrRequestResult(11, 3, 0, 3));
  capture.Add(EncodeResultOrErrorFor(kOpCcbsCall, 12, 0));
  // The diversion notifications of the network role.
  capture.Add(EncodeDiversionInvoke(kOpActivationStatusNotification, cf));
  capture.Add(EncodeDiversionInvoke(kOpDeactivationStatusNotification, allNumbers));
  // What the network role sends its terminals: the CCBS invocations with
  // the called party's number and subaddress elements behind them, the
  // answers to their requests (a status "busy", a diversion error, empty
  // lists) and the reject of an operation nobody knows.
  const Bytes called = {0x70, 0x05, 0x81, '4', '7', '1', '1', 0x71, 0x02, 0x80, 0x50};
  capture.Add(EncodeCcbsStatusRequest(0, 3, bc, empty, empty), called);
  capture.Add(EncodeCcbsRemoteUserFree(0, 3, number, sub, bc, empty, empty), called);
  capture.Add(EncodeCcbsBFree(1, 3, number, empty, bc, empty, empty), called);
  capture.Add(EncodeCcbsErase(0, 3, number, sub, bc, empty, empty, 2), called);
  capture.Add(EncodeCcbsStatusResult(13, 0, false));
  capture.Add(EncodeResultOrErrorFor(kOpDeactivationDiversion, 14, 0x08));
  capture.Add(EncodeInterrogationDiversionResult(15, 0, {}));
  capture.Add(EncodeInterrogateNumbersResult(16, 0, {}));
  capture.Add(EncodeCcbsInterrogateResult(17, 0, 1, {}));
  capture.Add(EncodeCcnrInterrogateResult(18, 0, 1, {}));
  {
    const uint8_t unknown[] = {0x09, 0x91, 0xA1, 0x06, 0x02, 0x01, 0x33, 0x02, 0x01, 0x63};
    ComponentIterator iterator;
    ASSERT_TRUE(iterator.Init(unknown, sizeof unknown) && iterator.Next());
    capture.Add(EncodeReject(iterator, 1, 0x81));
  }
  ASSERT_FALSE(HasFailure());
  CheckWithTshark(capture.Write("etsi.pcapng"), "ETSI", capture.Frames());
}

TEST_F(FacilityTsharkTest, QsigNamesInBothCodingsDecodeCleanly) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  Capture capture;
  for (int standard : {0, 1}) {
    capture.Add(EncodeNameFromStruct(X(Bytes{0, 0x80, 'A', 'l', 'i', 'c', 'e'}), standard));
    capture.Add(EncodeNameFromStruct(X(Bytes{1, 0x80, 'B', 'o', 'b'}), standard));
    capture.Add(EncodeNameFromStruct(X(Bytes{2, 0x80, 'C'}), standard));
    capture.Add(EncodeNameFromStruct(X(Bytes{3}), standard));
    NameRecord extended;
    extended.decoded = 1;
    extended.kind = NameRecord::kAllowedExtended;
    extended.name = {1, X("Dora")};
    extended.characterSet = {1, 1};
    capture.Add(EncodeNameInvoke(MapOperationIndex(kOpCallingName, standard), extended));
    capture.Add(EncodeResultOrErrorFor(MapOperationIndex(kOpCalledName, standard), 4, 0));
    // Message waiting, as the dummy call carries it.
    MwiArgs mwi;
    mwi.basicService = 1;
    mwi.numberOfMessages = 2;
    mwi.receivingUserNumber = X(Bytes{0, '2', '0', '1'});
    mwi.controllingUserNumber = X(Bytes{0, '9', '9'});
    capture.Add(EncodeQsigMwi(mwi, true, standard));
    capture.Add(EncodeQsigMwi(mwi, false, standard));
    capture.Add(EncodeResultOrErrorFor(MapOperationIndex(kOpQsigMwiActivateIndex, standard), 5, 0));
    // The reject of a received invoke nobody knows, with the profile and
    // network facility extension the invoke came with.
    const uint8_t* invoke = EncodeNameInvoke(MapOperationIndex(kOpBusyName, standard), extended);
    ASSERT_NE(invoke, nullptr);
    const Bytes element(invoke + 2, invoke + 1 + invoke[0]);
    ComponentIterator iterator;
    ASSERT_TRUE(iterator.Init(element.data(), element.size()) && iterator.Next());
    capture.Add(EncodeReject(iterator, 1, 0x81));
  }
  ASSERT_FALSE(HasFailure());
  CheckWithTshark(capture.Write("qsig.pcapng"), "QSIG", capture.Frames());
}

}  // namespace
}  // namespace morvane
