// The modem of a virtual COM port without the port: a stand-in whose hooks
// collect every block the modem hands to the port and give it back (or keep
// it, as a port whose program never reads), for transcript tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/system/atcmd.h"

namespace morvane::testing {

class PortStandIn : public ATCmdHandler {
 public:
  explicit PortStandIn(const char* configuredName = "Modem1", const UNICODE_STRING* serviceKey = nullptr)
      : ATCmdHandler("COM3", configuredName, serviceKey) {}
  ~PortStandIn() override = default;

  // Bytes typed by the program; what came back since the last call.
  std::string Type(std::string_view bytes) {
    OnPortData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return Take();
  }
  std::string Take() {
    std::string out;
    out.swap(received_);
    return out;
  }
  // A port whose program stops reading keeps its blocks.
  void SetKeepBlocks(bool keep) { keepBlocks_ = keep; }
  void GiveBackBlocks() {
    for (PortBlock* block : kept_) PortBlockDone(block);
    kept_.clear();
  }
  size_t BlocksKept() const { return kept_.size(); }

  // The escape guard's event: online command mode.
  void Escape() {
    Enter();
    HandleEvent(ModemEvent::kOnline);
    Leave();
  }
  // Runs `work` as one entry into the modem, as when the port's request
  // comes while the modem is busy: messages wait until the end.
  template <typename Work>
  void InOneEntry(Work work) {
    Enter();
    work();
    Leave();
  }

  // A message as the application would give it, `length` its header's.
  void Inject(std::vector<uint8_t> message, uint16_t command) {
    message.resize(std::max<size_t>(message.size(), 8));
    const auto length = static_cast<uint16_t>(message.size());
    message[0] = static_cast<uint8_t>(length);
    message[1] = static_cast<uint8_t>(length >> 8);
    message[4] = static_cast<uint8_t>(command);
    message[5] = static_cast<uint8_t>(command >> 8);
    Enter();
    HandleCapiMessage(message.data());
    Leave();
  }

  // Every CAPI message the modem handed to its application, as built.
  std::vector<std::vector<uint8_t>> sent;
  // The command words of the messages it fetched, and whether any was
  // fetched while DriverLock was held (inside the application's signal).
  std::vector<uint16_t> fetched;
  std::vector<uint32_t> fetchedAddress;
  bool fetchedUnderDriverLock = false;

 protected:
  void DeliverToPort(PortBlock* block) override {
    received_.append(reinterpret_cast<const char*>(block->data), block->length);
    if (keepBlocks_)
      kept_.push_back(block);
    else
      PortBlockDone(block);
  }
  void OnCapiMessage(const uint8_t* message) override {
    fetched.push_back(static_cast<uint16_t>(message[4] | message[5] << 8));
    fetchedAddress.push_back(static_cast<uint32_t>(message[8] | message[9] << 8 | message[10] << 16 |
                                                   uint32_t{message[11]} << 24));
    if (DriverLockHeld()) fetchedUnderDriverLock = true;
  }
  void OnCapiSent(const uint8_t* message, size_t length) override { sent.emplace_back(message, message + length); }

 private:
  std::string received_;
  std::vector<PortBlock*> kept_;
  bool keepBlocks_ = false;
};

}  // namespace morvane::testing
