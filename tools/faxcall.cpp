// faxcall: a Group 3 fax application through the driver host's control
// device, as a CAPI 2.0 application: it sends a document made from PBM
// pages, or answers one call and stores the document that arrives as SFF.
//
//   faxcall [--socket PATH] [--configure] (--send PAGE.pbm [--send PAGE.pbm]... | --receive FILE.sff)
//           [--controller N] [--number DIGITS] [--protocol 4|5] [--fine | --standard] [--rate BPS]
//           [--id TEXT] [--header TEXT] [--timeout S] [--refuse] [--trace FILE]
//
// --configure first sets a configuration of one loopback adapter (line 0 the
// user side, controller 1; line 1 the network side, controller 2) and waits
// for both lines. --send calls from controller 1 (or --controller) and sends
// the pages, in order, in the resolution --fine or --standard (default fine)
// with B3 protocol 4 or 5 (default 4); --receive listens on controller 2 (or
// --controller), answers the first call and writes what arrives to FILE.
// --rate is the B1 maximum rate (0, the default, allows 14400), --id the
// station identity, --header the text of the header line on sent pages.
// With --refuse the receiving side rejects the call it is offered (user
// busy) instead of answering it, as a busy fax machine would. --trace
// turns the driver's trace on for the call and writes every record read
// meanwhile to FILE as a raw dump (tools/tracefmt shows it, the T.30 frames
// among it).
//
// One line per event; the fax NCPI of CONNECT_B3_ACTIVE_IND and
// DISCONNECT_B3_IND as "NCPI: rate 14400, fine, pages 1, remote \"ID\"".
// Then "fax: ok" or "fax: FAILED: <why>" (only the trace's line follows). Exit codes: 0 the
// document went through; 1 the call was refused or cleared, or the fax
// ended with a reason (the line gives the Info or reason); 2 bad options;
// 3 a page cannot be read or is no fax page, or the received document
// cannot be stored; 4 no host (the control device cannot be opened or the
// application registered); 5 nothing happened within --timeout.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/capi20app.h"
#include "tools/capiclient/capiclient.h"
#include "tools/faxpages/faxpages.h"

namespace {

using namespace morvane::capiclient;
using morvane::faxpages::SffPage;
using platform::Capi20App;
using platform::NTSTATUS;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

enum Exit : int { kOk = 0, kFaxFailed = 1, kUsage = 2, kDocument = 3, kNoHost = 4, kTimedOut = 5 };

constexpr uint32_t kConnections = 1;
constexpr uint32_t kWindow = 7;
constexpr uint16_t kBlock = 2048;
constexpr uint16_t kCipTelephony = 17;  // Group 2/3 fax
constexpr uint32_t kAllCips = 0x1FFF03FF;
constexpr uint16_t kB1Fax = 4;
constexpr uint16_t kB2Fax = 4;
constexpr uint16_t kRejectUserBusy = 3;
// How long the answering side waits for the caller to clear after the fax.
constexpr Ms kClearingWait{3000};
constexpr Ms kConfigureBound{10000};

struct Options {
  std::string socket;
  bool configure = false;
  std::vector<std::string> pages;
  std::string receive;
  uint32_t controller = 0;
  std::string number = "20";
  uint16_t protocol = 4;
  bool fine = true;
  uint16_t rate = 0;
  std::string id;
  std::string header;
  unsigned timeoutSeconds = 60;
  bool refuse = false;
  std::string trace;

