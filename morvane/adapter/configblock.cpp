/*
 * Reads, checks and builds the binary configuration block, a sequence of nested records that each
 * start with a little-endian tag and a length counting the record's own header. One walker steps
 * through the records at each level, and the lookup and reader functions above it take values out
 * of payloads. A line's options are a table of defaults overlaid with what its record holds.
 * ConfigBlockBuffer owns the stored block: Assign validates before copying, and
 * AddDefaultAdapterRecord appends behind what is there. Records and spans are views into that
 * memory, so they last no longer than it does.
 */
#include "morvane/adapter/configblock.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift; p[3] << 24 as a plain int could run into the
// sign bit. Reading bytewise also frees records from any alignment.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, uint16_t(v));
  PutLe16(p + 2, uint16_t(v >> 16));
}

}  // namespace

// Where the text of a string payload lies. The short form's length byte 0xFF
// also announces the long form; a 255-byte text in the short form is told
// apart by the record: its long-form length would not fit, the short one does.
bool LocateConfigString(ConfigSpan payload, const uint8_t** text, size_t* length) {
  if (!payload) return false;
  const size_t size = payload.Size();
  if (size < 1) return false;
  const uint8_t* p = payload.begin;
  // Short form: one length byte, then the text. 03 'a' 'b' 'c' needs a payload of at least 4
  // bytes; bytes after the text are tolerated.
  if (p[0] != 0xFF) {
    if (size_t(1) + p[0] > size) return false;
    *text = p + 1;
    *length = p[0];
    return true;
  }
  // Long form: 0xFF, a 16-bit length, then the text. FF 2C 01 announces 300 characters and so
  // needs 303 bytes of payload.
  if (size >= 3 && size_t(3) + Le16(p + 1) <= size) {
    *text = p + 3;
    *length = Le16(p + 1);
    return true;
  }
  // A 255-byte short text starting with "AB" lands here: its first two characters read as length
  // 0x4241 = 16961, which cannot fit in 256 bytes.
  if (size >= size_t(1) + 0xFF) {
    *text = p + 1;
    *length = 0xFF;
    return true;
  }
  return false;
}

// Hands out the record at the current place and moves behind it. False means either the end or a
// malformed record; Broken() tells the two apart.
bool ConfigRecordWalker::Next(ConfigRecord* record) {
  if (!at_ || at_ >= end_) return false;
  const size_t left = size_t(end_ - at_);
  // A tail too short for a header gets length 0 and so fails the next check, without its length
  // field being read.
  const uint16_t length = left >= kConfigRecordHeaderSize ? Le16(at_ + 2) : 0;
  // The lower bound also guarantees progress: a length of 0 would otherwise keep the walk on the
  // same record for good.
  if (length < kConfigRecordHeaderSize || length > left) {
    broken_ = true;
    // Moving to the end makes later calls return false as well, since nothing behind a bad length
    // can be located.
    at_ = end_;
    return false;
  }
  *record = ConfigRecord{at_, Le16(at_), length};
  at_ += length;
  return true;
}

// On failure the output stays untouched. The option readers rely on this: a missing or short value
// leaves the default in place.
bool ReadConfigDword(ConfigSpan payload, uint32_t* out) {
  if (!payload || payload.Size() < 4) return false;
  *out = Le32(payload.begin);
  return true;
}

bool ReadConfigString(ConfigSpan payload, XString* out) {
  const uint8_t* text;
  size_t length;
  if (!payload || !LocateConfigString(payload, &text, &length)) return false;
  return out->AssignBytes(text, length);
}

// The payload is a count byte followed by entries of one length byte and text each. There is no
// long form here, so 0xFF simply means 255 characters.
bool ReadConfigStringList(ConfigSpan payload, XString* entries, size_t maxEntries, size_t* count) {
  if (!payload || payload.Size() < 1) return false;
  const size_t entryCount = payload.begin[0];
  const uint8_t* first = payload.begin + 1;
  // The whole list must be there before any entry is taken.
  const uint8_t* at = first;
  for (size_t i = 0; i < entryCount; ++i) {
    // The end is tested before *at is read, because a count larger than the list would otherwise
    // read a length byte behind the payload.
    if (at >= payload.end || size_t(payload.end - at) < size_t(1) + *at) return false;
    at += 1 + *at;
  }
  // Entries beyond the caller's array are dropped without an error, and the reported count is the
  // number stored. Array places behind it keep their old content.
  const size_t kept = std::min(entryCount, maxEntries);
  at = first;
  for (size_t i = 0; i < kept; ++i) {
    entries[i].AssignBytes(at + 1, *at);
    at += 1 + *at;
  }
  if (count) *count = kept;
  return true;
}

