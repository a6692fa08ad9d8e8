// LAPD (Q.921) frame formats: the address and control octets, the
// classification of received frames into the events of the data-link state
// machine, and the TEI management messages.
//
// A frame here is the address, control and information field only; the
// flags and the frame check sequence belong to the board. Everything in this
// header reads received octets as hostile input: every reader is given the
// frame's length and never looks past it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {
namespace lapd {

// Address octets.
inline constexpr uint8_t kEaBit = 0x01;      // address extension
inline constexpr uint8_t kCrBit = 0x02;      // command/response
inline constexpr uint8_t kSapiMask = 0xFC;   // SAPI << 2 in octet 0
inline constexpr uint8_t kSapiCallControl = 0x00;
inline constexpr uint8_t kSapiTeiManagement = 0xFC;  // SAPI 63
// TEI octets are TEI << 1 | EA. 0xFF is TEI 127, the group TEI, and inside a
// link it also means "no TEI assigned".
inline constexpr uint8_t kGroupTei = 0xFF;
inline constexpr uint8_t kNoTei = 0xFF;
inline constexpr uint8_t kFirstAutomaticTei = 0x81;  // TEI 64

// Control octets (P/F clear).
inline constexpr uint8_t kRR = 0x01;
inline constexpr uint8_t kRNR = 0x05;
inline constexpr uint8_t kREJ = 0x09;
inline constexpr uint8_t kSABME = 0x6F;
inline constexpr uint8_t kDISC = 0x43;
inline constexpr uint8_t kUA = 0x63;
inline constexpr uint8_t kDM = 0x0F;
inline constexpr uint8_t kUI = 0x03;
inline constexpr uint8_t kFRMR = 0x87;
inline constexpr uint8_t kPfU = 0x10;  // P/F of U frames (control octet)
inline constexpr uint8_t kPfS = 0x01;  // P/F of I and S frames (octet 3)

// N201: the longest information field of an I or UI frame.
inline constexpr uint16_t kMaxInformation = 260;
inline constexpr uint16_t kMaxFrame = 4 + kMaxInformation;

// Frame events of the data-link state machine (the codes its table uses).
enum FrameEvent : uint8_t {
  kEventSabme = 16,
  kEventDisc = 17,
  kEventUa = 18,
  kEventDm = 19,
  kEventUi = 20,
  kEventFrmr = 21,
  kEventRr = 22,
  kEventRej = 23,
  kEventRnr = 24,
  kEventI = 25,
  kEventBadLength = 29,
  kEventBadFrame = 30,
};

// The event a received frame raises on a link. `command` says whether the
// frame is a command for the receiving link (its C/R bit differs from the
// link's own command value). Frames shorter than 3 octets have no control
// field: they are kEventBadLength.
uint8_t ClassifyFrame(const uint8_t* frame, size_t length, bool command);

// The class of a rejected control field (octet 3 of a received FRMR), as the
// "rejected frame" guard counts it: 0 SABME, 1 DISC, 2 UA, 3 DM, 4 I, 5 S,
// 6 FRMR; anything else 0.
unsigned RejectedFrameClass(uint8_t control);

// Address fields: octet 0 must have EA 0 and octet 1 EA 1 (a two-octet
// address). Frames with any other address are not LAPD frames.
inline bool ValidAddress(const uint8_t* frame, size_t length) {
  return length >= 2 && (frame[0] & kEaBit) == 0 && (frame[1] & kEaBit) != 0;
}

// ---------------------------------------------------------------------------
// TEI management (SAPI 63, UI, management entity identifier 0x0F).

inline constexpr uint8_t kTeiEntity = 0x0F;
inline constexpr size_t kTeiFrameLength = 8;

enum TeiMessage : uint8_t {
  kIdentityRequest = 1,
  kIdentityAssigned = 2,
  kIdentityDenied = 3,
  kIdentityCheckRequest = 4,
  kIdentityCheckResponse = 5,
  kIdentityRemove = 6,
  kIdentityVerify = 7,
};

// Octet 0 of TEI management frames: commands of the user side carry C/R 0,
// those of the network side C/R 1.
inline constexpr uint8_t kTeiFromUser = 0xFC;
inline constexpr uint8_t kTeiFromNetwork = 0xFE;

// A received TEI management frame, taken apart. Ri is kept as it lies in the
// frame (low octet first when read as a 16-bit value in memory order).
struct TeiFrame {
  uint8_t type = 0;
  uint16_t ri = 0;
  uint8_t ai = 0;
  const uint8_t* aiList = nullptr;  // the Ai octets from octet 7 on
  size_t aiCount = 0;               // of the list, up to and with the final one
};

// False unless the frame is a whole TEI management message: at least eight
// octets, SAPI 63, UI and the management entity. The Ai list of an identity
// check response ends with the first octet whose EA bit is set; a list that
// has no such octet ends with the frame.
bool ParseTeiFrame(const uint8_t* frame, size_t length, TeiFrame* out);

// Builds the eight octets {octet 0, 0xFF, 0x03, 0x0F, Ri, type, Ai}.
void BuildTeiFrame(uint8_t out[kTeiFrameLength], uint8_t octet0, uint16_t ri, uint8_t type, uint8_t ai);

// Ri as it lies in memory: the first octet is the value's low octet.
inline uint16_t RiFromOctets(uint8_t first, uint8_t second) { return uint16_t(first | second << 8); }

}  // namespace lapd
}  // namespace morvane
