// ctest-labels: rtp voip
// RTP and RTCP of a session: the receiver's checks and jitter buffer fed
// packet by packet, the playout with its 80-ms start, concealment and
// telephone events (heard by spandsp's DTMF detector), two sessions talking
// over 127.0.0.1 on the settable clock, and tshark reading what was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "morvane/sip/sip_rtp.h"
#include "morvane/sip/sip_ua.h"
#include "tests/sip/socket_env.h"
#include "tests/support/runtime_env.h"
#include "tests/support/tshark_ports.h"
#include "tests/support/udp_pcap.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::RawSendTo;
using sip_test::RawSocket;
using sip_test::RunUntil;
using sip_test::SipTest;
using sip_test::SocketTest;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kSsrc = 0x11223344;

std::vector<int16_t> Tone(size_t count, size_t phase0 = 0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = int16_t(std::lround(7180 * std::sin(2 * kPi * 1000.0 * double(i + phase0) / 8000.0)));
  return out;
}

std::vector<uint8_t> Ulaw(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  for (int16_t s : pcm) out.push_back(linear_to_ulaw(s));
  return out;
}

std::vector<uint8_t> Packet(uint16_t seq, uint32_t ts, uint8_t pt, const std::vector<uint8_t>& payload,
                            uint32_t ssrc = kSsrc) {
  std::vector<uint8_t> p = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                            uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8), uint8_t(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::vector<uint8_t> Event(uint8_t event, uint8_t volumeByte, uint16_t duration) {
  return {event, volumeByte, uint8_t(duration >> 8), uint8_t(duration)};
}

double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}

// A session fed directly, packet by packet, from its remote address.
class RtpReceiveTest : public SipTest {
 protected:
  void SetUp() override {
    SipTest::SetUp();
    rtp_SessionInit(&s_);
    s_.remoteRtp = LoopbackAddress(40000);
    s_.remoteRtcp = LoopbackAddress(40001);
  }
  void TearDown() override { rtp_Close(&s_); }

  void Take(const std::vector<uint8_t>& p) { rtp_TakePacket(&s_, &s_.remoteRtp, p.data(), p.size()); }
  // Voice packets seq, seq+1, ... with timestamps 160 apart (the first one
  // only passes the probation).
  void Voice(uint16_t seq, uint32_t ts, int count) {
    for (int i = 0; i < count; ++i)
      Take(Packet(uint16_t(seq + i), ts + uint32_t(i) * 160, 0, Ulaw(Tone(160, size_t(i) * 160))));
  }
  std::vector<int16_t> Play(size_t n) {
    std::vector<int16_t> out(n, int16_t(0x5555));
    rtp_ReceiveAudio(&s_, out.data(), n);
    return out;
  }
  std::vector<uint16_t> Queue() {
    std::vector<uint16_t> seqs;
    for (sip_Ring* r = s_.frames.next; r != &s_.frames; r = r->next)
      seqs.push_back(reinterpret_cast<rtp_Frame*>(r)->sequence);
    return seqs;
  }

  rtp_Session s_;
};

TEST_F(RtpReceiveTest, PlayoutBeginsWhen80msAreQueued) {
  Voice(100, 1000, 5);  // 100 passes the probation; 101-104 are 60 ms apart
  EXPECT_EQ(Queue(), (std::vector<uint16_t>{101, 102, 103, 104}));
  std::vector<int16_t> before = Play(160);
  for (int16_t v : before) ASSERT_EQ(v, 0) << "nothing decoded yet: zeros";
  Take(Packet(105, 1000 + 5 * 160, 0, Ulaw(Tone(160, 5 * 160))));
  std::vector<int16_t> out = Play(160);
  // The first queued frame (101) plays: the tone it carried.
  std::vector<int16_t> expected = Tone(160, 160);
  for (size_t i = 0; i < 160; ++i) ASSERT_NEAR(out[i], expected[i], std::abs(expected[i]) / 16 + 8) << i;
  EXPECT_EQ(Queue(), (std::vector<uint16_t>{102, 103, 104, 105}));
}

