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

#include <regex>
#include <string>
#include <vector>

#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/orlune/container_heap.h"
#include "tests/signalling/tshark_capture.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using FacilityTsharkTest = testing_support::ContainerHeapTest;
// QSIG mwiActivate in object-identifier coding.
constexpr uint16_t kOpQsigMwiActivateIndex = 62;

XString X(const Bytes& b) { return XString::FromBytes(b.data(), b.size()); }
XString X(const char* s) { return XString::FromBytes(s, std::strlen(s)); }

// tshark 4.0 has no decoder for the CCBS, CCNR, message-waiting and
// explicit-call-transfer operations: its "Undecoded" notes on them are the
// only warnings let through.
bool Allowed(const std::string& message) {
  static const std::regex allowed("Undecoded (INV|RES): 0\\.4\\.0\\.(359|369|1065|745)\\.1\\.[0-9]+");
  return std::regex_match(message, allowed);
}

struct Capture : tsharkcheck::Capture {
  Capture() : tsharkcheck::Capture("facility") {}
};

void CheckWithTshark(const std::string& path, const char* encoding, size_t frames) {
  tsharkcheck::CheckWithTshark(path, encoding, frames, Allowed);
}

using tsharkcheck::HaveTshark;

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
