// RTP and RTCP of one SIP session: a pair of UDP sockets on neighbouring
// ports from the line's RTP port range, the sender that packs encoded
// frames, the receiver that checks packets after RFC 3550 and keeps them in
// a jitter buffer ordered by sequence number, the playout that decodes due
// frames (or conceals missing ones) into 16-bit samples at 8 kHz and plays
// telephone events (RFC 4733) as DTMF tone pairs, and a sender report every
// 10 seconds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_UserAgent;

// The largest payload a frame keeps: 40 ms of G.711 (maxptime 40).
constexpr size_t kRtpFramePayload = 320;
constexpr size_t kRtpHeader = 12;
// Frames queued at most (2.56 s of 20-ms packets); more are dropped.
constexpr size_t kRtpMaxFrames = 128;
constexpr size_t kRtpSamples = 320;
constexpr uint32_t kRtpPlayoutDelay = 640;  // 80 ms of timestamps
constexpr uint32_t kRtcpFirstMs = 1000;
constexpr uint32_t kRtcpIntervalMs = 10000;
constexpr uint8_t kRtpReadySockets = 1;
constexpr uint8_t kRtpReadyEncoder = 2;

struct rtp_Frame {
  sip_Ring ring;
  uint16_t sequence;
  uint8_t payloadType;
  uint32_t timestamp;
  uint16_t length;
  uint8_t payload[kRtpFramePayload];
};

// What the receiver dropped, by reason (diagnostics and tests).
struct rtp_Drops {
  uint32_t invalid;    // too short, wrong version, extension, CSRC, bad padding, too long
  uint32_t foreign;    // another source address or SSRC
  uint32_t sequence;   // refused by the sequence check
  uint32_t tooOld;
  uint32_t duplicate;
  uint32_t restarts;
  uint32_t full;       // jitter buffer full
  uint32_t rtcpInvalid;
};

struct rtp_Session {
  sip_UdpSocket rtp;
  sip_UdpSocket rtcp;
  sip_Address local;
  sip_Lock lock;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t remoteSsrc;
  uint32_t packetCount;
  uint32_t octetCount;
  bool remoteSsrcKnown;
  bool senderReportReceived;
  bool open;
  // RFC 3550 appendix A.1
  uint16_t probation;
  uint16_t baseSequence;
  uint16_t highestSequence;
  uint32_t badSequence;
  uint32_t cycles;
  uint32_t received;
  uint32_t expectedPrior;
  uint32_t receivedPrior;
  uint32_t jitter;
  bool hasTransit;
  uint32_t transit;
  uint32_t lsr;
  uint32_t lsrArrival;
  uint32_t lastSentTimestamp;
  // telephone events
  int16_t event;
  uint8_t eventVolume;
  uint32_t eventAmplitude;
  uint16_t phase[2];
  uint16_t increment[2];
  bool eventPlaying;
  uint32_t eventStart;
  // playout
  bool playout;
  uint16_t playoutSequence;
  uint32_t playoutTimestamp;
  sip_Ring frames;
  sip_Ring freeFrames;
  size_t frameCount;
  sip_Pool pool;
  sip_Timer rtcpTimer;
  uint8_t ready;
  CodecDecoder decoder;
  size_t decodedRead;
  size_t decodedCount;
  int16_t decoded[kRtpSamples];
  CodecEncoder encoder;
  size_t encoderWaiting;
  int16_t encoderBuffer[kRtpSamples];
  sip_Address remoteRtp;
  sip_Address remoteRtcp;
  // negotiated (SDP)
  const CodecRow* voiceRow;
  char voiceFmtp[64];
  size_t voiceFmtpLength;
  const CodecRow* eventRow;
  int16_t remoteVoicePayloadType;  // sent in every packet
  int16_t eventPayloadType;        // received telephone events
  uint32_t ptime;
  uint32_t maxptime;
  rtp_Drops drops;
};

void rtp_SessionInit(rtp_Session* session);
// True when the sockets are open (or were already); resets the receive side.
bool rtp_Open(rtp_Session* session, sip_UserAgent* userAgent);
void rtp_SetupCodec(rtp_Session* session, sip_UserAgent* userAgent);
void rtp_Close(rtp_Session* session);
void rtp_SendAudio(rtp_Session* session, const int16_t* samples, size_t count);
void rtp_ReceiveAudio(rtp_Session* session, int16_t* buffer, size_t count);

// Socket callbacks and the RTCP timer.
void rtp_OnPacket(sip_UdpSocket* record);
void rtp_OnRtcp(sip_UdpSocket* record);
void rtp_SendRtcp(sip_Timer* timer, void* user);
// One datagram each, as the callbacks read it (also the fuzz entries).
void rtp_TakePacket(rtp_Session* session, const sip_Address* from, const uint8_t* data, size_t length);
void rtp_TakeRtcp(rtp_Session* session, const sip_Address* from, const uint8_t* data, size_t length);
// RFC 3550 appendix A.1; true when the packet is valid.
bool rtp_UpdateSeq(rtp_Session* session, uint16_t sequence);
// The sender report as sent now; its length.
size_t rtp_BuildSenderReport(rtp_Session* session, uint8_t out[52]);
// Middle 32 bits of the current NTP time.
uint32_t rtp_NtpMiddle();

// Sees every RTP and RTCP datagram a session sends or reads, with the
// local and the peer's address (diagnostics: a capture of a call's media).
// Null (the default) sees nothing.
using rtp_Tap = void (*)(bool sent, bool rtcp, const sip_Address* local, const sip_Address* peer, const uint8_t* data,
                         size_t length);
void rtp_SetTap(rtp_Tap tap);

}  // namespace morvane
