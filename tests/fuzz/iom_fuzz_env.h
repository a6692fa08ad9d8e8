// Shared by the fuzz targets that drive an IOM-2 S0 controller directly:
// the controller built on the "Velmora Pipit" row's context in the quiet
// runtime and kept for the whole run, its D channel open in HDLC and both
// B channels active on slots 1 and 2, all delivering to a sink.
#pragma once
#include <cstdint>

#include "morvane/adapter/physlayr.h"
#include "morvane/orlune/allocate.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane::board_fuzz {

inline constexpr size_t kRowPipit = 42;

template <class Controller>
struct IomWorld {
  Controller* controller = nullptr;
  RefPtr<Sink> sink;

  // The B channels run in `bMode`.
  static IomWorld* Start(B1Mode bMode) {
    StartQuietRuntime();
    auto* world = new IomWorld;
    const AdapterContext context = testing::TestDevice::ContextFor(kRowPipit, 0x10, 0);
    world->controller = new (MORVANE_HERE) Controller(context);
    world->sink = new (MORVANE_HERE) Sink();
    world->controller->D()->SetActive(1);
    world->controller->D()->EnableChannel(kB1Hdlc, 8, 300, world->sink.get());
    for (unsigned b = 0; b < 2; ++b) {
      BChannel* channel = world->controller->B(b);
      channel->SetActive(1);
      channel->EnableChannel(bMode, 8, 300, world->sink.get());
      channel->SetSlot(uint16_t(b + 1));
    }
    return world;
  }
};

}  // namespace morvane::board_fuzz
