// The pieces of the modem's calls that depend on its settings alone: the
// B protocol struct and the numbers of CONNECT_REQ and CONNECT_RESP, the
// acceptance of an offered call by its MSN, and the result a failed or
// cleared call reports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/xstring.h"
#include "morvane/system/atcmd.h"
#include "morvane/system/atsettings.h"

namespace morvane {

// B1, B2 and B3 protocols with their configurations, as one CAPI struct.
inline constexpr size_t kModemBProtocolSize = 39;
void BuildModemBProtocol(const ModemSettings& settings, uint8_t (&out)[kModemBProtocolSize]);

// Calling number of CONNECT_REQ and connected number of CONNECT_RESP: the
// numbering octet of S33 with bit 7 cleared, 0x80, then the MSN's digits.
XString ModemOwnNumber(const ModemSettings& settings, const XString& msn);
// Called number of CONNECT_REQ: the low octet of S33, then the dial number.
XString ModemCalledNumber(const ModemSettings& settings, const XString& dialNumber);
// Which MSN of the line S17 selects (0-9; a value outside "0"-"9" gives 0).
uint16_t ModemOwnMsnIndex(const ModemSettings& settings);

// An offered call is taken when S48 accepts every call, or when the first
// of &S4-&S13 equal to the called number's digits has its bit set in S48.
// `calledNumber` is the CONNECT_IND's struct contents (its first octet the
// numbering octet).
bool ModemAcceptsCall(const ModemSettings& settings, const uint8_t* calledNumber, size_t length);

// The result of a DISCONNECT_IND reason or a confirmation's Info.
ModemResult ModemDisconnectResult(uint16_t reasonOrInfo);

}  // namespace morvane
