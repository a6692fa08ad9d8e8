// ctest-labels: sipua sip voip
// A session's reading of received SDP on arbitrary bodies: whatever it is
// given, the texts it keeps lie in its 128-byte store, the payload types
// it sends and recognises fit RTP's seven bits, a chosen codec has a row,
// the negotiated list is ended, and a refused body leaves no codec behind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_sdp.h"
#include "morvane/sip/sip_session.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool InStore(const morvane::sip_Session& s, morvane::sip_String text) {
  if (text.length == 0) return true;
  return text.data >= s.textStore && text.data + text.length <= s.textStore + s.textStoreUsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  static const bool started = sip_LibraryStart();
  Check(started);
  static sip_UserAgent* ua = [] {
    static sip_UserAgent agent;
    sip_UserAgentInit(&agent);
    return &agent;
  }();
  sip_Session session;
  sip_SessionInitMedia(&session, ua);
  // An exact-size copy, so that a read beyond the body shows up under the
  // sanitizers.
  std::vector<char> body(data, data + size);
  const bool taken = sip_SessionProcessSDP(&session, sip_StringSet(body.data(), body.size()));
  Check(session.textStoreUsed <= kSipSessionTextStore);
  Check(InStore(session, session.voiceFmtp) && InStore(session, session.eventFmtp) &&
        InStore(session, session.silenceSupp));
  Check(session.remoteDirection <= kSipSendRecv);
  Check(session.rtp.voiceFmtpLength <= sizeof session.rtp.voiceFmtp);
  Check(session.rtp.eventPayloadType >= -1 && session.rtp.eventPayloadType <= 127);
  Check(session.rtp.remoteVoicePayloadType >= -1 && session.rtp.remoteVoicePayloadType <= 127);
  bool ended = false;
  for (uint8_t pt : session.codecList) ended = ended || pt == kSipCodecListEnd;
  Check(ended);
  if (taken) {
    Check(session.rtp.voiceRow != nullptr && session.rtp.voiceRow->voice);
    Check(session.rtp.remoteVoicePayloadType >= 0);
  } else {
    Check(session.rtp.voiceRow == nullptr && session.rtp.remoteVoicePayloadType == -1);
    Check(session.remoteDirection == kSipInactive);
  }
  sip_SessionCloseMedia(&session);
  return 0;
}
