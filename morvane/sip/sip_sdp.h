// The offer and answer of a session's audio: the SDP a session writes into
// an INVITE or its 2xx, and the reading of the SDP it receives, which picks
// the voice codec and the telephone-event format in the local order of
// preference and learns where the remote audio goes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_Message;

// Formats gathered from the audio sections of one SDP at most.
constexpr size_t kSipSdpMaxFormats = 32;
// The longest SDP text a session writes (15 codecs with their attributes).
constexpr size_t kSipSdpBuildSize = 2048;

// The direction a session answers a remote direction with: inactive stays
// inactive, sendonly is answered recvonly, recvonly sendonly.
uint32_t sip_SdpAnswerDirection(uint32_t remoteDirection);

// Opens the RTP sockets when they are not open and puts the SDP of the
// given direction into the message as its body, with the user agent's
// codec list in a request (offer) and the session's negotiated list in a
// response (answer). False when no RTP socket could be had or the text did
// not fit (the message is then left without body).
bool sip_SessionBuildSDP(sip_Session* session, sip_Message* message, uint32_t direction);

// Reads a received SDP into the session: true when a voice codec was
// chosen (the RTP encoder is then set up for it); false leaves the session
// without codec, its remote direction inactive.
bool sip_SessionProcessSDP(sip_Session* session, sip_String body);

}  // namespace morvane
