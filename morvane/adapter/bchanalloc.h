// B-channel positions and call numbers of one line.
//
// ChannelPlan keeps the line's channel positions: which exist (usable),
// which are taken (busy) and which channel object is bound to each. Layer 3
// takes positions for the channel identification of its calls; the B-channel
// objects bind themselves to the position they serve.
//
// The number rules decide which incoming calls a line accepts (MSN list or
// DDI range, then the service's acceptance values) and prepare the numbers
// and the channel identification of an outgoing call.
//
// An ISDN line's positions are time slots 0-31, but a SIP line numbers its
// channels 0..CountB - 1 and may have 120 of them, so positions and masks are
// as wide as configblock.h's ChannelSet. Board code that wants the 32-bit
// view of an ISDN line asks for UsableMask32 / BusyMask32.
//
// Nothing here locks: the Controller takes DriverLock around every change,
// because board code reads the masks at interrupt level.
#pragma once
#include <cstdint>

#include "morvane/adapter/configblock.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class PhysicalLayer;
struct CallParams;
struct NumberRecord;

// "No position", "any position" and "not bound".
inline constexpr uint16_t kNoChannel = 0xFFFF;

class ChannelPlan {
 public:
  static constexpr uint16_t kPositions = kMaxLineChannels;

  // Nothing usable, everything busy.
  ChannelPlan();

  // The usable positions; busy becomes their complement and every binding
  // is forgotten.
  void SetUsable(const ChannelSet& usable);

  const ChannelSet& Usable() const { return usable_; }
  const ChannelSet& Busy() const { return busy_; }
  // Bits 0-31 of the masks (time slots of an ISDN line).
  uint32_t UsableMask32() const;
  uint32_t BusyMask32() const;

  bool IsUsable(uint16_t position) const { return position < kPositions && usable_.test(position); }
  bool IsBusy(uint16_t position) const { return position >= kPositions || busy_.test(position); }
  bool AllBusy() const { return busy_.all(); }

  // A wanted position (kNoChannel for any). A usable position is granted
  // and marked busy, except that on the network side a busy one fails when
  // exclusive and otherwise falls back to any free position. On the user
  // side the network chose the position, so it is granted even when busy.
  // Any free position: the lowest on the network side, the highest on the
  // user side. kNoChannel when none is free.
  uint16_t Allocate(uint16_t position, bool exclusive, bool networkSide);
  uint16_t AllocateAny(bool networkSide);

  // Binding a usable position marks it busy and stores the object. A
  // position bound to another object stays with its first owner (false):
  // a user-side re-grant must not take a channel from the call that has
  // it. Unbinding clears busy and the entry only for the object bound
  // there (null unbinds a position allocated without an object).
  bool Bind(uint16_t position, PhysicalLayer* object);
  bool Unbind(uint16_t position, PhysicalLayer* object);
  PhysicalLayer* BoundAt(uint16_t position) const;

  // Usable positions below `position`.
  uint16_t UsableBelow(uint16_t position) const;
  // The n-th usable position counting from 1 at bit 0; kNoChannel when
  // there are fewer.
  uint16_t NthUsable(uint32_t n) const;

 private:
  ChannelSet usable_;
  ChannelSet busy_;
  PhysicalLayer* binding_[kPositions];  // not counted
};

// The ScaledPRI reduction: counting usable positions from bit 1 upwards,
// keep CountB of them from the LowB-th on (LowB 0 reads as 1) and clear
// every other bit, bit 0 included. A LowB beyond the usable positions leaves
// nothing usable.
ChannelSet ScaleChannels(const ChannelSet& usable, uint32_t lowB, uint32_t countB);

// The QSIG channel numbering of a line with BChanIE 2: channel number n is
// the n-th usable position.
struct ChannelNumbering {
  bool numbered = false;  // DChanProt 9 and BChanIE 2

  static ChannelNumbering ForLine(const LineOptions& options);
  uint16_t ToNumber(const ChannelPlan& plan, uint16_t position) const;
  uint16_t ToChannel(const ChannelPlan& plan, uint16_t number, bool mapped) const;
};

// Results of MapInboundNumber.
enum InboundMatch : uint16_t {
  kMatchMsnLast = 9,      // 0-9: the MSNMapping entry of that index
  kMatchDdi = 10,         // within the DDI range
  kMatchNotChecked = 11,  // network side, or NumberType 0
  kMatchIncomplete = 12,  // within the range so far, more digits may follow
  kMatchNone = 13,
};

// Which entry or range the called number (type octet first) matches. An
// empty MSNMapping entry is an unused one and matches nothing.
uint16_t MapInboundNumber(const LineOptions& options, bool networkSide, const XString& calledNumber);

// Whether a service with these acceptance values takes a call with this
// match result.
bool AcceptsCall(const ServiceOptions& service, uint16_t match, const XString& calledNumber);

// Byte comparison of `digits` against a range limit over `length` bytes;
// bytes past the end of either string read as 0. <0, 0 or >0.
int CompareNumberPrefix(const XString& digits, const XString& limit, size_t length);

// What PrepareOutgoing needs of the line.
struct OutgoingLine {
  const LineOptions* options = nullptr;
  uint8_t lineFlags = 0x80;  // 0x80, 0xA0 on lines of 3 or more channels
  bool basicRate = true;
  bool networkSide = false;
  ChannelNumbering numbering;
};

// The calling number rules for an outgoing call (kind 1 and 2 defaults,
// Presentation, the QSIG called number); the kind becomes 3.
void PrepareCallNumbers(const OutgoingLine& line, NumberRecord* numbers);

// The channel identification of an outgoing call: taken from the caller's
// element, or built for any channel, or for a position taken from the plan.
// Returns the position the call asks for, kNoChannel for any or none.
uint16_t PrepareChannelId(const OutgoingLine& line, ChannelPlan* plan, CallParams* params, uint16_t bChannelOperation);

}  // namespace morvane
