/*
 * Picks B channel positions for calls, writes the channel element that names them, and matches or
 * completes the phone numbers of incoming and outgoing calls. ChannelPlan holds the state: a
 * usable set, a busy set and the object bound at each position, and SetUsable has to fill it
 * before a position can be handed out. For an incoming call, the result of MapInboundNumber is
 * what AcceptsCall judges against a service's options. For an outgoing call, PrepareCallNumbers
 * settles the numbers, while PrepareChannelId reserves a position if needed and encodes it,
 * through ChannelNumbering where channels are numbered without gaps.
 */
#include "morvane/adapter/bchanalloc.h"

#include <algorithm>
#include <bit>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// --- ChannelPlan --------------------------------------------------------------

ChannelPlan::ChannelPlan() : binding_{} { busy_.set(); }

// Unusable positions are stored as busy, which lets AllocateAny search busy_ alone and still
// return only usable positions. Earlier allocations and bindings are dropped without notice to the
// bound objects.
void ChannelPlan::SetUsable(const ChannelSet& usable) {
  usable_ = usable;
  busy_ = ~usable;
  std::fill(std::begin(binding_), std::end(binding_), nullptr);
}

namespace {

// Positions 32 and above are left out of the mask.
uint32_t Low32(const ChannelSet& set) {
  uint32_t mask = 0;
  for (uint16_t bit = 0; bit < 32; ++bit) {
    if (set.test(bit)) mask |= uint32_t(1) << bit;
  }
  return mask;
}

}  // namespace

uint32_t ChannelPlan::UsableMask32() const { return Low32(usable_); }
uint32_t ChannelPlan::BusyMask32() const { return Low32(busy_); }

// On the user side a usable position is granted even when it is already busy; only the network
// side tests for that. There a busy position gives kNoChannel if the caller insists on it,
// otherwise another free one is searched.
uint16_t ChannelPlan::Allocate(uint16_t position, bool exclusive, bool networkSide) {
  if (IsUsable(position)) {
    if (!networkSide || !busy_.test(position)) {
      busy_.set(position);
      return position;
    }
    if (exclusive) return kNoChannel;
  }
  return AllocateAny(networkSide);
}

namespace {

constexpr unsigned kWordBits = 64;
constexpr unsigned kWords = ChannelPlan::kPositions / kWordBits;
static_assert(ChannelPlan::kPositions % kWordBits == 0, "the positions fill whole words");

constexpr ChannelSet kLowWord(~uint64_t{0});

// Bits [64 * index, 64 * index + 64) of the set.
uint64_t WordOf(const ChannelSet& set, unsigned index) {
  // The mask is needed because to_ullong throws when a bit above the lowest 64 is set.
  return ((set >> (index * kWordBits)) & kLowWord).to_ullong();
}

}  // namespace

// With only positions 1 and 2 usable and free, word 0 of the free mask is 6: the network side
// takes bit 1, the user side 63 - 61 = 2. Searching from opposite ends keeps the two sides from
// choosing the same channel while several are free.
uint16_t ChannelPlan::AllocateAny(bool networkSide) {
  // A word at a time: a line has far fewer usable positions than the set
  // has bits, so a walk bit by bit would mostly pass busy ones.
  for (unsigned i = 0; i < kWords; ++i) {
    const unsigned w = networkSide ? i : kWords - 1 - i;
    const uint64_t free = ~WordOf(busy_, w);
    // A full word must be skipped: the bit counts below would give 64 for zero, which is no
    // position in the word.
    if (free == 0) continue;
    // The lowest free position on the network side, the highest on the
    // user side.
    const unsigned bit = networkSide ? std::countr_zero(free) : kWordBits - 1 - std::countl_zero(free);
    const auto position = static_cast<uint16_t>(w * kWordBits + bit);
    busy_.set(position);
    return position;
  }
  return kNoChannel;
}

// Binding the same object again succeeds, while a position held by another object is refused. The
// position becomes busy here even if it was not allocated first.
bool ChannelPlan::Bind(uint16_t position, PhysicalLayer* object) {
  if (!IsUsable(position)) return false;
  PhysicalLayer* bound = binding_[position];
  if (bound && bound != object) return false;
  busy_.set(position);
  binding_[position] = object;
  return true;
}

