/*
 * Carries CAPI 2.0 messages between a registered application and the rest of the driver.
 * PutMessage checks a message's length and ID, opens a context frame with the addressed PLCI or
 * NCCI current, and lets Dispatch20 walk the request's structs before an installed handler or a
 * method here answers it. In the other direction, call offers, info elements, line events and
 * received facility invocations are held against the ListenInfo of their controller, where one
 * applies, and queued as indications. Listens, interconnections and pending facility records sit
 * in maps guarded by the driver lock; their counted references are released once the lock is gone,
 * and CapiRelease and the destructor empty them.
 */
#include "morvane/capi/applic20.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/capi/plci20.h"
#include "morvane/signalling/dss1.h"

namespace morvane {

namespace {

// The smallest n (0-32) with 2^n >= x.
uint32_t Bits(uint64_t x) {
  // Counts up from 0: x = 0 and x = 1 both give 0, and 5 gives 3, since 4 < 5 <= 8. The count
  // stops at 32, so anything above 2^32 gives 32 too.
  uint32_t n = 0;
  while (n < 32 && (uint64_t(1) << n) < x) ++n;
  return n;
}

// The key is the address of the object, so an entry belongs to this controller object and not to
// whichever number it is reached by.
uint64_t ControllerKey(const Controller* controller) { return reinterpret_cast<uintptr_t>(controller); }

}  // namespace

// Reads the header of a CAPI struct, which is one length byte, or 0xFF and a 16-bit length. 05
// gives 5 bytes of contents at + 1; FF 2C 01 gives 300 bytes at + 3. The answer is false for a
// null pointer, for a struct that begins at or behind the end, and for contents that run past it.
// The outputs may have been written even then, so the result must be tested before they are used.
bool StructContents(const uint8_t* at, const uint8_t* end, const uint8_t** contents, size_t* length) {
  if (!at || at >= end) return false;
  if (*at != 0xFF) {
    *contents = at + 1;
    *length = *at;
  } else {
    // The long form needs its three header bytes inside the message before the 16-bit length is
    // read.
    if (end - at < 3) return false;
    *contents = at + 3;
    *length = CapiReadU16(at + 1);
  }
  // The difference cannot be negative: at lies before end, and the long form has shown three
  // bytes, so contents is at most equal to end and the cast to size_t does not wrap.
  return size_t(end - *contents) >= *length;
}

namespace {

// FACILITY_REQ and _RESP: the facility parameter struct at offset 14.
constexpr size_t kFacilityParamOffset = 14;

// The function word of a facility parameter, or 0 when it has none.
uint16_t FacilityFunction(const CapiMessage& message) {
  // A message that ends before the struct, and a struct shorter than two bytes, both give 0. That
  // is also a real function number (selectors 3, 5 and 8 have a function 0), so 0 alone does not
  // tell that the word was missing.
  const uint8_t* contents;
  size_t length;
  if (!StructContents(message.Data() + kFacilityParamOffset, message.End(), &contents, &length) || length < 2)
    return 0;
  return CapiReadU16(contents);
}

// "dws" from the address on and a function word inside the struct.
bool FacilityWellFormed(const CapiMessage& message) {
  // The parameters start at offset 8: 4 bytes of address and 2 of selector put the struct at 14,
  // which is kFacilityParamOffset.
  if (!CheckParams<"dws">(message.Params(), message.End())) return false;
  const uint8_t* contents;
  size_t length;
  if (!StructContents(message.Data() + kFacilityParamOffset, message.End(), &contents, &length)) return false;
  // A struct of length 0 passes the walk above but holds no function word; it is refused here.
  return CheckParams<"w">(contents, contents + length) != nullptr;
}

void TraceCapiBytes(const uint8_t* bytes, size_t length) {
  // Leaves before any work when tracing is off, as PutMessage comes through here with each
  // message.
  if (GetTraceFlags() == 0 || !bytes || length == 0) return;
  TraceRing::WriteRecord(TRACE_CAPI, bytes, uint16_t(length > 0xFFFF ? 0xFFFF : length));
}

// The whole parameter list of every CAPI 2.0 request, from the address on.
// Each request is walked over all of it before any handler runs (CONNECT_REQ
// by its own case in Dispatch20, whose walk finds its structs too), so that no
// struct is ever read past the end of the message, whichever fields the
// handler goes on to read: one whose length runs past the end is refused
// here with the request's confirmation. Trailing parameters may be absent
// or a fixed-size one cut short (clients send LISTEN_REQ without the second
// CIP mask); the handlers judge those with their own checks. Responses have
// no confirmation: their handlers check what they read and drop or refuse
// the rest as each one's rule says; so do the manufacturer requests, whose
// parameters are the manufacturer's.
struct RequestFormat {
  // Its low byte is the index in RequestRowIndex. Two rows with the same low byte would share one
  // entry, and the later row would win.
  uint16_t command;
  // Whether every struct of the request's parameter list that begins inside
  // the message also ends inside it: PresentStructsFit for its format.
  bool (*structsFit)(const uint8_t* start, const uint8_t* end);
  uint16_t info;  // the Info of the confirmation when a parameter is cut short
};
// Dispatch20 skips the walk for a request without a row, so a new request whose handler reads
// structs needs one here. The format starts at the address: for LISTEN_REQ "ddddss" puts the
// controller at offset 8, the info mask at 12, the CIP mask at 16, the second CIP mask at 20 and
// two structs behind them.
constexpr RequestFormat kRequestFormats[] = {
    {kAlertReq, &PresentStructsFit<"ds">, INFO_ILLEGAL_PARAMETER},
    {kDisconnectReq, &PresentStructsFit<"ds">, INFO_ILLEGAL_PARAMETER},
    {kListenReq, &PresentStructsFit<"ddddss">, INFO_ILLEGAL_PARAMETER},
    {kInfoReq, &PresentStructsFit<"dss">, INFO_ILLEGAL_PARAMETER},
    {kSelectBProtocolReq, &PresentStructsFit<"ds">, INFO_ILLEGAL_PARAMETER},
    {kFacilityReq, &PresentStructsFit<"dws">, INFO_ILLEGAL_PARAMETER},
    {kConnectB3Req, &PresentStructsFit<"ds">, 0x3008},  // NCPI coding
    {kDisconnectB3Req, &PresentStructsFit<"ds">, INFO_ILLEGAL_PARAMETER},
    {kDataB3Req, &PresentStructsFit<"ddwwwp">, INFO_ILLEGAL_PARAMETER},
    {kResetB3Req, &PresentStructsFit<"ds">, INFO_ILLEGAL_PARAMETER},
};

// The row of each request by its command byte, plus one (0: no row), built
// once when the program is compiled: every request and response asks, and a
// look-up costs the same for the last row as for the first.
struct RequestRowIndex {
  // Zero-filled, so a command byte that no row names reads 0. Row 0 (ALERT_REQ) is stored as 1,
  // which keeps it apart from "no row".
  uint8_t rowPlusOne[256] = {};
  constexpr RequestRowIndex() {
    for (size_t row = 0; row < std::size(kRequestFormats); ++row)
      rowPlusOne[kRequestFormats[row].command & 0xFF] = uint8_t(row + 1);
  }
};
constexpr RequestRowIndex kRequestRowIndex;

// Null means that there is nothing to walk, not that the command is unknown. The subcommand is
// tested first because a response shares its command byte with the request: without the test
// DATA_B3_RESP would be walked with the format of DATA_B3_REQ.
const RequestFormat* FormatOfRequest(uint16_t command) {
  // Only requests (subcommand 0x80) have rows.
  if ((command & 0xFF00) != 0x8000) return nullptr;
  const uint8_t rowPlusOne = kRequestRowIndex.rowPlusOne[command & 0xFF];
  return rowPlusOne == 0 ? nullptr : &kRequestFormats[rowPlusOne - 1];
}

// What the address of a message names that its handler works on: the
// message's frame looks it up and makes it current as it opens.
enum class AddressNames : uint8_t { kOther, kPlci, kNcci };

// A command whose case in Dispatch20 uses the addressee must be listed here. Left at kOther its
// addressee stays null, so a request would be answered as not found and a response dropped.
// INFO_REQ and the FACILITY messages are kOther because their address may name a controller as
// well as a connection; they look it up themselves.
AddressNames NamedByAddress(uint16_t command) {
  switch (command) {
    case kAlertReq:
    case kDisconnectReq:
    case kSelectBProtocolReq:
    case kConnectB3Req:
    case kConnectResp:
    case kDisconnectResp:
      return AddressNames::kPlci;
    case kDisconnectB3Req:
    case kResetB3Req:
    case kDataB3Req:
    case kConnectB3Resp:
    case kDisconnectB3Resp:
    case kDataB3Resp:
      return AddressNames::kNcci;
    default:
      return AddressNames::kOther;
  }
}

// Responses that need nothing: nothing would read their context, so they
// open none.
bool NeedsNothing(uint16_t command) {
  // PutMessage answers these with 0 once length and ID have passed. Dispatch20 has the same list
  // as a group of empty cases, so a response that gains a handler has to leave both.
  switch (command) {
    case kConnectActiveResp:
    case kInfoResp:
    case kConnectB3ActiveResp:
    case kResetB3Resp:
    case kConnectB3T90ActiveResp:
      return true;
    default:
      return false;
  }
}

// Calls that a listen mask lets through when their CIP is not in it
// themselves: index = CIP value of the call.
uint16_t CipFallback(uint16_t cip) {
  // The answer is a bit number of the CIP mask, 0 meaning no fallback. A call of CIP 16 passes a
  // mask of 0x2, 17 passes 0x10, 18 to 25 and 28 pass 0x4, and 26 and 27 pass 0x200. It is a
  // single step: the fallback's own fallback is not tried.
  if (cip == 16) return 1;
  if (cip == 17) return 4;
  if (cip >= 18 && cip <= 25) return 2;
  if (cip == 26 || cip == 27) return 9;
  if (cip == 28) return 2;
  return 0;
}

// The range is tested before the shift, since shifting a 32-bit value by 32 or more is undefined.
// A bit number outside the mask counts as not set.
bool MaskHas(uint32_t mask, uint32_t bit) { return bit < 32 && (mask >> bit) & 1; }

// The manufacturer function of a line-event kind.
constexpr uint16_t kLineEventFunctions[] = {17, 21, 23, 24, 25};

}  // namespace

// One table for the whole program. As a static inside the function it exists from the first call
// on, so installing code may run during static initialisation in whatever order. A null entry
// marks a command that is not served.
Capi20Handlers& Capi20RequestHandlers() {
  static Capi20Handlers handlers;
  return handlers;
}

namespace {

// Keys the network-side invocations and the answers to them in kRows. The same function numbers
// occur under other selectors too (9 is also a row of selector 3), so selector and function are
// needed together.
constexpr uint16_t kSelectorNetwork = 0x83;

}  // namespace

// The facility services of the application itself; a selector that no row
// (and no PLCI or NCCI map) binds answers 0x300B.
const MessageMapRow Application20::kRows[] = {
    // ---- DTMF, wake-up, line interconnect and echo cancelling ----
    FacilityRow<&Application20::DtmfListenStart>(FacilityKey(1), 1),
    FacilityRow<&Application20::DtmfListenStop>(FacilityKey(1), 2),
    FacilityRow<&Application20::DtmfSend>(FacilityKey(1), 3),
    FacilityRow<&Application20::DtmfListenStart>(FacilityKey(1), 4),
    FacilityRow<&Application20::DtmfMute>(FacilityKey(1), 244),
    FacilityRow<&Application20::DtmfMute>(FacilityKey(1), 245),
    FacilityRow<&Application20::SpecialTonesStart>(FacilityKey(1), 246),
    FacilityRow<&Application20::SpecialTonesStop>(FacilityKey(1), 247),
    FacilityRow<&Application20::DtmfCharacterSet>(FacilityKey(1), 248),
    FacilityRow<&Application20::DtmfCharacterSet>(FacilityKey(1), 249),
    FacilityRow<&Application20::SpecialTonesStart>(FacilityKey(1), 250),
    FacilityRow<&Application20::SpecialTonesStop>(FacilityKey(1), 251),
    FacilityRow<&Application20::WakeUp>(FacilityKey(4)),
    FacilityRow<&Application20::LiGetSupportedServices>(FacilityKey(5), 0),
    FacilityRow<&Application20::LiConnect>(FacilityKey(5), 1),
    FacilityRow<&Application20::LiDisconnect>(FacilityKey(5), 2),
    FacilityRow<&Application20::EcGetSupportedServices>(FacilityKey(8), 0),
    FacilityRow<&Application20::EcEnable>(FacilityKey(8), 1),
    FacilityRow<&Application20::EcDisable>(FacilityKey(8), 2),
    // ---- supplementary services without a call: requests of selector 3 ----
    FacilityRow<&Application20::SsGetSupportedServices>(FacilityKey(3), 0),
    FacilityRow<&Application20::SsListen>(FacilityKey(3), 1),
    FacilityRow<&Application20::SsCfActivate>(FacilityKey(3), 9),
    FacilityRow<&Application20::SsCfDeactivate>(FacilityKey(3), 10),
    FacilityRow<&Application20::SsCfInterrogateParameters>(FacilityKey(3), 11),
    FacilityRow<&Application20::SsCfInterrogateNumbers>(FacilityKey(3), 12),
    FacilityRow<&Application20::SsCcbsRequest>(FacilityKey(3), 15),
    FacilityRow<&Application20::SsCcbsDeactivate>(FacilityKey(3), 16),
    FacilityRow<&Application20::SsCcbsInterrogate>(FacilityKey(3), 17),
    FacilityRow<&Application20::SsMwiActivate>(FacilityKey(3), 19),
    FacilityRow<&Application20::SsMwiDeactivate>(FacilityKey(3), 20),
    FacilityRow<&Application20::SsCcnrRequest>(FacilityKey(3), 21),
    FacilityRow<&Application20::SsCcnrInterrogate>(FacilityKey(3), 22),
    FacilityRow<&Application20::SsResume>(FacilityKey(3), 5),
    FacilityRow<&Application20::SsCcbsCall>(FacilityKey(3), 18),
    FacilityRow<&Application20::SsConfBegin>(FacilityKey(3), 23),
    // ---- their results (events of selector 3) ----
    EventRow<&Application20::SsResultWithHandle>(EventKey(3), 9),
    EventRow<&Application20::SsResultWithHandle>(EventKey(3), 10),
    EventRow<&Application20::SsCfParametersResult>(EventKey(3), 11),
    EventRow<&Application20::SsCfNumbersResult>(EventKey(3), 12),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 14),
    EventRow<&Application20::SsCcbsRequestResult>(EventKey(3), 15),
    EventRow<&Application20::SsResultWithHandle>(EventKey(3), 16),
    EventRow<&Application20::SsCcbsInterrogateResult>(EventKey(3), 17),
    // A CCNR request's answer has the form of a CCBS request's.
    EventRow<&Application20::SsCcbsRequestResult>(EventKey(3), 21),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 18),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 19),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 20),
    EventRow<&Application20::SsCcbsInterrogateResult>(EventKey(3), 22),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 26),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 27),
    EventRow<&Application20::SsPlainResult>(EventKey(3), 28),
    // ---- received invocations: notifications, network-side indications,
    // and the answers to them
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8000),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8001),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8002),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8003),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8004),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8005),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8006),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8007),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8008),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8009),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x800A),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x800B),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x800C),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x800D),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x800F),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8010),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8011),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8012),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8013),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8014),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8015),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8016),
    EventRow<&Application20::NotificationInd>(EventKey(kSelectorSupplementaryServices), 0x8017),
    EventRow<&Application20::CcbsStatusRequestInd>(EventKey(kSelectorSupplementaryServices), 0x800E),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 9),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 10),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 11),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 12),
    // The terminals' CCBS and CCNR invocations, which the application
    // answers as well.
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 15),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 16),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 17),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 21),
    EventRow<&Application20::NetworkInd>(EventKey(kSelectorNetwork), 22),
    FacilityRow<&Application20::NetCfActivationNotify>(FacilityKey(kSelectorNetwork), 9),
    FacilityRow<&Application20::NetCfDeactivationNotify>(FacilityKey(kSelectorNetwork), 10),
    FacilityRow<&Application20::NetCcbsEraseCallLinkageId>(FacilityKey(kSelectorNetwork), 13),
    FacilityRow<&Application20::NetCcbsStatus>(FacilityKey(kSelectorNetwork), 14),
    FacilityRow<&Application20::NetCcbsRemoteUserFree>(FacilityKey(kSelectorNetwork), 15),
    FacilityRow<&Application20::NetCcbsBFree>(FacilityKey(kSelectorNetwork), 16),
    FacilityRow<&Application20::NetCcbsErase>(FacilityKey(kSelectorNetwork), 17),
    FacilityRow<&Application20::NetCcbsStopAlerting>(FacilityKey(kSelectorNetwork), 18),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorSupplementaryServices), 0x800E),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 9),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 10),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 11),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 12),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 15),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 16),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 17),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 21),
    FacilityRow<&Application20::InvocationResp>(FacilityResponseKey(kSelectorNetwork), 22),
};
// The base is the empty map, so what is addressed to the application finds its handler in kRows or
// not at all.
const MessageMap Application20::kMessageMap{&MessageMapBase::kEmptyMap,
                                            std::span<const MessageMapRow>(Application20::kRows)};

