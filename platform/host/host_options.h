// The driver host's command line.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ctlsock.h"
#include "platform/host/cabling.h"

namespace morvane::host {

using platform::kDefaultMaxHandles;

struct HostOptions {
  std::string root;  // empty: MORVANE_ROOT, else the default state directory
  // Where boards find their firmware images; empty: MORVANE_FIRMWARE, else
  // <state directory>/firmware.
  std::string firmware;
  bool help = false;
  // Simulated boards, by model name (their device description), added
  // after the enumerator in this order.
  std::vector<std::string> boards;
  // Cables between ports of those boards.
  std::vector<Cable> cables;
  // Open handles of the control sockets at once; a connection beyond them
  // is refused.
  size_t maxHandles = kDefaultMaxHandles;
};

constexpr size_t kMaxHandlesCeiling = 1000000;

// False, with a message, for an unknown option or a missing argument.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

// The help text: what the host is and what each option does.
const char* HostUsage();

// The state directory the options choose, as an absolute path.
std::string ChooseStateDirectory(const HostOptions& options);

}  // namespace morvane::host
