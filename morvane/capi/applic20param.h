// The facility parameter of a FACILITY_REQ or _RESP as the application
// layer's facility services read it: the function word and the service
// parameter struct behind it, each known to lie inside the message before
// anything is read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/capi/applic.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"

namespace morvane {

inline constexpr size_t kFacilityParameterOffset = 14;

struct ServiceParameter {
  const uint8_t* facility = nullptr;  // facility parameter contents
  size_t facilityLength = 0;
  const uint8_t* contents = nullptr;  // service parameter contents
  size_t length = 0;
  const uint8_t* End() const { return contents + length; }
};

// The facility parameter holds "ws" (function, service parameter).
inline bool ReadServiceParameter(const CapiMessage& m, ServiceParameter* out) {
  if (m.Length() <= kFacilityParameterOffset) return false;
  if (!StructContents(m.Data() + kFacilityParameterOffset, m.End(), &out->facility, &out->facilityLength))
    return false;
  const uint8_t* end = out->facility + out->facilityLength;
  if (!CheckParams(out->facility, end, "ws")) return false;
  return StructContents(out->facility + 2, end, &out->contents, &out->length);
}

}  // namespace morvane
