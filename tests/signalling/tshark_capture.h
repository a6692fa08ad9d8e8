// Layer-3 messages read by an independent decoder: each message goes into
// a LAPD I frame from the user side, the frames through
// ConvertTraceToPcapng into a pcapng file under the build directory, and
// tshark decodes them with the facility coding asked for. No frame may be
// malformed or carry a warning the caller does not allow, and every frame
// must show a ROSE component.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"

namespace morvane::tsharkcheck {

using Bytes = std::vector<uint8_t>;

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Capture {
 public:
  // The files go to the build directory's `folder`.
  explicit Capture(std::string folder) : folder_(std::move(folder)) {}

  // FACILITY on the dummy call reference (length 0) with the built element
  // (FacilityBuffer form) and the elements that follow it.
  void Add(const uint8_t* built, const Bytes& more = {}) {
    ASSERT_NE(built, nullptr);
    Bytes message = {0x08, 0x00, 0x62};
    message.insert(message.end(), built + 1, built + 1 + built[0]);
    message.insert(message.end(), more.begin(), more.end());
    AddMessage(message);
  }

  // A whole layer-3 message, in an I frame from the user side (SAPI 0,
  // TEI 64), as a TRACE_D_TX record.
  void AddMessage(const Bytes& message) {
    Bytes frame = {0x00, 64 << 1 | 1, 0x00, 0x00};
    frame.insert(frame.end(), message.begin(), message.end());
    uint8_t header[kTraceHeaderSize];
    EncodeTraceHeader({TRACE_D_TX, static_cast<uint16_t>(4 + frame.size()), static_cast<uint32_t>(++frames_)}, header);
    stream_.insert(stream_.end(), header, header + kTraceHeaderSize);
    const uint32_t objectId = 0x80000001;
    for (int i = 0; i < 4; ++i) stream_.push_back(static_cast<uint8_t>(objectId >> (8 * i)));
    stream_.insert(stream_.end(), frame.begin(), frame.end());
  }

  size_t Frames() const { return frames_; }

  std::string Write(const std::string& name) {
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(stream_.data(), stream_.size(), LapdRole::kUser, &pcap);
    EXPECT_TRUE(conversion.ok) << conversion.error;
    EXPECT_EQ(conversion.frames, frames_);
    const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / folder_;
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
    return path;
  }

 private:
  std::string folder_;
  Bytes stream_;
  size_t frames_ = 0;
};

// tshark's complaints about the file (none may be a malformed frame, each
// message must pass `allowed`) and the number of frames that show a ROSE
// component, which must be `frames`.
template <typename Allowed>
void CheckWithTshark(const std::string& path, const char* encoding, size_t frames, Allowed allowed) {
  const std::string prefs = std::string(" -o 'q932.facility_encoding:Dissect facility as ") + encoding + "'";
  const std::string complaints = path + ".complaints", components = path + ".components";
  const std::string command =
      "tshark -r " + path + prefs +
      " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' -T fields -E occurrence=a -E aggregator=/s "
      "-e frame.number -e _ws.malformed -e _ws.expert.message >" + complaints + " 2>/dev/null & tshark -r " + path +
      prefs + " -Y 'q932.ros.ROS' -T fields -e frame.number >" + components + " 2>/dev/null; s=$?; wait $! && exit $s";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::istringstream lines(Slurp(complaints));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    cells.resize(3);
    EXPECT_EQ(cells[1], "") << "malformed frame " << cells[0] << " in " << path;
    std::istringstream messages(cells[2]);
    for (std::string message; std::getline(messages, message, '/');) {
      EXPECT_TRUE(allowed(message)) << "frame " << cells[0] << " of " << path << ": " << message;
    }
  }
  std::istringstream shownLines(Slurp(components));
  size_t shown = 0;
  for (std::string line; std::getline(shownLines, line);) ++shown;
  EXPECT_EQ(shown, frames) << path;
}

}  // namespace morvane::tsharkcheck
