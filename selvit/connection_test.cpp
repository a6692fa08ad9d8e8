/*
 * Drives one outgoing speech call through CAPI messages and turns the value that ended it into a
 * text. Run registers, sends LISTEN and CONNECT, then hands each fetched message to Handle, which
 * keeps the PLCI and the result and sends the answers. Handle does not end the loop itself: once
 * the outcome is known it sends a second LISTEN with an empty mask, and the confirmation of that
 * one stops Run. ConnectionTest wraps this with activation of a changed model, the choice of the
 * controller and the screen output.
 */
#include "selvit/connection_test.h"

#include "selvit/text_menu.h"

namespace selvit {

namespace {

// Low byte is the CAPI command, high byte the subcommand: 0x80 request, 0x81 confirmation, 0x82
// indication, 0x83 response. This matches the two bytes at offset 4 of a message read as one
// little-endian word.
constexpr uint16_t kListenReq = 0x8005;
constexpr uint16_t kConnectReq = 0x8002;
constexpr uint16_t kDisconnectReq = 0x8004;
constexpr uint16_t kDisconnectResp = 0x8304;
constexpr uint16_t kInfoResp = 0x8308;
constexpr uint16_t kConnectConf = 0x8102;
constexpr uint16_t kListenConf = 0x8105;
constexpr uint16_t kDisconnectInd = 0x8204;
constexpr uint16_t kInfoInd = 0x8208;

constexpr uint32_t kCipSpeech = 1;
constexpr uint32_t kAllInfo = 0x1FFF;
// The fields the test reads lie in the first 14 bytes.
constexpr size_t kFieldsEnd = 14;

// B1, B2 and B3 protocol 1 each, the three configurations empty.
constexpr uint8_t kBProtocol[10] = {9, 1, 0, 1, 0, 1, 0, 0, 0, 0};

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a fourth byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// --- The channel on the device ---------------------------------------------------------

bool AccessChannel::Register(uint32_t connections, uint32_t blocks, uint32_t blockLength) {
  return capi_.Register(connections, blocks, blockLength);
}

void AccessChannel::Put(uint16_t number, uint16_t command, const char* format, std::initializer_list<CapiArg> args) {
  capi_.PutMessage(number, command, format, args);
}

// The deadline is an absolute time, so the waits of successive calls share one bound instead of
// each starting afresh.
CapiChannel::Fetch AccessChannel::Get(uint8_t* destination, size_t size, size_t* length) {
  // A driver that keeps sending never holds the test past its bound either.
  if (std::chrono::steady_clock::now() >= deadline_) return Fetch::kTimedOut;
  bool timedOut = false;
  if (capi_.GetMessage(destination, size, deadline_, &timedOut, length)) return Fetch::kMessage;
  return timedOut ? Fetch::kTimedOut : Fetch::kNone;
}

// --- The call ------------------------------------------------------------------------------

void ConnectionTestRun::Listen(uint32_t infoMask) {
  channel_.Put(0, kListenReq, "ddddss", {controller_, infoMask, 0u, 0u, nullptr, nullptr});
}

void ConnectionTestRun::Connect() {
  // One format letter per argument, in order: d a dword, w a word, s a structure. The B protocol
  // has to stay the fifth structure, after the two numbers and the two subaddresses.
  channel_.Put(
      0, kConnectReq, "dwsssssssss",
      {controller_, kCipSpeech, nullptr, nullptr, nullptr, nullptr, kBProtocol, nullptr, nullptr, nullptr, nullptr});
}

void ConnectionTestRun::Disconnect() {
  channel_.Put(0, kDisconnectReq, "ds", {plci_, nullptr});
  disconnectSent_ = true;
}

int32_t ConnectionTestRun::Run() {
  if (!channel_.Register(1, 2, 1024)) return result_;
  Listen(kAllInfo);
  Connect();
  uint8_t buffer[kBufferSize];
  // The first confirmation belongs to Listen(kAllInfo), the second to StopListening. Messages that
  // arrive between them are still handled and answered.
  while (listenConfirmations_ < 2) {
    size_t length = 0;
    const CapiChannel::Fetch fetched = channel_.Get(buffer, sizeof buffer, &length);
    if (fetched == CapiChannel::Fetch::kMessage) {
      Handle(buffer, std::min(length, sizeof buffer));
      continue;
    }
    if (fetched == CapiChannel::Fetch::kTimedOut) {
      // The driver's timers should have ended the call by now: clear it.
      if (havePlci_ && !disconnectSent_) Disconnect();
      // Nothing waits for the confirmation here, as the bound is already used up; Release follows
      // directly.
      StopListening();
      result_ = kNoAnswer;
    }
    break;  // no message: the host is gone or the registration was refused
  }
  channel_.Release();
  return result_;
}

void ConnectionTestRun::Handle(const uint8_t* message, size_t length) {
  if (length < 8) return;
  const uint16_t command = U16(message + 4);
  // Counted before the longer length check, since only the command is needed.
  if (command == kListenConf) {
    ++listenConfirmations_;
    return;
  }
  if (length < kFieldsEnd) return;  // too short for the fields below
  const uint16_t number = U16(message + 6);
  const uint32_t plci = U32(message + 8);
  const uint16_t value = U16(message + 12);
  switch (command) {
    case kConnectConf:
      plci_ = plci;
      havePlci_ = true;
      // A nonzero Info means the call was not set up, so no DISCONNECT_IND will follow to end the
      // test.
      if (value != 0) {
        result_ = value;
        StopListening();
      }
      break;
    case kDisconnectInd:
      // Answered whatever its PLCI; only the test's own call decides the result.
      channel_.Put(number, kDisconnectResp, "d", {plci});
      if (havePlci_ && plci == plci_) {
        result_ = value;
        StopListening();
      }
      break;
    case kInfoInd:
      // A call-control message from the network: the line and the protocol work.
      if (havePlci_ && plci == plci_ && value >= 0x8000 && !disconnectSent_) Disconnect();
      channel_.Put(number, kInfoResp, "d", {plci});
      break;
    default:
      break;
  }
}

// --- Around the call -----------------------------------------------------------------------

uint32_t LineController(const ConfigModel& model, const LineConfig& line) {
  uint32_t position = 0;
  for (const auto& adapter : model.adapters) {
    for (const auto& each : adapter->lines) {
      if (each.get() == &line) return 0x81 + position;
      ++position;
    }
  }
  return 0x81 + position;
}

std::string ConnectionTestText(int32_t result) {
  switch (result) {
    case 0x2002:
      return Tr(
          "Der ISDN Adapter ist noch nicht richtig konfiguriert und kann daher nicht verwendet werden.\n"
          "Bitte beheben Sie das Problem und starten Sie den Test erneut");
    case 0x3301:
      return Tr(
          "Ihr ISDN Anschluss kann nicht aktiviert werden. Dies kann mehrere Gründe haben:\n\n"
          "    - Der Adapter ist nicht bzw. nicht richtig angeschlossen\n"
          "    - Die Kabelverbindung ist unterbrochen\n"
          "    - Bei mehreren angeschlossenen Geräten sind die Kabel unterschiedlich gedreht\n"
          "    - Ihr ISDN Anschluss ist nicht richtig installiert");
    case 0x3302:
      return Tr(
          "Es war kein Zugang zum ISDN-Netz möglich. Dies kann mehrere Gründe haben:\n\n"
          "    - Die Kabelverbindung ist beschädigt\n"
          "    - Ihr ISDN-Anschluss ist zur Zeit überlastet");
    case 0x3303:
      return Tr("Mit dem eingestellten Protokoll ist kein Zugang zum ISDN-Netz möglich");
    case kNoResult:
      return Tr("Die Anmeldung beim CAPI ist fehlgeschlagen");
    default:
      break;
  }
  // 0x34 in the high byte marks a cause sent by the network, so the line and protocol worked even
  // if the call was refused: 0x3490 >> 8 is 0x34. kNoAnswer gives 0xFF and falls to the
  // unknown-error text.
  if (result == 0 || (result >> 8) == 0x34) return Tr("Der Verbindungstest wurde erfolgreich abgeschlossen");
  return Format(Tr("Ein unbekannter Fehler ist aufgetreten (Code 0x%04X)").c_str(), unsigned(result));
}

void ConnectionTest(Console& console, LineConfig& line, const ChannelFactory& open) {
  ConfigModel& model = console.Model();
  if (model.modified) {
    // The test uses what the driver holds: a changed model goes first.
    const std::string error = console.Activate();
    if (!error.empty()) {
      console.ShowError(error);
      return;
    }
  }
  const uint32_t controller = LineController(model, line);
  int32_t result = kNoResult;
  {
    // The inner block destroys the run, which only refers to the channel, and then the channel
    // itself before the result is shown, so neither is held while waiting for the key.
    std::unique_ptr<CapiChannel> channel = open();
    ConnectionTestRun run(*channel, controller);
    result = run.Run();
  }
  console.DrawHeader();
  console.PrintAt(0, kFirstEntryRow, ConnectionTestText(result));
  console.PrintAt(0, kPromptRow, "");
  console.Io().Flush();
  console.ReadAnyKey();
}

}  // namespace selvit
