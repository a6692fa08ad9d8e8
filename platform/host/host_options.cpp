#include "platform/host/host_options.h"

#include <filesystem>
#include <string_view>

#include "platform/paths.h"

namespace morvane::host {

bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--foreground") {
      // The only way the host runs; systemd keeps it in the foreground too.
    } else if (arg == "--root") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--root needs a directory";
        return false;
      }
      options->root = argv[++i];
    } else if (arg == "--board") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--board needs a model name";
        return false;
      }
      options->boards.emplace_back(argv[++i]);
    } else if (arg.starts_with("--root=") && arg.size() > 7) {
      options->root = std::string(arg.substr(7));
    } else {
      *error = "unknown option " + std::string(arg);
      return false;
    }
  }
  return true;
}

const char* HostUsage() {
  return "usage: morvane [--root DIR] [--board MODEL]... [--foreground] [--help]\n"
         "\n"
         "Runs the Morvane driver host: loads the driver, serves its devices and\n"
         "stops cleanly on SIGTERM or SIGINT.\n"
         "\n"
         "  --root DIR     state directory: the registry database (registry.db), the\n"
         "                 lock file (morvane.lock) and the run directory with the\n"
         "                 device sockets (run/). Without it: $MORVANE_ROOT, else\n"
         "                 ${XDG_STATE_HOME:-~/.local/state}/morvane.\n"
         "  --board MODEL  add a simulated board of this model name (as the device\n"
         "                 description names it), once per board.\n"
         "  --foreground   stay in the foreground (the default and only mode).\n"
         "  --help         show this text.\n";
}

std::string ChooseStateDirectory(const HostOptions& options) {
  const std::string dir = options.root.empty() ? platform::DefaultStateDirectory() : options.root;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  std::string chosen = ec ? dir : absolute.lexically_normal().string();
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace morvane::host
