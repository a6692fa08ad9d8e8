// A pcap file of UDP datagrams between ports of 127.0.0.1, for tests that
// have tshark decode what the stack sent and received.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace morvane::test_support {

struct UdpDatagram {
  uint16_t from;
  uint16_t to;
  std::vector<uint8_t> payload;
};

inline UdpDatagram Datagram(uint16_t from, uint16_t to, const std::string& text) {
  return {from, to, std::vector<uint8_t>(text.begin(), text.end())};
}

// Raw IPv4 frames (link type 101), checksummed headers, no UDP checksum.
inline bool WriteUdpPcap(const std::string& path, const std::vector<UdpDatagram>& datagrams) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  auto be16 = [](std::vector<uint8_t>& p, uint16_t v) {
    p.push_back(uint8_t(v >> 8));
    p.push_back(uint8_t(v));
  };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);
  uint32_t usec = 0;
  for (const UdpDatagram& d : datagrams) {
    std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    const uint16_t total = uint16_t(20 + 8 + d.payload.size());
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    be16(p, d.from);
    be16(p, d.to);
    be16(p, uint16_t(8 + d.payload.size()));
    be16(p, 0);
    p.insert(p.end(), d.payload.begin(), d.payload.end());
    u32(0);
    u32(usec += 1000);
    u32(uint32_t(p.size()));
    u32(uint32_t(p.size()));
    out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  }
  return bool(out);
}

}  // namespace morvane::test_support
