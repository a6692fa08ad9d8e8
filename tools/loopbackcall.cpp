// loopbackcall: the demonstration call through the driver host, and the
// end-to-end check of the whole stack as programs meet it.
//
//   loopbackcall [--socket PATH] [--capture FILE] [--dump FILE] [--bytes N]
//                [--calls x75] [--protocol 1tr6] [--adapter MODEL]
//                [--pull-cable FILE [--pull-line LINE]]
//                [--control FILE --mid-call LINE]
//
// Sets a configuration with one loopback adapter (line 0 in the user role,
// line 1 in the network role), turns the trace on and forks: the child opens
// a control handle of its own, registers, listens on line 1 and answers; the
// parent registers and calls from line 0. Two calls run: HDLC that the
// caller clears, transparent that the callee clears; each carries N random
// bytes each way, compared byte for byte, and both sides must hear the
// clearing with reason 0x3490. With --calls x75 the two calls run X.75
// instead, one with T.70 and one with ISO 8208 above it. With --protocol
// 1tr6 both lines speak 1TR6 instead of DSS1. With --pull-cable FILE (a
// host with simulated boards and MORVANE_CABLE_CONTROL=FILE) one HDLC call
// runs, and while its data flow the user side's cable is pulled: the caller
// must hear DISCONNECT_IND 0x3301; --pull-line gives the control line that
// takes the user side away instead of "pull 0:0" (say "unplug 0" for a USB
// adapter). With --control FILE --mid-call LINE the calls run as usual, but
// once each call is up the caller writes LINE to the host's cable control
// file FILE (say "stall 0 0x81": a USB adapter's IN pipe halts) and lets
// the call run a moment: the calls must go on and carry every byte all the
// same. The child
// reports to the parent over a pipe.
// Then the D-channel frames of line 0 are written to the capture file as
// pcapng, and with --dump the whole trace stream as the driver handed it
// out (every record, raw) to the dump file. One line per step; "loopback call: ok" and exit code 0 only when
// every check passed. Every wait is bounded, so a host that misbehaves ends
// the run with a failure instead of hanging it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/bchannel/tones.h"
#include "morvane/core/capifmt.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/capi20app.h"
#include "tests/support/capi_bytes.h"
#include "tools/capiclient/capiclient.h"

namespace {

using namespace morvane::capiclient;

using Ms = std::chrono::milliseconds;
using platform::Capi20App;
using platform::NTSTATUS;

// How long one step may take before the run gives up on the host.
constexpr Ms kStepBound{10000};
// The data exchange may pause this long without any message arriving.
constexpr Ms kQuietBound{10000};
// How long a call runs after a mid-call control line before its data
// start: time for the line to recover from what the line did to it.
constexpr Ms kMidCallSettle{300};
constexpr uint32_t kConnections = 2;
constexpr uint32_t kWindow = 7;
constexpr uint16_t kBlock = 2048;
constexpr uint16_t kCipUnrestricted = 2;
constexpr uint32_t kAllCips = 0x1FFF03FF;
constexpr uint32_t kInfoCauseAndProgress = 0x202;
constexpr uint16_t kReasonNormalClearing = 0x3490;
constexpr uint16_t kReasonLayer1 = 0x3301;
constexpr uint16_t kB1Hdlc = 0;
constexpr uint16_t kB1Transparent = 1;


// ---------------------------------------------------------------------------
// Bytes

const Bytes kEmpty{0};

// ---------------------------------------------------------------------------
// CAPI messages

// An address and one empty struct: the requests that need nothing more.
Bytes AddressAndEmpty(uint32_t address) {
  Bytes b = Address(address);
  Append(&b, kEmpty);
  return b;
}

// {B1, B2, B3} with default configurations.
Bytes BProtocol(uint16_t b1, uint16_t b2, uint16_t b3) {
  Bytes contents;
  Put16(&contents, b1);
  Put16(&contents, b2);
  Put16(&contents, b3);
  Append(&contents, kEmpty);
  Append(&contents, kEmpty);
  Append(&contents, kEmpty);
  return Struct(contents);
}

Bytes ListenBody(uint32_t controller) {
  Bytes b = Address(controller);
  Put32(&b, kInfoCauseAndProgress);
  Put32(&b, kAllCips);
  Append(&b, kEmpty);  // calling party number
  Append(&b, kEmpty);  // calling party subaddress
  return b;
}

Bytes ConnectReqBody(uint32_t controller, uint16_t b1, uint16_t b2, uint16_t b3) {
  Bytes b = Address(controller);
  Put16(&b, kCipUnrestricted);
  Append(&b, Struct({0x80, '2', '0'}));        // called party number
  Append(&b, Struct({0x00, 0x80, '1', '0'}));  // calling party number
  Append(&b, kEmpty);                          // called party subaddress
  Append(&b, kEmpty);                          // calling party subaddress
  Append(&b, BProtocol(b1, b2, b3));
  for (int i = 0; i < 4; ++i) Append(&b, kEmpty);  // BC, LLC, HLC, additional info
  return b;
}

Bytes ConnectRespBody(uint32_t plci, uint16_t b1, uint16_t b2, uint16_t b3) {
  Bytes b = Address(plci);
  Put16(&b, 0);  // accept
  Append(&b, BProtocol(b1, b2, b3));
  for (int i = 0; i < 4; ++i) Append(&b, kEmpty);  // connected number, subaddress, LLC, additional info
  return b;
}

const char* Name(uint16_t command) {
  switch (command) {
    case kAlertConf: return "ALERT_CONF";
    case kConnectConf: return "CONNECT_CONF";
    case kConnectInd: return "CONNECT_IND";
    case kConnectActiveInd: return "CONNECT_ACTIVE_IND";
    case kDisconnectConf: return "DISCONNECT_CONF";
    case kDisconnectInd: return "DISCONNECT_IND";
    case kListenConf: return "LISTEN_CONF";
    case kInfoInd: return "INFO_IND";
    case kConnectB3Conf: return "CONNECT_B3_CONF";
    case kConnectB3Ind: return "CONNECT_B3_IND";
    case kConnectB3ActiveInd: return "CONNECT_B3_ACTIVE_IND";
    case kDisconnectB3Ind: return "DISCONNECT_B3_IND";
    case kDataB3Conf: return "DATA_B3_CONF";
    case kDataB3Ind: return "DATA_B3_IND";
    default: return "message";
  }
}

// ---------------------------------------------------------------------------
// Output: one line per step, whole lines only (the child's come through the
// parent).

std::mutex outputMutex;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The pipes between parent and child: lines of text.

class PeerLink {
 public:
  PeerLink(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  ~PeerLink() {
    close(readFd_);
    close(writeFd_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(writeFd_, text.data() + done, text.size() - done);
      if (n <= 0) return;  // the peer is gone: its exit status tells
      done += size_t(n);
    }
  }

  // The next line within `bound` (false on timeout or end of the pipe).
  bool Receive(std::string* line, Ms bound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        *line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<Ms>(giveUp - std::chrono::steady_clock::now()).count();
      if (left < 0) return false;
      pollfd p{readFd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) {
        if (left == 0) return false;
        continue;
      }
      char chunk[512];
      const ssize_t n = read(readFd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffered_.append(chunk, size_t(n));
    }
  }

 private:
  int readFd_;
  int writeFd_;
  std::string buffered_;
};

// What a side tells about itself: the parent prints, the child sends its
// lines to the parent.
class Reporter {
 public:
  Reporter(const char* who, PeerLink* toParent) : who_(who), toParent_(toParent) {}
  void Step(const std::string& text) {
    if (toParent_) {
      toParent_->Send("say " + text);
    } else {
      PrintLine(std::string(who_) + ": " + text);
    }
  }
  bool Fail(const std::string& text) {
    Step("FAILED: " + text);
    return false;
  }