// Only the object bound at the position can free it, so a late call from a former holder leaves
// the new holder's channel alone.
bool ChannelPlan::Unbind(uint16_t position, PhysicalLayer* object) {
  if (!IsUsable(position) || binding_[position] != object) return false;
  busy_.reset(position);
  binding_[position] = nullptr;
  return true;
}

PhysicalLayer* ChannelPlan::BoundAt(uint16_t position) const {
  return position < kPositions ? binding_[position] : nullptr;
}

uint16_t ChannelPlan::UsableBelow(uint16_t position) const {
  // The line status map asks this for every bound channel: shifting the
  // positions at and above `position` out of the set leaves one count.
  const uint16_t end = std::min<uint16_t>(position, kPositions);
  // For position 0 the shift is the full width, which a bitset defines as empty, so the count is
  // 0. With 1-15 and 17-31 usable, position 17 gives 15.
  return static_cast<uint16_t>((usable_ << (kPositions - end)).count());
}

// Counts from 1, which makes it the inverse of 1 + UsableBelow: with 1-15 and 17-31 usable, n = 16
// gives position 17. An n beyond the usable count gives kNoChannel.
uint16_t ChannelPlan::NthUsable(uint32_t n) const {
  if (n == 0) return kNoChannel;
  uint32_t seen = 0;
  for (uint16_t p = 0; p < kPositions; ++p) {
    if (usable_.test(p) && ++seen == n) return p;
  }
  return kNoChannel;
}

// lowB is an ordinal among the usable positions, not a position, and 0 counts as 1. With 1-15 and
// 17-31 usable, lowB 15 and countB 3 keep 15, 17 and 18. Position 0 is never kept.
ChannelSet ScaleChannels(const ChannelSet& usable, uint32_t lowB, uint32_t countB) {
  const uint32_t first = std::max<uint32_t>(lowB, 1);
  ChannelSet kept;
  uint32_t seen = 0;
  uint32_t taken = 0;
  for (uint16_t p = 1; p < ChannelPlan::kPositions && taken < countB; ++p) {
    if (!usable.test(p)) continue;
    if (++seen >= first) {
      kept.set(p);
      ++taken;
    }
  }
  return kept;
}

// --- QSIG channel numbering ------------------------------------------------------

ChannelNumbering ChannelNumbering::ForLine(const LineOptions& options) {
  ChannelNumbering numbering;
  // Both options must hold; otherwise ToNumber and ToChannel pass their values through unchanged.
  numbering.numbered = options.DChanProt == 9 && options.BChanIE == 2;
  return numbering;
}

uint16_t ChannelNumbering::ToNumber(const ChannelPlan& plan, uint16_t position) const {
  if (!numbered || position == kNoChannel) return position;
  return static_cast<uint16_t>(1 + plan.UsableBelow(position));
}

uint16_t ChannelNumbering::ToChannel(const ChannelPlan& plan, uint16_t number, bool mapped) const {
  // 0 and kNoChannel name no channel and must not reach the lookup, so they pass through as they
  // are.
  if (!mapped || !numbered || number == 0 || number == kNoChannel) return number;
  return plan.NthUsable(number);
}

// --- Incoming calls ---------------------------------------------------------------

