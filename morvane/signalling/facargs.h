// The typed half of the facility codec: the decoded records of the
// supplementary-service data types, the decoders that fill them from BER,
// the conversions between them and the octet layouts of layer-3 elements
// and CAPI parameters, and the builders that encode one operation's invoke,
// result or error into the FacilityBuffer (see faccodec.h).
//
// Decoders take the record, the element and the end of the enclosing
// element, and return the position behind what they consumed, the
// unchanged position when it was at or past the end (an absent optional
// part), or null on a tag they cannot take or an element that does not fit
// (the caller drops the operation). Nothing at or behind `end` is read.
//
// Builder inputs are struct contents (XStrings):
//  - Party Number struct: octet 0 type (0: the digits follow from octet 1;
//    otherwise octets 1 and 2 are octet 3 (type of number, numbering plan)
//    and octet 3a (presentation in bits 5-6, screening in bits 0-1) of a
//    number element, and the digits start at octet 3). The screening and
//    presentation of the screened and presented forms are taken from that
//    octet 2, and are 0 for a struct of type 0 or shorter than 3 octets.
//  - Subaddress struct: octet 0 is octet 3 of a subaddress element (type in
//    bits 4-6, odd/even indicator 0x08), the subaddress octets follow.
//  - Bearer capability, low and high layer compatibility: element contents.
// Builders return the FacilityBuffer, or null when the element would not
// fit (FacilityBuffer::Overflowed() is then true: answer
// INFO_ILLEGAL_PARAMETER and send nothing) or when there is nothing to
// build (Overflowed() false).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/orlune/xstring.h"
#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/ie.h"