 private:
  const char* who_;
  PeerLink* toParent_;
};

// ---------------------------------------------------------------------------
// The data of one B3 connection, each way.

struct Stream {
  uint16_t b1 = kB1Hdlc;
  uint32_t ncci = 0;
  Bytes sent;
  size_t nextOffset = 0;
  uint16_t nextHandle = 0;
  uint32_t outstanding = 0;
  std::vector<uint16_t> sentBlocks;
  Bytes received;
  std::vector<uint16_t> receivedBlocks;
  bool collecting = false;

  bool AllSent() const { return nextOffset >= sent.size() && outstanding == 0; }
};

// Where the data start in what a transparent channel delivered, or npos: the
// receiver hears the idle line before them. The search spans a few seconds
// of the line, as the two processes start at their own pace.
constexpr size_t kProbe = 64;
constexpr size_t kSearched = 64 * 1024;

size_t StartOfData(const Bytes& received, const Bytes& sent) {
  if (sent.empty()) return 0;
  const size_t probe = std::min(kProbe, sent.size());
  const auto end = received.begin() + ptrdiff_t(std::min(received.size(), kSearched + probe));
  const auto at = std::search(received.begin(), end, sent.begin(), sent.begin() + ptrdiff_t(probe));
  return at == end ? std::string::npos : size_t(at - received.begin());
}

bool ArrivedWhole(const Stream& s, const Bytes& expected) {
  if (s.b1 == kB1Hdlc) return s.received.size() >= expected.size();
  const size_t start = StartOfData(s.received, expected);
  return start != std::string::npos && s.received.size() - start >= expected.size();
}

bool IsIdle(uint8_t byte) {
  return byte == 0xFF || byte == morvane::ReverseBits(morvane::ALawRecord.encode(0));
}

// What arrived carries what the peer sent, unchanged: frame for frame with
// HDLC; with transparent framing between the idle line and the sender's
// last byte repeated. Empty when it does, else what is wrong.
std::string CheckCarried(const Stream& s, const Bytes& expected, const std::vector<uint16_t>& expectedBlocks) {
  if (s.b1 == kB1Hdlc) {
    if (s.received != expected) return "the data differ from what was sent";
    if (s.receivedBlocks != expectedBlocks) return "the frames differ from the blocks sent";
    return "";
  }
  const size_t start = StartOfData(s.received, expected);
  if (start == std::string::npos) return "the data never started";
  for (size_t i = 0; i < start; ++i)
    if (!IsIdle(s.received[i])) return "byte " + std::to_string(i) + " before the data is not the idle code";
  if (s.received.size() - start < expected.size()) return "the data are short";
  if (!std::equal(expected.begin(), expected.end(), s.received.begin() + ptrdiff_t(start)))
    return "the data differ from what was sent";
  for (size_t i = start + expected.size(); i < s.received.size(); ++i)
    if (s.received[i] != expected.back()) return "byte " + std::to_string(i) + " after the data is not the fill byte";
  return "";
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (uint8_t& byte : b) byte = uint8_t(random());
  return b;
}

// ---------------------------------------------------------------------------
// One side's CAPI application and the answers it owes.

struct Received {
  Bytes message;
  Bytes data;
  uint16_t Command() const { return U16(message, 4); }
  uint16_t Number() const { return U16(message, 6); }
  uint32_t Address() const { return U32(message, 8); }
  uint16_t Word(size_t at) const { return U16(message, at); }
};

class Party {
 public:
  explicit Party(Reporter* report) : report_(report) {}

  bool Open(const std::string& socket) {
    const NTSTATUS opened = OpenControl(&app_, socket);
    if (opened != platform::STATUS_SUCCESS) return report_->Fail("cannot open the control device: " + Hex(opened, 8));
    uint32_t info = 0xFFFF;
    const NTSTATUS status = app_.Register(kConnections, kWindow, kBlock, &info);
    if (status != platform::STATUS_SUCCESS || info != 0)
      return report_->Fail("REGISTER: status " + Hex(status, 8) + ", info " + Hex(info));
    report_->Step("registered, ApplID " + std::to_string(app_.ApplId()));
    return true;
  }

  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) {
    const Bytes m = CapiMsg(app_.ApplId(), command, ++number_, body);
    uint32_t info = 0xFFFF;
    const NTSTATUS status = app_.Put(m, data, &info);
    if (status != platform::STATUS_SUCCESS || info != 0)
      return report_->Fail("put " + Hex(command) + ": status " + Hex(status, 8) + ", info " + Hex(info));
    return true;
  }

  // Waits for the next message that is not serviced on the way (INFO_IND,
  // DATA_B3): it must be `command`.
  bool Expect(uint16_t command, Received* got, Ms bound = kStepBound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    for (;;) {
      Received r;
      if (!Next(&r, giveUp)) return report_->Fail(std::string("no ") + Name(command));
      if (r.Command() == command) {
        *got = std::move(r);
        return true;
      }
      if (!Service(r)) return report_->Fail(std::string(Name(r.Command())) + " " + Hex(r.Command()) + Why(r) +
                                            " instead of " + Name(command));
    }
  }