  bool Sending() const { return !pages.empty(); }
};

// ---------------------------------------------------------------------------
// Output

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Finish(int code, const std::string& why) {
  Say(code == kOk ? "fax: ok" : "fax: FAILED: " + why);
  return code;
}

// The fax NCPI as a line: rate, resolution, pages and the remote identity.
std::string DescribeNcpi(const Bytes& m, size_t at) {
  if (at >= m.size() || m[at] < 9 || at + 1 + m[at] > m.size()) return "NCPI: none";
  const uint8_t* p = m.data() + at + 1;
  const size_t idLength = std::min<size_t>(p[8], m[at] - 9u);
  const std::string id(reinterpret_cast<const char*>(p + 9), idLength);
  return "NCPI: rate " + std::to_string(p[0] | p[1] << 8) + ", " + ((p[2] & 1) ? "fine" : "standard") + ", options " +
         Hex(uint32_t(p[2] | p[3] << 8)) + ", pages " + std::to_string(p[6] | p[7] << 8) + ", remote \"" + id + "\"";
}

// ---------------------------------------------------------------------------
// Messages

// `a` followed by `b`.
Bytes operator+(Bytes a, const Bytes& b) {
  Append(&a, b);
  return a;
}


// B1 4 with its maximum rate, B2 4, B3 4 or 5 with the resolution, format
// SFF, the station identity and the header text.
Bytes FaxBProtocol(const Options& o) {
  Bytes contents;
  Put16(&contents, kB1Fax);
  Put16(&contents, kB2Fax);
  Put16(&contents, o.protocol);
  Bytes b1;
  Put16(&b1, o.rate);
  for (int i = 0; i < 3; ++i) Put16(&b1, 0);
  Bytes b3;
  Put16(&b3, o.fine ? 1 : 0);
  Put16(&b3, 0);  // SFF
  Append(&b3, Struct(Text(o.id)));
  Append(&b3, Struct(Text(o.header)));
  Append(&contents, Struct(b1));
  Append(&contents, Struct({}));
  Append(&contents, Struct(b3));
  return Struct(contents);
}

Bytes ListenBody(uint32_t controller) {
  Bytes b = Address(controller);
  Put32(&b, 0);  // no INFO_IND
  Put32(&b, kAllCips);
  Append(&b, {0, 0});  // calling party number and subaddress
  return b;
}

Bytes ConnectReqBody(const Options& o) {
  Bytes b = Address(o.controller);
  Put16(&b, kCipTelephony);
  Bytes called{0x80};
  Append(&called, Text(o.number));
  Append(&b, Struct(called));
  Append(&b, Struct({0x00, 0x80, '1', '0'}));  // calling party number
  Append(&b, {0, 0});                          // subaddresses
  Append(&b, FaxBProtocol(o));
  Append(&b, {0, 0, 0, 0});  // BC, LLC, HLC, additional info
  return b;
}

Bytes ConnectRespBody(uint32_t plci, const Options& o) {
  Bytes b = Address(plci);
  Put16(&b, o.refuse ? kRejectUserBusy : 0);
  Append(&b, FaxBProtocol(o));
  Append(&b, {0, 0, 0, 0});  // connected number, subaddress, LLC, additional info
  return b;
}

Bytes AddressAndWord(uint32_t address, uint16_t word) {
  Bytes b = Address(address);
  Put16(&b, word);
  return b;
}

// ---------------------------------------------------------------------------
// The document

// The pages as one SFF document, or the reason none can be made.
std::optional<Bytes> DocumentOf(const Options& o, std::string* error) {
  std::vector<SffPage> pages;
  for (const std::string& path : o.pages) {
    std::string why;
    const auto page = morvane::faxpages::ReadPbm(path, &why);
    if (!page) {
      *error = path + ": " + why;
      return std::nullopt;
    }
    if (!morvane::faxpages::IsFaxWidth(page->width)) {
      *error = path + ": width " + std::to_string(page->width) + " is no fax page width (1728, 2048 or 2432)";
      return std::nullopt;
    }
    pages.push_back(SffPage{page->width, page->rows, o.fine});
  }
  return morvane::faxpages::MakeSff(pages);
}

// ---------------------------------------------------------------------------
// One fax call

class FaxCall {
 public:
  explicit FaxCall(const Options& o) : o_(o) {}

  int Run(Bytes document) {
    document_ = std::move(document);
    if (int code = Open()) return code;
    if (!(o_.Sending() ? Put(kConnectReq, ConnectReqBody(o_)) : Put(kListenReq, ListenBody(o_.controller))))
      return Finish(kFaxFailed, failure_);
    const auto giveUp = Clock::now() + std::chrono::seconds(o_.timeoutSeconds);
    while (!done_ && failure_.empty()) {
      if (clearBy_ && Clock::now() > *clearBy_) ClearCall();
      Bytes m, data;
      if (!Next(&m, &data, giveUp)) {
        if (failure_.empty()) return Finish(kTimedOut, "nothing happened within " + std::to_string(o_.timeoutSeconds) + " s");
        break;
      }
      Handle(m, data);
    }
    return Result();
  }

