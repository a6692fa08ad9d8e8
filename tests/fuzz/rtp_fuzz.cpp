// ctest-labels: rtp voip
// An RTP session's receiver, RTCP reader and playout on arbitrary
// datagrams. The input is a series of records: a length byte, a flags byte
// (bit 0: RTCP, bit 1: from a foreign port, bits 2-7: samples to play out
// afterwards in steps of 16) and that many bytes of datagram, each copied
// to an exact-size buffer so that a read beyond it shows up under the
// sanitizers. The jitter buffer never holds more than its limit and the
// playout always fills what was asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_rtp.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

morvane::sip_Address Loopback(uint16_t port) {
  morvane::sip_Address a{};
  a.port = port;
  a.length = 4;
  a.address[0] = 127;
  a.address[3] = 1;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = morvane::sip_LibraryStart();
  Check(started);
  morvane::rtp_Session session;
  morvane::rtp_SessionInit(&session);
  session.remoteRtp = Loopback(40000);
  session.remoteRtcp = Loopback(40001);
  morvane::sip_Address foreign = Loopback(40002);
  size_t at = 0;
  while (size - at >= 2) {
    size_t length = data[at];
    uint8_t flags = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> datagram(data + at, data + at + length);
    at += length;
    bool rtcp = (flags & 1) != 0;
    const morvane::sip_Address* from =
        (flags & 2) != 0 ? &foreign : rtcp ? &session.remoteRtcp : &session.remoteRtp;
    if (rtcp) {
      morvane::rtp_TakeRtcp(&session, from, datagram.data(), datagram.size());
    } else {
      morvane::rtp_TakePacket(&session, from, datagram.data(), datagram.size());
    }
    Check(session.frameCount <= morvane::kRtpMaxFrames);
    size_t play = size_t(flags >> 2) * 16;
    std::vector<int16_t> out(play + 1, int16_t(0x5A5A));
    morvane::rtp_ReceiveAudio(&session, out.data(), play);
    Check(out[play] == int16_t(0x5A5A));
  }
  uint8_t report[52];
  size_t n = morvane::rtp_BuildSenderReport(&session, report);
  Check(n == 28 || n == 52);
  morvane::rtp_Close(&session);
  return 0;
}
