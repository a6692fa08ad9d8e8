/*
 * Asks name servers for A and SRV records over one UDP socket and turns a SIP host into an ordered
 * address list. A query joins the queue of each server that will take it; a server works on the
 * front of its queue alone, resent by its timer until it answers or fails. The first usable answer
 * goes to the callback, and the query is freed once no server owes an answer. Socket, servers and
 * queues live in g_dns. A resolution chains such queries through their callbacks, SRV first and
 * then A, and a callback may run before sip_DnsQuery returns.
 */
#include "morvane/sip/sip_dns.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_socket.h"

namespace morvane {
namespace {

uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// ---- Reading ----

bool ReadRecord(const uint8_t* m, size_t length, size_t* offset, sip_DnsRecord* out) {
  // The name reader leaves *offset at or before length when it succeeds, so the unsigned
  // subtraction below cannot wrap. Ten fixed bytes follow the name, among them a 4-byte time to
  // live that is skipped.
  if (!sip_DnsReadName(m, length, offset, &out->name)) return false;
  if (length - *offset < 10) return false;
  out->type = Read16(m + *offset);
  out->rclass = Read16(m + *offset + 2);
  out->dataLength = Read16(m + *offset + 8);
  out->dataOffset = *offset + 10;
  if (length - out->dataOffset < out->dataLength) return false;
  *offset = out->dataOffset + out->dataLength;
  return true;
}

bool ReadSection(const uint8_t* m, size_t length, size_t* offset, uint16_t count,
                 std::vector<sip_DnsRecord>* out) {
  for (uint16_t i = 0; i < count; ++i) {
    sip_DnsRecord record;
    if (!ReadRecord(m, length, offset, &record)) return false;
    if (out) out->push_back(std::move(record));
  }
  return true;
}

// Ignores the case of ASCII letters by setting bit 0x20 on both sides: 'A' (0x41) and 'a' (0x61)
// both become 0x61.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// ---- Servers and queries ----

struct Query {
  uint16_t id = 0;
  uint8_t packet[kDnsPacketRoom] = {};
  size_t packetLength = 0;
  std::string name;
  uint16_t type = 0;
  // The number of servers whose queue holds this query or whose reply is being handled; the query
  // may be deleted only at 0.
  uint32_t owed = 0;
  bool answered = false;
  uint16_t lastFlags = kDnsFailureFlags;
  sip_DnsCallback callback = nullptr;
  void* user = nullptr;
};

// The front of pending is the one query on the wire to this server; those behind it wait until it
// is answered or the server fails.
struct Server {
  sip_Address address{};
  sip_Timer timer{};
  std::deque<Query*> pending;
  uint32_t state = kDnsServerUnused;
  uint32_t stateTime = 0;
  uint32_t triesLeft = 0;
};

struct DnsModule {
  bool started = false;
  sip_UdpSocket socket{};
  // Held by pointer because each timer carries its Server's address, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<Server>> servers;
  uint64_t sent = 0;
};

DnsModule g_dns;

bool SameAddress(const sip_Address& a, const sip_Address& b) {
  return a.port == b.port && a.length == b.length && std::memcmp(a.address, b.address, a.length) == 0;
}

Server* FindServer(const sip_Address& address) {
  for (auto& s : g_dns.servers) {
    if (SameAddress(s->address, address)) return s.get();
  }
  return nullptr;
}

void SetState(Server* server, uint32_t state) {
  server->state = state;
  server->stateTime = sip_GetTickCount();
}

sip_DnsTap g_tap = nullptr;

void Send(Server* server, Query* query) {
  ++g_dns.sent;
  if (sip_DnsTap tap = g_tap) tap(true, &server->address, query->packet, query->packetLength);
  sip_UdpSocketSend(&g_dns.socket, &server->address, query->packet, query->packetLength);
}

// Needs a non-empty queue. The first send uses up one of the three tries: sends fall at 0, 5,000
// and 10,000 ms, and the server is given up at 15,000 ms.
void StartOutstanding(Server* server) {
  server->triesLeft = kDnsTries;
  sip_TimerStart(&server->timer, kDnsRetryMs);
  Send(server, server->pending.front());
}

// Delivers the failure with the last error flags seen, when no server owes
// an answer any more and none was delivered; frees the query then.
void Settle(Query* query) {
  if (query->owed != 0) return;
  if (!query->answered) {
    // The query's own packet becomes the failure response: the flags in bytes 2 and 3 are
    // overwritten, with 0x8183 if no server replied.
    Put16(query->packet + 2, query->lastFlags);
    query->callback(query->packet, query->packetLength, query->user);
  }
  delete query;
}

void Retry(sip_Timer*, void* user) {
  auto* server = static_cast<Server*>(user);
  if (server->pending.empty()) return;
  if (--server->triesLeft > 0) {
    sip_TimerStart(&server->timer, kDnsRetryMs);
    Send(server, server->pending.front());
    return;
  }
  // The state changes before any callback runs, so a callback that queries again finds this server
  // refusing for the hold time and cannot refill its queue.
  SetState(server, kDnsServerFailed);
  std::deque<Query*> pending;
  // The queue is emptied first, since Settle may call back into sip_DnsQuery while the loop runs.
  // Each query loses just this server's claim and fails only if no other server still owes it an
  // answer.
  pending.swap(server->pending);
  for (Query* query : pending) {
    --query->owed;
    Settle(query);
  }
}

// The server's outstanding query when the datagram answers it exactly.
Query* AnsweredQuery(Server* server, const sip_DnsMessage& message) {
  if (server->pending.empty()) return nullptr;
  Query* query = server->pending.front();
  if (message.id != query->id || message.questionType != query->type || message.questionClass != kDnsClassIn ||
      !SameName(message.questionName, query->name)) {
    return nullptr;
  }
  return query;
}

// A reply that does not parse or match leaves the timer and the queue untouched, so the resends go
// on as if nothing had arrived.
void Answer(Server* server, const uint8_t* data, size_t length) {
  sip_DnsMessage message;
  if (!sip_DnsParse(data, length, &message)) return;
  Query* query = AnsweredQuery(server, message);
  if (!query) return;
  SetState(server, kDnsServerAnswered);
  sip_TimerStop(&server->timer);
  server->pending.pop_front();
  // The next query goes out before the callback, which may queue another
  // one here: that one is then sent exactly once, as the only one waiting
  // or after those already queued.
  if (!server->pending.empty()) StartOutstanding(server);
  query->lastFlags = message.flags;
  // A truncated answer cannot be used (no TCP here): it counts as this
  // server's error answer.
  const bool usable = (message.flags & 0x000F) == 0 && (message.flags & 0x0200) == 0;
  // This server's claim is still counted during the callback, which keeps the query alive until
  // Settle below. With two servers, the first good answer is delivered and takes owed from 2 to 1;
  // the second is only counted and frees the query.
  if (usable && !query->answered) {
    query->answered = true;
    query->callback(data, length, query->user);
  }
  --query->owed;
  Settle(query);
}

// Drains the socket until a receive returns 0. Datagrams from an address that is no known server
// are dropped before the tap or the parser sees them.
void Receive(sip_UdpSocket* record) {
  uint8_t buffer[kDnsReceiveRoom];
  sip_Address from;
  for (;;) {
    size_t n = sip_UdpSocketReceive(record, &from, buffer, sizeof(buffer));
    if (n == 0) return;
    Server* server = FindServer(from);
    if (!server) continue;
    if (sip_DnsTap tap = g_tap) tap(false, &server->address, buffer, n);
    Answer(server, buffer, n);
  }
}

// The caller has limited the name to 238 characters, which fits the packet exactly: 12 header
// bytes, 240 for the encoded name and 4 for type and class make 256.
bool BuildPacket(Query* query) {
  uint8_t* p = query->packet;
  if (!sip_RandomBytes(&query->id, sizeof(query->id))) return false;
  Put16(p, query->id);
  Put16(p + 2, 0x0100);
  Put16(p + 4, 1);
  Put16(p + 6, 0);
  Put16(p + 8, 0);
  Put16(p + 10, 0);
  size_t at = 12;
  size_t start = 0;
  const std::string& name = query->name;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t label = dot - start;
    // A length byte has six bits for the length, as its top two mark compression pointers.
    if (label > 63) return false;
    if (label == 0 && dot != name.size()) return false;  // empty inner label
    if (label > 0) {
      p[at++] = uint8_t(label);
      std::memcpy(p + at, name.data() + start, label);
      at += label;
    }
    start = dot + 1;
  }
  p[at++] = 0;
  Put16(p + at, query->type);
  Put16(p + at + 2, kDnsClassIn);
  query->packetLength = at + 4;
  return true;
}

// Decides whether a server joins a new query, moving its state on the way. A failed server refuses
// until 30,000 ms have passed and is then tried again. The unsigned difference holds across a wrap
// of the tick count: now 5 and stateTime 0xFFFFFFF0 give 21.
bool TakesQuery(Server* server, uint32_t now) {
  switch (server->state) {
    case kDnsServerUnused:
      SetState(server, kDnsServerQueried);
      return true;
    case kDnsServerFailed:
      if (now - server->stateTime < kDnsServerHoldMs) return false;
      SetState(server, kDnsServerQueried);
      return true;
    case kDnsServerAnswered:
      if (now - server->stateTime >= kDnsServerHoldMs) SetState(server, kDnsServerQueried);
      return true;
    default:
      return true;
  }
}

}  // namespace

