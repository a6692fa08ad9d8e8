#include "morvane/sip/sip_session.h"

#include <cstring>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_random.h"

namespace morvane {

void sip_SessionInitMedia(sip_Session* s, sip_UserAgent* ua) {
  s->state = 0;
  s->userAgent = ua;
  s->localCSeq = 1;
  s->remoteDirection = kSipSendRecv;
  s->lastMediaTime = sip_GetTickCount();
  s->sdpSessionId = s->sdpVersion = sip_Random();
  rtp_SessionInit(&s->rtp);
  s->voiceFmtp = s->eventFmtp = s->silenceSupp = sip_StringEmpty();
  s->textStoreUsed = 0;
  std::memcpy(s->codecList, ua->codecList, sizeof s->codecList);
}

void sip_SessionCloseMedia(sip_Session* s) { rtp_Close(&s->rtp); }

}  // namespace morvane
