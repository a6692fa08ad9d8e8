// Parameters of the CAPI messages that set up a channel-only call with a B3
// connection on a virtual channel, written from the message layouts alone.
#pragma once
#include <cstdint>

#include "tests/support/capi_bytes.h"

namespace morvane::testing_support {

// CONNECT_REQ on controller 1 for CIP 16, no numbers, B protocol {b1, b2,
// b3} (transparent B2 and B3 unless given) with empty configurations (and
// the DCE side in the global configuration when asked), and a channel
// allocation with an empty mask, which picks a virtual channel.
inline Bytes VirtualConnectParams(uint16_t b1, bool dce, uint16_t b2 = 1, uint16_t b3 = 0) {
  Bytes p;
  Put32(&p, 1);   // controller
  Put16(&p, 16);  // CIP
  p.insert(p.end(), {0, 0, 0, 0});
  Bytes b;
  Put16(&b, b1);
  Put16(&b, b2);
  Put16(&b, b3);
  b.insert(b.end(), {0, 0, 0});
  if (dce) b.insert(b.end(), {2, 2, 0});
  p.push_back(uint8_t(b.size()));
  p.insert(p.end(), b.begin(), b.end());
  p.insert(p.end(), {0, 0, 0});
  Bytes channel;
  Put16(&channel, 3);
  Put16(&channel, 0);
  channel.insert(channel.end(), 31, 0);
  Bytes info;
  info.push_back(uint8_t(channel.size()));
  info.insert(info.end(), channel.begin(), channel.end());
  info.insert(info.end(), {0, 0, 0, 0});
  p.push_back(uint8_t(info.size()));
  p.insert(p.end(), info.begin(), info.end());
  return p;
}

// CONNECT_B3_RESP accepting `ncci`, without NCPI.
inline Bytes AcceptB3Params(uint32_t ncci) {
  Bytes p;
  Put32(&p, ncci);
  Put16(&p, 0);
  p.push_back(0);
  return p;
}

// DATA_B3_RESP giving back the block of `ncci` with `handle`.
inline Bytes DataB3RespParams(uint32_t ncci, uint16_t handle) {
  Bytes p;
  Put32(&p, ncci);
  Put16(&p, handle);
  return p;
}

}  // namespace morvane::testing_support