bool sip_DnsReadName(const uint8_t* m, size_t length, size_t* offset, std::string* out) {
  out->clear();
  size_t at = *offset;
  size_t end = 0;  // where the name ends in place; 0 until a pointer is met
  size_t wire = 0;
  size_t limit = at;  // a pointer must lead strictly before the label it stands in
  for (;;) {
    if (at >= length) return false;
    uint8_t b = m[at];
    if ((b & 0xC0) == 0xC0) {
      if (length - at < 2) return false;
      size_t target = size_t(b & 0x3F) << 8 | m[at + 1];
      if (end == 0) end = at + 2;
      // Each jump must land below the previous target, or below the name's start for the first
      // one, so targets strictly fall and a loop cannot form. With a name at 40, a pointer to 12
      // sets the limit to 12, and a further pointer to 12 or beyond is refused.
      if (target >= limit) return false;
      limit = target;
      at = target;
      continue;
    }
    if ((b & 0xC0) != 0) return false;  // the extended label types are not used
    wire += 1 + b;
    if (wire > 255) return false;
    if (b == 0) break;
    if (length - at - 1 < b) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(m + at + 1), b);
    at += 1 + b;
  }
  *offset = end ? end : at + 1;
  return true;
}

bool sip_DnsParse(const uint8_t* m, size_t length, sip_DnsMessage* out) {
  if (length < 12) return false;
  out->id = Read16(m);
  out->flags = Read16(m + 2);
  if ((out->flags & 0x8000) == 0) return false;
  if (Read16(m + 4) != 1) return false;
  size_t offset = 12;
  if (!sip_DnsReadName(m, length, &offset, &out->questionName)) return false;
  if (length - offset < 4) return false;
  out->questionType = Read16(m + offset);
  out->questionClass = Read16(m + offset + 2);
  offset += 4;
  out->answers.clear();
  out->additional.clear();
  // The sections follow one another in the datagram, so this order is fixed; authority records are
  // walked only to reach the additional ones.
  return ReadSection(m, length, &offset, Read16(m + 6), &out->answers) &&
         ReadSection(m, length, &offset, Read16(m + 8), nullptr) &&
         ReadSection(m, length, &offset, Read16(m + 10), &out->additional);
}

