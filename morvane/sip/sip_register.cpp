#include "morvane/sip/sip_register.h"

#include <cstring>

#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_ua.h"

namespace morvane {

namespace {

// The longest timer the library's millisecond deadlines carry safely.
constexpr uint64_t kMaxTimerMs = 2000000000ull;

sip_String Decimal(sip_Pool* pool, uint32_t value) {
  char text[12];
  const int n = sip_FormatDecimal(text, value);
  return sip_PoolStrdup(pool, text, size_t(n));
}

bool Copy(sip_Pool* pool, sip_String* target, sip_String source) {
  *target = sip_StringDup(pool, source);
  return target->length == source.length;
}

// Leading decimal digits of a header value, or false when it has none.
bool LeadingSeconds(sip_String value, uint32_t* out) {
  size_t i = 0;
  while (i < value.length && (value.data[i] == ' ' || value.data[i] == '\t')) ++i;
  const size_t start = i;
  while (i < value.length && value.data[i] >= '0' && value.data[i] <= '9') ++i;
  if (i == start) return false;
  *out = sip_DecimalSaturating(sip_StringSet(value.data + start, i - start));
  return true;
}

bool HasOurInstance(const sip_NameAddr* contact, const sip_UserAgent* ua) {
  char text[12];
  const int n = sip_FormatDecimal(text, ua->rinstance);
  for (const sip_Ring* p = contact->address.params.next; p != &contact->address.params; p = p->next) {
    const auto* param = reinterpret_cast<const sip_UriParam*>(p);
    if (sip_StringCompare(param->name, "rinstance", 9) == 0 && sip_StringCompare(param->value, text, size_t(n)) == 0)
      return true;
  }
  return false;
}

bool BuildRegister(sip_UserAgent* ua, sip_Message* m) {
  sip_Pool* pool = &m->pool;
  m->kind = kSipRequest;
  sip_MethodSet(&m->start.method, kMethodRegister);
  sip_MethodSet(&m->cseq.method, kMethodRegister);
  m->cseq.number = ua->nextCSeq++;
  bool ok = Copy(pool, &m->callId, ua->callId);
  m->from = sip_UserAgentNameAddr(m, ua, sip_HeaderRow(kRowFrom));
  m->to = sip_UserAgentNameAddr(m, ua, sip_HeaderRow(kRowTo));
  ok = ok && m->from && m->to;
  // RFC 3261 8.1.1.3: a From carries a tag.
  if (ok) ok = (m->from->tag = Decimal(pool, ua->fromTag)).length != 0;
  sip_NameAddr* contact = ok ? sip_NameAddrCopy(pool, &ua->ownAddress) : nullptr;
  ok = ok && contact && Copy(pool, &contact->address.user, ua->userName) &&
       sip_UriAddParam(&contact->address, pool, sip_StringSet("rinstance", 9), Decimal(pool, ua->rinstance));
  if (ok) sip_RingInsertBefore(&m->contact, &contact->base.ring);
  // The registrar's URI names no default port and no UDP: written or not,
  // its host is then found through "_sip._udp." SRV records (RFC 3263),
  // which an explicit port or transport would skip.
  sip_Uri* uri = &m->requestUri;
  uri->scheme = sip_StringSet("sip", 3);
  ok = ok && Copy(pool, &uri->host, ua->domain);
  const sip_String transport = ua->ownAddress.address.transport;
  if (sip_StringCompare(transport, "UDP", 3) != 0) ok = ok && Copy(pool, &uri->transport, transport);
  uri->port = ua->registrarPort == kSipDefaultPort ? 0 : ua->registrarPort;
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, ua->domain) ? 1 : 0;
  return ok;
}

// A failed attempt is tried again after 30 s, then after twice the last
// wait, up to the registration expiry; never at once, so a registrar that
// refuses cannot be flooded.
void RetryLater(sip_UserAgent* ua) {
  ua->registrationState = kSipNotRegistered;
  uint64_t delay = ua->retryDelayMs ? uint64_t(ua->retryDelayMs) * 2 : kSipRegisterRetryMs;
  const uint64_t limit = uint64_t(ua->registrationExpiry) * 1000;
  if (ua->retryDelayMs && delay > limit) delay = limit > ua->retryDelayMs ? limit : ua->retryDelayMs;
  if (delay > kMaxTimerMs) delay = kMaxTimerMs;
  ua->retryDelayMs = uint32_t(delay);
  sip_TimerStart(&ua->registrationTimer, ua->retryDelayMs);
}

void Forget(sip_UserAgent* ua) {
  if (!ua->registerRequest) return;
  sip_TransactionDetach(ua->registerRequest);
  sip_ObjectRelease(&ua->registerRequest->object);
  ua->registerRequest = nullptr;
}

}  // namespace

