// baresip as a far-end phone: a run directory with its config and one
// account (registered at a registrar with a password, or none and calls
// go straight to an address), a WAV file it plays as its microphone (a
// call ends when the file does), every call's audio as heard and as sent
// written to WAV files by its sndfile module, and control through ctrl_tcp
// (netstrings of JSON: commands "dial", "accept", "hangup", "hold",
// "resume"; its events come back on the same connection). Free ports of
// 127.0.0.1 for SIP, control and RTP.
#pragma once
#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/voip/peers/peer_process.h"
#include "tests/voip/peers/wav.h"

namespace morvane::peers {

inline const char kBaresipModules[] = "/usr/lib/baresip/modules";

// The module that brings a codec to baresip, by the codec's name there.
inline std::string BaresipCodecModule(const std::string& codec) {
  if (codec == "PCMA" || codec == "PCMU") return "g711";
  if (codec.rfind("G726", 0) == 0) return "g726";
  if (codec == "GSM") return "gsm";
  return codec;
}

// Empty when baresip and the modules for `codec` are there, else why not.
inline std::string BaresipMissing(const std::string& codec = "PCMA") {
  if (!HaveProgram("baresip")) return "baresip is not installed (scripts/setup installs baresip-core)";
  for (const std::string& module :
       {std::string("aufile"), std::string("sndfile"), std::string("aubridge"), std::string("ctrl_tcp"),
        std::string("menu"), std::string("account"), BaresipCodecModule(codec)}) {
    if (std::system(("test -f " + std::string(kBaresipModules) + "/" + module + ".so").c_str()) != 0) {
      return "baresip's module " + module + " is missing (codec " + codec + ")";
    }
  }
  return "";
}

// Moves the complete netstrings ("5:hello,") at the front of `input` to
// `out`, leaving a partial one there for more bytes to come. False when
// the bytes are no netstring stream (a length of no digits or of more than
// nine, or a payload not closed by a comma): `input` is then dropped.
inline bool TakeNetstrings(std::string& input, std::vector<std::string>& out) {
  size_t at = 0;
  bool ok = true;
  while (at < input.size()) {
    size_t digits = 0;
    while (at + digits < input.size() && digits <= 9 && input[at + digits] >= '0' && input[at + digits] <= '9') ++digits;
    if (at + digits == input.size() && digits <= 9) break;  // the length is still coming
    if (digits == 0 || digits > 9 || input[at + digits] != ':') {
      ok = false;
      break;
    }
    const size_t length = std::stoul(input.substr(at, digits));
    const size_t payload = at + digits + 1;
    if (input.size() - payload < length + 1) break;  // the payload is still coming
    if (input[payload + length] != ',') {
      ok = false;
      break;
    }
    out.push_back(input.substr(payload, length));
    at = payload + length + 1;
  }
  if (ok) {
    input.erase(0, at);
  } else {
    input.clear();
  }
  return ok;
}

struct BaresipOptions {
  std::string user = "phone";
  std::string codec = "PCMA";  // the only codec it offers and accepts
  Wav source;                  // what it plays; its call ends with the file
  // host:port of a registrar to register at with `password`; empty: no
  // registration, calls go to the address dialled.
  std::string registrar;
  std::string password;
};

class BaresipPeer {
 public:
  BaresipPeer() : process_("baresip") {}
  ~BaresipPeer() {
    if (control_ >= 0) ::close(control_);
    // A first SIGTERM lets it unregister, which waits for a registrar that
    // may be gone already; a second one ends it at once.
    process_.Signal(SIGTERM);
    if (!PollUntil([&] { return !process_.Running(); }, std::chrono::milliseconds(300))) process_.Signal(SIGTERM);
    process_.Stop();
  }