bool sip_DnsRecordAddress(const uint8_t* m, const sip_DnsRecord& record, uint8_t out[4]) {
  if (record.type != kDnsTypeA || record.rclass != kDnsClassIn || record.dataLength != 4) return false;
  std::memcpy(out, m + record.dataOffset, 4);
  return true;
}

bool sip_DnsRecordSrv(const uint8_t* m, size_t length, const sip_DnsRecord& record, sip_DnsSrv* out) {
  if (record.type != kDnsTypeSrv || record.dataLength < 7) return false;
  const uint8_t* d = m + record.dataOffset;
  out->priority = Read16(d);
  out->weight = Read16(d + 2);
  out->port = Read16(d + 4);
  size_t offset = record.dataOffset + 6;
  // The target must lie within the record's own data.
  if (!sip_DnsReadName(m, length, &offset, &out->target)) return false;
  // A compressed target may continue earlier in the message, but its in-place part must end inside
  // the record. The root name reads as an empty target and is refused.
  return offset <= record.dataOffset + record.dataLength && !out->target.empty();
}

bool sip_DnsFirstAddress(sip_Address* address, const uint8_t* response, size_t length) {
  if (length < 12 || (response[3] & 0x0F) != 0) return false;
  sip_DnsMessage message;
  if (!sip_DnsParse(response, length, &message)) return false;
  for (const sip_DnsRecord& record : message.answers) {
    uint8_t a[4];
    if (!sip_DnsRecordAddress(response, record, a)) continue;
    std::memset(address->address, 0, sizeof(address->address));
    std::memcpy(address->address, a, 4);
    address->length = 4;
    return true;
  }
  return false;
}

