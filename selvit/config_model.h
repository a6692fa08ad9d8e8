// Selvit's configuration model: the driver's configuration block as objects
// the tool can edit (global services, virtual COM ports, adapters with their
// lines and the services of each line), read from a block and written back
// into one.
//
// The record ids and the walker are the driver's (morvane/adapter/
// configblock.h): the tool reads a block with the same bounds-checked walker
// and the same string reader, so both sides agree on what a record is.
//
// What the tool does not understand it keeps: records of other types, adapter
// records of models it has no row for, unknown keys, later duplicates of a
// key, and known keys the driver could not read either. They are kept byte
// for byte and written back after the known records of their container, in
// their original order. Known keys are written in the tool's order and shape.
//
// Texts are kept as the 8-bit bytes of the block; they are converted for the
// screen only when shown, so a round trip never changes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvane/adapter/configblock.h"
#include "morvane/adapter/models.h"

namespace selvit {

using Bytes = std::vector<uint8_t>;
// Records kept as they were read, in block order.
using RawRecords = std::vector<Bytes>;

using morvane::AdapterModel;
using morvane::ConfigSpan;
using morvane::kConfigBlockSize;

// The most B channels a primary-rate line carries under each D-channel
// protocol 0..17 (0 for 1, 3 and 7, which name no protocol; 23 for the North
// American and Hong Kong variants).
inline constexpr uint32_t ProtocolCapacity[18] = {30, 0, 30, 0, 30, 23, 30, 0, 30, 30, 30, 30, 30, 23, 23, 23, 23, 30};
// The capacity for any DChanProt: protocols from 18 on are E1 protocols of
// 30 channels; nothing is read past the table.
uint32_t ProtocolCapacityOf(uint32_t dChanProt);

// Why a model could not be written.
struct SerializeError {
  enum Kind { kNone, kTooLarge, kTextTooLong, kListTooLong } kind = kNone;
  uint16_t key = 0;   // the record of the text or list (kTextTooLong, kListTooLong)
  size_t size = 0;    // the bytes the block or the text would take
  explicit operator bool() const { return kind != kNone; }
};

// Appends records to a block and fills in container lengths. It refuses,
// rather than wraps, a text or list a length byte cannot hold and a block
// beyond the limit: after the first refusal it writes nothing more.
class BlockWriter {
 public:
  explicit BlockWriter(size_t limit = kConfigBlockSize) : limit_(limit) {}

  void Dword(uint16_t key, uint32_t value);
  void String(uint16_t key, const std::string& text);
  void StringList(uint16_t key, const std::vector<std::string>& entries);
  void ByteList(uint16_t key, const std::vector<uint8_t>& bytes);
  void Raw(const Bytes& record);
  void RawList(const RawRecords& records);
  void U16(uint16_t value);
  void U32(uint32_t value);
  // A container: Open writes its header and returns its position; Close
  // fills in its length.
  size_t Open(uint16_t tag);
  void Close(size_t at);

  const SerializeError& Error() const { return error_; }
  const Bytes& Data() const { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  bool Room(size_t more);
  void Fail(SerializeError::Kind kind, uint16_t key, size_t size);

  size_t limit_;
  Bytes data_;
  SerializeError error_;
};

class LineConfig;
class ConfigModel;

// The base of all model objects: appends its records to a writer.
class ModelItem {
 public:
  virtual ~ModelItem() = default;
  virtual void Serialize(BlockWriter& writer) const { (void)writer; }
};

// The acceptance settings of a line's CAPI, RAS or modem record.
class ServiceConfig : public ModelItem {
 public:
  explicit ServiceConfig(LineConfig* line) : line_(line) {}
  LineConfig* Line() const { return line_; }

  uint32_t AcceptCalls = 0;           // 0 all calls, 1 none, 2 selected
  uint32_t AcceptMSNs = 0xFFFFFFFF;   // bit i: the line's i-th MSN
  std::string AcceptLow;
  std::string AcceptHigh;
  RawRecords unknown;

 protected:
  // Reads keys 40-43 and `extraKey` (a dword, into *extra) from the record's
  // children; the rest goes to `unknown`.
  void Read(ConfigSpan children, uint16_t extraKey, uint32_t* extra);
  void Write(BlockWriter& writer, uint16_t tag, uint16_t extraKey, uint32_t extra) const;