// Nothing is copied: the returned pointer lies in the payload and shares its lifetime.
bool ReadConfigByteList(ConfigSpan payload, const uint8_t** bytes, size_t* count) {
  if (!payload || payload.Size() < 1 || size_t(1) + payload.begin[0] > payload.Size()) return false;
  *bytes = payload.begin + 1;
  *count = payload.begin[0];
  return true;
}

// The first record with the key wins. A malformed record ends the search, yet records in front of
// it are still found. The empty record returned otherwise tests false, which the callers use.
ConfigRecord FindConfigRecord(ConfigSpan records, uint16_t key) {
  ConfigRecordWalker walker(records);
  ConfigRecord record;
  while (walker.Next(&record)) {
    if (record.tag == key) return record;
  }
  return {};
}

bool FindConfigValue(ConfigSpan records, uint16_t key, uint32_t* out) {
  const ConfigRecord record = FindConfigRecord(records, key);
  return record && ReadConfigDword(record.Payload(), out);
}

bool FindConfigString(ConfigSpan records, uint16_t key, XString* out) {
  const ConfigRecord record = FindConfigRecord(records, key);
  return record && ReadConfigString(record.Payload(), out);
}

// --- Adapter records ---------------------------------------------------------

AdapterRecord AdapterRecord::From(uint8_t* data, size_t available) {
  // The header must be present before its fields are read, and the record's own length must then
  // fit in what is available. The accessors below check nothing themselves, so they may be used
  // only on a record that tests true.
  if (!data || available < kAdapterHeaderSize) return {};
  const uint16_t length = Le16(data + 2);
  if (Le16(data) != CFG_ADAPTER || length < kAdapterHeaderSize || length > available) return {};
  return AdapterRecord(data);
}

uint16_t AdapterRecord::Length() const { return Le16(data_ + 2); }
uint16_t AdapterRecord::GetModelCode() const { return Le16(data_ + 4); }
uint16_t AdapterRecord::GetAdapterID() const { return Le16(data_ + 6); }
uint32_t AdapterRecord::GetLocation0() const { return Le32(data_ + 8); }
uint32_t AdapterRecord::GetLocation1() const { return Le32(data_ + 12); }
// Writes straight into the block the record was taken from, as SetLocations does.
void AdapterRecord::SetAdapterID(uint16_t id) { PutLe16(data_ + 6, id); }
void AdapterRecord::SetLocations(uint32_t location0, uint32_t location1) {
  PutLe32(data_ + 8, location0);
  PutLe32(data_ + 12, location1);
}
ConfigSpan AdapterRecord::Records() const { return {data_ + kAdapterHeaderSize, data_ + Length()}; }

// Without a record the context still carries the model row, but kNoLocation and null bounds, so
// there are no nested records to search.
AdapterContext MakeAdapterContext(const AdapterRecord& record, const ModelTableRow* row) {
  if (!record) return AdapterContext{kNoLocation, 0, row, nullptr, nullptr};
  const ConfigSpan records = record.Records();
  return AdapterContext{record.GetLocation0(), record.GetLocation1(), row, records.begin, records.end};
}

ConfigRecord FindLineRecord(const AdapterContext& context, unsigned lineIndex) {
  ConfigRecordWalker walker(context.Records());
  ConfigRecord record;
  unsigned count = 0;
  while (walker.Next(&record)) {
    if (record.tag != CFG_LINE) continue;
    // Counts line records alone, from 0: with other records in between, index 1 is still the
    // second CFG_LINE.
    if (count++ == lineIndex) return record;
  }
  return {};
}

// --- Channel sets ------------------------------------------------------------

ChannelSet LowChannels(uint32_t count) {
  // Counts above kMaxLineChannels are cut to the full set. The set is made by shifting ones out at
  // the bottom, so count 3 leaves channels 0, 1 and 2.
  const size_t n = std::min<size_t>(count, kMaxLineChannels);
  ChannelSet all;
  all.set();
  return n == 0 ? ChannelSet() : all >> (kMaxLineChannels - n);
}

// Shifting a 32-bit value by 32 is undefined, hence the separate case. Count 5 gives 0x1F and
// count 0 gives 0.
uint32_t LowChannelMask32(uint32_t count) { return count >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << count) - 1; }

// --- Line options ------------------------------------------------------------