 private:
  int Open() {
    const NTSTATUS opened = OpenControl(&app_, o_.socket);
    if (opened != platform::STATUS_SUCCESS)
      return Finish(kNoHost, "no host: cannot open the control device (" + Hex(opened, 8) + ")");
    uint32_t info = 0xFFFF;
    const NTSTATUS status = app_.Register(kConnections, kWindow, kBlock, &info);
    if (status != platform::STATUS_SUCCESS || info != 0)
      return Finish(kNoHost, "no host: REGISTER status " + Hex(status, 8) + ", info " + Hex(info));
    Say("registered, ApplID " + std::to_string(app_.ApplId()));
    return kOk;
  }

  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) {
    uint32_t info = 0xFFFF;
    const NTSTATUS status = app_.Put(CapiMsg(app_.ApplId(), command, ++number_, body), data, &info);
    if (status == platform::STATUS_SUCCESS && info == 0) return true;
    failure_ = "put " + Hex(command) + ": status " + Hex(status, 8) + ", info " + Hex(info);
    return false;
  }

  // The next message (DATA_B3_IND data in `data`), waiting until `giveUp`
  // and, while the call is being cleared, at most until the clearing time.
  bool Next(Bytes* m, Bytes* data, Clock::time_point giveUp) {
    for (;;) {
      uint32_t info = 0;
      const NTSTATUS status = app_.Get(m, data, &info);
      if (status != platform::STATUS_SUCCESS) return Fail("GET_MESSAGE: " + Hex(status, 8));
      if (info == 0) return true;
      if (info != Capi20App::kQueueEmpty) return Fail("GET_MESSAGE info " + Hex(info));
      auto until = giveUp;
      if (clearBy_ && *clearBy_ < until) until = *clearBy_;
      const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
      if (left <= Ms(0)) {
        if (!clearBy_ || Clock::now() >= giveUp) return false;
        ClearCall();  // the caller did not clear: this side does
        continue;
      }
      const NTSTATUS waited = app_.WaitForSignal(left);
      if (waited != platform::STATUS_SUCCESS && waited != platform::STATUS_TIMEOUT)
        return Fail("WAIT_FOR_SIGNAL: " + Hex(waited, 8));
    }
  }

