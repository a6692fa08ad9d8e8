// ctest-labels: capi
// The call-parameter mappers and parsers on hostile bytes: the first input
// byte picks the mapper, the rest is the struct or element it reads, ending
// at the end of the input block (a read behind it is caught by the
// sanitizers). Every run checks the results against the promises of the
// records and that no string is left behind on the driver heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/capi/callparams.h"
#include "morvane/capi/capicheck.h"
#include "morvane/orlune/allocate.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsInfo(uint16_t info, std::initializer_list<uint16_t> allowed) {
  for (uint16_t a : allowed) {
    if (info == a) return true;
  }
  return false;
}

bool ValidCip(uint16_t cip) { return cip <= 28 && (cip < 10 || cip > 15); }

// Three structs one after the other as BC, LLC and HLC, then the mappings
// from them.
void FuzzElements(const uint8_t* bytes, const uint8_t* end) {
  ServiceRecord service;
  service.Init(0);
  using Setter = uint16_t (ServiceRecord::*)(const uint8_t*, const uint8_t*);
  const Setter setters[] = {&ServiceRecord::SetBC, &ServiceRecord::SetLLC, &ServiceRecord::SetHLC};
  for (uint16_t i = 0; i < 3; ++i) {
    const uint8_t* at = NthStruct(bytes, i, end);
    if (!at) break;
    Check(IsInfo((service.*setters[i])(at, end), {0, INFO_ILLEGAL_PARAMETER}));
  }
  Check(service.bc.Length() <= 7 && service.llc.Length() <= 7 && service.hlc.Length() <= 7);
  for (uint16_t variant : {kBearerVariantEtsi, kBearerVariantNational}) {
    service.DeriveCIP(variant);
    Check(ValidCip(service.cip));
    // The derived CIP's bearer must lead the record's bearer.
    ServiceRecord mapped;
    mapped.Init(2);
    Check(mapped.SetCIP(variant, service.cip) == 0);
    Check(mapped.bc.Length() <= service.bc.Length() &&
          std::memcmp(mapped.bc.Data(), service.bc.Data(), mapped.bc.Length()) == 0);
  }
  const int found = service.To1tr6Service();
  Check(found == 0 || found == 1);
  Check(service.flags & kServiceHas1tr6);
  service.Free();
}

void FuzzService(const uint8_t* bytes, size_t size) {
  if (size < 2) return;
  ServiceRecord service;
  service.Init(0);
  service.service1tr6 = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  Check(service.From1tr6Service() == 1);
  Check(service.bc.Length() <= 7 && service.llc.Length() <= 7 && service.hlc.Length() <= 3);
  service.flags &= static_cast<uint16_t>(~kServiceHas1tr6);
  service.To1tr6Service();
  // Any CIP the input names either maps or is refused without a change.
  const uint16_t cip = bytes[0];
  const uint16_t before = service.cip;
  const uint16_t info = service.SetCIP(bytes[1] & 3, cip);
  Check(info == 0 ? service.cip == cip : info == INFO_CIP_NOT_SUPPORTED && service.cip == before);
}

void FuzzNumber(const uint8_t* bytes, const uint8_t* end) {
  NumberRecord numbers;
  numbers.Init(2);
  const uint16_t info = numbers.SetCalledNumber(bytes, end);
  Check(IsInfo(info, {0, INFO_ILLEGAL_PARAMETER}));
  if (info == 0 && bytes) {
    const XString& number = numbers.numbers[NumberRecord::kCalledNumber];
    const PartyRecord& party = numbers.parties[NumberRecord::kCalledParty];
    const uint8_t* contents = bytes[0] == 0xFF ? bytes + 3 : bytes + 1;
    // The number is always the leading part of the contents; a host is the
    // rest behind one 0x40.
    Check(std::memcmp(number.Data(), contents, number.Length()) == 0);
    Check(party.filled == 1);
    if (party.hostFlag) {
      Check(contents[number.Length()] == 0x40);
      Check(std::memcmp(party.host.Data(), contents + number.Length() + 1, party.host.Length()) == 0);
      Check(party.uriFlag == 1 && party.numberType == 0);
    } else {
      Check(party.host.IsEmpty() && party.uriFlag == 0 && party.numberType == 4);
    }
  }
  Check(IsInfo(numbers.SetCallingSubaddress(bytes, end), {0, INFO_ILLEGAL_PARAMETER}));
  numbers.Free();
}