TEST_F(RtpReceiveTest, SequenceRules) {
  struct Case {
    const char* what;
    int offset;  // from the playout point 101, after 101-105 queued
    std::vector<uint16_t> queue;
    uint32_t rtp_Drops::*counter;
  } cases[] = {
      {"10 behind the playout point is too old", -10, {101, 102, 103, 104, 105}, &rtp_Drops::tooOld},
      {"a sequence number already queued", 3, {101, 102, 103, 104, 105}, &rtp_Drops::duplicate},
      // 0x20-0x200 ahead: the head frames less than 4 after the playout
      // point go and playout moves to the new head.
      {"300 ahead moves the playout point", 300, {105, 401}, nullptr},
      {"600 ahead restarts the buffer", 600, {701}, &rtp_Drops::restarts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rtp_Close(&s_);
    SetUp();
    Voice(100, 1000, 6);
    ASSERT_EQ(Queue(), (std::vector<uint16_t>{101, 102, 103, 104, 105}));
    uint16_t seq = uint16_t(101 + c.offset);
    Take(Packet(seq, uint32_t(1000 + (101 + c.offset - 100) * 160), 0, Ulaw(Tone(160))));
    EXPECT_EQ(Queue(), c.queue);
    if (c.counter != nullptr) {
      EXPECT_EQ(s_.drops.*c.counter, 1u);
    }
  }
}

TEST_F(RtpReceiveTest, SequenceWrapsWithoutDropAndTheExtendedHighestGrows) {
  Voice(65532, 5000, 8);  // 65532 passes the probation, then 65533..65535, 0..3
  EXPECT_EQ(s_.drops.sequence, 1u);
  EXPECT_EQ(s_.drops.tooOld + s_.drops.restarts + s_.drops.duplicate, 0u);
  EXPECT_EQ(Queue(), (std::vector<uint16_t>{65533, 65534, 65535, 0, 1, 2, 3}));
  uint8_t report[52];
  ASSERT_EQ(rtp_BuildSenderReport(&s_, report), 52u);
  uint32_t extended = uint32_t(report[36]) << 24 | uint32_t(report[37]) << 16 | uint32_t(report[38]) << 8 | report[39];
  EXPECT_EQ(extended, 65536u + 3);
  uint32_t lost = uint32_t(report[33]) << 16 | uint32_t(report[34]) << 8 | report[35];
  EXPECT_EQ(lost, 0u);
}

TEST_F(RtpReceiveTest, TelephoneEventFivePlaysAsDtmfThenVoiceResumes) {
  Voice(10, 0, 6);  // frames 11-15, ts 160-800
  // Event 5 at volume 10 from ts 960 for 100 ms in growing packets, then
  // voice again.
  uint32_t eventTs = 960;
  for (int i = 1; i <= 5; ++i)
    Take(Packet(uint16_t(15 + i), eventTs, 101, Event(5, 10, uint16_t(i * 160))));
  for (int i = 0; i < 8; ++i)
    Take(Packet(uint16_t(21 + i), eventTs + 800 + uint32_t(i) * 160, 0, Ulaw(Tone(160))));
  std::vector<int16_t> out = Play(160 * 20);
  dtmf_rx_state_t* dtmf = dtmf_rx_init(nullptr, nullptr, nullptr);
  dtmf_rx(dtmf, out.data(), int(out.size()));
  char digits[16] = {};
  dtmf_rx_get(dtmf, digits, 15);
  dtmf_rx_free(dtmf);
  EXPECT_STREQ(digits, "5");
  // The event's samples: ts 960..1760 are output 800..1600 (playout began
  // at ts 160). Its peak is one tenth of full scale.
  int peak = 0;
  for (size_t i = 800; i < 1600; ++i) peak = std::max(peak, std::abs(int(out[i])));
  EXPECT_NEAR(peak, 6553, 200);
  // Voice follows it.
  EXPECT_GT(Rms(out.data() + 1700, 800), 3000.0);
}

TEST_F(RtpReceiveTest, LostFramesAreConcealedAfterPlayoutBegan) {
  Voice(10, 0, 8);  // 11-17
  std::vector<int16_t> out = Play(160 * 7);
  std::vector<int16_t> after = Play(160);  // nothing queued: concealment
  EXPECT_GT(Rms(after.data(), 160), 1000.0);
}

TEST_F(RtpReceiveTest, PaddingIsNotPlayed) {
  std::vector<uint8_t> payload = Ulaw(Tone(160));
  for (uint16_t seq = 1; seq <= 2; ++seq) {
    std::vector<uint8_t> p = Packet(seq, seq * 160, 0, payload);
    p[0] |= 0x20;
    p.insert(p.end(), {0, 0, 0, 4});
    Take(p);
  }
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(reinterpret_cast<rtp_Frame*>(s_.frames.next)->length, 160);
}

// Hostile packets: each is dropped for its reason, the queue stays as it
// was, nothing crashes.
TEST_F(RtpReceiveTest, HostilePackets) {
  std::vector<uint8_t> voice = Ulaw(Tone(160));
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    sip_Address from;
    uint32_t rtp_Drops::*counter;
  };
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t value) {
    p[at] = value;
    return p;
  };
  std::vector<uint8_t> padded = Packet(20, 20 * 160, 0, {1, 2, 3});
  padded[0] |= 0x20;
  padded.push_back(9);  // more padding than payload
  std::vector<uint8_t> zeroPad = Packet(20, 20 * 160, 0, {1, 2, 3, 0});
  zeroPad[0] |= 0x20;
  sip_Address remote = LoopbackAddress(40000);
  Case cases[] = {
      {"shorter than 12 bytes", std::vector<uint8_t>(11, 0x80), remote, &rtp_Drops::invalid},
      {"CSRC count set", with(Packet(20, 3200, 0, voice), 0, 0x81), remote, &rtp_Drops::invalid},
      {"extension set", with(Packet(20, 3200, 0, voice), 0, 0x90), remote, &rtp_Drops::invalid},
      {"version 1", with(Packet(20, 3200, 0, voice), 0, 0x40), remote, &rtp_Drops::invalid},
      {"padding longer than the payload", padded, remote, &rtp_Drops::invalid},
      {"padding count 0", zeroPad, remote, &rtp_Drops::invalid},
      {"payload larger than any frame", Packet(20, 3200, 0, std::vector<uint8_t>(321, 0xFF)), remote,
       &rtp_Drops::invalid},
      {"another SSRC", Packet(20, 3200, 0, voice, 0x99), remote, &rtp_Drops::foreign},
      {"another port", Packet(20, 3200, 0, voice), LoopbackAddress(40002), &rtp_Drops::foreign},
      {"another host", Packet(20, 3200, 0, voice), LoopbackAddress(40000, 2), &rtp_Drops::foreign},
      {"a jump of 5,000", Packet(5012, 3200, 0, voice), remote, &rtp_Drops::sequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rtp_Close(&s_);
    SetUp();
    Voice(10, 1600, 3);  // 11, 12 queued
    rtp_TakePacket(&s_, &c.from, c.packet.data(), c.packet.size());
    EXPECT_EQ(Queue(), (std::vector<uint16_t>{11, 12}));
    EXPECT_EQ(s_.drops.*c.counter, c.counter == &rtp_Drops::sequence ? 2u : 1u);
  }
}