 private:
  LineConfig* line_;
};

class LineCapiService : public ServiceConfig {
 public:
  // Defaults: Channels is the line's MaxServiceChannels.
  explicit LineCapiService(LineConfig* line);
  LineCapiService(LineConfig* line, ConfigSpan children);
  void Serialize(BlockWriter& writer) const override;
  uint32_t Channels = 0;
};

class LineRasService : public ServiceConfig {
 public:
  explicit LineRasService(LineConfig* line);
  LineRasService(LineConfig* line, ConfigSpan children);
  void Serialize(BlockWriter& writer) const override;
  uint32_t Channels = 0;
};

class VirtualComPort : public ModelItem {
 public:
  static constexpr const char* kDefaultName = "CAPI Port";
  VirtualComPort() = default;
  explicit VirtualComPort(ConfigSpan children);
  void Serialize(BlockWriter& writer) const override;

  std::string Name = kDefaultName;
  uint32_t Port = 0;
  RawRecords unknown;
};

// A line's modem: its acceptance settings and the virtual COM port it is
// bound to. The binding is weak: a port removed from the list leaves the
// modem unbound (ModemID 0) instead of pointing at nothing.
class LineModem : public ServiceConfig {
 public:
  explicit LineModem(LineConfig* line) : ServiceConfig(line) {}
  // Binds the port at ModemID - 1 of `ports` as the list stands now.
  LineModem(LineConfig* line, ConfigSpan children, const ConfigModel& model);
  void Serialize(BlockWriter& writer) const override;

  std::weak_ptr<VirtualComPort> port;
};

class GlobalCapiService : public ModelItem {
 public:
  void Serialize(BlockWriter& writer) const override;
};
class GlobalRasService : public ModelItem {
 public:
  void Serialize(BlockWriter& writer) const override;
};

// One line of an adapter: every key of the tool's table, by name.
class LineConfig : public ModelItem {
 public:
  // A new line: the defaults of the model row, and the services the global
  // services call for.
  LineConfig(const AdapterModel& row, const ConfigModel& model);
  // A line read from its record's children.
  LineConfig(const AdapterModel& row, const ConfigModel& model, ConfigSpan children);
  void Serialize(BlockWriter& writer) const override;

  const AdapterModel& Row() const { return *row_; }
  // The model whose port list the line's modems count in.
  const ConfigModel& Model() const { return *model_; }
  bool IsPrimaryRate() const;
  bool IsSip() const;

  // The most B channels a line service may claim.
  uint32_t MaxServiceChannels() const;
  // The highest B-channel number of the line.
  uint32_t ChannelRange() const;
  uint32_t UsableChannels() const;

  uint32_t LineType = 0, TEIValue = 0, Layer2State = 0, NT2Mode = 0, AutoReject = 0, NumberType = 0, DChanProt = 0,
           AudioCode = 0, NTMode = 0, ToneSequence = 0, HighZ = 0, ECTType = 0, ProgressMode = 0, RejectPDUs = 0,
           AppendQSIGNames = 0, FilterNumbers = 0, TransparentDchan = 0, Presentation = 0, ChanInfo = 0,
           ScaledPRI = 0, LowB = 0, CountB = 0, Framing = 0, Coding = 0, V110Timeout = 0, CRLength = 0,
           BChanIE = 0, PABXType = 0, QSIGStandard = 0, SPIDMode = 0;
  std::string DDILow, DDIHigh, SPID;
  // Entries are kept as read, empty ones too: a service's AcceptMSNs bits
  // count positions in this list.
  std::vector<std::string> MSNMapping;
  std::string SIPDisplayName, SIPLocalDomain, SIPLocalAddr, SIPLocalPort, SIPDefaultDomain, SIPDfltTransport,
      SIPRtpLow, SIPRtpHigh, SIPRegistrarAddress, SIPRegistrarPort, SIPRegistrarUser, SIPRegistrarPswd,
      SIPProxyAddress, SIPProxyPort, SIPProxyUser, SIPProxyPswd, SIPStunAddress, SIPStunPort, SIPOwnRegistrar;
  std::vector<uint8_t> SIPCodecs;

