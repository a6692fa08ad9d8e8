// ctest-labels: comport device
// The modem's data paths under hostile input: a call brought online by
// CAPI messages alone, then any mix of port bytes (the PPP sender or the
// transparent one, by S15), received blocks of any length and content,
// confirmations with any handle and Info, the escape characters, pauses
// and hang-ups. Every port block comes back exactly once, and what the
// deliverer hands to a PPP port decodes into exactly the received blocks,
// in order, each with a good FCS.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/bchannel/datahdl.h"
#include "morvane/system/atcmd.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzModem : public ATCmdHandler {
 public:
  FuzzModem() : ATCmdHandler("COM9", "Fuzz") {}
  ~FuzzModem() override { FlushTransmit(); }

  void Message(std::vector<uint8_t> message, uint16_t command) {
    const auto length = static_cast<uint16_t>(message.size());
    message[0] = static_cast<uint8_t>(length);
    message[1] = static_cast<uint8_t>(length >> 8);
    message[4] = static_cast<uint8_t>(command);
    message[5] = static_cast<uint8_t>(command >> 8);
    Enter();
    HandleCapiMessage(message.data());
    Leave();
  }
  void Event(ModemEvent event) {
    Enter();
    HandleEvent(event);
    Leave();
  }
  void Write(const uint8_t* bytes, size_t n) {
    auto storage = std::make_unique<std::vector<uint8_t>>(bytes, bytes + n);
    auto* block = new PortBlock{storage->data(), static_cast<uint16_t>(n), 0};
    held_[block] = std::move(storage);
    OnPortData(block);
  }
  void ReleasePortBlock(PortBlock* block) override {
    const auto it = held_.find(block);
    Check(it != held_.end());
    held_.erase(it);
    delete block;
  }
  size_t Held() const { return held_.size(); }
  void SetKeep(bool keep) { keep_ = keep; }
  void GiveBack() {
    for (PortBlock* block : kept_) PortBlockDone(block);
    kept_.clear();
  }

  std::string delivered;

 protected:
  void DeliverToPort(PortBlock* block) override {
    Check(block->length <= 512);
    delivered.append(reinterpret_cast<const char*>(block->data), block->length);
    if (keep_)
      kept_.push_back(block);
    else
      PortBlockDone(block);
  }

 private:
  std::map<PortBlock*, std::unique_ptr<std::vector<uint8_t>>> held_;
  std::vector<PortBlock*> kept_;
  bool keep_ = false;
};

std::vector<uint8_t> Params(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> m(8, 0);
  m.insert(m.end(), bytes);
  return m;
}