  // Starts baresip and connects to its control socket.
  bool Start(const BaresipOptions& options) {
    user_ = options.user;
    sipPort_ = FreeLoopbackPort();
    const uint16_t controlPort = FreeLoopbackPort();
    const uint16_t rtpPort = FreeLoopbackPortBlock(8);  // its RTP and RTCP ports are drawn from these
    if (!process_.ready() || !sipPort_ || !controlPort || !rtpPort) return false;
    if (!WriteWav(process_.Path("source.wav"), options.source)) return false;
    std::ofstream(process_.Path("config"))
        << "poll_method epoll\n"
        << "sip_listen 127.0.0.1:" << sipPort_ << "\n"
        << "sip_transports udp\n"
        // Its SDP names 127.0.0.1, where its RTP comes from: a far end that
        // takes media only from the address the SDP gives hears it then.
        << "net_interface 127.0.0.1\n"
        << "audio_source aufile," << process_.Path("source.wav") << "\n"
        // No sound card: the player and the alert go to a bridge no one reads.
        << "audio_player aubridge,nowhere\naudio_alert aubridge,nowhere\n"
        << "audio_channels 1\n"
        << "rtp_ports " << rtpPort << "-" << rtpPort + 7 << "\n"
        << "module_path " << kBaresipModules << "\n"
        << "module " << BaresipCodecModule(options.codec) << ".so\n"
        << "module aufile.so\nmodule aubridge.so\nmodule sndfile.so\n"
        << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
        << "ctrl_tcp_listen 127.0.0.1:" << controlPort << "\n"
        << "snd_path " << process_.dir() << "\n";
    std::ofstream accounts(process_.Path("accounts"));
    if (options.registrar.empty()) {
      accounts << "<sip:" << options.user << "@127.0.0.1:" << sipPort_ << ">;regint=0";
    } else {
      accounts << "<sip:" << options.user << "@" << options.registrar << ">;auth_pass=" << options.password
               << ";regint=300";
    }
    accounts << ";audio_codecs=" << options.codec << "\n";
    accounts.close();
    if (!process_.Start({"baresip", "-f", process_.dir()})) return false;
    if (!PollUntil([&] { return PortBound(controlPort, false) || !process_.Running(); }) || !process_.Running()) {
      return false;
    }
    control_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(controlPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  uint16_t sipPort() const { return sipPort_; }
  // Where a call reaches it directly.
  std::string Uri() const { return "sip:" + user_ + "@127.0.0.1:" + std::to_string(sipPort_); }

  // Sends a command and waits for its response; whether baresip took it.
  bool Command(const std::string& command, const std::string& params = "") {
    if (params.find_first_of("\"\\") != std::string::npos) return false;
    const std::string token = "t" + std::to_string(++tokens_);
    const std::string json =
        "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
    const std::string frame = std::to_string(json.size()) + ":" + json + ",";
    if (::send(control_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
    const std::optional<std::string> response = WaitFor("\"token\":\"" + token + "\"");
    return response && response->find("\"ok\":true") != std::string::npos;
  }
  bool Dial(const std::string& uri) { return Command("dial", uri); }
  bool Accept() { return Command("accept"); }
  bool Hangup() { return Command("hangup"); }
  bool Hold() { return Command("hold"); }
  bool Resume() { return Command("resume"); }

  // The first message from baresip (event or response), not yet waited
  // for, that contains `text`; nothing when none came within `limit`.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].find(text) != std::string::npos) {
          std::string found = pending_[i];
          seen_.insert(seen_.end(), pending_.begin(), pending_.begin() + long(i) + 1);
          pending_.erase(pending_.begin(), pending_.begin() + long(i) + 1);
          return found;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Receive(int(left.count()))) return std::nullopt;
    }
  }
  // An event of `type` (e.g. "CALL_ESTABLISHED", "CALL_CLOSED").
  std::optional<std::string> WaitEvent(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor("\"type\":\"" + type + "\"", limit);
  }

  // What baresip heard (decoded) or sent (before encoding) in its last
  // call, once the call has ended and the recording is closed.
  std::optional<Wav> Heard() const { return Recording("-dec.wav"); }
  std::optional<Wav> Sent() const { return Recording("-enc.wav"); }

  PeerProcess& process() { return process_; }
  std::string Report() const {
    std::string events;
    for (const std::string& m : seen_) events += m + "\n";
    for (const std::string& m : pending_) events += m + "\n";
    return process_.Report() + "\n--- control messages ---\n" + events;
  }

 private:
  std::optional<Wav> Recording(const std::string& suffix) const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(process_.dir().c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("dump-", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          names.push_back(name);
        }
      }
      ::closedir(dir);
    }
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());  // named by the time the call began
    return ReadWav(process_.Path(names.back()));
  }

  // Reads what is there within `ms` and splits it into netstrings.
  bool Receive(int ms) {
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    input_.append(buffer, size_t(n));
    return TakeNetstrings(input_, pending_);
  }

  PeerProcess process_;
  std::string user_;
  uint16_t sipPort_ = 0;
  int control_ = -1;
  int tokens_ = 0;
  std::string input_;
  std::vector<std::string> pending_;
  std::vector<std::string> seen_;
};

}  // namespace morvane::peers
