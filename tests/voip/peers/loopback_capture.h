// dumpcap on the loopback interface for a run of the host against its
// peers, and tshark's fields of what it caught; a test that cannot capture
// says why.
#pragma once
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/tshark_ports.h"
#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {

// Whether this process may capture on the loopback interface.
inline std::string CaptureMissing() {
  if (!HaveProgram("dumpcap") || !HaveProgram("tshark")) return "dumpcap/tshark are not installed (scripts/setup installs tshark)";
  if (::geteuid() != 0) return "capturing on the loopback interface needs root";
  return "";
}

// dumpcap on the loopback interface, limited to the ports of the run.
class LoopbackCapture {
 public:
  LoopbackCapture() : process_("dumpcap") {}
  // What the run's ports carry, for every decode of the capture.
  void Decode(const test_support::TsharkPorts& ports) {
    ports_ = ports;
    options_.clear();
  }
  bool Start(const std::string& path, const std::string& filter) {
    path_ = path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    if (!process_.Start({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", path})) return false;
    // dumpcap writes the section header once it captures.
    return PollUntil([&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0; }) &&
           process_.Running();
  }
  void Stop() {
    // Some time for the last datagrams to pass the capture buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process_.Signal(SIGINT);
    process_.WaitExit(std::chrono::seconds(5));
    options_.clear();
  }
  // tshark's fields of the packets that pass `filter`, one line each, and
  // what it says about the file (a capture cut short, a bad filter).
  std::string Fields(const std::string& filter, const std::string& fields) const {
    if (options_.empty()) options_ = ports_.Options(path_);
    std::string lines =
        RunCommand("tshark -n -r '" + path_ + "'" + options_ + "-Y '" + filter + "' -T fields " + fields + " 2>&1");
    // Its caution about running as root is no part of the decode.
    const std::string caution = "Running as user \"root\" and group \"root\". This could be dangerous.\n";
    if (const size_t at = lines.find(caution); at != std::string::npos) lines.erase(at, caution.size());
    return lines;
  }
  std::string Report() const { return process_.Report(); }
  PeerProcess& process() { return process_; }

 private:
  PeerProcess process_;
  std::string path_;
  test_support::TsharkPorts ports_;
  mutable std::string options_;  // read once the capture is complete
};

}  // namespace morvane::peers