  // Sends the stream's data and takes the peer's until both are done. The
  // line carries 8000 bytes a second; the bound leaves twice that time.
  bool Exchange(Stream* s, const Bytes& expected) {
    Attach(s);
    const auto lineTime = Ms(1000 * (s->sent.size() + expected.size()) / 8000);
    const auto giveUp = std::chrono::steady_clock::now() + kQuietBound + 2 * lineTime;
    auto lastMessage = std::chrono::steady_clock::now();
    while (!(s->AllSent() && ArrivedWhole(*s, expected))) {
      while (s->outstanding < kWindow && s->nextOffset < s->sent.size()) {
        const uint16_t length = uint16_t(std::min<size_t>(kBlock, s->sent.size() - s->nextOffset));
        const Bytes data(s->sent.begin() + ptrdiff_t(s->nextOffset),
                         s->sent.begin() + ptrdiff_t(s->nextOffset + length));
        if (!Put(kDataB3Req, DataB3ReqBody(s->ncci, length, ++s->nextHandle), data)) return false;
        s->nextOffset += length;
        s->sentBlocks.push_back(length);
        ++s->outstanding;
      }
      const size_t before = s->received.size() + s->nextOffset - s->outstanding;
      if (!Pump(Ms(200))) return false;
      if (held_) return report_->Fail(std::string("unexpected ") + Name(held_->Command()) + " " + Hex(held_->Command()));
      const auto now = std::chrono::steady_clock::now();
      if (s->received.size() + s->nextOffset - s->outstanding != before) lastMessage = now;
      if (now - lastMessage > kQuietBound || now > giveUp)
        return report_->Fail("the data stopped: " + std::to_string(s->nextOffset - s->outstanding) + " of " +
                             std::to_string(s->sent.size()) + " bytes confirmed, " +
                             std::to_string(s->received.size()) + " received, data start " +
                             (StartOfData(s->received, expected) == std::string::npos ? "not found" : "found"));
    }
    s->collecting = false;
    return true;
  }

  // DATA_B3_IND of the call go into `s` from now on.
  void Attach(Stream* s) {
    stream_ = s;
    s->collecting = true;
  }
  // The call's data are gone: DATA_B3 that still come are only answered.
  void EndCall() { stream_ = nullptr; }

  // Services what comes for up to `bound`; false on a message that does not
  // belong to a running call.
  bool Pump(Ms bound) {
    if (held_) return true;
    uint32_t info = 0;
    const NTSTATUS waited = app_.WaitForSignal(bound, &info);
    if (waited == platform::STATUS_TIMEOUT) return true;
    if (waited != platform::STATUS_SUCCESS) return report_->Fail("WAIT_FOR_SIGNAL: " + Hex(waited, 8));
    for (;;) {
      Received r;
      uint32_t got = 0;
      const NTSTATUS status = app_.Get(&r.message, &r.data, &got);
      if (status != platform::STATUS_SUCCESS) return report_->Fail("GET_MESSAGE: " + Hex(status, 8));
      if (got == Capi20App::kQueueEmpty) return true;
      if (got != 0) return report_->Fail("GET_MESSAGE info " + Hex(got));
      if (!Service(r)) {
        // The next step's business (the peer may clear before this side
        // has heard that the peer is done): kept for it, in order.
        held_ = std::make_unique<Received>(std::move(r));
        return true;
      }
    }
  }

  // A message that Pump kept for the next step.
  const Received* Held() const { return held_.get(); }

  // Clears from this side, or waits for the peer's clearing: the
  // DISCONNECT_B3_IND and DISCONNECT_IND (with its reason) are answered.
  // With `askAfterB3` the side that is cleared asks to disconnect once its
  // B3 connection is gone: a 1TR6 network line keeps the call (with the
  // in-band information the peer may still send) until its application
  // does, so that request crosses the DISCONNECT_IND and its CONF may come
  // before or after it.
  bool Clearing(bool first, bool askAfterB3, uint32_t plci, uint16_t* reason) {
    if (first && !Put(kDisconnectReq, AddressAndEmpty(plci))) return false;
    bool asked = first, confirmed = !first, b3Gone = false, gone = false;
    const auto giveUp = std::chrono::steady_clock::now() + kStepBound;
    for (;;) {
      Received r;
      if (!Next(&r, giveUp)) return report_->Fail("the clearing did not finish");
      switch (r.Command()) {
        case kDisconnectConf:
          if (!asked) return report_->Fail("DISCONNECT_CONF without a request");
          if (r.Word(12) != 0) return report_->Fail("DISCONNECT_CONF info " + Hex(r.Word(12)));
          confirmed = true;
          break;
        case kDisconnectB3Ind:
          b3Gone = true;
          if (!Put(kDisconnectB3Resp, Address(r.Address()))) return false;
          if (!asked && askAfterB3 && !gone) {
            if (!Put(kDisconnectReq, AddressAndEmpty(plci))) return false;
            asked = true;
            confirmed = false;
          }
          break;
        case kDisconnectInd:
          if (!b3Gone) return report_->Fail("DISCONNECT_IND before DISCONNECT_B3_IND");
          if (first && !confirmed) return report_->Fail("DISCONNECT_IND before DISCONNECT_CONF");
          *reason = r.Word(12);
          gone = true;
          if (!Put(kDisconnectResp, Address(r.Address()))) return false;
          break;
        default:
          if (!Service(r)) return report_->Fail(std::string("unexpected ") + Name(r.Command()) + " while clearing");
      }
      if (gone && confirmed) return true;
    }
  }

