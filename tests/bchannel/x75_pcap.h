// A tap between a B2X75 and its channel that keeps every frame on the line
// (address octet first, without the FCS) for a pcapng file of link type
// USER0 (147), which tshark decodes as LAPB with the packet layer inside
// when told so:
//   -o 'uat:user_dlts:"User 0 (DLT=147)","lapb","0","","0",""'
// A frame the inner tap drops on its way out never reached the line and is
// not kept; one dropped on its way in was on the line and is.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/bchannel/x75.h"
#include "morvane/orlune/timer.h"

namespace morvane::x75test {

inline constexpr uint16_t kLinkTypeUser0 = 147;
inline const char* const kTsharkLapb = "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"lapb\",\"0\",\"\",\"0\",\"\"'";

class PcapTap : public X75FrameTap {
 public:
  explicit PcapTap(X75FrameTap* inner = nullptr) : inner_(inner) {}

  bool OnFrame(Direction direction, const uint8_t* frame, uint32_t length) override {
    const bool pass = inner_ ? inner_->OnFrame(direction, frame, length) : true;
    if (direction == kReceived || pass) frames_.push_back({direction, GetTickMs64(), {frame, frame + length}});
    return pass;
  }

  size_t Frames() const { return frames_.size(); }

  // The pcapng file: section header, one interface of link type USER0,
  // one enhanced packet block per frame with its direction.
  std::vector<uint8_t> Pcapng() const {
    std::vector<uint8_t> out;
    const auto u16 = [&](uint32_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); };
    const auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    u32(0x0A0D0D0A); u32(28); u32(0x1A2B3C4D); u16(1); u16(0); u32(0xFFFFFFFF); u32(0xFFFFFFFF); u32(28);
    u32(1); u32(20); u16(kLinkTypeUser0); u16(0); u32(0); u32(20);
    for (const Kept& f : frames_) {
      const uint32_t padded = (uint32_t(f.bytes.size()) + 3) & ~3u;
      const uint32_t total = 32 + padded + 12;
      const uint64_t us = f.ms * 1000;
      u32(6); u32(total); u32(0); u32(uint32_t(us >> 32)); u32(uint32_t(us));
      u32(uint32_t(f.bytes.size())); u32(uint32_t(f.bytes.size()));
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
      out.insert(out.end(), padded - f.bytes.size(), 0);
      // epb_flags: inbound 1, outbound 2; then the end of options.
      u16(2); u16(4); u32(f.direction == kReceived ? 1 : 2); u16(0); u16(0);
      u32(total);
    }
    return out;
  }

  // Written under the build tree's x75 folder; the path.
  std::string Write(const std::string& name) const {
    const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "x75";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    const std::vector<uint8_t> bytes = Pcapng();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }

 private:
  struct Kept {
    Direction direction;
    uint64_t ms;
    std::vector<uint8_t> bytes;
  };
  X75FrameTap* inner_;
  std::vector<Kept> frames_;
};

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// What a shell command printed on its standard output, and its exit code.
struct TsharkRun {
  int exitCode = -1;
  std::string out;
};
inline TsharkRun Tshark(const std::string& arguments) {
  TsharkRun run;
  FILE* p = popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r");
  if (!p) return run;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) run.out.append(block, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace morvane::x75test