void sip_DnsOrderSrv(std::vector<sip_DnsSrv>* records) {
  std::vector<sip_DnsSrv>& r = *records;
  std::stable_sort(r.begin(), r.end(), [](const sip_DnsSrv& a, const sip_DnsSrv& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
  });
  for (size_t group = 0; group < r.size();) {
    size_t end = group;
    uint32_t sum = 0;
    while (end < r.size() && r[end].priority == r[group].priority) sum += r[end++].weight;
    for (size_t first = group; first + 1 < end; ++first) {
      // The draw runs from 0 to sum inclusive, so some running total reaches it. Weights 0, 10 and
      // 30 give sum 40: a draw of 0 takes the first, 1 to 10 the second, 11 to 40 the third.
      const uint32_t draw = sip_Random() % (sum + 1);
      uint32_t running = 0;
      size_t pick = first;
      for (size_t i = first; i < end; ++i) {
        running += r[i].weight;
        if (running >= draw) {
          pick = i;
          break;
        }
      }
      sum -= r[pick].weight;
      // Moves the pick to the front and shifts the ones it passes by one place, which keeps their
      // weight order for the next draw.
      std::rotate(r.begin() + ptrdiff_t(first), r.begin() + ptrdiff_t(pick), r.begin() + ptrdiff_t(pick) + 1);
    }
    group = end;
  }
}

bool sip_DnsStart() {
  if (g_dns.started) return true;
  sip_UdpSocketInit(&g_dns.socket);
  // Any address and a port of the system's choosing: the address's init
  // leaves the port as it was.
  sip_Address any;
  sip_AddressInit(&any);
  any.port = 0;
  any.length = 4;
  if (!sip_UdpSocketOpen(&g_dns.socket, &any)) return false;
  g_dns.socket.receiveCallback = Receive;
  g_dns.started = true;
  g_dns.sent = 0;
  return true;
}

void sip_DnsStop() {
  if (!g_dns.started) return;
  for (auto& server : g_dns.servers) {
    sip_TimerStop(&server->timer);
    // A query queued at several servers is deleted at the last of them: with two, owed goes 2, 1,
    // 0. No callback runs.
    for (Query* query : server->pending) {
      if (--query->owed == 0) delete query;
    }
  }
  g_dns.servers.clear();
  sip_UdpSocketClose(&g_dns.socket);
  g_dns.started = false;
}