TEST_F(RtpReceiveTest, EventsAboveFifteenAndLoudVolumesArePlayedSafely) {
  struct Case {
    uint8_t event;
    uint8_t volumeByte;
    int maxPeak;
  } cases[] = {{16, 10, 0}, {255, 0, 0}, {5, 0xFF, 40}, {5, 0x80, 32767}, {15, 0, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    rtp_Close(&s_);
    SetUp();
    for (int i = 0; i < 7; ++i) Take(Packet(uint16_t(i), uint32_t(i) * 160, 101, Event(c.event, c.volumeByte, 160)));
    std::vector<int16_t> out = Play(160 * 6);
    int peak = 0;
    for (int16_t v : out) peak = std::max(peak, std::abs(int(v)));
    EXPECT_LE(peak, c.maxPeak);
  }
}

TEST_F(RtpReceiveTest, RtcpSenderReportIsTakenOnlyWhenWhole) {
  Voice(10, 0, 3);
  auto sr = [](uint32_t ssrc, uint16_t lengthWords, size_t total) {
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x80;
    p[1] = 200;
    p[2] = uint8_t(lengthWords >> 8);
    p[3] = uint8_t(lengthWords);
    p[4] = uint8_t(ssrc >> 24);
    p[5] = uint8_t(ssrc >> 16);
    p[6] = uint8_t(ssrc >> 8);
    p[7] = uint8_t(ssrc);
    p[10] = 0x12;
    p[11] = 0x34;
    p[12] = 0x56;
    p[13] = 0x78;
    p.resize(total);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    sip_Address from;
    bool taken;
  } cases[] = {
      {"length 0", sr(kSsrc, 0, 4), LoopbackAddress(40001), false},
      {"length beyond the datagram", sr(kSsrc, 12, 28), LoopbackAddress(40001), false},
      {"shorter than its length says", sr(kSsrc, 6, 24), LoopbackAddress(40001), false},
      {"one byte", {0x80}, LoopbackAddress(40001), false},
      {"another source", sr(kSsrc, 6, 28), LoopbackAddress(40005), false},
      {"another SSRC", sr(0x55, 6, 28), LoopbackAddress(40001), false},
      {"whole", sr(kSsrc, 6, 28), LoopbackAddress(40001), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_.senderReportReceived = false;
    rtp_TakeRtcp(&s_, &c.from, c.packet.data(), c.packet.size());
    EXPECT_EQ(s_.senderReportReceived, c.taken);
    if (c.taken) {
      EXPECT_EQ(s_.lsr, 0x12345678u);
    }
  }
}

// ---- Two sessions over loopback ----

class RtpPairTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ua_ = {};
    sip_LockCreate(&ua_.lock);
    ua_.localAddress = LoopbackAddress(0);
    // Below 33434: tshark takes UDP to 33434-33534 for a traceroute and
    // notes each such packet, which the capture checks would read as a fault.
    ua_.rtpPortLow = ua_.rtpPortNext = 20000 + uint32_t(getpid() % 3000) * 4;
    ua_.rtpPortHigh = ua_.rtpPortLow + 200;
    rtp_SessionInit(&a_);
    rtp_SessionInit(&b_);
  }
  void TearDown() override {
    rtp_Close(&a_);
    rtp_Close(&b_);
    sip_LockDestroy(&ua_.lock);
    SocketTest::TearDown();
  }
  void Connect(rtp_Session* s, const sip_Address& rtp, const sip_Address& rtcp, uint32_t pt) {
    s->remoteRtp = rtp;
    s->remoteRtcp = rtcp;
    s->voiceRow = CodecFind(pt);
    s->remoteVoicePayloadType = int16_t(pt);
    rtp_SetupCodec(s, &ua_);
  }
  static sip_Address Rtcp(const rtp_Session& s) {
    sip_Address a = s.local;
    ++a.port;
    return a;
  }

  sip_UserAgent ua_;
  rtp_Session a_;
  rtp_Session b_;
};

