// The RTP and RTCP datagrams of a test run, as the sessions' sockets send
// and read them, written to a pcap file for tshark: every one must decode
// as RTP (or RTCP on the port above), none malformed, no expert entry of
// warning or above.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "morvane/sip/sip_rtp.h"
#include "tests/support/tshark_ports.h"
#include "tests/support/udp_pcap.h"

namespace morvane::sip_test {

class MediaCapture {
 public:
  // `sentOnly`: where both ends are ours every datagram is seen twice;
  // the sending side's copy is enough.
  explicit MediaCapture(bool sentOnly) {
    sentOnly_ = sentOnly;
    current_ = this;
    rtp_SetTap(Tapped);
  }
  ~MediaCapture() {
    rtp_SetTap(nullptr);
    current_ = nullptr;
  }
  MediaCapture(const MediaCapture&) = delete;
  MediaCapture& operator=(const MediaCapture&) = delete;

  size_t Count(bool rtcp) {
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const Record& r : records_) n += r.rtcp == rtcp ? 1 : 0;
    return n;
  }

  void ExpectCleanDecode() {
    if (!test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed: scripts/setup installs it";
    std::vector<Record> records;
    {
      std::lock_guard<std::mutex> lock(lock_);
      records = records_;
    }
    ASSERT_FALSE(records.empty()) << "no RTP or RTCP in the run";
    std::vector<test_support::UdpDatagram> wire;
    std::set<uint16_t> rtpPorts;
    std::set<uint16_t> rtcpPorts;
    for (const Record& r : records) {
      wire.push_back(r.datagram);
      // Decode as by the port of our side: the peer's may be anything.
      (r.rtcp ? rtcpPorts : rtpPorts).insert(r.localPort);
    }
    test_support::TsharkPorts ports;
    for (uint16_t port : rtpPorts) ports.Carry(port, "rtp");
    for (uint16_t port : rtcpPorts) ports.Carry(port, "rtcp");
    test_support::CaptureDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string pcap = dir.File("media.pcap");
    ASSERT_TRUE(test_support::WriteUdpPcap(pcap, wire));
    const auto rows = test_support::TsharkRows(
        pcap, {"frame.number", "rtp.p_type", "rtcp.pt", "_ws.malformed", "_ws.expert.severity"}, ports.Options(pcap));
    EXPECT_EQ(rows.size(), wire.size());
    for (const auto& cells : rows) {
      const size_t index = size_t(std::atoi(cells[0].c_str()));
      ASSERT_GE(index, 1u);
      ASSERT_LE(index, records.size());
      const Record& r = records[index - 1];
      if (r.rtcp) {
        EXPECT_FALSE(cells[2].empty()) << "not RTCP: frame " << index;
      } else {
        EXPECT_FALSE(cells[1].empty()) << "not RTP: frame " << index;
      }
      EXPECT_TRUE(cells[3].empty()) << "malformed: frame " << index;
      EXPECT_FALSE(test_support::HasWarning(cells[4])) << "expert entry " << cells[4] << ": frame " << index;
    }
  }

 private:
  struct Record {
    bool rtcp;
    uint16_t localPort;
    test_support::UdpDatagram datagram;
  };

  static void Tapped(bool sent, bool rtcp, const sip_Address* local, const sip_Address* peer, const uint8_t* data,
                     size_t length) {
    MediaCapture* self = current_;
    if (!self || (self->sentOnly_ && !sent)) return;
    const uint16_t from = sent ? local->port : peer->port;
    const uint16_t to = sent ? peer->port : local->port;
    std::lock_guard<std::mutex> lock(self->lock_);
    self->records_.push_back({rtcp, local->port, {from, to, std::vector<uint8_t>(data, data + length)}});
  }

  static inline MediaCapture* current_ = nullptr;
  bool sentOnly_ = false;
  std::mutex lock_;
  std::vector<Record> records_;
};

}  // namespace morvane::sip_test
