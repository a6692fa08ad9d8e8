// The CAPI 1.1 physical link's protocol selection: how SELECT_B2_PROT_REQ
// and SELECT_B3_PROT_REQ turn a CAPI 1.1 B2 or B3 protocol and its DLPD or
// NCPD into the B protocol record of the call, and the default record of a
// new CAPI 1.1 PLCI.
//
// A DLPD or NCPD that is longer than the configuration it is copied into
// (32 bytes for B1 and B2, 128 for B3) is refused with 0x2007, as is a
// protocol value that is not served (0x3105, 0x3107): a refused selection
// leaves the record as it was. An asynchronous rate code that is not known
// answers 0x320A with the protocol changes kept, so the application sees
// which part it must correct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

inline constexpr uint16_t INFO11_B2_PROTOCOL = 0x3105;
inline constexpr uint16_t INFO11_B3_PROTOCOL = 0x3107;
inline constexpr uint16_t INFO11_ASYNC_RATE = 0x320A;

// B1 0 with eight zero bytes, B2 0 with 03 01 08 07 00, B3 1 with the
// sixteen bytes whose window (byte 12) is 8 and byte 14 is 2.
void SetDefaultBProtocol11(BProtocol* protocol);

// `dlpd` and `ncpd` are the struct contents, `length` bytes.
uint16_t SelectB2Protocol11(BProtocol* protocol, uint8_t b2, const uint8_t* dlpd, size_t length);
uint16_t SelectB3Protocol11(BProtocol* protocol, uint8_t b3, const uint8_t* ncpd, size_t length);

// The asynchronous B1 of B2 protocols 8 and 10: B1 protocol 2 with rate,
// eight data bits, no parity and one stop bit as B1 configuration, the
// rate from the DLPD's seventh byte (0x40 38400, 0xC4 4800, 0xC5 9600,
// 0xC7 19200; 19200 when the DLPD has fewer than seven bytes).
uint16_t SetAsyncB1(BProtocol* protocol, const uint8_t* dlpd, size_t length);

// The caller address of CONNECT_IND: the calling party number's type octet
// with bit 8 set, then its digits; the presentation octet (its second) is
// dropped. A number of one octet is its type alone, an empty one stays
// empty.
XString CallerAddress11(const XString& callingNumber);

}  // namespace morvane
