/*
 * Turns one captured D-channel frame into display text, appended to a string the caller owns. In
 * the standard mode the first octet picks the frame kind, the LAPD step takes off the address and
 * control octets, and what is left goes to AppendLayer3. That picks DSS1 or 1TR6 by the first
 * octet of the message and walks the information elements, naming them from the tables at the top.
 * The other modes print the octets, with a bit-level decoding added in one of them. Nothing is
 * kept between calls, and inner lengths are clipped to the octets present before contents are
 * read.
 */
#include "tracer/dchanneldecode.h"

#include <algorithm>

#include "tracer/capidecode.h"
#include "tracer/lapdbits.h"
#include "tracer/textappend.h"

namespace tracer {

// The lookup key takes the discriminator octet as received, so 0x40 and 0x41 need rows of their
// own although both are 1TR6. LookupText gets no row count, so the kTableEnd row has to stay last.
const TextRow Layer3MessageNames[] = {
    {0x0801, "ALERT"},
    {0x0802, "CALL PROCEEDING"},
    {0x0803, "PROGRESS"},
    {0x0805, "SETUP"},
    {0x0807, "CONN"},
    {0x080D, "SETUP ACK"},
    {0x080F, "CONN ACK"},
    {0x0820, "USER INFORMATION"},
    {0x0821, "SUSPEND REJ"},
    {0x0822, "RESUME REJ"},
    {0x0824, "HOLD"},
    {0x0825, "SUSPEND"},
    {0x0826, "RESUME"},
    {0x0828, "HOLD ACK"},
    {0x082D, "SUSPEND ACK"},
    {0x082E, "RESUME ACK"},
    {0x0830, "HOLD REJ"},
    {0x0831, "RETRIEVE"},
    {0x0833, "RETRIEVE ACK"},
    {0x0837, "RETRIEVE REJ"},
    {0x0845, "DISC"},
    {0x0846, "RESTART"},
    {0x084D, "REL"},
    {0x084E, "RESTART ACK"},
    {0x085A, "REL COMPLETE"},
    {0x0862, "FAC"},
    {0x086A, "ACCEPT FAC"},
    {0x086E, "NOTIFY"},
    {0x0872, "REFUSE FAC"},
    {0x0875, "STATUS ENQUIRY"},
    {0x087B, "INFO"},
    {0x087D, "STATUS"},
    {0x4061, "REG IND"},
    {0x4062, "CANC IND"},
    {0x4063, "FAC STA"},
    {0x4064, "STA ACK"},
    {0x4065, "STA REJ"},
    {0x4066, "FAC INF"},
    {0x4067, "INF ACK"},
    {0x4068, "INF REJ"},
    {0x4075, "CLOSE"},
    {0x4077, "CLOSE ACK"},
    {0x4101, "ALERT"},
    {0x4102, "CALL SENT"},
    {0x4105, "SETUP"},
    {0x4107, "CONN"},
    {0x410D, "SETUP ACK"},
    {0x410F, "CONN ACK"},
    {0x4120, "USER INFO"},
    {0x4121, "SUSP REJ"},
    {0x4122, "RES REJ"},
    {0x4125, "SUSP"},
    {0x4126, "RES"},
    {0x412D, "SUSP ACK"},
    {0x412E, "RES ACK"},
    {0x4140, "DET"},
    {0x4145, "DISC"},
    {0x414D, "REL"},
    {0x415A, "REL ACK"},
    {0x4160, "FAC"},
    {0x4163, "STATUS"},
    {0x4164, "FAC REG"},
    {0x4165, "FAC REJ"},
    {0x4166, "FAC CANC"},
    {0x4167, "CANC REJ"},
    {0x4168, "FAC ACK"},
    {0x4169, "CON CON"},
    {0x416C, "REG ACK"},
    {0x416D, "INFO"},
    {0x416E, "CANC ACK"},
    {0x416F, "REG REJ"},
    {kTableEnd, nullptr},
};

// Each text brings its own line feed, so AppendElements writes no separator between elements. The
// common width makes the contents start in column 40 (18 blanks plus 22 characters); a new row has
// to keep it.
const TextRow ElementNamesDSS1[] = {
    {0x0004, "\n                  BC                    "},
    {0x0008, "\n                  Cause                 "},
    {0x0010, "\n                  Call identity         "},
    {0x0014, "\n                  Call state            "},
    {0x0018, "\n                  Channel id            "},
    {0x001C, "\n                  Facility              "},
    {0x001E, "\n                  Progress indicator    "},
    {0x0020, "\n                  Network specific fac  "},
    {0x0027, "\n                  Notification ind      "},
    {0x0028, "\n                  Display               "},
    {0x0029, "\n                  Date/Time             "},
    {0x002C, "\n                  Keypad                "},
    {0x0034, "\n                  Signal                "},
    {0x004C, "\n                  Connected number      "},
    {0x004D, "\n                  Connected subaddr     "},
    {0x006C, "\n                  Calling party number  "},
    {0x006D, "\n                  Calling party subaddr "},
    {0x0070, "\n                  Called party number   "},
    {0x0071, "\n                  Called party subaddr  "},
    {0x0074, "\n                  Redirecting number    "},
    {0x0076, "\n                  Redirection number    "},
    {0x0078, "\n                  Transit network sel   "},
    {0x0079, "\n                  Restart indicator     "},
    {0x007C, "\n                  Low layer comp        "},
    {0x007D, "\n                  High layer comp       "},
    {0x007E, "\n                  User user info        "},
    {0x007F, "\n                  Escape                "},
    {kTableEnd, nullptr},
};

// The 0x06xx rows are reached only behind a shift to code set 6: octet 0x96 or 0x9E gives (octet &
// 7) << 8 = 0x600, and identifier 0x01 then makes 0x0601. Some identifiers carry other names than
// in DSS1, for example 0x6C and 0x70.
const TextRow ElementNames1TR6[] = {
    {0x0008, "\n                  Cause                 "},
    {0x000C, "\n                  Connected address     "},
    {0x0010, "\n                  Call identity         "},
    {0x0018, "\n                  Channel id            "},
    {0x0020, "\n                  Network specific fac  "},
    {0x0028, "\n                  Display               "},
    {0x002C, "\n                  Keypad                "},
    {0x006C, "\n                  Origination address   "},
    {0x0070, "\n                  Destination address   "},
    {0x007E, "\n                  User user info        "},
    {0x007F, "\n                  Reserved              "},
    {0x0601, "\n                  Service indicator     "},
    {0x0602, "\n                  Charging info         "},
    {0x0603, "\n                  Date/Time             "},
    {0x0605, "\n                  Facility select       "},
    {0x0606, "\n                  Status of facilities  "},
    {0x0607, "\n                  Status of other party "},
    {0x0608, "\n                  Addl tx attributes    "},
    {kTableEnd, nullptr},
};

// Padded to the same width as the table texts, so that the octets of an unknown element line up
// with the others.
const char kUnknownElementName[] = "\n                  Unknown W-Elem        ";

const char* const CallRefFormats[3] = {
    "                %s CR=%02X  %s",
    "                %s CR=%02X  %s",
    "                %s CR=%04X  %s",
};

namespace {

constexpr char kLayer3Indent[] = "                ";  // the 16 blanks of CallRefFormats
// Counts the identifier and the length octet too, which leaves room for 127 contents octets.
constexpr size_t kOctetsShownOfAnElement = 129;
constexpr size_t kOctetsShownOfForeignData = 128;

// Element keys: code set x 256 + identifier.
enum ElementKey : uint16_t {
  // kCause, kDisplay, kCallingNumber and kCalledNumber serve both protocols; the same key may have
  // a different layout in each, which is why there are two element functions.
  kCause = 0x08,
  kFacility = 0x1C,
  kDisplay = 0x28,
  kDateTime = 0x29,
  kCallingNumber = 0x6C,
  kCalledNumber = 0x70,
  kRedirectingNumber = 0x74,
  kRedirectionNumber = 0x76,
  kDateTime1TR6 = 0x603,
};

// What differs between the two protocols once the message is split up. Message names need no field
// here, because their shared table is keyed by the discriminator.
struct Protocol {
  const char* name;
  const TextRow* elementNames;
  bool dss1;
};
constexpr Protocol kDSS1{"DSS1", ElementNamesDSS1, true};
constexpr Protocol k1TR6{"1TR6", ElementNames1TR6, false};

// One variable-length element as far as the message holds it: `at` is its
// identifier, `contents` its contents octets (clipped to the message).
struct Element {
  const uint8_t* at;
  // Equals length plus 2, or 1 when the message ends right behind the identifier. In that case
  // `contents` points at the end of the message and must not be read.
  size_t octets;  // identifier, length octet and contents present
  const uint8_t* contents;
  // May be smaller than the length octet says, so readers have to use this value and not at[1].
  size_t length;  // contents octets present
};

// "%02X" of the identifier, length and contents, at most 129 octets.
void AppendElementOctets(std::string& out, const Element& e) {
  AppendHexRun(out, e.at, std::min(e.octets, kOctetsShownOfAnElement));
}

// Both cause tables are keyed from 0x3480 up, and the top bit of the octet is masked off first:
// 0x90 becomes 0x10 and is looked up as 0x3490. A cause without a row adds nothing, not even the
// brackets.
void AppendCauseText(std::string& out, const TextRow* texts, uint8_t cause) {
  if (const char* text = LookupText(uint16_t(0x3480 + (cause & 0x7F)), texts)) {
    out += " (";
    out += text;
    out += ')';
  }
}

// Facility components from `p` to `end`: a constructed element as its tag
// and length, then its contents in the same form; a primitive one as all
// its octets. A length past the end shows what is there and stops.
void AppendComponents(std::string& out, const uint8_t* p, const uint8_t* end) {
  // The contents of a constructed element are walked by a recursive call that ends at bodyEnd, so
  // an inner length can't reach into the next outer component. A1 03 02 01 05 gives tag A1 and
  // length 03, then the primitive element 02 01 05 from the inner call. Each level uses up two
  // octets, so the depth is bounded by the length of the facility element.
  for (bool first = true; p < end; first = false) {
    if (!first) out += "# ";
    // A single octet left over has no length octet to read, so it is shown as it is.
    if (end - p < 2) {
      AppendHexSpaced(out, p, size_t(end - p));
      return;
    }
    const uint8_t tag = p[0];
    const uint8_t length = p[1];
    const uint8_t* body = p + 2;
    // Compares the octets left with the length instead of forming body + length first, which could
    // point beyond the buffer.
    const bool overruns = size_t(end - body) < length;
    const uint8_t* bodyEnd = overruns ? end : body + length;
    // Bit 0x20 of the tag marks a constructed element in the ASN.1 basic encoding.
    if (tag & 0x20) {
      AppendHex2(out, tag);
      out += ' ';
      AppendHex2(out, length);
      AppendComponents(out, body, bodyEnd);
    } else {
      AppendHexSpaced(out, p, size_t(bodyEnd - p));
    }
    if (overruns) return;
    p = bodyEnd;
  }
}

// The key includes the code set, so the special layouts apply in code set 0 only: identifier 0x28
// met in code set 6 has key 0x0628 and is shown as plain octets.
void AppendDSS1Element(std::string& out, uint16_t key, const Element& e) {
  switch (key) {
    case kCause: {
      AppendElementOctets(out, e);
      // The cause value follows octet 3, and octet 3a when octet 3 has
      // its extension bit clear.
      const size_t index = e.octets > 2 && (e.at[2] & 0x80) ? 3 : 4;
      // For 08 02 80 90 octet 3 is 0x80 with its top bit set, so index is 3 and 0x90 is looked up.
      // Since octets counts only what is present, a cause cut short gets no text.
      if (e.octets > index) AppendCauseText(out, Capi20InfoTexts, e.at[index]);
      return;
    }
    case kFacility:
      // The profile octet is read without a further check below, so an empty element has to leave
      // here. With one octet the component range is empty and only the brackets follow.
      if (e.length == 0) return;
      AppendHex2(out, e.contents[0]);  // protocol profile
      out += " [ ";
      AppendComponents(out, e.contents + 1, e.contents + e.length);
      out += "] ";
      return;
    case kDisplay:
      AppendChars(out, e.contents, e.length);
      return;
    case kDateTime: {
      AppendElementOctets(out, e);
      // Counts contents octets from 1 and gives 0 for one that is absent, so an element that ends
      // after the minutes shows 0 for the seconds. The calls below print octets 3, 2, 1 and then
      // 4, 5, 6.
      auto field = [&](size_t octet) { return octet <= e.length ? e.contents[octet - 1] : uint8_t(0); };
      out += " (";
      AppendDecimal2(out, field(3));
      out += '.';
      AppendDecimal2(out, field(2));
      out += '.';
      AppendDecimal2(out, field(1));
      out += ' ';
      AppendDecimal2(out, field(4));
      out += ':';
      AppendDecimal2(out, field(5));
      out += ':';
      AppendDecimal2(out, field(6));
      out += ')';
      return;
    }
    case kCallingNumber:
    case kCalledNumber:
    case kRedirectingNumber:
    case kRedirectionNumber:
      FormatNumberOctets(out, e.contents, e.length);
      return;
    default:
      AppendElementOctets(out, e);
  }
}

// Differs from the DSS1 version in where the cause value sits and in the date, which is text here.
void Append1TR6Element(std::string& out, uint16_t key, const Element& e) {
  switch (key) {
    case kCause:
      AppendElementOctets(out, e);
      // The cause is the first contents octet, with no extension octet to step over. An empty
      // element is looked up as cause 0, that is key 0x3480.
      AppendCauseText(out, Capi11InfoTexts, e.length > 0 ? e.contents[0] : 0);
      return;
    case kDisplay:
      AppendChars(out, e.contents, e.length);
      return;
    case kCallingNumber:
    case kCalledNumber:
      FormatNumberOctets(out, e.contents, e.length);
      return;
    case kDateTime1TR6:
      AppendElementOctets(out, e);
      out += " (";
      AppendChars(out, e.contents, e.length);
      out += ')';
      return;
    default:
      AppendElementOctets(out, e);
  }
}

// The information elements from `p` to `end`, with the code set shifts.
void AppendElements(std::string& out, const uint8_t* p, const uint8_t* end, const Protocol& protocol) {
  // Held already multiplied by 256, so that adding the identifier gives the table key directly.
  uint16_t codeSet = 0;
  int pending = -1;  // the code set a non-locking shift returns to
  // Has to run after each element that isn't a shift, single-octet ones included, or a non-locking
  // shift would stay in force for more than one element.
  auto endOfElement = [&] {
    if (pending >= 0) codeSet = uint16_t(pending);
    pending = -1;
  };
  while (p < end) {
    const uint8_t octet = *p;
    // Identifiers with the top bit set are one octet long and have no length octet, so the walk
    // moves on by one. 0x90 to 0x97 change the code set for good, 0x98 to 0x9F for the next
    // element: after 9E, identifier 01 has key 0x0601, and the element behind it is back in the
    // earlier set. The remaining ones are passed over without text.
    if (octet & 0x80) {
      ++p;
      if (octet >= 0x90 && octet <= 0x97) {
        codeSet = uint16_t((octet & 7) << 8);
      } else if (octet >= 0x98 && octet <= 0x9F) {
        pending = codeSet;
        codeSet = uint16_t((octet & 7) << 8);
      } else {
        endOfElement();
      }
      continue;
    }
    const uint16_t key = uint16_t(codeSet + octet);
    const char* name = LookupText(key, protocol.elementNames);
    out += name ? name : kUnknownElementName;
    const size_t left = size_t(end - p);
    // Starts with the identifier and, if present, the length octet. With 5 octets left and a
    // length octet of 10, length becomes 3 and octets 5.
    Element e{p, std::min<size_t>(left, 2), p + std::min<size_t>(left, 2), 0};
    if (left >= 2) {
      e.length = std::min<size_t>(p[1], left - 2);
      e.octets += e.length;
    }
    if (protocol.dss1) {
      AppendDSS1Element(out, key, e);
    } else {
      Append1TR6Element(out, key, e);
    }
    // Tested after the element has been shown, so the part that is present still appears. Going on
    // would put p beyond `end`.
    if (left < 2 || p[1] > left - 2) return;  // the element runs past the message
    p += 2 + p[1];
    endOfElement();
  }
}

// Expects the discriminator, the call reference length, the call reference, the message type and
// then the elements. In 08 01 81 05 the reference length is 1, so the type is at index 3 and the
// line reads CR=81 and SETUP, from key 0x0805. A message that ends before its type is shown as
// octets.
void AppendProtocolMessage(std::string& out, const uint8_t* m, size_t n, const Protocol& protocol) {
  if (n < 2) {
    AppendHexSpaced(out, m, n);
    return;
  }
  const size_t callRefLength = m[1];
  if (callRefLength > 2) return;
  const size_t typeIndex = 2 + callRefLength;
  if (n <= typeIndex) {
    AppendHexSpaced(out, m, n);
    return;
  }
  out += kLayer3Indent;
  out += protocol.name;
  out += " CR=";
  if (callRefLength == 2) {
    AppendHex4(out, uint16_t(m[2] << 8 | m[3]));
  } else {
    // An absent call reference is shown as 00, the same as a one-octet reference of 0.
    AppendHex2(out, callRefLength == 1 ? m[2] : 0);
  }
  out += "  ";
  const uint8_t type = m[typeIndex];
  // Uses the discriminator from the message, not from `protocol`, so that 0x40 and 0x41 find their
  // own rows.
  if (const char* name = LookupText(uint16_t(m[0] << 8 | type), Layer3MessageNames)) {
    out += name;
  } else {
    out += "Unknown [";
    AppendHex2(out, m[0]);
    out += '/';
    AppendHex2(out, type);
    out += ']';
  }
  AppendElements(out, m + typeIndex + 1, m + n, protocol);
}

// Q.921 frames of SAPI 0. Octets: 1-2 address, 3 control, 4 the second
// control octet of I and supervisory frames.
void AppendLapd(std::string& out, const uint8_t* f, size_t n) {
  // Address and control take three octets, and the code below reads f[1] and f[2] without further
  // checks.
  if (n < 3) return;
  // Shown unshifted with its extension bit, so TEI 64 appears as 81.
  const uint8_t tei = f[1];
  const uint8_t control = f[2];
  const int pf = control >> 4 & 1;
  if ((control & 1) == 0) {
    out += "I     TEI=";
    AppendHex2(out, tei);
    if (n < 4) return;
    out += " N(R)=";
    AppendHex2(out, uint8_t(f[3] >> 1));
    out += " N(S)=";
    AppendHex2(out, uint8_t(control >> 1));
    out += " P=";
    out += char('0' + (f[3] & 1));
    out += '\n';
    if (n > 4) AppendLayer3(out, f + 4, n - 4);
    return;
  }
  // Masking bit 0x10 lets 0x03 and 0x13 both match, as the poll bit may be set in either. There is
  // no second control octet, so layer 3 starts at f + 3 and not at f + 4.
  if ((control & ~0x10) == 0x03) {
    out += "UI    TEI=";
    AppendHex2(out, tei);
    out += " P=";
    out += char('0' + pf);
    out += '\n';
    if (n > 3) AppendLayer3(out, f + 3, n - 3);
    return;
  }
  // Compared without a mask, because supervisory frames carry the P/F bit in the lowest bit of the
  // next octet: 01 09 is RR with N(R)=04 and P/F=1.
  const char* supervisory = control == 0x01 ? "RR    TEI=" : control == 0x05 ? "RNR   TEI=" : control == 0x09 ? "REJ   TEI=" : nullptr;
  if (supervisory) {
    out += supervisory;
    AppendHex2(out, tei);
    if (n < 4) return;
    out += " N(R)=";
    AppendHex2(out, uint8_t(f[3] >> 1));
    out += " P/F=";
    out += char('0' + (f[3] & 1));
    return;
  }
  // The control values are listed with bit 0x10 clear, to match the masked comparison in the loop:
  // 0x7F becomes 0x6F and is shown as SABME with P=1. A value that no row carries adds nothing.
  static constexpr struct {
    uint8_t control;
    const char* head;
    const char* bit;
  } kUnnumbered[] = {
      {0x6F, "SABME TEI=", " P="}, {0x0F, "DM    TEI=", " F="}, {0x43, "DISC  TEI=", " P="},
      {0x63, "UA    TEI=", " F="}, {0x87, "FRMR  TEI=", " F="},
  };
  for (const auto& u : kUnnumbered) {
    if ((control & ~0x10) != u.control) continue;
    out += u.head;
    AppendHex2(out, tei);
    out += u.bit;
    out += char('0' + pf);
    return;
  }
}

// TEI management (SAPI 63): octet 4 the management entity, 5-6 the
// reference number, 7 the message type, 8 the action indicator.
void AppendTeiManagement(std::string& out, const uint8_t* f, size_t n) {
  static constexpr const char* kMessages[] = {
      "Identity request         ", "Identity assigned        ", "Identity denied          ",
      "Identity check request   ", "Identity check response  ", "Identity remove          ",
      "Identity verify          ",
  };
  // The message type is the seventh octet, so a shorter frame can't be named. The TEI octet behind
  // it is optional and has its own check below.
  if (n < 7) return;
  const uint8_t type = f[6];
  if (type >= 1 && type <= 7) {
    out += kMessages[type - 1];
  } else {
    out += "Unkown command ";
    AppendHex2(out, type);
    out += "        ";
  }
  out += "Ref=";
  AppendHex4(out, uint16_t(f[4] | f[5] << 8));
  if (n < 8) return;
  out += " TEI=";
  AppendHex2(out, f[7]);
}

// The upper six bits of the first octet are the SAPI, so 0x00 to 0x03 is SAPI 0 and 0xFC to 0xFF
// is SAPI 63, whatever the two low bits are. Three values in between mark framings with headers of
// their own; the rest is dumped as octets.
void AppendStandard(std::string& out, const uint8_t* f, size_t n, Direction direction) {
  if (n == 0) return;
  const uint8_t first = f[0];
  const char* side = direction == Direction::kSent ? "TE " : "NT ";
  if (first <= 0x03) {
    out += side;
    AppendLapd(out, f, n);
  } else if (first == 0x60 || first == 0x61) {
    out += "Miratel D-Kanal\n";
    if (n < 4) return;
    // The four header octets are skipped and the length word is limited to what follows them, so a
    // word that is too large can't lead past the frame.
    AppendLayer3(out, f + 4, std::min<size_t>(Load16(f + 2), n - 4));
  } else if (first == 0x88) {
    out += "TRICCY D-Kanal\n";
    if (n > 1) AppendLayer3(out, f + 1, n - 1);
  } else if (first >= 0xFC) {
    out += side;
    AppendTeiManagement(out, f, n);
  } else {
    out += "D-Kanal Daten\n              ";
    AppendHexSpaced(out, f, std::min(n, kOctetsShownOfForeignData));
  }
}

void AppendHexFrame(std::string& out, const uint8_t* f, size_t n, Direction direction, uint32_t id) {
  out += direction == Direction::kSent ? "D-TX(" : "D-RX(";
  AppendHex8(out, id);
  out += ") ";
  AppendWrappedOctets(out, f, n);
}

}  // namespace

void AppendBitDecodingOfLapdFrame(std::string& out, const uint8_t* frame, size_t n) {
  // DecodeLapdFrame writes to a TraceTextBuffer and not to a string, so one is set up on `out`.
  TraceTextBuffer sink(out);
  DecodeLapdFrame(sink, frame, n);
}

void AppendDChannelFrame(std::string& out, const uint8_t* frame, size_t n, Direction direction, DisplayMode mode,
                         uint32_t id) {
  // With the length at 0 the standard mode adds nothing, while the hex mode still writes its
  // direction and id.
  if (!frame) n = 0;
  switch (mode) {
    case DisplayMode::kStandard:
      AppendStandard(out, frame, n, direction);
      return;
    case DisplayMode::kBits:
      AppendHexFrame(out, frame, n, direction, id);
      AppendBitDecodingOfLapdFrame(out, frame, n);
      return;
    // Takes kHex and also any value outside the enumeration, so an unexpected setting still gives
    // the octets.
    default:
      AppendHexFrame(out, frame, n, direction, id);
  }
}

std::string DecodeDChannelFrame(const uint8_t* frame, size_t n, Direction direction, DisplayMode mode, uint32_t id) {
  std::string out;
  AppendDChannelFrame(out, frame, n, direction, mode, id);
  return out;
}

// Also reached with the rest of a LAPD, Miratel or TRICCY frame. The empty case must leave before
// m[0] is read.
void AppendLayer3(std::string& out, const uint8_t* m, size_t n) {
  if (!m || n == 0) return;
  switch (m[0]) {
    case 0x08:
      AppendProtocolMessage(out, m, n, kDSS1);
      return;
    case 0x40:
    case 0x41:
      AppendProtocolMessage(out, m, n, k1TR6);
      return;
    default:
      AppendHexSpaced(out, m, n);
  }
}

std::string DecodeLayer3(const uint8_t* message, size_t n) {
  std::string out;
  AppendLayer3(out, message, n);
  return out;
}

// Skips the choice by discriminator: the message is read as DSS1 whatever its first octet is,
// though its name is still looked up with that octet.
std::string DecodeDSS1(const uint8_t* message, size_t n) {
  std::string out;
  if (message) AppendProtocolMessage(out, message, n, kDSS1);
  return out;
}

std::string Decode1TR6(const uint8_t* message, size_t n) {
  std::string out;
  if (message) AppendProtocolMessage(out, message, n, k1TR6);
  return out;
}

}  // namespace tracer
