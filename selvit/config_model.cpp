/*
 * Turns a binary configuration block into an editable tree of services, ports, adapters and lines,
 * and writes that tree back as a block or a file. Reading walks nested records: each object starts
 * from its defaults, takes the keys it knows and keeps the other records as raw bytes in its
 * `unknown` list. Writing goes through one BlockWriter, which remembers the first error and
 * ignores what follows, so only the end result needs a check. Known records are written before the
 * unknown ones, and global services and ports before adapters, because reading an adapter looks
 * both up in the model.
 */
#include "selvit/config_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace selvit {

using morvane::CFG_ADAPTER;
using morvane::CFG_CAPI_SERVICE;
using morvane::CFG_COMPORT;
using morvane::CFG_LINE;
using morvane::CFG_RAS_SERVICE;
using morvane::ConfigRecord;
using morvane::ConfigRecordWalker;
namespace key = morvane::cfgkey;

// A protocol number beyond the table gets 30 channels instead of an out-of-range read.
uint32_t ProtocolCapacityOf(uint32_t dChanProt) {
  constexpr size_t kKnown = sizeof ProtocolCapacity / sizeof ProtocolCapacity[0];
  return dChanProt < kKnown ? ProtocolCapacity[dChanProt] : 30;
}

// --- Writing -------------------------------------------------------------------

void BlockWriter::Fail(SerializeError::Kind kind, uint16_t recordKey, size_t size) {
  // The first error wins; later ones would only be its consequences and would hide the key that
  // caused it.
  if (error_) return;
  error_.kind = kind;
  error_.key = recordKey;
  error_.size = size;
}

// Every append asks here first. Once an error is set it refuses all further bytes, so data_ stops
// growing and the callers need no checks between records.
bool BlockWriter::Room(size_t more) {
  if (error_) return false;
  if (data_.size() + more > limit_) {
    Fail(SerializeError::kTooLarge, 0, data_.size() + more);
    return false;
  }
  return true;
}

void BlockWriter::U16(uint16_t value) {
  if (!Room(2)) return;
  data_.push_back(uint8_t(value));
  data_.push_back(uint8_t(value >> 8));
}

void BlockWriter::U32(uint32_t value) {
  if (!Room(4)) return;
  for (int shift = 0; shift < 32; shift += 8) data_.push_back(uint8_t(value >> shift));
}

void BlockWriter::Dword(uint16_t recordKey, uint32_t value) {
  // Room for the whole record is claimed before its first byte, so a full block never ends in half
  // a record. The length of 8 covers key, length field and value.
  if (!Room(8)) return;
  U16(recordKey);
  U16(8);
  U32(value);
}

void BlockWriter::String(uint16_t recordKey, const std::string& text) {
  if (text.size() > 0xFF) return Fail(SerializeError::kTextTooLong, recordKey, text.size());
  if (!Room(5 + text.size())) return;
  U16(recordKey);
  // The length counts the 4-byte header, the count byte and the text: a text of 4 characters makes
  // a record of 9 bytes.
  U16(uint16_t(5 + text.size()));
  data_.push_back(uint8_t(text.size()));
  data_.insert(data_.end(), text.begin(), text.end());
}

void BlockWriter::StringList(uint16_t recordKey, const std::vector<std::string>& entries) {
  if (entries.size() > 0xFF) return Fail(SerializeError::kListTooLong, recordKey, entries.size());
  // The full size is worked out before anything is written, so an entry that is too long leaves no
  // partial list behind. Entries of 2 and 3 characters give 5 + 3 + 4 = 12. The largest list, 255
  // entries of 255 characters, gives 5 + 255 * 256 = 65285, which still fits the 16-bit length.
  size_t total = 5;
  for (const std::string& entry : entries) {
    if (entry.size() > 0xFF) return Fail(SerializeError::kTextTooLong, recordKey, entry.size());
    total += 1 + entry.size();
  }
  if (!Room(total)) return;
  U16(recordKey);
  U16(uint16_t(total));
  data_.push_back(uint8_t(entries.size()));
  for (const std::string& entry : entries) {
    data_.push_back(uint8_t(entry.size()));
    data_.insert(data_.end(), entry.begin(), entry.end());
  }
}

void BlockWriter::ByteList(uint16_t recordKey, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > 0xFF) return Fail(SerializeError::kListTooLong, recordKey, bytes.size());
  if (!Room(5 + bytes.size())) return;
  U16(recordKey);
  U16(uint16_t(5 + bytes.size()));
  data_.push_back(uint8_t(bytes.size()));
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

