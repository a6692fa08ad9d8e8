// coturn as the far end's STUN server (--stun-only, no TURN, no TLS) on a
// free port of 127.0.0.1, ready once it answers a binding request. A line
// that learns its public address from it sees its own loopback address.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {

inline std::string CoturnMissing() {
  return HaveProgram("turnserver") ? "" : "coturn (turnserver) is not installed (scripts/setup installs coturn)";
}

// A binding request (with the magic cookie) carrying `id`.
inline std::vector<uint8_t> StunBindingRequest(const std::array<uint8_t, 12>& id) {
  std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  request.insert(request.end(), id.begin(), id.end());
  return request;
}

// Whether `answer` is a binding success response to the request with `id`.
inline bool IsStunSuccessFor(const std::vector<uint8_t>& answer, const std::array<uint8_t, 12>& id) {
  return answer.size() >= 20 && answer[0] == 0x01 && answer[1] == 0x01 &&
         std::equal(id.begin(), id.end(), answer.begin() + 8);
}

class CoturnPeer {
 public:
  CoturnPeer() : process_("coturn") {}

  bool Start() {
    port_ = FreeLoopbackPort();
    if (!process_.ready() || port_ == 0) return false;
    if (!process_.Start({"turnserver", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(port_), "--no-cli",
                         "--no-tls", "--no-dtls", "-n", "--no-stdout-log", "--log-file", process_.Path("turn.log"),
                         "--simple-log", "--pidfile", process_.Path("turnserver.pid")})) {
      return false;
    }
    return PollUntil([&] { return !Ask(StunBindingRequest(kProbeId), 50).empty() || !process_.Running(); }) &&
           process_.Running();
  }
  uint16_t port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends `request` from a fresh socket of 127.0.0.1 and returns coturn's
  // answer (empty when none came within `ms`); `from` gets that socket's
  // port.
  std::vector<uint8_t> Ask(const std::vector<uint8_t>& request, int ms, uint16_t* from = nullptr) const {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = ntohs(a.sin_port);
    timeval timeout{0, ms * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    a.sin_port = htons(port_);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<uint8_t> answer(1500);
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    answer.resize(n > 0 ? size_t(n) : 0);
    return answer;
  }

  PeerProcess& process() { return process_; }
  std::string Report() const { return process_.Report() + "\n--- turn.log ---\n" + ReadFileText(process_.Path("turn.log")); }

 private:
  static constexpr std::array<uint8_t, 12> kProbeId = {'m', 'o', 'r', 'v', 'a', 'n', 'e', 'p', 'r', 'o', 'b', 'e'};
  PeerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace morvane::peers
