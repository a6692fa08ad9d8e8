// sip_Connection: the call handle the SIP library gives the call layer of a
// SIP line. Every call request (place, ring, answer, redirect, clear, hold,
// retrieve, audio) is a connection operation that goes to the session, and
// the session's up-calls (connected, information, ended) come back through
// the connection to its user. A connection outlives a session that a 301
// or 302 replaces: the call is placed again with a new session and the call
// layer keeps its one call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"

namespace morvane {

struct sip_Message;
struct sip_Session;
struct sip_UserAgent;
struct sip_Connection;

// The call layer's side of one call; the connection calls it with no
// session lock held, so it may call back into the connection.
class sip_CallUser {
 public:
  virtual void OnConnectInd(sip_Connection* connection, sip_Message* message) = 0;
  virtual void OnInfoInd(sip_Message* message, uint32_t code) = 0;
  // The call ended; `message` is the final response, BYE, CANCEL or
  // INVITE that ended it, or none.
  virtual void OnDisconnectInd(sip_Message* message) = 0;

 protected:
  ~sip_CallUser() = default;
};

// A new call offered on a user agent: the call layer becomes the
// connection's user (sip_ConnectionSetUser) and takes a reference, or lets
// the call be cleared.
using sip_IncomingCallFunction = void (*)(sip_UserAgent* userAgent, sip_Connection* connection,
                                          sip_Message* invite);

// Redirects (301, 302) followed per call at most, never to a target tried.
constexpr uint32_t kSipMaxRedirects = 5;
constexpr size_t kSipTriedTargetsText = 1024;

struct sip_Connection {
  sip_Object object;
  sip_Ring link;  // live list or free list
  sip_Session* session;
  sip_Message* invite;
  sip_CallUser* user;
  uint32_t redirects;
  // The Request-URIs this call was placed to, each ended by a zero byte.
  size_t triedLength;
  char tried[kSipTriedTargetsText];
};

void sip_ConnectionModuleInit();
void sip_ConnectionModuleExit();
size_t sip_ConnectionLiveCount();

sip_Connection* sip_ConnectionCreate();
sip_Connection* sip_ConnectionCreateOutgoing(sip_UserAgent* userAgent);
void sip_ConnectionAddRef(sip_Connection* connection);
void sip_ConnectionRelease(sip_Connection* connection);
void sip_ConnectionSetUser(sip_Connection* connection, sip_CallUser* user);
sip_CallUser* sip_ConnectionGetUser(const sip_Connection* connection);
void sip_ConnectionSetSession(sip_Connection* connection, sip_Session* session);

// Requests of the call layer.
void sip_ConnectionConnectReq(sip_Connection* connection, sip_Message* invite);
void sip_ConnectionAlertReq(sip_Connection* connection);
void sip_ConnectionAcceptReq(sip_Connection* connection);
void sip_ConnectionDeflectReq(sip_Connection* connection, const sip_NameAddr* target);
void sip_ConnectionHangupReq(sip_Connection* connection, int32_t status);
void sip_ConnectionAbortReq(sip_Connection* connection, int32_t status);
void sip_ConnectionHoldReq(sip_Connection* connection);
void sip_ConnectionRetrieveReq(sip_Connection* connection);
// Explicit call transfer: the remote party of `connection` is asked to
// replace the call of `other`; false when it cannot be asked (see
// sip_SessionTransferReq).
bool sip_ConnectionTransferReq(sip_Connection* connection, sip_Connection* other);
void sip_ConnectionSendAudio(sip_Connection* connection, const int16_t* samples, size_t count);
void sip_ConnectionReceiveAudio(sip_Connection* connection, int16_t* buffer, size_t count);

// Up-calls of the session, made with its lock held; each releases the lock
// around the call into the call layer.
void sip_ConnectionOnIncoming(sip_Session* session, sip_Message* invite);
void sip_ConnectionOnConnected(sip_Session* session, sip_Message* message);
void sip_ConnectionOnInfo(sip_Session* session, sip_Message* message, uint32_t code);
void sip_ConnectionOnDisconnect(sip_Session* session, sip_Message* message);

}  // namespace morvane