// Adds no key or length of its own: the bytes must be a complete record, as Copy takes them from a
// block.
void BlockWriter::Raw(const Bytes& record) {
  if (!Room(record.size())) return;
  data_.insert(data_.end(), record.begin(), record.end());
}

void BlockWriter::RawList(const RawRecords& records) {
  for (const Bytes& record : records) Raw(record);
}

// Starts a container with a length of 0 and returns its offset, which the matching Close needs to
// fill in the real length. An offset is used because data_ may move its storage as it grows.
// Containers nest, so inner ones must be closed before outer ones.
size_t BlockWriter::Open(uint16_t tag) {
  const size_t at = data_.size();
  U16(tag);
  U16(0);
  return at;
}

void BlockWriter::Close(size_t at) {
  // After an error Open may have written no header, so data_[at + 2] need not exist; this return
  // has to come before the patch.
  if (error_) return;
  // The limit keeps every container below 64 KB; a length that would not
  // fit its field is refused all the same rather than wrapped.
  const size_t length = data_.size() - at;
  if (length > 0xFFFF) return Fail(SerializeError::kTooLarge, 0, length);
  // The length runs from the container's own key to its last child: a container with one Dword
  // record gets 4 + 8 = 12.
  data_[at + 2] = uint8_t(length);
  data_[at + 3] = uint8_t(length >> 8);
}

// --- Reading -------------------------------------------------------------------

namespace {

// Takes the bytes out of the block, so that a kept record outlives the buffer it was read from.
Bytes Copy(const ConfigRecord& record) { return Bytes(record.data, record.data + record.length); }

bool ReadDword(const ConfigRecord& record, uint32_t* out) { return morvane::ReadConfigDword(record.Payload(), out); }

bool ReadString(const ConfigRecord& record, std::string* out) {
  const uint8_t* text;
  size_t length;
  if (!morvane::LocateConfigString(record.Payload(), &text, &length)) return false;
  out->assign(reinterpret_cast<const char*>(text), length);
  return true;
}

// u8 count, then count times {u8 n, n bytes}, every entry inside the payload.
bool ReadStringList(const ConfigRecord& record, std::vector<std::string>* out) {
  const ConfigSpan payload = record.Payload();
  if (payload.Size() < 1) return false;
  std::vector<std::string> entries;
  const uint8_t* at = payload.begin + 1;
  for (unsigned i = 0; i < payload.begin[0]; ++i) {
    // The end is tested before the entry's length byte is read, then that length against what is
    // left. Entries gather in a local list, so a broken record leaves the caller's default
    // untouched.
    if (at >= payload.end || size_t(payload.end - at) < size_t(1) + *at) return false;
    entries.emplace_back(reinterpret_cast<const char*>(at + 1), *at);
    at += 1 + *at;
  }
  *out = std::move(entries);
  return true;
}

bool ReadByteList(const ConfigRecord& record, std::vector<uint8_t>* out) {
  const uint8_t* bytes;
  size_t count;
  if (!morvane::ReadConfigByteList(record.Payload(), &bytes, &count)) return false;
  out->assign(bytes, bytes + count);
  return true;
}

// What a container's reader made of one child.
enum class Taken {
  kForeign,     // not a key of this container: kept as it is
  kRead,        // the first record of its key, read
  kUnreadable,  // the first record of its key, too short for its kind: kept, and the default stays
  kRepeatable,  // read; the key may come again (lines, modems, ports)
};

// Walks a container's children in block order. The first record of a key
// goes to `take`; later records of the same key, foreign keys and records
// `take` cannot read are kept in `unknown` in their order.
template <typename Take>
void ReadChildren(ConfigSpan children, RawRecords* unknown, Take take) {
  // Holds the keys whose first record has been dealt with, readable or not. An unreadable first
  // record therefore still blocks a later one of the same key, which goes to `unknown` instead of
  // replacing the default. Foreign and repeatable keys are not entered, so each of their records
  // reaches `take`.
  std::vector<uint16_t> seen;
  ConfigRecordWalker walker(children);
  ConfigRecord record;
  while (walker.Next(&record)) {
    if (std::find(seen.begin(), seen.end(), record.tag) != seen.end()) {
      unknown->push_back(Copy(record));
      continue;
    }
    switch (take(record)) {
      case Taken::kForeign:
        unknown->push_back(Copy(record));
        break;
      case Taken::kUnreadable:
        unknown->push_back(Copy(record));
        seen.push_back(record.tag);
        break;
      case Taken::kRead:
        seen.push_back(record.tag);
        break;
      case Taken::kRepeatable:
        break;
    }
  }
}

Taken Outcome(bool read) { return read ? Taken::kRead : Taken::kUnreadable; }

}  // namespace

