/*
 * Answers REGISTER requests for the line's own domain and finds the contact to which a call to one
 * of its users goes. A request passes in turn the domain check, the Digest credentials, its expiry
 * and its contacts; the first step that fails fixes the status, and a 401 carries a new nonce. The
 * bindings, the nonce table and the free records are shared by all requests of a line, so the
 * answer, the look-up and the count run under the user agent's lock. A contact's time is kept as
 * seconds left at its record's last update, so a record must be aged before that time is compared
 * or changed.
 */
#include "morvane/sip/sip_registrar.h"

#include <cstring>

#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"
#include "platform/clock.h"

namespace morvane {

namespace {

// Holds the user agent's lock for one scope, so every return path releases it; copying is deleted
// because a copy would release it twice.
struct UaLock {
  explicit UaLock(sip_UserAgent* ua) : lock(ua->lock) { sip_LockAcquire(lock); }
  ~UaLock() { sip_LockRelease(lock); }
  UaLock(const UaLock&) = delete;
  UaLock& operator=(const UaLock&) = delete;
  sip_Lock lock;
};

// The node is embedded in its record, so the record starts offsetof bytes before it. A null node
// must be sorted out first, as FindBinding does.
sip_Binding* BindingOf(sip_HashNode* node) {
  return reinterpret_cast<sip_Binding*>(reinterpret_cast<char*>(node) - offsetof(sip_Binding, node));
}

sip_Binding* BindingOfLink(sip_Ring* link) {
  return reinterpret_cast<sip_Binding*>(reinterpret_cast<char*>(link) - offsetof(sip_Binding, link));
}

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127
// stay as they are.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool EqualNoCase(sip_String a, sip_String b) {
  if (a.length != b.length) return false;
  for (size_t i = 0; i < a.length; ++i)
    if (Fold(a.data[i]) != Fold(b.data[i])) return false;
  return true;
}

bool EqualNoCase(sip_String a, const char* b) { return EqualNoCase(a, sip_StringSet(b, std::strlen(b))); }

// Compares byte for byte. Two empty strings are equal without memcmp being called, since their
// data may be null.
bool Equal(sip_String a, sip_String b) { return a.length == b.length && (!a.length || !std::memcmp(a.data, b.data, a.length)); }

// A URI of the own-registrar domain: its host is the domain byte for byte.
bool OwnDomain(const sip_UserAgent* ua, const sip_Uri* uri) {
  // With no domain configured nothing is ever the line's own, which turns the registrar off.
  return ua->localDomain.length && uri && Equal(uri->host, ua->localDomain);
}

// ---- Bindings ----

sip_Binding* FindBinding(sip_Registrar* r, sip_String user) {
  if (!user.length) return nullptr;
  sip_HashNode* node = sip_HashFind(&r->bindings, user.data, user.length);
  return node ? BindingOf(node) : nullptr;
}

// Takes the seconds since the last update off every contact.
void Age(sip_Binding* b, uint32_t now) {
  // With 100 seconds left, an update after 30 leaves 70; one after 150 leaves 0, because the test
  // keeps the unsigned subtraction from wrapping. An entry at 0 stays in the array as dead until
  // Compact drops it or a new REGISTER revives it.
  const uint32_t elapsed = now - b->updated;
  for (uint32_t i = 0; i < b->count; ++i) {
    sip_BindingContact& c = b->contacts[i];
    c.remaining = c.remaining > elapsed ? c.remaining - elapsed : 0;
  }
  b->updated = now;
}

// Counts from the stored seconds, so the number is current only if Age has just run.
uint32_t LiveContacts(const sip_Binding* b) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < b->count; ++i) n += b->contacts[i].remaining > 0;
  return n;
}

sip_Pool* PoolOf(sip_Binding* b) { return &b->pools[b->currentPool]; }