  std::unique_ptr<LineCapiService> capi;
  std::unique_ptr<LineRasService> ras;
  std::vector<std::unique_ptr<LineModem>> modems;
  RawRecords unknown;

 private:
  void SetDefaults();
  void Read(ConfigSpan children);

  const AdapterModel* row_;
  const ConfigModel* model_;
};

class AdapterConfig : public ModelItem {
 public:
  // A new adapter of a model row: its default lines.
  AdapterConfig(const AdapterModel& row, const ConfigModel& model);
  // Read from a CFG_ADAPTER record whose model code has this row; lines the
  // record lacks are added with defaults.
  AdapterConfig(const AdapterModel& row, const ConfigModel& model, const uint8_t* record, size_t length);
  void Serialize(BlockWriter& writer) const override;

  const AdapterModel& Row() const { return *row_; }
  const char* ModelName() const { return row_->name; }
  uint32_t Features() const { return row_->features; }

  uint16_t modelCode = 0;
  uint16_t AdapterID = morvane::kUnboundAdapterID;
  uint32_t Location0 = morvane::kNoLocation;
  uint32_t Location1 = 0;
  uint32_t SerialPort = 1, TraceProtData = 0, LEDStartup = 0, BootTimeout = 40, MasterMode = 0, Latency = 2,
           BusMaster = 1;
  std::vector<std::unique_ptr<LineConfig>> lines;
  RawRecords unknown;

 private:
  void AddDefaultLines(const ConfigModel& model);
  const AdapterModel* row_;
};

// The whole configuration of the driver as the tool edits it.
class ConfigModel {
 public:
  ConfigModel() = default;
  ConfigModel(const ConfigModel&) = delete;
  ConfigModel& operator=(const ConfigModel&) = delete;

  // Drops everything: services, ports, adapters, kept records.
  void Clear();
  bool Empty() const;

  // Adds the content of a block to the model (it does not clear it first).
  // A record whose length is below 4 or that runs past its container ends
  // the walk of that level; what was built up to it stays.
  void ParseConfigBlock(const uint8_t* block, size_t length);
  // Writes the whole model: global services, ports, adapters, then the kept
  // top-level records. False, with the reason, when the block would exceed
  // the limit or a text or list does not fit its length byte; `out` is then
  // left empty.
  bool SerializeConfigBlock(Bytes* out, SerializeError* error = nullptr) const;

  // The 1-based position of a port in the list, 0 when it is not there.
  uint32_t PortNumber(const std::shared_ptr<VirtualComPort>& port) const;

  std::unique_ptr<GlobalCapiService> capiService;
  std::unique_ptr<GlobalRasService> rasService;
  std::vector<std::shared_ptr<VirtualComPort>> ports;
  std::vector<std::unique_ptr<AdapterConfig>> adapters;
  RawRecords unknown;
  bool modified = false;
};

// Configuration files hold the raw block, no header.
enum class FileStatus {
  kOk,
  kCannotOpen,   // missing or not readable / not creatable
  kTooLarge,     // more than the driver's block can hold
  kEmpty,        // holds no configuration
  kBroken,       // a record runs past its container or is shorter than its header
  kReadError,
  kWriteError,   // nothing was left behind under the name
  kNotSerializable,  // the model does not fit a block (see the SerializeError)
};

// Reads a file's block: only a whole, valid block comes back (kOk);
// anything else leaves `block` empty.
FileStatus ReadConfigFile(const std::string& name, Bytes* block);
// Empties the model, then reads the file; only a whole, valid block is
// parsed, so a truncated file never becomes a partial configuration. A
// loaded model is marked modified.
FileStatus LoadConfigFile(const std::string& name, ConfigModel* model);
// Serializes the model, then writes it through a temporary file beside the
// target that is renamed over it once complete (mode 0600: the block may
// hold passwords). On any failure the target is untouched and no temporary
// file stays.
FileStatus SaveConfigFile(const std::string& name, const ConfigModel& model, SerializeError* error = nullptr);
// The same for bytes already serialized.
FileStatus WriteFileAtomically(const std::string& name, const Bytes& bytes);

}  // namespace selvit
