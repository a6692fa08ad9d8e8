// ctest-labels: lapd dss1
// The element toolkit on arbitrary element areas: the first two input bytes
// give an element key, the rest is the area (a read behind its end is caught
// by the sanitizers). Every run checks the walk against the readers, the
// replace against the walk, and that no string is left on the driver heap.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/signalling/ie.h"

namespace {

using namespace morvane;

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "ie_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

bool Inside(const uint8_t* p, size_t size, const uint8_t* area, size_t length) {
  return p >= area && p + size <= area + length;
}

std::vector<uint16_t> KeysOf(const uint8_t* area, size_t length, bool* truncated = nullptr) {
  std::vector<uint16_t> keys;
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    Check(Inside(element.at, element.Size(), area, length));
    Check(walker.Walked() <= length);
    keys.push_back(element.key);
  }
  if (truncated) *truncated = walker.Truncated();
  return keys;
}

void FuzzWalk(uint16_t key, const uint8_t* area, size_t length) {
  bool truncated = false;
  const std::vector<uint16_t> keys = KeysOf(area, length, &truncated);

  // The complete part holds the same elements and ends cleanly.
  const size_t complete = TruncateElements(area, length);
  Check(complete <= length);
  bool cut = true;
  Check(KeysOf(area, complete, &cut) == keys);
  Check(!cut);
  Check(truncated || complete == length);

  const uint8_t* found = FindIE(area, length, key);
  const bool present = std::find(keys.begin(), keys.end(), key) != keys.end();
  Check((found != nullptr) == present);
  if (found) {
    const bool single = (key & 0x80) != 0;
    Check(Inside(found, single ? 1 : 1u + found[0], area, length));
    if (!single) {
      for (unsigned octet = 3; octet < 8; ++octet) IEOctet(found, octet, octet & 3, 0);
    }
  }
  const XString all = GetIE(area, length, key);
  Check(all.Length() <= length + keys.size());
  Check(present || all.IsEmpty());

  const uint8_t state = GetCallState(area, length);
  Check(state < 64 || state == 255);
  CheckComprehension(area, length);
}

void FuzzReplace(uint16_t key, const uint8_t* area, size_t length, size_t contentLength) {
  if ((key & 0xFF) >= 0x80) return;  // single octets are not replaced
  const XString contents = XString::FromBytes(area, std::min(contentLength, length));
  const XString out = ReplaceIE(area, length, key, contents);
  if (contents.Length() > kMaxElementContents) {
    Check(out.Length() == length);
    return;
  }
  bool truncated = true;
  std::vector<uint16_t> after = KeysOf(out.Data(), out.Length(), &truncated);
  Check(!truncated);
  std::vector<uint16_t> expected = KeysOf(area, length);
  expected.erase(std::remove(expected.begin(), expected.end(), key), expected.end());
  if (!contents.IsEmpty()) expected.push_back(key);
  std::sort(after.begin(), after.end());
  std::sort(expected.begin(), expected.end());
  Check(after == expected);
  if (!contents.IsEmpty()) {
    const uint8_t* element = FindIE(out.Data(), out.Length(), key);
    Check(element && element[0] == contents.Length());
  }
}

void FuzzNumbers(const uint8_t* number, size_t length) {
  const XString contents = XString::FromBytes(number, length);
  Check(NumberDigits(contents).Length() <= length);
  Check(NumberToDialString(contents).Length() <= length + 2);
  Check(NumberToFacilityParty(contents).Length() <= length + 3);
  Check(FilterNumber(contents).Length() <= length);
  PresentedNumber record;
  record.Init();
  AppendDialDigits(&record, contents);
  Check(record.number.digits.string.Length() <= length);
  SetPresentedNumberPlain(&record, contents);
  Check(record.number.typeOfNumber.value <= 7 && record.number.presentation.value <= 3);
  Check(PartyNumberToDialString(record.number).Length() <= length + 2);
  record.Free();

  // Any complete struct as an element: octet groups are read inside it.
  if (length > 0 && size_t(number[0]) + 1 <= length) {
    for (unsigned octet = 0; octet < 12; ++octet) {
      for (unsigned index = 0; index < 4; ++index) IEOctet(number, octet, index, 0);
    }
  }
  const ChannelSelection selection = InterpretChannelId(number, length);
  if (selection.kind == ChannelSelection::kIndicated) Check(selection.number <= 0x7F);
}

void FuzzTemplate(const uint8_t* bytes, size_t length) {
  // A template is a short struct: length octet and at most 255 bytes.
  if (length == 0 || bytes[0] == 0xFF || size_t(bytes[0]) + 1 > length) return;
  const XString message = TemplateWithCause(bytes, uint16_t(0x3400 | bytes[0]));
  Check(message.Length() == bytes[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateLocalHeap(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t heapBefore = LocalHeap.CurUse();
  const uint16_t key = uint16_t((data[1] & 7) << 8 | data[0]);
  const uint8_t* area = data + 3;
  const size_t length = size - 3;
  FuzzWalk(key, area, length);
  FuzzReplace(key, area, length, size_t(data[2]) * 2);
  FuzzNumbers(area, length);
  FuzzTemplate(area, length);
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
