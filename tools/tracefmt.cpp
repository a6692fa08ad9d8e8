// tracefmt: the text of every record of a raw trace dump, as the trace
// viewer shows it, one record after the other (each record's text ends with
// a line feed; its continuation lines begin with blanks).
//
//   tracefmt [--mode hex|standard|bits] [dump.bin | -]
//
// Reads standard input when no dump (or "-") is named. Records follow each
// other without framing; only the last one may be cut off (a dump taken
// while the driver was writing), which is reported on standard error and
// not shown. Exit code 1 when the input cannot be read, 2 on usage errors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "tracer/traceformat.h"
#include "tools/tool_files.h"

namespace {

constexpr char kUsage[] =
    "usage: tracefmt [--mode hex|standard|bits] [dump.bin | -]\n"
    "  --mode  how D-channel and fax frames are shown (default standard)\n";

int UsageError(const char* what, const char* arg = "") {
  std::fprintf(stderr, "tracefmt: %s%s\n%s", what, arg, kUsage);
  return 2;
}

struct Options {
  tracer::DisplayMode mode = tracer::DisplayMode::kStandard;
  std::string input = "-";
};

// 0 when the options are good, -1 after --help, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--mode") {
      if (i + 1 >= argc) return UsageError("missing value after ", argv[i]);
      const std::string value = argv[++i];
      if (value == "hex") {
        options->mode = tracer::DisplayMode::kHex;
      } else if (value == "standard") {
        options->mode = tracer::DisplayMode::kStandard;
      } else if (value == "bits") {
        options->mode = tracer::DisplayMode::kBits;
      } else {
        return UsageError("unknown mode ", value.c_str());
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


}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = ParseOptions(argc, argv, &options)) return code < 0 ? 0 : code;
  std::vector<uint8_t> dump;
  if (!tools::ReadAll("tracefmt", options.input, &dump)) return 1;

  morvane::TraceRecordReader reader(dump.data(), dump.size());
  morvane::TraceRecordView record;
  std::string text;
  while (reader.Next(&record)) {
    text.clear();
    tracer::AppendTraceRecord(text, dump.data() + record.offset, morvane::kTraceHeaderSize + record.header.length,
                              options.mode);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  if (reader.Remaining() != 0) {
    std::fprintf(stderr, "tracefmt: %zu octets of a record cut off at the end, not shown\n", reader.Remaining());
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tracefmt: cannot write the text\n");
    return 1;
  }
  return 0;
}
