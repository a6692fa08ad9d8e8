// ctest-labels: capi11 capi
// SELECT_B2_PROT and SELECT_B3_PROT parameters of a CAPI 1.1 application:
// byte 0 the B2 protocol, byte 1 the B3 protocol, byte 2 the DLPD length,
// then the DLPD and, after it, the NCPD (the rest of the input), each in a
// buffer of exactly its size. A refused selection leaves the record as it
// was; an accepted one sets protocols the B channel knows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/capi/plci11.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const morvane::BProtocol& a, const morvane::BProtocol& b) {
  return a.b1Protocol == b.b1Protocol && a.b2Protocol == b.b2Protocol && a.b3Protocol == b.b3Protocol &&
         std::memcmp(a.b1Config, b.b1Config, sizeof a.b1Config) == 0 &&
         std::memcmp(a.b2Config, b.b2Config, sizeof a.b2Config) == 0 &&
         std::memcmp(a.b3Config, b.b3Config, sizeof a.b3Config) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 3) return 0;
  const uint8_t b2 = data[0], b3 = data[1];
  const size_t dlpdLength = data[2] < size - 3 ? data[2] : size - 3;
  const std::vector<uint8_t> dlpd(data + 3, data + 3 + dlpdLength);
  const std::vector<uint8_t> ncpd(data + 3 + dlpdLength, data + size);

  BProtocol p;
  SetDefaultBProtocol11(&p);
  BProtocol before = p;
  const uint16_t b2Info = SelectB2Protocol11(&p, b2, dlpd.data(), dlpd.size());
  Check(b2Info == 0 || b2Info == 0x2007 || b2Info == 0x3105 || b2Info == 0x320A);
  if (b2Info == 0x2007 || b2Info == 0x3105) Check(Same(p, before));
  if (b2Info == 0 || b2Info == 0x320A) Check(p.b1Protocol <= 2 && p.b2Protocol <= 1);

  before = p;
  const uint16_t b3Info = SelectB3Protocol11(&p, b3, ncpd.data(), ncpd.size());
  Check(b3Info == 0 || b3Info == 0x2007 || b3Info == 0x3107);
  if (b3Info != 0) Check(Same(p, before));
  if (b3Info == 0) Check(p.b3Protocol <= 2 && p.b1Protocol == before.b1Protocol);
  return 0;
}