void ReleaseBinding(sip_Registrar* r, sip_Binding* b) {
  // The node leaves the table before the pools are freed, because its key lies in one of them. The
  // record itself came from the user agent's pool and waits in the free list for NewBinding.
  sip_HashRemove(&r->bindings, &b->node);
  sip_PoolFree(&b->pools[0]);
  sip_PoolFree(&b->pools[1]);
  b->count = 0;
  sip_RingInsertBefore(&r->freeRecords, &b->link);
  --r->users;
}

// Keeps only the contacts with time left, in a fresh pool, so that a
// record's memory follows what it binds, however often its contacts
// change. False when memory ran out (the record is then as before).
bool Compact(sip_Binding* b) {
  // With nothing dead there is nothing to gain, so the copying is skipped and the pools stay as
  // they are.
  bool dead = false;
  for (uint32_t i = 0; i < b->count; ++i) dead |= b->contacts[i].remaining == 0;
  if (!dead) return true;
  sip_Pool& fresh = b->pools[1 - b->currentPool];
  sip_PoolInit(&fresh);
  sip_BindingContact kept[kSipRegistrarMaxContacts];
  uint32_t n = 0;
  // The user name is copied as well, since the table's key lies in the pool about to be freed. A
  // copy shorter than the original means that memory ran out.
  const sip_String key = sip_StringDup(&fresh, b->node.key);
  bool ok = key.length == b->node.key.length;
  for (uint32_t i = 0; ok && i < b->count; ++i) {
    if (!b->contacts[i].remaining) continue;
    kept[n].contact = sip_NameAddrCopy(&fresh, b->contacts[i].contact);
    kept[n].remaining = b->contacts[i].remaining;
    ok = kept[n++].contact != nullptr;
  }
  // Up to here the record has not been touched, so a failure only has to discard the half-filled
  // spare pool.
  if (!ok) {
    sip_PoolFree(&fresh);
    return false;
  }
  // From here nothing can fail. The old pool goes, the spare becomes the current one, and the key
  // and contacts are pointed at their copies. The key's bytes are the same, so the node keeps its
  // place in the table. With seconds left of 0, 40 and 0, one contact remains, at index 0.
  sip_PoolFree(PoolOf(b));
  b->currentPool = 1 - b->currentPool;
  b->node.key = key;
  std::memcpy(b->contacts, kept, sizeof(kept[0]) * n);
  b->count = n;
  return true;
}

// Makes an empty record for a user and enters it in the table, reusing a released record before
// taking memory from the user agent's pool. The caller checks the limit on users first.
sip_Binding* NewBinding(sip_UserAgent* ua, sip_String user, uint32_t now) {
  sip_Registrar* r = &ua->registrar;
  sip_Binding* b = nullptr;
  if (!sip_RingIsEmpty(&r->freeRecords)) {
    b = BindingOfLink(r->freeRecords.next);
    sip_RingRemove(&b->link);
  } else {
    b = static_cast<sip_Binding*>(sip_PoolAlloc(&ua->pool, sizeof(sip_Binding)));
    if (!b) return nullptr;
  }
  // A reused record still holds the values of its last user, so everything is cleared before the
  // ring, node and pools are set up anew.
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  sip_RingInit(&b->link);
  sip_HashNodeInit(&b->node);
  // The spare pool rests freed (no lock held) until a clean-up takes it.
  sip_PoolInit(&b->pools[0]);
  sip_PoolInit(&b->pools[1]);
  sip_PoolFree(&b->pools[1]);
  b->currentPool = 0;
  b->updated = now;
  b->node.key = sip_StringDup(PoolOf(b), user);
  // On failure the record goes to the free list rather than being lost, as the user agent's pool
  // would otherwise hold it unused. The user count rises only after the insertion has succeeded.
  if (b->node.key.length != user.length || !sip_HashInsert(&r->bindings, &b->node)) {
    sip_PoolFree(PoolOf(b));
    sip_RingInsertBefore(&r->freeRecords, &b->link);
    return nullptr;
  }
  ++r->users;
  return b;
}

