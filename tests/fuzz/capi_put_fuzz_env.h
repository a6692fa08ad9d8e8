// Shared by the fuzz targets that put arbitrary messages to a registered
// CAPI application of either version: a PLCI and an NCCI that only carry
// their numbers, and the message buffer with the header fields the input's
// mode byte asks to be right.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/orlune/allocate.h"

namespace morvane::capiputfuzz {

class FuzzPlci : public PLCI {
 public:
  explicit FuzzPlci(Controller* line) : RefObject("FuzzPlci"), PLCI("FuzzPlci", line, nullptr) {}
};

class FuzzNcci : public ConnectionID {
 public:
  FuzzNcci() : RefObject("FuzzNcci"), ConnectionID("FuzzNcci") {}
};

// A PLCI and an NCCI of the application with these numbers, so that
// messages addressed to them find something; Drop() takes them away again.
struct Numbers {
  RefPtr<FuzzPlci> plci;
  RefPtr<FuzzNcci> ncci;

  void Give(Application* app, Controller* line, uint32_t plciAddress, uint32_t ncciAddress) {
    ContextFrame frame;
    PushContextApplication(&frame, app);
    plci = new (MORVANE_HERE) FuzzPlci(line);
    plci->SetAddress(plciAddress);
    app->AddConnection(plci.get());
    ncci = new (MORVANE_HERE) FuzzNcci();
    ncci->SetAddress(ncciAddress);
    app->AddNcci(ncci.get());
    PopContext(&frame);
  }
  void Drop(Application* app) {
    if (ncci) app->RemoveNcci(ncci.get());
    if (plci) app->RemoveConnection(plci.get());
  }
};

// The message in a buffer of exactly its size, so reads past it show; with
// `mode` bit 0 it carries the application's id, with bit 1 its real length.
inline std::vector<uint8_t> PutBuffer(const uint8_t* data, size_t size, uint8_t mode, uint16_t applId) {
  std::vector<uint8_t> message(data, data + size);
  if ((mode & 1) && message.size() >= 4) {
    message[2] = uint8_t(applId);
    message[3] = uint8_t(applId >> 8);
  }
  if ((mode & 2) && message.size() >= 2 && message.size() <= 0xFFFF) {
    message[0] = uint8_t(message.size());
    message[1] = uint8_t(message.size() >> 8);
  }
  return message;
}

}  // namespace morvane::capiputfuzz
