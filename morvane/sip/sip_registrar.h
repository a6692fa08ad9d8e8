// The line's own registrar: phones of the line's own-registrar domain bind
// their contacts with REGISTER, and a call or request to a user of that
// domain goes to the contact the user registered last. Every REGISTER is
// challenged with Digest and only the line's own credentials bind, so no
// stranger can take a user's calls. Bindings are bounded per line and per
// user; their lifetimes age in whole seconds of system time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_hash.h"
#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"

namespace morvane {

struct sip_Message;
struct sip_UserAgent;

// Users bound on one line, and contacts bound per user.
constexpr uint32_t kSipRegistrarMaxUsers = 64;
constexpr uint32_t kSipRegistrarMaxContacts = 8;
// Seconds: a REGISTER without Expires binds for the default; no binding
// lasts longer than the limit (a registrar may shorten what is asked).
constexpr uint32_t kSipRegistrarDefaultExpires = 120;
constexpr uint32_t kSipRegistrarMaxExpires = 3600;
// Challenges outstanding at once, and how long a nonce answers one.
constexpr uint32_t kSipRegistrarNonces = 32;
constexpr uint32_t kSipRegistrarNonceSeconds = 300;
constexpr size_t kSipRegistrarNonceLength = 32;

struct sip_BindingContact {
  sip_NameAddr* contact;  // in the record's pool
  uint32_t remaining;     // seconds left at the record's last update
};

struct sip_Binding {
  sip_HashNode node;  // by user, the key in the pool
  sip_Ring link;      // the free list
  uint32_t updated;   // system seconds of the last ageing
  uint32_t count;
  sip_BindingContact contacts[kSipRegistrarMaxContacts];  // in the order they came
  // The copies live in one pool; a clean-up copies the live ones into the
  // other and frees the first (a pool cannot move).
  sip_Pool pools[2];
  uint32_t currentPool;
};

struct sip_RegistrarNonce {
  char text[kSipRegistrarNonceLength + 1];
  uint32_t issued;     // system seconds
  uint32_t lastCount;  // the highest nonce count taken with it
  bool live;
};

struct sip_Registrar {
  sip_Hash bindings;
  sip_Ring freeRecords;
  uint32_t users;
  sip_RegistrarNonce nonces[kSipRegistrarNonces];
  uint32_t nextNonce;
};

void sip_RegistrarInit(sip_Registrar* registrar);
// Frees every record's pool (the records live in the user agent's pool).
void sip_RegistrarDestroy(sip_Registrar* registrar);

// The answer to a REGISTER (401, 403, 400, 503, 500 or 200 with the bound
// contacts), made under the user agent's lock; the caller sends it and
// releases it. None when memory ran out (the request is then left
// unanswered, as a lost datagram would be).
sip_Message* sip_RegistrarAnswer(sip_UserAgent* userAgent, sip_Message* request);

enum sip_RegistrarResult : int {
  kSipTargetNotOwn,  // the URI names another host: no look-up
  kSipTargetFound,   // `out` is the contact's URI, copied into `pool`
  kSipTargetNone,    // a user of the domain without a contact with time left
};
// The target look-up: for a URI of the own-registrar domain, the last
// contact with time left of its user. Takes the user agent's lock.
sip_RegistrarResult sip_RegistrarLookup(sip_UserAgent* userAgent, const sip_Uri* target, sip_Uri* out,
                                        sip_Pool* pool);

// Whole seconds of system time (the platform's clock, which tests set).
uint32_t sip_RegistrarSeconds();
// Bindings of a user (contacts with time left, without ageing them), for
// diagnostics and tests.
uint32_t sip_RegistrarContactCount(sip_UserAgent* userAgent, sip_String user);

}  // namespace morvane