// RFC 3261 10.3 compares contacts by URI; here scheme, user, host and port
// (the port the scheme implies when none is written), so that two phones
// behind one address on different ports stay two bindings.
bool SameContact(const sip_Uri* a, const sip_Uri* b) {
  // Port 0 stands for a port that was not written. The user part is compared with case, while
  // scheme and host are compared without.
  const uint32_t pa = a->port ? a->port : sip_UriDefaultPort(a);
  const uint32_t pb = b->port ? b->port : sip_UriDefaultPort(b);
  return EqualNoCase(a->scheme, b->scheme) && Equal(a->user, b->user) && EqualNoCase(a->host, b->host) && pa == pb;
}

// Asking for 7200 seconds gives 3600; asking for 0 stays 0, which ends a binding.
uint32_t Capped(uint32_t seconds) { return seconds < kSipRegistrarMaxExpires ? seconds : kSipRegistrarMaxExpires; }

// ---- The request ----

const sip_NameAddr* ContactAt(const sip_Ring* r) { return reinterpret_cast<const sip_NameAddr*>(r); }

// Ten digits are enough for the largest 32-bit number, 4294967295. An empty or longer text is
// refused, which makes ExpiresOf fail and the answer a 400.
bool AllDigits(sip_String s) {
  if (!s.length || s.length > 10) return false;
  for (size_t i = 0; i < s.length; ++i)
    if (s.data[i] < '0' || s.data[i] > '9') return false;
  return true;
}

sip_String Trimmed(sip_String s) {
  while (s.length && (s.data[0] == ' ' || s.data[0] == '\t')) s = sip_StringSet(s.data + 1, s.length - 1);
  // A trailing carriage return is taken off too. Only the view shrinks; the message text is not
  // changed.
  while (s.length && (s.data[s.length - 1] == ' ' || s.data[s.length - 1] == '\t' || s.data[s.length - 1] == '\r'))
    --s.length;
  return s;
}

// The value of Expires: 120 without one, false when it is no number.
bool ExpiresOf(const sip_Message* m, uint32_t* seconds) {
  const sip_String value = sip_MessageReceivedValue(m, "Expires", 0);
  // Null data is taken as a missing header, which is no error; a value that is there must be a
  // number.
  if (!value.data) {
    *seconds = kSipRegistrarDefaultExpires;
    return true;
  }
  const sip_String digits = Trimmed(value);
  if (!AllDigits(digits)) return false;
  *seconds = Capped(sip_DecimalSaturating(digits));
  return true;
}

// The Request-URI as the request wrote it: the Digest "uri" must be it.
sip_String RequestUriText(const sip_Message* m) {
  const char* text = m->text.data;
  if (!text) return sip_StringEmpty();
  const char* end = text + m->text.length;
  const char* lineEnd = static_cast<const char*>(std::memchr(text, '\r', m->text.length));
  if (!lineEnd) lineEnd = end;
  const char* first = static_cast<const char*>(std::memchr(text, ' ', size_t(lineEnd - text)));
  if (!first) return sip_StringEmpty();
  // The URI lies between the first and the last space of the line. In "REGISTER sip:example.org
  // SIP/2.0" the first space is at 8 and the scan from the end stops at 25, so the 15 characters
  // from 9 to 23 are returned.
  const char* last = lineEnd;
  while (last > first + 1 && last[-1] != ' ') --last;
  if (last <= first + 1) return sip_StringEmpty();
  return sip_StringSet(first + 1, size_t(last - 1 - (first + 1)));
}