// --- Services ------------------------------------------------------------------

void ServiceConfig::Read(ConfigSpan children, uint16_t extraKey, uint32_t* extra) {
  // Fields whose key is missing or unreadable keep the value they had before the call, so the
  // defaults must be set first.
  ReadChildren(children, &unknown, [&](const ConfigRecord& record) {
    switch (record.tag) {
      case key::AcceptCalls: return Outcome(ReadDword(record, &AcceptCalls));
      case key::AcceptMSNs: return Outcome(ReadDword(record, &AcceptMSNs));
      case key::AcceptLow: return Outcome(ReadString(record, &AcceptLow));
      case key::AcceptHigh: return Outcome(ReadString(record, &AcceptHigh));
      default:
        // extraKey is only known at run time and cannot be a case label; it lets the service types
        // share this reader while each stores its own extra value.
        if (record.tag == extraKey) return Outcome(ReadDword(record, extra));
        return Taken::kForeign;
    }
  });
}

void ServiceConfig::Write(BlockWriter& writer, uint16_t tag, uint16_t extraKey, uint32_t extra) const {
  const size_t at = writer.Open(tag);
  writer.Dword(key::AcceptCalls, AcceptCalls);
  writer.Dword(key::AcceptMSNs, AcceptMSNs);
  writer.String(key::AcceptLow, AcceptLow);
  writer.String(key::AcceptHigh, AcceptHigh);
  writer.Dword(extraKey, extra);
  writer.RawList(unknown);
  writer.Close(at);
}

// The default comes from the line's current settings, so the line's keys must already be set when
// a service is built. The constructor below starts from this default and lets a Channels record
// override it.
LineCapiService::LineCapiService(LineConfig* line) : ServiceConfig(line), Channels(line->MaxServiceChannels()) {}
LineCapiService::LineCapiService(LineConfig* line, ConfigSpan children) : LineCapiService(line) {
  Read(children, key::Channels, &Channels);
}
void LineCapiService::Serialize(BlockWriter& writer) const { Write(writer, CFG_CAPI_SERVICE, key::Channels, Channels); }

LineRasService::LineRasService(LineConfig* line) : ServiceConfig(line), Channels(line->MaxServiceChannels()) {}
LineRasService::LineRasService(LineConfig* line, ConfigSpan children) : LineRasService(line) {
  Read(children, key::Channels, &Channels);
}
void LineRasService::Serialize(BlockWriter& writer) const { Write(writer, CFG_RAS_SERVICE, key::Channels, Channels); }

LineModem::LineModem(LineConfig* line, ConfigSpan children, const ConfigModel& model) : ServiceConfig(line) {
  // Ports are numbered from 1 in the order of model.ports. A record without a ModemID means the
  // first port; 0 or a number past the list leaves the modem without a port.
  uint32_t modemId = 1;
  Read(children, key::ModemID, &modemId);
  if (modemId >= 1 && modemId <= model.ports.size()) port = model.ports[modemId - 1];
}

void LineModem::Serialize(BlockWriter& writer) const {
  // The number is worked out afresh from the port's present place in the list, so it follows when
  // ports are added or removed before it. A port that no longer exists gives 0.
  Write(writer, CFG_COMPORT, key::ModemID, Line()->Model().PortNumber(port.lock()));
}

// At the top level a service is a plain Dword record used as an on switch, while the same tag
// inside a line is a container.
void GlobalCapiService::Serialize(BlockWriter& writer) const { writer.Dword(CFG_CAPI_SERVICE, 1); }
void GlobalRasService::Serialize(BlockWriter& writer) const { writer.Dword(CFG_RAS_SERVICE, 1); }

// --- Virtual COM ports -----------------------------------------------------------

VirtualComPort::VirtualComPort(ConfigSpan children) {
  ReadChildren(children, &unknown, [&](const ConfigRecord& record) {
    switch (record.tag) {
      case key::Name: return Outcome(ReadString(record, &Name));
      case key::Port: return Outcome(ReadDword(record, &Port));
      default: return Taken::kForeign;
    }
  });
}

