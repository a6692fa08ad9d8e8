// The dummy adapter: a one-line adapter without hardware whose line exists
// (and is a CAPI controller when it has a CAPI service) but never becomes
// active. It lets a configuration keep a controller number in place, or
// offer one that applications can register with, without a board.
#pragma once
#include <cstdint>

#include "morvane/adapter/virtadap.h"

namespace morvane {

class Dummy : public SingleLineAdapter {
 public:
  // The line has no B channels.
  explicit Dummy(const AdapterContext& context);

  // Switching the adapter changes nothing: the line stays off.
  void SetState(uint16_t state) override;
  // Always idle.
  uint32_t OnInterrupt() override;

 protected:
  ~Dummy() override;
};

// ModelTable row 1.
Adapter* DummyFactory(const AdapterContext& context);

}  // namespace morvane
