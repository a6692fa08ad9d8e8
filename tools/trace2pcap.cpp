// trace2pcap: turns a raw trace dump (the byte stream the driver's trace ring
// hands out) into a pcapng file of the D-channel frames, for Wireshark's LAPD,
// Q.931 and TEI management dissectors; or, with --b-channel, of the frames of
// one B channel (X.75 with T.70 or ISO 8208 inside) as link type USER0, which
// tshark reads as LAPB with
//   -o 'uat:user_dlts:"User 0 (DLT=147)","lapb","0","","0",""'
// B-channel frames are cut at the trace record size (64 octets).
//
//   trace2pcap [--role user|network | --b-channel ID] [-o out.pcapng] [dump.bin | -]
//
// Reads standard input when no dump (or "-") is named and writes standard
// output when no -o is given (never to a terminal). Malformed input is
// refused with a message on standard error, exit code 1; usage errors exit 2.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "tools/tool_files.h"

namespace {

constexpr char kUsage[] =
    "usage: trace2pcap [--role user|network | --b-channel ID] [-o out.pcapng] [dump.bin | -]\n"
    "  --role       the side our line plays: user (default) or network\n"
    "  --b-channel  the frames of one B channel instead: its object id (0x... or decimal), 0 for the first;\n"
    "               each frame is cut at the B-channel trace record size (64 octets), so longer I frames\n"
    "               show only their start\n"
    "  -o      output file (default: standard output)\n";

struct Options {
  morvane::LapdRole role = morvane::LapdRole::kUser;
  bool bChannel = false;
  uint32_t channel = 0;
  std::string input = "-";
  std::string output = "-";
};

int UsageError(const char* what, const char* arg = "") {
  std::fprintf(stderr, "trace2pcap: %s%s\n%s", what, arg, kUsage);
  return 2;
}

// 0 when the options are good, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--b-channel") {
      if (i + 1 >= argc) return UsageError("missing value after ", argv[i]);
      const char* value = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long id = std::strtoul(value, &end, 0);
      if (!*value || *end || errno || id > 0xFFFFFFFFul) return UsageError("bad B-channel id ", value);
      options->bChannel = true;
      options->channel = uint32_t(id);
      continue;
    }
    if (arg == "--role" || arg == "-o") {
      if (i + 1 >= argc) return UsageError("missing value after ", argv[i]);
      const std::string value = argv[++i];
      if (arg == "-o") {
        options->output = value;
      } else if (value == "user") {
        options->role = morvane::LapdRole::kUser;
      } else if (value == "network") {
        options->role = morvane::LapdRole::kNetwork;
      } else {
        return UsageError("unknown role ", value.c_str());
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return UsageError("unknown option ", argv[i]);
    if (haveInput) return UsageError("more than one input file: ", argv[i]);
    options->input = arg;
    haveInput = true;
  }
  return 0;
}


bool WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "trace2pcap: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
  if (!ok) std::fprintf(stderr, "trace2pcap: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = ParseOptions(argc, argv, &options)) return code < 0 ? 0 : code;
  if (options.output == "-" && isatty(STDOUT_FILENO)) {
    return UsageError("refusing to write pcapng to a terminal; use -o FILE");
  }

  std::vector<uint8_t> dump;
  if (!tools::ReadAll("trace2pcap", options.input, &dump)) return 1;

  std::vector<uint8_t> pcapng;
  const morvane::PcapngConversion result =
      options.bChannel ? morvane::ConvertBChannelTraceToPcapng(dump.data(), dump.size(), options.channel, &pcapng)
                       : morvane::ConvertTraceToPcapng(dump.data(), dump.size(), options.role, &pcapng);
  if (!result.ok) {
    std::fprintf(stderr, "trace2pcap: %s: malformed trace: %s\n", options.input == "-" ? "stdin" : options.input.c_str(),
                 result.error.c_str());
    return 1;
  }
  if (!WriteAll(options.output, pcapng)) return 1;
  std::fprintf(stderr, "trace2pcap: %zu %s frames of %zu records\n", result.frames,
               options.bChannel ? "B-channel" : "D-channel", result.records);
  return 0;
}
