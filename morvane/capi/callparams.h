// Call parameters: the plain records in which a call's description travels
// between the CAPI layer and the signalling (service, party numbers, the
// Additional Info of one exchange, a cause, the B protocol), the tables that
// map CAPI service values to information-element contents and 1TR6 services
// to and from them, the cause maps between 1TR6 and ETSI coding, and the
// parsers of the CAPI structs B protocol and Additional Info.
//
// Every record is a value object kept on the stack or inside a call or PLCI
// object: Init before use, Free releases its strings. Byte strings are
// XStrings; "set from a CAPI struct" means the struct's contents become the
// string, an empty or absent struct gives the empty string.
//
// Structs from an application come with the end of the area that holds them
// (normally the end of the message): a struct whose length runs past that end
// is refused with INFO_ILLEGAL_PARAMETER and nothing behind the end is read.
// A null struct is an absent one.
//
// Nothing here takes a lock of its own; the strings take DriverLock
// themselves when they drop a reference.
#pragma once
#include <cstdint>

#include "morvane/orlune/xstring.h"

namespace morvane {

// CAPI Info values the parsers and setters answer.
inline constexpr uint16_t INFO_ILLEGAL_PARAMETER = 0x2007;
inline constexpr uint16_t INFO_B1_PROTOCOL_NOT_SUPPORTED = 0x3001;
inline constexpr uint16_t INFO_B2_PROTOCOL_NOT_SUPPORTED = 0x3002;
inline constexpr uint16_t INFO_B3_PROTOCOL_NOT_SUPPORTED = 0x3003;
inline constexpr uint16_t INFO_B1_PARAMETER_NOT_SUPPORTED = 0x3004;
inline constexpr uint16_t INFO_B2_PARAMETER_NOT_SUPPORTED = 0x3005;
inline constexpr uint16_t INFO_B3_PARAMETER_NOT_SUPPORTED = 0x3006;
inline constexpr uint16_t INFO_CIP_NOT_SUPPORTED = 0x300A;

// The bearer-capability coding of a line, as Controller::GetBearerVariant
// gives it: 1 ETSI (A-law speech), 2 national (mu-law speech). Any other
// value is read as 1.
inline constexpr uint16_t kBearerVariantEtsi = 1;
inline constexpr uint16_t kBearerVariantNational = 2;

// ServiceRecord::flags
inline constexpr uint16_t kServiceHas1tr6 = 0x0001;     // service1tr6 is valid
inline constexpr uint16_t kServiceHasElements = 0x0002; // bc, llc, hlc are valid

// The service of a call.
struct ServiceRecord {
  uint16_t flags = 0;
  uint16_t cip = 0;          // CAPI CIP value 0-28, 0 = none
  XString bc;                // bearer capability contents
  XString llc;               // low layer compatibility contents
  XString hlc;               // high layer compatibility contents
  uint16_t service1tr6 = 0;  // low octet service indicator, high octet additional octet
  XString channelId;         // channel identification contents chosen for the call

  // flags: 2 when a CAPI 2.0 application describes the call, 1 for a CAPI
  // 1.1 application, 0 when the line describes it.
  void Init(uint16_t initialFlags);
  void Copy(const ServiceRecord& source) { *this = source; }
  void Free();

  // CIP 10-15 and above 28 answer INFO_CIP_NOT_SUPPORTED and change nothing.
  // Otherwise BC (and, for CIP 0 and 16-28, HLC) follow the CIP table of the
  // line's bearer variant, LLC becomes empty; answers 0.
  uint16_t SetCIP(uint16_t bearerVariant, uint16_t value);
  // The same mapping for the stored CIP value, without check.
  void ApplyCIP(uint16_t bearerVariant);
  // The highest CIP whose table entries are prefixes of BC and HLC, else 0.
  void DeriveCIP(uint16_t bearerVariant);

