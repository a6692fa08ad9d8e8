// sipcall: places or takes one call on a SIP line through the driver host's
// control device, as a CAPI 2.0 application.
//
//   sipcall [--socket PATH] [--controller N] [--configure] [--set KEY=TEXT]...
//           [--codecs ROW,ROW...] (--call NUMBER [--calling NUMBER] | --answer [--answer-after S])
//           [--digits DIGITS | --digits-file FILE | --tone HZ] [--record FILE]
//           [--hold-after S] [--retrieve-after S] [--hangup-after S] [--early-b3] [--calls N]
//           [--transfer-to NUMBER] [--deflect NUMBER]
//
// --configure sets a configuration of one SIP adapter with one line whose
// options are the --set pairs (line key number = text, for example
// 94=LO 95=5070 98=127.0.0.1 101=5080 102=alice) and the codec rows of
// --codecs, then waits for the line's controller. --call places a call to
// NUMBER (a number, or a whole SIP URI); --answer waits for one and answers
// it (with --answer-after S it alerts first and answers S seconds later).
// Once connected the B channel carries transparent A-law/mu-law samples:
// the digits are sent as DTMF tones (70 ms tone, 70 ms pause; a comma is a
// pause as long) and what the line hears is written raw to the record file
// (8 kHz, the line's G.711 law, bit order as CAPI delivers it). --tone HZ sends two seconds of a
// steady tone instead, for codecs that do not carry DTMF faithfully. Hold
// and retrieve are the FACILITY supplementary services. The call is cleared after --hangup-after seconds
// (default 5), or when the far end clears it. With --answer --calls N it
// answers N calls one after the other. With --early-b3 the B3
// connection of an outgoing call is made at the first progress indicator,
// so that the local tones (the ringing tone) are recorded too.
// --transfer-to places a second call once the first is connected and, when
// that one is connected too, asks for the explicit call transfer of the
// two (FACILITY, supplementary services, ECT); after its outcome the
// application clears what is left. --deflect answers an offered call with
// the call deflection to NUMBER instead of taking it.
//
// One line per event ("INFO_IND 0x8001", "CONNECT_ACTIVE_IND",
// "DISCONNECT_IND 0x3490", ...); exit code 0 when the call ended as asked,
// 1 on a failure. Every wait is bounded.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/bchannel/tones.h"
#include "platform/capi20app.h"
#include "tests/support/capi_bytes.h"
#include "tools/capiclient/capiclient.h"

namespace {

using namespace morvane::capiclient;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using platform::Capi20App;
using platform::NTSTATUS;

constexpr Ms kStepBound{15000};
constexpr uint16_t kBlock = 160;
constexpr uint16_t kCipSpeech = 1;
constexpr uint32_t kAllCips = 0x1FFF03FF;
// Every information the line reports, early B3 (bit 9) among them.
constexpr uint32_t kAllInfo = 0x1FFF;
constexpr uint16_t kToneMs = 70;
constexpr uint16_t kInfoDisconnect = 0x8045;
constexpr uint16_t kInfoProgress = 0x001E;
constexpr uint16_t kFunctionEct = 0x0006;
constexpr uint16_t kFunctionDeflection = 0x000D;

Bytes Dword32(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
int Fail(const std::string& why) {
  Say("sipcall: failed: " + why);
  return 1;
}

struct Options {
  std::string socket;
  uint32_t controller = 0;
  bool configure = false;
  std::vector<std::pair<uint16_t, std::string>> settings;
  std::string codecs;
  std::string call;
  std::string calling;
  bool answer = false;
  std::string digits;
  uint32_t toneHz = 0;
  std::string record;
  double holdAfter = -1;
  double retrieveAfter = -1;
  double hangupAfter = 5;
  bool earlyB3 = false;
  double answerAfter = 0;
  uint32_t calls = 1;
  std::string transferTo;
  std::string deflect;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket") {
      o->socket = value();
    } else if (a == "--controller") {
      o->controller = uint32_t(std::atoi(value().c_str()));
    } else if (a == "--configure") {
      o->configure = true;
    } else if (a == "--set") {
      const std::string pair = value();
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) return false;
      o->settings.emplace_back(uint16_t(std::atoi(pair.substr(0, eq).c_str())), pair.substr(eq + 1));
    } else if (a == "--codecs") {
      std::stringstream rows(value());
      std::string row;
      while (std::getline(rows, row, ',')) o->codecs += char(0x80 | (std::atoi(row.c_str()) & 0x7F));
    } else if (a == "--call") {
      o->call = value();
    } else if (a == "--calling") {
      o->calling = value();
    } else if (a == "--answer") {
      o->answer = true;
    } else if (a == "--digits") {
      o->digits = value();
    } else if (a == "--digits-file") {
      std::ifstream in(value());
      std::getline(in, o->digits);
    } else if (a == "--tone") {
      o->toneHz = uint32_t(std::clamp(std::atoi(value().c_str()), 1, 3999));
    } else if (a == "--calls") {
      o->calls = uint32_t(std::max(1, std::atoi(value().c_str())));
    } else if (a == "--answer-after") {
      o->answerAfter = std::atof(value().c_str());
    } else if (a == "--early-b3") {
      o->earlyB3 = true;
    } else if (a == "--record") {
      o->record = value();
    } else if (a == "--hold-after") {
      o->holdAfter = std::atof(value().c_str());
    } else if (a == "--retrieve-after") {
      o->retrieveAfter = std::atof(value().c_str());
    } else if (a == "--hangup-after") {
      o->hangupAfter = std::atof(value().c_str());
    } else if (a == "--transfer-to") {
      o->transferTo = value();
      o->calls = 2;
    } else if (a == "--deflect") {
      o->deflect = value();
    } else {
      return false;
    }
  }
  if (!o->transferTo.empty() && o->call.empty()) return false;
  if (!o->deflect.empty() && !o->answer) return false;
  return o->answer != !o->call.empty();
}

