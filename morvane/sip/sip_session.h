// sip_Session: one call of the SIP library as the call layer sees it, the
// INVITE dialog with its media. This first round holds what the offer and
// answer need: the directions, the SDP id and version, the RTP session with
// the negotiated media, the codec list and the store of the texts copied
// from a received SDP.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_rtp.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

// SDP directions, also the answer table's index.
enum sip_Direction : uint32_t {
  kSipInactive = 0,
  kSipSendOnly = 1,
  kSipRecvOnly = 2,
  kSipSendRecv = 3,
};

// Room for the voice fmtp, the telephone-event fmtp and the silence
// suppression text of one received SDP together.
constexpr size_t kSipSessionTextStore = 128;

struct sip_Session {
  uint32_t state;
  int32_t localCSeq;
  uint32_t remoteDirection;
  uint32_t lastMediaTime;
  uint32_t sdpSessionId;
  uint32_t sdpVersion;
  sip_UserAgent* userAgent;
  rtp_Session rtp;
  // The texts of the last SDP taken, in the text store; empty when absent
  // or when they did not fit.
  sip_String voiceFmtp;
  sip_String eventFmtp;
  sip_String silenceSupp;
  size_t textStoreUsed;
  char textStore[kSipSessionTextStore];
  // At creation the user agent's list; after an SDP the payload types both
  // sides offer, in the local order, ended by 0xFF.
  uint8_t codecList[kSipCodecListSize];
};

// Sets up the session's media side for a user agent: RTP session closed,
// SDP id and version from sip_Random, codec list from the user agent.
void sip_SessionInitMedia(sip_Session* session, sip_UserAgent* userAgent);
// Closes the RTP sockets and releases the codecs.
void sip_SessionCloseMedia(sip_Session* session);

}  // namespace morvane