// ---------------------------------------------------------------------------
// Registration

size_t Application20::PoolSize(uint32_t messageBufferSize, uint32_t maxLogicalConnections, uint32_t maxB3Blocks,
                                uint32_t maxB3DataLength, uint16_t* info) {
  using L = RegistrationLimits;
  // Tested before the upper limits: a registration with a block size too small and other values
  // too large is told about the block size. The result 0 means refused and info says why; an
  // accepted registration gives at least 32768.
  if (maxB3DataLength < L::kMinB3DataLength) {
    *info = INFO_BLOCK_SIZE_TOO_SMALL;
    return 0;
  }
  if (maxB3DataLength > L::kMaxB3DataLength || maxB3Blocks > L::kMaxB3Blocks ||
      maxLogicalConnections > L::kMaxLogicalConnections || messageBufferSize > L::kMaxMessageBuffer) {
    *info = INFO_BUFFER_TOO_LARGE;
    return 0;
  }
  // One data block in 32-bit words; small blocks round up to 8 words.
  uint64_t slot = (uint64_t(maxB3DataLength) + 11) / 4;
  // The + 11 adds 8 bytes to the block and rounds up to whole words. 128 bytes give 139 / 4 = 34
  // words, raised to 40 here; 2048 bytes give 514 words, which is above 64 and stays.
  if (slot <= 64) slot = (slot + 7) & ~uint64_t(7);
  // Bits rounds each factor up to a power of two, and the 2 stands for the 4 bytes of a word, so a
  // sum of at most 27 keeps the data blocks within 2^27 bytes. For 2 connections, 7 blocks and
  // 2048 bytes the sum is 1 + 3 + 10 + 2 = 16.
  if (Bits(maxLogicalConnections) + Bits(maxB3Blocks) + Bits(slot) + 2 >= 28) {
    *info = INFO_BUFFER_TOO_LARGE;
    return 0;
  }
  *info = 0;
  // The message part has a floor of 32 KB, whatever smaller size the caller names.
  const uint64_t messages = messageBufferSize > 32768 ? messageBufferSize : 32768;
  // With 2 connections, 7 blocks of 2048 bytes and the smallest message part this is 32768 + 4 *
  // 514 * 2 * 7 = 61552 bytes. With no connections or no blocks the message part alone remains.
  return size_t(messages + 4 * slot * maxLogicalConnections * maxB3Blocks);
}

