// CAPI Info values of the application layer: registration, message and
// state errors. The Infos of the call-parameter parsers (0x2007, 0x3001 ...)
// live with them in callparams.h; this header brings both.
#pragma once
#include <cstdint>

#include "morvane/capi/callparams.h"

namespace morvane {

// Registration (Register20, Register11).
inline constexpr uint16_t INFO_TOO_MANY_APPLICATIONS = 0x1001;
inline constexpr uint16_t INFO_BLOCK_SIZE_TOO_SMALL = 0x1002;
inline constexpr uint16_t INFO_BUFFER_TOO_LARGE = 0x1003;
inline constexpr uint16_t INFO_OS_RESOURCE_ERROR = 0x1008;

// PUT_MESSAGE and GET_MESSAGE of CAPI 2.0.
inline constexpr uint16_t INFO_ILLEGAL_MESSAGE = 0x1102;
inline constexpr uint16_t INFO_QUEUE_EMPTY = 0x1104;
inline constexpr uint16_t INFO_QUEUE_OVERFLOW = 0x1105;

// Confirmations.
inline constexpr uint16_t INFO_WRONG_STATE = 0x2001;
inline constexpr uint16_t INFO_ILLEGAL_IDENTIFIER = 0x2002;  // controller, PLCI or NCCI not found
inline constexpr uint16_t INFO_OUT_OF_PLCI = 0x2003;
inline constexpr uint16_t INFO_OUT_OF_LISTEN = 0x2005;
inline constexpr uint16_t INFO_FACILITY_NOT_SUPPORTED = 0x300B;
inline constexpr uint16_t INFO_DATA_LENGTH_NOT_SUPPORTED = 0x300C;
inline constexpr uint16_t INFO_SERVICE_NOT_SUPPORTED = 0x300E;

}  // namespace morvane