  // Sends the stream's data and takes the peer's until the line is lost:
  // `pull` runs once some of the peer's data have arrived. DATA_B3 still
  // crossing the loss are answered whatever they say; the DISCONNECT_B3_IND
  // and DISCONNECT_IND are answered, and the reason of the latter returned.
  bool RunUntilLoss(Stream* s, const std::function<void()>& pull, uint16_t* reason) {
    Attach(s);
    bool pulled = !pull, b3Gone = false;
    const auto giveUp = std::chrono::steady_clock::now() + kStepBound + kQuietBound;
    for (;;) {
      while (!b3Gone && s->outstanding < kWindow && s->nextOffset < s->sent.size()) {
        const uint16_t length = uint16_t(std::min<size_t>(kBlock, s->sent.size() - s->nextOffset));
        const Bytes data(s->sent.begin() + ptrdiff_t(s->nextOffset),
                         s->sent.begin() + ptrdiff_t(s->nextOffset + length));
        if (!Put(kDataB3Req, DataB3ReqBody(s->ncci, length, ++s->nextHandle), data)) return false;
        s->nextOffset += length;
        ++s->outstanding;
      }
      if (!pulled && s->received.size() >= 2 * size_t(kBlock)) {
        pull();
        pulled = true;
      }
      Received r;
      if (!Next(&r, std::min(giveUp, std::chrono::steady_clock::now() + Ms(100)))) {
        if (std::chrono::steady_clock::now() > giveUp)
          return report_->Fail(pulled ? "the line's loss was not reported" : "no data before the cable was pulled");
        continue;
      }
      switch (r.Command()) {
        case kDataB3Conf:
          if (s->outstanding > 0) --s->outstanding;
          break;
        case kDisconnectB3Ind:
          b3Gone = true;
          if (!Put(kDisconnectB3Resp, Address(r.Address()))) return false;
          break;
        case kDisconnectInd:
          if (!b3Gone) return report_->Fail("DISCONNECT_IND before DISCONNECT_B3_IND");
          *reason = r.Word(12);
          return Put(kDisconnectResp, Address(r.Address()));
        default:
          if (!Service(r)) return report_->Fail(std::string("unexpected ") + Name(r.Command()) + " after the pull");
      }
    }
  }

  uint16_t ApplId() const { return app_.ApplId(); }
  void Close() { app_.Close(); }

 private:
  // The next message, waiting until `giveUp`.
  bool Next(Received* r, std::chrono::steady_clock::time_point giveUp) {
    if (held_) {
      *r = std::move(*held_);
      held_.reset();
      return true;
    }
    for (;;) {
      uint32_t info = 0;
      const NTSTATUS status = app_.Get(&r->message, &r->data, &info);
      if (status != platform::STATUS_SUCCESS) return report_->Fail("GET_MESSAGE: " + Hex(status, 8));
      if (info == 0) return true;
      if (info != Capi20App::kQueueEmpty) return report_->Fail("GET_MESSAGE info " + Hex(info));
      const auto left = std::chrono::duration_cast<Ms>(giveUp - std::chrono::steady_clock::now());
      if (left <= Ms(0)) return false;
      const NTSTATUS waited = app_.WaitForSignal(left);
      if (waited != platform::STATUS_SUCCESS && waited != platform::STATUS_TIMEOUT)
        return report_->Fail("WAIT_FOR_SIGNAL: " + Hex(waited, 8));
    }
  }

  // Answers what any state of a call may bring; false for anything else.
  // A clearing names its reason, so a call that never came up says why.
  static std::string Why(const Received& r) {
    if (r.Command() != kDisconnectInd || r.message.size() < 14) return "";
    return " (reason " + Hex(r.Word(12)) + ")";
  }

  bool Service(const Received& r) {
    switch (r.Command()) {
      case kInfoInd:
        return Put(kInfoResp, Address(r.Address()));
      case kDataB3Ind: {
        // The library points the indication at the data it placed for us;
        // the host's own address of them must never show.
        const uint64_t pointer = uint64_t(U32(r.message, 22)) | uint64_t(U32(r.message, 26)) << 32;
        if (r.message.size() < 30 || pointer != uint64_t(uintptr_t(r.data.data())) || U32(r.message, 12) != 0)
          return report_->Fail("DATA_B3_IND does not point at its data here");
        if (stream_ && stream_->collecting) {
          if (r.data.size() != r.Word(16)) return report_->Fail("DATA_B3_IND without its data");
          stream_->received.insert(stream_->received.end(), r.data.begin(), r.data.end());
          stream_->receivedBlocks.push_back(r.Word(16));
        }
        Bytes body = Address(r.Address());
        Put16(&body, r.Word(18));
        return Put(kDataB3Resp, body);
      }
      case kDataB3Conf:
        if (r.Word(14) != 0) return report_->Fail("DATA_B3_CONF info " + Hex(r.Word(14)));
        if (!stream_ || stream_->outstanding == 0) return report_->Fail("DATA_B3_CONF without a request");
        --stream_->outstanding;
        return true;
      default:
        return false;
    }
  }

  Reporter* report_;
  Capi20App app_;
  uint16_t number_ = 0;
  Stream* stream_ = nullptr;
  std::unique_ptr<Received> held_;
};

// ---------------------------------------------------------------------------
// The two calls.

struct CallPlan {
  const char* name;
  uint16_t b1;
  bool callerClears;
  uint16_t b2 = 1;  // transparent
  uint16_t b3 = 0;  // transparent
};
constexpr CallPlan kCalls[] = {{"HDLC", kB1Hdlc, true}, {"transparent", kB1Transparent, false}};
// X.75 keeps the blocks as HDLC framing does.
constexpr CallPlan kPulledCall[] = {{"HDLC, cable pulled mid-call", kB1Hdlc, true}};
constexpr CallPlan kX75Calls[] = {{"X.75 with T.70", kB1Hdlc, true, 0, 1}, {"X.75 with ISO 8208", kB1Hdlc, false, 0, 2}};

constexpr uint32_t kDChanProt1tr6 = 4;

struct Setup {
  std::string socket;
  // The lines' D-channel protocol: 0 DSS1, 4 1TR6.
  uint32_t dChanProt = 0;
  // A board model to configure in place of the loopback adapter (its first
  // two lines: user side, network side); empty: the loopback.
  std::string adapter;
  // A second board model whose first line is the network side (all its
  // lines NTMode 1); the first board's first line is then the user side.
  std::string networkAdapter;
  size_t bytes = 1 << 20;
  std::span<const CallPlan> calls = kCalls;
  uint32_t userController = 0;
  uint32_t networkController = 0;
  // Not empty: one HDLC call whose user-side cable is pulled mid-call
  // through the host's cable control file of this name.
  std::string pullCable;
  // The control line written to it.
  std::string pullLine = "pull 0:0";
  // Not empty: the host's cable control file, and the line the caller
  // writes to it as each call's data start to flow.
  std::string control;
  std::string midCallLine;
};

// The peers' data, the same in both processes.
Bytes CallerData(const Setup& setup, size_t call) { return RandomBytes(setup.bytes, 1000 + uint32_t(call)); }
Bytes CalleeData(const Setup& setup, size_t call) { return RandomBytes(setup.bytes, 2000 + uint32_t(call)); }

// Waits for the peer's `word` while servicing the call (a transparent line
// keeps delivering idle blocks).
bool AwaitPeer(Party* party, PeerLink* peer, Reporter* report, const std::string& word) {
  const auto giveUp = std::chrono::steady_clock::now() + kStepBound + kQuietBound;
  std::string line;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (peer->Receive(&line, Ms(0))) {
      // The parent prints what the child says about its steps.
      if (line.rfind("say ", 0) == 0) {
        PrintLine("callee: " + line.substr(4));
        continue;
      }
      if (line == word) return true;
      return report->Fail("the peer says: " + line);
    }
    if (party->Held()) {
      // Nothing more to service before the next step: just wait.
      if (peer->Receive(&line, Ms(20))) {
        if (line.rfind("say ", 0) == 0) {
          PrintLine("callee: " + line.substr(4));
          continue;
        }
        if (line == word) return true;
        return report->Fail("the peer says: " + line);
      }
      continue;
    }
    if (!party->Pump(Ms(20))) return false;
  }
  return report->Fail("the peer did not say " + word);
}

