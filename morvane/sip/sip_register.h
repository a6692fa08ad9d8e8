// Registration of a line with its registrar: a REGISTER with the line's
// Call-ID, the next CSeq and its Contact with the line's "rinstance", one
// Digest answer per attempt, a refresh after 95 % of the granted interval,
// and a retry with back-off after a failure.
#pragma once
#include <cstdint>

namespace morvane {

struct sip_Message;
struct sip_Timer;
struct sip_UserAgent;

constexpr uint32_t kSipRegisterRetryMs = 30000;
constexpr uint32_t kSipRefreshPerMille = 950;

// Sends a REGISTER; with `challenge` (a 401 or 407) it carries the answer.
// False when none could be sent (no storage, no transaction).
bool sip_Register(sip_UserAgent* userAgent, const sip_Message* challenge);
// The REGISTER transaction's user.
void sip_RegisterResponse(sip_Message* response, void* user);
// The registration timer: a refresh or a retry, without challenge.
void sip_RegisterTimeout(sip_Timer* timer, void* user);
// The interval a 2xx grants in seconds: its Expires header, else its first
// Contact's expires, else the line's configured expiry.
uint32_t sip_RegisterGrantedSeconds(const sip_Message* response, const sip_UserAgent* userAgent);

}  // namespace morvane
