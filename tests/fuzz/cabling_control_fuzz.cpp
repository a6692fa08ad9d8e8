// ctest-labels: boards boards-usb host
// Arbitrary lines of the host's cable-control file (one per input line)
// against boards of every kind the file can name: a PCI network port and
// both USB adapters, joined by cables. A line is either carried out with
// no message or refused with one; nothing it says reaches past the boards
// that exist, and an unplugged adapter stays gone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/cabling.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::host::SimulatedHardware hardware;
  size_t removals = 0;
  hardware.OnRemoval([&](platform::DEVICE_OBJECT* pdo) {
    Check(pdo != nullptr);
    ++removals;
  });
  hardware.AddBoard("Velmora Pipit");
  hardware.AddBoard("Velmora Moor 2 NT");
  hardware.AddBoard("Velmora Pipit 2");
  std::string error;
  Check(hardware.Connect({{{0, 0}, {1, 0}}}, &error));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  while (!text.empty() && lines < 64) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lines;
    error.clear();
    bool ok = hardware.Control(line, &error);
    Check(ok == error.empty());
  }
  // Only the two USB adapters can be unplugged, each reported at most once
  // per unplug line that named it.
  Check(removals <= lines);
  return 0;
}