// Lets go of a call's stream when the call's function returns, whichever
// way it does.
class CallData {
 public:
  explicit CallData(Party* party) : party_(party) {}
  ~CallData() { party_->EndCall(); }
  CallData(const CallData&) = delete;
  CallData& operator=(const CallData&) = delete;

 private:
  Party* party_;
};

bool ClearAndCheck(Party* party, bool first, bool askAfterB3, uint32_t plci, Reporter* report) {
  uint16_t reason = 0;
  if (!party->Clearing(first, askAfterB3, plci, &reason)) return false;
  if (reason != kReasonNormalClearing) return report->Fail("DISCONNECT_IND reason " + Hex(reason));
  report->Step(std::string(first ? "cleared" : "was cleared") + ": DISCONNECT_B3_IND, DISCONNECT_IND reason " +
               Hex(reason));
  return true;
}

// Takes the user side's port away through the host's control file (by
// default its cable pulled); the file appears whole, by a rename.
bool WriteControl(const std::string& control, const std::string& line) {
  const std::string writing = control + ".writing";
  {
    std::ofstream out(writing, std::ios::trunc);
    out << line << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(writing, control, ec);
  return !ec;
}

// The mid-call control line goes to the host once the call is up, and the
// call runs on its own for a while before the data start: a fault the line
// recovers from (a stalled pipe) must then leave every byte to come intact.
// Data already crossing the fault could not be (a line plays idle octets
// while its sender is held up).
bool ControlMidCall(Party* party, Reporter* report, const Setup& setup) {
  if (!WriteControl(setup.control, setup.midCallLine)) return report->Fail("cannot write " + setup.control);
  report->Step("mid-call control: " + setup.midCallLine);
  const auto until = std::chrono::steady_clock::now() + kMidCallSettle;
  while (std::chrono::steady_clock::now() < until) {
    if (party->Held()) {
      std::this_thread::sleep_for(Ms(20));
    } else if (!party->Pump(Ms(20))) {
      return false;
    }
  }
  return true;
}

// Data flow both ways until the user side's cable is pulled: the user side
// must hear the loss of layer 1 (0x3301); the network side says what it
// heard.
bool CarryDataUntilPulled(Party* party, Reporter* report, const Setup& setup, size_t call, bool caller, Stream* s) {
  s->sent = caller ? CallerData(setup, call) : CalleeData(setup, call);
  bool written = true;
  std::function<void()> pull;
  if (caller) pull = [&] { written = WriteControl(setup.pullCable, setup.pullLine); };
  uint16_t reason = 0;
  if (!party->RunUntilLoss(s, pull, &reason)) return false;
  if (!written) return report->Fail("cannot write " + setup.pullCable);
  if (caller && reason != kReasonLayer1) return report->Fail("cable pulled: DISCONNECT_IND reason " + Hex(reason));
  report->Step(std::string(caller ? "cable pulled" : "the peer's cable pulled") + ": DISCONNECT_IND reason " +
               Hex(reason));
  return true;
}

// Both ends of the call connected: the data each way, compared, then the
// clearing by the side the plan names. A transparent channel carries only
// what is sent once both ends are connected: neither side sends before the
// other is.
bool CarryDataAndClear(Party* party, PeerLink* peer, Reporter* report, const Setup& setup, size_t call, bool caller,
                       Stream* s, uint32_t plci) {
  if (caller && !setup.midCallLine.empty() && !ControlMidCall(party, report, setup)) return false;
  peer->Send("ready");
  if (!AwaitPeer(party, peer, report, "ready")) return false;
  if (!setup.pullCable.empty()) return CarryDataUntilPulled(party, report, setup, call, caller, s);

  s->sent = caller ? CallerData(setup, call) : CalleeData(setup, call);
  const Bytes expected = caller ? CalleeData(setup, call) : CallerData(setup, call);

  if (!party->Exchange(s, expected)) return false;
  // The peer sends its blocks as this side did: the same splitting.
  std::vector<uint16_t> blocks;
  for (size_t at = 0; at < expected.size(); at += kBlock) blocks.push_back(uint16_t(std::min<size_t>(kBlock, expected.size() - at)));
  const std::string wrong = CheckCarried(*s, expected, blocks);
  if (!wrong.empty()) return report->Fail(wrong);
  report->Step("DATA_B3: " + std::to_string(setup.bytes) + " bytes sent and " + std::to_string(expected.size()) +
               " received, compared");
  peer->Send("done");
  if (!AwaitPeer(party, peer, report, "done")) return false;
  const bool callerClears = setup.calls[call].callerClears;
  // Only the callee's line is in the network role.
  const bool askAfterB3 = !caller && setup.dChanProt == kDChanProt1tr6;
  return ClearAndCheck(party, caller ? callerClears : !callerClears, askAfterB3, plci, report);
}

bool CallerCall(Party* a, PeerLink* peer, Reporter* report, const Setup& setup, size_t call) {
  const CallPlan& plan = setup.calls[call];
  report->Step(std::string("call ") + std::to_string(call + 1) + " (" + plan.name + ", B1 " +
               std::to_string(plan.b1) + "): CONNECT_REQ");
  if (!a->Put(kConnectReq, ConnectReqBody(setup.userController, plan.b1, plan.b2, plan.b3))) return false;
  Received r;
  if (!a->Expect(kConnectConf, &r)) return false;
  if (r.Word(12) != 0) return report->Fail("CONNECT_CONF info " + Hex(r.Word(12)));
  const uint32_t plci = r.Address();
  report->Step("CONNECT_CONF, PLCI " + Hex(plci));
  if (!a->Expect(kConnectActiveInd, &r) || !a->Put(kConnectActiveResp, Address(r.Address()))) return false;
  report->Step("CONNECT_ACTIVE_IND");
  if (!a->Put(kConnectB3Req, AddressAndEmpty(plci)) || !a->Expect(kConnectB3Conf, &r)) return false;
  if (r.Word(12) != 0) return report->Fail("CONNECT_B3_CONF info " + Hex(r.Word(12)));
  Stream s;
  const CallData detach(a);
  s.b1 = plan.b1;
  s.ncci = r.Address();
  a->Attach(&s);
  if (!a->Expect(kConnectB3ActiveInd, &r) || !a->Put(kConnectB3ActiveResp, Address(r.Address()))) return false;
  report->Step("CONNECT_B3_CONF, CONNECT_B3_ACTIVE_IND, NCCI " + Hex(s.ncci, 8));
  return CarryDataAndClear(a, peer, report, setup, call, true, &s, plci);
}

bool CalleeCall(Party* b, PeerLink* peer, Reporter* report, const Setup& setup, size_t call) {
  const CallPlan& plan = setup.calls[call];
  Received r;
  if (!b->Expect(kConnectInd, &r)) return false;
  const uint32_t plci = r.Address();
  if (r.Word(12) != kCipUnrestricted) return report->Fail("CONNECT_IND CIP " + std::to_string(r.Word(12)));
  report->Step("call " + std::to_string(call + 1) + ": CONNECT_IND, PLCI " + Hex(plci) + ", CIP " +
               std::to_string(r.Word(12)));
  if (!b->Put(kAlertReq, AddressAndEmpty(plci)) || !b->Expect(kAlertConf, &r)) return false;
  if (r.Word(12) != 0) return report->Fail("ALERT_CONF info " + Hex(r.Word(12)));
  report->Step("ALERT_REQ, ALERT_CONF");
  if (!b->Put(kConnectResp, ConnectRespBody(plci, plan.b1, plan.b2, plan.b3))) return false;
  report->Step("CONNECT_RESP (accept)");
  if (!b->Expect(kConnectActiveInd, &r) || !b->Put(kConnectActiveResp, Address(r.Address()))) return false;
  report->Step("CONNECT_ACTIVE_IND");
  if (!b->Expect(kConnectB3Ind, &r)) return false;
  Stream s;
  const CallData detach(b);
  s.b1 = plan.b1;
  s.ncci = r.Address();
  b->Attach(&s);
  Bytes accept = Address(s.ncci);
  Put16(&accept, 0);
  Append(&accept, kEmpty);
  if (!b->Put(kConnectB3Resp, accept)) return false;
  if (!b->Expect(kConnectB3ActiveInd, &r) || !b->Put(kConnectB3ActiveResp, Address(r.Address()))) return false;
  report->Step("CONNECT_B3_IND, CONNECT_B3_ACTIVE_IND, NCCI " + Hex(s.ncci, 8));
  return CarryDataAndClear(b, peer, report, setup, call, false, &s, plci);
}

// The child: listens on the network line and answers both calls.
int RunCallee(const Setup& setup, PeerLink* peer) {
  Reporter report("callee", peer);
  Party b(&report);
  bool ok = b.Open(setup.socket);
  Received r;
  ok = ok && b.Put(kListenReq, ListenBody(setup.networkController)) && b.Expect(kListenConf, &r);
  if (ok && r.Word(12) != 0) ok = report.Fail("LISTEN_CONF info " + Hex(r.Word(12)));
  if (ok) report.Step("LISTEN_REQ on controller " + std::to_string(setup.networkController) + ", LISTEN_CONF");
  peer->Send(ok ? "listening" : "failed");
  for (size_t call = 0; ok && call < setup.calls.size(); ++call) ok = CalleeCall(&b, peer, &report, setup, call);
  b.Close();
  peer->Send(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

// A TEI identity request (SAPI 63, broadcast TEI, UI, management entity
// 0x0F, message type 1): only the user side sends one, so its sender is
// line 0's D channel.
bool IsIdentityRequest(const uint8_t* frame, size_t length) {
  return length >= 7 && frame[0] >> 2 == 63 && frame[1] == 0xFF && frame[2] == 0x03 && frame[3] == 0x0F &&
         frame[6] == 0x01;
}

// A SETUP in an I frame (protocol discriminator 0x08, message type 0x05
// after the call reference): only the caller, line 0, sends one first.
bool IsSetup(const uint8_t* frame, size_t length) {
  if (length < 6 || (frame[2] & 0x01) != 0 || frame[4] != 0x08) return false;
  const size_t type = 6 + (frame[5] & 0x0F);
  return type < length && frame[type] == 0x05;
}

// The D-channel records of line 0, found by the object id of the first
// identity request it sent or, on a line with a fixed TEI (a primary-rate
// line assigns none), of the first SETUP.
Bytes RecordsOfLineZero(const Bytes& records, size_t* count) {
  morvane::TraceRecordView record;
  uint32_t lineZero = 0;
  bool found = false;
  for (bool (*sign)(const uint8_t*, size_t) : {&IsIdentityRequest, &IsSetup}) {
    morvane::TraceRecordReader reader(records.data(), records.size());
    while (!found && reader.Next(&record)) {
      uint32_t id;
      const uint8_t* frame;
      size_t length;
      if (record.header.type == morvane::TRACE_D_TX && morvane::SplitObjectId(record, &id, &frame, &length) &&
          sign(frame, length)) {
        lineZero = id;
        found = true;
      }
    }
  }
  Bytes out;
  *count = 0;
  if (!found) return out;
  morvane::TraceRecordReader again(records.data(), records.size());
  while (again.Next(&record)) {
    uint32_t id;
    const uint8_t* frame;
    size_t length;
    if (!morvane::SplitObjectId(record, &id, &frame, &length) || id != lineZero) continue;
    out.insert(out.end(), records.begin() + ptrdiff_t(record.offset),
               records.begin() + ptrdiff_t(record.offset + morvane::kTraceHeaderSize + record.header.length));
    ++*count;
  }
  return out;
}

bool WriteCapture(const Bytes& records, const std::string& path, Reporter* report) {
  size_t count = 0;
  const Bytes lineZero = RecordsOfLineZero(records, &count);
  if (count == 0) return report->Fail("no D-channel frames of line 0 in the trace");
  Bytes pcap;
  const morvane::PcapngConversion conversion =
      morvane::ConvertTraceToPcapng(lineZero.data(), lineZero.size(), morvane::LapdRole::kUser, &pcap);
  if (!conversion.ok) return report->Fail("the trace does not convert: " + conversion.error);
  std::error_code ignored;
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
  out.close();
  if (!out) return report->Fail("cannot write " + path);
  report->Step("capture: " + std::to_string(conversion.frames) + " D-channel frames of line 0 in " + path);
  return true;
}

bool WriteDump(const Bytes& records, const std::string& path, Reporter* report) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size()));
  out.close();
  if (!out) return report->Fail("cannot write " + path);
  report->Step("dump: " + std::to_string(records.size()) + " octets of trace records in " + path);
  return true;
}

