/*
 * Builds an adapter with fixed answers: state requests are dropped and interrupt polls touch no
 * hardware.
 */
#include "morvane/adapter/dummy.h"

#include "morvane/orlune/allocate.h"

namespace morvane {

Dummy::Dummy(const AdapterContext& context) : RefObject("Dummy"), SingleLineAdapter(context, "Dummy", 0) {}

Dummy::~Dummy() = default;

// Does not call the base class, so the requested state is not recorded here.
void Dummy::SetState(uint16_t) {}

uint32_t Dummy::OnInterrupt() { return 1; }

Adapter* DummyFactory(const AdapterContext& context) { return new (MORVANE_HERE) Dummy(context); }

}  // namespace morvane
