// DispatchDSS1: the supplementary services an application asks for without
// a call. Each request becomes one invoke in a Facility element, sent in
// FACILITY with the dummy call reference; its answer comes back through
// the invocation table (RegisterInvoke, CompleteInvoke) or, after 1,000 ms
// of silence, as 0x3303.
#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"

namespace morvane {

namespace {

constexpr uint32_t kDChanProtQsig = 9;
// QSIG message waiting, in object-identifier coding.
constexpr uint16_t kOpQsigMwiActivate = 62;
constexpr uint16_t kOpQsigMwiDeactivate = 63;
// A number of messages that the request leaves out.
constexpr uint32_t kNoMessageCount = 0xFFFF;

}  // namespace

uint32_t DispatchDSS1::SendInvoke(const uint8_t* facility, FacDescriptor* request) {
  if (facility == nullptr) {
    // Nothing was built (too long for one element): nothing goes out.
    if (request) request->Release();
    return INFO_ILLEGAL_PARAMETER;
  }
  RefPtr<DispatchDSS1> hold(this);
  // The element is copied before anything else may build into the shared
  // buffer (completing an older invocation runs the application's handler).
  const XString element = FacilityBuffer::Element(facility);
  uint8_t copy[FacilityBuffer::kSize];
  std::memcpy(copy, facility, size_t(facility[0]) + 1);
  RegisterInvoke(copy, request);
  return InfoReq(element);
}

uint32_t DispatchDSS1::CfActivateReq(FacDescriptor* request, const DiversionArgs& args) {
  return SendInvoke(EncodeDiversionInvoke(kOpActivationDiversion, args), request);
}

uint32_t DispatchDSS1::CfDeactivateReq(FacDescriptor* request, const DiversionArgs& args) {
  return SendInvoke(EncodeDiversionInvoke(kOpDeactivationDiversion, args), request);
}

uint32_t DispatchDSS1::CfInterrogateParametersReq(FacDescriptor* request, const DiversionArgs& args) {
  return SendInvoke(EncodeDiversionInvoke(kOpInterrogationDiversion, args), request);
}

uint32_t DispatchDSS1::CfInterrogateNumbersReq(FacDescriptor* request) {
  return SendInvoke(EncodeInvokeNoArgument(kOpInterrogateServedUserNumbers), request);
}

uint32_t DispatchDSS1::CcbsRequestReq(FacDescriptor* request, uint16_t callLinkageId) {
  return SendInvoke(EncodeCcbsRequest(callLinkageId), request);
}

uint32_t DispatchDSS1::CcbsDeactivateReq(FacDescriptor* request, uint16_t ccbsReference) {
  return SendInvoke(EncodeCcbsDeactivate(ccbsReference), request);
}

uint32_t DispatchDSS1::CcbsInterrogateReq(FacDescriptor* request, uint16_t ccbsReference,
                                          const XString& partyNumber) {
  return SendInvoke(EncodeCcbsInterrogate(ccbsReference, partyNumber), request);
}

uint32_t DispatchDSS1::CcnrRequestReq(FacDescriptor* request, uint16_t callLinkageId) {
  return SendInvoke(EncodeCcnrRequest(callLinkageId), request);
}

uint32_t DispatchDSS1::CcnrInterrogateReq(FacDescriptor* request, uint16_t ccnrReference,
                                          const XString& partyNumber) {
  return SendInvoke(EncodeCcnrInterrogate(ccnrReference, partyNumber), request);
}

uint32_t DispatchDSS1::CfActivationNotifyReq(FacDescriptor* request, const DiversionArgs& args) {
  return SendInvoke(EncodeDiversionInvoke(kOpActivationStatusNotification, args), request);
}

uint32_t DispatchDSS1::CfDeactivationNotifyReq(FacDescriptor* request, const DiversionArgs& args) {
  return SendInvoke(EncodeDiversionInvoke(kOpDeactivationStatusNotification, args), request);
}

// ---- message waiting --------------------------------------------------------------------

const uint8_t* EncodeQsigMwi(const MwiArgs& args, bool activate, int qsigStandard) {
  const uint16_t index = MapOperationIndex(activate ? kOpQsigMwiActivate : kOpQsigMwiDeactivate, qsigStandard);
  FacilityEncoder encoder;
  if (BeginInvoke(&encoder, index, 0) == nullptr) return FinishEncoder(&encoder);
  encoder.Open(kBerSequence);
  encoder.position = EncodePartyNumberFromStruct(encoder.position, encoder.End(), args.receivingUserNumber);
  encoder.position = EncodeInteger(encoder.position, encoder.End(), args.basicService, kBerEnumerated);
  if (!args.controllingUserNumber.IsEmpty()) {
    // The message centre as a party number: [1] constructed.
    encoder.Open(0xA1);
    encoder.position = EncodePartyNumberFromStruct(encoder.position, encoder.End(), args.controllingUserNumber);
    encoder.Pop();
  }
  if (activate && args.numberOfMessages != 0xFFFFFFFF && args.numberOfMessages != kNoMessageCount)
    encoder.position = EncodeInteger(encoder.position, encoder.End(), args.numberOfMessages, 0x83);
  return FinishEncoder(&encoder);
}

namespace {

uint32_t SendQsigMwi(DispatchDSS1* dispatcher, FacDescriptor* request, const MwiArgs& args, bool activate) {
  Controller* line = dispatcher->GetController();
  const uint8_t* built = EncodeQsigMwi(args, activate, line ? int(line->GetOption('P')) : 0);
  if (built == nullptr) {
    if (request) request->Release();
    return INFO_ILLEGAL_PARAMETER;
  }
  return ExternalDSS1Dummy::Start(dispatcher->GetController(), dispatcher, args.receivingUserNumber,
                                  args.controllingUserNumber, built, request);
}

}  // namespace

uint32_t DispatchDSS1::MwiActivateReq(FacDescriptor* request, const MwiArgs& args) {
  if (GetController() && GetController()->GetOption('B') == kDChanProtQsig)
    return SendQsigMwi(this, request, args, true);
  return SendInvoke(EncodeMwiActivate(args), request);
}

uint32_t DispatchDSS1::MwiDeactivateReq(FacDescriptor* request, const MwiArgs& args) {
  if (GetController() && GetController()->GetOption('B') == kDChanProtQsig)
    return SendQsigMwi(this, request, args, false);
  return SendInvoke(EncodeMwiDeactivate(args), request);
}

}  // namespace morvane
