// ctest-labels: sipxfer sip voip
// A received REFER from the parsed message to the INVITE it asks a call to
// place, without network: whatever the text, the INVITE is made only for a
// sip or sips target with a host, carries at most one Replaces and, of the
// REFER's headers, only a copy of its Referred-By; no text of it holds CR,
// LF or NUL; and a refusal comes with its status.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/sip/sip_uri.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckClean(sip_String text) {
  for (size_t i = 0; i < text.length; ++i) Check(text.data[i] != '\r' && text.data[i] != '\n' && text.data[i] != 0);
}

void CheckInvite(const sip_Message* invite) {
  Check(invite->to && invite->from && sip_UriUsableAsTarget(&invite->requestUri));
  Check(invite->from->tag.length == 0 && invite->to->tag.length == 0);
  size_t replaces = 0;
  for (const sip_Ring* p = invite->replaces.next; p != &invite->replaces; p = p->next) {
    const auto* r = reinterpret_cast<const sip_Replaces*>(p);
    Check(r->callId.length && r->toTag.length && r->fromTag.length);
    CheckClean(r->callId);
    CheckClean(r->toTag);
    CheckClean(r->fromTag);
    ++replaces;
  }
  Check(replaces <= 1);
  size_t others = 0;
  for (const sip_Ring* p = invite->others.ring.next; p != &invite->others.ring; p = p->next) {
    const auto* h = reinterpret_cast<const sip_Header*>(p);
    Check(sip_StringCompare(h->name, "Referred-By", 11) == 0);
    CheckClean(h->value);
    ++others;
  }
  Check(others <= 1);
  // It can be written out.
  std::vector<char> text(kSipSendBufferSize * 4);
  sip_MessageBuild(invite, text.data(), text.size(), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = sip_LibraryStart();
  Check(started);
  sip_UserAgent ua;
  sip_UserAgentInit(&ua);
  ua.userName = sip_StringSet("line", 4);
  sip_UserAgentSetOwnAddress(&ua, sip_StringSet("127.0.0.1", 9), 5060, sip_StringSet("UDP", 3));
  sip_Session* session = sip_SessionCreate(&ua, nullptr);
  Check(session != nullptr);
  session->localParty = sip_NameAddrCreate(&session->pool, sip_HeaderRow(kRowFrom));
  Check(session->localParty != nullptr);
  session->localParty->address.scheme = sip_StringSet("sip", 3);
  session->localParty->address.user = sip_StringSet("line", 4);
  session->localParty->address.host = sip_StringSet("127.0.0.1", 9);
  session->localParty->tag = sip_StringSet("l1", 2);

  sip_Message* refer = sip_MessageCreate(&ua);
  Check(refer != nullptr);
  sip_ObjectAddRef(&refer->object);
  // An exact-size copy, so that a read beyond the text shows up under the
  // sanitizers.
  std::vector<char> copy(data, data + size);
  if (sip_MessageParse(refer, copy.data(), copy.size(), true) == kSipParseOk) {
    int32_t refusal = -1;
    sip_Message* invite = sip_SessionReferInvite(session, refer, &refusal);
    if (invite) {
      Check(refusal == 0);
      CheckInvite(invite);
      sip_ObjectRelease(&invite->object);
    } else {
      Check(refusal == 400 || refusal == 500);
    }
  }
  sip_ObjectRelease(&refer->object);

  sip_LockAcquire(session->lock);
  sip_SessionDestroy(session);
  sip_LockRelease(session->lock);
  sip_UserAgentDestroy(&ua);
  return 0;
}