// The Digest "uri" must name the resource the request is for (RFC 2617
// 3.2.2.5): the Request-URI as written, or, since a proxy may have
// rewritten that, a SIP URI of the domain or of the line's own address.
bool NamesThisRegistrar(const sip_UserAgent* ua, const sip_Message* m, sip_String text) {
  if (Equal(text, RequestUriText(m))) return true;
  // The parsed URI may point into this short-lived pool, so it is reduced to a yes or no before
  // the pool is freed.
  sip_Pool pool;
  sip_PoolInit(&pool);
  sip_Uri uri;
  sip_UriClear(&uri);
  sip_UriParse(&uri, &pool, text.data, text.length);
  const bool ours = sip_UriUsableAsTarget(&uri) && !uri.user.length &&
                    (EqualNoCase(uri.host, ua->localDomain) || EqualNoCase(uri.host, ua->ownAddress.address.host));
  sip_PoolFree(&pool);
  return ours;
}

// Printable ASCII without space, quote and backslash. AddChallenge writes the domain into a quoted
// string without escaping, so these must not occur there.
bool IsUriChar(char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; }

// ---- Nonces ----

uint32_t NonceAge(const sip_RegistrarNonce& n, uint32_t now) { return now - n.issued; }

// A fresh nonce of 16 random bytes as hex, entered in the table (over the
// oldest when it is full); none when the system's generator failed.
const sip_RegistrarNonce* IssueNonce(sip_Registrar* r, uint32_t now) {
  uint8_t bytes[kSipRegistrarNonceLength / 2];
  // Drawn before a slot is chosen, so a failing generator costs no nonce that is still in use.
  if (!sip_RandomBytes(bytes, sizeof bytes)) return nullptr;
  // The slots are used in a circle: after index 31 comes 0, so the 33rd challenge replaces the
  // first.
  sip_RegistrarNonce* slot = &r->nonces[r->nextNonce];
  r->nextNonce = (r->nextNonce + 1) % kSipRegistrarNonces;
  static const char kHex[] = "0123456789abcdef";
  // The high half of each byte comes first, so 0xA7 becomes "a7".
  for (size_t i = 0; i < sizeof bytes; ++i) {
    slot->text[2 * i] = kHex[bytes[i] >> 4];
    slot->text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  slot->text[kSipRegistrarNonceLength] = 0;
  slot->issued = now;
  // Starting from 0 lets a phone's first count, 1, pass the growth test in CheckCredentials.
  slot->lastCount = 0;
  slot->live = true;
  std::memset(bytes, 0, sizeof bytes);
  return slot;
}

sip_RegistrarNonce* FindNonce(sip_Registrar* r, sip_String text, uint32_t now) {
  // The length is checked first because memcmp below reads the full 32 characters of the text.
  if (text.length != kSipRegistrarNonceLength) return nullptr;
  for (sip_RegistrarNonce& n : r->nonces) {
    if (!n.live || std::memcmp(n.text, text.data, kSipRegistrarNonceLength) != 0) continue;
    // A nonce is still good at an age of exactly 300 seconds and ends at 301. It is marked dead
    // here, when somebody next presents it; no timer clears the table.
    if (NonceAge(n, now) > kSipRegistrarNonceSeconds) {
      n.live = false;
      return nullptr;
    }
    return &n;
  }
  return nullptr;
}

// Looks at every digit even after a difference, so the time taken does not tell how many leading
// digits were right. Only the first text is folded; the second must be lower case already.
bool SameDigits(sip_String a, const char* b, size_t length) {
  if (a.length != length) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= unsigned(Fold(a.data[i]) ^ b[i]);
  return diff == 0;
}

// Reads exactly eight hex digits, as a nonce count is written: "0000000a" gives 10. The result
// means something only when ok is true.
uint32_t HexValue(sip_String s, bool* ok) {
  uint32_t v = 0;
  *ok = s.length == 8;
  for (size_t i = 0; *ok && i < s.length; ++i) {
    const char c = Fold(s.data[i]);
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) *ok = false;
    v = v << 4 | uint32_t(d < 0 ? 0 : d);
  }
  return v;
}

// ---- The answer ----

struct Answer {
  int32_t status = 0;
  bool stale = false;
  sip_Binding* binding = nullptr;
};

