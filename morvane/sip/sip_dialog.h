// Dialogs and the dispatch of the messages of the calls: every response of
// a session's transactions, every request the transaction layer hands up,
// ACKs of 2xx and stray 2xx come to sip_SessionDispatch, which finds the
// session by Call-ID and tag (or makes one for a new INVITE), finds or
// makes the dialog of the request's remote party and calls the handler of
// the request's method.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_hash.h"
#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_session.h"

namespace morvane {

struct sip_Message;
struct sip_Socket;
struct sip_UserAgent;

constexpr size_t kSipDialogKeyMax = 208;

struct sip_Dialog {
  sip_Object object;
  // The CSeq number of the last request received in the dialog: a later
  // request (other than ACK and CANCEL) must carry a higher one (RFC 3261
  // 12.2.2). Unknown for a dialog made from a response until its first
  // request.
  uint32_t remoteCSeq;
  bool remoteCSeqKnown;
  sip_NameAddr* remoteParty;
  sip_NameAddr* remoteTarget;
  sip_Socket* socket;  // referenced
  sip_Ring routeSet;   // sip_Route copies, in the order requests carry them
  sip_HashNode node;   // in the session's dialog table, by remote tag
  size_t keyLength;
  char key[kSipDialogKeyMax];
  sip_Ring link;  // the session's list of dialogs
  sip_Pool pool;
  bool inTable;
};

// A dialog with one reference, no route set and the key copied; none when
// the key does not fit or memory is short.
sip_Dialog* sip_DialogCreate(const char* key, size_t length);
// Leaves the session's table and list, releases the transport connection
// and drops the dialog's reference.
void sip_DialogDestroy(sip_Dialog* dialog, sip_Session* session);
// The session's dialog of a remote tag, or none.
sip_Dialog* sip_DialogFind(sip_Session* session, sip_String tag);
// A dialog of the session from a response (remote party from To, target
// from Contact, the Record-Route headers reversed), entered in its table.
sip_Dialog* sip_DialogFromResponse(sip_Session* session, sip_Message* response);

// The user callback of every transaction of the sessions, the receiver of
// ACKs and stray 2xx, and the dispatcher of the user agents' new requests.
void sip_SessionDispatch(sip_Message* message);
// The user agent's dispatcher form of sip_SessionDispatch.
void sip_SessionDispatchUserAgent(sip_UserAgent* userAgent, sip_Message* message);
// A client transaction's responses of a session (user = the session).
void sip_SessionTransactionResponse(sip_Message* response, void* user);
// The in-dialog step, under the session's lock.
void sip_DialogDispatch(sip_Session* session, sip_Message* request);

// The value of a header as the message's text carried it (long or compact
// name, folded lines kept as they came; `compact` 0 for a header without
// a compact form); empty, with no data, when the text has no such line.
sip_String sip_MessageReceivedValue(const sip_Message* message, const char* full, char compact);

// The global session table.
// Enters the key Call-ID '$' kind tag; false when it does not fit or is
// taken already.
bool sip_SessionEnterKey(sip_SessionKey* key, sip_String callId, char kind, sip_String tag);
void sip_SessionRemoveKey(sip_SessionKey* key);
// The session of a key, referenced; none when absent.
sip_Session* sip_SessionFind(sip_String callId, char kind, sip_String tag);

}  // namespace morvane