void VirtualComPort::Serialize(BlockWriter& writer) const {
  const size_t at = writer.Open(CFG_COMPORT);
  writer.String(key::Name, Name);
  writer.Dword(key::Port, Port);
  writer.RawList(unknown);
  writer.Close(at);
}

// --- Lines -----------------------------------------------------------------------

namespace {

enum class Shape : uint8_t { kDword, kString, kStringList, kByteList };
// A marker that SetDefaults replaces with the row's channel count; it is not a value to be written
// to a block.
constexpr uint32_t kModelChannels = 0xFFFFFFFF;  // default: the model's B channels per line

// One row of the table that drives the defaults, reading and writing of a line. The shape tells
// which member pointer is set: dword or text, and neither for the two list shapes. Those go
// straight to MSNMapping and SIPCodecs, so a further list key would need more than a new row.
struct LineKey {
  uint16_t key;
  Shape shape;
  uint32_t LineConfig::*dword;
  std::string LineConfig::*text;
  uint32_t bri;  // default of a basic-rate model
  uint32_t pri;  // default of a primary-rate model (feature 0x8)
  const char* textDefault;
};

using L = LineConfig;
constexpr LineKey D(uint16_t k, uint32_t L::*field, uint32_t bri, uint32_t pri) {
  return {k, Shape::kDword, field, nullptr, bri, pri, nullptr};
}
constexpr LineKey S(uint16_t k, std::string L::*field, const char* text = "") {
  return {k, Shape::kString, nullptr, field, 0, 0, text};
}

// Every key of a line in the order the tool writes them.
// clang-format off
constexpr LineKey kLineKeys[] = {
    D(key::LineType, &L::LineType, 0, 1),
    D(key::TEIValue, &L::TEIValue, 0, 1),
    D(key::Layer2State, &L::Layer2State, 1, 1),
    D(key::NT2Mode, &L::NT2Mode, 0, 1),
    D(key::AutoReject, &L::AutoReject, 0, 5),
    D(key::NumberType, &L::NumberType, 0, 0),
    D(key::DChanProt, &L::DChanProt, 2, 2),
    D(key::AudioCode, &L::AudioCode, 0, 0),
    D(key::NTMode, &L::NTMode, 0, 0),
    D(key::ToneSequence, &L::ToneSequence, 0, 0),
    D(key::HighZ, &L::HighZ, 0, 0),
    D(key::ECTType, &L::ECTType, 1, 1),
    D(key::ProgressMode, &L::ProgressMode, 0, 0),
    D(key::RejectPDUs, &L::RejectPDUs, 0, 0),
    D(key::AppendQSIGNames, &L::AppendQSIGNames, 0, 0),
    D(key::FilterNumbers, &L::FilterNumbers, 1, 1),
    D(key::TransparentDchan, &L::TransparentDchan, 1, 1),
    D(key::Presentation, &L::Presentation, 0, 0),
    D(key::ChanInfo, &L::ChanInfo, 1, 0),
    D(key::ScaledPRI, &L::ScaledPRI, 0, 0),
    D(key::LowB, &L::LowB, 1, 1),
    D(key::CountB, &L::CountB, kModelChannels, kModelChannels),
    D(key::Framing, &L::Framing, 0, 0),
    D(key::Coding, &L::Coding, 0, 0),
    D(key::V110Timeout, &L::V110Timeout, 10, 10),
    D(key::CRLength, &L::CRLength, 1, 2),
    D(key::BChanIE, &L::BChanIE, 0, 1),
    D(key::PABXType, &L::PABXType, 0, 0),
    D(key::QSIGStandard, &L::QSIGStandard, 0, 0),
    D(key::SPIDMode, &L::SPIDMode, 1, 0),
    S(key::DDILow, &L::DDILow),
    S(key::DDIHigh, &L::DDIHigh),
    {key::MSNMapping, Shape::kStringList, nullptr, nullptr, 0, 0, nullptr},
    S(key::SPID, &L::SPID),
    S(key::SIPDisplayName, &L::SIPDisplayName, "SIP User"),
    S(key::SIPLocalDomain, &L::SIPLocalDomain),
    S(key::SIPLocalAddr, &L::SIPLocalAddr),
    S(key::SIPLocalPort, &L::SIPLocalPort, "5060"),
    S(key::SIPDefaultDomain, &L::SIPDefaultDomain),
    S(key::SIPDfltTransport, &L::SIPDfltTransport, "UDP"),
    S(key::SIPRtpLow, &L::SIPRtpLow, "10240"),
    S(key::SIPRtpHigh, &L::SIPRtpHigh, "11263"),
    S(key::SIPRegistrarAddress, &L::SIPRegistrarAddress),
    S(key::SIPRegistrarPort, &L::SIPRegistrarPort, "5060"),
    S(key::SIPRegistrarUser, &L::SIPRegistrarUser),
    S(key::SIPRegistrarPswd, &L::SIPRegistrarPswd),
    S(key::SIPProxyAddress, &L::SIPProxyAddress),
    S(key::SIPProxyPort, &L::SIPProxyPort, "5060"),
    S(key::SIPProxyUser, &L::SIPProxyUser),
    S(key::SIPProxyPswd, &L::SIPProxyPswd),
    S(key::SIPStunAddress, &L::SIPStunAddress),
    S(key::SIPStunPort, &L::SIPStunPort, "3478"),
    S(key::SIPOwnRegistrar, &L::SIPOwnRegistrar),
    {key::SIPCodecs, Shape::kByteList, nullptr, nullptr, 0, 0, nullptr},
};
// clang-format on

const uint8_t kDefaultCodecs[] = {128, 131, 1, 2, 4, 5, 6, 7, 8};

// Null means the key does not belong to a line, and LineConfig::Read then keeps the record as
// foreign.
const LineKey* FindLineKey(uint16_t k) {
  for (const LineKey& entry : kLineKeys) {
    if (entry.key == k) return &entry;
  }
  return nullptr;
}

}  // namespace

