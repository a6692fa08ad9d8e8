// The configuration block as the driver reads it.
//
// A block is a sequence of little-endian records {u16 tag, u16 length,
// payload}, the length counting the whole record. Adapters, lines and the
// services of a line are containers of further records; a tag inside a
// container is called its key. Records of tags a reader does not handle are
// skipped whole, and a value whose record is absent keeps its default.
//
// The block comes from the registry and from the configuration tool, so it is
// read as hostile input: a walker stops at a record whose length is below 4
// or runs past its container, a value too short for its kind reads as
// missing, and ValidateConfigBlock refuses a block with any such record
// before the driver takes it.
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/xstring.h"

namespace morvane {

// Top-level tags.
enum ConfigTag : uint16_t {
  CFG_GLOBAL = 2,         // dword: the driver-wide test flag
  CFG_ADAPTER = 10,       // adapter header, then adapter and line records
  CFG_CAPI_SERVICE = 11,  // dword: global CAPI service flag; in a line: its CAPI service
  CFG_RAS_SERVICE = 12,   // dword: global RAS service flag; in a line: its RAS service
  CFG_COMPORT = 13,       // container: a virtual COM port; in a line: its modem binding
  CFG_LINE = 14,          // inside CFG_ADAPTER: one line
};

// Keys inside the containers. Several numbers mean different things in
// different containers (41-43 in a line and in a line's service record).
namespace cfgkey {
enum : uint16_t {
  // CFG_ADAPTER (dwords).
  SerialPort = 30,
  TraceProtData = 31,
  LEDStartup = 32,
  BootTimeout = 33,
  MasterMode = 34,
  Latency = 35,
  BusMaster = 36,

  // A line's CFG_CAPI_SERVICE, CFG_RAS_SERVICE and CFG_COMPORT records.
  AcceptCalls = 40,  // dword
  AcceptMSNs = 41,   // dword: bit n accepts MSNMapping entry n
  AcceptLow = 42,    // string
  AcceptHigh = 43,   // string
  Channels = 44,     // dword

  // Top-level CFG_COMPORT.
  Name = 50,     // string
  Port = 51,     // dword
  ModemID = 52,  // dword, in a line's CFG_COMPORT: 1-based COM port index

  // CFG_LINE.
  MSNMapping = 41,  // string list
  DDILow = 42,      // string
  DDIHigh = 43,     // string
  LineType = 60,
  TEIValue = 61,
  Layer2State = 62,
  NT2Mode = 63,
  AutoReject = 64,
  NumberType = 65,
  DChanProt = 66,
  AudioCode = 67,
  NTMode = 68,
  HighZ = 69,
  ScaledPRI = 70,
  LowB = 71,
  CountB = 72,
  Framing = 73,
  Coding = 74,
  DefaultCallingNumber = 75,  // string
  ToneSequence = 76,
  CRLength = 77,
  BChanIE = 78,
  PABXType = 79,
  QSIGStandard = 80,
  ECTType = 81,
  // 82 has no name and is not read.
  Presentation = 83,
  ChanInfo = 84,
  SPID = 85,  // string
  SPIDMode = 86,
  ProgressMode = 87,
  RejectPDUs = 88,
  AppendQSIGNames = 89,
  FilterNumbers = 90,
  TransparentDchan = 91,
  // Read by the SIP lines only: strings, SIPCodecs a byte list.
  SIPDisplayName = 92,
  SIPLocalDomain = 93,
  SIPLocalAddr = 94,
  SIPLocalPort = 95,
  SIPRtpLow = 96,
  SIPRtpHigh = 97,
  SIPDefaultDomain = 98,
  SIPDfltTransport = 99,
  SIPRegistrarAddress = 100,
  SIPRegistrarPort = 101,
  SIPRegistrarUser = 102,
  SIPRegistrarPswd = 103,
  SIPProxyAddress = 104,
  SIPProxyPort = 105,
  SIPProxyUser = 106,
  SIPProxyPswd = 107,
  SIPStunAddress = 108,
  SIPStunPort = 109,
  SIPCodecs = 110,
  SIPOwnRegistrar = 111,
  // 112 has no name.
  V110Timeout = 113,
};
}  // namespace cfgkey

// The driver keeps the current block in a buffer of this size; every writer
// refuses a larger block.
inline constexpr size_t kConfigBlockSize = 32768;
inline constexpr size_t kConfigRecordHeaderSize = 4;
inline constexpr size_t kAdapterHeaderSize = 16;
// Written into an adapter record's AdapterID while no adapter is bound to it.
inline constexpr uint16_t kUnboundAdapterID = 0xFFFF;
inline constexpr uint32_t kNoLocation = 0xFFFFFFFF;

// A range of bytes inside a block. A null begin means "none".
struct ConfigSpan {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  size_t Size() const { return size_t(end - begin); }
  explicit operator bool() const { return begin != nullptr; }
};

// One record as a walker hands it out: its length is at least 4 and the
// record lies wholly inside the container it was found in.
struct ConfigRecord {
  const uint8_t* data = nullptr;
  uint16_t tag = 0;
  uint16_t length = 0;