Register20Result Application20::Register20(ApplicationSignalTarget* signalTarget, void* poolMemory,
                                           uint32_t messageBufferSize, uint32_t maxLogicalConnections,
                                           uint32_t maxB3Blocks, uint32_t maxB3DataLength) {
  return RegisterApplication<Application20>("Register20", signalTarget, poolMemory, messageBufferSize,
                                            maxLogicalConnections, maxB3Blocks, maxB3DataLength);
}

Application20::Application20(ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength, uint32_t maxB3Blocks,
                             uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize)
    : Application("Application20", signalTarget, maxB3DataLength, maxB3Blocks, maxLogicalConnections, poolMemory,
                  poolSize) {
  // The info masks of all ListenInfos or'ed (none yet): layer 3 reports a
  // dozen elements per call that no listen asks for, answered without a
  // look-up.
  SetInfoBitsAsked(0);
}

// Repeats the emptying that CapiRelease does, for an application destroyed without it. On maps
// that are already empty the loops end at their first look.
Application20::~Application20() {
  DeleteListenInfos();
  DeleteInterconnections();
  DropPendingFacility(0);
}

uint16_t Application20::CapiRelease() {
  // Without an ID there is nothing registered to release: the call answers 0 and touches nothing.
  if (ApplId() == 0) return 0;
  Trace(TRACE_TEXT_API, "Release20(%d)", unsigned(ApplId()));
  // ReleaseAll may give up the last reference held elsewhere. This one keeps the object and its
  // maps alive for the two calls behind it.
  RefPtr<Application20> self(this);
  // The listens go before the connections: ConnectInd offers a call only where it finds a
  // ListenInfo, so no new PLCI is made on a listen while ReleaseAll ends the old ones.
  DeleteListenInfos();
  ReleaseAll();
  DeleteInterconnections();
  DropPendingFacility(0);
  return 0;
}

// The queue belongs to the base class, which CAPI 1.1 applications use as well. The arguments are
// the Info values of CAPI 2.0, the overflow first and the empty queue second.
MessageOrInfo Application20::GetMessage() { return DequeueMessage(INFO_QUEUE_OVERFLOW, INFO_QUEUE_EMPTY); }

uint16_t Application20::SetSignal(ApplicationSignal callback, void* parameter) {
  Trace(TRACE_TEXT_API, "SetSignal20(%d, %p, %p)", unsigned(ApplId()), reinterpret_cast<void*>(callback),
        parameter);
  StoreSignal(callback, parameter);
  return 0;
}

// ---------------------------------------------------------------------------
// Listen

ListenInfo* Application20::FindListenInfo(Controller* controller) const {
  // The record comes back without a reference for the caller and after the lock is gone. It must
  // not be kept across ChangeListen or DeleteListenInfos, which release it. A null controller
  // finds nothing, so callers need no test of their own.
  if (!controller) return nullptr;
  DriverLockGuard lock;
  return static_cast<ListenInfo*>(listenInfos_.Find(ControllerKey(controller)));
}

uint16_t Application20::SetListen(uint32_t flags, Controller* controller, uint32_t infoMask, uint32_t cipMask,
                                  bool set, uint32_t manufacturerBits, uint32_t notificationMask,
                                  uint32_t dChannelAccess) {
  const uint16_t info =
      ChangeListen(flags, controller, infoMask, cipMask, set, manufacturerBits, notificationMask, dChannelAccess);
  // Runs whatever ChangeListen answered and behind it: a record that was altered or removed has to
  // leave the or'ed masks, or WantsInfo would go on judging by the old bits.
  CollectInfoMasks();
  ApplicationInterestChanged();
  return info;
}

void Application20::CollectInfoMasks() {
  // Built anew from the records instead of being adjusted, because a bit one listen gives up may
  // still be set in another. 0x201 and 0x010 give 0x211; when the first listen goes, 0x010 is
  // left.
  uint32_t any = 0;
  DriverLockGuard lock;
  for (OrderedMap::Node* node = listenInfos_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node))
    any |= static_cast<const ListenInfo*>(node->value)->infoMask;
  // Stored while the lock is still held, so that another thread's change cannot fall between the
  // walk and the store and be overwritten with an older value.
  SetInfoBitsAsked(any);
}

uint16_t Application20::ChangeListen(uint32_t flags, Controller* controller, uint32_t infoMask, uint32_t cipMask,
                                     bool set, uint32_t manufacturerBits, uint32_t notificationMask,
                                     uint32_t dChannelAccess) {
  if (!controller) return INFO_ILLEGAL_IDENTIFIER;
  // manufacturerBits says which bits are touched, setBits what they become. With manufacturerBits
  // 0x6 a mask of 0x7 turns into 0x1 when set is false and stays 0x7 when it is true; bits outside
  // 0x6 keep their value.
  const uint32_t setBits = set ? manufacturerBits : 0;
  if (ListenInfo* listen = FindListenInfo(controller)) {
    // Each flag lets one field through and the others stay as they are, so a LISTEN_REQ does not
    // disturb what the manufacturer functions have set.
    if (flags & 1) listen->manufacturerMask = (listen->manufacturerMask & ~manufacturerBits) | setBits;
    if (flags & 2) listen->cipMask = cipMask;
    if (flags & 4) listen->infoMask = infoMask;
    if (flags & 8) listen->notificationMask = notificationMask;
    if (flags & 0x10) listen->dChannelAccess = dChannelAccess;
    // A record that asks for nothing is taken out, so that finding one means there is a listen. It
    // leaves the map under the lock and is released outside it, as the last release destroys it.
    if (listen->AllClear()) {
      {
        DriverLockGuard lock;
        listenInfos_.Remove(ControllerKey(controller));
      }
      listen->Release();
    }
    return 0;
  }
  // Nothing asked and no record to change: the answer is 0 and none is made. Otherwise a new
  // record takes all the values and the flags are not looked at, so a caller passes 0 for the
  // fields it does not mean to set, as ListenReq does.
  if ((infoMask | cipMask | notificationMask | dChannelAccess | setBits) == 0) return 0;
  // A line that cannot give its dispatcher (its Info) gets no ListenInfo:
  // one without the dispatcher would be offered none of the line's calls.
  // A line without D-channel signalling names neither and is listened to.
  const TargetOrInfo found = controller->GetDispatcher(LinkAddress());
  if (!found.target && found.info) return found.info;
  RefPtr<ListenInfo> listen(new (MORVANE_HERE) ListenInfo(controller, found.target, this, infoMask, cipMask, setBits,
                                                           notificationMask, dChannelAccess));
  if (!listen) return INFO_OUT_OF_LISTEN;
  // Declared after listen and therefore destroyed before it: when Insert fails, the record is
  // released with the lock already gone.
  DriverLockGuard lock;
  if (!listenInfos_.Insert(ControllerKey(controller), listen.get())) return INFO_OUT_OF_LISTEN;
  // The reference goes over to the map, and whoever removes the entry releases it.
  listen.Detach();
  return 0;
}

