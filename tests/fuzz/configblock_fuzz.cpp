// ctest-labels: adapter
// Hostile configuration blocks: validated, walked at the top level as the
// driver applies them, every line of every adapter read into its options,
// the SIP keys looked up, and, for a block the driver would take, a default
// adapter record appended. The first six bytes choose the channel count of
// the lines and the shape of the appended record; the rest is the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/configblock.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(ConfigSpan inner, ConfigSpan outer) { return inner.begin >= outer.begin && inner.end <= outer.end; }

// Every record a walker hands out lies whole inside its span.
void CheckWalk(ConfigSpan span) {
  ConfigRecordWalker walker(span);
  ConfigRecord record;
  while (walker.Next(&record)) {
    Check(record.length >= kConfigRecordHeaderSize);
    Check(Inside({record.data, record.data + record.length}, span));
  }
}

void ReadSipKeys(const ConfigRecord& line) {
  for (uint16_t key = cfgkey::SIPDisplayName; key <= cfgkey::V110Timeout; ++key) {
    const ConfigRecord record = FindConfigRecord(line, key);
    if (!record) continue;
    Check(Inside(record.Payload(), line.Payload()));
    XString text;
    ReadConfigString(record.Payload(), &text);
    const uint8_t* bytes;
    size_t count;
    if (ReadConfigByteList(record.Payload(), &bytes, &count)) Check(bytes + count <= record.Payload().end);
  }
}

class LineReader : public AdapterRecordVisitor {
 public:
  LineReader(ConfigSpan block, uint32_t channels) : block_(block), channels_(channels) {}

  void OnAdapterRecord(AdapterRecord record, const ConfigGlobals& globals) override {
    Check(record.GetAdapterID() == kUnboundAdapterID);
    const AdapterContext context = MakeAdapterContext(record, nullptr);
    Check(Inside(context.Records(), block_));
    CheckWalk(context.Records());
    for (uint16_t key = cfgkey::SerialPort; key <= cfgkey::BusMaster; ++key) {
      uint32_t value = 0;
      FindConfigValueIn(context, key, &value);
    }
    for (unsigned line = 0; line < 9; ++line) ReadLine(context, line, globals);
  }

 private:
  void ReadLine(const AdapterContext& context, unsigned line, const ConfigGlobals& globals) {
    LineOptions options;
    ReadLineOptions(context, line, channels_, globals.capiService != 0, &options);
    if (options.lineRecord) {
      Check(options.lineRecord.tag == CFG_LINE && Inside(options.lineRecord.Payload(), context.Records()));
      CheckWalk(options.lineRecord.Payload());
      ReadSipKeys(options.lineRecord);
    } else {
      Check(options.offersCapi == (globals.capiService != 0));
    }
    if (options.DChanProt == 9) Check(options.ChanInfo == 0);
    Check(options.Get('>', false) == 0);
    for (int c = 0; c < 256; ++c) options.Get(char(c), true);
  }

  ConfigSpan block_;
  uint32_t channels_;
};

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateLocalHeap(3);
  TraceRing::Init();
  SetDebugPrint(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kChannels[] = {1, 2, 30, 120};
  const uint32_t channels = kChannels[data[0] & 3];
  const uint32_t lines = data[1] & 15;
  ConfigGlobals defaults;
  defaults.capiService = data[2] & 1;
  defaults.rasService = data[2] & 2;
  const uint16_t model = uint16_t(data[3] | data[4] << 8);
  const uint32_t pad = uint32_t(data[5]) * 130;  // lets big blocks reach the buffer's end

  std::vector<uint8_t> block(data + 6, data + size);
  const bool valid = ValidateConfigBlock(block.data(), block.size());
  if (block.size() > kConfigBlockSize) Check(!valid);

  const ConfigSpan whole{block.data(), block.data() + block.size()};
  CheckWalk(whole);
  if (valid) {
    ConfigRecordWalker walker(whole);
    ConfigRecord record;
    while (walker.Next(&record)) {
    }
    Check(!walker.Broken());
  }

  ConfigGlobals globals;
  LineReader reader(whole, channels);
  WalkTopLevelRecords(block.data(), block.size(), &globals, &reader);

  // The driver's copy: taken only when valid; a default record appended to
  // it keeps it valid or is refused whole.
  ConfigBlockBuffer buffer;
  Check(buffer.Assign(block.data(), block.size()) == valid);
  if (!valid) return 0;
  std::vector<uint8_t> padded;
  if (pad && block.size() + pad + 4 <= kConfigBlockSize) {
    padded = block;
    padded.push_back(99);
    padded.push_back(0);
    padded.push_back(uint8_t((pad + 4) & 0xFF));
    padded.push_back(uint8_t((pad + 4) >> 8));
    padded.resize(padded.size() + pad);
    Check(buffer.Assign(padded.data(), padded.size()));
  }
  const size_t before = buffer.Length();
  const AdapterRecord added = buffer.AddDefaultAdapterRecord(model, 1, 2, lines, channels, defaults);
  if (added) {
    Check(added.Data() == buffer.Start() + before && buffer.Length() == before + added.Length());
  } else {
    Check(buffer.Length() == before);
  }
  Check(buffer.Length() <= kConfigBlockSize);
  Check(ValidateConfigBlock(buffer.Start(), buffer.Length()));
  LineReader again(buffer.Span(), channels);
  WalkTopLevelRecords(buffer.Start(), buffer.Length(), &globals, &again);
  return 0;
}