// ---------------------------------------------------------------------------
// The configuration: one loopback adapter, line 0 user side, line 1
// network side, two B channels each with a CAPI service.

// A board's record: binds by its model code and the id the host gives the
// board (the subsystem id, or the PCI id for the boards that have none; 0
// for a USB adapter);
// each line with the NTMode given.
Bytes BoardRecord(const morvane::AdapterModel& model, const std::string& board,
                  const std::vector<uint32_t>& ntModes, uint32_t dChanProt, uint32_t channels) {
  Bytes adapter;
  Put16(&adapter, morvane::Crc16Text(board.c_str()));
  Put16(&adapter, 0);  // AdapterID
  Put32(&adapter, morvane::kNoLocation);
  // A USB adapter carries no id in its location: the driver gives it 0.
  Put32(&adapter, model.bus == morvane::ADAPTER_BUS_USB ? 0 : (model.hardwareId2 ? model.hardwareId2 : model.hardwareId1));
  for (uint32_t nt : ntModes) Append(&adapter, LineRecord(nt, dChanProt, channels));
  return Record(morvane::CFG_ADAPTER, adapter);
}
// The loopback adapter, or the boards named, with the lines' protocol.
Bytes BoardConfiguration(uint32_t dChanProt, const std::string& board, const std::string& networkBoard) {
  const morvane::ModelTableRow& row = morvane::ModelTable[morvane::kModelRowLoopbackBri];
  // A board binds to the record by the subsystem id of its model.
  const morvane::AdapterModel* model = board.empty() ? nullptr : morvane::FindAdapterModel(morvane::Crc16Text(board.c_str()));
  const morvane::AdapterModel* network =
      networkBoard.empty() ? nullptr : morvane::FindAdapterModel(morvane::Crc16Text(networkBoard.c_str()));
  if (!model) return LoopbackConfiguration(dChanProt);
  Bytes block = ServiceRecords();
  if (network) {
    Append(&block, BoardRecord(*model, board, std::vector<uint32_t>(model->lines, 0), dChanProt, row.channels));
    Append(&block, BoardRecord(*network, networkBoard, std::vector<uint32_t>(network->lines, 1), dChanProt, row.channels));
    return block;
  }
  Append(&block, BoardRecord(*model, board, {0, 1}, dChanProt, row.channels));
  return block;
}