void FuzzBProtocol(const uint8_t* bytes, const uint8_t* end, bool outgoing) {
  BProtocol protocol;
  const uint16_t info = ParseBProtocol(&protocol, bytes, end, outgoing);
  Check(IsInfo(info, {0, INFO_ILLEGAL_PARAMETER, INFO_B1_PROTOCOL_NOT_SUPPORTED, INFO_B2_PROTOCOL_NOT_SUPPORTED,
                      INFO_B3_PROTOCOL_NOT_SUPPORTED, INFO_B1_PARAMETER_NOT_SUPPORTED,
                      INFO_B2_PARAMETER_NOT_SUPPORTED, INFO_B3_PARAMETER_NOT_SUPPORTED}));
  if (info == 0) {
    Check(protocol.b1Protocol < 0x8000 && protocol.b2Protocol < 0x8000 && protocol.b3Protocol < 0x8000);
    Check(protocol.bChannelOperation >= 1 && protocol.bChannelOperation <= 2);
  }
}

void FuzzAdditionalInfo(const uint8_t* bytes, const uint8_t* end) {
  CallParams params;
  params.Init();
  const uint16_t info = ParseAdditionalInfo(&params, bytes, end);
  Check(IsInfo(info, {0, INFO_ILLEGAL_PARAMETER}));
  const uint16_t channel = params.allocatedChannel;
  Check(channel <= 30 || channel == CallParams::kSeveralChannels || channel == CallParams::kNoChannelSelected);
  Check(params.link.kind <= LinkAddress::kByTei);
  params.Free();

  LinkAddress link;
  link.Init();
  if (ParseBChannelExtra(&link, bytes, end) == 0 && link.kind == LinkAddress::kByTei) {
    Check((link.teiOctet & 1) && link.teiOctet <= 127 && link.exclusive <= 1);
  }
}

void FuzzInfoRecord(const uint8_t* bytes, size_t size) {
  if (size < 3) return;
  for (int direction = 0; direction < 2; ++direction) {
    InfoRecord info;
    info.coding = static_cast<int16_t>(bytes[0] & 3);
    info.maskBit = static_cast<int16_t>(bytes[1] % 40);
    info.infoNumber = bytes[2] & 1 ? 0x8001 : bytes[2];
    info.contents = XString::FromBytes(bytes + 3, size - 3);
    if (direction == 0) {
      Check(ConvertInfoToEtsi(&info) == 1 && info.coding == kCodingEtsi);
    } else {
      Check(ConvertInfoTo1tr6(&info) == 1 && info.coding == kCoding1tr6);
    }
  }
  CauseRecord cause{static_cast<uint16_t>(bytes[0] & 3), static_cast<uint16_t>(bytes[1] | bytes[2] << 8)};
  const uint16_t high = cause.value & 0xFF00;
  ToEtsiCause(&cause);
  To1tr6Cause(&cause);
  Check((cause.value & 0xFF00) == high);
  if (high == 0x3400 && cause.coding == kCoding1tr6) Check(cause.value & 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateLocalHeap(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t heapBefore = LocalHeap.CurUse();
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  const uint8_t* end = bytes + length;
  // A struct at the very end of the block has no room even for its length.
  const uint8_t* structAt = length ? bytes : nullptr;
  switch (data[0] % 7) {
    case 0: FuzzElements(bytes, end); break;
    case 1: FuzzService(bytes, length); break;
    case 2: FuzzNumber(structAt, end); break;
    case 3: FuzzBProtocol(structAt, end, true); break;
    case 4: FuzzBProtocol(structAt, end, false); break;
    case 5: FuzzAdditionalInfo(structAt, end); break;
    case 6: FuzzInfoRecord(bytes, length); break;
  }
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