  explicit operator bool() const { return data != nullptr; }
  // The bytes behind {tag, length}: a dword, a string, a list, or the
  // records of a container.
  ConfigSpan Payload() const { return {data + kConfigRecordHeaderSize, data + length}; }
};

// Hands out the records of a span in order. It stops at the end of the span
// and at the first record that is not whole: a length below 4 (a length of 0
// would otherwise never advance), or one that runs past the span.
class ConfigRecordWalker {
 public:
  explicit ConfigRecordWalker(ConfigSpan records) : at_(records.begin), end_(records.end) {}
  bool Next(ConfigRecord* record);
  // True when the walk stopped at a broken record rather than at the end.
  bool Broken() const { return broken_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  bool broken_ = false;
};

// Payload readers. Each returns false, leaving `out` unchanged, when the
// payload is too short for its kind: a truncated value reads as missing.
bool ReadConfigDword(ConfigSpan payload, uint32_t* out);
// A CAPI struct: u8 n and n bytes, or the long form 0xFF, u16 n.
bool ReadConfigString(ConfigSpan payload, XString* out);
// The same without the copy: where the text lies inside the payload (for
// the programs, which read the block without the driver's heap).
bool LocateConfigString(ConfigSpan payload, const uint8_t** text, size_t* length);
// u8 count, then count times {u8 n, n bytes}. Entries beyond maxEntries are
// checked but not kept; *count receives the number kept.
bool ReadConfigStringList(ConfigSpan payload, XString* entries, size_t maxEntries, size_t* count);
// u8 count, count bytes.
bool ReadConfigByteList(ConfigSpan payload, const uint8_t** bytes, size_t* count);

// The lookups walk the records of a span (or of a container record, from its
// byte 4 to its length) and take the first record whose tag equals the key.
// They return whether a value was found; `out` is unchanged otherwise.
ConfigRecord FindConfigRecord(ConfigSpan records, uint16_t key);
bool FindConfigValue(ConfigSpan records, uint16_t key, uint32_t* out);
bool FindConfigString(ConfigSpan records, uint16_t key, XString* out);
inline ConfigRecord FindConfigRecord(const ConfigRecord& container, uint16_t key) {
  return container ? FindConfigRecord(container.Payload(), key) : ConfigRecord{};
}
inline bool FindConfigValue(const ConfigRecord& container, uint16_t key, uint32_t* out) {
  return container && FindConfigValue(container.Payload(), key, out);
}
inline bool FindConfigString(const ConfigRecord& container, uint16_t key, XString* out) {
  return container && FindConfigString(container.Payload(), key, out);
}

// The fixed part of a CFG_ADAPTER record, read and written in place (the
// driver writes AdapterID and the locations into its own copy of the block).
class AdapterRecord {
 public:
  // Null unless the record is a CFG_ADAPTER of at least the header's size.
  static AdapterRecord From(uint8_t* data, size_t available);
  AdapterRecord() = default;

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* Data() const { return data_; }
  uint16_t Length() const;
  uint16_t GetModelCode() const;
  uint16_t GetAdapterID() const;
  uint32_t GetLocation0() const;
  uint32_t GetLocation1() const;
  void SetAdapterID(uint16_t id);
  void SetLocations(uint32_t location0, uint32_t location1);
  // The adapter and line records behind the 16-byte header.
  ConfigSpan Records() const;