// The defaults come before the services, which take their channel count from them. A SIP line gets
// no RAS service. The line keeps the addresses of row and model and hands its own to the services,
// so row and model must outlive it and the line must stay where it was built.
LineConfig::LineConfig(const AdapterModel& row, const ConfigModel& model) : row_(&row), model_(&model) {
  SetDefaults();
  if (model.capiService) capi = std::make_unique<LineCapiService>(this);
  if (model.rasService && !IsSip()) ras = std::make_unique<LineRasService>(this);
}

// Services come only from the block here: a line stored without a service record has none, even
// when the model has that service switched on.
LineConfig::LineConfig(const AdapterModel& row, const ConfigModel& model, ConfigSpan children)
    : row_(&row), model_(&model) {
  SetDefaults();
  Read(children);
}

bool LineConfig::IsPrimaryRate() const { return (row_->features & morvane::MODEL_PRIMARY_RATE) != 0; }
bool LineConfig::IsSip() const { return (row_->features & morvane::MODEL_SIP) != 0; }

void LineConfig::SetDefaults() {
  const bool primary = IsPrimaryRate();
  for (const LineKey& entry : kLineKeys) {
    if (entry.dword) {
      const uint32_t value = primary ? entry.pri : entry.bri;
      // On a row with 2 channels CountB becomes 2; other fields take the basic-rate or
      // primary-rate column as it stands.
      this->*entry.dword = value == kModelChannels ? row_->channels : value;
    } else if (entry.text) {
      this->*entry.text = entry.textDefault;
    }
  }
  // The two lists have no member pointer in the table, so the loop passes them over and they are
  // set here.
  MSNMapping.clear();
  SIPCodecs.assign(std::begin(kDefaultCodecs), std::end(kDefaultCodecs));
}

