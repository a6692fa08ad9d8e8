// ctest-labels: tdi voip
// The STUN answer reader on arbitrary datagrams, with the transaction id
// taken from the datagram itself so that most inputs reach the attribute
// walk. The datagram is an exact-size copy: a read beyond it shows up under
// the sanitizers. A mapped address must be an IPv4 address whose bytes lie
// in the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/sip/sip_socket.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Contains(const std::vector<uint8_t>& haystack, const uint8_t* needle, size_t length) {
  for (size_t i = 0; i + length <= haystack.size(); ++i) {
    if (std::memcmp(haystack.data() + i, needle, length) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);
  uint8_t id[16] = {};
  if (size >= 20) std::memcpy(id, data + 4, 16);
  morvane::sip_Address mapped;
  std::memset(&mapped, 0xEE, sizeof(mapped));
  morvane::sip_StunAnswer answer = morvane::sip_StunReadAnswer(datagram.data(), datagram.size(), id, &mapped);
  if (answer == morvane::sip_StunAnswer::kNotOurs) return 0;
  Check(size >= 20 && size == 20u + (size_t(data[2]) << 8 | data[3]));
  if (answer == morvane::sip_StunAnswer::kMapped) {
    Check(data[0] == 0x01 && data[1] == 0x01);
    Check(mapped.length == 4);
    for (size_t i = 4; i < sizeof(mapped.address); ++i) Check(mapped.address[i] == 0);
    uint8_t value[6] = {uint8_t(mapped.port >> 8), uint8_t(mapped.port), mapped.address[0], mapped.address[1],
                        mapped.address[2], mapped.address[3]};
    Check(Contains(datagram, value, sizeof(value)));
  }
  // Another id: never ours.
  id[0] ^= 0xFF;
  Check(morvane::sip_StunReadAnswer(datagram.data(), datagram.size(), id, &mapped) ==
        morvane::sip_StunAnswer::kNotOurs);
  return 0;
}
