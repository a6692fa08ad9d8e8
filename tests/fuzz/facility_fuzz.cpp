// ctest-labels: facility dss1
// The facility codec on arbitrary elements: the input is a Facility element
// (length octet first) and, read again, an element area. The component
// iterator walks both; every decoder runs on every component's argument and
// on the raw bytes; answers are built from what the iterator saw. A read
// behind the input is caught by the sanitizers; every run checks that the
// iterator stays inside the input, that built answers nest, and that no
// string is left on the driver heap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "morvane/orlune/allocate.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"

namespace {

using namespace morvane;

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "facility_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

void Consumed(const uint8_t* next, const uint8_t* at, const uint8_t* end) {
  Check(next == nullptr || (next >= at && next <= end) || at >= end);
}

// Every decoder on [at, end).
void DecodeAll(const uint8_t* at, const uint8_t* end) {
  IntegerField integer;
  Consumed(DecodeInteger(&integer, at, end), at, end);
  StringField string;
  Consumed(DecodeOctetString(&string, at, end), at, end);
  OptionalInteger optional;
  Consumed(DecodeOptionalInteger(&optional, at, end), at, end);
  RecordedUnitsRecord units;
  Consumed(DecodeRecordedUnits(&units, at, end), at, end);
  ChargingUnitsRecord charging;
  Consumed(DecodeRecordedUnitsList(&charging, at, end), at, end);
  Check(charging.count >= 0 && charging.count <= int32_t(kMaxRecordedUnits));
  Consumed(DecodeAocDChargingUnit(&charging, at, end), at, end);
  Check(charging.count >= 0 && charging.count <= int32_t(kMaxRecordedUnits));
  AmountRecord amount;
  Consumed(DecodeAmount(&amount, at, end), at, end);
  RecordedCurrencyRecord recorded;
  Consumed(DecodeRecordedCurrency(&recorded, at, end), at, end);
  CurrencyInfoRecord currency;
  Consumed(DecodeAocDCurrency(&currency, at, end), at, end);
  ChargingAssociationRecord association;
  Consumed(DecodeAocEChargingUnit(&charging, &association, at, end), at, end);
  Consumed(DecodeAocECurrency(&currency, &association, at, end), at, end);
  Consumed(DecodeChargingAssociation(&association, at, end), at, end);
  PartySubaddressRecord subaddress;
  Consumed(DecodePartySubaddress(&subaddress, at, end), at, end);
  SubaddressToIE(subaddress);
  PartyNumberRecord number;
  Consumed(DecodePartyNumber(&number, at, end), at, end);
  PartyNumberToIE(number);
  PartyNumberToCalledStruct(number);
  PartyNumberToCallingStruct(number);
  AddressRecord address;
  Consumed(DecodeAddress(&address, at, end), at, end);
  Consumed(DecodeAddressScreened(&address, at, end), at, end);
  Consumed(DecodePresentedAddressScreened(&address, at, end), at, end);
  PresentedNumberRecord presented;
  Consumed(DecodePresentedNumberUnscreened(&presented, at, end), at, end);
  Consumed(DecodePresentedNumberScreened(&presented, at, end), at, end);
  int32_t isNull = 0;
  Consumed(DecodePartyNumberOrNull(&number, &isNull, at, end), at, end);
  Pss1InfoRecord pss1;
  Consumed(DecodePss1InformationElement(&pss1, at, end), at, end);
  NameRecord name;
  if (DecodeName(&name, at, end) != nullptr) {
    NameToStruct(name, 0);
    // A decoded name builds again, or fails cleanly.
    const uint8_t* built = EncodeNameInvoke(kOpCallingName, name);
    Check(built != nullptr || FacilityBuffer::Overflowed() || !name.decoded);
  }
  DivertingLeg2Record leg2;
  if (DecodeDivertingLeg2(&leg2, at, end) != nullptr) DivertingToRedirectingNumber(leg2);
  Index46Record index46;
  if (DecodeIndex46Argument(&index46, at, end) != nullptr) Index46ToRedirectingNumber(index46);
  TransferCompleteRecord transfer;
  Consumed(DecodeTransferComplete(&transfer, at, end), at, end);
}

// A built answer: total length, identifier, element length, one component.
void CheckBuilt(const uint8_t* built) {
  if (built == nullptr) return;
  Check(built[0] == built[2] + 2 && built[1] == kFacilityIdentifier && size_t(built[0]) + 1 <= FacilityBuffer::kSize);
  ComponentIterator it;
  ComponentIterator::Init(&it, built + 2, built[0] - 1);
  Check(it.Next());
}

void Walk(ComponentIterator* it, const uint8_t* begin, const uint8_t* end) {
  int components = 0;
  while (it->Next()) {
    Check(++components <= 256);
    Check(it->component >= begin && it->componentEnd <= end && it->argument <= it->componentEnd);
    Check(it->argument >= it->component);
    DecodeAll(it->argument, it->componentEnd);
    uint16_t index;
    const uint8_t *resultBegin, *resultEnd;
    if (it->ResultData(&index, &resultBegin, &resultEnd)) {
      Check(resultBegin <= resultEnd && resultEnd <= it->componentEnd);
      DecodeAll(resultBegin, resultEnd);
    }
    // Answers are built from a copy: the walk reads the input, not the buffer.
    const ComponentIterator seen = *it;
    CheckBuilt(EncodeResultOrError(seen, seen.code & 0xFF));
    CheckBuilt(EncodeReject(seen, 1, 0x81));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateLocalHeap(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t heapBefore = LocalHeap.CurUse();
  ComponentIterator it;
  ComponentIterator::Init(&it, data, size);
  Walk(&it, data, data + size);
  if (size_t(data[0]) + 1 <= size) {
    // The element readers take a complete element.
    FindComponent(data);
    GetOperationIndex(data);
    GetInvokeId(data);
  }
  ComponentIterator::InitOnMessage(&it, data, size);
  Walk(&it, data, data + size);
  for (uint16_t index : {uint16_t(31), uint16_t(47), uint16_t(60)}) {
    const uint8_t* found = FindInvokeInMessage(data, size, index);
    Check(found == nullptr || (found >= data && found < data + size));
  }
  DecodeAll(data, data + size);
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