void LineConfig::Read(ConfigSpan children) {
  // Keys first, whatever their place: the services' defaults depend on them.
  std::vector<ConfigRecord> services;
  ReadChildren(children, &unknown, [&](const ConfigRecord& record) {
    switch (record.tag) {
      case CFG_CAPI_SERVICE:
      case CFG_RAS_SERVICE:
        // The record is only put aside; its payload still points into the block, which must stay
        // valid until the loop below has built the services.
        services.push_back(record);
        return Taken::kRead;
      case CFG_COMPORT:
        services.push_back(record);
        // Each port record becomes a modem of its own, while a second CAPI or RAS record is kept
        // as unknown.
        return Taken::kRepeatable;
      default:
        break;
    }
    const LineKey* entry = FindLineKey(record.tag);
    if (!entry) return Taken::kForeign;
    switch (entry->shape) {
      case Shape::kDword: return Outcome(ReadDword(record, &(this->*entry->dword)));
      case Shape::kString: return Outcome(ReadString(record, &(this->*entry->text)));
      case Shape::kStringList: return Outcome(ReadStringList(record, &MSNMapping));
      case Shape::kByteList: return Outcome(ReadByteList(record, &SIPCodecs));
    }
    return Taken::kForeign;
  });
  // All keys are in place now, so MaxServiceChannels sees the stored DChanProt, ScaledPRI and
  // CountB rather than their defaults.
  for (const ConfigRecord& record : services) {
    if (record.tag == CFG_CAPI_SERVICE) {
      capi = std::make_unique<LineCapiService>(this, record.Payload());
    } else if (record.tag == CFG_RAS_SERVICE) {
      ras = std::make_unique<LineRasService>(this, record.Payload());
    } else {
      modems.push_back(std::make_unique<LineModem>(this, record.Payload(), *model_));
    }
  }
}

// Writes every key of the table, including those still at their default. Unknown records follow
// last, so when the block is read again a repeated key still finds the tool's own value first.
void LineConfig::Serialize(BlockWriter& writer) const {
  const size_t at = writer.Open(CFG_LINE);
  for (const LineKey& entry : kLineKeys) {
    switch (entry.shape) {
      case Shape::kDword: writer.Dword(entry.key, this->*entry.dword); break;
      case Shape::kString: writer.String(entry.key, this->*entry.text); break;
      case Shape::kStringList: writer.StringList(entry.key, MSNMapping); break;
      case Shape::kByteList: writer.ByteList(entry.key, SIPCodecs); break;
    }
  }
  if (capi) capi->Serialize(writer);
  if (ras) ras->Serialize(writer);
  for (const auto& modem : modems) modem->Serialize(writer);
  writer.RawList(unknown);
  writer.Close(at);
}

// Which limit counts depends on the line: a SIP or scaled primary-rate line uses the configured
// CountB, a basic-rate line the row's channels, and any other primary-rate line the smaller of row
// and protocol. A row with 30 channels and a protocol capacity of 23 gives 23.
uint32_t LineConfig::MaxServiceChannels() const {
  if (IsSip()) return CountB;
  if (!IsPrimaryRate()) return row_->channels;
  if (ScaledPRI) return CountB;
  return std::min<uint32_t>(row_->channels, ProtocolCapacityOf(DChanProt));
}

// Unlike MaxServiceChannels, a primary-rate line is not held to the row's channels here: with 8
// channels in the row and a protocol capacity of 30 the range is 30.
uint32_t LineConfig::ChannelRange() const {
  if (IsSip()) return CountB;
  if (IsPrimaryRate()) return ProtocolCapacityOf(DChanProt);
  return row_->channels;
}

// Takes the smaller of row and protocol for basic rate as well, and ScaledPRI plays no part.
uint32_t LineConfig::UsableChannels() const {
  if (IsSip()) return CountB;
  return std::min<uint32_t>(row_->channels, ProtocolCapacityOf(DChanProt));
}

// --- Adapters --------------------------------------------------------------------

namespace {

// The second hardware id is preferred; 0 there means the row has none and the first is used.
uint32_t Location1Default(const AdapterModel& row) { return row.hardwareId2 != 0 ? row.hardwareId2 : row.hardwareId1; }

}  // namespace

AdapterConfig::AdapterConfig(const AdapterModel& row, const ConfigModel& model)
    : modelCode(morvane::CodeOf(row)), Location1(Location1Default(row)), row_(&row) {
  if (row.features & morvane::MODEL_BUS_MASTER_OFF) BusMaster = 0;
  AddDefaultLines(model);
}