 private:
  explicit AdapterRecord(uint8_t* data) : data_(data) {}
  uint8_t* data_ = nullptr;
};

// A row of the driver's table of supported models (defined with that table).
struct ModelTableRow;

// What an adapter factory and the Adapter and Controller constructors get for
// one CFG_ADAPTER record.
struct AdapterContext {
  uint32_t Location0 = kNoLocation;
  uint32_t Location1 = 0;
  const ModelTableRow* row = nullptr;
  const uint8_t* first = nullptr;  // first record behind the adapter header
  const uint8_t* end = nullptr;    // end of the adapter record
  ConfigSpan Records() const { return {first, end}; }
};

AdapterContext MakeAdapterContext(const AdapterRecord& record, const ModelTableRow* row);

// FindConfigValue over an adapter's records (keys 30-36 for board factories).
inline bool FindConfigValueIn(const AdapterContext& context, uint16_t key, uint32_t* out) {
  return context.first && FindConfigValue(context.Records(), key, out);
}

// The n-th CFG_LINE record of an adapter (from 0, in block order), or none.
ConfigRecord FindLineRecord(const AdapterContext& context, unsigned lineIndex);

// Channel sets built from a channel count. An ISDN line's masks are 32-bit
// (bit n = time slot n), but a SIP line numbers its channels 0..CountB - 1
// and the SIP model has 120 of them, beyond what (1 << CountB) - 1 can hold
// in 32 or even 64 bits. Counts are clipped to the width of the result, so
// every count the block may hold gives a defined mask.
inline constexpr size_t kMaxLineChannels = 128;
using ChannelSet = std::bitset<kMaxLineChannels>;
ChannelSet LowChannels(uint32_t count);      // channels 0 .. min(count, 128) - 1
uint32_t LowChannelMask32(uint32_t count);   // bits 0 .. min(count, 32) - 1

// The acceptance values of a line's CAPI or RAS service record.
struct ServiceOptions {
  uint32_t AcceptCalls = 0;  // 0 all calls, 1 none, 2 selected
  uint32_t AcceptMSNs = 0;   // bit n: MSNMapping entry n
  XString AcceptLow;
  XString AcceptHigh;
  uint32_t Channels = 0;     // CAPI service only
};

// Every option of one line, as the Controller constructor reads them once.
// Fields carry the names of their keys.
struct LineOptions {
  static constexpr size_t kMaxMsns = 10;

  uint32_t LineType = 0;
  uint32_t TEIValue = 0;
  uint32_t Layer2State = 0;
  uint32_t NT2Mode = 0;
  uint32_t AutoReject = 0;
  uint32_t NumberType = 0;
  uint32_t DChanProt = 0;
  uint32_t AudioCode = 0;
  uint32_t NTMode = 0;
  uint32_t HighZ = 0;
  uint32_t ScaledPRI = 0;
  uint32_t LowB = 0;
  uint32_t CountB = 0;
  uint32_t Framing = 0;
  uint32_t Coding = 0;
  uint32_t ToneSequence = 0;
  uint32_t CRLength = 0;
  uint32_t BChanIE = 0;
  uint32_t PABXType = 0;
  uint32_t QSIGStandard = 0;
  uint32_t ECTType = 0;
  uint32_t Presentation = 0;
  uint32_t ChanInfo = 0;
  uint32_t SPIDMode = 0;
  uint32_t ProgressMode = 0;
  uint32_t RejectPDUs = 0;
  uint32_t AppendQSIGNames = 0;
  uint32_t FilterNumbers = 0;
  uint32_t TransparentDchan = 0;
  uint32_t V110Timeout = 0;

  XString DefaultCallingNumber;
  XString DDILow;
  XString DDIHigh;
  XString SPID;
  XString MSNMapping[kMaxMsns];  // further entries of a longer list are not used

  ServiceOptions capi;
  ServiceOptions ras;

