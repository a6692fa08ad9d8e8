// sip_UserAgent: the SIP library's view of one line: its own Contact
// address, credentials, registrar domain and outbound proxy, and the UDP and
// TCP transports on its local address. What no transaction claims (new
// requests, ACKs of 2xx, stray 2xx to INVITE) goes to the dispatcher the
// line's call layer installs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_uri.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_Connection;
struct sip_Message;
struct sip_UDPTransportServer;
struct sip_TCPTransportServer;
struct sip_UserAgent;

// Receives every message the transaction layer hands up: requests of new
// server transactions, ACKs and 2xx to INVITE without transaction. The
// message is valid during the call; a receiver that keeps it takes a
// reference.
using sip_DispatchCallback = void (*)(sip_UserAgent* userAgent, sip_Message* message);

constexpr uint32_t kSipDefaultPort = 5060;

constexpr uint32_t kSipStunPort = 3478;
constexpr size_t kSipCodecListSize = 16;
constexpr uint8_t kSipCodecListEnd = 0xFF;
constexpr uint32_t kSipDefaultRegistrationExpiry = 1800;

// Registration states.
constexpr uint32_t kSipNotRegistered = 0;
constexpr uint32_t kSipCredentialsSent = 1;
constexpr uint32_t kSipRegistered = 2;

struct sip_UserAgent {
  sip_NameAddr ownAddress;  // the Contact: "sip", user, local host, local port, transport
  sip_String userName;
  sip_String password;  // enters the Digest hash only; never traced
  sip_String domain;
  sip_String outboundProxyHost;
  sip_String callId;  // of every REGISTER of the line
  sip_String proxyUserName;
  sip_String proxyPassword;
  sip_String stunServer;
  uint32_t registrarPort;
  uint32_t outboundProxyPort;
  uint32_t stunPort;
  // RTP port range: first port (even), limit, next port to hand out.
  uint32_t rtpPortLow;
  uint32_t rtpPortHigh;
  uint32_t rtpPortNext;
  uint32_t nextCSeq;
  // Payload types offered, in order of preference, ended by 0xFF; the
  // rows usable for this line by CodecTable index.
  uint8_t codecList[kSipCodecListSize];
  uint32_t codecMask;
  uint32_t registrationExpiry;  // seconds; also the limit of the retry back-off
  // Drawn once per line and kept across refreshes and restarts: a new
  // value would make every REGISTER a new binding at the registrar.
  uint32_t rinstance;
  uint32_t fromTag;
  void* owner;
  sip_Lock lock;
  sip_Pool pool;
  sip_Address localAddress;
  sip_UDPTransportServer* udp;
  sip_TCPTransportServer* tcp;
  uint8_t proxySet;
  sip_Uri proxyUri;
  sip_String localDomain;  // the own-registrar domain; empty: the line is no registrar
  sip_Registrar registrar;  // its bindings and challenges, under `lock`
  sip_DispatchCallback dispatch;
  // The line's call layer: a new call offered (see sip_connection.h).
  void (*incomingCall)(sip_UserAgent* userAgent, sip_Connection* connection, sip_Message* invite);
  uint32_t registrationState;
  sip_Timer registrationTimer;
  uint32_t retryDelayMs;  // the back-off after a failed REGISTER, 0 before the first
  sip_Message* registerRequest;  // the REGISTER in flight, held; its answer is dropped after a stop
  bool started;
};

void sip_UserAgentInit(sip_UserAgent* userAgent);
// Fills in the defaults (port 5060, transport "UDP"), sets the outbound
// proxy, and opens the transports on the local address. False when a
// transport could not be opened (the user agent then sends nothing).
bool sip_UserAgentStart(sip_UserAgent* userAgent);
// Drops the references to the transports.
void sip_UserAgentStop(sip_UserAgent* userAgent);
void sip_UserAgentDestroy(sip_UserAgent* userAgent);
void sip_UserAgentSetProxy(sip_UserAgent* userAgent, sip_String host, uint32_t port);
// Appends a payload type that has a CodecTable row to the codec list (once;
// nothing when the list is full) and sets its mask bit.
void sip_UserAgentAddCodec(sip_UserAgent* userAgent, uint32_t payloadType);

// A From or To of the line: display name, "sip", user name, domain,
// registrar port and the own transport; without a domain, the host and
// port of the line's Contact. In the message's pool; null when the pool
// refused or there is no host to name.
sip_NameAddr* sip_UserAgentNameAddr(sip_Message* message, const sip_UserAgent* userAgent, const sip_HeaderName* row);

// Copies into the user agent's pool: the own host, user and transport of
// its Contact. False when the pool refused.
bool sip_UserAgentSetOwnAddress(sip_UserAgent* userAgent, sip_String host, uint32_t port, sip_String transport);

}  // namespace morvane