namespace morvane {

struct DiversionArgs;
struct MwiArgs;

// ---------------------------------------------------------------------------
// Operation indices the builders and layer 3 name

enum OperationIndex : uint16_t {
  kOpCallInfoRetain = 0,
  kOpCcbsRequest = 1,
  kOpCcbsDeactivate = 2,
  kOpCcbsInterrogate = 3,
  kOpCcbsErase = 4,
  kOpCcbsRemoteUserFree = 5,
  kOpCcbsCall = 6,
  kOpCcbsStatusRequest = 7,
  kOpCcbsBFree = 8,
  kOpEraseCallLinkage = 9,
  kOpCcbsStopAlerting = 10,
  kOpActivationDiversion = 15,             // local value 7
  kOpDeactivationDiversion = 16,           // 8
  kOpActivationStatusNotification = 17,    // 9
  kOpDeactivationStatusNotification = 18,  // 10
  kOpInterrogationDiversion = 19,          // 11
  kOpDiversionInformation = 20,            // 12
  kOpCallDeflection = 21,                  // 13
  kOpCallRerouteing = 22,                  // 14
  kOpInterrogateServedUserNumbers = 23,    // 17
  kOpEctExecute = 24,
  kOpAocDCurrency = 30,
  kOpAocDChargingUnit = 31,
  kOpAocECurrency = 32,
  kOpAocEChargingUnit = 33,
  kOpMwiActivate = 34,
  kOpMwiDeactivate = 35,
  kOpMwiIndicate = 36,
  kOpConferenceBegin = 37,
  kOpConferenceAdd = 38,
  kOpConferenceSplit = 39,
  kOpConferenceDrop = 40,
  kOpConferenceIsolate = 41,
  kOpConferenceReattach = 42,
  kOpCcnrRequest = 44,
  kOpCcnrInterrogate = 45,
  kOpDiversionLegacy = 46,           // 1.3.12.2.1106.15
  kOpCallingName = 47,
  kOpCalledName = 48,
  kOpConnectedName = 49,
  kOpBusyName = 50,
  kOpDivertingLeg2 = 60,             // 1.3.12.9.21
};

// ---------------------------------------------------------------------------
// Records (OptionalInteger, StringField and PartyNumberRecord: ie.h)

struct IntegerField {
  int32_t decoded = 0;
  int32_t value = 0;
};

struct PartySubaddressRecord {
  int32_t decoded = 0;
  int32_t nsap = 0;  // 1 NSAP, 0 user specified
  IntegerField oddCount;
  int32_t present = 0;
  XString octets;
};

struct AddressRecord {
  int32_t decoded = 0;
  PartyNumberRecord number;
  PartySubaddressRecord subaddress;
};

struct NameRecord {
  enum Kind : int32_t {
    kAllowedSimple = 0,
    kAllowedExtended = 1,
    kRestrictedSimple = 2,
    kRestrictedExtended = 3,
    kRestrictedNull = 4,
    kNotAvailable = 7,
  };
  int32_t decoded = 0;
  int32_t kind = kAllowedSimple;
  StringField name;
  IntegerField characterSet;
};

struct RecordedUnitsRecord {
  int32_t decoded = 0;
  int32_t unitsPresent = 0;
  int32_t units = 0;
  int32_t notAvailable = 0;
  int32_t typePresent = 0;
  int32_t typeOfUnits = 0;
};

inline constexpr size_t kMaxRecordedUnits = 32;

struct ChargingUnitsRecord {
  int32_t decoded = 0;
  int32_t count = 0;
  RecordedUnitsRecord units[kMaxRecordedUnits];
  OptionalInteger typeOfChargingInfo;
  OptionalInteger billingId;
  int32_t freeOfCharge = 0;
};

struct AmountRecord {
  int32_t decoded = 0;
  IntegerField amount;
  int32_t multiplierSeen = 0;
  OptionalInteger multiplier;
};

struct RecordedCurrencyRecord {
  int32_t decoded = 0;
  StringField currency;
  AmountRecord amount;
};

struct CurrencyInfoRecord {
  int32_t decoded = 0;
  RecordedCurrencyRecord currency;
  OptionalInteger typeOfChargingInfo;
  OptionalInteger billingId;
  int32_t freeOfCharge = 0;
};

struct ChargingAssociationRecord {
  int32_t decoded = 0;
  PartyNumberRecord chargedNumber;
  int32_t identifierPresent = 0;
  int32_t chargeIdentifier = 0;
};

// Presentation values (in number.presentation).
inline constexpr int32_t kPresentationAllowed = 0;
inline constexpr int32_t kPresentationRestricted = 1;
inline constexpr int32_t kPresentationNotAvailable = 2;

struct PresentedNumberRecord {
  int32_t decoded = 0;
  PartyNumberRecord number;  // presentation: the choice; screened form: screening
};

struct Pss1InfoRecord {
  int32_t decoded = 0;
  XString bearerCapability;
  XString highLayerCompatibility;
  XString lowLayerCompatibility;
  XString progressIndicator;
};

struct DivertingLeg2Record {
  int32_t decoded = 0;
  IntegerField diversionCounter;
  IntegerField diversionReason;
  OptionalInteger originalReason;
  PresentedNumberRecord divertingNumber;
  PresentedNumberRecord originalCalledNumber;
  NameRecord redirectingName;
  NameRecord originalCalledName;
};

// The argument of operation index 46.
struct Index46Record {
  int32_t decoded = 0;
  IntegerField reason;
  PresentedNumberRecord number;
  StringField string;
};

struct TransferCompleteRecord {
  int32_t decoded = 0;
  IntegerField endDesignation;
  PresentedNumberRecord number;
  Pss1InfoRecord pss1;
  NameRecord name;
  OptionalInteger callStatus;
};

// ---------------------------------------------------------------------------
// Decoders

const uint8_t* DecodeInteger(IntegerField* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeOctetString(StringField* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeOptionalInteger(OptionalInteger* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeRecordedUnits(RecordedUnitsRecord* record, const uint8_t* at, const uint8_t* end);
// The units of the list element at `at`; more than 32 fail.
const uint8_t* DecodeRecordedUnitsList(ChargingUnitsRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAocDChargingUnit(ChargingUnitsRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAmount(AmountRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeRecordedCurrency(RecordedCurrencyRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAocDCurrency(CurrencyInfoRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAocEChargingUnit(ChargingUnitsRecord* record, ChargingAssociationRecord* association,
                                      const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAocECurrency(CurrencyInfoRecord* record, ChargingAssociationRecord* association,
                                  const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeChargingAssociation(ChargingAssociationRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePartySubaddress(PartySubaddressRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePartyNumber(PartyNumberRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAddress(AddressRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeAddressScreened(AddressRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePresentedAddressScreened(AddressRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePresentedNumberUnscreened(PresentedNumberRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePresentedNumberScreened(PresentedNumberRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodePartyNumberOrNull(PartyNumberRecord* record, int32_t* isNull, const uint8_t* at,
                                       const uint8_t* end);
const uint8_t* DecodePss1InformationElement(Pss1InfoRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeName(NameRecord* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeDivertingLeg2(DivertingLeg2Record* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeIndex46Argument(Index46Record* record, const uint8_t* at, const uint8_t* end);
const uint8_t* DecodeTransferComplete(TransferCompleteRecord* record, const uint8_t* at, const uint8_t* end);

// ---------------------------------------------------------------------------
// Conversions (NumberElementToPartyNumber and PartyNumberToDialString: ie.h)

void NumberElementToPartyNumberHolder(PresentedNumberRecord* holder, const uint8_t* begin, const uint8_t* end);
void CopyPartyNumber(PresentedNumberRecord* holder, const PartyNumberRecord& record);
// Party Number struct {1, ton << 4 | 0x81, pres << 5 | scr | 0x80} for a
// public number, {0, 0, 0} otherwise, then the digits; empty without digits.
XString PartyNumberToIE(const PartyNumberRecord& record);
// Called party number contents: {ton << 4 | 0x81} public, {0x80} otherwise.
XString PartyNumberToCalledStruct(const PartyNumberRecord& record);
// Calling party number contents: {ton << 4 | 0x01, pres << 5 | scr | 0x80}
// public, {0x00, 0x80} otherwise.
XString PartyNumberToCallingStruct(const PartyNumberRecord& record);
// Subaddress contents {0x80 NSAP / 0xA0 user / 0xA8 user odd, octets}.
XString SubaddressToIE(const PartySubaddressRecord& record);
// {octet, 0x80 (kinds 0, 1, 4) or 0xA0 (2, 3, 7), name octets}.
XString NameToStruct(const NameRecord& record, uint8_t octet);
// Redirecting number contents from the diverting number (kind 0 or 1 with
// digits), empty otherwise.
XString DivertingToRedirectingNumber(const DivertingLeg2Record& record);
XString Index46ToRedirectingNumber(const Index46Record& record);

// ---------------------------------------------------------------------------
// Argument encoders: write at `out` (up to `end`) and return the position
// behind, or null when it does not fit.

uint8_t* EncodePartyNumber(const PartyNumberRecord& record, uint8_t* out, const uint8_t* end);
uint8_t* EncodePresentedNumberUnscreenedTagged(const PresentedNumberRecord& holder, uint8_t* out, const uint8_t* end,
                                               uint8_t tag);
uint8_t* EncodePresentedNumberScreened(const PresentedNumberRecord& holder, uint8_t* out, const uint8_t* end);
uint8_t* EncodeName(const NameRecord& record, uint8_t* out, const uint8_t* end);
uint8_t* EncodeNameTagged(const NameRecord& record, uint8_t* out, const uint8_t* end, uint8_t tag);
uint8_t* EncodePartyNumberFromStruct(uint8_t* out, const uint8_t* end, const XString& number);
uint8_t* EncodeSubaddressFromStruct(uint8_t* out, const uint8_t* end, const XString& subaddress);
uint8_t* EncodeAddressFromStructs(uint8_t* out, const uint8_t* end, const XString& number, const XString& subaddress);
uint8_t* EncodeAddressScreenedFromStructs(uint8_t* out, const uint8_t* end, const XString& number,
                                          const XString& subaddress, uint8_t tag);
uint8_t* EncodePresentedNumberScreenedFromStruct(uint8_t* out, const uint8_t* end, const XString& number, uint8_t tag);
uint8_t* EncodePresentedNumberUnscreenedFromStruct(uint8_t* out, const uint8_t* end, const XString& number,
                                                   uint8_t tag);
uint8_t* EncodeQ931InfoElement(uint8_t* out, const uint8_t* end, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer);
uint8_t* EncodeRecordedCurrency(uint8_t* out, const uint8_t* end, uint32_t multiplier, uint32_t amount,
                                const XString& currency);

// ---------------------------------------------------------------------------
// Operation builders (each returns the FacilityBuffer or null, see above)

// One entry of a CCBS or CCNR interrogation result.
struct CcbsCallDetails {
  XString numberOfB;      // Party Number struct
  XString subaddressOfB;  // Subaddress struct
  XString bearer;
  XString highLayer;
  XString lowLayer;
  uint16_t reference = 0;
  XString subaddressOfA;  // Subaddress struct, left out when empty
};

// One entry of a diversion interrogation result.
struct DiversionEntry {
  uint16_t basicService = 0;
  uint16_t procedure = 0;
  XString servedUserNumber;       // Party Number struct
  XString forwardedToNumber;      // Party Number struct
  XString forwardedToSubaddress;  // Subaddress struct
};

const uint8_t* EncodeDiversionInvoke(uint16_t index, const DiversionArgs& args);
const uint8_t* EncodeCallInfoRetain(uint16_t linkageId);
const uint8_t* EncodeCcbsRequest(uint16_t linkageId);
const uint8_t* EncodeCcbsDeactivate(uint16_t reference);
const uint8_t* EncodeCcbsInterrogate(uint16_t reference, const XString& partyNumber);
const uint8_t* EncodeCcbsErase(uint16_t recallMode, uint16_t reference, const XString& number,
                               const XString& subaddress, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer, uint16_t eraseReason);
const uint8_t* EncodeCcbsRemoteUserFree(uint16_t recallMode, uint16_t reference, const XString& number,
                                        const XString& subaddress, const XString& bearer, const XString& highLayer,
                                        const XString& lowLayer);
const uint8_t* EncodeCcbsCall(uint16_t reference);
const uint8_t* EncodeCcbsStatusRequest(uint16_t recallMode, uint16_t reference, const XString& bearer,
                                       const XString& highLayer, const XString& lowLayer);
const uint8_t* EncodeCcbsStatusResult(uint16_t invokeId, uint32_t errorValue, bool free);
const uint8_t* EncodeCcbsBFree(uint16_t recallMode, uint16_t reference, const XString& number,
                               const XString& subaddress, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer);
const uint8_t* EncodeEraseCallLinkage(uint16_t value);
const uint8_t* EncodeCcbsStopAlerting(uint16_t value);
const uint8_t* EncodeCcbsRequestResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                       uint16_t reference);
const uint8_t* EncodeCcbsInterrogateResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                           std::span<const CcbsCallDetails> calls);
const uint8_t* EncodeInterrogationDiversionResult(uint16_t invokeId, uint32_t errorValue,
                                                  std::span<const DiversionEntry> entries);
const uint8_t* EncodeInterrogateNumbersResult(uint16_t invokeId, uint32_t errorValue,
                                              std::span<const XString> numbers);
const uint8_t* EncodeTransferInvoke(uint16_t value);
const uint8_t* EncodeAocDCurrency(uint32_t multiplier, uint32_t amount, const XString& currency);
const uint8_t* EncodeAocDUnits(uint32_t units);
const uint8_t* EncodeAocECurrency(uint32_t multiplier, uint32_t amount, const XString& currency);
const uint8_t* EncodeAocEUnits(uint32_t units);
// Optional parts left out: numbers empty, numberOfMessages 0xFFFFFFFF,
// messageStatus and invocationMode 0xFFFF, time empty.
const uint8_t* EncodeMwiActivate(const MwiArgs& args);
const uint8_t* EncodeMwiDeactivate(const MwiArgs& args);
const uint8_t* EncodeConferenceBegin(uint16_t value);
const uint8_t* EncodeConferenceAdd(uint16_t value);
const uint8_t* EncodeConferenceSplit(uint16_t first, uint16_t second);
const uint8_t* EncodeConferenceDrop(uint16_t value);
const uint8_t* EncodeConferenceIsolate(uint16_t value);
const uint8_t* EncodeConferenceReattach(uint16_t value);
const uint8_t* EncodeCcnrRequest(uint16_t linkageId);
const uint8_t* EncodeCcnrInterrogate(uint16_t reference, const XString& partyNumber);
const uint8_t* EncodeCcnrRequestResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                       uint16_t reference);
const uint8_t* EncodeCcnrInterrogateResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                           std::span<const CcbsCallDetails> calls);
// Nothing (null, no overflow) when the record is not decoded.
const uint8_t* EncodeNameInvoke(uint16_t index, const NameRecord& record);
// Octet 0 of the struct picks calling (0), connected (1), called (2) or
// busy (3) name, mapped for `qsigStandard`; the name octets from octet 2.
// Octet 0 above 3 builds nothing.
const uint8_t* EncodeNameFromStruct(const XString& name, int qsigStandard);

}  // namespace morvane