// Checks the credentials of a REGISTER: 0 when they are the line's own,
// else the status that refuses it (401 with `stale` for a nonce that is
// not, or no longer, ours).
int32_t CheckCredentials(sip_UserAgent* ua, const sip_Message* m, uint32_t now, bool* stale) {
  const sip_String value = sip_MessageReceivedValue(m, "Authorization", 0);
  if (!value.data) return 401;
  sip_DigestCredentials c;
  if (!sip_DigestParseCredentials(value, &c)) return 400;
  // Digest without an algorithm means MD5, so only another named algorithm is refused.
  if (c.algorithm.length && !EqualNoCase(c.algorithm, "MD5")) return 403;
  if (!Equal(c.userName, ua->userName) || !Equal(c.realm, ua->localDomain)) return 403;
  if (!NamesThisRegistrar(ua, m, c.uri)) return 400;
  sip_RegistrarNonce* nonce = FindNonce(&ua->registrar, c.nonce, now);
  if (!nonce) {
    *stale = true;
    return 401;
  }
  bool countOk = true;
  uint32_t count = 0;
  // With qop the client nonce and the count enter the hash and must both be there. Without qop
  // they must both be absent, else the request is malformed.
  if (c.qop.length) {
    if (!EqualNoCase(c.qop, "auth") || !c.cnonce.length) return 403;
    count = HexValue(c.nonceCount, &countOk);
    if (!countOk) return 400;
  } else if (c.cnonce.length || c.nonceCount.length) {
    return 400;
  }
  sip_DigestInput in{};
  in.user = c.userName;
  in.realm = c.realm;
  in.password = ua->password;
  in.method = sip_StringSet("REGISTER", 8);
  // The phone hashed the URI as it wrote it, so that text goes into the hash and not a normalised
  // form.
  in.uri = c.uri;
  in.nonce = c.nonce;
  in.qop = c.qop.length ? sip_StringSet("auth", 4) : sip_StringEmpty();
  in.cnonce = c.cnonce;
  in.nonceCount = count;
  char expected[33];
  sip_DigestResponse(&in, expected);
  const bool right = SameDigits(c.response, expected, 32);
  std::memset(expected, 0, sizeof expected);
  if (!right) return 403;
  // A nonce count that does not grow is a replay; without qop the nonce
  // serves once.
  if (c.qop.length ? count <= nonce->lastCount : nonce->lastCount != 0) return 403;
  // Stored only once the response has proved right, so a wrong attempt does not use up a count.
  // With 3 stored, another 3 is refused, while 4 or 7 is accepted and becomes the new mark.
  nonce->lastCount = c.qop.length ? count : 1;
  return 0;
}

// Validates the contacts and counts those a REGISTER would add to `b`.
int32_t CheckContacts(const sip_Registrar* r, const sip_Message* m, const sip_Binding* b, uint32_t expires) {
  // Runs before Bind changes any contact, so a refused request has altered nothing but the ages.
  uint32_t added = 0;
  // Inside this loop r is the link in the request's contact ring and hides the registrar of the
  // same name, which is needed again after the loop.
  for (const sip_Ring* r = m->contact.next; r != &m->contact; r = r->next) {
    const sip_NameAddr* c = ContactAt(r);
    if (!sip_UriUsableAsTarget(&c->address)) return 400;
    bool known = false;
    for (uint32_t i = 0; b && i < b->count; ++i)
      known |= b->contacts[i].remaining > 0 && SameContact(&b->contacts[i].contact->address, &c->address);
    // Two contacts of one request naming one URI bind once.
    for (const sip_Ring* q = m->contact.next; q != r; q = q->next)
      known |= SameContact(&ContactAt(q)->address, &c->address);
    // An expires of -1 means the contact names none of its own and follows the request's. Renewals
    // of live contacts and zero lifetimes take no new place.
    if (!known && expires && c->expires != 0) ++added;
  }
  // Six live contacts and three new ones make nine, over the limit of eight, so the whole request
  // gets 503. Contacts the same request removes are not taken off this sum.
  const uint32_t live = b ? LiveContacts(b) : 0;
  if (!b && added && r->users >= kSipRegistrarMaxUsers) return 503;
  return live + added > kSipRegistrarMaxContacts ? 503 : 0;
}

