// The SIP library's own DNS stub: queries over one UDP socket to the name
// servers the adapter found, three sends 5,000 ms apart per server, a failed
// server left out for 30,000 ms, and the resolution of a SIP next hop by SRV
// records for "_sip._udp." names and then A records (no NAPTR), ordered as
// RFC 2782 says. Answers are not cached.
//
// An answer counts only when it comes from the server the query went to and
// carries the query's random id and its question (name, type, class): a late
// answer never lands on the next query. Responses are read strictly inside
// the datagram and name compression is followed a bounded number of times.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/sip/sip_uri.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeSrv = 33;
constexpr uint16_t kDnsClassIn = 1;
constexpr size_t kDnsMaxNameLength = 238;
constexpr size_t kDnsPacketRoom = 256;
constexpr size_t kDnsReceiveRoom = 1536;
constexpr uint32_t kDnsRetryMs = 5000;
constexpr uint32_t kDnsTries = 3;
constexpr uint32_t kDnsServerHoldMs = 30000;
constexpr uint16_t kDnsFailureFlags = 0x8183;  // a response with RCODE 3

// Server states.
constexpr uint32_t kDnsServerUnused = 0;
constexpr uint32_t kDnsServerQueried = 1;
constexpr uint32_t kDnsServerAnswered = 2;
constexpr uint32_t kDnsServerFailed = 3;

// ---- Response reader ----

struct sip_DnsRecord {
  std::string name;  // dotted, without the final dot
  uint16_t type;
  uint16_t rclass;
  size_t dataOffset;  // into the message
  uint16_t dataLength;
};

struct sip_DnsMessage {
  uint16_t id;
  uint16_t flags;
  std::string questionName;
  uint16_t questionType;
  uint16_t questionClass;
  std::vector<sip_DnsRecord> answers;
  std::vector<sip_DnsRecord> additional;
};

// Reads the name at `*offset` as dotted text, following compression
// pointers only backwards and at most as many times as the message could
// hold; `*offset` moves past the name where it stands. False when the name
// leaves the message, loops, or is longer than 255 bytes on the wire.
bool sip_DnsReadName(const uint8_t* message, size_t length, size_t* offset, std::string* out);

// Reads a whole response: header, exactly one question, every answer,
// authority and additional record. False for anything that is not a
// well-formed response with one question or whose records run beyond the
// datagram; a truncated response (TC) is read and reported in the flags.
bool sip_DnsParse(const uint8_t* message, size_t length, sip_DnsMessage* out);

// The 4-byte address of an A record of class IN, or false.
bool sip_DnsRecordAddress(const uint8_t* message, const sip_DnsRecord& record, uint8_t out[4]);

struct sip_DnsSrv {
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  std::string target;
};
// The SRV fields of a record of type 33; false when its data is short or
// its target name is malformed.
bool sip_DnsRecordSrv(const uint8_t* message, size_t length, const sip_DnsRecord& record, sip_DnsSrv* out);

// False when the response is shorter than 12 bytes, has an RCODE other than
// 0, cannot be read, or has no A answer; otherwise the first A answer's
// address and its length go to `address` (its port is left as it is).
bool sip_DnsFirstAddress(sip_Address* address, const uint8_t* response, size_t length);

// Sorts by priority then weight, and orders each group of equal priority by
// RFC 2782's weighted draw (sip_Random, MT19937).
void sip_DnsOrderSrv(std::vector<sip_DnsSrv>* records);

// ---- Queries ----

// Called exactly once: with the answer of a server (RCODE 0), or with the
// query's own packet carrying the failure flags (the last error answer's, or
// 0x8183).
using sip_DnsCallback = void (*)(const uint8_t* response, size_t length, void* user);

// Opens the DNS socket on any local port. False when it could not.
bool sip_DnsStart();
// Stops every server's timer, fails nothing, frees servers and queries, and
// closes the socket.
void sip_DnsStop();
// Adds a server unless one with the same address exists.
void sip_DnsAddServer(const sip_Address* address);
// Sends a query of `type` for `name`. A name over 238 characters, or no
// usable server, fails at once (callback before the return).
void sip_DnsQuery(sip_String name, uint16_t type, sip_DnsCallback callback, void* user);

// The state of the server at `address` (kDnsServerUnused when unknown).
uint32_t sip_DnsServerState(const sip_Address* address);
// Datagrams sent by the stub since the start (retries included).
uint64_t sip_DnsSentCount();

// Sees every datagram the stub sends and every one a known server sends
// it, before it is judged; for captures of a run. nullptr removes it.
using sip_DnsTap = void (*)(bool sent, const sip_Address* server, const uint8_t* data, size_t length);
void sip_DnsSetTap(sip_DnsTap tap);

// ---- Resolving a SIP next hop ----

struct sip_Target {
  std::string transport;               // upper case
  std::vector<sip_Address> addresses;  // in the order they are to be tried
};
using sip_ResolveCallback = void (*)(const sip_Target* result, void* user);

// Resolves host, port (0 none), transport (empty none) as a SIP URI names
// them: a numeric host needs no DNS; a transport or port skips SRV; a bare
// name tries "_sip._udp." SRV and falls back to A records with port 5060.
// The result is valid during the callback.
void sip_DnsResolveHost(sip_String host, uint32_t port, sip_String transport, bool numericHost,
                        sip_ResolveCallback callback, void* user);

// The same for a URI's host, port, transport and numeric flag. A port that
// no transport address can carry (above 65,535) gives a result with no
// address, without DNS.
void sip_DnsResolve(const sip_Uri* uri, sip_ResolveCallback callback, void* user);

}  // namespace morvane
