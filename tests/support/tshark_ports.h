// What each UDP port of a test run carries, told to tshark. tshark picks
// the dissector of a datagram by its ports, the lower one first, and knows
// hundreds of them; a port a test or its peer took from a free range may be
// one of those (1745 is MS Proxy's), and tshark then reads the run's SIP or
// RTCP as that protocol, "Malformed Packet". So every port of the run is
// decoded as what it carries, and a protocol tshark would pick by any other
// port found in the capture, which this run does not carry, is switched
// off: whichever ports the run got, tshark reads what was sent.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace morvane::test_support {

// What tshark prints on its standard output (its cautions go to /dev/null).
inline std::string TsharkOutput(const std::string& arguments) {
  std::string output;
  if (FILE* pipe = ::popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// The protocols tshark takes UDP and TCP ports for of its own accord:
// "udp.port 1745" -> "msproxy".
inline const std::map<std::string, std::string>& TsharkPortTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> byPort;
    std::istringstream lines(TsharkOutput("-G decodes"));
    for (std::string layer, port, protocol; lines >> layer >> port >> protocol;)
      if (layer == "udp.port" || layer == "tcp.port") byPort[layer + " " + port] = protocol;
    return byPort;
  }();
  return table;
}

// The UDP and TCP ports of every packet of a capture, as "udp.port 5060".
inline std::set<std::string> CapturePorts(const std::string& capture) {
  std::set<std::string> ports;
  std::istringstream lines(TsharkOutput("-n -r '" + capture + "' -T fields -E occurrence=a -E aggregator=, " +
                                        "-E separator=/t -e udp.port -e tcp.port"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cells(line);
    for (const char* layer : {"udp.port", "tcp.port"}) {
      std::string cell;
      std::getline(cells, cell, '\t');
      std::istringstream values(cell);
      for (std::string port; std::getline(values, port, ',');)
        if (!port.empty()) ports.insert(std::string(layer) + " " + port);
    }
  }
  return ports;
}

class TsharkPorts {
 public:
  // `port` of `layer` ("udp" or "tcp") carries `protocol` (tshark's name).
  TsharkPorts& Carry(uint16_t port, const std::string& protocol, const std::string& layer = "udp") {
    carried_[layer + ".port " + std::to_string(port)] = protocol;
    return *this;
  }
  // Media ports from `low` to `high`: RTP on the even ones, RTCP on the odd
  // one above each.
  TsharkPorts& CarryMedia(uint16_t low, uint16_t high) {
    for (uint32_t port = low & ~1u; port <= high && port < 65535; port += 2) {
      Carry(uint16_t(port), "rtp");
      Carry(uint16_t(port + 1), "rtcp");
    }
    return *this;
  }

  // tshark's options for reading `capture`: the run's ports decoded as
  // what they carry, the protocols of the capture's other ports off.
  std::string Options(const std::string& capture) const {
    std::set<std::string> protocols;
    std::string options;
    for (const auto& [port, protocol] : carried_) {
      protocols.insert(protocol);
      options += " -d " + port.substr(0, port.find(' ')) + "==" + port.substr(port.find(' ') + 1) + "," + protocol;
    }
    std::set<std::string> off;
    for (const std::string& port : CapturePorts(capture)) {
      const auto known = TsharkPortTable().find(port);
      if (!carried_.count(port) && known != TsharkPortTable().end() && !protocols.count(known->second))
        off.insert(known->second);
    }
    for (const std::string& protocol : off) options += " --disable-protocol " + protocol;
    return options + " ";
  }

 private:
  std::map<std::string, std::string> carried_;
};

}  // namespace morvane::test_support
