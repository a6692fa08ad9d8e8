// Selvit's connection test: registers as a CAPI application, places an
// outgoing speech call without a number on one line, judges from the
// network's first answers how far the call got, clears it and shows one
// result text.
//
// The wait is bounded: the driver's own timers clear a call that gets no
// answer (T303 twice, T310 at 35 s, layer-1 activation), so the test gives
// up after kConnectionTestBound, clears the call itself, releases and shows
// the unknown-error text with the code kNoAnswer. A host that goes away ends
// the wait at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "selvit/capi_access.h"
#include "selvit/config_model.h"

namespace selvit {

class Console;

inline constexpr std::chrono::seconds kConnectionTestBound{120};
// The result when the bound ran out.
inline constexpr int32_t kNoAnswer = 0xFFFF;
// The result when nothing came: registration refused, host gone.
inline constexpr int32_t kNoResult = -1;

// The test's way to the driver: the CAPI application of a CapiAccess, or a
// scripted one in the tests.
class CapiChannel {
 public:
  enum class Fetch { kMessage, kNone, kTimedOut };
  virtual ~CapiChannel() = default;
  virtual bool Register(uint32_t connections, uint32_t blocks, uint32_t blockLength) = 0;
  virtual void Put(uint16_t number, uint16_t command, const char* format, std::initializer_list<CapiArg> args) = 0;
  // The next message, cut to `size`; its length (cut) in `length`.
  virtual Fetch Get(uint8_t* destination, size_t size, size_t* length) = 0;
  virtual void Release() = 0;
};

// CapiChannel on a CapiAccess of its own, waiting no longer than `deadline`.
class AccessChannel : public CapiChannel {
 public:
  explicit AccessChannel(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool Register(uint32_t connections, uint32_t blocks, uint32_t blockLength) override;
  void Put(uint16_t number, uint16_t command, const char* format, std::initializer_list<CapiArg> args) override;
  Fetch Get(uint8_t* destination, size_t size, size_t* length) override;
  void Release() override { capi_.Release(); }

 private:
  CapiAccess capi_;
  std::chrono::steady_clock::time_point deadline_;
};

// The call and its judgement, message by message.
class ConnectionTestRun {
 public:
  static constexpr size_t kBufferSize = 128;

  ConnectionTestRun(CapiChannel& channel, uint32_t controller) : channel_(channel), controller_(controller) {}

  // Steps 1 to 6 of the test: register, listen, connect, read until the
  // second LISTEN_CONF, release. The result: kNoResult, kNoAnswer or the
  // CAPI Info or Reason value that decided.
  int32_t Run();
  // One fetched message (at most kBufferSize bytes of it).
  void Handle(const uint8_t* message, size_t length);

  int32_t Result() const { return result_; }
  uint32_t Plci() const { return plci_; }
  bool DisconnectSent() const { return disconnectSent_; }
  int ListenConfirmations() const { return listenConfirmations_; }

 private:
  void Listen(uint32_t infoMask);
  void StopListening() { Listen(0); }
  void Connect();
  void Disconnect();

  CapiChannel& channel_;
  uint32_t controller_;
  int32_t result_ = kNoResult;
  uint32_t plci_ = 0;
  bool havePlci_ = false;
  bool disconnectSent_ = false;
  int listenConfirmations_ = 0;
};

// The controller that addresses a line directly: 0x81 + its position among
// all lines of all adapters.
uint32_t LineController(const ConfigModel& model, const LineConfig& line);
// The result's text (translated).
std::string ConnectionTestText(int32_t result);

// The whole test on the screen: sends a changed model first, runs the call
// on a channel from `open`, shows the result and waits for a key.
using ChannelFactory = std::function<std::unique_ptr<CapiChannel>()>;
void ConnectionTest(Console& console, LineConfig& line, const ChannelFactory& open);

}  // namespace selvit