TEST_F(RtpPairTest, PortPairsComeFromTheRangeAndAForeignPortIsIgnored) {
  ASSERT_TRUE(rtp_Open(&a_, &ua_));
  ASSERT_TRUE(rtp_Open(&b_, &ua_));
  // Pairs are even and taken in order from the range; a pair that another
  // process of the machine holds (tests run in parallel, and the kernel's
  // ephemeral ports overlap the range) is passed over.
  EXPECT_EQ(a_.local.port % 2, 0);
  EXPECT_EQ(b_.local.port % 2, 0);
  EXPECT_GE(a_.local.port, ua_.rtpPortLow);
  EXPECT_GT(b_.local.port, a_.local.port);
  EXPECT_LT(b_.local.port, ua_.rtpPortHigh);
  Connect(&a_, b_.local, Rtcp(b_), 0);
  Connect(&b_, a_.local, Rtcp(a_), 0);
  // A tone from A plays at B after its 80 ms, 20 ms at a time.
  std::vector<int16_t> tone = Tone(160 * 50);
  std::vector<int16_t> out(160 * 50);
  for (size_t at = 0; at < tone.size(); at += 160) {
    rtp_SendAudio(&a_, tone.data() + at, 160);
    ASSERT_TRUE(RunUntil([&] { return b_.received + b_.drops.sequence == a_.packetCount; }));
    rtp_ReceiveAudio(&b_, out.data() + at, 160);
  }
  EXPECT_EQ(b_.drops.tooOld + b_.drops.duplicate + b_.drops.restarts + b_.drops.foreign, 0u);
  EXPECT_GT(Rms(out.data() + 160 * 10, 160 * 40), 4500.0);
  // The same packets from another port are not taken.
  uint16_t port = 0;
  int raw = RawSocket(SOCK_DGRAM, &port);
  size_t queued = b_.frameCount;
  std::vector<uint8_t> p = Packet(uint16_t(a_.sequence), a_.timestamp, 0, Ulaw(Tone(160)), a_.ssrc);
  RawSendTo(raw, b_.local, p.data(), p.size());
  ASSERT_TRUE(RunUntil([&] { return b_.drops.foreign == 1; }));
  EXPECT_EQ(b_.frameCount, queued);
  ::close(raw);
}

