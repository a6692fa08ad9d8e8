// Message maps: per-class tables that bind CAPI FACILITY requests and
// responses, and the completions of supplementary-service invocations, to
// member handlers. A lookup searches the object's class chain (its map, the
// base class's map, ...) and then the same along a chain of parent objects,
// so that a PLCI's map falls back to its application's.
//
// A class with a map of its own:
//
//   class Plci20 : public Plci {
//    public:
//     const MessageMap* GetMessageMap() const override { return &kMessageMap; }
//     static const MessageMap kMessageMap;
//    private:
//     void HoldReq(MessageMapBase* sender, std::span<const uint8_t> message, const MessageMapRow& row);
//     void HoldResult(FacDescriptor* event, Controller* controller, uint32_t value, std::span<const uint8_t> data);
//     static const MessageMapRow kRows[];
//   };
//
//   const MessageMapRow Plci20::kRows[] = {
//       FacilityRow<&Plci20::HoldReq>(3, 2),
//       EventRow<&Plci20::HoldResult>(EventKey(3), 2),
//   };
//   const MessageMap Plci20::kMessageMap{&Plci::kMessageMap, kRows};
//
// Rows are constant data (no start-up code fills them); a handler runs on
// the object adjusted to the class that declares it, also when that class is
// reached through a virtual base.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "morvane/orlune/refobj.h"

namespace morvane {

class Controller;
class FacDescriptor;
class MessageMapBase;
struct MessageMapRow;

inline constexpr int16_t kAnySubKey = -1;

// Keys of the three kinds of dispatch.
constexpr int16_t FacilityKey(uint16_t selector) { return static_cast<int16_t>(selector); }
constexpr int16_t FacilityResponseKey(uint16_t selector) { return static_cast<int16_t>(selector | 0x8000); }
constexpr int16_t EventKey(uint16_t code) { return static_cast<int16_t>(code | 0x4000); }

// Handler A: a CAPI FACILITY request or response, with its bytes.
using FacilityHandler = void (*)(MessageMapBase& self, MessageMapBase* sender, std::span<const uint8_t> message,
                                 const MessageMapRow& row);
// Handler B: the outcome of a supplementary-service invocation.
using EventHandler = void (*)(MessageMapBase& self, FacDescriptor* event, Controller* controller, uint32_t value,
                              std::span<const uint8_t> data);

struct MessageMapRow {
  int16_t key;
  int16_t subKey;  // kAnySubKey matches every sub-key
  FacilityHandler onFacility;
  EventHandler onEvent;
};

// One class's map: its rows and the map of its base class (null ends the
// chain).
struct MessageMap {
  const MessageMap* base;
  std::span<const MessageMapRow> rows;
};

// The keys of a FACILITY_REQ or FACILITY_RESP: the selector (word at offset
// 12) and the first word of the facility parameter's contents (the struct at
// offset 14; long form when its first byte is 0xFF). Everything is read
// inside the message: too short for the selector gives no keys; a parameter
// that is missing, runs past the message or holds less than a word gives no
// sub-key, so only rows for any sub-key can match.
struct FacilityKeys {
  bool valid = false;
  int16_t key = 0;
  std::optional<int16_t> subKey;
};
FacilityKeys ExtractFacilityKeys(std::span<const uint8_t> message, bool response);

class MessageMapBase : public virtual RefObject {
 public:
  MessageMapBase() = default;

  // The map of the object's most-derived class that has one; the base class
  // has an empty map.
  virtual const MessageMap* GetMessageMap() const { return &kEmptyMap; }

  // The parent is not counted: its owner keeps it alive at least as long as
  // this object. A parent that would close a loop (this object somewhere up
  // the parent's chain) is refused and false returned, since a lookup would
  // never end.
  bool SetParent(MessageMapBase* parent);
  MessageMapBase* Parent() const { return parent_; }

  // 1 when a row handled it, 0 when none matched. Without a sub-key only
  // rows for any sub-key match.
  int Dispatch(MessageMapBase* sender, std::span<const uint8_t> message, int16_t key,
               std::optional<int16_t> subKey);
  int DispatchFacilityReq(MessageMapBase* sender, std::span<const uint8_t> message);
  int DispatchFacilityResp(MessageMapBase* sender, std::span<const uint8_t> message);
  // Key = code | 0x4000, sub-key = subCode (the event's facility selector
  // and function).
  int DispatchEvent(FacDescriptor* event, uint16_t code, uint16_t subCode, Controller* controller, uint32_t value,
                    std::span<const uint8_t> data);

  static const MessageMap kEmptyMap;

 protected:
  ~MessageMapBase() override = default;

 private:
  enum class HandlerKind { kFacility, kEvent };
  // The first row, along the class chain and then the parent chain, whose
  // keys match and which binds a handler of the kind; `owner` becomes the
  // object whose map holds it.
  const MessageMapRow* FindRow(int16_t key, std::optional<int16_t> subKey, HandlerKind kind,
                               MessageMapBase*& owner);

  MessageMapBase* parent_ = nullptr;
};

namespace msgmap_detail {

template <class F>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
  using Class = C;
};
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...) noexcept> {
  using Class = C;
};

// The object as the class that declares the handler. A plain downcast when
// MessageMapBase is a non-virtual base of that class; through a virtual base
// only the dynamic cast can find the enclosing object.
template <class C>
C* AsDeclaringClass(MessageMapBase& self) {
  static_assert(std::is_base_of_v<MessageMapBase, C>, "message map handlers belong to MessageMapBase classes");
  if constexpr (requires(MessageMapBase* base) { static_cast<C*>(base); })
    return static_cast<C*>(&self);
  else
    return dynamic_cast<C*>(&self);
}

template <auto Handler>
void CallFacility(MessageMapBase& self, MessageMapBase* sender, std::span<const uint8_t> message,
                  const MessageMapRow& row) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  if (C* object = AsDeclaringClass<C>(self)) (object->*Handler)(sender, message, row);
}

template <auto Handler>
void CallEvent(MessageMapBase& self, FacDescriptor* event, Controller* controller, uint32_t value,
               std::span<const uint8_t> data) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  if (C* object = AsDeclaringClass<C>(self)) (object->*Handler)(event, controller, value, data);
}

constexpr int16_t RowKey(int32_t key) { return static_cast<int16_t>(static_cast<uint16_t>(key)); }

}  // namespace msgmap_detail

// A row whose handler A is `&Class::Member` (sender, message, row).
template <auto Handler>
constexpr MessageMapRow FacilityRow(int32_t key, int32_t subKey = kAnySubKey) {
  return MessageMapRow{msgmap_detail::RowKey(key), msgmap_detail::RowKey(subKey),
                       &msgmap_detail::CallFacility<Handler>, nullptr};
}

// A row whose handler B is `&Class::Member` (event, controller, value, data).
template <auto Handler>
constexpr MessageMapRow EventRow(int32_t key, int32_t subKey = kAnySubKey) {
  return MessageMapRow{msgmap_detail::RowKey(key), msgmap_detail::RowKey(subKey), nullptr,
                       &msgmap_detail::CallEvent<Handler>};
}

// A row with both handlers.
template <auto OnFacility, auto OnEvent>
constexpr MessageMapRow MessageRow(int32_t key, int32_t subKey = kAnySubKey) {
  return MessageMapRow{msgmap_detail::RowKey(key), msgmap_detail::RowKey(subKey),
                       &msgmap_detail::CallFacility<OnFacility>, &msgmap_detail::CallEvent<OnEvent>};
}

}  // namespace morvane