namespace {

// When a dword option is read: always, only on QSIG lines (DChanProt 9).
enum class ReadWhen : uint8_t { kAlways, kQsig };

// One row ties a record key to its LineOptions member, so that setting defaults, reading and Get
// all run from the same table. A new dword option needs its row there and no code of its own.
struct DwordOption {
  uint16_t key;
  uint32_t LineOptions::*field;
  uint32_t basicDefault;    // fewer than 3 channels
  uint32_t primaryDefault;  // 3 channels or more
  bool hasCharacter;        // GetOption answers the character of this key's code
  ReadWhen when;
};

using LO = LineOptions;
namespace k = cfgkey;
constexpr ReadWhen kAlways = ReadWhen::kAlways;
constexpr ReadWhen kQsig = ReadWhen::kQsig;

// clang-format off
constexpr DwordOption kDwordOptions[] = {
    {k::LineType,         &LO::LineType,         0,  1,  true,  kAlways},  // '<'
    {k::TEIValue,         &LO::TEIValue,         0,  1,  true,  kAlways},  // '='
    {k::Layer2State,      &LO::Layer2State,      1,  1,  true,  kAlways},  // '>'
    {k::NT2Mode,          &LO::NT2Mode,          0,  1,  true,  kAlways},  // '?'
    {k::AutoReject,       &LO::AutoReject,       0,  5,  true,  kAlways},  // '@'
    {k::NumberType,       &LO::NumberType,       0,  0,  false, kAlways},
    {k::DChanProt,        &LO::DChanProt,        2,  2,  true,  kAlways},  // 'B'
    {k::AudioCode,        &LO::AudioCode,        0,  0,  false, kAlways},
    {k::NTMode,           &LO::NTMode,           0,  0,  true,  kAlways},  // 'D'
    {k::HighZ,            &LO::HighZ,            0,  0,  true,  kAlways},  // 'E'
    {k::ScaledPRI,        &LO::ScaledPRI,        0,  0,  false, kAlways},
    {k::LowB,             &LO::LowB,             1,  1,  false, kAlways},
    {k::CountB,           &LO::CountB,           8,  8,  false, kAlways},
    {k::Framing,          &LO::Framing,          0,  0,  true,  kAlways},  // 'I'
    {k::Coding,           &LO::Coding,           0,  0,  false, kAlways},
    {k::ToneSequence,     &LO::ToneSequence,     0,  0,  true,  kAlways},  // 'L'
    {k::CRLength,         &LO::CRLength,         1,  2,  true,  kQsig},    // 'M'
    {k::BChanIE,          &LO::BChanIE,          0,  1,  true,  kQsig},    // 'N'
    {k::PABXType,         &LO::PABXType,         0,  0,  true,  kQsig},    // 'O'
    {k::QSIGStandard,     &LO::QSIGStandard,     0,  0,  true,  kAlways},  // 'P'
    {k::ECTType,          &LO::ECTType,          1,  1,  true,  kAlways},  // 'Q'
    {k::Presentation,     &LO::Presentation,     0,  0,  false, kAlways},
    {k::ChanInfo,         &LO::ChanInfo,         1,  0,  false, kAlways},
    {k::SPIDMode,         &LO::SPIDMode,         0,  0,  true,  kAlways},  // 'V'
    {k::ProgressMode,     &LO::ProgressMode,     0,  0,  true,  kAlways},  // 'W'
    {k::RejectPDUs,       &LO::RejectPDUs,       1,  1,  true,  kAlways},  // 'X'
    {k::AppendQSIGNames,  &LO::AppendQSIGNames,  0,  0,  true,  kAlways},  // 'Y'
    {k::FilterNumbers,    &LO::FilterNumbers,    1,  1,  true,  kAlways},  // 'Z'
    {k::TransparentDchan, &LO::TransparentDchan, 1,  1,  true,  kAlways},  // '['
    {k::V110Timeout,      &LO::V110Timeout,      10, 10, true,  kAlways},  // 'q'
};
// clang-format on

// LineOptions::Get runs for every element a call builds: the place of the
// first option of each key in the table above, plus one (0: no option).
constexpr auto kOptionPlaceByKey = [] {
  std::array<uint8_t, 256> places{};
  for (size_t i = 0; i < std::size(kDwordOptions); ++i) {
    const uint16_t key = kDwordOptions[i].key;
    // The place is kept plus one so that 0 can mean "no option": the table's first row is stored
    // as 1, and Get subtracts the one again.
    if (key < places.size() && places[key] == 0) places[key] = static_cast<uint8_t>(i + 1);
  }
  return places;
}();
// Keeps every stored place, index plus one, within a uint8_t.
static_assert(std::size(kDwordOptions) < 255);

constexpr uint32_t kProtQsig = 9;
bool IsSpidProtocol(uint32_t dChanProt) { return dChanProt >= 13 && dChanProt <= 16; }

// The results of the lookups are ignored on purpose: a key that is absent leaves the member as
// SetDefaults set it.
void ReadDwordOptions(ConfigSpan records, ReadWhen when, LineOptions* options) {
  for (const DwordOption& option : kDwordOptions) {
    if (option.when == when) FindConfigValue(records, option.key, &(options->*option.field));
  }
}

// The keys of a line record: every key that is not conditional, then those
// that only QSIG or the SPID protocols read.
void ReadLineKeys(ConfigSpan records, LineOptions* options) {
  // Has to come first, because it reads DChanProt, which decides below whether the conditional
  // keys are read.
  ReadDwordOptions(records, kAlways, options);
  FindConfigString(records, cfgkey::DDILow, &options->DDILow);
  FindConfigString(records, cfgkey::DDIHigh, &options->DDIHigh);
  FindConfigString(records, cfgkey::DefaultCallingNumber, &options->DefaultCallingNumber);
  const ConfigRecord msns = FindConfigRecord(records, cfgkey::MSNMapping);
  // No count is asked for: the entries not filled are the empty strings from SetDefaults.
  if (msns) ReadConfigStringList(msns.Payload(), options->MSNMapping, LineOptions::kMaxMsns, nullptr);

  if (options->DChanProt == kProtQsig) {
    // Overrides a ChanInfo the record may have given, since that key was already read above. On
    // other lines the QSIG keys are skipped even when present and keep their defaults.
    options->ChanInfo = 0;
    ReadDwordOptions(records, kQsig, options);
  } else if (IsSpidProtocol(options->DChanProt)) {
    FindConfigString(records, cfgkey::SPID, &options->SPID);
  }
}

void ReadService(ConfigSpan records, bool withChannels, ServiceOptions* service) {
  // For a RAS service Channels is not read, so it stays at the line's channel count from
  // SetDefaults.
  if (withChannels) FindConfigValue(records, cfgkey::Channels, &service->Channels);
  FindConfigValue(records, cfgkey::AcceptCalls, &service->AcceptCalls);
  FindConfigString(records, cfgkey::AcceptLow, &service->AcceptLow);
  FindConfigString(records, cfgkey::AcceptHigh, &service->AcceptHigh);
  FindConfigValue(records, cfgkey::AcceptMSNs, &service->AcceptMSNs);
}

// The line's nested service records; each record 11 or 12 met is read.
void ReadServices(ConfigSpan records, LineOptions* options) {
  // When a service occurs twice, the later record overrides key by key, and keys it lacks keep the
  // earlier values.
  ConfigRecordWalker walker(records);
  ConfigRecord record;
  while (walker.Next(&record)) {
    if (record.tag == CFG_CAPI_SERVICE) {
      ReadService(record.Payload(), true, &options->capi);
      options->hasCapiService = true;
    } else if (record.tag == CFG_RAS_SERVICE) {
      ReadService(record.Payload(), false, &options->ras);
    }
  }
}

}  // namespace