  bool Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }

  void Handle(const Bytes& m, const Bytes& data) {
    const uint16_t command = U16(m, 4);
    const uint32_t address = U32(m, 8);
    switch (command) {
      case kListenConf: return Confirmed("LISTEN_CONF", U16(m, 12), "listening on controller " + std::to_string(o_.controller));
      case kConnectConf:
        plci_ = address;
        return Confirmed("CONNECT_CONF", U16(m, 12), "CONNECT_CONF, PLCI " + Hex(plci_));
      case kConnectInd: return Offered(address);
      case kConnectActiveInd: return CallActive(address);
      case kConnectB3Conf:
        ncci_ = address;
        return Confirmed("CONNECT_B3_CONF", U16(m, 12), "CONNECT_B3_CONF, NCCI " + Hex(ncci_, 8));
      case kConnectB3Ind:
        ncci_ = address;
        Say("CONNECT_B3_IND, " + DescribeNcpi(m, 12));
        Put(kConnectB3Resp, AddressAndWord(address, 0) + Bytes{0});
        return;
      case kConnectB3ActiveInd: return B3Active(m, address);
      case kDataB3Conf: return DataConfirmed(U16(m, 14));
      case kDataB3Ind:
        received_.insert(received_.end(), data.begin(), data.end());
        Put(kDataB3Resp, AddressAndWord(address, U16(m, 18)));
        return;
      case kDisconnectB3Ind: return B3Ended(m, address);
      case kDisconnectConf: return Confirmed("DISCONNECT_CONF", U16(m, 12), "");
      case kDisconnectInd: return CallEnded(U16(m, 12), address);
      case kInfoInd: Put(kInfoResp, Address(address)); return;
      default: return;
    }
  }

  void Confirmed(const char* name, uint16_t info, const std::string& said) {
    if (info != 0) {
      refused_ = true;
      Fail(std::string(name) + " info " + Hex(info));
      return;
    }
    if (!said.empty()) Say(said);
  }

  void Offered(uint32_t plci) {
    plci_ = plci;
    Say("CONNECT_IND, PLCI " + Hex(plci_) + (o_.refuse ? ", refused (user busy)" : ""));
    Put(kConnectResp, ConnectRespBody(plci_, o_));
  }

  void CallActive(uint32_t plci) {
    Say("CONNECT_ACTIVE_IND");
    Put(kConnectActiveResp, Address(plci));
    if (o_.Sending()) Put(kConnectB3Req, Address(plci_) + Bytes{0});
  }

  void B3Active(const Bytes& m, uint32_t ncci) {
    ncci_ = ncci;
    b3Active_ = true;
    Say("CONNECT_B3_ACTIVE_IND, " + DescribeNcpi(m, 12));
    Put(kConnectB3ActiveResp, Address(ncci));
    SendMore();
  }

  // DATA_B3_REQ within the window until the document is all given.
  void SendMore() {
    while (o_.Sending() && outstanding_ < kWindow && sent_ < document_.size()) {
      const uint16_t length = uint16_t(std::min<size_t>(kBlock, document_.size() - sent_));
      const Bytes block(document_.begin() + ptrdiff_t(sent_), document_.begin() + ptrdiff_t(sent_ + length));
      if (!Put(kDataB3Req, DataB3ReqBody(ncci_, length, ++handle_), block)) return;
      sent_ += length;
      ++outstanding_;
    }
  }

  void DataConfirmed(uint16_t info) {
    if (info != 0) Fail("DATA_B3_CONF info " + Hex(info));
    if (outstanding_ > 0) --outstanding_;
    SendMore();
  }

  void B3Ended(const Bytes& m, uint32_t ncci) {
    b3Reason_ = U16(m, 12);
    Say("DISCONNECT_B3_IND reason " + Hex(*b3Reason_) + ", " + DescribeNcpi(m, 14));
    Put(kDisconnectB3Resp, Address(ncci));
    // The caller clears its call; the answering side gives it a moment.
    clearBy_ = o_.Sending() ? Clock::now() : Clock::now() + kClearingWait;
  }

  void ClearCall() {
    clearBy_.reset();
    if (clearing_) return;
    clearing_ = true;
    Say("DISCONNECT_REQ");
    Put(kDisconnectReq, Address(plci_) + Bytes{0});
  }

  void CallEnded(uint16_t reason, uint32_t plci) {
    Say("DISCONNECT_IND reason " + Hex(reason));
    Put(kDisconnectResp, Address(plci));
    callReason_ = reason;
    done_ = true;
  }

  int Result() {
    if (!failure_.empty()) return Finish(kFaxFailed, (refused_ ? "the call was refused: " : "") + failure_);
    if (!b3Active_) return Finish(kFaxFailed, "the call was refused: DISCONNECT_IND reason " + Hex(callReason_));
    if (!b3Reason_ || *b3Reason_ != 0)
      return Finish(kFaxFailed, "the fax ended with reason " + Hex(b3Reason_.value_or(callReason_)));
    if (o_.Sending()) return Finish(kOk, "");
    return StoreReceived();
  }

  int StoreReceived() {
    if (!morvane::faxpages::WriteFile(o_.receive, received_)) return Finish(kDocument, "cannot write " + o_.receive);
    std::string why;
    const auto pages = morvane::faxpages::ReadSff(received_, &why);
    if (!pages) return Finish(kDocument, "the received document does not read: " + why);
    Say("received " + std::to_string(pages->size()) + " pages, " + std::to_string(received_.size()) +
        " bytes of SFF in " + o_.receive);
    return Finish(kOk, "");
  }

  const Options& o_;
  Capi20App app_;
  uint16_t number_ = 0;
  Bytes document_;
  size_t sent_ = 0;
  uint32_t outstanding_ = 0;
  uint16_t handle_ = 0;
  Bytes received_;
  uint32_t plci_ = 0;
  uint32_t ncci_ = 0;
  bool b3Active_ = false;
  bool refused_ = false;
  bool clearing_ = false;
  bool done_ = false;
  std::optional<uint16_t> b3Reason_;
  uint16_t callReason_ = 0;
  std::optional<Clock::time_point> clearBy_;
  std::string failure_;
};

// Turns the driver's trace on and starts reading it.
bool StartTrace(const std::string& socket, TraceCollector* trace) {
  Capi20App admin;
  return OpenControl(&admin, socket) == platform::STATUS_SUCCESS && admin.SetTraceLevel(1) == platform::STATUS_SUCCESS &&
         trace->Start(socket, true);
}

// ---------------------------------------------------------------------------
// Options

