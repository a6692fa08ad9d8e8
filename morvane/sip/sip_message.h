// A SIP request or response: the headers the stack acts on decoded into
// records, every other header kept as name and raw value, the body, and the
// text it came from or is written to. Everything a message refers to lives
// in its pool or in its text and dies with it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_header.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_uri.h"

namespace morvane {

struct sip_UserAgent;

enum sip_MessageKind : uint32_t { kSipRequest = 0, kSipResponse = 1 };

// sip_MessageParse results.
enum : int {
  kSipParseOk = 0,
  kSipParseShortDatagram = 3,  // shorter than its Content-Length says
  kSipParseRequestLineOnly = 5,
  kSipParseNotSip = 6,
};

constexpr uint32_t kSipNoContentLength = 0xFFFFFFFFu;
constexpr size_t kSipSendBufferSize = 1800;

struct sip_StartLine {
  sip_Method method;  // a request's method; for a response its index is the status code
  int32_t statusCode;
  sip_String reason;  // a response's reason phrase
};

struct sip_Message {
  sip_Object object;
  uint32_t kind;
  sip_StartLine start;
  sip_Uri requestUri;
  sip_Ring via;
  sip_NameAddr* from;
  sip_NameAddr* to;
  sip_Ring contact;
  sip_Ring replaces;
  sip_Credentials* credentials;
  sip_String callId;
  sip_String contentType;
  sip_CSeq cseq;
  uint32_t receivedContentLength;  // kSipNoContentLength when absent
  bool contentLengthReceived;      // apart from the value: a received 4294967295 is not an absence
  sip_Ring recordRoute;
  sip_Ring route;
  uint8_t starContact;
  sip_HeaderBase others;  // ring head of sip_Header; writes nothing
  sip_String body;
  sip_Ring link;  // free list or live list
  sip_Pool pool;
  sip_UserAgent* userAgent;
  sip_Object* socket;  // counted, released when the message dies
  sip_String text;
  char* textBlock;     // the received text when it was larger than a pool block
  void* targets;
  uint32_t targetFlags;
};

// Module start and stop: the free and live lists and their lock. Stop
// destroys every message still alive.
void sip_MessageModuleStart();
void sip_MessageModuleStop();
size_t sip_MessageLiveCount();
size_t sip_MessageFreeCount();

sip_Message* sip_MessageCreate(sip_UserAgent* userAgent);
void sip_MessageDestroy(sip_Object* object);
sip_Message* sip_MessageCreateResponse(const sip_Message* request, int32_t statusCode);

// Copies the text into the message and decodes it (results above). With
// `datagram` the body is framed by Content-Length; without it the body is
// left to the caller.
int sip_MessageParse(sip_Message* message, const char* text, size_t length, bool datagram);
// Writes the message and a terminating zero; the position of that zero, or
// none when the message does not fit in `size` bytes (it is then not
// sendable; nothing is cut).
char* sip_MessageBuild(const sip_Message* message, char* output, size_t size, bool compact);

sip_Header* sip_MessageSetHeader(sip_Message* message, const sip_HeaderName* row, sip_String value);
sip_Header* sip_MessageAddHeader(sip_Message* message, sip_String name, sip_String value);
sip_Header* sip_MessageAddHeaderCopy(sip_Message* message, sip_String name, sip_String value);
sip_Replaces* sip_MessageAddReplaces(sip_Message* message, sip_String callId, sip_String toTag, sip_String fromTag,
                                     bool earlyOnly);
sip_Header* sip_MessageFindHeaderByRow(const sip_Message* message, const sip_HeaderName* row);
sip_Header* sip_MessageFindHeader(const sip_Message* message, sip_String name);

// Status codes and their reasons.
struct sip_Status {
  int32_t code;
  const char* reason;
};
constexpr int kSipStatusCount = 58;
extern const sip_Status StatusTable[kSipStatusCount];
const sip_Status* sip_StatusFind(int32_t code);
// The code's reason, else its hundred's (499 gives "Bad Request"), else none.
const char* sip_StatusReason(int32_t code);

}  // namespace morvane