// One SIP adapter with one line of the options.
Bytes SipConfiguration(const Options& o) {
  const auto record = [](uint16_t tag, const Bytes& payload) {
    Bytes b;
    Put16(&b, tag);
    Put16(&b, uint32_t(payload.size() + 4));
    Append(&b, payload);
    return b;
  };
  Bytes line;
  for (const auto& [key, text] : o.settings) Append(&line, record(key, Struct(Text(text))));
  if (!o.codecs.empty()) Append(&line, record(110, Struct(Text(o.codecs))));
  Append(&line, record(morvane::CFG_CAPI_SERVICE, record(morvane::cfgkey::Channels, Dword32(30))));
  Bytes adapter;
  Put16(&adapter, morvane::ModelTable[morvane::kModelRowSip].modelCode);
  Put16(&adapter, 0);
  Put32(&adapter, morvane::kNoLocation);
  Put32(&adapter, 0);
  Append(&adapter, record(morvane::CFG_LINE, line));
  Bytes block = record(morvane::CFG_CAPI_SERVICE, Dword32(1));
  Append(&block, record(morvane::CFG_ADAPTER, adapter));
  return block;
}

// DTMF digits as line bytes of the law, 70 ms tone and 70 ms pause each.
Bytes DtmfSamples(const std::string& digits) {
  static const char kKeys[] = "123A456B789C*0#D";
  static const uint16_t kLow[] = {697, 770, 852, 941};
  static const uint16_t kHigh[] = {1209, 1336, 1477, 1633};
  Bytes out;
  const uint8_t silence = morvane::EncodeLineByte(0);
  for (char c : digits) {
    // A comma pauses as long as a digit takes, as in a dial string.
    if (c == ',') out.insert(out.end(), 2 * kToneMs * 8, silence);
    const char* at = std::strchr(kKeys, c);
    if (!at || !*at) continue;
    const size_t index = size_t(at - kKeys);
    morvane::DualToneGenerator tone(morvane::PhaseStep(kLow[index / 4]), morvane::PhaseStep(kHigh[index % 4]),
                                    int16_t(8000));
    Bytes piece(kToneMs * 8);
    tone.Generate(piece.data(), piece.size());
    Append(&out, piece);
    out.insert(out.end(), kToneMs * 8, silence);
  }
  return out;
}

// A steady tone as line bytes of the law.
Bytes ToneSamples(uint32_t hz) {
  constexpr size_t kToneSeconds = 2;
  morvane::DualToneGenerator tone(morvane::PhaseStep(uint16_t(hz)), morvane::PhaseStep(uint16_t(hz)), int16_t(8000));
  Bytes out(kToneSeconds * 8000);
  tone.Generate(out.data(), out.size());
  return out;
}

