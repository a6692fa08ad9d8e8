// The driver host's command line.
#pragma once
#include <string>
#include <vector>

namespace morvane::host {

struct HostOptions {
  std::string root;  // empty: MORVANE_ROOT, else the default state directory
  bool help = false;
  // Simulated boards, by model name (their device description), added
  // after the enumerator in this order.
  std::vector<std::string> boards;
};

// False, with a message, for an unknown option or a missing argument.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

// The help text: what the host is and what each option does.
const char* HostUsage();

// The state directory the options choose, as an absolute path.
std::string ChooseStateDirectory(const HostOptions& options);

}  // namespace morvane::host