// ---------------------------------------------------------------------------
// Line interconnect bookkeeping

namespace {

// The selector of the two indications below. Their function words are 1 when an interconnection
// comes into being and 2 when it ends.
constexpr uint16_t kSelectorLineInterconnect = 5;
constexpr uint16_t kInterconnectConnected = 1;
constexpr uint16_t kInterconnectDisconnected = 2;

// Used both for the outer map and for the members of a set. DeleteInterconnections turns the key
// back into the pointer, which works because the outer entry holds a reference to the address.
uint64_t AddressKey(const PlciAddress* address) { return reinterpret_cast<uintptr_t>(address); }

// The addresses one PlciAddress is interconnected with, each counted.
struct InterconnectionSet : HeapObject {
  // Keyed by AddressKey of the member. The relation has a direction: b in the set of a says
  // nothing about a in the set of b.
  OrderedMap members;
};

}  // namespace

uint32_t Application20::AddressSeenBy(PlciAddress* address) const {
  // The controller number or'ed into the PLCI's own number gives the value messages carry: 1 and
  // 0x200 make 0x201.
  return GetControllerNumber(address->GetController()) | address->Number();
}

// Looks in the set of a alone. For the other direction the arguments have to be exchanged.
bool Application20::Interconnected(PlciAddress* a, PlciAddress* b) const {
  DriverLockGuard lock;
  auto* set = static_cast<InterconnectionSet*>(interconnections_.Find(AddressKey(a)));
  return set && set->members.Find(AddressKey(b)) != nullptr;
}

uint32_t Application20::InterconnectionCount(PlciAddress* a) const {
  DriverLockGuard lock;
  auto* set = static_cast<InterconnectionSet*>(interconnections_.Find(AddressKey(a)));
  return set ? uint32_t(set->members.Count()) : 0;
}

// Records and indicates one direction. Joining two calls both ways takes a second call with the
// arguments exchanged.
void Application20::AddInterconnection(PlciAddress* a, PlciAddress* b) {
  if (!a || !b) return;
  {
    DriverLockGuard lock;
    auto* set = static_cast<InterconnectionSet*>(interconnections_.Find(AddressKey(a)));
    if (!set) {
      set = new (MORVANE_HERE) InterconnectionSet();
      if (!set) return;
      // The outer map did not take the set, so nothing refers to it: it is deleted here and a gets
      // no reference.
      if (!interconnections_.Insert(AddressKey(a), set)) {
        delete set;
        return;
      }
      // One reference to a for the outer map's key, taken when its set is made and given back when
      // the set goes, however many members come between.
      a->AddRef();
    }
    // A pair that is already recorded ends here, so a repeated call neither counts b twice nor
    // queues a second indication.
    if (!set->members.InsertIfAbsentLocked(AddressKey(b), b).inserted) return;
    b->AddRef();
  }
  // The parameter struct is 7 bytes long: the function word (2), then a struct of one length byte
  // and the 4-byte address of b. The disconnect indication adds the reason word inside the inner
  // struct, which makes 9.
  QueueMessage<"dw(w(d))">(nullptr, kFacilityInd, AddressSeenBy(a), kSelectorLineInterconnect, kInterconnectConnected,
                           AddressSeenBy(b));
}

void Application20::RemoveInterconnection(PlciAddress* a, PlciAddress* b, uint16_t reason) {
  if (!a || !b) return;
  // Both stay alive for the indication even when the sets held their last
  // references.
  RefPtr<PlciAddress> holdA(a);
  RefPtr<PlciAddress> holdB(b);
  PlciAddress* member;
  InterconnectionSet* emptied = nullptr;
  {
    DriverLockGuard lock;
    auto* set = static_cast<InterconnectionSet*>(interconnections_.Find(AddressKey(a)));
    // An address without a set has no interconnections: nothing is released and nothing indicated.
    if (!set) return;
    member = static_cast<PlciAddress*>(set->members.Remove(AddressKey(b)));
    // The set goes with its last member, and with it the outer map's reference to a.
    if (set->members.Count() == 0) {
      interconnections_.Remove(AddressKey(a));
      emptied = set;
    }
  }
  // The references are given back only now, outside the lock, since a release can be the last and
  // run a destructor.
  if (member) member->Release();
  if (emptied) {
    delete emptied;
    a->Release();
  }
  QueueMessage<"dw(w(dw))">(nullptr, kFacilityInd, AddressSeenBy(a), kSelectorLineInterconnect,
                            kInterconnectDisconnected, AddressSeenBy(b), reason);
}

void Application20::RemoveInterconnections(PlciAddress* a, uint16_t reason) {
  if (!a) return;
  RefPtr<PlciAddress> holdA(a);
  // Each round takes the first member left: the set shrinks under the calls
  // and goes with its last member.
  for (;;) {
    RefPtr<PlciAddress> b;
    {
      DriverLockGuard lock;
      auto* set = static_cast<InterconnectionSet*>(interconnections_.Find(AddressKey(a)));
      OrderedMap::Node* first = set ? set->members.First() : nullptr;
      if (!first || OrderedMap::IsEnd(first)) return;
      // Taken as a counted reference under the lock, because the calls below drop the one the set
      // holds.
      b = static_cast<PlciAddress*>(first->value);
    }
    // This call removes the member just found, so the loop comes nearer its end with every round.
    // The second call clears the opposite direction. When a is joined both ways with b and c, two
    // rounds queue four indications.
    RemoveInterconnection(a, b.get(), reason);
    RemoveInterconnection(b.get(), a, reason);
  }
}

void Application20::DeleteInterconnections() {
  for (;;) {
    InterconnectionSet* set;
    PlciAddress* a;
    {
      DriverLockGuard lock;
      OrderedMap::Node* node = interconnections_.First();
      if (OrderedMap::IsEnd(node)) return;
      // The key is the address itself. The pointer is still good, because the reference that came
      // with the set is given back only at the end of the round.
      a = reinterpret_cast<PlciAddress*>(static_cast<uintptr_t>(node->key));
      // Out of the map, the set can no longer be reached by the other methods and is taken apart
      // here. Unlike RemoveInterconnections this queues no indications.
      set = static_cast<InterconnectionSet*>(interconnections_.Remove(node->key));
    }
    for (;;) {
      PlciAddress* member;
      {
        DriverLockGuard lock;
        OrderedMap::Node* node = set->members.First();
        if (OrderedMap::IsEnd(node)) break;
        member = static_cast<PlciAddress*>(set->members.Remove(node->key));
      }
      if (member) member->Release();
    }
    delete set;
    // Last, after the members and the set are gone: this may be the final reference to a.
    a->Release();
  }
}

void Application20::DeleteListenInfos() {
  // Cleared before the records go, so WantsInfo says no from here on without looking for one.
  SetInfoBitsAsked(0);
  ApplicationInterestChanged();
  while (true) {
    ListenInfo* listen;
    {
      DriverLockGuard lock;
      OrderedMap::Node* node = listenInfos_.First();
      if (OrderedMap::IsEnd(node)) return;
      // One record in each hold of the lock, so that its release happens outside. The walk starts
      // afresh at the first node, as the previous one is gone.
      listen = static_cast<ListenInfo*>(listenInfos_.Remove(node->key));
    }
    if (listen) listen->Release();
  }
}

int Application20::EarlyB3Enabled(Controller* controller) {
  ListenInfo* listen = FindListenInfo(controller);
  // Bit 9 (0x200) of the info mask that the last listen on this controller set. Without a listen
  // the answer is 0.
  return listen && (listen->infoMask & (1u << 9)) ? 1 : 0;
}

uint32_t Application20::NotificationMask(Controller* controller) {
  ListenInfo* listen = FindListenInfo(controller);
  // 0 without a listen, which makes the mask tests of NotificationInd and CcbsStatusRequestInd
  // drop the event.
  return listen ? listen->notificationMask : 0;
}

// ---------------------------------------------------------------------------
// Offers from layer 3