TEST_F(RtpPairTest, SenderReportsGoBothWaysOnTheTimer) {
  ASSERT_TRUE(rtp_Open(&a_, &ua_));
  ASSERT_TRUE(rtp_Open(&b_, &ua_));
  Connect(&a_, b_.local, Rtcp(b_), 18);
  Connect(&b_, a_.local, Rtcp(a_), 18);
  std::vector<int16_t> tone = Tone(160 * 10);
  for (size_t at = 0; at < tone.size(); at += 160) {
    rtp_SendAudio(&a_, tone.data() + at, 160);
    rtp_SendAudio(&b_, tone.data() + at, 160);
  }
  ASSERT_TRUE(RunUntil([&] { return a_.remoteSsrcKnown && b_.remoteSsrcKnown && b_.received == 9; }));
  // The first report goes 1 s after the codec was set up, then every 10 s
  // (a timer runs once its deadline lies 1 ms in the past).
  AdvanceClockAndRun(999);
  EXPECT_FALSE(b_.senderReportReceived);
  AdvanceClockAndRun(2);
  ASSERT_TRUE(RunUntil([&] { return a_.senderReportReceived && b_.senderReportReceived; }));
  EXPECT_NE(b_.lsr, 0u);
  uint32_t lsr = b_.lsr;
  AdvanceClockAndRun(9998);
  EXPECT_EQ(b_.lsr, lsr);
  AdvanceClockAndRun(3);
  ASSERT_TRUE(RunUntil([&] { return b_.lsr != lsr; }));
  // B's report block: A's SSRC, nothing lost, DLSR counts from A's report.
  uint8_t report[52];
  AdvanceClockAndRun(500);
  ASSERT_EQ(rtp_BuildSenderReport(&b_, report), 52u);
  auto be32 = [&](size_t at) {
    return uint32_t(report[at]) << 24 | uint32_t(report[at + 1]) << 16 | uint32_t(report[at + 2]) << 8 | report[at + 3];
  };
  EXPECT_EQ(be32(28), a_.ssrc);
  EXPECT_EQ(be32(32), 0u);
  EXPECT_EQ(be32(44), b_.lsr);
  // 500 ms in units of 1/65,536 s.
  EXPECT_NEAR(double(be32(48)), 32768.0, 700.0);
}