// Applies the configuration, turns the trace on and finds the CAPI
// controller numbers of the two lines (the loopback's are the only ones).
bool Configure(Setup* setup, Reporter* report) {
  // With two boards: the first board's lines, then the second's.
  size_t userLines = 2, lines = 2;
  if (!setup->networkAdapter.empty()) {
    const auto* user = morvane::FindAdapterModel(morvane::Crc16Text(setup->adapter.c_str()));
    const auto* network = morvane::FindAdapterModel(morvane::Crc16Text(setup->networkAdapter.c_str()));
    userLines = user->lines;
    lines = size_t(user->lines) + network->lines;
  }
  const std::string failed = ApplyConfiguration(
      setup->socket, BoardConfiguration(setup->dChanProt, setup->adapter, setup->networkAdapter), lines, kStepBound);
  if (!failed.empty()) return report->Fail(failed);
  Capi20App admin;
  const NTSTATUS opened = OpenControl(&admin, setup->socket);
  if (opened != platform::STATUS_SUCCESS) return report->Fail("cannot open the control device: " + Hex(opened, 8));
  // With the loopback the only adapter its lines are the only controllers,
  // numbered in the adapter's line order.
  setup->userController = 1;
  setup->networkController = uint32_t(userLines == 2 && lines == 2 ? 2 : userLines + 1);
  const NTSTATUS traced = admin.SetTraceLevel(1);
  if (traced != platform::STATUS_SUCCESS) return report->Fail("SET_TRACE_LEVEL: " + Hex(traced, 8));
  report->Step(std::string("configuration: ") + (setup->adapter.empty() ? "loopback BRI" : setup->adapter) + (setup->dChanProt == kDChanProt1tr6 ? " on 1TR6" : "") +
               ", line 0 user side (controller " + std::to_string(setup->userController) +
               "), line 1 network side (controller " + std::to_string(setup->networkController) + "), trace on");
  return true;
}

// ---------------------------------------------------------------------------
// The parent: the caller, and the child's lines.

// Prints the child's lines until it says `until` (true) or fails.
bool FollowChild(PeerLink* child, const std::string& until, Ms bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(giveUp - std::chrono::steady_clock::now());
    if (left < Ms(0) || !child->Receive(&line, left)) return false;
    if (line.rfind("say ", 0) == 0) {
      PrintLine("callee: " + line.substr(4));
      continue;
    }
    return line == until;
  }
}

int ChildStatus(pid_t child, Ms bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(Ms(5));
  }
}

struct Options {
  Setup setup;
  std::string capture = "loopback-call.pcapng";
  std::string dump;
};