uint32_t sip_RegisterGrantedSeconds(const sip_Message* response, const sip_UserAgent* ua) {
  uint32_t seconds;
  const sip_Header* expires = sip_MessageFindHeaderByRow(response, sip_HeaderRow(kRowExpires));
  if (expires && LeadingSeconds(expires->value, &seconds)) return seconds;
  // Registrars list every binding of the address of record: ours is the
  // one with our rinstance, else the first.
  const sip_NameAddr* chosen = nullptr;
  for (const sip_Ring* p = response->contact.next; p != &response->contact; p = p->next) {
    const auto* contact = reinterpret_cast<const sip_NameAddr*>(p);
    if (!chosen || HasOurInstance(contact, ua)) chosen = contact;
    if (HasOurInstance(contact, ua)) break;
  }
  if (chosen && chosen->expires >= 0) return uint32_t(chosen->expires);
  return ua->registrationExpiry;
}

bool sip_Register(sip_UserAgent* ua, const sip_Message* challenge) {
  if (!ua->started) return false;
  sip_Message* m = sip_MessageCreate(ua);
  if (!m) {
    RetryLater(ua);
    return false;
  }
  sip_ObjectAddRef(&m->object);
  bool ok = BuildRegister(ua, m);
  // Without an answer the registrar challenges again and this attempt
  // ends as a failure: the line retries later rather than at once.
  if (ok && challenge) sip_DigestResponse(ua, m, challenge);
  Forget(ua);
  if (ok) {
    sip_ObjectAddRef(&m->object);
    ua->registerRequest = m;
    ok = sip_TransactionCreateClient(m, sip_RegisterResponse, ua);
  }
  sip_ObjectRelease(&m->object);
  if (!ok) RetryLater(ua);
  return ok;
}

void sip_RegisterResponse(sip_Message* response, void* user) {
  auto* ua = static_cast<sip_UserAgent*>(user);
  if (!ua->started) return;
  const int32_t code = response->start.statusCode;
  if (code < 200) return;
  if (code < 300) {
    const uint64_t seconds = sip_RegisterGrantedSeconds(response, ua);
    if (seconds == 0) {
      RetryLater(ua);  // nothing granted: asking again at once would only repeat it
      return;
    }
    ua->registrationState = kSipRegistered;
    ua->retryDelayMs = 0;
    uint64_t delay = seconds * kSipRefreshPerMille;
    if (delay > kMaxTimerMs) delay = kMaxTimerMs;
    sip_TimerStart(&ua->registrationTimer, uint32_t(delay));
    return;
  }
  // One answer per attempt: a second challenge means the credentials are
  // refused, and the attempt has failed.
  if ((code == 401 || code == 407) && ua->registrationState == kSipNotRegistered) {
    ua->registrationState = kSipCredentialsSent;
    sip_Register(ua, response);
    return;
  }
  RetryLater(ua);
}

void sip_RegisterTimeout(sip_Timer*, void* user) {
  auto* ua = static_cast<sip_UserAgent*>(user);
  ua->registrationState = kSipNotRegistered;
  sip_Register(ua, nullptr);
}

}  // namespace morvane