// Steps 3 and 4 of the binding: the wildcard, then every Contact.
int32_t Bind(sip_UserAgent* ua, const sip_Message* m, sip_String user, uint32_t expires, uint32_t now,
             sip_Binding** record) {
  sip_Registrar* r = &ua->registrar;
  sip_Binding* b = FindBinding(r, user);
  if (b) Age(b, now);
  if (const int32_t refused = CheckContacts(r, m, b, expires)) return refused;
  if (b && m->starContact)
    for (uint32_t i = 0; i < b->count; ++i) b->contacts[i].remaining = b->contacts[i].remaining ? expires : 0;
  for (const sip_Ring* q = m->contact.next; q != &m->contact; q = q->next) {
    const sip_NameAddr* c = ContactAt(q);
    // The contact's own expires goes before the request's: 7200 becomes 3600, 0 removes the
    // contact, and -1 takes the request's value.
    const uint32_t asked = c->expires >= 0 ? Capped(uint32_t(c->expires)) : expires;
    sip_BindingContact* known = nullptr;
    for (uint32_t i = 0; b && i < b->count && !known; ++i)
      if (SameContact(&b->contacts[i].contact->address, &c->address)) known = &b->contacts[i];
    // A known contact is updated where it stands, so renewing it does not change the order the
    // look-up goes by. A lifetime of 0 makes it dead, and a dead one can come back to life.
    if (known) {
      known->remaining = asked;
      continue;
    }
    if (!expires || !asked) continue;
    // The record is made only when there is something to bind, so a REGISTER that merely asks for
    // the bindings, or removes unknown ones, leaves no empty record.
    if (!b) {
      if (r->users >= kSipRegistrarMaxUsers) return 503;
      b = NewBinding(ua, user, now);
      if (!b) return 500;
    }
    // A dead entry makes room: its place goes to the newcomer.
    if (b->count == kSipRegistrarMaxContacts && !Compact(b)) return 500;
    // Still full after the clean-up means that all eight are live; without this test the entry
    // below would be written past the array.
    if (b->count == kSipRegistrarMaxContacts) return 503;
    sip_NameAddr* copy = sip_NameAddrCopy(PoolOf(b), c);
    // If the record was made a moment ago it now has no contact; AnswerLocked releases it when it
    // sees the error.
    if (!copy) return 500;
    // The lifetime is kept in the entry's seconds, so the copy drops the expires and the tag the
    // phone sent.
    copy->expires = -1;
    copy->tag = sip_StringEmpty();
    b->contacts[b->count++] = {copy, asked};
  }
  *record = b;
  return 0;
}

// A Contact line of the 200: the URI in angle brackets and its time left.
bool AddBoundContact(sip_Message* response, const sip_BindingContact& c) {
  char text[kSipSendBufferSize] = {};
  // Keeps 24 bytes free behind the URI: ">;expires=" takes 10 and a 32-bit number at most 10 more.
  const char* end = text + sizeof text - 24;
  char* out = text;
  *out++ = '<';
  out = sip_UriFormat(&c.contact->address, out, end);
  if (!out) return false;
  static const char kExpires[] = ">;expires=";
  std::memcpy(out, kExpires, sizeof kExpires - 1);
  out += sizeof kExpires - 1;
  out += sip_FormatDecimal(out, c.remaining);
  return sip_MessageAddHeaderCopy(response, sip_StringSet("Contact", 7), sip_StringSet(text, size_t(out - text))) !=
         nullptr;
}