constexpr char kUsage[] =
    "usage: loopbackcall [--socket PATH] [--capture FILE] [--bytes N] [--calls x75] [--protocol 1tr6] [--adapter MODEL]\n"
    "                    [--pull-cable FILE [--pull-line LINE]] [--control FILE --mid-call LINE]\n"
    "  --socket   the host's control socket (default: the control device by its name)\n"
    "  --capture  where the D-channel frames of line 0 go as pcapng (default loopback-call.pcapng)\n"
    "  --dump     where the whole trace stream goes as a raw dump (default: not kept)\n"
    "  --bytes    the data sent each way in each call (default 1048576)\n"
    "  --calls    x75: the calls run X.75 with T.70 and with ISO 8208 (default HDLC and transparent)\n"
    "  --protocol 1tr6: both lines speak 1TR6 on their D channels (default DSS1)\n"
    "  --adapter  a board model whose first two lines call each other (default the loopback BRI)\n"
    "  --network-adapter  a second board model whose first line is the network side, called from the\n"
    "             first line of --adapter\n"
    "  --pull-cable  the host's cable control file: one call, the user side's cable pulled mid-call\n"
    "  --pull-line   the control line that takes the user side away (default \"pull 0:0\"; \"unplug 0\"\n"
    "             unplugs a USB adapter)\n"
    "  --control, --mid-call  the host's cable control file and a line the caller writes to it once\n"
    "             each call is up (\"stall 0 0x81\"); the calls must go on unharmed\n";

bool KnownBoardModel(const std::string& name) {
  const morvane::AdapterModel* model = morvane::FindAdapterModel(morvane::Crc16Text(name.c_str()));
  return model && name == model->name;
}

// 0 when the options are good, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (i + 1 >= argc || (arg != "--socket" && arg != "--capture" && arg != "--dump" && arg != "--bytes" &&
                          arg != "--calls" && arg != "--protocol" && arg != "--adapter" && arg != "--network-adapter" &&
                          arg != "--pull-cable" && arg != "--pull-line" && arg != "--control" &&
                          arg != "--mid-call")) {
      std::fprintf(stderr, "loopbackcall: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--socket") options->setup.socket = value;
    if (arg == "--capture") options->capture = value;
    if (arg == "--dump") options->dump = value;
    if (arg == "--adapter" || arg == "--network-adapter") {
      // The configuration binds a board by its name's code: an unknown name
      // would silently leave the default loopback in its place.
      if (!KnownBoardModel(value)) {
        std::fprintf(stderr, "loopbackcall: no board model is named \"%s\"\n", value.c_str());
        return 2;
      }
      (arg == "--adapter" ? options->setup.adapter : options->setup.networkAdapter) = value;
    }
    if (arg == "--pull-line" || arg == "--mid-call") {
      // One line: a newline would smuggle a second command into the file.
      if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        std::fprintf(stderr, "loopbackcall: %s wants one control line\n", arg.c_str());
        return 2;
      }
      (arg == "--pull-line" ? options->setup.pullLine : options->setup.midCallLine) = value;
    }
    if (arg == "--control") options->setup.control = value;
    if (arg == "--pull-cable") {
      options->setup.pullCable = value;
      options->setup.calls = kPulledCall;
    }
    if (arg == "--protocol") {
      if (value != "1tr6") {
        std::fprintf(stderr, "loopbackcall: --protocol knows 1tr6, not %s\n", value.c_str());
        return 2;
      }
      options->setup.dChanProt = kDChanProt1tr6;
    }
    if (arg == "--calls") {
      if (value != "x75") {
        std::fprintf(stderr, "loopbackcall: --calls knows x75, not %s\n", value.c_str());
        return 2;
      }
      options->setup.calls = kX75Calls;
    }
    if (arg == "--bytes") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end || n == 0 || n > (256ull << 20)) {
        std::fprintf(stderr, "loopbackcall: --bytes wants 1 to 268435456, not %s\n", value.c_str());
        return 2;
      }
      options->setup.bytes = size_t(n);
    }
  }
  if (!options->setup.networkAdapter.empty() && options->setup.adapter.empty()) {
    std::fprintf(stderr, "loopbackcall: --network-adapter needs --adapter\n%s", kUsage);
    return 2;
  }
  if (options->setup.midCallLine.empty() != options->setup.control.empty()) {
    std::fprintf(stderr, "loopbackcall: --mid-call and --control go together\n%s", kUsage);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = ParseOptions(argc, argv, &options)) return code < 0 ? 0 : code;
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Reporter report("caller", nullptr);

  Setup& setup = options.setup;
  if (!Configure(&setup, &report)) {
    PrintLine("loopback call: FAILED");
    return 1;
  }

  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return report.Fail("no pipe"), 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return report.Fail("fork failed"), 1;
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    PeerLink parent(down[0], up[1]);
    _exit(RunCallee(setup, &parent));
  }
  close(down[0]);
  close(up[1]);
  PeerLink childLink(up[0], down[1]);

  TraceCollector trace;
  bool ok = trace.Start(setup.socket, !options.dump.empty()) || report.Fail("the trace reader cannot open the control device");
  ok = ok && (FollowChild(&childLink, "listening", kStepBound) || report.Fail("the callee did not start listening"));

  Party a(&report);
  ok = ok && a.Open(setup.socket);
  for (size_t call = 0; ok && call < setup.calls.size(); ++call) ok = CallerCall(&a, &childLink, &report, setup, call);
  a.Close();
  // The child's last lines, also (within a short bound) after a failure.
  if (!FollowChild(&childLink, "ok", ok ? kStepBound : Ms(3000)) && ok) ok = report.Fail("the callee did not finish");
  const int childStatus = ChildStatus(child, kStepBound);
  if (ok && childStatus != 0) ok = report.Fail("the callee ended with " + std::to_string(childStatus));

  // The last frames of the clearing cross the loopback's D channel 10 ms
  // after they were sent: give them time to reach the trace.
  std::this_thread::sleep_for(Ms(200));
  const Bytes records = trace.Stop();
  if (trace.Failed()) ok = report.Fail("READ_TRACE failed");
  if (ok) ok = WriteCapture(records, options.capture, &report);
  if (ok && !options.dump.empty()) ok = WriteDump(trace.All(), options.dump, &report);
  {
    Capi20App admin;
    if (OpenControl(&admin, setup.socket) == platform::STATUS_SUCCESS)
      admin.SetTraceLevel(0);
  }
  PrintLine(ok ? "loopback call: ok" : "loopback call: FAILED");
  return ok ? 0 : 1;
}