// Resets the whole object, so one that was used for another line can be filled again. The channel
// count picks the column: LineType starts as 0 with 2 channels and as 1 with 30.
void LineOptions::SetDefaults(uint32_t channels) {
  const bool primary = channels >= 3;
  for (const DwordOption& option : kDwordOptions) {
    this->*option.field = primary ? option.primaryDefault : option.basicDefault;
  }
  DefaultCallingNumber = XString();
  DDILow = XString();
  DDIHigh = XString();
  SPID = XString();
  for (XString& msn : MSNMapping) msn = XString();
  capi = ServiceOptions();
  ras = ServiceOptions();
  // Must follow the two resets above, which would wipe the counts.
  capi.Channels = channels;
  ras.Channels = channels;
  lineRecord = ConfigRecord();
  hasCapiService = false;
  offersCapi = false;
}

uint32_t LineOptions::Get(char option, bool lineOn) const {
  // Going through uint8_t keeps characters above 127 from turning negative and holds the key
  // within the 256 places of the lookup array.
  const uint16_t key = static_cast<uint8_t>(option);
  // Layer 2 counts as off while the line is off, whatever was configured.
  if (key == cfgkey::Layer2State && !lineOn) return 0;
  const uint8_t place = kOptionPlaceByKey[key];
  if (place == 0) return 0;
  const DwordOption& entry = kDwordOptions[place - 1];
  // A key without a character answers 0, just like an unknown one, so callers cannot tell either
  // from an option set to 0.
  return entry.hasCharacter ? this->*entry.field : 0;
}