class Call {
 public:
  explicit Call(const Options& o) : o_(o) {}

  int Run() {
    const NTSTATUS opened = o_.socket.empty() ? app_.Open() : app_.OpenSocket(o_.socket);
    if (opened != platform::STATUS_SUCCESS) return Fail("cannot open the control device: " + Hex(opened, 8));
    if (o_.configure && !Configure()) return 1;
    uint32_t info = 0xFFFF;
    if (app_.Register(2, 7, kBlock, &info) != platform::STATUS_SUCCESS || info != 0)
      return Fail("REGISTER info " + Hex(info));
    if (!Put(kListenReq, Listen()) || !Expect(kListenConf)) return 1;
    Say("listening");
    morvane::CurrentLaw = &morvane::ALawRecord;
    toSend_ = o_.toneHz ? ToneSamples(o_.toneHz) : DtmfSamples(o_.digits);
    if (!o_.call.empty() && !Put(kConnectReq, ConnectReq(o_.call))) return 1;
    return Loop();
  }

 private:
  bool Configure() {
    if (app_.SetConfiguration(SipConfiguration(o_)) != platform::STATUS_SUCCESS) {
      Fail("SET_CONFIGURATION refused");
      return false;
    }
    const auto giveUp = Clock::now() + kStepBound;
    Bytes controllers;
    while (Clock::now() < giveUp) {
      if (app_.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() >= 12) {
        if (o_.controller == 0) o_.controller = 1;
        Say("configured: SIP line, controller " + std::to_string(o_.controller));
        return true;
      }
      std::this_thread::sleep_for(Ms(10));
    }
    Fail("the SIP line did not come up");
    return false;
  }

  Bytes Listen() const {
    Bytes b = Dword32(o_.controller ? o_.controller : 1);
    Put32(&b, kAllInfo);
    Put32(&b, o_.answer ? kAllCips : 0);
    Put32(&b, 0);  // CIP mask 2
    Append(&b, {0, 0});
    return b;
  }

  static Bytes Protocol() {
    Bytes contents;
    Put16(&contents, 1);  // transparent samples
    Put16(&contents, 1);
    Put16(&contents, 0);
    Append(&contents, {0, 0, 0});
    return Struct(contents);
  }

