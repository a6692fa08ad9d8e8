/*
 * Runs the life of one SIP line: its settings, its transport servers and its registration. After
 * sip_UserAgentInit the caller fills in names and addresses, and sip_UserAgentStart opens the UDP
 * and TCP servers on the line's own address. It then registers at once, or leaves that to StunDone
 * when a STUN server is set, so that the Contact can carry the public address first.
 * sip_UserAgentStop undoes the start, and sip_UserAgentDestroy frees what the line holds for good.
 * Strings copied for the line live in its pool, while sip_UserAgentNameAddr copies into a
 * message's own pool.
 */
#include "morvane/sip/sip_ua.h"

#include <cstring>

#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_register.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"

namespace morvane {

namespace {

// STUN has answered (or given up): the Contact names the public address
// when there is one, and the line registers.
void StunDone(sip_UdpSocket* record, void* user) {
  auto* ua = static_cast<sip_UserAgent*>(user);
  // An answer that comes after sip_UserAgentStop must neither change the Contact nor register the
  // line again.
  if (!ua->started) return;
  if (record->stunState == kStunMapped) {
    char text[16];
    const int n = sip_IpFormat(&record->ownAddress, text);
    sip_Uri* own = &ua->ownAddress.address;
    const sip_String host = sip_PoolStrdup(&ua->pool, text, size_t(n));
    // If the pool has no room, the Contact keeps its earlier host and port together rather than
    // mixing old and new.
    if (host.length) {
      own->host = host;
      own->port = record->ownAddress.port;
      own->hostIsNumeric = 1;
    }
  }
  if (ua->domain.length) sip_Register(ua, nullptr);
}

}  // namespace

void sip_UserAgentInit(sip_UserAgent* ua) {
  sip_NameAddrInit(&ua->ownAddress, sip_HeaderRow(kRowContact));
  ua->userName = ua->password = ua->domain = ua->outboundProxyHost = sip_StringEmpty();
  ua->callId = ua->proxyUserName = ua->proxyPassword = ua->stunServer = sip_StringEmpty();
  ua->registrarPort = kSipDefaultPort;
  ua->outboundProxyPort = kSipDefaultPort;
  ua->stunPort = kSipStunPort;
  ua->rtpPortLow = ua->rtpPortNext = 10240;
  ua->rtpPortHigh = 11264;
  ua->nextCSeq = 1;
  ua->codecMask = 0;
  // Filling the whole list with the end mark first means the entries written below need no
  // terminator of their own. Bit i of codecMask stands for row i of the codec table, whereas the
  // list holds payload types.
  std::memset(ua->codecList, kSipCodecListEnd, sizeof ua->codecList);
  for (uint32_t i = 0; const CodecRow* row = CodecRowByIndex(i); ++i) {
    ua->codecList[i] = uint8_t(row->payloadType);
    ua->codecMask |= 1u << i;
  }
  ua->registrationExpiry = kSipDefaultRegistrationExpiry;
  // Drawn once for the line; a failing generator leaves a fixed value,
  // which still names the same binding every time.
  if (!sip_RandomWord(&ua->rinstance)) ua->rinstance = 1;
  if (!sip_RandomWord(&ua->fromTag)) ua->fromTag = 1;
  ua->registrationState = kSipNotRegistered;
  sip_TimerInit(&ua->registrationTimer);
  sip_TimerSetup(&ua->registrationTimer, sip_RegisterTimeout, ua);
  ua->retryDelayMs = 0;
  ua->registerRequest = nullptr;
  ua->started = false;
  ua->owner = nullptr;
  ua->lock = nullptr;
  sip_LockCreate(&ua->lock);
  sip_PoolInit(&ua->pool);
  sip_AddressInit(&ua->localAddress);
  ua->udp = nullptr;
  ua->tcp = nullptr;
  ua->proxySet = 0;
  sip_UriClear(&ua->proxyUri);
  ua->localDomain = sip_StringEmpty();
  sip_RegistrarInit(&ua->registrar);
  ua->dispatch = nullptr;
  ua->incomingCall = nullptr;
}

// Enables a codec and appends it to the list unless it is there already. A payload type without a
// row in the codec table changes nothing.
void sip_UserAgentAddCodec(sip_UserAgent* ua, uint32_t payloadType) {
  for (uint32_t i = 0; const CodecRow* row = CodecRowByIndex(i); ++i) {
    if (row->payloadType != payloadType) continue;
    ua->codecMask |= 1u << i;
    size_t n = 0;
    while (n < kSipCodecListSize - 1 && ua->codecList[n] != kSipCodecListEnd) {
      if (ua->codecList[n] == payloadType) return;
      ++n;
    }
    // The last slot is reserved for the end mark: at n = kSipCodecListSize - 2 the type still fits
    // and the mark takes the final slot. In a full list the type is not added, though its mask bit
    // is set.
    if (n < kSipCodecListSize - 1) {
      ua->codecList[n] = uint8_t(payloadType);
      ua->codecList[n + 1] = kSipCodecListEnd;
    }
    return;
  }
}

// The user part shares userName's string, so userName has to be set before this call. A false
// result means a copy came out shorter than its source. A host that is no numeric address is
// accepted here, but sip_UserAgentStart then fails on it.
bool sip_UserAgentSetOwnAddress(sip_UserAgent* ua, sip_String host, uint32_t port, sip_String transport) {
  sip_Uri* uri = &ua->ownAddress.address;
  uri->scheme = sip_StringSet("sip", 3);
  uri->host = sip_StringDup(&ua->pool, host);
  uri->port = port;
  uri->transport = sip_StringDup(&ua->pool, transport);
  uri->user = ua->userName;
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, host) ? 1 : 0;
  return uri->host.length == host.length && uri->transport.length == transport.length;
}