XString LineOptions::GetString(uint16_t key) const { return key == cfgkey::SPID ? SPID : XString(); }

void ReadLineOptions(const AdapterContext& context, unsigned lineIndex, uint32_t channels, bool globalCapiService,
                     LineOptions* options) {
  // Defaults first, then the record on top; a line without a record runs on the defaults alone.
  options->SetDefaults(channels);
  const ConfigRecord line = FindLineRecord(context, lineIndex);
  options->lineRecord = line;
  if (line) {
    ReadLineKeys(line.Payload(), options);
    ReadServices(line.Payload(), options);
  }
  // The global service stands in only for lines that have no record. A line with a record offers
  // CAPI just when that record nests a CAPI service itself.
  options->offersCapi = options->hasCapiService || (!line && globalCapiService);
}

// --- The top-level walk and validation -----------------------------------------

void WalkTopLevelRecords(uint8_t* block, size_t length, ConfigGlobals* globals, AdapterRecordVisitor* visitor) {
  // The service counts start from 0 on each walk, while testFlag keeps the caller's value unless a
  // CFG_GLOBAL record sets it.
  globals->capiService = 0;
  globals->rasService = 0;
  if (!block) return;
  ConfigRecordWalker walker(ConfigSpan{block, block + length});
  ConfigRecord record;
  while (walker.Next(&record)) {
    // The walker hands out const pointers; the same place is taken from the writable block,
    // because the adapter's ID is changed below.
    uint8_t* data = block + (record.data - block);
    switch (record.tag) {
      case CFG_GLOBAL: {
        uint32_t value;
        if (ReadConfigDword(record.Payload(), &value)) globals->testFlag = value != 0;
        break;
      }
      case CFG_CAPI_SERVICE:
        // When the tag repeats at top level, the last readable value counts.
        ReadConfigDword(record.Payload(), &globals->capiService);
        break;
      case CFG_RAS_SERVICE:
        ReadConfigDword(record.Payload(), &globals->rasService);
        break;
      case CFG_ADAPTER: {
        AdapterRecord adapter = AdapterRecord::From(data, record.length);
        if (!adapter) break;
        // Clears the ID stored in the block itself before the visitor sees the record, so an ID
        // from an earlier use does not survive the walk.
        adapter.SetAdapterID(kUnboundAdapterID);
        // The visitor gets the globals as read so far: service records that follow an adapter in
        // the block are not yet included.
        if (visitor) visitor->OnAdapterRecord(adapter, *globals);
        break;
      }
      default:
        break;  // CFG_COMPORT is read by the COM port code; others are not ours
    }
  }
}

namespace {

// The containers at each level of a block; everything else is a leaf whose
// payload its reader checks.
enum class Level { kTop, kAdapter, kLine, kService };

// Descends along adapter, line and service, so the recursion is at most four levels deep. A tag
// that is not a container at its level is checked for its length alone.
bool ValidateRecords(ConfigSpan records, Level level) {
  ConfigRecordWalker walker(records);
  ConfigRecord record;
  while (walker.Next(&record)) {
    bool ok = true;
    switch (level) {
      case Level::kTop:
        if (record.tag == CFG_ADAPTER) {
          // The length is tested first, since a shorter record would give a span that begins
          // behind its own end.
          ok = record.length >= kAdapterHeaderSize &&
               ValidateRecords({record.data + kAdapterHeaderSize, record.data + record.length}, Level::kAdapter);
        } else if (record.tag == CFG_COMPORT) {
          ok = ValidateRecords(record.Payload(), Level::kService);
        }
        break;
      case Level::kAdapter:
        if (record.tag == CFG_LINE) ok = ValidateRecords(record.Payload(), Level::kLine);
        break;
      case Level::kLine:
        if (record.tag == CFG_CAPI_SERVICE || record.tag == CFG_RAS_SERVICE || record.tag == CFG_COMPORT) {
          ok = ValidateRecords(record.Payload(), Level::kService);
        }
        break;
      case Level::kService:
        break;
    }
    if (!ok) return false;
  }
  // The loop also ends at a malformed record, so a walk that stopped early must be told from one
  // that reached the end.
  return !walker.Broken();
}

}  // namespace

