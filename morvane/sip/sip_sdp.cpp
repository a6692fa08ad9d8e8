#include "morvane/sip/sip_sdp.h"

#include <cstring>

#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_pool.h"

namespace morvane {

namespace {

// ---- Building ----

struct Writer {
  char* out;
  const char* end;
  void Put(const char* data, size_t length) {
    if (out) out = sip_StringCopyOut(out, end, data, length);
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
  void Put(sip_String text) { Put(text.data, text.length); }
  void Decimal(uint32_t value) {
    if (out) out = sip_FormatDecimalBounded(out, end, value);
  }
  void Line(const char* text) {
    Put(text);
    Put("\r\n", 2);
  }
};

const char* DirectionAttribute(uint32_t direction) {
  switch (direction) {
    case kSipSendOnly: return "a=sendonly";
    case kSipRecvOnly: return "a=recvonly";
    case kSipSendRecv: return "a=sendrecv";
    default: return "a=inactive";
  }
}

size_t ListLength(const uint8_t* list) {
  size_t n = 0;
  while (n < kSipCodecListSize && list[n] != kSipCodecListEnd) ++n;
  return n;
}

// ---- Reading: the rules of the SDP grammar the reader walks ----

struct SdpRules {
  uint32_t sessionSection, origin, connection, attribute, mediaSection, mediaField, media, fmt, proto, mediaPort,
      attField, attValue, ipv4Unicast;
};

uint32_t RuleNumber(const char* name) {
  for (uint32_t i = 1; i <= SdpGrammar.ruleCount; ++i)
    if (SdpGrammar.ruleNames[i] != nullptr && std::strcmp(SdpGrammar.ruleNames[i], name) == 0) return i;
  return 0;
}

const SdpRules& Rules() {
  static const SdpRules rules = {
      RuleNumber("session-section"), RuleNumber("origin-field"), RuleNumber("connection-field"),
      RuleNumber("attribute-field"), RuleNumber("media-section"),   RuleNumber("media-field"),
      RuleNumber("media"),           RuleNumber("fmt"),            RuleNumber("proto"),
      RuleNumber("MediaPort"),       RuleNumber("att-field"),      RuleNumber("att-value"),
      RuleNumber("IPv4Unicast")};
  return rules;
}

const ParseNode* Child(const ParseNode* node, uint32_t rule) {
  for (const ParseNode* c = node ? node->child : nullptr; c; c = c->next)
    if (AbnfNodeRule(c) == rule) return c;
  return nullptr;
}

bool Is(const ParseNode* node, const char* text) { return sip_NodeCompare(node, text, std::strlen(text)) == 0; }

// A run of at most `maxDigits` decimal digits at the start of the text; the
// position after it in `used`. False when there is none or it is longer.
bool LeadingNumber(sip_String text, uint32_t* value, size_t* used, size_t maxDigits) {
  size_t n = 0;
  while (n < text.length && text.data[n] >= '0' && text.data[n] <= '9') ++n;
  if (n == 0 || n > maxDigits) return false;
  sip_ParseDecimal(value, text.data, n);
  *used = n;
  return true;
}

// The whole text as a payload type (0-127): RTP has seven bits for it.
bool PayloadType(sip_String text, uint32_t* value) {
  size_t used = 0;
  return LeadingNumber(text, value, &used, 3) && used == text.length && *value <= 127;
}

bool Port(sip_String text, uint32_t* value) {
  size_t used = 0;
  return LeadingNumber(text, value, &used, 5) && used == text.length && *value <= 0xFFFF;
}

// The IPv4 address of an origin or connection field, when it has one that
// is a real dotted quad.
bool UnicastAddress(const ParseNode* field, sip_Address* address) {
  const ParseNode* node = Child(field, Rules().ipv4Unicast);
  return node != nullptr && sip_IpParse(address, sip_NodeText(node));
}

struct Format {
  uint32_t payloadType;
  const ParseNode* section;
  sip_String name;
  sip_String fmtp;
};

struct Formats {
  Format entries[kSipSdpMaxFormats];
  size_t count;
  Format* Find(uint32_t payloadType) {
    for (size_t i = 0; i < count; ++i)
      if (entries[i].payloadType == payloadType) return &entries[i];
    return nullptr;
  }
};

// An audio section over plain RTP whose port is a port.
bool IsAudioSection(const ParseNode* section) {
  const ParseNode* field = Child(section, Rules().mediaField);
  uint32_t port = 0;
  return Is(Child(field, Rules().media), "audio") && Is(Child(field, Rules().proto), "RTP/AVP") &&
         Port(sip_NodeText(Child(field, Rules().mediaPort)), &port);
}

// An attribute's value after its payload number and the blanks, when the
// number is a payload type.
bool SplitPayloadValue(const ParseNode* value, uint32_t* payloadType, sip_String* rest) {
  sip_String text = sip_NodeText(value);
  size_t used = 0;
  if (!LeadingNumber(text, payloadType, &used, 3) || *payloadType > 127) return false;
  while (used < text.length && (text.data[used] == ' ' || text.data[used] == '\t')) ++used;
  *rest = sip_StringSet(text.data + used, text.length - used);
  return true;
}

void GatherFormats(const ParseNode* announcement, Formats* formats) {
  const SdpRules& r = Rules();
  formats->count = 0;
  for (const ParseNode* section = announcement->child; section; section = section->next) {
    if (AbnfNodeRule(section) != r.mediaSection || !IsAudioSection(section)) continue;
    const ParseNode* field = Child(section, r.mediaField);
    for (const ParseNode* f = field->child; f; f = f->next) {
      uint32_t pt = 0;
      if (AbnfNodeRule(f) != r.fmt || !PayloadType(sip_NodeText(f), &pt) || formats->Find(pt)) continue;
      if (formats->count == kSipSdpMaxFormats) break;
      formats->entries[formats->count++] = {pt, section, sip_StringEmpty(), sip_StringEmpty()};
    }
  }
  for (const ParseNode* section = announcement->child; section; section = section->next) {
    if (AbnfNodeRule(section) != r.mediaSection || !IsAudioSection(section)) continue;
    for (const ParseNode* a = section->child; a; a = a->next) {
      if (AbnfNodeRule(a) != r.attribute) continue;
      const ParseNode* name = Child(a, r.attField);
      const bool rtpmap = Is(name, "rtpmap");
      if (!rtpmap && !Is(name, "fmtp")) continue;
      uint32_t pt = 0;
      sip_String rest;
      if (!SplitPayloadValue(Child(a, r.attValue), &pt, &rest)) continue;
      Format* entry = formats->Find(pt);
      if (!entry) continue;
      (rtpmap ? entry->name : entry->fmtp) = rest;
    }
  }
}

bool NameMatches(sip_String name, const CodecRow* row) {
  if (name.length < row->nameLength) return false;
  for (size_t i = 0; i < row->nameLength; ++i)
    if (CaseFoldTable[uint8_t(name.data[i])] != CaseFoldTable[uint8_t(row->name[i])]) return false;
  return true;
}

const Format* FindMatch(Formats* formats, const CodecRow* row) {
  for (size_t i = 0; i < formats->count; ++i) {
    const Format& f = formats->entries[i];
    if (f.name.length != 0 ? NameMatches(f.name, row) : f.payloadType == row->payloadType) return &f;
  }
  return nullptr;
}

// A copy in the session's text store; empty (and traced) when the store
// has no room left for it: a cut fmtp would say something else.
sip_String Keep(sip_Session* s, sip_String text) {
  if (text.length == 0) return sip_StringEmpty();
  if (text.length > kSipSessionTextStore - s->textStoreUsed) {
    sip_Trace(2, "%p: SDP text of %zu bytes does not fit the text store", static_cast<void*>(s), text.length);
    return sip_StringEmpty();
  }
  char* to = s->textStore + s->textStoreUsed;
  std::memcpy(to, text.data, text.length);
  s->textStoreUsed += text.length;
  return sip_StringSet(to, text.length);
}

void SetVoiceFmtp(sip_Session* s, sip_String text) {
  s->voiceFmtp = Keep(s, text);
  rtp_Session* rtp = &s->rtp;
  rtp->voiceFmtpLength = 0;
  if (s->voiceFmtp.length > sizeof rtp->voiceFmtp) return;
  if (s->voiceFmtp.length) std::memcpy(rtp->voiceFmtp, s->voiceFmtp.data, s->voiceFmtp.length);
  rtp->voiceFmtpLength = s->voiceFmtp.length;
}

// Walks the local list in order; the media section of the first match,
// or none.
const ParseNode* ChooseCodecs(sip_Session* s, Formats* formats) {
  const uint8_t* local = s->userAgent->codecList;
  uint8_t negotiated[kSipCodecListSize];
  uint8_t numbers[kSipCodecListSize];
  size_t count = 0;
  const ParseNode* chosen = nullptr;
  for (size_t i = 0; i < ListLength(local) && count < kSipCodecListSize - 1; ++i) {
    const CodecRow* row = CodecFindRow(local[i]);
    if (!row) continue;
    const Format* match = FindMatch(formats, row);
    if (!match || std::memchr(numbers, int(match->payloadType), count)) continue;
    negotiated[count] = uint8_t(row->payloadType);
    numbers[count++] = uint8_t(match->payloadType);
    if (!chosen) chosen = match->section;
    if (row->voice && s->rtp.voiceRow == nullptr) {
      s->rtp.voiceRow = row;
      s->rtp.remoteVoicePayloadType = int16_t(match->payloadType);
      SetVoiceFmtp(s, match->fmtp);
    } else if (row->payloadType == kCodecTelephoneEvent && s->rtp.eventRow == nullptr) {
      s->rtp.eventRow = row;
      s->rtp.eventPayloadType = int16_t(match->payloadType);
      s->eventFmtp = Keep(s, match->fmtp);
    }
  }
  std::memset(s->codecList, kSipCodecListEnd, sizeof s->codecList);
  std::memcpy(s->codecList, negotiated, count);
  std::memset(s->codecNumbers, kSipCodecListEnd, sizeof s->codecNumbers);
  std::memcpy(s->codecNumbers, numbers, count);
  return chosen;
}

void ReadMediaAttributes(sip_Session* s, const ParseNode* section, bool* rtcpSet) {
  const SdpRules& r = Rules();
  s->remoteDirection = kSipSendRecv;
  for (const ParseNode* a = section->child; a; a = a->next) {
    if (AbnfNodeRule(a) != r.attribute) continue;
    const ParseNode* name = Child(a, r.attField);
    const ParseNode* value = Child(a, r.attValue);
    const sip_String text = sip_NodeText(value);
    uint32_t number = 0;
    size_t used = 0;
    if (Is(name, "sendrecv")) {
      s->remoteDirection = kSipSendRecv;
    } else if (Is(name, "sendonly")) {
      s->remoteDirection = kSipSendOnly;
    } else if (Is(name, "recvonly")) {
      s->remoteDirection = kSipRecvOnly;
    } else if (Is(name, "inactive")) {
      s->remoteDirection = kSipInactive;
    } else if (!value) {
      continue;
    } else if (Is(name, "rtcp")) {
      // "port" or "port IN IP4 address" (RFC 3605); a number that is no
      // port leaves the RTP port plus one.
      if (LeadingNumber(text, &number, &used, 5) && number <= 0xFFFF) {
        s->rtp.remoteRtcp.port = uint16_t(number);
        *rtcpSet = true;
      }
    } else if (Is(name, "silenceSupp")) {
      s->silenceSupp = Keep(s, text);
    } else if (Is(name, "ptime")) {
      if (LeadingNumber(text, &number, &used, 9)) s->rtp.ptime = number;
    } else if (Is(name, "maxptime")) {
      if (LeadingNumber(text, &number, &used, 9)) s->rtp.maxptime = number;
    }
  }
}

// No remote address at all: port 0 and length 0.
void ClearAddress(sip_Address* address) { std::memset(address, 0, sizeof *address); }

void ResetRemote(sip_Session* s) {
  rtp_Session* rtp = &s->rtp;
  ClearAddress(&rtp->remoteRtp);
  ClearAddress(&rtp->remoteRtcp);
  rtp->voiceRow = nullptr;
  rtp->eventRow = nullptr;
  rtp->remoteVoicePayloadType = -1;
  rtp->eventPayloadType = -1;
  rtp->voiceFmtpLength = 0;
  rtp->ptime = rtp->maxptime = 20;
  s->voiceFmtp = s->eventFmtp = s->silenceSupp = sip_StringEmpty();
  s->textStoreUsed = 0;
  s->remoteDirection = kSipInactive;
}

// ---- Line ends and lines without place ----

// Lines the grammar reads on their own (r= and z= it takes only inside a
// t= line, which no sender writes).
bool KnownLine(const char* line, size_t length) {
  return length >= 2 && line[1] == '=' && std::strchr("vosiuepcbtkam", line[0]) != nullptr && line[0] != '\0';
}

// Copies the body with every line ended by CR LF, reading a bare LF (and a
// last line without end) as a line end and leaving out empty lines and
// lines of a type the grammar has no place for. `out` has room for twice
// the length plus 2.
size_t NormalizeLines(const char* in, size_t length, char* out) {
  size_t written = 0;
  size_t start = 0;
  while (start < length) {
    const void* lf = std::memchr(in + start, '\n', length - start);
    const size_t end = lf ? size_t(static_cast<const char*>(lf) - in) : length;
    size_t lineLength = end - start;
    if (lineLength != 0 && in[start + lineLength - 1] == '\r') --lineLength;
    if (KnownLine(in + start, lineLength)) {
      std::memcpy(out + written, in + start, lineLength);
      written += lineLength;
      out[written++] = '\r';
      out[written++] = '\n';
    }
    start = end + 1;
  }
  return written;
}

// Removes the line at `at` (a media section's m= line takes its whole
// section with it, so that its attributes never land in the section
// before); the new length.
size_t DropLine(char* text, size_t length, size_t at) {
  while (at > 0 && text[at - 1] != '\n') --at;
  size_t end = at;
  const bool media = length - at >= 2 && text[at] == 'm' && text[at + 1] == '=';
  do {
    const void* lf = std::memchr(text + end, '\n', length - end);
    end = lf ? size_t(static_cast<const char*>(lf) - text) + 1 : length;
  } while (media && end < length && !(length - end >= 2 && text[end] == 'm' && text[end + 1] == '='));
  std::memmove(text + at, text + end, length - end);
  return length - (end - at);
}

// Lines that stand where the grammar expects none (an i= after a c= in a
// media section) are dropped one by one, a bounded number of times; what
// follows the last one dropped is then read as far as it parses.
constexpr int kSdpMaxDroppedLines = 16;
constexpr size_t kSdpParseNodes = 1024;

// The announcement of the normalized text, or none.
const ParseNode* ParseAnnouncement(AbnfMatcher* matcher, char* text, size_t* length) {
  for (int dropped = 0;; ++dropped) {
    ParseNode* tree = nullptr;
    const int64_t matched = AbnfParseLength(matcher, text, *length, kSdpRuleAnnouncement, &tree);
    if (matched <= 0 || tree == nullptr || matcher->outOfNodes) return nullptr;
    if (size_t(matched) == *length || dropped == kSdpMaxDroppedLines) return tree;
    *length = DropLine(text, *length, size_t(matched));
  }
}

bool TakeAnnouncement(sip_Session* s, const ParseNode* announcement) {
  const SdpRules& r = Rules();
  const ParseNode* session = Child(announcement, r.sessionSection);
  sip_Address address;
  if (!UnicastAddress(Child(session, r.origin), &address)) {
    sip_Trace(2, "%p: Invalid origin in sip_SessionProcessSDP", static_cast<void*>(s));
    return false;
  }
  for (const ParseNode* c = session->child; c; c = c->next) {
    sip_Address connection;
    if (AbnfNodeRule(c) == r.connection && UnicastAddress(c, &connection)) address = connection;
  }
  Formats formats;
  GatherFormats(announcement, &formats);
  const ParseNode* chosen = ChooseCodecs(s, &formats);
  if (s->rtp.voiceRow == nullptr) {
    sip_Trace(2, "%p: No usable audio codec in sip_SessionProcessSDP", static_cast<void*>(s));
    ResetRemote(s);
    return false;
  }
  // The media section's own connection line names where its audio goes
  // (RFC 4566); the session's and the origin's stand in for it.
  for (const ParseNode* c = chosen->child; c; c = c->next) {
    sip_Address connection;
    if (AbnfNodeRule(c) == r.connection && UnicastAddress(c, &connection)) address = connection;
  }
  uint32_t port = 0;
  Port(sip_NodeText(Child(Child(chosen, r.mediaField), r.mediaPort)), &port);
  rtp_Session* rtp = &s->rtp;
  rtp->remoteRtp = address;
  rtp->remoteRtp.port = uint16_t(port);
  rtp->remoteRtcp = address;
  bool rtcpSet = false;
  ReadMediaAttributes(s, chosen, &rtcpSet);
  if (!rtcpSet) rtp->remoteRtcp.port = uint16_t(port + 1);
  // 0.0.0.0 is the old way to say "send nothing here" (RFC 2543 hold): a
  // datagram sent to it would reach this host itself.
  static const uint8_t kAny[4] = {0, 0, 0, 0};
  if (std::memcmp(address.address, kAny, 4) == 0) {
    ClearAddress(&rtp->remoteRtp);
    ClearAddress(&rtp->remoteRtcp);
  }
  return true;
}

}  // namespace

uint32_t sip_SdpAnswerDirection(uint32_t remoteDirection) {
  static const uint32_t kAnswer[4] = {kSipInactive, kSipRecvOnly, kSipSendOnly, kSipSendRecv};
  return kAnswer[remoteDirection & 3];
}

bool sip_SessionBuildSDP(sip_Session* s, sip_Message* m, uint32_t direction) {
  sip_UserAgent* ua = s->userAgent;
  if (!s->rtp.open) {
    if (!rtp_Open(&s->rtp, ua)) return false;
    // An offer taken before the sockets were open (an incoming call's)
    // found no socket for its sender reports: they start now.
    if (s->rtp.voiceRow) rtp_SetupCodec(&s->rtp, ua);
  }
  char text[kSipSdpBuildSize];
  Writer w{text, text + sizeof text};
  w.Line("v=0");
  w.Put("o=- ");
  w.Decimal(s->sdpSessionId);
  w.Put(" ");
  w.Decimal(s->sdpVersion);
  w.Put(" IN IP4 ");
  w.Put(ua->ownAddress.address.host);
  w.Line("");
  w.Line("s=session");
  if (direction == kSipInactive || direction == kSipSendOnly) {
    w.Line("c=IN IP4 0.0.0.0");
  } else {
    char dotted[16];
    const int n = sip_IpFormat(&s->rtp.rtp.ownAddress, dotted);
    w.Put("c=IN IP4 ");
    w.Put(dotted, size_t(n));
    w.Line("");
  }
  w.Line("t=0 0");
  // An offer names our own numbers; an answer the ones the offer gave.
  const bool offer = m->kind == kSipRequest;
  const uint8_t* list = offer ? ua->codecList : s->codecList;
  const uint8_t* numbers = offer ? ua->codecList : s->codecNumbers;
  const size_t count = ListLength(list);
  // The sockets' own addresses: the public ones once STUN has told them.
  w.Put("m=audio ");
  w.Decimal(s->rtp.rtp.ownAddress.port);
  w.Put(" RTP/AVP");
  for (size_t i = 0; i < count; ++i) {
    w.Put(" ");
    w.Decimal(numbers[i]);
  }
  w.Line("");
  w.Put("a=rtcp:");
  w.Decimal(s->rtp.rtcp.ownAddress.port);
  w.Line("");
  for (size_t i = 0; i < count; ++i) {
    const CodecRow* row = CodecFindRow(list[i]);
    if (!row) continue;
    w.Put("a=rtpmap:");
    w.Decimal(numbers[i]);
    w.Put(" ");
    w.Put(row->name, row->nameLength);
    w.Line("");
    if (row->offerFmtp) {
      w.Put("a=fmtp:");
      w.Decimal(numbers[i]);
      w.Put(" ");
      w.Put(row->offerFmtp, row->offerFmtpLength);
      w.Line("");
    }
    w.Line("a=ptime:20");
    w.Line("a=maxptime:40");
  }
  w.Line(DirectionAttribute(direction));
  if (!w.out) return false;
  const sip_String body = sip_PoolStrdup(&m->pool, text, size_t(w.out - text));
  if (body.length == 0) return false;
  m->body = body;
  m->contentType = sip_StringSet("application/sdp", 15);
  ++s->sdpVersion;
  return true;
}

bool sip_SessionProcessSDP(sip_Session* s, sip_String body) {
  sip_LockAcquire(s->rtp.lock);
  ResetRemote(s);
  bool taken = false;
  char* text = nullptr;
  AbnfMatcher matcher;
  bool matcherReady = false;
  if (body.length != 0 && body.length <= (size_t(1) << 20)) {
    text = static_cast<char*>(sip_Alloc(body.length * 2 + 2));
    matcherReady = text && AbnfMatcherInit(&matcher, &SdpGrammar, nullptr, kSdpParseNodes);
  }
  const ParseNode* announcement = nullptr;
  if (matcherReady) {
    size_t length = NormalizeLines(body.data, body.length, text);
    announcement = ParseAnnouncement(&matcher, text, &length);
  }
  if (!announcement) {
    sip_Trace(2, "%p: sip_SessionProcessSDP could not parse SDP data", static_cast<void*>(s));
  } else {
    taken = TakeAnnouncement(s, announcement);
  }
  if (matcherReady) AbnfMatcherFree(&matcher);
  sip_Free(text);
  if (taken) rtp_SetupCodec(&s->rtp, s->userAgent);
  sip_LockRelease(s->rtp.lock);
  return taken;
}

}  // namespace morvane