// A CONNECT_IND for any MSN, ALERT_CONF, the answer, CONNECT_B3_IND and
// CONNECT_B3_ACTIVE_IND: the call is online without an application.
bool BringOnline(FuzzModem& modem) {
  modem.Message(Params({1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0x8202);
  modem.Message(Params({1, 1, 0, 0, 0, 0}), 0x8101);
  modem.Event(ModemEvent::kAnswer);
  modem.Message(Params({1, 1, 1, 0, 0}), 0x8282);
  modem.Message(Params({1, 1, 1, 0, 0}), 0x8283);
  return modem.CallState() == ModemCallState::kOnline;
}

// Splits an asynchronous PPP stream into frames without their FCS; false
// when any frame is malformed or its FCS is bad.
bool DecodePpp(const std::string& stream, std::vector<std::string>* frames) {
  std::string frame;
  bool escaped = false;
  bool open = false;
  for (unsigned char c : stream) {
    if (c == 0x7E) {
      if (open && !frame.empty()) {
        if (frame.size() < 2) return false;
        uint16_t fcs = kFcsInitial;
        for (unsigned char b : frame) fcs = FcsUpdate(fcs, b);
        const std::string payload = frame.substr(0, frame.size() - 2);
        // A block without bytes goes out with the FCS 0.
        const bool emptyBlock = payload.empty() && frame[0] == 0 && frame[1] == 0;
        if (fcs != kFcsGood && !emptyBlock) return false;
        frames->push_back(payload);
      }
      open = true;
      frame.clear();
      escaped = false;
      continue;
    }
    if (!open) return false;
    if (c == 0x7D) {
      if (escaped) return false;
      escaped = true;
      continue;
    }
    if (!escaped && (c < 0x20)) return false;  // every control byte is escaped
    frame += static_cast<char>(escaped ? c ^ 0x20 : c);
    escaped = false;
  }
  return !open || frame.empty();
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  std::optional<FuzzModem> modem;
  modem.emplace();
  const bool ppp = data[0] & 1;
  const uint8_t preset = (data[0] >> 1) & 1 ? 3 : 0;
  modem->LoadProfile(4);  // factory settings: there is no profile 4
  modem->SelectPreset(preset);
  modem->SetRegister(kRegFraming, ppp ? 1 : 0);
  modem->SetRegister(kRegBlockSize, static_cast<uint16_t>(8 + (data[0] >> 2) * 8));
  // Without an application every request the modem makes is dropped, so
  // the call's messages alone decide its state.
  modem->ReleaseApplication();
  Check(BringOnline(*modem));
  testing_support::AdvanceClockInline(600);
  modem->delivered.clear();  // RING and CONNECT

  // Received blocks live in the application's area until answered: here
  // they stay until the end of the input.
  std::deque<std::vector<uint8_t>> received;
  std::vector<std::string> expected;
  bool leftOnline = false;
  size_t pos = 1;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos++];
    const size_t n = data[pos++] % 200;
    const size_t take = n < size - pos ? n : size - pos;
    const uint8_t* bytes = data + pos;
    pos += take;
    switch (op % 8) {
      case 0:
      case 1:
        modem->Write(bytes, take);
        break;
      case 2: {  // DATA_B3_IND
        received.emplace_back(bytes, bytes + take);
        std::vector<uint8_t> ind(30, 0);
        ind[8] = 1;
        ind[16] = static_cast<uint8_t>(take);
        ind[17] = static_cast<uint8_t>(take >> 8);
        ind[18] = op;
        const auto pointer = reinterpret_cast<uintptr_t>(received.back().data());
        for (int i = 0; i < 8; ++i) ind[22 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pointer) >> (8 * i));
        if (modem->CallState() == ModemCallState::kOnline || modem->CallState() == ModemCallState::kOnlineCommand) {
          if (preset == 3) {
            if (take >= 2) expected.emplace_back(reinterpret_cast<const char*>(bytes) + 2, take - 2);
          } else {
            expected.emplace_back(reinterpret_cast<const char*>(bytes), take);
          }
        }
        modem->Message(ind, 0x8286);
        break;
      }
      case 3: {  // DATA_B3_CONF with any handle and Info
        const uint8_t handle = take != 0 ? bytes[0] : 0;
        modem->Message(Params({1, 1, 1, 0, handle, 0, static_cast<uint8_t>(op >> 4), 0}), 0x8186);
        break;
      }
      case 4:
        testing_support::AdvanceClockInline(1 + op * 8);
        break;
      case 5:
        modem->SetKeep(op & 0x10);
        if (!(op & 0x10)) modem->GiveBack();
        break;
      case 6:
        modem->FlushTransmit();
        break;
      case 7:
        if (op & 0x40) modem->DropDTR();
        break;
    }
    leftOnline |= modem->CallState() != ModemCallState::kOnline;
    Check(static_cast<unsigned>(modem->CallState()) < 8);
    Check(modem->SentUnconfirmed() <= 4);
  }
  modem->SetKeep(false);
  modem->GiveBack();
  testing_support::AdvanceClockInline(5000);
  modem->GiveBack();
  leftOnline |= modem->CallState() != ModemCallState::kOnline;  // the guard's last expiry
  // A call that stayed online delivered everything it received, framed;
  // one that left it may have put responses between the frames.
  if (ppp && !leftOnline) {
    Check(modem->ReceivedPacketsHeld() == 0);
    std::vector<std::string> frames;
    Check(DecodePpp(modem->delivered, &frames));
    Check(frames == expected);
  }
  modem->FlushTransmit();
  Check(modem->Held() == 0);
  modem.reset();
  testing_support::RunTasksUntilIdle();
  return 0;
}
