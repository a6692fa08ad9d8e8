#include "morvane/core/msgmap.h"

namespace morvane {
namespace {

// CAPI message layout: u16 total length, u16 application, command,
// sub-command, u16 message number, then the parameters; a FACILITY message
// has the u32 address, the u16 selector and the facility parameter struct.
constexpr size_t kSelectorOffset = 12;
constexpr size_t kParameterOffset = 14;

uint16_t ReadWord(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The message as far as both the buffer and its own length field reach.
std::span<const uint8_t> MessageExtent(std::span<const uint8_t> message) {
  if (message.size() < 2) return message;
  const size_t stated = ReadWord(message, 0);
  return message.first(stated < message.size() ? stated : message.size());
}

// The first word of the facility parameter's contents, when the whole
// struct lies inside the message and holds at least a word.
std::optional<int16_t> ParameterWord(std::span<const uint8_t> message) {
  if (message.size() <= kParameterOffset) return std::nullopt;
  size_t contents = kParameterOffset + 1;
  size_t length = message[kParameterOffset];
  if (length == 0xFF) {
    if (message.size() < kParameterOffset + 3) return std::nullopt;
    length = ReadWord(message, kParameterOffset + 1);
    contents = kParameterOffset + 3;
  }
  if (length < 2 || length > message.size() - contents) return std::nullopt;
  return static_cast<int16_t>(ReadWord(message, contents));
}

bool SubKeyMatches(int16_t rowSubKey, std::optional<int16_t> subKey) {
  return rowSubKey == kAnySubKey || (subKey && *subKey == rowSubKey);
}

}  // namespace

const MessageMap MessageMapBase::kEmptyMap{nullptr, {}};

FacilityKeys ExtractFacilityKeys(std::span<const uint8_t> message, bool response) {
  FacilityKeys keys;
  message = MessageExtent(message);
  if (message.size() < kSelectorOffset + 2) return keys;
  const uint16_t selector = ReadWord(message, kSelectorOffset);
  keys.valid = true;
  keys.key = response ? FacilityResponseKey(selector) : FacilityKey(selector);
  keys.subKey = ParameterWord(message);
  return keys;
}

bool MessageMapBase::SetParent(MessageMapBase* parent) {
  for (MessageMapBase* p = parent; p; p = p->parent_)
    if (p == this) return false;
  parent_ = parent;
  return true;
}

const MessageMapRow* MessageMapBase::FindRow(int16_t key, std::optional<int16_t> subKey, HandlerKind kind,
                                             MessageMapBase*& owner) {
  for (MessageMapBase* object = this; object; object = object->parent_) {
    for (const MessageMap* map = object->GetMessageMap(); map; map = map->base) {
      for (const MessageMapRow& row : map->rows) {
        if (row.key != key || !SubKeyMatches(row.subKey, subKey)) continue;
        // A row that binds no handler of this kind (an event row met by a
        // request whose selector carries the event bit) is not a match:
        // there is nothing it could call.
        if (kind == HandlerKind::kFacility ? !row.onFacility : !row.onEvent) continue;
        owner = object;
        return &row;
      }
    }
  }
  return nullptr;
}

int MessageMapBase::Dispatch(MessageMapBase* sender, std::span<const uint8_t> message, int16_t key,
                             std::optional<int16_t> subKey) {
  MessageMapBase* owner = nullptr;
  const MessageMapRow* row = FindRow(key, subKey, HandlerKind::kFacility, owner);
  if (!row) return 0;
  row->onFacility(*owner, sender, message, *row);
  return 1;
}

int MessageMapBase::DispatchFacilityReq(MessageMapBase* sender, std::span<const uint8_t> message) {
  const FacilityKeys keys = ExtractFacilityKeys(message, false);
  return keys.valid ? Dispatch(sender, message, keys.key, keys.subKey) : 0;
}

int MessageMapBase::DispatchFacilityResp(MessageMapBase* sender, std::span<const uint8_t> message) {
  const FacilityKeys keys = ExtractFacilityKeys(message, true);
  return keys.valid ? Dispatch(sender, message, keys.key, keys.subKey) : 0;
}

int MessageMapBase::DispatchEvent(FacDescriptor* event, uint16_t code, uint16_t subCode, Controller* controller,
                                  uint32_t value, std::span<const uint8_t> data) {
  MessageMapBase* owner = nullptr;
  const MessageMapRow* row = FindRow(EventKey(code), static_cast<int16_t>(subCode), HandlerKind::kEvent, owner);
  if (!row) return 0;
  row->onEvent(*owner, event, controller, value, data);
  return 1;
}

}  // namespace morvane