PLCI* Application20::ConnectInd(Controller* controller, MsgTarget* call, ServiceRecord* service,
                                NumberRecord* numbers, CallParams* params) {
  ContextFrame frame;
  // Makes this application current while the handler runs. The frame is popped at the one exit
  // below; a return put in between would leave it open.
  PushContextApplication(&frame, this);
  PLCI* plci = nullptr;
  ListenInfo* listen = FindListenInfo(controller);
  // An application whose queue has overflowed, or that does not listen on this controller, is not
  // offered the call, and the answer stays null.
  if (!Overflowed() && listen) {
    // Converted first, since the CIP is then derived from what the record holds, and the tests
    // below go by that CIP.
    service->From1tr6Service();
    service->DeriveCIP(controller->GetBearerVariant());
    const uint16_t cip = service->cip;
    // Three tries in this order: the bit of the call's own CIP, the bit of its fallback, then bit
    // 0. A call of CIP 16 passes mask 0x10000 by the first, 0x2 by the second and 0x1 by the
    // third.
    bool accept = cip != 0 && MaskHas(listen->cipMask, cip);
    if (!accept && cip < 29 && CipFallback(cip) != 0) accept = MaskHas(listen->cipMask, CipFallback(cip));
    if (!accept && (listen->cipMask & 1)) {
      // Let in by bit 0 alone, the call is passed on with CIP 0. With mask 0x10001 a call of CIP
      // 16 matches its own bit and keeps 16. The change is made in the caller's record.
      service->cip = 0;
      accept = true;
    }
    const Capi20Handlers& handlers = Capi20RequestHandlers();
    if (accept && handlers.createIncoming) plci = handlers.createIncoming(controller, call, service, numbers, params);
  }
  PopContext(&frame);
  return plci;
}

PLCI* Application20::ResumeInd(Controller* controller, MsgTarget* call, const uint8_t* callIdentity) {
  const Capi20Handlers& handlers = Capi20RequestHandlers();
  // Tested before the frame is pushed, so this return has none to pop. A resumed call is not held
  // against the listen masks.
  if (!handlers.createResumed) return nullptr;
  ContextFrame frame;
  PushContextApplication(&frame, this);
  PLCI* plci = handlers.createResumed(controller, call, callIdentity);
  PopContext(&frame);
  return plci;
}

bool Application20::WantsInfo(Controller* controller, int16_t maskBit) {
  // The or'ed mask spans the listens of this application on all controllers and is read without
  // the map, so most useless questions could end here. A negative bit number marks an element that
  // cannot be asked for.
  if (maskBit < 0 || !MaskHas(InfoBitsAsked(), uint32_t(maskBit))) return false;
  const ListenInfo* listen = FindListenInfo(controller);
  // The or'ed mask may owe its bit to another controller: when only controller 1 asks for bit 4,
  // controller 2 passes the test above and is turned down here.
  return listen && MaskHas(listen->infoMask, uint32_t(maskBit));
}

void Application20::InfoInd(Controller* controller, uint32_t plciAddress, InfoRecord* info) {
  ListenInfo* listen = FindListenInfo(controller);
  if (!listen) return;
  // May change the record, so the mask bit, the info number and the contents are read only after
  // it.
  ConvertInfoToEtsi(info);
  if (info->maskBit < 0 || !MaskHas(listen->infoMask, uint32_t(info->maskBit))) return;
  QueueMessage<"dws">(nullptr, kInfoInd, plciAddress, uint16_t(info->infoNumber), info->contents.Struct());
}

uint32_t Application20::ControllerNumberOf(Controller* controller) const {
  if (!controller) return 0;
  if (OptionFlags() & kAppFlagLineNumbers) return controller->LineNumber() | 0x80;
  return controller->CapiNumber();
}

void Application20::ManufacturerInd(Controller* controller, uint32_t id, const char* format, const CapiArg* args,
                                    size_t count) {
  // "dd" + the caller's parameters.
  char combined[32];
  // snprintf returns the length it would have needed, so a format that does not fit is noticed.
  // The indication is then dropped, as a shortened format would no longer match its arguments.
  if (std::snprintf(combined, sizeof combined, "dd%s", format) >= int(sizeof combined)) return;
  CapiArg all[8];
  // Two of the eight places go to the controller and the id, which leaves six for the caller; an
  // indication with more is dropped.
  if (count + 2 > sizeof all / sizeof all[0]) return;
  all[0] = ControllerNumberOf(controller);
  all[1] = id;
  for (size_t i = 0; i < count; ++i) all[i + 2] = args[i];
  QueueMessageV(nullptr, kManufacturerInd, combined, all, count + 2);
}

void Application20::LineEventInd(Controller* controller, uint32_t kind, const void* data, uint32_t length) {
  // kind serves twice, as the index of the function number and as the bit of manufacturerMask.
  // Kind 2 is function 23 and needs bit 0x4. A kind without a function is ignored.
  if (kind >= sizeof kLineEventFunctions / sizeof kLineEventFunctions[0]) return;
  // An event of a controller is judged by the listen there. One without a controller has no listen
  // to ask, so the application's own flag decides.
  if (controller) {
    ListenInfo* listen = FindListenInfo(controller);
    if (!listen || !MaskHas(listen->manufacturerMask, kind)) return;
  } else if (lineEventFlag_ == 0) {
    return;
  }
  // The "m" of the format takes two arguments, the length and then the bytes, so "w(m)" goes with
  // three.
  const CapiArg args[] = {kLineEventFunctions[kind], length, data};
  ManufacturerInd(controller, kManufacturerHlv, "w(m)", args, 3);
}

uint32_t Application20::LineInterest(Controller* controller) const {
  const ListenInfo* listen = FindListenInfo(controller);
  if (!listen) return 0;
  // The bit for D-channel frames is taken from dChannelAccess alone; whatever manufacturerMask
  // holds in that place is masked out first.
  return (listen->manufacturerMask & ~kInterestDChannelFrames) | (listen->dChannelAccess ? kInterestDChannelFrames : 0);
}

void Application20::DChannelRxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) {
  ListenInfo* listen = FindListenInfo(controller);
  // The access must equal the one listened to; frames of another access are dropped.
  if (!listen || listen->dChannelAccess != access || !packet) return;
  // Word and frame bytes go into one struct: "(wm)" uses up prefix, length and data.
  const CapiArg args[] = {0, 1, prefix, packet->Length(), packet->Data()};
  ManufacturerInd(controller, kManufacturerAvm, "dd(wm)", args, 5);
}

void Application20::DChannelTxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet) {
  ListenInfo* listen = FindListenInfo(controller);
  if (!listen || listen->dChannelAccess != access) return;
  XString frame;
  // Low byte first, as the "w" in DChannelRxInd puts it into the message. Here the struct is built
  // by hand because the packet may be a chain, and one "m" takes a single run of bytes.
  const uint8_t prefixBytes[2] = {uint8_t(prefix), uint8_t(prefix >> 8)};
  if (!frame.AssignBytes(prefixBytes, 2)) return;
  // Joins the parts of the chain in order. If an append fails the whole indication is dropped, so
  // that no shortened frame is queued. A null packet leaves the prefix alone.
  for (Packet* part = packet; part; part = part->Next())
    if (!frame.Append(part->Data(), part->Length())) return;
  const CapiArg args[] = {0, 1, frame.Struct()};
  ManufacturerInd(controller, kManufacturerAvm, "dds", args, 3);
}

XString Application20::AppendPartyName(Controller* controller, const XString& number, const PartyRecord& party) {
  // The number comes back unchanged when there is no host, no controller or the controller's
  // option is off.
  if (party.host.IsEmpty() || !controller || controller->GetOption('Y') == 0) return number;
  ListenInfo* listen = FindListenInfo(controller);
  // An application that has bit 13 (0x2000) of its info mask set gets the plain number.
  if (listen && (listen->infoMask & (1u << 13))) return number;
  // Puts an @ between the two: number 100 and host h become 100@h.
  return XString::Concat(XString::ConcatChar(number, 0x40), party.host);
}

// ---------------------------------------------------------------------------
// Lookups

// A lookup finds the object and makes it current in one hold of the lock:
// it cannot go between the two, and most requests start with one.
PLCI* Application20::LookupPLCIObject(uint32_t key) {
  // The low 16 bits of a PLCI address are at least 0x100; below that is a controller number.
  // Tested ahead of the lock, so such a key does not cost an acquisition.
  if ((key & 0xFFFF) < 0x100) return nullptr;
  // Declared before the lock and so destroyed after it: what the look-up hands over for release is
  // dealt with outside the lock. LookupNCCI and OpenMessageFrame keep the same order.
  ContextReleases releases;
  DriverLockGuard lock;
  return LookupPLCILocked(key, &releases);
}

ConnectionID* Application20::LookupNCCI(uint32_t address) {
  // An NCCI has a bit set above the low 16: 0x10101 can be one, while 0x0101 is a PLCI.
  if (address < 0x10000) return nullptr;
  ContextReleases releases;
  DriverLockGuard lock;
  return LookupNCCILocked(address, &releases);
}

PLCI* Application20::LookupPLCILocked(uint32_t key, ContextReleases* releases) {
  // Repeated here because OpenMessageFrame comes straight to this method with the raw address.
  if ((key & 0xFFFF) < 0x100) return nullptr;
  // The upper half is cut off, so the NCCI address 0x10101 leads to PLCI 0x0101.
  ConnectionID* connection = FindConnectionLocked(key & 0xFFFF);
  // A connection under this key that is not a PLCI counts as not found and does not become
  // current.
  PLCI* plci = connection ? connection->AsPlci() : nullptr;
  if (plci) SetContextPLCILocked(plci, releases);
  return plci;
}

