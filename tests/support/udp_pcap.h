// A pcap file of UDP datagrams between ports of 127.0.0.1, for tests that
// have tshark decode what the stack sent and received, and tshark's fields
// of each frame read back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The fields of every frame of a pcap file, one row per frame, as tshark
// decodes them with `options` (e.g. "-d udp.port==53,dns"). Cells hold
// tshark's comma-separated values.
inline std::vector<std::vector<std::string>> TsharkRows(const std::string& pcap, const std::vector<std::string>& fields,
                                                        const std::string& options = "") {
  std::string command = "tshark -n -r '" + pcap + "' " + options + " -T fields -E separator='|'";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::stringstream cellStream(line);
    std::string cell;
    while (std::getline(cellStream, cell, '|')) cells.push_back(cell);
    cells.resize(fields.size());
    rows.push_back(cells);
  }
  return rows;
}

// Whether a cell of _ws.expert.severity values holds a warning or worse
// (0x00200000 chat, 0x00400000 note, 0x00600000 warning, 0x00800000 error).
inline bool HasWarning(const std::string& severities) {
  std::stringstream values(severities);
  std::string value;
  while (std::getline(values, value, ','))
    if (std::strtoul(value.c_str(), nullptr, 0) >= 0x00600000ul) return true;
  return false;
}

// A scratch directory for a capture, removed with the object.
class CaptureDir {
 public:
  CaptureDir() {
    char pattern[] = "/tmp/morvane-capture-XXXXXX";
    if (::mkdtemp(pattern)) path_ = pattern;
  }
  ~CaptureDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  CaptureDir(const CaptureDir&) = delete;
  CaptureDir& operator=(const CaptureDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace morvane::test_support