bool sip_UserAgentStart(sip_UserAgent* ua) {
  sip_Uri* own = &ua->ownAddress.address;
  if (own->port == 0) own->port = kSipDefaultPort;
  if (own->transport.length == 0) own->transport = sip_StringSet("UDP", 3);
  // Comes after the transport default because sip_UserAgentSetProxy reads the line's own
  // transport.
  if (ua->outboundProxyHost.length) sip_UserAgentSetProxy(ua, ua->outboundProxyHost, ua->outboundProxyPort);
  sip_AddressInit(&ua->localAddress);
  if (!sip_IpParse(&ua->localAddress, own->host)) return false;
  ua->localAddress.port = uint16_t(own->port);
  ua->udp = sip_UDPTransportServerCreate(&ua->localAddress, ua);
  ua->tcp = sip_TCPTransportServerCreate(&ua->localAddress, ua);
  if (!ua->udp || !ua->tcp) return false;
  // Set before the STUN request, since StunDone does nothing on a line that is not started.
  ua->started = true;
  ua->registrationState = kSipNotRegistered;
  ua->retryDelayMs = 0;
  // One Call-ID for every REGISTER of the line, kept across restarts like
  // its rinstance.
  if (!ua->callId.length) {
    // Room for the random part, the '@' and a host of up to 255 bytes. A random part of 20 and a
    // host of 8 give 29 characters; a longer host is left out together with the '@'. When no
    // random part can be drawn, callId stays empty and the next start tries again.
    char id[kSipRandomIdRoom + 1 + 255];
    const size_t n = sip_RandomId(id);
    const size_t host = own->host.length <= 255 ? own->host.length : 0;
    if (n) {
      id[n] = '@';
      if (host) std::memcpy(id + n + 1, own->host.data, host);
      ua->callId = sip_PoolStrdup(&ua->pool, id, host ? n + 1 + host : n);
    }
  }
  if (ua->stunServer.length) {
    // Asked through the SIP socket itself, because a NAT mapping belongs to the local port it was
    // made from.
    sip_StunRequest(&ua->udp->socket.udp, ua->stunServer, uint16_t(ua->stunPort), StunDone, ua);
  } else if (ua->domain.length) {
    sip_Register(ua, nullptr);
  }
  return true;
}