constexpr char kUsageText[] =
    "usage: faxcall [--socket PATH] [--configure] (--send PAGE.pbm [--send PAGE.pbm]... | --receive FILE.sff)\n"
    "               [--controller N] [--number DIGITS] [--protocol 4|5] [--fine | --standard] [--rate BPS]\n"
    "               [--id TEXT] [--header TEXT] [--timeout S] [--refuse] [--trace FILE]\n";

bool Number(const std::string& text, unsigned long most, unsigned long* value) {
  char* end = nullptr;
  *value = std::strtoul(text.c_str(), &end, 10);
  return !text.empty() && *end == 0 && text[0] != '-' && *value <= most;
}

// "" when the option and its value are taken, else what is wrong.
std::string TakeValue(const std::string& arg, const std::string& value, Options* o) {
  unsigned long n = 0;
  if (arg == "--socket") o->socket = value;
  else if (arg == "--send") o->pages.push_back(value);
  else if (arg == "--receive") o->receive = value;
  else if (arg == "--number") o->number = value;
  else if (arg == "--id") o->id = value;
  else if (arg == "--header") o->header = value;
  else if (arg == "--trace") o->trace = value;
  else if (arg == "--controller") {
    if (!Number(value, 127, &n) || n == 0) return "--controller wants 1 to 127";
    o->controller = uint32_t(n);
  } else if (arg == "--protocol") {
    if (value != "4" && value != "5") return "--protocol wants 4 or 5";
    o->protocol = uint16_t(value[0] - '0');
  } else if (arg == "--rate") {
    if (!Number(value, 14400, &n) || n % 2400 != 0) return "--rate wants a multiple of 2400 up to 14400";
    o->rate = uint16_t(n);
  } else if (arg == "--timeout") {
    if (!Number(value, 3600, &n) || n == 0) return "--timeout wants 1 to 3600 seconds";
    o->timeoutSeconds = unsigned(n);
  } else {
    return "unknown option " + arg;
  }
  return "";
}

std::string CheckOptions(Options* o) {
  if (o->Sending() == !o->receive.empty()) return "give either --send or --receive";
  if (o->refuse && o->Sending()) return "--refuse goes with --receive";
  if (o->id.size() > 20) return "--id takes at most 20 characters";
  if (o->header.size() > 254) return "--header is too long";
  if (o->number.empty() || o->number.size() > 30 || o->number.find_first_not_of("0123456789") != std::string::npos)
    return "--number wants up to 30 digits";
  if (o->controller == 0) o->controller = o->Sending() ? 1 : 2;
  return "";
}

// "" when the options are good, else what is wrong ("-" after --help).
std::string ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return "-";
    if (arg == "--configure") o->configure = true;
    else if (arg == "--refuse") o->refuse = true;
    else if (arg == "--fine" || arg == "--standard") o->fine = arg == "--fine";
    else if (i + 1 >= argc) return arg + " wants a value";
    else if (std::string why = TakeValue(arg, argv[++i], o); !why.empty()) return why;
  }
  return CheckOptions(o);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string wrong = ParseOptions(argc, argv, &options);
  if (wrong == "-") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (!wrong.empty()) {
    std::fprintf(stderr, "faxcall: %s\n%s", wrong.c_str(), kUsageText);
    return kUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  Bytes document;
  if (options.Sending()) {
    std::string why;
    const auto made = DocumentOf(options, &why);
    if (!made) return Finish(kDocument, why);
    document = *made;
    Say("document: " + std::to_string(options.pages.size()) + " pages, " + std::to_string(document.size()) +
        " bytes of SFF");
  }
  if (options.configure) {
    const std::string failed = ApplyConfiguration(options.socket, LoopbackConfiguration(), 2, kConfigureBound);
    if (!failed.empty()) return Finish(kNoHost, "no host: " + failed);
    Say("configuration: loopback BRI, line 0 user side (controller 1), line 1 network side (controller 2)");
  }
  TraceCollector trace;
  if (!options.trace.empty() && !StartTrace(options.socket, &trace)) return Finish(kNoHost, "no host: the trace cannot be read");
  FaxCall call(options);
  const int code = call.Run(std::move(document));
  if (options.trace.empty()) return code;
  trace.Stop();
  if (!morvane::faxpages::WriteFile(options.trace, trace.All()))
    return Finish(kDocument, "cannot write " + options.trace);
  Say("trace: " + std::to_string(trace.All().size()) + " octets of trace records in " + options.trace);
  return code;
}