ConnectionID* Application20::LookupNCCILocked(uint32_t address, ContextReleases* releases) {
  if (address < 0x10000) return nullptr;
  ConnectionID* ncci = FindConnectionLocked(address);
  // A connection without a ContextNcci is still returned; it just does not become the current one.
  if (ContextNcci* context = ncci ? ncci->AsContextNcci() : nullptr) SetContextNCCILocked(context, releases);
  return ncci;
}

Controller* Application20::LookupController(uint32_t number) {
  // From 0x100 on the number is a PLCI or NCCI address. INFO_REQ relies on the null to tell the
  // two uses apart.
  if (number >= 0x100) return nullptr;
  Controller* controller = nullptr;
  if (number >= 0x80) {
    SetOptionFlags(kAppFlagLineNumbers);
    controller = FindLine(number & 0x7F);
  } else if (OptionFlags() & kAppFlagLineNumbers) {
    controller = FindLine(number);
  } else if (number >= 1 && number <= kMaxCapiControllers) {
    controller = FindCapiController(number);
  }
  if (controller) SetContextController(controller);
  return controller;
}

void Application20::QueueNotFound(const CapiMessage& message) {
  // The confirmation differs from its request by one bit of the subcommand: 0x8005 becomes 0x8105.
  // This fits requests whose confirmation is address and Info.
  QueueMessage<"dw">(message, uint16_t(message.Command() | 0x0100), message.Address(), INFO_ILLEGAL_IDENTIFIER);
}

// Passes the result of a look-up through and confirms the request as not found when it is null, so
// the caller has nothing left to send. Meant for requests; the response cases of Dispatch20 test
// the addressee directly.
template <typename T>
T* Application20::Found(T* object, const CapiMessage& message) {
  if (!object) QueueNotFound(message);
  return object;
}

PLCI* Application20::FindPLCI(const CapiMessage& message) {
  return Found(LookupPLCIObject(message.Address() & 0xFFFF), message);
}

ConnectionID* Application20::FindNCCI(const CapiMessage& message) { return Found(LookupNCCI(message.Address()), message); }

Controller* Application20::FindController(const CapiMessage& message) {
  // The whole address goes in, not its low byte, so a PLCI address in a message meant for a
  // controller is answered as not found.
  Controller* controller = LookupController(message.Address());
  if (!controller) QueueNotFound(message);
  return controller;
}

// ---------------------------------------------------------------------------
// PUT_MESSAGE

uint16_t Application20::PutMessage(std::span<const uint8_t> buffer) {
  // The message states its own length in the first word. A buffer too short for that word counts
  // with its size.
  const size_t length = buffer.size() >= 2 ? CapiReadU16(buffer.data()) : buffer.size();
  // Traced before the checks, so refused messages show up too, and at most as many bytes as the
  // buffer holds.
  TraceCapiBytes(buffer.data(), length < buffer.size() ? length : buffer.size());
  const uint16_t id = buffer.size() >= 4 ? CapiReadU16(buffer.data() + 2) : 0;
  // A message refused whole, and a response that needs nothing, run no
  // code that reads the context: they open no frame.
  if (length < kCapiMinMessage || length > buffer.size() || ApplId() == 0 || id != ApplId()) {
    Trace(TRACE_TEXT, "Invalid message, len = %d, ID = %D/%D", unsigned(length), unsigned(id), unsigned(ApplId()));
    return INFO_ILLEGAL_MESSAGE;
  }
  // Bytes behind the stated length are cut off here, so End() is the end of the message for the
  // checks that follow and not that of the buffer.
  const CapiMessage message{buffer.first(length)};
  if (NeedsNothing(message.Command())) return 0;
  ContextFrame frame;
  const Addressee addressee = OpenMessageFrame(&frame, message);
  const uint16_t result = Dispatch20(message, addressee);
  // Dispatch20 returns from many places; the frame is closed here for all of them, so it must not
  // leave in another way.
  PopContext(&frame);
  return result;
}

// The frame opens with the application current and, in the same hold of the
// lock, the PLCI or NCCI the address names becomes current: most messages
// name one, and a second acquisition for its lookup would cost as much as
// the first.
Application20::Addressee Application20::OpenMessageFrame(ContextFrame* frame, const CapiMessage& message) {
  const AddressNames names = NamedByAddress(message.Command());
  Addressee addressee;
  ContextReleases releases;
  DriverLockGuard lock;
  // The application comes first: the look-ups below set the PLCI or NCCI in the frame this call
  // opens. An address that finds nothing leaves the addressee null.
  PushContextApplicationLocked(frame, this, &releases);
  if (names == AddressNames::kPlci) addressee.plci = LookupPLCILocked(message.Address(), &releases);
  if (names == AddressNames::kNcci) addressee.ncci = LookupNCCILocked(message.Address(), &releases);
  return addressee;
}

void Application20::Unserved(const CapiMessage& message) {
  Trace(TRACE_TEXT, "Oops, message was %W", unsigned(message.Command()));
}

[[gnu::cold, gnu::noinline]] void Application20::RefuseCutShort(const CapiMessage& m, uint16_t info) {
  const uint16_t confirmation = uint16_t(m.Command() | 0x0100);
  // Two confirmations have more than address and Info: FACILITY_CONF repeats the selector from
  // offset 12 and ends with a struct, and DATA_B3_CONF carries the data handle from offset 18
  // ahead of the Info, which tells the application which block is meant.
  switch (m.Command()) {
    case kFacilityReq:
      QueueMessage<"dwws">(m, confirmation, m.Address(), info, m.U16At(12), nullptr);
      break;
    case kDataB3Req:
      QueueMessage<"dww">(m, confirmation, m.Address(), m.U16At(18), info);
      break;
    default:
      QueueMessage<"dw">(m, confirmation, m.Address(), info);
      break;
  }
}

uint16_t Application20::Dispatch20(const CapiMessage& m, const Addressee& addressee) {
  // The walk over the request's structs is inline: every message passes
  // here, and only a refused one needs the code that answers it.
  if (const RequestFormat* row = FormatOfRequest(m.Command()); row && !row->structsFit(m.Params(), m.End())) {
    // The return value is still 0: the message was accepted, and the refusal travels in the
    // confirmation.
    RefuseCutShort(m, row->info);
    return 0;
  }
  const Capi20Handlers& h = Capi20RequestHandlers();
  // A command whose handler is not installed is not served at all.
  auto served = [&](auto handler) {
    // The caller returns INFO_ILLEGAL_MESSAGE for this, so the error comes back from PUT_MESSAGE
    // itself and no confirmation is queued.
    if (!handler) Unserved(m);
    return handler != nullptr;
  };
  switch (m.Command()) {
    case kAlertReq:
    case kDisconnectReq:
    case kSelectBProtocolReq:
    case kConnectB3Req: {
      auto handler = m.Command() == kAlertReq            ? h.alertReq
                     : m.Command() == kDisconnectReq     ? h.disconnectReq
                     : m.Command() == kSelectBProtocolReq ? h.selectBProtocolReq
                                                          : h.connectB3Req;
      // Asked before the addressee is judged; otherwise a request could get a confirmation and an
      // error from PUT_MESSAGE as well.
      if (!served(handler)) return INFO_ILLEGAL_MESSAGE;
      if (PLCI* plci = Found(addressee.plci, m)) handler(plci, m);
      return 0;
    }
    case kConnectReq: {
      // The walk of the request's parameters finds the structs its handler
      // reads as well. The last one, a second calling party number, is
      // optional.
      ConnectReqStructs structs;
      if (!LocatePresentStructs<"dwssssssssss">(m.Params(), m.End(), structs.at, &structs.present)) {
        RefuseCutShort(m, INFO_ILLEGAL_PARAMETER);
        return 0;
      }
      if (!served(h.connectReq)) return INFO_ILLEGAL_MESSAGE;
      // The controller may be null here, as LookupController queues nothing. The handler has to
      // answer that case.
      h.connectReq(LookupController(m.Address()), m, structs);
      return 0;
    }
    case kListenReq:
      ListenReq(m);
      return 0;
    case kInfoReq:
      // The address names a controller or a PLCI. One below 0x100 that finds no controller goes on
      // to FindPLCI, which finds nothing either and sends the confirmation.
      if (Controller* controller = LookupController(m.Address())) {
        QueueMessage<"dw">(m, kInfoConf, m.Address() & 0xFF, ControllerInfoReq(controller, m));
        return 0;
      }
      if (!served(h.infoReq)) return INFO_ILLEGAL_MESSAGE;
      if (PLCI* plci = FindPLCI(m)) h.infoReq(plci, m);
      return 0;
    case kFacilityReq:
      FacilityReq(m);
      return 0;
    case kDisconnectB3Req:
    case kResetB3Req: {
      auto handler = m.Command() == kDisconnectB3Req ? h.disconnectB3Req : h.resetB3Req;
      if (!served(handler)) return INFO_ILLEGAL_MESSAGE;
      if (ConnectionID* ncci = Found(addressee.ncci, m)) handler(ncci, m);
      return 0;
    }
    case kDataB3Req:
      if (!served(h.dataB3Req)) return INFO_ILLEGAL_MESSAGE;
      // The null addressee is left to DataB3Req, because its confirmation needs the data handle.
      DataB3Req(m, addressee.ncci);
      return 0;
    case kManufacturerReq:
    case kManufacturerResp: {
      auto handler = m.Command() == kManufacturerReq ? h.manufacturerReq : h.manufacturerResp;
      if (!served(handler)) return INFO_ILLEGAL_MESSAGE;
      // The address is not looked up for these; the handler gets the application and the message
      // and sorts it out itself.
      handler(this, m);
      return 0;
    }
    case kConnectResp:
    case kDisconnectResp: {
      auto handler = m.Command() == kConnectResp ? h.connectResp : h.disconnectResp;
      if (!served(handler)) return INFO_ILLEGAL_MESSAGE;
      // A response has no confirmation, so one for a PLCI that is gone is dropped and still
      // answered with 0.
      if (addressee.plci) handler(addressee.plci, m);
      return 0;
    }
    // Responses that need nothing: PutMessage passes them by before it
    // opens a frame, as nothing would read it before it closed.
    case kConnectActiveResp:
    case kInfoResp:
    case kConnectB3ActiveResp:
    case kResetB3Resp:
    case kConnectB3T90ActiveResp:
      return 0;
    case kFacilityResp:
      FacilityResp(m);
      return 0;
    case kConnectB3Resp:
    case kDisconnectB3Resp:
    case kDataB3Resp: {
      auto handler = m.Command() == kConnectB3Resp      ? h.connectB3Resp
                     : m.Command() == kDisconnectB3Resp ? h.disconnectB3Resp
                                                        : h.dataB3Resp;
      if (!served(handler)) return INFO_ILLEGAL_MESSAGE;
      if (addressee.ncci) handler(addressee.ncci, m);
      return 0;
    }
    default:
      Unserved(m);
      return INFO_ILLEGAL_MESSAGE;
  }
}

