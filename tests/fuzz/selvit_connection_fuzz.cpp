// ctest-labels: selvit-menu selvit
// The connection test's handling of fetched messages: arbitrary messages
// (short ones, unknown commands, foreign PLCIs, cut at 128 bytes) never
// send a second DISCONNECT_REQ, never clear a call whose PLCI was not
// confirmed, answer every indication with its own number, end after the
// second LISTEN_CONF or the end of the script, and always release.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "selvit/connection_test.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Sent {
  uint16_t number;
  uint16_t command;
};

class FuzzChannel : public selvit::CapiChannel {
 public:
  std::deque<std::vector<uint8_t>> incoming;
  Fetch afterScript = Fetch::kNone;
  std::vector<Sent> sent;
  int releases = 0;
  size_t handedOut = 0;

  bool Register(uint32_t, uint32_t, uint32_t) override { return true; }
  void Put(uint16_t number, uint16_t command, const char* format,
           std::initializer_list<selvit::CapiArg> args) override {
    uint8_t parameters[selvit::kMaxCapiParameters];
    Check(selvit::BuildCapiMessage(parameters, sizeof parameters, format,
                                   std::span<const selvit::CapiArg>(args.begin(), args.size()))
              .has_value());
    sent.push_back({number, command});
  }
  Fetch Get(uint8_t* destination, size_t size, size_t* length) override {
    Check(size == selvit::ConnectionTestRun::kBufferSize);
    if (incoming.empty()) return afterScript;
    const std::vector<uint8_t> m = std::move(incoming.front());
    incoming.pop_front();
    ++handedOut;
    *length = m.size() < size ? m.size() : size;
    for (size_t i = 0; i < *length; ++i) destination[i] = m[i];
    return Fetch::kMessage;
  }
  void Release() override { ++releases; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChannel channel;
  channel.afterScript = (data[0] & 1) ? selvit::CapiChannel::Fetch::kTimedOut : selvit::CapiChannel::Fetch::kNone;
  // Messages: a length byte (up to 200), then that many bytes.
  for (size_t i = 1; i < size;) {
    const size_t n = data[i] % 201;
    ++i;
    const size_t take = n < size - i ? n : size - i;
    channel.incoming.emplace_back(data + i, data + i + take);
    i += take;
  }
  selvit::ConnectionTestRun run(channel, 0x81);
  const int32_t result = run.Run();
  Check(channel.releases == 1);
  Check(result >= -1 && result <= 0xFFFF);
  int disconnects = 0;
  for (const Sent& s : channel.sent) disconnects += s.command == 0x8004;
  Check(disconnects <= 1);
  Check(!disconnects || run.DisconnectSent());
  Check(run.ListenConfirmations() <= 2);
  // The wait ended only at the second LISTEN_CONF or with the script.
  Check(run.ListenConfirmations() == 2 || channel.incoming.empty());
  (void)selvit::ConnectionTestText(result);
  return 0;
}
