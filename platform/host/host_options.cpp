/*
 * Turns the host's command line into a HostOptions and settles which directory holds its state.
 * Parsing goes left to right and stops at the first bad argument with a message, which main prints
 * above the usage text. Paths and model names are stored as given, and the state directory is made
 * absolute only afterwards, in a separate step.
 */
#include "platform/host/host_options.h"

#include <filesystem>
#include <string_view>

#include "platform/paths.h"

namespace morvane::host {
namespace {

// A whole decimal number from 1 to kMaxHandlesCeiling, or 0.
size_t ParseHandleCount(std::string_view text) {
  // Seven digits are enough for the ceiling of 1000000 and keep the sum below from overflowing.
  // Leading zeros count towards the length, so "0000005" gives 5 but "00000005" gives 0.
  if (text.empty() || text.size() > 7) return 0;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + size_t(c - '0');
  }
  // Zero doubles as the failure value, so a typed "0" is refused like any malformed number.
  return value <= kMaxHandlesCeiling ? value : 0;
}

}  // namespace

// On false, the options parsed before the bad argument stay set in *options, so the caller should
// discard them. A repeated --root, --firmware or --max-handles overwrites the earlier value, while
// --board and --cable add up.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad argument later in the line still fails the call.
      options->help = true;
    } else if (arg == "--foreground") {
      // The only way the host runs; systemd keeps it in the foreground too.
    } else if (arg == "--root") {
      // The count is tested first because argv[argc] is a null pointer. An empty argument is
      // refused since an empty root means "not given" to ChooseStateDirectory.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--root needs a directory";
        return false;
      }
      options->root = argv[++i];
    } else if (arg == "--firmware") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--firmware needs a directory";
        return false;
      }
      options->firmware = argv[++i];
    } else if (arg == "--board") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--board needs a model name";
        return false;
      }
      options->boards.emplace_back(argv[++i]);
    } else if (arg == "--cable") {
      Cable cable;
      // ParseCable supplies its own message for malformed text; the line below covers only the
      // absent argument. Whether the board and port exist is not checked here, as --board options
      // may still follow.
      if (i + 1 >= argc || !ParseCable(argv[i + 1], &cable, error)) {
        if (i + 1 >= argc) *error = "--cable needs BOARD:PORT-BOARD:PORT";
        return false;
      }
      ++i;
      options->cables.push_back(cable);
    } else if (arg == "--max-handles" || arg.starts_with("--max-handles=")) {
      std::string_view value;
      // "--max-handles" is 13 characters long, so a longer argument has the "=" form and its value
      // starts at offset 14. With no value in either form the text stays empty and parses to 0,
      // which is refused below.
      if (arg.size() > 13)
        value = arg.substr(14);
      else if (i + 1 < argc)
        value = argv[++i];
      options->maxHandles = ParseHandleCount(value);
      if (options->maxHandles == 0) {
        *error = "--max-handles needs a number from 1 to " + std::to_string(kMaxHandlesCeiling);
        return false;
      }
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
  return "usage: morvane [--root DIR] [--firmware DIR] [--board MODEL]... [--cable B:P-B:P]... [--max-handles N] [--foreground]\n"
         "               [--help]\n"
         "\n"
         "Runs the Morvane driver host: loads the driver, serves its devices and\n"
         "stops cleanly on SIGTERM or SIGINT.\n"
         "\n"
         "  --root DIR     state directory: the registry database (registry.db), the\n"
         "                 lock file (morvane.lock) and the run directory with the\n"
         "                 device sockets (run/). Without it: $MORVANE_ROOT, else\n"
         "                 ${XDG_STATE_HOME:-~/.local/state}/morvane.\n"
         "  --firmware DIR images the boards load at switch-on (DSP programs, CPLD\n"
         "                 streams). Without it: $MORVANE_FIRMWARE, else\n"
         "                 <state directory>/firmware.\n"
         "  --board MODEL  add a simulated board of this model name (as the device\n"
         "                 description names it), once per board. Boards with a\n"
         "                 simulated chip (the multi-port S0 boards) sit on a\n"
         "                 simulated PCI bus; the others run without hardware.\n"
         "  --cable B:P-B:P\n"
         "                 join port P of board B (both counted from 0, boards in\n"
         "                 the order of --board) to another port: the ports a chain\n"
         "                 of cables joins share one line (for S0 boards one S0 bus,\n"
         "                 its network side the port configured with NTMode 1).\n"
         "                 Example: --board \"Velmora Moor 2 NT\" --cable 0:0-0:1\n"
         "  --max-handles N\n"
         "                 open handles of the control device served at once (default\n"
         "                 1024); a program that connects beyond them is refused.\n"
         "  --foreground   stay in the foreground (the default and only mode).\n"
         "  --help         show this text.\n";
}

std::string ChooseStateDirectory(const HostOptions& options) {
  const std::string dir = options.root.empty() ? platform::DefaultStateDirectory() : options.root;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // Normalising works on the text alone, without resolving symbolic links: "x/../state/" given in
  // /srv becomes "/srv/state/", and the loop below drops the final slash but leaves a bare "/"
  // whole. If no absolute path can be formed, the directory is used as given.
  std::string chosen = ec ? dir : absolute.lexically_normal().string();
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace morvane::host