bool ValidateConfigBlock(const uint8_t* bytes, size_t n) {
  if (n > kConfigBlockSize) return false;
  // An empty block is valid even with a null pointer.
  if (n == 0) return true;
  return bytes && ValidateRecords({bytes, bytes + n}, Level::kTop);
}

// --- The driver's block buffer ---------------------------------------------------

bool ConfigBlockBuffer::EnsureBuffer() {
  // Allocated once at full size, so appending never moves the block and records handed out earlier
  // keep pointing into it. After a failed allocation the next call tries again.
  if (!buffer_) buffer_ = static_cast<uint8_t*>(AllocHeap(kConfigBlockSize, __FILE__, __LINE__));
  return buffer_ != nullptr;
}

void ConfigBlockBuffer::Free() {
  // Adapter records and spans taken from the buffer dangle from here on.
  FreeMemory(buffer_);
  buffer_ = nullptr;
  length_ = 0;
}

bool ConfigBlockBuffer::Assign(const uint8_t* bytes, size_t n) {
  // Both checks come before the buffer is written, so a refused block leaves the previous one and
  // its length as they were.
  if (!ValidateConfigBlock(bytes, n) || !EnsureBuffer()) return false;
  // memmove allows the source to lie inside the buffer itself. With n = 0 the source may be null,
  // so the copy is skipped.
  if (n) std::memmove(buffer_, bytes, n);
  length_ = n;
  return true;
}

AdapterRecord ConfigBlockBuffer::AddDefaultAdapterRecord(uint16_t modelCode, uint32_t location0, uint32_t location1,
                                                         uint32_t lines, uint32_t channelsPerLine,
                                                         const ConfigGlobals& globals) {
  // Two 4-byte headers and a 4-byte value: the service record holds a single nested Channels
  // record of length 8.
  constexpr size_t kServiceSize = 12;  // {tag, 12, {44, 8, channels}}
  const bool capi = globals.capiService != 0;
  const bool ras = globals.rasService != 0;
  // With both services a line takes 4 + 12 + 12 = 28 bytes, so two lines add 56 to the adapter
  // header; without services a line is a bare header.
  const size_t lineSize = kConfigRecordHeaderSize + (capi ? kServiceSize : 0) + (ras ? kServiceSize : 0);
  // 64-bit, so that no line count can wrap the size into something that fits.
  const uint64_t size = kAdapterHeaderSize + uint64_t(lines) * lineSize;
  // length_ never exceeds kConfigBlockSize, as Assign and this check see to it, so the subtraction
  // cannot wrap.
  if (!EnsureBuffer() || size > kConfigBlockSize - length_) {
    Trace(TRACE_TEXT, "  no room to add adapter for %W %D %D (%d lines)", unsigned(modelCode), location0, location1,
          lines);
    return {};
  }
  Trace(TRACE_TEXT, "  added adapter for %W %D %D (%d lines, %d channels/line)", unsigned(modelCode), location0,
        location1, lines, channelsPerLine);

  uint8_t* const record = buffer_ + length_;
  PutLe16(record, CFG_ADAPTER);
  PutLe16(record + 2, uint16_t(size));
  PutLe16(record + 4, modelCode);
  // The new record starts unbound, like those WalkTopLevelRecords visits.
  PutLe16(record + 6, kUnboundAdapterID);
  PutLe32(record + 8, location0);
  PutLe32(record + 12, location1);
  uint8_t* at = record + kAdapterHeaderSize;
  // Writes one service record at the running position and advances it. The lengths written must
  // add up to lineSize, or a walk over the line would break.
  auto putService = [&at, channelsPerLine](uint16_t tag) {
    PutLe16(at, tag);
    PutLe16(at + 2, uint16_t(kServiceSize));
    PutLe16(at + 4, cfgkey::Channels);
    PutLe16(at + 6, 8);
    PutLe32(at + 8, channelsPerLine);
    at += kServiceSize;
  };
  for (uint32_t line = 0; line < lines; ++line) {
    PutLe16(at, CFG_LINE);
    PutLe16(at + 2, uint16_t(lineSize));
    at += kConfigRecordHeaderSize;
    if (capi) putService(CFG_CAPI_SERVICE);
    if (ras) putService(CFG_RAS_SERVICE);
  }
  // The record joins the block only here, when it is complete; the early return above leaves the
  // block unchanged.
  length_ += size_t(size);
  return AdapterRecord::From(record, size_t(size));
}

}  // namespace morvane