  Bytes ConnectReq(const std::string& number) const {
    Bytes b = Dword32(o_.controller ? o_.controller : 1);
    Put16(&b, kCipSpeech);
    Bytes called{0x80};
    Append(&called, Text(number));
    Append(&b, Struct(called));
    Bytes calling{0x00, 0x80};
    Append(&calling, Text(o_.calling));
    Append(&b, o_.calling.empty() ? Bytes{0} : Struct(calling));
    Append(&b, {0, 0});
    Append(&b, Protocol());
    Append(&b, {0, 0, 0, 0});
    return b;
  }

  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) {
    const Bytes m = CapiMsg(app_.ApplId(), command, ++number_, body);
    uint32_t info = 0xFFFF;
    if (app_.Put(m, data, &info) != platform::STATUS_SUCCESS || info != 0) {
      Fail("put " + Hex(command) + " info " + Hex(info));
      return false;
    }
    return true;
  }

  bool Next(Bytes* message, Bytes* data, Ms bound) {
    const auto giveUp = Clock::now() + bound;
    for (;;) {
      uint32_t info = 0;
      if (app_.Get(message, data, &info) != platform::STATUS_SUCCESS) return false;
      if (info == 0) return true;
      const auto left = std::chrono::duration_cast<Ms>(giveUp - Clock::now());
      if (left <= Ms(0)) return false;
      app_.WaitForSignal(std::min(left, Ms(20)));
      return false;
    }
    return false;
  }

  bool Expect(uint16_t command) {
    const auto giveUp = Clock::now() + kStepBound;
    Bytes m;
    Bytes d;
    while (Clock::now() < giveUp) {
      if (!Next(&m, &d, Ms(20))) continue;
      if (U16(m, 4) != command) continue;
      if (U16(m, 12) == 0) return true;
      Fail(Hex(command) + " info " + Hex(U16(m, 12)));
      return false;
    }
    Fail("no answer " + Hex(command));
    return false;
  }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - connected_).count(); }

  void Facility(uint16_t function, const Bytes& contents = {}, uint32_t plci = 0) {
    Bytes parameter;
    Put16(&parameter, function);
    Append(&parameter, Struct(contents));
    Bytes b = Dword32(plci ? plci : plci_);
    Put16(&b, 3);  // supplementary services
    Append(&b, Struct(parameter));
    Put(kFacilityReq, b);
  }

  void SendData() {
    while (ncci_ && inFlight_ < 4 && sent_ < toSend_.size()) {
      const size_t n = std::min<size_t>(kBlock, toSend_.size() - sent_);
      const Bytes data(toSend_.begin() + long(sent_), toSend_.begin() + long(sent_ + n));
      Bytes b = Dword32(ncci_);
      Put32(&b, 0);
      Put16(&b, uint16_t(n));
      Put16(&b, uint16_t(sent_ / kBlock));
      Put16(&b, 0);
      Put32(&b, 0);
      Put32(&b, 0);
      if (!Put(kDataB3Req, b, data)) return;
      sent_ += n;
      ++inFlight_;
    }
  }

  int Loop() {
    std::ofstream record;
    if (!o_.record.empty()) record.open(o_.record, std::ios::binary);
    auto giveUp = Clock::now() + kStepBound + Ms(long(o_.hangupAfter * 1000) + 60000);
    bool hangupSent = false;
    bool held = false;
    bool retrieved = false;
    Bytes m;
    Bytes d;
    while (Clock::now() < giveUp) {
      if (up_) {
        if (!held && o_.holdAfter >= 0 && Seconds() >= o_.holdAfter) {
          held = true;
          Say("hold");
          Facility(2);
        }
        if (!retrieved && o_.retrieveAfter >= 0 && Seconds() >= o_.retrieveAfter) {
          retrieved = true;
          Say("retrieve");
          Facility(3);
        }
        if (o_.transferTo.empty() && !hangupSent && !disconnectSent_ && Seconds() >= o_.hangupAfter) {
          hangupSent = true;
          disconnectSent_ = true;
          clearing_.insert(plci_);
          Say("hang up");
          Put(kDisconnectReq, {uint8_t(plci_), uint8_t(plci_ >> 8), uint8_t(plci_ >> 16), uint8_t(plci_ >> 24), 0});
        }
        if (active_) SendData();
      }
      if (answerPending_ && Clock::now() >= answerAt_) Answer();
      if (!Next(&m, &d, Ms(20))) continue;
      const uint16_t command = U16(m, 4);
      const uint32_t address = U32(m, 8);
      switch (command) {
        case kConnectConf:
          if (secondPlaced_ && !plci2_) {
            plci2_ = address;
            if (U16(m, 12) != 0) return Fail("second CONNECT_CONF info " + Hex(U16(m, 12)));
            break;
          }
          plci_ = address;
          if (U16(m, 12) != 0) return Fail("CONNECT_CONF info " + Hex(U16(m, 12)));
          break;
        case kConnectInd: {
          plci_ = address;
          Bytes called;
          Bytes calling;
          const size_t calledAt = 14;
          if (calledAt < m.size()) called.assign(m.begin() + long(calledAt) + 1, m.begin() + long(calledAt + 1 + m[calledAt]));
          const size_t callingAt = calledAt + 1 + (calledAt < m.size() ? m[calledAt] : 0);
          if (callingAt < m.size() && callingAt + 1 + m[callingAt] <= m.size())
            calling.assign(m.begin() + long(callingAt) + 1, m.begin() + long(callingAt + 1 + m[callingAt]));
          Say("CONNECT_IND called " + Printable(called) + " calling " + Printable(calling));
          if (!o_.deflect.empty()) {
            Say("deflect");
            Deflect();
          } else if (o_.answerAfter > 0) {
            Put(kAlertReq, {uint8_t(plci_), uint8_t(plci_ >> 8), uint8_t(plci_ >> 16), uint8_t(plci_ >> 24), 0});
            answerAt_ = Clock::now() + Ms(long(o_.answerAfter * 1000));
            answerPending_ = true;
          } else {
            Answer();
          }
          break;
        }
        case kConnectActiveInd:
          if (plci2_ && address == plci2_) {
            Say("CONNECT_ACTIVE_IND second call");
            Put(kConnectActiveResp, Dword32(address));
            Say("transfer");
            Facility(kFunctionEct, Dword32(plci2_));
            break;
          }
          Say("CONNECT_ACTIVE_IND");
          if (!o_.transferTo.empty() && !secondPlaced_) {
            secondPlaced_ = true;
            Put(kConnectReq, ConnectReq(o_.transferTo));
          }
          up_ = true;
          connected_ = Clock::now();
          Put(kConnectActiveResp, Dword32(address));
          if (!o_.call.empty() && !b3Requested_) Put(kConnectB3Req, {uint8_t(plci_), uint8_t(plci_ >> 8), uint8_t(plci_ >> 16), uint8_t(plci_ >> 24), 0});
          break;
        case kConnectB3Conf:
          ncci_ = address;
          break;
        case kConnectB3Ind:
          ncci_ = address;
          Put(kConnectB3Resp, {uint8_t(ncci_), uint8_t(ncci_ >> 8), uint8_t(ncci_ >> 16), uint8_t(ncci_ >> 24), 0, 0, 0});
          break;
        case kConnectB3ActiveInd:
          ncci_ = address;
          Say("CONNECT_B3_ACTIVE_IND");
          Put(kConnectB3ActiveResp, Dword32(address));
          active_ = true;
          break;
        case kDataB3Ind:
          if (record.is_open()) record.write(reinterpret_cast<const char*>(d.data()), long(d.size()));
          received_ += d.size();
          {
            Bytes b = Dword32(address);
            Put16(&b, U16(m, 18));
            Put(kDataB3Resp, b);
          }
          break;
        case kDataB3Conf:
          if (inFlight_) --inFlight_;
          break;
        case kInfoInd: {
          const uint16_t number = U16(m, 12);
          Bytes element;
          if (m.size() > 14) element.assign(m.begin() + 15, m.begin() + long(std::min<size_t>(m.size(), 15 + m[14])));
          Say("INFO_IND " + Hex(number) + (element.empty() ? "" : " " + HexBytes(element)));
          Put(kInfoResp, Dword32(address));
          // With early B3 the line keeps a call the far end cleared until
          // the application clears it too.
          if (number == kInfoDisconnect && clearing_.insert(address).second) {
            if (address == plci_) disconnectSent_ = true;
            Put(kDisconnectReq, {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24), 0});
          }
          // The local progress tones reach the application in DATA_B3
          // before the call is connected.
          if (number == kInfoProgress && o_.earlyB3 && !o_.call.empty() && !ncci_ && !b3Requested_) {
            b3Requested_ = true;
            Put(kConnectB3Req, {uint8_t(plci_), uint8_t(plci_ >> 8), uint8_t(plci_ >> 16), uint8_t(plci_ >> 24), 0});
          }
          break;
        }
        case kFacilityConf: {
          // Supplementary services answer in the parameter's own Info.
          Bytes parameter;
          if (m.size() > 16) parameter.assign(m.begin() + 17, m.begin() + long(std::min<size_t>(m.size(), 17 + m[16])));
          const bool service = U16(m, 14) == 3 && parameter.size() >= 5;
          const uint16_t serviceInfo = service ? U16(parameter, 3) : 0;
          Say("FACILITY_CONF " + Hex(U16(m, 12)) + (service ? " " + Hex(serviceInfo) : ""));
          // A transfer refused at once leaves both calls to clear.
          if (plci2_ && (U16(m, 12) != 0 || serviceInfo != 0)) ClearBoth();
          break;
        }
        case kFacilityInd: {
          Bytes parameter;
          if (m.size() > 14) parameter.assign(m.begin() + 15, m.begin() + long(std::min<size_t>(m.size(), 15 + m[14])));
          Say("FACILITY_IND selector " + std::to_string(U16(m, 12)) + " " + HexBytes(parameter));
          Bytes b = Dword32(address);
          Put16(&b, U16(m, 12));
          Append(&b, {0});
          Put(kFacilityResp, b);
          if (plci2_ && U16(m, 12) == 3 && parameter.size() >= 5 && U16(parameter, 0) == kFunctionEct) {
            const uint16_t result = U16(parameter, 3);
            Say(result == 0 ? "transfer done" : "transfer failed " + Hex(result));
            // Done: the line clears the first call itself; the second is
            // the application's to clear.
            if (result == 0) {
              Clear(plci2_);
            } else {
              ClearBoth();
            }
          }
          break;
        }
        case kDisconnectB3Ind:
          Put(kDisconnectB3Resp, Dword32(address));
          ncci_ = 0;
          active_ = false;
          break;
        case kDisconnectInd:
          Say("DISCONNECT_IND " + Hex(U16(m, 12)));
          Put(kDisconnectResp, Dword32(address));
          Say("received " + std::to_string(received_) + " bytes, sent " + std::to_string(sent_));
          clearing_.erase(address);
          if (++callsDone_ < o_.calls) {
            // Another call may have begun meanwhile: only its own end
            // resets the state of the call in hand.
            if (address != plci_) break;
            // The next call of an answering run starts from a clean slate.
            up_ = active_ = disconnectSent_ = b3Requested_ = answerPending_ = false;
            hangupSent = held = retrieved = false;
            plci_ = ncci_ = 0;
            inFlight_ = 0;
            sent_ = received_ = 0;
            giveUp = Clock::now() + kStepBound + Ms(long(o_.hangupAfter * 1000) + 60000);
            break;
          }
          Say("calls: " + std::to_string(callsDone_));
          Say("sipcall: done");
          return 0;
        default:
          break;
      }
    }
    return Fail("the call did not end");
  }

  void Clear(uint32_t plci) {
    if (!clearing_.insert(plci).second) return;
    if (plci == plci_) disconnectSent_ = true;
    Put(kDisconnectReq, {uint8_t(plci), uint8_t(plci >> 8), uint8_t(plci >> 16), uint8_t(plci >> 24), 0});
  }
  void ClearBoth() {
    Clear(plci_);
    Clear(plci2_);
  }

  // FACILITY call deflection of the offered call: presentation allowed,
  // the number, no subaddress.
  void Deflect() {
    Bytes number{0x80};
    Append(&number, Text(o_.deflect));
    Bytes contents;
    Put16(&contents, 1);
    Append(&contents, Struct(number));
    Append(&contents, {0});
    Facility(kFunctionDeflection, contents);
  }

  void Answer() {
    answerPending_ = false;
    Bytes b = Dword32(plci_);
    Put16(&b, 0);
    Append(&b, Protocol());
    Append(&b, {0, 0, 0, 0});
    Put(kConnectResp, b);
  }

  static std::string HexBytes(const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += (s.empty() ? "" : " ") + Hex(c, 2);
    return s;
  }
  static std::string Printable(const Bytes& b) {
    std::string s;
    for (uint8_t c : b) {
      if (c >= 0x20 && c < 0x7F) {
        s += char(c);
      } else {
        s += "<" + Hex(c, 2) + ">";
      }
    }
    return s;
  }

  Options o_;
  Capi20App app_;
  uint16_t number_ = 0;
  uint32_t plci_ = 0;
  uint32_t ncci_ = 0;
  bool up_ = false;      // connected
  bool active_ = false;  // B3 connected
  Clock::time_point connected_;
  Bytes toSend_;
  size_t sent_ = 0;
  size_t received_ = 0;
  uint32_t inFlight_ = 0;
  bool disconnectSent_ = false;
  uint32_t callsDone_ = 0;
  std::set<uint32_t> clearing_;  // PLCIs asked to disconnect
  bool answerPending_ = false;
  Clock::time_point answerAt_;
  bool b3Requested_ = false;
  bool secondPlaced_ = false;
  uint32_t plci2_ = 0;  // the second call of a transfer
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: sipcall [--socket PATH] [--controller N] [--configure] [--set KEY=TEXT]... [--codecs ROWS]\n"
                 "               (--call NUMBER [--calling NUMBER] | --answer [--answer-after S]) [--digits D | --digits-file F | --tone HZ]\n"
                 "               [--record FILE] [--hold-after S] [--retrieve-after S] [--hangup-after S] [--early-b3] [--calls N]\n"
                 "               [--transfer-to NUMBER] [--deflect NUMBER]\n");
    return 2;
  }
  Call call(options);
  return call.Run();
}