TEST_F(RtpPairTest, A40msG711DatagramPlaysWhole) {
  ASSERT_TRUE(rtp_Open(&b_, &ua_));
  uint16_t port = 0;
  int raw = RawSocket(SOCK_DGRAM, &port);
  Connect(&b_, LoopbackAddress(port), LoopbackAddress(uint16_t(port + 1)), 0);
  std::vector<int16_t> tone = Tone(320 * 6);
  for (uint16_t i = 0; i < 6; ++i) {
    std::vector<int16_t> part(tone.begin() + i * 320, tone.begin() + (i + 1) * 320);
    std::vector<uint8_t> p = Packet(i, uint32_t(i) * 320, 0, Ulaw(part));
    ASSERT_EQ(p.size(), 332u);
    RawSendTo(raw, b_.local, p.data(), p.size());
  }
  ASSERT_TRUE(RunUntil([&] { return b_.frameCount == 5; }));
  std::vector<int16_t> out(320 * 5);
  rtp_ReceiveAudio(&b_, out.data(), out.size());
  // Packets 1-5 play back to back: every sample of each 40 ms.
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_NEAR(out[i], tone[320 + i], std::abs(tone[320 + i]) / 16 + 8) << i;
  ::close(raw);
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct TsharkCase {
  uint32_t payloadType;
  const char* name;  // as tshark names the payload
};

class RtpTsharkTest : public RtpPairTest, public ::testing::WithParamInterface<TsharkCase> {
 protected:
  // A peer socket on a kernel-chosen port that tshark does not take for a
  // traceroute (UDP to 33434-33534, which lie among the ephemeral ports):
  // sockets given such a port stay open until the next one is had, so the
  // kernel hands out another.
  static int OutsideTracerouteRange(uint16_t* port) {
    std::vector<int> passed;
    int fd = RawSocket(SOCK_DGRAM, port);
    while (*port >= 33434 && *port <= 33534) {
      passed.push_back(fd);
      fd = RawSocket(SOCK_DGRAM, port);
    }
    for (int p : passed) ::close(p);
    return fd;
  }
};

// What A sends to raw sockets standing in for the peer goes into a pcap:
// tshark sees one stream without loss or sequence errors in the negotiated
// payload type, and sender reports whose counts equal the RTP sent.
TEST_P(RtpTsharkTest, StreamsAndSenderReportsDecode) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  TsharkCase c = GetParam();
  uint16_t rtpPort = 0;
  uint16_t rtcpPort = 0;
  int rtpRaw = OutsideTracerouteRange(&rtpPort);
  int rtcpRaw = OutsideTracerouteRange(&rtcpPort);
  ASSERT_TRUE(rtp_Open(&a_, &ua_));
  Connect(&a_, LoopbackAddress(rtpPort), LoopbackAddress(rtcpPort), c.payloadType);
  std::vector<test_support::UdpDatagram> datagrams;
  auto drain = [&](int fd, uint16_t from, uint16_t to) {
    uint8_t buffer[2048];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      datagrams.push_back({from, to, std::vector<uint8_t>(buffer, buffer + n)});
    }
  };
  std::vector<int16_t> tone = Tone(160 * 20);
  size_t rtpSeen = 0;
  for (int step = 0; step < 12 * 50; ++step) {
    rtp_SendAudio(&a_, tone.data() + (step % 20) * 160, 160);
    AdvanceClockAndRun(20);
    ASSERT_TRUE(RunUntil([&] {
      size_t before = datagrams.size();
      drain(rtpRaw, a_.local.port, rtpPort);
      rtpSeen += datagrams.size() - before;
      return rtpSeen >= a_.packetCount;
    }));
    drain(rtcpRaw, uint16_t(a_.local.port + 1), rtcpPort);
  }
  ASSERT_TRUE(RunUntil([&] {
    drain(rtcpRaw, uint16_t(a_.local.port + 1), rtcpPort);
    size_t reports = 0;
    for (auto& d : datagrams) reports += d.to == rtcpPort ? 1 : 0;
    return reports >= 2;
  }));
  // A directory of this run's own: other runs of this program on the
  // machine (another build tree, another checkout) write their captures at
  // the same time, and a shared name had tshark read theirs or a mix of both.
  test_support::CaptureDir dir;
  ASSERT_TRUE(dir.ok());
  std::string pcap = dir.File("rtp.pcap");
  ASSERT_TRUE(test_support::WriteUdpPcap(pcap, datagrams));
  std::string decode = "tshark -n -r '" + pcap + "'" +
                       test_support::TsharkPorts().Carry(rtpPort, "rtp").Carry(rtcpPort, "rtcp").Options(pcap);
  std::string streams = RunCommand(decode + " -q -z rtp,streams 2>/dev/null");
  SCOPED_TRACE(streams);
  EXPECT_NE(streams.find(c.name), std::string::npos);
  EXPECT_NE(streams.find(" " + std::to_string(a_.packetCount) + " "), std::string::npos);
  EXPECT_EQ(streams.find("Wrong sequence"), std::string::npos);
  EXPECT_EQ(streams.find(" X"), std::string::npos) << "tshark marks a problem";
  // A problem shows with tshark's own words: frame, protocol, expert message
  // and severity.
  EXPECT_EQ(RunCommand(decode + " -Y '_ws.expert || _ws.malformed' -T fields -e frame.number -e _ws.col.Protocol "
                                "-e _ws.expert.message -e _ws.expert.severity 2>/dev/null"),
            "")
      << "tshark's expert information";
  // Every packet carries one frame: 20 ms of timestamps (30 ms for G.723.1).
  std::string stamps = RunCommand(decode + " -Y rtp -T fields -e rtp.timestamp 2>/dev/null");
  uint32_t step = c.payloadType == 4 ? 240 : 160;
  std::vector<uint32_t> ts;
  for (size_t at = 0; at < stamps.size();) {
    size_t end = stamps.find('\n', at);
    ts.push_back(uint32_t(std::strtoul(stamps.c_str() + at, nullptr, 10)));
    at = end == std::string::npos ? stamps.size() : end + 1;
  }
  ASSERT_EQ(ts.size(), a_.packetCount);
  for (size_t i = 1; i < ts.size(); ++i) ASSERT_EQ(ts[i] - ts[i - 1], step) << i;
  // Each sender report counts the packets and payload octets sent before it.
  std::vector<size_t> rtpSizes;
  for (const auto& d : datagrams)
    if (d.to == rtpPort) rtpSizes.push_back(d.payload.size() - 12);
  std::string reports = RunCommand(decode + " -Y rtcp.sender.packetcount -T fields -e rtcp.sender.packetcount "
                                   "-e rtcp.sender.octetcount 2>/dev/null");
  SCOPED_TRACE(reports);
  size_t checked = 0;
  for (size_t at = 0; at < reports.size();) {
    size_t end = reports.find('\n', at);
    std::string line = reports.substr(at, end - at);
    at = end == std::string::npos ? reports.size() : end + 1;
    if (line.empty()) continue;
    unsigned packets = 0;
    unsigned octets = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%u\t%u", &packets, &octets), 2) << line;
    ASSERT_LE(packets, rtpSizes.size());
    size_t sum = 0;
    for (size_t i = 0; i < packets; ++i) sum += rtpSizes[i];
    EXPECT_EQ(octets, sum);
    ++checked;
  }
  EXPECT_GE(checked, 2u);
  ::close(rtpRaw);
  ::close(rtcpRaw);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpTsharkTest,
                         ::testing::Values(TsharkCase{0, "g711U"}, TsharkCase{8, "g711A"}, TsharkCase{3, "GSM"},
                                           TsharkCase{18, "g729"}, TsharkCase{4, "g723"},
                                           TsharkCase{100, "100"}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

}  // namespace
}  // namespace morvane