int CompareNumberPrefix(const XString& digits, const XString& limit, size_t length) {
  // Digits after the first `length` play no part, and a length of 0 compares as equal.
  for (size_t i = 0; i < length; ++i) {
    const int a = digits.CharAt(i);
    const int b = limit.CharAt(i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

namespace {

// The called number without its type octet.
XString CalledDigits(const XString& calledNumber) { return calledNumber.Right(-1); }

// Only as many digits as both the number and the low limit have are compared. With limits 200 and
// 299, "2" and "25017" are within the range and "30" is not. An empty low limit lets every number
// through.
bool WithinRange(const XString& digits, const XString& low, const XString& high) {
  const size_t length = std::min(digits.Length(), low.Length());
  return CompareNumberPrefix(digits, low, length) >= 0 && CompareNumberPrefix(digits, high, length) <= 0;
}

uint16_t MatchMsn(const LineOptions& options, const XString& digits) {
  for (uint16_t n = 0; n < LineOptions::kMaxMsns; ++n) {
    const XString& msn = options.MSNMapping[n];
    // Unused entries are skipped so that a call without digits cannot match one of them. The
    // result is the entry's index, which AcceptsCall uses as a bit number.
    if (!msn.IsEmpty() && msn == digits) return n;
  }
  return kMatchNone;
}

uint16_t MatchDdi(const LineOptions& options, const XString& digits) {
  Trace(TRACE_TEXT, "            num=%S, low=%S, high=%S", digits.Struct(), options.DDILow.Struct(),
        options.DDIHigh.Struct());
  if (!WithinRange(digits, options.DDILow, options.DDIHigh)) return kMatchNone;
  // The digits so far fit the range but are fewer than the low limit has, so more may follow: with
  // a low limit of 200, "2" is incomplete and "250" is a match.
  return digits.Length() < options.DDILow.Length() ? kMatchIncomplete : kMatchDdi;
}

}  // namespace

uint16_t MapInboundNumber(const LineOptions& options, bool networkSide, const XString& calledNumber) {
  Trace(TRACE_TEXT, "MapInbound: m_capiAnnahme=%d, m_numberType=%d", options.capi.AcceptCalls, options.NumberType);
  const XString digits = CalledDigits(calledNumber);
  uint16_t result = kMatchNone;
  if (networkSide || options.NumberType == 0) {
    // A NumberType other than 0, 1 or 2 keeps kMatchNone on the user side.
    result = kMatchNotChecked;
  } else if (options.NumberType == 1) {
    result = MatchMsn(options, digits);
  } else if (options.NumberType == 2) {
    result = MatchDdi(options, digits);
  }
  Trace(TRACE_TEXT, "            res=%d", result);
  return result;
}

bool AcceptsCall(const ServiceOptions& service, uint16_t match, const XString& calledNumber) {
  // Relies on the order of the match codes: kMatchIncomplete and all codes above it are refused.
  if (service.AcceptCalls == 0) return match < kMatchIncomplete;
  if (service.AcceptCalls != 2) return false;
  // Bit n of the mask stands for MSN entry n, so a mask of 5 accepts entries 0 and 2.
  if (match <= kMatchMsnLast) return (service.AcceptMSNs >> match) & 1;
  if (match == kMatchDdi) return WithinRange(CalledDigits(calledNumber), service.AcceptLow, service.AcceptHigh);
  return false;
}

// --- Outgoing calls ----------------------------------------------------------------

namespace {

const uint8_t kPresentationAllowed[] = {0x00, 0x80};
const uint8_t kPresentationRestricted[] = {0x00, 0xA0};

XString WithDefaultNumber(const XString& defaultNumber) {
  XString number = XString::FromBytes(kPresentationAllowed, sizeof(kPresentationAllowed));
  number.Append(defaultNumber.Data(), defaultNumber.Length());
  return number;
}

// A CAPI 1.1 request names its EAZ in the record's final byte.
void DefaultNumberOfEaz(const LineOptions& options, NumberRecord* numbers) {
  XString& calling = numbers->numbers[NumberRecord::kCallingNumber];
  if (numbers->leadingDigit != 0) {
    const uint8_t number[] = {0x00, 0x80, numbers->leadingDigit};
    calling.AssignBytes(number, sizeof(number));
  } else if (!options.DefaultCallingNumber.IsEmpty()) {
    calling = WithDefaultNumber(options.DefaultCallingNumber);
  } else {
    calling = XString();
  }
  numbers->numbers[NumberRecord::kCallingSubaddress] = XString();
}

// A CAPI 2.0 request: the presentation octet is made explicit, a missing
// number is the line's default, and the final byte takes the number's last
// digit (a number of type and presentation octets only has none to give).
void CompleteCapi20Number(const LineOptions& options, NumberRecord* numbers) {
  XString& calling = numbers->numbers[NumberRecord::kCallingNumber];
  // A first byte of 0x80 or more moves to index 1 behind a new zero octet: A0 35 becomes 00 A0 35.
  // This must come before the length tests below, which count two leading octets; otherwise that
  // one-digit number would be taken for a missing one.
  if (!calling.IsEmpty() && calling.CharAt(0) >= 0x80) {
    const uint8_t noPresentation = 0x00;
    calling = XString::Concat(XString::FromBytes(&noPresentation, 1), calling);
  }
  if (!options.DefaultCallingNumber.IsEmpty() && calling.Length() < 3) {
    calling = WithDefaultNumber(options.DefaultCallingNumber);
  }
  if (calling.Length() > 2) numbers->leadingDigit = calling.CharAt(calling.Length() - 1);
}

// 1 removes the number, 2 leaves just the two octets that mark it restricted, and 3 keeps the
// digits but marks them restricted. Other values change nothing.
void ApplyPresentation(uint32_t presentation, XString* calling) {
  switch (presentation) {
    case 1:
      *calling = XString();
      break;
    case 2:
      calling->AssignBytes(kPresentationRestricted, sizeof(kPresentationRestricted));
      break;
    case 3:
      // A number that lacks its presentation octet gets one: the line asks
      // for the number to be withheld, so it must not go out as allowed.
      if (calling->Length() == 1) {
        const uint8_t restricted = 0xA0;
        calling->Append(&restricted, 1);
      } else if (calling->Length() >= 2) {
        // The low five bits survive and the rest is replaced: 0x81 becomes 0xA1.
        uint8_t* octet = calling->GetWritable(1);
        *octet = static_cast<uint8_t>((*octet & 0x1F) | 0xA0);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void PrepareCallNumbers(const OutgoingLine& line, NumberRecord* numbers) {
  const LineOptions& options = *line.options;
  if (numbers->kind == 1) {
    DefaultNumberOfEaz(options, numbers);
  } else if (numbers->kind == 2) {
    CompleteCapi20Number(options, numbers);
  }
  // Runs after the defaults are filled in, so that a default number is withheld as well.
  ApplyPresentation(options.Presentation, &numbers->numbers[NumberRecord::kCallingNumber]);
  XString& called = numbers->numbers[NumberRecord::kCalledNumber];
  if (options.DChanProt == 9 && called.IsEmpty()) {
    const uint8_t unknownNumber = 0x81;
    called.AssignBytes(&unknownNumber, 1);
  }
  // Kind 3 matches neither branch above, so a second pass does not fill in defaults again.
  numbers->kind = 3;
}

namespace {

XString NumberedChannelId(uint16_t number) {
  // The last byte carries the number in its low seven bits: 17 gives 0x91.
  const uint8_t element[] = {0xA9, 0x83, static_cast<uint8_t>(0x80 | (number & 0x7F))};
  return XString::FromBytes(element, sizeof(element));
}

XString OctetChannelId(uint8_t octet) { return XString::FromBytes(&octet, 1); }

// The caller gave the element: its position, and on a numbered line the
// element rewritten with the channel number.
uint16_t TakeGivenChannelId(const OutgoingLine& line, const ChannelPlan& plan, CallParams* params) {
  const XString& element = params->channelId;
  // A three-byte element has the position in the last byte (A9 83 91 gives 17), any other in the
  // low two bits of the first (0x8A gives 2). The plan is not changed, so the position is not
  // reserved here.
  const uint16_t position =
      element.Length() == 3 ? uint16_t(element.CharAt(2) & 0x7F) : uint16_t(element.CharAt(0) & 3);
  if (line.options->BChanIE == 2) params->channelId = NumberedChannelId(line.numbering.ToNumber(plan, position));
  return position;
}

}  // namespace

// Only the AllocateAny path reserves a position, which is still busy on return. kNoChannel comes
// back in three cases; when no position was free, the channel element is empty, whereas the other
// two leave one octet in it.
uint16_t PrepareChannelId(const OutgoingLine& line, ChannelPlan* plan, CallParams* params, uint16_t bChannelOperation) {
  if (!params->channelId.IsEmpty()) return TakeGivenChannelId(line, *plan, params);
  if (bChannelOperation == CallParams::kNoChannel) {
    params->channelId = OctetChannelId(line.lineFlags);
    return kNoChannel;
  }
  if (line.options->ChanInfo == 1) {
    params->channelId = OctetChannelId(static_cast<uint8_t>(line.lineFlags | 3));
    return kNoChannel;
  }
  const uint16_t position = plan->AllocateAny(line.networkSide);
  if (position == kNoChannel) {
    params->channelId = XString();
    return kNoChannel;
  }
  if (line.options->BChanIE == 0 && line.basicRate) {
    // The position is merged into the low two bits: with flags 0x80, position 2 gives 0x8A.
    params->channelId = OctetChannelId(static_cast<uint8_t>(line.lineFlags | 8 | position));
  } else {
    params->channelId = NumberedChannelId(line.numbering.ToNumber(*plan, position));
  }
  return position;
}

}  // namespace morvane