// Runs the default constructor first, so that settings missing from the record keep the defaults
// of the row, such as BusMaster 0 for a row with that feature bit. The default lines made on the
// way are dropped, since the stored ones take their place.
AdapterConfig::AdapterConfig(const AdapterModel& row, const ConfigModel& model, const uint8_t* record, size_t length)
    : AdapterConfig(row, model) {
  lines.clear();
  const morvane::AdapterRecord header = morvane::AdapterRecord::From(const_cast<uint8_t*>(record), length);
  // These four come from the record's fixed part, not from child records, and replace the values
  // derived from the row.
  modelCode = header.GetModelCode();
  AdapterID = header.GetAdapterID();
  Location0 = header.GetLocation0();
  Location1 = header.GetLocation1();
  ReadChildren(header.Records(), &unknown, [&](const ConfigRecord& child) {
    uint32_t* field = nullptr;
    switch (child.tag) {
      case key::SerialPort: field = &SerialPort; break;
      case key::TraceProtData: field = &TraceProtData; break;
      case key::LEDStartup: field = &LEDStartup; break;
      case key::BootTimeout: field = &BootTimeout; break;
      case key::MasterMode: field = &MasterMode; break;
      case key::Latency: field = &Latency; break;
      case key::BusMaster: field = &BusMaster; break;
      case CFG_LINE:
        lines.push_back(std::make_unique<LineConfig>(row, model, child.Payload()));
        return Taken::kRepeatable;
      default: return Taken::kForeign;
    }
    // Reached only with `field` set, as the line and foreign cases have returned by then.
    return Outcome(ReadDword(child, field));
  });
  // Tops up a record that holds fewer lines than the row: with 4 in the row and 1 stored, 3
  // default lines are added. Surplus stored lines stay.
  AddDefaultLines(model);
}

void AdapterConfig::AddDefaultLines(const ConfigModel& model) {
  while (lines.size() < row_->lines) lines.push_back(std::make_unique<LineConfig>(*row_, model));
}

void AdapterConfig::Serialize(BlockWriter& writer) const {
  const size_t at = writer.Open(CFG_ADAPTER);
  // The fixed part of 12 bytes has no keys, so its order and widths must match what AdapterRecord
  // reads; child records may start only behind it.
  writer.U16(modelCode);
  writer.U16(AdapterID);
  writer.U32(Location0);
  writer.U32(Location1);
  writer.Dword(key::SerialPort, SerialPort);
  writer.Dword(key::TraceProtData, TraceProtData);
  writer.Dword(key::LEDStartup, LEDStartup);
  writer.Dword(key::BootTimeout, BootTimeout);
  writer.Dword(key::MasterMode, MasterMode);
  writer.Dword(key::Latency, Latency);
  writer.Dword(key::BusMaster, BusMaster);
  for (const auto& line : lines) line->Serialize(writer);
  writer.RawList(unknown);
  writer.Close(at);
}

// --- The model -------------------------------------------------------------------

void ConfigModel::Clear() {
  capiService.reset();
  rasService.reset();
  adapters.clear();
  ports.clear();
  unknown.clear();
}

// Records kept as unknown count as content, since they would be written out too.
bool ConfigModel::Empty() const {
  return !capiService && !rasService && ports.empty() && adapters.empty() && unknown.empty();
}

// The counterpart of the lookup in LineModem: the first port is 1, and 0 stands for no port or one
// that is not in the list.
uint32_t ConfigModel::PortNumber(const std::shared_ptr<VirtualComPort>& port) const {
  if (!port) return 0;
  const auto it = std::find(ports.begin(), ports.end(), port);
  return it == ports.end() ? 0 : uint32_t(it - ports.begin() + 1);
}

// Adds to what the model already holds, so a caller that wants only this block clears the model
// first, as LoadConfigFile does.
void ConfigModel::ParseConfigBlock(const uint8_t* block, size_t length) {
  if (!block) return;
  bool capiSeen = false;
  bool rasSeen = false;
  // A global service record counts when it is the first of its type and
  // switches the service on; any other is kept as it is, so that a flag of
  // 0 or a later repetition reaches the driver unchanged.
  auto globalService = [](const ConfigRecord& record, bool* seen) {
    uint32_t value = 0;
    // `seen` is set even when the flag is 0 or unreadable. With records 0 and then 1, the first
    // leaves the service off, the second comes too late to switch it on, and both are kept as
    // unknown.
    const bool on = !*seen && ReadDword(record, &value) && value != 0;
    *seen = true;
    return on;
  };
  ConfigRecordWalker walker(ConfigSpan{block, block + length});
  ConfigRecord record;
  while (walker.Next(&record)) {
    switch (record.tag) {
      case CFG_ADAPTER: {
        const morvane::AdapterRecord header =
            morvane::AdapterRecord::From(const_cast<uint8_t*>(record.data), record.length);
        // The row is looked up only for a valid header. An adapter without a row is kept byte for
        // byte, so saving does not lose it.
        const AdapterModel* row = header ? morvane::FindAdapterModel(header.GetModelCode()) : nullptr;
        if (row) {
          adapters.push_back(std::make_unique<AdapterConfig>(*row, *this, record.data, record.length));
        } else {
          unknown.push_back(Copy(record));  // a model this tool has no row for
        }
        break;
      }
      case CFG_CAPI_SERVICE:
        if (globalService(record, &capiSeen)) {
          capiService = std::make_unique<GlobalCapiService>();
        } else {
          unknown.push_back(Copy(record));
        }
        break;
      case CFG_RAS_SERVICE:
        if (globalService(record, &rasSeen)) {
          rasService = std::make_unique<GlobalRasService>();
        } else {
          unknown.push_back(Copy(record));
        }
        break;
      case CFG_COMPORT:
        ports.push_back(std::make_shared<VirtualComPort>(record.Payload()));
        break;
      default:
        unknown.push_back(Copy(record));
        break;
    }
  }
}