void sip_DnsAddServer(const sip_Address* address) {
  if (FindServer(*address)) return;
  auto server = std::make_unique<Server>();
  server->address = *address;
  sip_TimerInit(&server->timer);
  sip_TimerSetup(&server->timer, Retry, server.get());
  g_dns.servers.push_back(std::move(server));
}

// The name is copied, so the caller's text need not outlive the call. Each server that takes the
// query holds one claim on it, and sends it at once only if its queue was empty.
void sip_DnsQuery(sip_String name, uint16_t type, sip_DnsCallback callback, void* user) {
  auto* query = new Query;
  query->callback = callback;
  query->user = user;
  query->type = type;
  if (name.length > 0 && name.data[name.length - 1] == '.') --name.length;
  query->name.assign(name.data ? name.data : "", name.length);
  const bool built = name.length <= kDnsMaxNameLength && name.length > 0 && BuildPacket(query);
  if (built) {
    const uint32_t now = sip_GetTickCount();
    for (auto& s : g_dns.servers) {
      Server* server = s.get();
      if (!TakesQuery(server, now)) continue;
      server->pending.push_back(query);
      ++query->owed;
      if (server->pending.size() == 1) StartOutstanding(server);
    }
  }
  if (query->owed == 0) {
    if (!built) query->packetLength = 12;  // the header alone: no question to echo
    Settle(query);
  }
}

uint32_t sip_DnsServerState(const sip_Address* address) {
  Server* server = FindServer(*address);
  return server ? server->state : kDnsServerUnused;
}

uint64_t sip_DnsSentCount() { return g_dns.sent; }

void sip_DnsSetTap(sip_DnsTap tap) { g_tap = tap; }