  // The line's record in the block the context was made from (none when the
  // adapter has none for the line), for the keys only the SIP lines read.
  // It stays valid while that block does: the driver's copy is replaced only
  // after every controller built from it is gone.
  ConfigRecord lineRecord;
  bool hasCapiService = false;   // the line record holds a nested record 11
  bool offersCapi = false;       // the line is a CAPI controller

  // The defaults by channel count: fewer than 3 channels is a basic-rate
  // line, more a primary-rate one. Strings become empty, services cleared
  // (their Channels become `channels`), and the line record is forgotten.
  void SetDefaults(uint32_t channels);

  // The option answered for a character: the one whose key number equals the
  // character's code, for the keys that have a character; 0 for every other
  // character. Layer2State ('>') reads 0 unless the line is on.
  uint32_t Get(char option, bool lineOn) const;
  // SPID for key 85; the empty string for every other key.
  XString GetString(uint16_t key) const;
};

// Reading a line (the Controller constructor): defaults by channel count,
// then the adapter's lineIndex-th CFG_LINE record with its keys and service
// records. A line without a record offers CAPI when the global CAPI service
// flag is set. Derived values (audio law, masks, Channels clipped to CountB,
// forced NTMode and Layer2State) are the Controller's.
void ReadLineOptions(const AdapterContext& context, unsigned lineIndex, uint32_t channels,
                     bool globalCapiService, LineOptions* options);

// The driver-wide values of the top-level records.
struct ConfigGlobals {
  uint32_t capiService = 0;  // last tag 11 seen so far
  uint32_t rasService = 0;   // last tag 12 seen so far
  bool testFlag = false;     // in: the registry's "ConformanceTest"; tag 2 overrides it
};

class AdapterRecordVisitor {
 public:
  // The globals are those of the records before this adapter.
  virtual void OnAdapterRecord(AdapterRecord record, const ConfigGlobals& globals) = 0;

 protected:
  ~AdapterRecordVisitor() = default;
};

// The walk of ApplyConfiguration over a block it owns: clears both service
// flags, then handles the top-level records in block order, so that a tag 11
// or 12 affects only the adapters behind it. Every CFG_ADAPTER gets
// kUnboundAdapterID written into it before it is visited; an adapter record
// too short for its header is skipped.
void WalkTopLevelRecords(uint8_t* block, size_t length, ConfigGlobals* globals, AdapterRecordVisitor* visitor);

// True when every record of the block, and of every container in it, lies
// whole inside its container with a length of at least 4, every adapter
// record holds its header, and the block is at most kConfigBlockSize bytes.
bool ValidateConfigBlock(const uint8_t* bytes, size_t n);

// The driver's current block: a buffer of kConfigBlockSize bytes from the
// driver heap, taken on first use and kept until Free, with the block's
// start and end. AddDefaultAdapterRecord appends at the end.
class ConfigBlockBuffer {
 public:
  ConfigBlockBuffer() = default;
  ~ConfigBlockBuffer() { Free(); }
  ConfigBlockBuffer(const ConfigBlockBuffer&) = delete;
  ConfigBlockBuffer& operator=(const ConfigBlockBuffer&) = delete;

  // Copies a block that ValidateConfigBlock accepts; false (the current block
  // kept) for any other, or when the buffer cannot be allocated.
  bool Assign(const uint8_t* bytes, size_t n);

  // Appends a CFG_ADAPTER record for a started board that no record matches:
  // the header (AdapterID kUnboundAdapterID), then per line an empty
  // CFG_LINE holding {11, 12, {44, 8, channels}} when the global CAPI flag is
  // set and {12, 12, {44, 8, channels}} when the global RAS flag is set.
  // Returns the record, or a null record when it would not fit the buffer.
  AdapterRecord AddDefaultAdapterRecord(uint16_t modelCode, uint32_t location0, uint32_t location1,
                                        uint32_t lines, uint32_t channelsPerLine, const ConfigGlobals& globals);

  uint8_t* Start() const { return buffer_; }
  uint8_t* End() const { return buffer_ + length_; }
  size_t Length() const { return length_; }
  ConfigSpan Span() const { return {buffer_, buffer_ + length_}; }
  void Free();

 private:
  bool EnsureBuffer();

  uint8_t* buffer_ = nullptr;
  size_t length_ = 0;
};

}  // namespace morvane
