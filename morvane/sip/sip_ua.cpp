#include "morvane/sip/sip_ua.h"

#include <cstring>

#include "morvane/sip/sip_transport.h"

namespace morvane {

void sip_UserAgentInit(sip_UserAgent* ua) {
  sip_NameAddrInit(&ua->ownAddress, sip_HeaderRow(kRowContact));
  ua->userName = ua->password = ua->domain = ua->outboundProxyHost = sip_StringEmpty();
  ua->registrarPort = kSipDefaultPort;
  ua->outboundProxyPort = kSipDefaultPort;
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
  ua->dispatch = nullptr;
}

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
  if (ua->outboundProxyHost.length) sip_UserAgentSetProxy(ua, ua->outboundProxyHost, ua->outboundProxyPort);
  sip_AddressInit(&ua->localAddress);
  if (!sip_IpParse(&ua->localAddress, own->host)) return false;
  ua->localAddress.port = uint16_t(own->port);
  ua->udp = sip_UDPTransportServerCreate(&ua->localAddress, ua);
  ua->tcp = sip_TCPTransportServerCreate(&ua->localAddress, ua);
  return ua->udp && ua->tcp;
}

void sip_UserAgentStop(sip_UserAgent* ua) {
  sip_UDPTransportServerStop(ua->udp);
  sip_TCPTransportServerStop(ua->tcp);
  ua->udp = nullptr;
  ua->tcp = nullptr;
}

void sip_UserAgentDestroy(sip_UserAgent* ua) {
  sip_LockDestroy(&ua->lock);
  sip_PoolFree(&ua->pool);
}

void sip_UserAgentSetProxy(sip_UserAgent* ua, sip_String host, uint32_t port) {
  sip_Uri* uri = &ua->proxyUri;
  sip_UriClear(uri);
  uri->scheme = sip_StringSet("sip", 3);
  uri->host = sip_StringDup(&ua->pool, host);
  uri->port = port;
  uri->transport = sip_StringDup(&ua->pool, ua->ownAddress.address.transport);
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, host) ? 1 : 0;
  uri->lr = 1;
  ua->proxySet = 1;
}

}  // namespace morvane
