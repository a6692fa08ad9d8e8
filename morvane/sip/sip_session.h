// sip_Session: one call of the SIP library as the call layer sees it, the
// INVITE dialog with its media. It keeps the call's Call-ID, local party
// and tag, the negotiated media and the RTP session, and runs the call's
// state machine: offer and answer, ringing, answering, clearing, hold and
// retrieve by re-INVITE, the retransmission of the 2xx that answers an
// INVITE, and the end of a call whose RTP stops. The requests a session
// receives are handled by its On* handlers, which the dialog dispatcher
// (sip_dialog) calls; among them the attended transfer in both roles: a
// received REFER places the new call on a session linked to this one, and
// an INVITE with Replaces takes over the call layer's connection of the
// call it names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_hash.h"
#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_rtp.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_Connection;
struct sip_Dialog;
struct sip_Message;

// SDP directions, also the answer table's index.
enum sip_Direction : uint32_t {
  kSipInactive = 0,
  kSipSendOnly = 1,
  kSipRecvOnly = 2,
  kSipSendRecv = 3,
};

enum sip_SessionState : uint32_t {
  kSessionIdle = 0,
  kSessionOffered = 1,
  kSessionAlerting = 2,
  kSessionAccepted = 3,
  kSessionCalling = 4,
  kSessionProceeding = 5,
  kSessionConnected = 6,
  kSessionHolding = 7,
  kSessionHeld = 8,
  kSessionReplaceAccepted = 9,
  kSessionRemoteResumeAccepted = 10,
  kSessionRemoteHoldAccepted = 11,
  kSessionReplaceRetrieveAccepted = 12,
  kSessionRetrieving = 13,
  kSessionHangupPending = 14,
  kSessionCancelling = 15,
  kSessionHangupAfterAck = 16,
  kSessionByeSent = 17,
  kSessionTransferCalling = 18,
  kSessionTerminated = 19,
};

// Information codes the call layer receives.
enum sip_SessionInfo : uint32_t {
  kInfoRemoteHold = 0,
  kInfoRemoteResume = 1,
  kInfoProgress = 2,
  kInfoHoldDone = 3,
  kInfoHoldFailed = 4,
  kInfoRetrieveDone = 5,
  kInfoRetrieveFailed = 6,
  kInfoTransferDone = 7,
  kInfoTransferFailed = 8,
  kInfoReplaced = 9,
};

// Room for the voice fmtp, the telephone-event fmtp and the silence
// suppression text of one received SDP together.
constexpr size_t kSipSessionTextStore = 128;
// A session key: Call-ID, '$', 'L' or 'R', tag. A request whose key does
// not fit is refused, never matched by a cut key.
constexpr size_t kSipSessionKeyMax = 96;
// The 2xx that answers an INVITE goes out again after 500 ms, doubling up
// to 4,000 ms, until its ACK comes; the call ends when the waits add up to
// more than 31,999 ms (35,500 ms after the first 2xx).
constexpr uint32_t kSip2xxFirstMs = 500;
constexpr uint32_t kSip2xxMaxIntervalMs = 4000;
constexpr uint32_t kSip2xxLimitMs = 31999;
// Without received RTP for longer than this, the call is cleared.
constexpr uint32_t kSipRtpTimeoutMs = 9999;
// The Refer-To value of an attended transfer, the Replaces escaped in it;
// a transfer whose value would not fit is refused, never cut.
constexpr size_t kSipReferToMax = 256;

struct sip_SessionKey {
  sip_HashNode node;  // in the global table while length != 0
  size_t length;
  char text[kSipSessionKeyMax];
};

struct sip_Session {
  sip_Object object;
  uint32_t state;
  int32_t localCSeq;
  uint32_t remoteDirection;
  uint32_t lastMediaTime;
  uint32_t sdpSessionId;
  uint32_t sdpVersion;
  sip_String callId;
  sip_NameAddr* localParty;
  sip_NameAddr* localContact;
  sip_Message* currentRequest;
  sip_Message* pending2xx;
  // The ACK of the 2xx of the current INVITE: every retransmitted 2xx gets
  // the same ACK again (RFC 3261 13.2.2.4).
  sip_Message* ack;
  sip_Dialog* dialog;
  sip_UserAgent* userAgent;
  sip_Connection* connection;
  sip_Session* linked;
  rtp_Session rtp;
  // The texts of the last SDP taken, in the text store; empty when absent
  // or when they did not fit.
  sip_String voiceFmtp;
  sip_String eventFmtp;
  sip_String silenceSupp;
  size_t textStoreUsed;
  char textStore[kSipSessionTextStore];
  sip_Lock lock;
  sip_Ring link;  // the global list of sessions
  sip_SessionKey localKey;
  sip_SessionKey remoteKey;
  // An incoming call's INVITE server transaction key. The remote key finds
  // the call for every INVITE and CANCEL without To tag of its caller, for
  // the call's life; one of another transaction is a fork of a proxy that
  // reached this line by more than one contact, never this call's.
  sip_String inviteKey;
  sip_Hash dialogTable;
  sip_Ring dialogs;
  sip_Timer timer2xx;
  uint32_t interval2xx;
  uint32_t total2xx;
  sip_Pool pool;
  // At creation the user agent's list; after an SDP the payload types both
  // sides offer, in the local order, ended by 0xFF.
  uint8_t codecList[kSipCodecListSize];
  // The payload-type number of each entry of `codecList` as the remote SDP
  // gave it: an answer repeats the offerer's numbers for the codecs it
  // takes, which may differ from ours for the dynamic ones.
  uint8_t codecNumbers[kSipCodecListSize];
  // The CSeq number of the request last sent again with credentials: a
  // second challenge to it means the credentials were refused.
  int32_t credentialsCSeq;
  // The STUN gate of an outgoing call: the answers still awaited on the RTP
  // and RTCP sockets, and the INVITE that waits for them (one reference).
  uint32_t stunPending;
  sip_Message* stunInvite;
  void (*stunNext)(sip_Session* session, sip_Message* invite);
  // This side sent a REFER and waits for the NOTIFY that tells its end.
  bool referring;
  // The call placed for a received REFER: a challenge to it is answered
  // with the line's credentials only toward the line's own domain or
  // through its outbound proxy.
  bool placedForRefer;
  bool destroyed;
};