bool ConfigModel::SerializeConfigBlock(Bytes* out, SerializeError* error) const {
  // The order matters for reading back: a default line asks the model whether the services are on,
  // and a modem finds its port by number, so both must be known before the first adapter.
  BlockWriter writer;
  if (capiService) capiService->Serialize(writer);
  if (rasService) rasService->Serialize(writer);
  for (const auto& port : ports) port->Serialize(writer);
  for (const auto& adapter : adapters) adapter->Serialize(writer);
  writer.RawList(unknown);
  if (error) *error = writer.Error();
  // One check covers all the writes above. On failure the output is emptied, so a cut-off block
  // cannot be taken for a whole one.
  if (writer.Error()) {
    out->clear();
    return false;
  }
  *out = writer.Take();
  return true;
}

// --- Files -----------------------------------------------------------------------

FileStatus ReadConfigFile(const std::string& name, Bytes* out) {
  out->clear();
  // Without waiting: a FIFO given as the file would block the open.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileStatus::kCannotOpen;
  struct stat info {};
  // The open descriptor is examined, not the name, so the file checked is the one read.
  // Directories, devices and pipes are refused.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return FileStatus::kCannotOpen;
  }
  // One byte more than a block may hold tells a file that is too large.
  Bytes block(kConfigBlockSize + 1);
  size_t length = 0;
  // A read may return less than asked, so the loop goes on until the end of the file or a full
  // buffer. A signal that interrupts it is no error.
  while (length < block.size()) {
    const ssize_t n = ::read(fd, block.data() + length, block.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return FileStatus::kReadError;
    }
    if (n == 0) break;
    length += size_t(n);
  }
  ::close(fd);
  if (length > kConfigBlockSize) return FileStatus::kTooLarge;
  if (length == 0) return FileStatus::kEmpty;
  // Checked before `out` is set, so a caller gets bytes only together with kOk.
  if (!morvane::ValidateConfigBlock(block.data(), length)) return FileStatus::kBroken;
  block.resize(length);
  *out = std::move(block);
  return FileStatus::kOk;
}

FileStatus LoadConfigFile(const std::string& name, ConfigModel* model) {
  // Cleared before the file is read: when loading fails the model is empty, not the previous one.
  model->Clear();
  Bytes block;
  const FileStatus status = ReadConfigFile(name, &block);
  if (status != FileStatus::kOk) return status;
  model->ParseConfigBlock(block.data(), block.size());
  model->modified = true;  // not yet what the driver has
  return FileStatus::kOk;
}

FileStatus WriteFileAtomically(const std::string& name, const Bytes& bytes) {
  // The temporary file lies beside the target because rename cannot cross file systems. mkostemp
  // replaces the X characters in place, so `temporary` then holds the real name.
  std::string temporary = name + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return FileStatus::kCannotOpen;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure too; otherwise the loop could spin without
    // progress.
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The data are flushed before the rename, so the name does not come to point at a file whose
  // contents have yet to reach the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even after a failed write, and its own
  // error still counts.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), name.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return FileStatus::kWriteError;
  }
  return FileStatus::kOk;
}

FileStatus SaveConfigFile(const std::string& name, const ConfigModel& model, SerializeError* error) {
  Bytes block;
  // The block is complete before any file is touched, so a model that cannot be serialized leaves
  // the existing file as it was.
  if (!model.SerializeConfigBlock(&block, error)) return FileStatus::kNotSerializable;
  return WriteFileAtomically(name, block);
}

}  // namespace selvit