void Application20::ListenReq(const CapiMessage& m) {
  // Controller, info mask and CIP mask must be there before they are read.
  if (!CheckParams<"ddd">(m.Params(), m.End())) {
    QueueMessage<"dw">(m, kListenConf, m.Address(), INFO_ILLEGAL_PARAMETER);
    return;
  }
  Controller* controller = FindController(m);
  if (!controller) return;
  // 6 is 2 | 4: the CIP mask from offset 16 and the info mask from offset 12 are replaced, the
  // rest of the record stays. When both are 0 and nothing else is asked for, the record is
  // removed.
  const uint16_t info = SetListen(6, controller, m.U32At(12), m.U32At(16), false, 0, 0, 0);
  QueueMessage<"dw">(m, kListenConf, m.Address(), info);
}

uint16_t Application20::ControllerInfoReq(Controller* controller, const CapiMessage& m) {
  // Called party number, then Additional Info.
  if (!CheckParams<"dss">(m.Params(), m.End())) return INFO_ILLEGAL_PARAMETER;
  // The 4 bytes skipped are the address; behind them struct 0 is the called party number and
  // struct 1 the Additional Info.
  const uint8_t* additional = NthStruct(m.Params() + 4, 1, m.End());
  if (!additional) return INFO_ILLEGAL_PARAMETER;
  CallParams params;
  // Paired with Free at the end. There is no return between the two, and a new one would have to
  // free the parameters first.
  params.Init();
  uint16_t info = ParseAdditionalInfo(&params, additional, m.End());
  // Only facility data is sent from here. An Additional Info that parses but has none is confirmed
  // with 0.
  if (info == 0 && !params.facilityDataArray.IsEmpty()) {
    if (controller->GetOption('D')) {
      // To the terminals: a FACILITY message with the dummy call reference.
      static const uint8_t kHeader[] = {0x08, 0x00, 0x62};
      XString frame = XString::FromBytes(kHeader, sizeof kHeader);
      if (frame.Append(params.facilityDataArray.Data(), params.facilityDataArray.Length())) {
        RefPtr<Packet> packet(MakePacket(nullptr, frame));
        if (packet) controller->SendDChannelFrame(packet.get());
      }
    } else if (MsgTarget* dispatcher = controller->GetDispatcher(params.link).target) {
      const CapiSignallingLinks& links = SignallingLinks();
      // The dispatcher is reached through an installed pointer. Where none is installed, the
      // request is confirmed as a service not supported.
      info = links.dispatchInfoReq ? links.dispatchInfoReq(dispatcher, params.facilityDataArray)
                                   : INFO_SERVICE_NOT_SUPPORTED;
    } else {
      info = INFO_ILLEGAL_PARAMETER;
    }
  }
  params.Free();
  return info;
}

void Application20::DataB3Req(const CapiMessage& m, ConnectionID* ncci) {
  // NCCI, Data32, length, handle: read only once they are known to be there.
  if (!CheckParams<"ddww">(m.Params(), m.End())) {
    QueueMessage<"dww">(m, kDataB3Conf, m.Address(), m.U16At(18), INFO_ILLEGAL_PARAMETER);
    return;
  }
  const uint16_t handle = m.U16At(18);
  if (!ncci) {
    // Built here and not by QueueNotFound, whose shorter form would put the Info where
    // DATA_B3_CONF has its handle. An unknown NCCI is reported ahead of a length that is too
    // large.
    QueueMessage<"dww">(m, kDataB3Conf, m.Address(), handle, INFO_ILLEGAL_IDENTIFIER);
  } else if (m.U16At(16) > MaxB3DataLength()) {
    QueueMessage<"dww">(m, kDataB3Conf, m.Address(), handle, INFO_DATA_LENGTH_NOT_SUPPORTED);
  } else {
    // Dispatch20 has already made sure that this handler is installed. The length is within what
    // the application registered.
    Capi20RequestHandlers().dataB3Req(ncci, m);
  }
}

// ---------------------------------------------------------------------------
// FACILITY

void Application20::SendConfV(const CapiMessage& request, uint16_t info, const char* format, const CapiArg* args,
                              size_t argCount) {
  char combined[64];
  CapiArg all[24];
  // The caller's format goes inside the service struct: "w" becomes "dww(w(w))". Four arguments
  // are put in front, so at most 20 of the caller's fit. What does not fit is traced and not sent.
  if (std::snprintf(combined, sizeof combined, "dww(w(%s))", format ? format : "") >= int(sizeof combined) ||
      argCount + 4 > sizeof all / sizeof all[0]) {
    Trace(TRACE_TEXT, "oops, %s line %d", "applic20", unsigned(__LINE__));
    return;
  }
  all[0] = request.Address();
  all[1] = info;
  all[2] = request.U16At(12);
  // Repeats the function of the request, so the application can match the answer. It is 0 when the
  // request had none.
  all[3] = FacilityFunction(request);
  for (size_t i = 0; i < argCount; ++i) all[i + 4] = args[i];
  QueueMessageV(request, kFacilityConf, combined, all, argCount + 4);
}

MessageMapBase* Application20::FacilityTarget(uint32_t address) {
  // 0x10101 leads to the NCCI, 0x0101 to the PLCI and 0x01 to the application itself. Null comes
  // only from the two look-ups; the controller number is not checked here. A PLCI or NCCI that is
  // found also becomes current.
  if (address >= 0x10000) return LookupNCCI(address);
  if (address >= 0x100) return LookupPLCIObject(address & 0xFFFF);
  return this;
}

void Application20::FacilityReq(const CapiMessage& m) {
  if (!FacilityWellFormed(m)) {
    QueueMessage<"dwws">(m, kFacilityConf, m.Address(), INFO_ILLEGAL_PARAMETER, m.U16At(12), nullptr);
    return;
  }
  MessageMapBase* target = FacilityTarget(m.Address());
  if (!target) {
    SendConf(m, INFO_ILLEGAL_IDENTIFIER, "");
    return;
  }
  // Keeps the target alive until the dispatch is over, as its handler may end the very connection
  // it belongs to.
  RefPtr<MessageMapBase> hold(target);
  if (!target->DispatchFacilityReq(this, m.bytes)) SendConf(m, INFO_FACILITY_NOT_SUPPORTED, "");
}

void Application20::FacilityResp(const CapiMessage& m) {
  if (FacilityWellFormed(m)) {
    if (MessageMapBase* target = FacilityTarget(m.Address())) {
      RefPtr<MessageMapBase> hold(target);
      target->DispatchFacilityResp(this, m.bytes);
    }
  }
  // The response carries the number of the indication it answers. The record goes after the
  // dispatch, because InvocationResp still looks it up, and also when the response was malformed,
  // so that it does not linger.
  DropPendingFacility(m.Number());
}