  // Absent or empty structs answer 0 and keep the element; contents longer
  // than 7 octets answer INFO_ILLEGAL_PARAMETER and keep it.
  uint16_t SetBC(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetLLC(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetHLC(const uint8_t* capiStruct, const uint8_t* end);

  // BC, LLC and HLC from the 1TR6 service (unless already valid); answers 1.
  int From1tr6Service();
  // The 1TR6 service from BC, LLC and HLC: 1 when a service was found or the
  // field was already valid, else 0 with the service unchanged.
  int To1tr6Service();
};

// The address split from one number: a SIP number's host part goes here.
struct PartyRecord {
  uint32_t uriFlag = 0;     // 1 when a host part was split off
  uint32_t numberType = 4;  // 4 without host part, 0 with one
  uint32_t hostFlag = 0;
  XString host;             // the bytes after the split character 0x40
  uint32_t filled = 0;      // 1 after SetPartyNumber
  uint32_t lastWord = 0;

  void Init();
};

// The party numbers of a call. Each string holds the contents of a CAPI
// number or subaddress struct, type octets first.
struct NumberRecord {
  enum Index : int {
    kCalledNumber = 0,
    kCalledSubaddress = 1,
    kCallingNumber = 2,
    kCallingSubaddress = 3,
    kSecondCallingNumber = 4,
    kSignallingNumber = 5,  // kept for the signalling objects
    kConnectedNumber = 6,
    kConnectedSubaddress = 7,
    kNumberCount = 8,
  };
  enum PartyIndex : int {
    kCalledParty = 0,
    kCallingParty = 1,
    kSignallingParty = 2,
    kConnectedParty = 3,
    kPartyCount = 4,
  };
  // Who filled the record: 0 the line or a SIP peer, 1 a CAPI 1.1 request,
  // 2 a CAPI 2.0 request, 3 adjusted for the line by Controller::PrepareNumbers.
  uint16_t kind = 0;
  XString numbers[kNumberCount];
  PartyRecord parties[kPartyCount];
  uint8_t leadingDigit = '0';

  void Init(uint16_t initialKind);
  void Copy(const NumberRecord& source) { *this = source; }
  void Free();

  // Each answers 0, or INFO_ILLEGAL_PARAMETER for a struct that runs past `end`.
  uint16_t SetCalledNumber(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetCallingNumber(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetConnectedNumber(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetCalledSubaddress(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetCallingSubaddress(const uint8_t* capiStruct, const uint8_t* end);
  uint16_t SetConnectedSubaddress(const uint8_t* capiStruct, const uint8_t* end);

 private:
  uint16_t SetSubaddress(Index index, const uint8_t* capiStruct, const uint8_t* end);
};

// Sets a number string and its party record from a CAPI number struct (type
// octets, then digits): the part behind the first 0x40 after the type octets
// becomes the host, except in a "sip:" or "sips:" URI, which is never split.
// An empty or absent struct empties both. Answers 0, or
// INFO_ILLEGAL_PARAMETER (nothing changed) for a struct that runs past `end`.
uint16_t SetPartyNumber(XString* number, PartyRecord* party, const uint8_t* capiStruct, const uint8_t* end);
// The same from number contents the signalling holds (`contents` may be
// `*number`).
void SetPartyNumber(XString* number, PartyRecord* party, const XString& contents);

// Which layer-2 data link and layer-3 dispatcher a call uses.
struct LinkAddress {
  enum Kind : uint8_t {
    kFirstDispatcher = 0,  // the line's first dispatcher
    kIdleDispatcher = 1,   // any dispatcher without a call, or a new link with the line's TEI
    kByLinkId = 2,         // the dispatcher whose data link has linkId
    kByTei = 3,            // the data link of the TEI in teiOctet
  };
  uint8_t teiOctet = 0;    // TEI << 1 | 1 (TEI 0-63)
  uint8_t kind = kFirstDispatcher;
  uint32_t linkId = 0;
  uint32_t exclusive = 0;  // bit 0 (kind 3): the data link must not exist yet

  void Init() { *this = LinkAddress(); }
};

// The parameters of one CONNECT, ALERT, INFO or DISCONNECT exchange, taken
// from CAPI Additional Info.
struct CallParams {
  // bChannelOperation: the Channel word of the B channel information.
  enum BChannelOperation : uint16_t {
    kBChannel = 0,
    kDChannel = 1,
    kNoChannel = 2,
    kChannelAllocation = 3,
    kChannelIdentification = 4,
    kVoiceChannelOnly = 128,
    kFixedChannelWithId = 129,
  };
  // allocatedChannel beside a position 0-30:
  static constexpr uint16_t kSeveralChannels = 0xFFFE;
  static constexpr uint16_t kNoChannelSelected = 0xFFFF;

  uint16_t bChannelOperation = 0;
  uint16_t sendingComplete = 0;
  uint16_t chargeType = 0xFFFF;         // element 9
  uint16_t chargeMultiplier = 0;        // element 9, kept by Init
  uint16_t element10Word = 0xFFFF;
  uint16_t allocatedChannel = 0;
  uint8_t maskEmpty = 0;                // all 31 channel-mask octets zero
  uint32_t chargeAmount = 0;            // element 9, kept by Init
  XString channelId;                    // for operations 4 and 129
  XString keypad;                       // element 1
  XString userUserData;                 // element 2
  XString facilityDataArray;            // element 3
  XString element7;
  XString element8;
  XString name;                         // element 5: a leading octet, then the name
  XString currency;                     // element 9, "EUR" unless given
  LinkAddress link;                     // element 6

  void Init();
  void Free();

 private:
  // Every field but the currency back to its start value.
  void ClearFields();
};

// The records one exchange of an application works in (a CONNECT, ALERT,
// INFO or DISCONNECT request or response), as Init makes them for the
// version's `kind` (1: CAPI 1.1, 2: CAPI 2.0): the service's flags and the
// numbers' kind. A freshly built record is clean already, so only what
// differs from it is set, once; the strings go with the scope.
struct ExchangeRecords {
  explicit ExchangeRecords(uint16_t kind);
  ExchangeRecords(const ExchangeRecords&) = delete;
  ExchangeRecords& operator=(const ExchangeRecords&) = delete;

  ServiceRecord service;
  NumberRecord numbers;
  CallParams params;
};

// The call parameters of an exchange that carries Additional Info alone (an
// ALERT, a DISCONNECT, a release), as CallParams::Init makes them: a freshly
// built record is clean already, so only the currency is set; the strings
// go with the scope.
struct ExchangeParams {
  ExchangeParams();
  ExchangeParams(const ExchangeParams&) = delete;
  ExchangeParams& operator=(const ExchangeParams&) = delete;

  CallParams params;
};

// The B protocol of a connection.
struct BProtocol {
  static constexpr size_t kB1ConfigSize = 32;
  static constexpr size_t kB2ConfigSize = 32;
  static constexpr size_t kB3ConfigSize = 128;

  uint16_t b1Protocol = 0;
  uint8_t b1Config[kB1ConfigSize] = {};
  uint16_t b2Protocol = 0;
  uint8_t b2Config[kB2ConfigSize] = {};
  uint16_t b3Protocol = 0;
  uint8_t b3Config[kB3ConfigSize] = {};
  uint16_t bChannelOperation = 0;  // global configuration: 0 default, 1 DTE, 2 DCE

  // All protocols 0, operation 0, and the X.75 default 03 01 08 07 00 as B2
  // configuration.
  void SetDefault();
  void Copy(const BProtocol& source) { *this = source; }
};

// A cause: coding 1 = 1TR6, 2 = ETSI, 0xFFFF a plain CAPI reason. A value
// 0x34xx is a network cause whose low octet is the cause octet (bit 8 set).
struct CauseRecord {
  uint16_t coding = 0;
  uint16_t value = 0;
};
static_assert(sizeof(CauseRecord) == 4, "a cause travels as 32 bits");

inline constexpr uint16_t kCoding1tr6 = 1;
inline constexpr uint16_t kCodingEtsi = 2;
inline constexpr uint16_t kCodingReason = 0xFFFF;

// Information of a call on its way to INFO_IND: coding 1 = 1TR6 (CAPI 1.1
// applications), 2 = ETSI (CAPI 2.0); maskBit, the number of the info-mask
// bit of that CAPI version that gates it (32 is no bit: never delivered);
// infoNumber, an element key, 0x8000 | message type or a driver value.
struct InfoRecord {
  int16_t coding = kCodingEtsi;
  int16_t maskBit = 0;
  int32_t infoNumber = 0;
  XString contents;
};

// The parsers answer a CAPI Info (0 = accepted). A failing parser leaves the
// fields it had already written; the caller discards the record.
// outgoing: true for CONNECT_REQ, false for CONNECT_RESP.
uint16_t ParseBProtocol(BProtocol* protocol, const uint8_t* capiStruct, const uint8_t* end, bool outgoing);
uint16_t ParseAdditionalInfo(CallParams* params, const uint8_t* capiStruct, const uint8_t* end);
uint16_t ParseBChannelExtra(LinkAddress* link, const uint8_t* capiStruct, const uint8_t* end);

// Cause conversions between the 1TR6 and ETSI cause octets; each answers 1.
int ToEtsiCause(CauseRecord* cause);
int To1tr6Cause(CauseRecord* cause);
int CopyCause(CauseRecord* target, const CauseRecord& source);

// The ETSI info-mask bit of a CAPI 1.1 one.
int16_t InfoMaskBit11AsEtsi(int16_t maskBit);

// The info-mask bit a record of `coding` gets from ConvertInfoToEtsi: it
// depends on the bit alone, so interest can be asked before contents exist.
// Inline: layer 3 asks for each element it reports, nearly all ETSI-coded.
inline int16_t InfoMaskBitAsEtsi(int16_t coding, int16_t maskBit) {
  return coding == kCodingEtsi ? maskBit : InfoMaskBit11AsEtsi(maskBit);
}

// An information record in the other coding; each answers 1.
int ConvertInfoToEtsi(InfoRecord* info);  // before INFO_IND to a CAPI 2.0 application
int ConvertInfoTo1tr6(InfoRecord* info);  // before INFO_IND to a CAPI 1.1 application

}  // namespace morvane
