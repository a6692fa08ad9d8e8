// The transactions of RFC 3261 section 17 with this stack's timer values:
// T1 = 1,000 ms, a 32,000 ms limit, INVITE retransmissions doubling without
// bound and the others capped at 4,000 ms. A client transaction sends,
// retransmits and hands responses or a local 408 to its user; a server
// transaction answers an INVITE with 100 itself (and with 500 when its user
// gives no response within 64*T1, or there is no user), retransmits its
// final response and absorbs retransmitted requests. All live in one table keyed
// by a text made from the message.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_hash.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"

namespace morvane {

struct sip_Message;
struct sip_UserAgent;
struct sip_TransactionKind;

constexpr uint32_t kSipT1Ms = 1000;
constexpr uint32_t kSipT2Ms = 4000;
constexpr uint32_t kSipTransactionLimitMs = 32000;
constexpr uint32_t kSipAckWaitMs = 5000;
constexpr size_t kSipTransactionKeyMax = 143;
constexpr uint32_t kSipMaxForwards = 70;
extern const char kSipAllowText[];

// States.
enum : int32_t {
  kSipTransactionNew = 0,
  kSipTransactionCalling = 1,  // client INVITE; "trying" for the others
  kSipTransactionProceeding = 2,
  kSipTransactionCompleted = 3,
  kSipTransactionConfirmed = 4,
  kSipTransactionTerminated = 5,
};

// A client transaction's user: every response it hands up (final, 1xx and
// the local 408). The response is valid during the call.
using sip_TransactionCallback = void (*)(sip_Message* response, void* user);

struct sip_Transaction {
  int32_t refCount;
  sip_Lock lock;
  sip_HashNode node;
  int32_t state;
  sip_Timer timer1;
  sip_Timer timer2;
  sip_Message* last;     // the request (client) or the last response (server)
  sip_Message* request;  // the request it was made for (one reference)
  uint32_t interval;
  sip_Pool pool;
  sip_UserAgent* userAgent;
  char key[kSipTransactionKeyMax + 1];
  sip_TransactionCallback callback;
  void* user;
  const sip_TransactionKind* kind;
  sip_Ring link;  // the free list
};

void sip_TransactionModuleInit();
void sip_TransactionModuleExit();

// The key of a message's transaction: 'C' or 'S', '&', the method unless it
// is INVITE or ACK and '&', then the top Via's "z9hG4bK" branch, or for
// older peers CSeq number, From tag, Call-ID and the top Via's sent-by.
// Its length, or 0 when the message has no top Via or the key would be
// longer than 143 characters (the message is then refused, never matched
// by a cut key).
size_t sip_TransactionKey(const sip_Message* message, char side, char out[kSipTransactionKeyMax + 1]);
// The key of the INVITE server transaction a request names: an INVITE's
// own, or for a CANCEL the INVITE it cancels (RFC 3261 9.2). 0 as above.
size_t sip_TransactionInviteKey(const sip_Message* request, char out[kSipTransactionKeyMax + 1]);
// A transaction with this key is in the table.
bool sip_TransactionExists(const char* key, size_t length);

// Gives the request a top Via (the user agent's sent-by) with a fresh
// "z9hG4bK" branch and rport where it lacks them, makes the transaction of
// the request's method and sends. False, with nothing sent, when the
// request cannot have a transaction (no key, a key already in use, no
// storage). Takes its own reference on the request.
bool sip_TransactionCreateClient(sip_Message* request, sip_TransactionCallback callback, void* user);
// The client transaction of `request` hands nothing more to its user (the
// user goes away before its transaction ends).
void sip_TransactionDetach(sip_Message* request);
// Every received message: the transaction of its key, else a new server
// transaction for a request, the dispatcher for an ACK or a 2xx to INVITE,
// nothing for any other response.
void sip_TransactionReceive(sip_Message* message);
// A response through the server transaction of its request; false (not
// sent) when that transaction is gone.
bool sip_TransactionSendResponse(sip_Message* response);
// The message reached no target: its transaction's failure handler.
void sip_TransactionTransportError(sip_Message* message);

// Transactions in the table (tests, diagnostics).
size_t sip_TransactionCount();

}  // namespace morvane