void Application20::AddPendingFacility(uint16_t number, RefObject* descriptor) {
  // 0 cannot be a key, because DropPendingFacility takes it to mean all records.
  if (!descriptor || number == 0) return;
  RefObject* old;
  {
    DriverLockGuard lock;
    // Message numbers are 16 bits wide and come round again, so an unanswered record may still be
    // there under this one. The new record takes its place; if the insertion fails, the old one is
    // put back.
    old = static_cast<RefObject*>(pendingFacilities_.Remove(number));
    if (!pendingFacilities_.Insert(number, descriptor)) {
      if (old) pendingFacilities_.Insert(number, old);
      return;
    }
    // Counted while the lock is held, so that no other thread can remove and release the record
    // before the map's reference exists.
    descriptor->AddRef();
  }
  if (old) old->Release();
}

RefObject* Application20::FindPendingFacility(uint16_t number) const {
  DriverLockGuard lock;
  // Without a reference for the caller, who takes one of its own if the record is to outlive a
  // DropPendingFacility.
  return static_cast<RefObject*>(pendingFacilities_.Find(number));
}

// Number 0 (never an indication's) drops every record.
void Application20::DropPendingFacility(uint16_t number) {
  // A number other than 0 needs one round; 0 goes round until the map is empty. Each record is
  // released outside the lock.
  while (true) {
    RefObject* record;
    {
      DriverLockGuard lock;
      if (number != 0) {
        record = static_cast<RefObject*>(pendingFacilities_.Remove(number));
      } else {
        OrderedMap::Node* node = pendingFacilities_.First();
        record = OrderedMap::IsEnd(node) ? nullptr : static_cast<RefObject*>(pendingFacilities_.Remove(node->key));
      }
    }
    if (!record) return;
    record->Release();
    if (number != 0) return;
  }
}

// ---------------------------------------------------------------------------
// Received invocations

void Application20::FacilityEventInd(FacDescriptor* descriptor, Controller* controller, std::span<const uint8_t> data,
                                     bool pending) {
  // The number the queue gives the indication becomes the key of the pending record, which is why
  // the record is made after queueing.
  const uint16_t number =
      QueueMessage<"dw(w(m))">(nullptr, kFacilityInd, ControllerNumberOf(controller), descriptor->Selector(),
                               descriptor->Function(), uint32_t(data.size()), data.data());
  if (pending) AddPendingFacility(number, descriptor);
}

void Application20::NotificationInd(FacDescriptor* event, Controller* controller, uint32_t,
                                    std::span<const uint8_t> data) {
  // Without its descriptor the event does not say which notification it is.
  if (event == nullptr) return;
  ContextFrame frame;
  PushContextApplication(&frame, this);
  // The class of the function is a set of bits: one in common with the notification mask is
  // enough. Nothing is kept, as these functions have no row for a response.
  if (PLCI20::NotificationClass(event->Function()) & NotificationMask(controller))
    FacilityEventInd(event, controller, data, false);
  PopContext(&frame);
}

void Application20::CcbsStatusRequestInd(FacDescriptor* event, Controller* controller, uint32_t,
                                         std::span<const uint8_t> data) {
  if (event == nullptr) return;
  ContextFrame frame;
  PushContextApplication(&frame, this);
  // Asked for like the other notifications, but the descriptor is kept: function 0x800E has a
  // response row, and InvocationResp needs the record.
  if (PLCI20::NotificationClass(event->Function()) & NotificationMask(controller))
    FacilityEventInd(event, controller, data, true);
  PopContext(&frame);
}

void Application20::NetworkInd(FacDescriptor* event, Controller* controller, uint32_t,
                               std::span<const uint8_t> data) {
  if (event == nullptr) return;
  ContextFrame frame;
  PushContextApplication(&frame, this);
  // Queued without asking the notification mask, and kept, since each function bound to this
  // method has a response row under the same selector.
  FacilityEventInd(event, controller, data, true);
  PopContext(&frame);
}

namespace {

// The service parameter each answer must hold.
const char* AnswerFormat(uint16_t selector, uint16_t function) {
  // The selector decides first, as the numbers below count only for the network selector. Null
  // means that the function takes no answer, and InvocationResp then drops the response. "ws" is a
  // word followed by a list struct.
  if (selector == kSelectorSupplementaryServices) return function == 0x800E ? "w" : nullptr;
  switch (function) {
    case 9:
    case 10:
    case 16: return "w";
    case 11:
    case 12: return "ws";
    case 15:
    case 21: return "www";
    case 17:
    case 22: return "wws";
    default: return nullptr;
  }
}

// The list struct behind `at` as received (length octets included).
FacilityList ListAt(const uint8_t* at, const uint8_t* end) {
  FacilityList list;
  // Null when the struct does not fit; the list then stays empty. A struct 02 xx xx is copied as 3
  // bytes.
  const uint8_t* behind = SkipParams(at, end, "s");
  if (behind) list.entries = XString::FromBytes(at, size_t(behind - at));
  return list;
}

}  // namespace

void Application20::InvocationResp(MessageMapBase*, std::span<const uint8_t> message, const MessageMapRow&) {
  const uint8_t* end = message.data() + message.size();
  const uint8_t* parameter;
  size_t parameterLength;
  if (message.size() <= kFacilityParamOffset ||
      !StructContents(message.data() + kFacilityParamOffset, end, &parameter, &parameterLength))
    return;
  // Each level is bounded by the one around it: the service struct must end inside the parameter
  // struct, not merely inside the message.
  const uint8_t* parameterEnd = parameter + parameterLength;
  const uint8_t* service;
  size_t serviceLength;
  if (!CheckParams<"ws">(parameter, parameterEnd) || !StructContents(parameter + 2, parameterEnd, &service, &serviceLength))
    return;
  const uint16_t selector = CapiReadU16(message.data() + 12);
  const uint16_t function = CapiReadU16(parameter);
  const char* format = AnswerFormat(selector, function);
  const uint8_t* serviceEnd = service + serviceLength;
  // The whole service parameter is checked against its format before a word of it is read. A
  // response that fails is dropped, as there is no confirmation to refuse it with.
  if (format == nullptr || !CheckParams(service, serviceEnd, format)) return;
  // The record kept for the indication this answers, and the dispatcher
  // that received the invocation, while it still serves.
  RefPtr<RefObject> pending(FindPendingFacility(CapiReadU16(message.data() + 6)));
  auto* descriptor = dynamic_cast<FacDescriptor*>(pending.get());
  morvane::Dispatch* dispatcher = InvocationDescriptor::DispatcherOf(pending.get());
  // Also the end for a response whose indication is unknown or already answered: FacilityResp has
  // dropped the record by then, and the cast of a null pointer gives null.
  if (descriptor == nullptr || dispatcher == nullptr) return;
  RefPtr<morvane::Dispatch> holdDispatcher(dispatcher);
  const uint16_t word1 = CapiReadU16(service);
  // The length alone is tested here. With the format "ws" these two bytes belong to the list
  // struct, but functions 11 and 12 do not use word2.
  const uint16_t word2 = serviceLength >= 4 ? CapiReadU16(service + 2) : 0;
  // The check against "www" has shown six bytes, so offset 4 is inside the struct. The other
  // formats leave it 0.
  const uint16_t word3 = std::strcmp(format, "www") == 0 ? CapiReadU16(service + 4) : 0;
  // Each operation takes over a reference of its own.
  descriptor->AddRef();
  if (selector == kSelectorSupplementaryServices) {
    // The reason and the other byte-sized values travel as words; the low byte is what counts.
    dispatcher->CcbsStatusResp(descriptor, word1 & 0xFF);
    return;
  }
  switch (function) {
    case 9:
    case 10:
    case 16: dispatcher->NetworkResultResp(descriptor, word1 & 0xFF); break;
    // The list begins behind the leading words: at offset 2 after one word here and for function
    // 12, at offset 4 after two words for functions 17 and 22.
    case 11: dispatcher->CfInterrogateParametersResp(descriptor, word1, ListAt(service + 2, serviceEnd)); break;
    case 12: dispatcher->CfInterrogateNumbersResp(descriptor, word1, ListAt(service + 2, serviceEnd)); break;
    case 15: dispatcher->CcbsRequestResp(descriptor, word1, word2 & 0xFF, word3); break;
    case 21: dispatcher->CcnrRequestResp(descriptor, word1, word2 & 0xFF, word3); break;
    case 17: dispatcher->CcbsInterrogateResp(descriptor, word1, word2 & 0xFF, ListAt(service + 4, serviceEnd)); break;
    case 22: dispatcher->CcnrInterrogateResp(descriptor, word1, word2 & 0xFF, ListAt(service + 4, serviceEnd)); break;
    // AnswerFormat has a format just for the functions above, so this is not reached as things
    // stand. It gives back the reference taken for the operation, should a format be added without
    // its case.
    default: descriptor->Release(); break;
  }
}

}  // namespace morvane