namespace {

// One resolution of a SIP next hop, advanced by every answer.
struct Resolution {
  std::string host;
  uint32_t port = 0;
  bool numeric = false;
  sip_Target result;
  std::vector<sip_DnsSrv> targets;
  std::vector<std::vector<sip_Address>> targetAddresses;
  size_t current = 0;
  sip_ResolveCallback callback = nullptr;
  void* user = nullptr;
};

// Ends every path of a resolution: the callback runs once, even for a result without addresses,
// and r is gone afterwards, so no caller may touch it again.
void Finish(Resolution* r) {
  r->callback(&r->result, r->user);
  delete r;
}

sip_Address AddressWithPort(const uint8_t a[4], uint32_t port) {
  sip_Address address;
  sip_AddressInit(&address);
  address.length = 4;
  address.port = uint16_t(port);
  std::memcpy(address.address, a, 4);
  return address;
}

// Adds nothing for a failed query. Record names are not compared, so addresses given under an
// alias of the name count too.
void AddAnswers(const uint8_t* response, size_t length, uint32_t port, std::vector<sip_Address>* out) {
  sip_DnsMessage message;
  if (length < 12 || (response[3] & 0x0F) != 0 || !sip_DnsParse(response, length, &message)) return;
  for (const sip_DnsRecord& record : message.answers) {
    uint8_t a[4];
    if (sip_DnsRecordAddress(response, record, a)) out->push_back(AddressWithPort(a, port));
  }
}

void QueryNextTarget(Resolution* r);

void TargetAnswered(const uint8_t* response, size_t length, void* user) {
  auto* r = static_cast<Resolution*>(user);
  // current still names the target that was asked, so its own SRV port goes with the addresses.
  // Without any, the entry stays empty and the target adds nothing to the result.
  AddAnswers(response, length, r->targets[r->current].port, &r->targetAddresses[r->current]);
  ++r->current;
  QueryNextTarget(r);
}

// Queries the next target whose address the SRV answer did not carry; with
// none left, the result takes every target's addresses in target order.
void QueryNextTarget(Resolution* r) {
  for (; r->current < r->targets.size(); ++r->current) {
    if (!r->targetAddresses[r->current].empty()) continue;
    const std::string& name = r->targets[r->current].target;
    // The callback may run inside this call and may even finish and delete r, so nothing of r is
    // used after it. The name may refer into r because sip_DnsQuery copies the text before any
    // callback.
    sip_DnsQuery(sip_StringSet(name.data(), name.size()), kDnsTypeA, TargetAnswered, r);
    return;
  }
  for (auto& addresses : r->targetAddresses) {
    r->result.addresses.insert(r->result.addresses.end(), addresses.begin(), addresses.end());
  }
  Finish(r);
}

void HostAnswered(const uint8_t* response, size_t length, void* user) {
  auto* r = static_cast<Resolution*>(user);
  AddAnswers(response, length, r->port, &r->result.addresses);
  Finish(r);
}

void ResolveByAddress(Resolution* r) {
  if (r->port == 0) r->port = 5060;
  if (r->numeric) {
    sip_Address address;
    sip_AddressInit(&address);
    if (sip_IpParse(&address, r->host.data(), r->host.size())) {
      address.port = uint16_t(r->port);
      r->result.addresses.push_back(address);
    }
    Finish(r);
    return;
  }
  sip_DnsQuery(sip_StringSet(r->host.data(), r->host.size()), kDnsTypeA, HostAnswered, r);
}

void SrvAnswered(const uint8_t* response, size_t length, void* user) {
  auto* r = static_cast<Resolution*>(user);
  sip_DnsMessage message;
  if (length >= 12 && (response[3] & 0x0F) == 0 && sip_DnsParse(response, length, &message)) {
    for (const sip_DnsRecord& record : message.answers) {
      sip_DnsSrv srv;
      if (sip_DnsRecordSrv(response, length, record, &srv)) r->targets.push_back(std::move(srv));
    }
  }
  if (r->targets.empty()) {
    ResolveByAddress(r);
    return;
  }
  // Targets exist only if the parse succeeded, so message.additional is filled here. The order is
  // settled before targetAddresses is built, because the two are matched by index.
  sip_DnsOrderSrv(&r->targets);
  r->targetAddresses.resize(r->targets.size());
  for (size_t i = 0; i < r->targets.size(); ++i) {
    for (const sip_DnsRecord& record : message.additional) {
      uint8_t a[4];
      // An address that came along with the SRV answer saves a query: a target matched here is
      // skipped by QueryNextTarget.
      if (SameName(record.name, r->targets[i].target) && sip_DnsRecordAddress(response, record, a)) {
        r->targetAddresses[i].push_back(AddressWithPort(a, r->targets[i].port));
      }
    }
  }
  r->current = 0;
  QueryNextTarget(r);
}

}  // namespace

void sip_DnsResolveHost(sip_String host, uint32_t port, sip_String transport, bool numericHost,
                        sip_ResolveCallback callback, void* user) {
  auto* r = new Resolution;
  r->host.assign(host.data ? host.data : "", host.length);
  r->port = port;
  r->numeric = numericHost;
  r->callback = callback;
  r->user = user;
  for (size_t i = 0; i < transport.length; ++i) r->result.transport.push_back(char(transport.data[i] & ~0x20));
  if (!r->result.transport.empty() || numericHost || port != 0) {
    if (r->result.transport.empty()) r->result.transport = "UDP";
    ResolveByAddress(r);
    return;
  }
  r->result.transport = "UDP";
  // The prefix adds 10 characters, so a host of 230 without a final dot makes 240, over the 238
  // limit: that query fails at once, and SrvAnswered then asks for the host's A records instead.
  const std::string name = "_sip._udp." + r->host;
  sip_DnsQuery(sip_StringSet(name.data(), name.size()), kDnsTypeSrv, SrvAnswered, r);
}

void sip_DnsResolve(const sip_Uri* uri, sip_ResolveCallback callback, void* user) {
  // Ports are later cut to 16 bits, where 70000 would turn into 4464, so such a port ends here.
  if (uri->port > 0xFFFF) {
    sip_Target none;
    none.transport = "UDP";
    callback(&none, user);
    return;
  }
  sip_DnsResolveHost(uri->host, uri->port, uri->transport, uri->hostIsNumeric != 0, callback, user);
}

}  // namespace morvane