// ---- Module ----
void sip_SessionModuleInit();
void sip_SessionModuleExit();
size_t sip_SessionCount();

// ---- Lifetime ----
// A new session in Idle (one reference, the session's own), linked into
// the global list; none when memory is short.
sip_Session* sip_SessionCreate(sip_UserAgent* userAgent, sip_Connection* connection);
void sip_SessionAddRef(sip_Session* session);
void sip_SessionRelease(sip_Session* session);
// Ends the session's resources and drops its own reference.
void sip_SessionDestroy(sip_Session* session);
// Sets up the session's media side for a user agent: RTP session closed,
// SDP id and version from sip_Random, codec list from the user agent.
void sip_SessionInitMedia(sip_Session* session, sip_UserAgent* userAgent);
// Closes the RTP sockets and releases the codecs.
void sip_SessionCloseMedia(sip_Session* session);

// ---- Requests of the call layer ----
void sip_SessionConnectReq(sip_Session* session, sip_Message* invite);
void sip_SessionAlertReq(sip_Session* session);
void sip_SessionAcceptReq(sip_Session* session);
void sip_SessionDeflectReq(sip_Session* session, const sip_NameAddr* target);
void sip_SessionHangupReq(sip_Session* session, int32_t status);
void sip_SessionAbortReq(sip_Session* session, int32_t status);
void sip_SessionHoldReq(sip_Session* session);
void sip_SessionRetrieveReq(sip_Session* session);
// Asks the remote party of `session` by REFER to replace the call of
// `other` (attended transfer). False, and nothing sent, when either call
// has no dialog, the two are one, or the Refer-To would not fit.
bool sip_SessionTransferReq(sip_Session* session, sip_Session* other);
void sip_SessionSendAudio(sip_Session* session, const int16_t* samples, size_t count);
void sip_SessionReceiveAudio(sip_Session* session, int16_t* buffer, size_t count);

// ---- Inside the library ----
// A request of the session: in the dialog when one is given, else after
// the current request. Its CSeq number as given.
sip_Message* sip_SessionSendRequest(sip_Session* session, sip_Dialog* dialog, int method, int32_t cseq);
// The same with the next local CSeq, made the current request and sent in
// a client transaction whose responses come to sip_SessionOnResponse.
bool sip_SessionStartRequest(sip_Session* session, sip_Dialog* dialog, int method);
sip_Message* sip_SessionCreateResponse(sip_Session* session, sip_Message* request, int32_t status);
bool sip_SessionSendResponse(sip_Session* session, sip_Message* request, int32_t status);
void sip_SessionOnResponse(sip_Session* session, sip_Message* response);
void sip_SessionTimeout(sip_Timer* timer, void* user);

// The STUN gate: with a STUN server and RTP sockets not yet open, the
// sockets are opened and ask for their public addresses, and `next` runs
// with the INVITE (under the session's lock) once both have answered; true
// then. False when there is no gate to pass: the caller goes on at once.
using sip_SessionGateNext = void (*)(sip_Session* session, sip_Message* invite);
bool sip_SessionStunGate(sip_Session* session, sip_Message* invite, sip_SessionGateNext next);

// The session of the line `replacing` belongs to that a Replaces header
// names (Call-ID and to-tag as its local key, from-tag as its dialog's
// remote tag), referenced and locked; none for a session of another line
// and for `replacing` itself.
sip_Session* sip_SessionFindReplaced(const sip_Replaces* replaces, const sip_Session* replacing);

// The INVITE a received REFER asks this session to send: Request-URI and
// To from the Refer-To, From the session's local party without its tag, a
// Replaces of the Refer-To's headers part and a copy of the Referred-By.
// None, with the status the REFER is refused with in `refusal`, when the
// Refer-To is missing, unparsable, not a sip or sips address with a host,
// or its headers part is malformed or holds CR, LF or NUL.
sip_Message* sip_SessionReferInvite(sip_Session* session, const sip_Message* refer, int32_t* refusal);

// ---- Handlers of the requests a session receives ----
using sip_SessionHandler = void (*)(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnInvite(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnAck(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnCancel(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnBye(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnRefer(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnNotify(sip_Session* session, sip_Dialog* dialog, sip_Message* request);
void sip_SessionOnUpdate(sip_Session* session, sip_Dialog* dialog, sip_Message* request);

// The method text of a method record ("UPDATE" is not in the table).
sip_String sip_MethodText(const sip_Method* method);

}  // namespace morvane
