// The translations a SIP line makes between the CAPI side and SIP: causes
// to response statuses and back, and the redirecting number hidden in the
// escaped cause of a History-Info header. Pure functions over bytes, so that
// hostile header text can be fed to them directly.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

// The SIP status that refuses or ends a call for an ETSI cause value (bit 7
// clear); 500 for a cause without a row.
uint16_t CauseToSipStatus(uint16_t causeValue);
// The CAPI cause 0x34xx of a final status; 0x349F for a status without a row.
uint16_t SipStatusToCause(int32_t status);

// The redirection reason octet of a History-Info cause (302, 408, 480, 486,
// 487), 0x80 for any other cause or none.
uint8_t RedirectReasonOfCause(uint32_t cause);

// Decodes the part of a History-Info value from its first '?' on: "%hh"
// becomes the byte it escapes (a character that is not a hexadecimal digit
// counts as 0), the text stops at the first unescaped '>' or the end of the
// value, and a '%' with fewer than two characters left ends it too, so
// nothing past the value is ever read. Returns the decoded length written to
// `out` (at most `room`).
size_t DecodeHistoryInfoTail(const char* value, size_t length, char* out, size_t room);
// The cause a History-Info value carries ("cause=" in its decoded tail, the
// decimal digits up to ';' or the end); false when it names none.
bool HistoryInfoCause(const char* value, size_t length, uint32_t* cause);

}  // namespace morvane