bool AddChallenge(sip_Message* response, const sip_UserAgent* ua, const sip_RegistrarNonce* nonce, bool stale) {
  char text[512];
  const sip_String domain = ua->localDomain;
  // The helper below copies without checking for room. With 256 characters of domain the parts add
  // up to 14 + 256 + 10 + 32 + 28 + 12 = 352 of the 512 bytes. The lengths are written by hand and
  // must follow the texts when those change.
  if (domain.length > 256) return false;
  char* out = text;
  auto put = [&](const char* s, size_t n) {
    std::memcpy(out, s, n);
    out += n;
  };
  put("Digest realm=\"", 14);
  put(domain.data, domain.length);
  put("\", nonce=\"", 10);
  put(nonce->text, kSipRegistrarNonceLength);
  put("\", algorithm=MD5, qop=\"auth\"", 28);
  if (stale) put(", stale=true", 12);
  return sip_MessageAddHeaderCopy(response, sip_StringSet("WWW-Authenticate", 16),
                                  sip_StringSet(text, size_t(out - text))) != nullptr;
}

// Gives a response without To tag one (RFC 3261 8.2.6.2).
bool TagTo(sip_Message* response) {
  if (!response->to || response->to->tag.length) return true;
  char tag[12];
  const int n = sip_FormatDecimal(tag, sip_Random());
  response->to->tag = sip_PoolStrdup(&response->pool, tag, size_t(n));
  // A copy shorter than the number means that the response's pool had no memory.
  return response->to->tag.length == size_t(n);
}

// Returns a response with one reference for the caller, which hands it on or releases it.
sip_Message* Respond(const sip_Message* request, int32_t status) {
  sip_Message* response = sip_MessageCreateResponse(request, status);
  if (!response) return nullptr;
  sip_ObjectAddRef(&response->object);
  if (!TagTo(response)) {
    sip_ObjectRelease(&response->object);
    return nullptr;
  }
  return response;
}

void Refused(sip_String user, int32_t status) {
  char name[64];
  const size_t n = user.length < sizeof name - 1 ? user.length : sizeof name - 1;
  // The name comes from the network, so characters that could break up the trace line are shown as
  // question marks, and it is cut at 63.
  for (size_t i = 0; i < n; ++i) name[i] = IsUriChar(user.data[i]) ? user.data[i] : '?';
  name[n] = 0;
  sip_Trace(3, "REGISTER of %s answered %d", name, int(status));
}

// A status of 0 means that no step has refused yet, and each later step runs only then. One
// reading of the clock serves the whole request, so nonces and contacts are judged at the same
// second.
sip_Message* AnswerLocked(sip_UserAgent* ua, sip_Message* m) {
  const uint32_t now = sip_RegistrarSeconds();
  const sip_String user = m->to ? m->to->address.user : sip_StringEmpty();
  // Only a domain that can stand in a quoted realm is served; without the
  // line's credentials no phone could prove itself, so none binds.
  bool servable = ua->localDomain.length && ua->userName.length && ua->password.length;
  for (size_t i = 0; servable && i < ua->localDomain.length; ++i) servable = IsUriChar(ua->localDomain.data[i]);
  int32_t status = 0;
  // Decided before the credentials, so a request for a foreign domain uses up no nonce.
  if (!servable || !m->to || !OwnDomain(ua, &m->to->address) || !user.length) status = 403;
  bool stale = false;
  if (!status) status = CheckCredentials(ua, m, now, &stale);
  uint32_t expires = 0;
  if (!status && !ExpiresOf(m, &expires)) status = 400;
  sip_Binding* b = nullptr;
  if (!status) status = Bind(ua, m, user, expires, now, &b);
  if (status) Refused(user, status);
  if (status == 401) {
    const sip_RegistrarNonce* nonce = IssueNonce(&ua->registrar, now);
    sip_Message* response = nonce ? Respond(m, 401) : Respond(m, 500);
    if (response && nonce && !AddChallenge(response, ua, nonce, stale)) {
      sip_ObjectRelease(&response->object);
      return nullptr;
    }
    return response;
  }
  if (status) {
    // A record the request had aged may be empty now.
    if (sip_Binding* aged = FindBinding(&ua->registrar, user); aged && !LiveContacts(aged))
      ReleaseBinding(&ua->registrar, aged);
    return Respond(m, status);
  }
  sip_Message* response = Respond(m, 200);
  bool ok = response != nullptr;
  if (b) {
    // The contacts are written into the response before the record is released or compacted, as
    // both free the memory they lie in.
    for (uint32_t i = 0; ok && i < b->count; ++i)
      if (b->contacts[i].remaining) ok = AddBoundContact(response, b->contacts[i]);
    if (!LiveContacts(b)) {
      ReleaseBinding(&ua->registrar, b);
    } else {
      // The result may be ignored: without memory the dead entries merely stay, and counting and
      // look-up pass over them.
      Compact(b);
    }
  }
  if (!ok && response) {
    sip_ObjectRelease(&response->object);
    return nullptr;
  }
  return response;
}

}  // namespace

