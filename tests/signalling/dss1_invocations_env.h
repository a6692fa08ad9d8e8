// Shared by the tests of received supplementary-service invocations: an
// application that records the events the dispatcher sends it (the
// indications it would turn into FACILITY_IND), and a hex view of bytes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "morvane/core/msgmap.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/dss1.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {

struct RecordedEvent {
  bool descriptor;
  uint16_t selector;
  uint16_t function;
  uint16_t operation;
  uint16_t invokeId;
  Frame data;
  Dispatch* dispatcher;  // that received the invocation, while it lives
};

class EventApp : public OfferApp {
 public:
  explicit EventApp(Controller* line) : RefObject("EventApp"), OfferApp(line) {}
  const MessageMap* GetMessageMap() const override { return &kMap; }
  void OnEvent(FacDescriptor* event, Controller*, uint32_t, std::span<const uint8_t> data) {
    events.push_back({event != nullptr, event ? event->Selector() : uint16_t(0), event ? event->Function() : uint16_t(0),
                      event ? event->ValueA() : uint16_t(0), event ? event->ValueB() : uint16_t(0),
                      Frame(data.begin(), data.end()), InvocationDescriptor::DispatcherOf(event)});
  }
  std::vector<RecordedEvent> events;
  static const MessageMapRow kRows[];
  static const MessageMap kMap;
};
inline const MessageMapRow EventApp::kRows[] = {
    EventRow<&EventApp::OnEvent>(EventKey(3)),
    EventRow<&EventApp::OnEvent>(EventKey(0x83)),
};
inline const MessageMap EventApp::kMap{&MessageMapBase::kEmptyMap, EventApp::kRows};

inline std::string Hex(const Frame& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X ", b);
    out += two;
  }
  return out;
}

}  // namespace morvane::testing