void sip_UserAgentStop(sip_UserAgent* ua) {
  // Cleared first, so that a STUN answer arriving during the shutdown is ignored by StunDone.
  ua->started = false;
  sip_TimerStop(&ua->registrationTimer);
  if (ua->registerRequest) {
    // The transaction is detached while the line still holds its reference, which is given up only
    // afterwards.
    sip_TransactionDetach(ua->registerRequest);
    sip_ObjectRelease(&ua->registerRequest->object);
    ua->registerRequest = nullptr;
  }
  // Messages still bound to a peer can keep the socket record alive after the stop, and its
  // callback would carry a pointer to this user agent.
  if (ua->udp) ua->udp->socket.udp.stunCallback = nullptr;
  sip_UDPTransportServerStop(ua->udp);
  sip_TCPTransportServerStop(ua->tcp);
  ua->udp = nullptr;
  ua->tcp = nullptr;
}

// Neither closes the servers nor stops the timer, so sip_UserAgentStop comes first on a started
// line. Freeing the pool ends the strings copied into it, such as the Contact host and the
// Call-ID.
void sip_UserAgentDestroy(sip_UserAgent* ua) {
  sip_RegistrarDestroy(&ua->registrar);
  sip_LockDestroy(&ua->lock);
  sip_PoolFree(&ua->pool);
}

// Builds the line's own address for the header given by `row`. Copying into the message's pool
// lets the message outlive changes to the line. Returns nullptr when the host is empty or when the
// display name, user or host could not be copied in full.
sip_NameAddr* sip_UserAgentNameAddr(sip_Message* m, const sip_UserAgent* ua, const sip_HeaderName* row) {
  sip_Pool* pool = &m->pool;
  sip_NameAddr* n = sip_NameAddrCreate(pool, row);
  if (!n) return nullptr;
  n->displayName = sip_StringDup(pool, ua->ownAddress.displayName);
  sip_Uri* uri = &n->address;
  uri->scheme = sip_StringSet("sip", 3);
  uri->user = sip_StringDup(pool, ua->userName);
  // A SIP URI must name a host: a line without a registrar domain is known
  // by the address of its Contact.
  const bool ownHost = ua->domain.length == 0;
  const sip_String host = ownHost ? ua->ownAddress.address.host : ua->domain;
  uri->host = sip_StringDup(pool, host);
  uri->port = ownHost ? ua->ownAddress.address.port : ua->registrarPort;
  uri->transport = sip_StringDup(pool, ua->ownAddress.address.transport);
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, host) ? 1 : 0;
  const bool ok = n->displayName.length == ua->ownAddress.displayName.length &&
                  uri->user.length == ua->userName.length && uri->host.length > 0 && uri->host.length == host.length;
  return ok ? n : nullptr;
}

void sip_UserAgentSetProxy(sip_UserAgent* ua, sip_String host, uint32_t port) {
  sip_Uri* uri = &ua->proxyUri;
  sip_UriClear(uri);
  uri->scheme = sip_StringSet("sip", 3);
  uri->host = sip_StringDup(&ua->pool, host);
  // As for the registrar: a default port and UDP are left unnamed, so that
  // the proxy's name is looked up by SRV.
  uri->port = port == kSipDefaultPort ? 0 : port;
  // Read at the time of the call, so a later change of the line's transport does not reach the
  // proxy URI.
  const sip_String transport = ua->ownAddress.address.transport;
  if (sip_StringCompare(transport, "UDP", 3) != 0) uri->transport = sip_StringDup(&ua->pool, transport);
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, host) ? 1 : 0;
  // Marks the proxy as a loose router in the sense of RFC 3261, which leaves the Request-URI as it
  // is.
  uri->lr = 1;
  ua->proxySet = 1;
}

}  // namespace morvane