// The seconds since 1601 no longer fit 32 bits, so the number is cut and has no absolute meaning.
// Unsigned differences between two readings still come out right across a wrap.
uint32_t sip_RegistrarSeconds() {
  constexpr uint64_t kUnitsPerSecond = 10000000ull;
  return uint32_t(platform::KeQuerySystemTime() / kUnitsPerSecond);
}

void sip_RegistrarInit(sip_Registrar* r) {
  sip_HashInit(&r->bindings);
  sip_RingInit(&r->freeRecords);
  r->users = 0;
  // Zeroed entries are not live, so no text can match them.
  std::memset(r->nonces, 0, sizeof r->nonces);
  r->nextNonce = 0;
}

// Takes no lock itself, and must run while the user agent's pool still exists because the records
// lie in it.
void sip_RegistrarDestroy(sip_Registrar* r) {
  while (sip_HashNode* root = sip_HashRoot(&r->bindings)) ReleaseBinding(r, BindingOf(root));
  std::memset(r->nonces, 0, sizeof r->nonces);
  sip_RingInit(&r->freeRecords);  // the records themselves go with the user agent's pool
  r->users = 0;
}

sip_Message* sip_RegistrarAnswer(sip_UserAgent* ua, sip_Message* request) {
  if (!ua || !request) return nullptr;
  UaLock guard(ua);
  return AnswerLocked(ua, request);
}

sip_RegistrarResult sip_RegistrarLookup(sip_UserAgent* ua, const sip_Uri* target, sip_Uri* out, sip_Pool* pool) {
  // The domain does not depend on the bindings, so targets elsewhere, and a null target, are
  // answered without taking the lock.
  if (!ua || !OwnDomain(ua, target)) return kSipTargetNotOwn;
  UaLock guard(ua);
  sip_Registrar* r = &ua->registrar;
  sip_Binding* b = FindBinding(r, target->user);
  if (!b) return kSipTargetNone;
  Age(b, sip_RegistrarSeconds());
  // The loop runs to the end so that the last live entry wins: with 100, 0, 50 and 0 seconds left
  // it picks index 2.
  const sip_BindingContact* chosen = nullptr;
  for (uint32_t i = 0; i < b->count; ++i)
    if (b->contacts[i].remaining) chosen = &b->contacts[i];
  // Records whose contacts have all run out are cleared when somebody looks for them, which frees
  // a place for another user.
  if (!chosen) {
    ReleaseBinding(r, b);
    return kSipTargetNone;
  }
  sip_UriClear(out);
  // Copied into the caller's pool while the lock is held, since a later REGISTER may free the
  // memory the contact lies in.
  if (!sip_UriCopy(out, pool, &chosen->contact->address)) return kSipTargetNone;
  return kSipTargetFound;
}

uint32_t sip_RegistrarContactCount(sip_UserAgent* ua, sip_String user) {
  UaLock guard(ua);
  const sip_Binding* b = FindBinding(&ua->registrar, user);
  return b ? LiveContacts(b) : 0;
}

}  // namespace morvane
