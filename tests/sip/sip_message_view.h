// The decoded fields of a sip_Message as one readable text, so that two
// parses (a received text and what the stack wrote from it) can be compared
// field by field, and a test can name the field that differs.
#pragma once
#include <cstring>
#include <string>

#include "morvane/sip/sip_message.h"

namespace morvane::sip_test {

inline std::string Str(sip_String s) { return s.length ? std::string(s.data, s.length) : std::string(); }
inline sip_String S(const char* text) { return {text, std::strlen(text)}; }

inline std::string UriText(const sip_Uri& uri) {
  char out[4096];
  char* end = sip_UriFormat(&uri, out, out + sizeof out);
  return end ? std::string(out, size_t(end - out)) : "<none>";
}

inline std::string RecordLine(const sip_HeaderBase* record) {
  char out[8192];
  char* end = record->format(record, out, out + sizeof out, false);
  return end ? std::string(out, size_t(end - out)) : "<none>\r\n";
}

inline std::string RingLines(const sip_Ring* ring) {
  std::string all;
  for (const sip_Ring* p = ring->next; p != ring; p = p->next)
    all += RecordLine(reinterpret_cast<const sip_HeaderBase*>(p));
  return all;
}

// Each field on its own line, named.
inline std::string Decoded(const sip_Message* m) {
  std::string v;
  if (m->kind == kSipRequest) {
    v += "method: " + Str(m->start.method.name) + " #" + std::to_string(m->start.method.index) + "\n";
    v += "uri: " + UriText(m->requestUri) + "\n";
  } else {
    v += "status: " + std::to_string(m->start.statusCode) + " " + Str(m->start.reason) + "\n";
  }
  v += "via:\n" + RingLines(&m->via);
  v += "from: " + (m->from ? RecordLine(&m->from->base) : "none\n");
  v += "to: " + (m->to ? RecordLine(&m->to->base) : "none\n");
  v += "contact:\n" + RingLines(&m->contact);
  v += "star: " + std::to_string(m->starContact) + "\n";
  v += "call-id: " + Str(m->callId) + "\n";
  v += "content-type: " + Str(m->contentType) + "\n";
  v += "cseq: " + RecordLine(&m->cseq.base);
  v += "replaces:\n" + RingLines(&m->replaces);
  v += "credentials: " + (m->credentials ? RecordLine(&m->credentials->base) : "none\n");
  v += "record-route:\n" + RingLines(&m->recordRoute);
  v += "route:\n" + RingLines(&m->route);
  v += "others:\n" + RingLines(&m->others.ring);
  v += "body: " + Str(m->body) + "\n";
  return v;
}

}  // namespace morvane::sip_test
