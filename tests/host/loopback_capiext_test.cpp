// ctest-labels: host capiext
// DTMF, line interconnect and echo cancelling through the real host,
// between processes, on the loopback adapter (line 0 user side as
// controller 1, line 1 network side as controller 2). This process is the
// near application on the user line; a forked child is the far end on the
// network line: it answers every call with a transparent channel, plays
// spandsp's DTMF generator, reads what it heard with spandsp's receiver or
// sends back what it hears as an echo, when this process asks it over a
// pipe. The host's lines run on the wall clock, as the programs see them.
//
// DTMF: "1#9" sent with tone and gap durations 0 is heard by the far end
// at 80/80 ms; the far end's digits come as FACILITY_IND selector 1 only
// while the near application listens. Line interconnect: two calls of the
// near application joined, a far end's tone reaches the other far end;
// taken apart again it does not; joined once more, clearing one call ends
// the interconnection with 0x3800. Echo cancelling: against the far end's
// echo of the near end's noise, enabling takes it down by more than 10 dB
// and disabling lets it back whole.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/adapter/models.h"
#include "platform/capi20app.h"
#include "tests/adapter/adapter_env.h"
#include "tests/capi/line_peer_capiext.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"

namespace morvane {
namespace {

using platform::Capi20App;
using testing_support::Bytes;
using testing_support::CapiMsg;
using testing_support::HostProcess;
using testing_support::Put16;
using testing_support::Put32;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr Ms kBound{20000};
constexpr uint32_t kUserLine = 1;
constexpr uint32_t kNetworkLine = 2;
constexpr uint16_t kBlock = 160;
constexpr uint32_t kWindow = 7;
constexpr size_t kSamplesPerMs = 8;
// From a tone's onset to the end of the silence behind it.
constexpr size_t kDigitWithSilence = 300 * kSamplesPerMs;
// The far end's echo: an eighth of the amplitude (18 dB down), quiet enough
// for the canceller's search to tell the near end's own signal from it.
constexpr int kEchoLoss = 8;

constexpr uint16_t kConnectReq = 0x8002;
constexpr uint16_t kConnectConf = 0x8102;
constexpr uint16_t kConnectInd = 0x8202;
constexpr uint16_t kConnectResp = 0x8302;
constexpr uint16_t kConnectActiveInd = 0x8203;
constexpr uint16_t kConnectActiveResp = 0x8303;
constexpr uint16_t kDisconnectReq = 0x8004;
constexpr uint16_t kDisconnectInd = 0x8204;
constexpr uint16_t kDisconnectResp = 0x8304;
constexpr uint16_t kListenReq = 0x8005;
constexpr uint16_t kInfoInd = 0x8208;
constexpr uint16_t kInfoResp = 0x8308;
constexpr uint16_t kFacilityReq = 0x8080;
constexpr uint16_t kFacilityConf = 0x8180;
constexpr uint16_t kFacilityInd = 0x8280;
constexpr uint16_t kFacilityResp = 0x8380;
constexpr uint16_t kConnectB3Req = 0x8082;
constexpr uint16_t kConnectB3Conf = 0x8182;
constexpr uint16_t kConnectB3Ind = 0x8282;
constexpr uint16_t kConnectB3Resp = 0x8382;
constexpr uint16_t kConnectB3ActiveInd = 0x8283;
constexpr uint16_t kConnectB3ActiveResp = 0x8383;
constexpr uint16_t kDisconnectB3Ind = 0x8284;
constexpr uint16_t kDisconnectB3Resp = 0x8384;
constexpr uint16_t kDataB3Req = 0x8086;
constexpr uint16_t kDataB3Conf = 0x8186;
constexpr uint16_t kDataB3Ind = 0x8286;
constexpr uint16_t kDataB3Resp = 0x8386;

Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
Bytes Le16(uint16_t v) {
  Bytes b;
  Put16(&b, v);
  return b;
}
Bytes Struct(const Bytes& contents) {
  Bytes b{uint8_t(contents.size())};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kEmpty = {0};
// Transparent B1, B2 and B3 with their default configurations.
const Bytes kTransparent = Struct(Cat({Le16(1), Le16(1), Le16(0), kEmpty, kEmpty, kEmpty}));

struct Message {
  Bytes bytes;
  Bytes data;
  uint16_t Command() const { return bytes.size() >= 6 ? testing_support::U16(bytes.data() + 4) : 0; }
  uint32_t Address() const { return bytes.size() >= 12 ? testing_support::U32(bytes.data() + 8) : 0; }
  uint16_t WordAt(size_t at) const { return at + 2 <= bytes.size() ? testing_support::U16(bytes.data() + at) : 0; }
};

// One application on a control handle of its own. DATA_B3 and INFO_IND are
// answered on the way, the data kept by NCCI; what is left comes out of
// Next in order.
class Endpoint {
 public:
  bool Open(const std::string& socket) {
    uint32_t info = 0xFFFF;
    return app_.OpenSocket(socket) == platform::STATUS_SUCCESS &&
           app_.Register(4, kWindow, kBlock, &info) == platform::STATUS_SUCCESS && info == 0;
  }

  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) {
    uint32_t info = 0xFFFF;
    return app_.Put(CapiMsg(app_.ApplId(), command, ++number_, body), data, &info) == platform::STATUS_SUCCESS &&
           info == 0;
  }

  // The next message that is not answered on the way, within `bound`.
  bool Next(Message* m, Ms bound) {
    const auto giveUp = Clock::now() + bound;
    for (;;) {
      if (!kept_.empty()) {
        *m = kept_.front();
        kept_.erase(kept_.begin());
        return true;
      }
      if (!Drain()) return false;
      if (!kept_.empty()) continue;
      const auto left = std::chrono::duration_cast<Ms>(giveUp - Clock::now());
      if (left <= Ms(0)) return false;
      app_.WaitForSignal(std::min(left, Ms(20)));
      SendPending();
    }
  }

  // Waits for `command`; what comes before it is kept in `skipped`.
  bool Await(uint16_t command, Message* m, std::vector<Message>* skipped = nullptr) {
    const auto giveUp = Clock::now() + kBound;
    while (Clock::now() < giveUp) {
      if (!Next(m, std::chrono::duration_cast<Ms>(giveUp - Clock::now()))) return false;
      if (m->Command() == command) return true;
      if (skipped) skipped->push_back(*m);
    }
    return false;
  }

  // Answers what comes for `ms`; the rest is kept for Next.
  void Pump(Ms ms) {
    const auto until = Clock::now() + ms;
    while (Clock::now() < until) {
      app_.WaitForSignal(Ms(10));
      Drain();
      SendPending();
    }
  }

  // Queues `bytes` to be sent on `ncci` as the window allows.
  void Play(uint32_t ncci, const Bytes& bytes) {
    Outgoing& out = outgoing_[ncci];
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    SendPending();
  }
  bool Playing() const {
    for (const auto& [ncci, out] : outgoing_)
      if (out.sent < out.bytes.size() || out.outstanding) return true;
    return false;
  }

  std::map<uint32_t, Bytes> received;  // DATA_B3 data by NCCI
  std::map<uint32_t, int> echoing;     // NCCIs that send back what they get, and the loss
  uint16_t ApplId() const { return app_.ApplId(); }

 private:
  struct Outgoing {
    Bytes bytes;
    size_t sent = 0;
    uint32_t outstanding = 0;
    uint16_t handle = 0;
  };

  // Takes what is queued; false when the handle fails.
  bool Drain() {
    for (;;) {
      Message m;
      uint32_t info = 0;
      if (app_.Get(&m.bytes, &m.data, &info) != platform::STATUS_SUCCESS) return false;
      if (info == Capi20App::kQueueEmpty) return true;
      if (info != 0) return false;
      switch (m.Command()) {
        case kDataB3Ind: {
          Bytes& into = received[m.Address()];
          into.insert(into.end(), m.data.begin(), m.data.end());
          if (echoing.count(m.Address())) {
            Bytes back;
            for (uint8_t byte : m.data) back.push_back(capitest::Echoed(byte, echoing[m.Address()]));
            // An echo that cannot go out at once (this process was late and
            // the channel's window is full) is dropped: the echo then keeps
            // the delay of a full window however the processes are scheduled.
            Outgoing& out = outgoing_[m.Address()];
            out.bytes.resize(out.sent);
            Play(m.Address(), back);
          }
          Put(kDataB3Resp, Cat({Le32(m.Address()), Le16(m.WordAt(18))}));
          break;
        }
        case kDataB3Conf: {
          Outgoing& out = outgoing_[m.Address()];
          if (out.outstanding) --out.outstanding;
          break;
        }
        case kInfoInd:
          Put(kInfoResp, Le32(m.Address()));
          break;
        default:
          kept_.push_back(m);
      }
    }
  }

  void SendPending() {
    for (auto& [ncci, out] : outgoing_) {
      while (out.outstanding < kWindow && out.sent < out.bytes.size()) {
        const uint16_t length = uint16_t(std::min<size_t>(kBlock, out.bytes.size() - out.sent));
        const Bytes data(out.bytes.begin() + long(out.sent), out.bytes.begin() + long(out.sent + length));
        const Bytes body = Cat({Le32(ncci), Le32(0), Le16(length), Le16(out.handle++), Le16(0), Le32(0), Le32(0)});
        if (!Put(kDataB3Req, body, data)) return;
        out.sent += length;
        ++out.outstanding;
      }
    }
  }

  Capi20App app_;
  uint16_t number_ = 0;
  std::vector<Message> kept_;
  std::map<uint32_t, Outgoing> outgoing_;
};

// ---------------------------------------------------------------------------
// The far end: a child process on the network line

// Lines of text over a pipe, each way.
class Pipe {
 public:
  Pipe(int in, int out) : in_(in), out_(out) {}
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(out_, text.data(), text.size()) != ssize_t(text.size())) return;
  }
  // The next line within `bound`; `idle` runs while waiting.
  template <class Idle>
  bool Hear(std::string* line, Ms bound, Idle&& idle) {
    const auto giveUp = Clock::now() + bound;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      if (Clock::now() > giveUp) return false;
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char block[256];
        const ssize_t n = read(in_, block, sizeof block);
        if (n <= 0) return false;
        buffer_.append(block, size_t(n));
        continue;
      }
      idle();
    }
  }

 private:
  int in_;
  int out_;
  std::string buffer_;
};

// The far end's calls in the order they came up: NCCI by index.
struct FarCalls {
  std::vector<uint32_t> nccis;
  std::map<uint32_t, size_t> heardFrom;  // where "heard" starts next, by NCCI
};

// Answers a message of a call on the far side; false for one it does not
// expect.
bool AnswerFar(Endpoint& far, FarCalls& calls, const Message& m) {
  switch (m.Command()) {
    case kConnectInd:
      return far.Put(kConnectResp, Cat({Le32(m.Address()), Le16(0), kTransparent, kEmpty, kEmpty, kEmpty, kEmpty}));
    case kConnectActiveInd:
      return far.Put(kConnectActiveResp, Le32(m.Address()));
    case kConnectB3Ind:
      return far.Put(kConnectB3Resp, Cat({Le32(m.Address()), Le16(0), kEmpty}));
    case kConnectB3ActiveInd:
      calls.nccis.push_back(m.Address());
      return far.Put(kConnectB3ActiveResp, Le32(m.Address()));
    case kDisconnectB3Ind:
      return far.Put(kDisconnectB3Resp, Le32(m.Address()));
    case kDisconnectInd:
      return far.Put(kDisconnectResp, Le32(m.Address()));
    default:
      return m.Command() == 0x8105;  // LISTEN_CONF
  }
}

// The far end's commands: "calls" (how many are up), "play <call>
// <digits>" (answers "played" once the tones are on the line), "heard
// <call> [<count>]" (the digits heard since the last one, and the ms
// between their onsets, once <count> digits have come, or 300 ms more of
// the line when none are awaited), "echo <call>" (from now on what comes on the call goes back,
// kEchoLoss quieter), "quit". Its exit code: 0, or the step that failed.
int RunFar(const std::string& socket, Pipe pipe) {
  Endpoint far;
  if (!far.Open(socket)) return 2;
  if (!far.Put(kListenReq, Cat({Le32(kNetworkLine), Le32(0), Le32(0x1FFF03FF), kEmpty, kEmpty}))) return 3;
  FarCalls calls;
  bool failed = false;
  const auto serve = [&] {
    far.Pump(Ms(10));
    Message m;
    while (far.Next(&m, Ms(0)))
      if (!AnswerFar(far, calls, m)) failed = true;
  };
  pipe.Say("listening");
  for (;;) {
    std::string command;
    if (!pipe.Hear(&command, kBound * 3, serve)) return 4;
    if (failed) return 5;
    std::istringstream words(command);
    std::string verb;
    size_t call = 0;
    words >> verb >> call;
    if (verb == "quit") return 0;
    if (verb == "calls") {
      pipe.Say(std::to_string(calls.nccis.size()));
      continue;
    }
    if (call >= calls.nccis.size()) return 6;
    const uint32_t ncci = calls.nccis[call];
    if (verb == "play") {
      std::string digits;
      words >> digits;
      // Silence first: while the window fills, a late put of this process
      // can only stretch silence, never break the first tone apart.
      Bytes tones = capitest::GeneratedDigits("");
      const Bytes digitTones = capitest::GeneratedDigits(digits);
      tones.insert(tones.end(), digitTones.begin(), digitTones.end());
      far.Play(ncci, tones);
      const auto giveUp = Clock::now() + kBound;
      while (far.Playing() && Clock::now() < giveUp) serve();
      pipe.Say(far.Playing() ? "stuck" : "played");
    } else if (verb == "echo") {
      // A full window of silence first: the echo waits behind it.
      far.Play(ncci, Bytes(kWindow * kBlock, capitest::Echoed(0xD5, 1)));
      far.echoing[ncci] = kEchoLoss;
      pipe.Say("echoing");
    } else if (verb == "heard") {
      // The processes run in real time on a loaded machine: the answer
      // waits until the awaited digits have come with the silence behind
      // the last one, or (none awaited) until 300 ms more of the line has
      // come, so that a tone still on its way is never read as missing.
      size_t awaited = 0;
      words >> awaited;
      const Bytes& got = far.received[ncci];
      size_t& from = calls.heardFrom[ncci];
      const size_t quietUntil = got.size() + 300 * kSamplesPerMs;
      const auto complete = [&] {
        if (awaited == 0) return got.size() >= quietUntil;
        const capitest::HeardDigits sofar = capitest::ListenForDigits(Bytes(got.begin() + long(from), got.end()));
        return sofar.digits.size() >= awaited && sofar.at >= sofar.onsets.back() + kDigitWithSilence;
      };
      for (const auto giveUp = Clock::now() + kBound; !complete() && Clock::now() < giveUp;) serve();
      const capitest::HeardDigits heard = capitest::ListenForDigits(Bytes(got.begin() + long(from), got.end()));
      from = got.size();
      std::string answer = heard.digits.empty() ? "-" : heard.digits;
      for (size_t i = 1; i < heard.onsets.size(); ++i)
        answer += " " + std::to_string((heard.onsets[i] - heard.onsets[i - 1]) / kSamplesPerMs);
      pipe.Say(answer);
    } else {
      return 7;
    }
  }
}

// ---------------------------------------------------------------------------
// The near side: this process

class LoopbackHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing_support::ScratchDir();
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    ASSERT_NO_FATAL_FAILURE(Configure());
    int down[2];
    int up[2];
    ASSERT_EQ(pipe(down), 0);
    ASSERT_EQ(pipe(up), 0);
    far_ = fork();
    ASSERT_GE(far_, 0);
    if (far_ == 0) {
      close(down[1]);
      close(up[0]);
      _exit(RunFar(host_->Socket(), Pipe(down[0], up[1])));
    }
    close(down[0]);
    close(up[1]);
    pipe_ = std::make_unique<Pipe>(up[0], down[1]);
    toFar_ = down[1];
    fromFar_ = up[0];
    ASSERT_TRUE(near_.Open(host_->Socket()));
    EXPECT_EQ(Ask("hello?"), "listening");
  }

  void TearDown() override {
    if (far_ > 0) {
      pipe_->Say("quit");
      int status = 0;
      pid_t ended = 0;
      for (const auto giveUp = Clock::now() + kBound; ended == 0 && Clock::now() < giveUp; usleep(10000))
        ended = waitpid(far_, &status, WNOHANG);
      if (ended == 0) {
        ADD_FAILURE() << "the far end did not end";
        kill(far_, SIGKILL);
        ended = waitpid(far_, &status, 0);
      }
      EXPECT_EQ(ended, far_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "far end: " << status;
      close(toFar_);
      close(fromFar_);
    }
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
  }

  // One loopback adapter: line 0 user side, line 1 network side.
  void Configure() {
    using namespace morvane::testing;
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1),
             AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, kNoLocation, 0,
                        {CapiLine({Dword(cfgkey::NTMode, 0)}, 2), CapiLine({Dword(cfgkey::NTMode, 1)}, 2)})});
    Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(host_->Socket()), platform::STATUS_SUCCESS);
    ASSERT_EQ(admin.SetConfiguration(block), platform::STATUS_SUCCESS);
    Bytes controllers;
    for (const auto giveUp = Clock::now() + kBound; Clock::now() < giveUp; usleep(10000)) {
      ASSERT_EQ(admin.ListControllers(&controllers), platform::STATUS_SUCCESS);
      if (controllers.size() == 2 * 12) break;
    }
    ASSERT_EQ(controllers.size(), 2 * 12u) << "the loopback lines did not come up";
  }

  // Tells the far end `command` (nothing for "hello?") and returns its
  // answer, this side answering its own messages meanwhile.
  std::string Ask(const std::string& command) {
    if (command != "hello?") pipe_->Say(command);
    std::string answer;
    EXPECT_TRUE(pipe_->Hear(&answer, kBound, [&] { near_.Pump(Ms(10)); })) << "no answer to " << command;
    return answer;
  }

  // A transparent telephony call from the user line to the far end, up
  // to its B3 connection: the PLCI and the NCCI.
  void Call(uint32_t* plci, uint32_t* ncci) {
    const size_t before = std::stoul(Ask("calls"));
    ASSERT_TRUE(near_.Put(kConnectReq, Cat({Le32(kUserLine), Le16(16), Struct({0x80, '2'}), Struct({0x00, 0x80, '1'}),
                                             kEmpty, kEmpty, kTransparent, kEmpty, kEmpty, kEmpty, kEmpty})));
    Message m;
    ASSERT_TRUE(near_.Await(kConnectConf, &m));
    ASSERT_EQ(m.WordAt(12), 0) << "CONNECT_CONF Info";
    *plci = m.Address();
    ASSERT_TRUE(near_.Await(kConnectActiveInd, &m));
    ASSERT_TRUE(near_.Put(kConnectActiveResp, Le32(*plci)));
    ASSERT_TRUE(near_.Put(kConnectB3Req, Cat({Le32(*plci), kEmpty})));
    ASSERT_TRUE(near_.Await(kConnectB3Conf, &m));
    ASSERT_EQ(m.WordAt(12), 0) << "CONNECT_B3_CONF Info";
    *ncci = m.Address();
    ASSERT_TRUE(near_.Await(kConnectB3ActiveInd, &m));
    ASSERT_TRUE(near_.Put(kConnectB3ActiveResp, Le32(*ncci)));
    for (const auto giveUp = Clock::now() + kBound; Clock::now() < giveUp;)
      if (std::stoul(Ask("calls")) == before + 1) return;
    FAIL() << "the far end did not take the call";
  }

  // FACILITY_REQ; its FACILITY_CONF.
  Message Facility(uint32_t address, uint16_t selector, const Bytes& parameter,
                   std::vector<Message>* skipped = nullptr) {
    EXPECT_TRUE(near_.Put(kFacilityReq, Cat({Le32(address), Le16(selector), Struct(parameter)})));
    Message conf;
    EXPECT_TRUE(near_.Await(kFacilityConf, &conf, skipped));
    return conf;
  }

  // Clears the call from this side and answers until it is gone; the
  // messages that came on the way.
  std::vector<Message> Clear(uint32_t plci) {
    std::vector<Message> seen;
    EXPECT_TRUE(near_.Put(kDisconnectReq, Cat({Le32(plci), kEmpty})));
    for (Message m; near_.Next(&m, kBound);) {
      seen.push_back(m);
      if (m.Command() == kDisconnectB3Ind) near_.Put(kDisconnectB3Resp, Le32(m.Address()));
      if (m.Command() == kFacilityInd) near_.Put(kFacilityResp, Cat({Le32(m.Address()), Le16(m.WordAt(12)), kEmpty}));
      if (m.Command() == kDisconnectInd) {
        near_.Put(kDisconnectResp, Le32(m.Address()));
        return seen;
      }
    }
    ADD_FAILURE() << "the call did not clear";
    return seen;
  }

  std::string scratch_;
  std::unique_ptr<HostProcess> host_;
  pid_t far_ = -1;
  std::unique_ptr<Pipe> pipe_;
  int toFar_ = -1;
  int fromFar_ = -1;
  Endpoint near_;
};

// The digits of the selector-1 FACILITY_INDs among `messages`.
std::string DigitsOf(const std::vector<Message>& messages) {
  std::string digits;
  for (const Message& m : messages) {
    if (m.Command() != kFacilityInd || m.WordAt(12) != 1 || m.bytes.size() < 15) continue;
    const size_t length = m.bytes[14];
    for (size_t i = 0; i < length && 15 + i < m.bytes.size(); ++i) digits.push_back(char(m.bytes[15 + i]));
  }
  return digits;
}

// Everything that comes for `ms`; indications of a facility answered.
std::vector<Message> Collect(Endpoint& near, Ms ms) {
  std::vector<Message> got;
  near.Pump(ms);
  for (Message m; near.Next(&m, Ms(0));) {
    if (m.Command() == kFacilityInd) near.Put(kFacilityResp, Cat({Le32(m.Address()), Le16(m.WordAt(12)), kEmpty}));
    got.push_back(m);
  }
  return got;
}

// Everything that comes until the selector-1 FACILITY_INDs among it carry
// `count` digits (the processes run in real time on a loaded machine), and
// for 300 ms after, so that a digit too many is seen.
std::vector<Message> CollectDigits(Endpoint& near, size_t count) {
  std::vector<Message> got;
  for (const auto giveUp = Clock::now() + kBound; DigitsOf(got).size() < count && Clock::now() < giveUp;)
    for (Message& m : Collect(near, Ms(50))) got.push_back(std::move(m));
  for (Message& m : Collect(near, Ms(300))) got.push_back(std::move(m));
  return got;
}

// A selector-1 FACILITY_CONF: Info and the one word of its parameter.
std::pair<uint16_t, uint16_t> DtmfAnswer(const Message& conf) { return {conf.WordAt(12), conf.WordAt(17)}; }
const std::pair<uint16_t, uint16_t> kDtmfDone{0, 0};

Bytes Dtmf(uint16_t function, const std::string& digits = "") {
  return Cat({Le16(function), Le16(0), Le16(0), Struct(Bytes(digits.begin(), digits.end()))});
}

TEST_F(LoopbackHostTest, DtmfSentAndDetectedBetweenProcesses) {
  uint32_t plci = 0;
  uint32_t ncci = 0;
  ASSERT_NO_FATAL_FAILURE(Call(&plci, &ncci));
  near_.Pump(Ms(300));
  Ask("heard 0");  // the idle line so far

  // Durations 0: the defaults of 80 ms tone and 80 ms gap.
  EXPECT_EQ(DtmfAnswer(Facility(ncci, 1, Dtmf(3, "1#9"))), kDtmfDone);
  near_.Pump(Ms(1000));
  const std::string heard = Ask("heard 0 3");
  std::istringstream words(heard);
  std::string digits;
  words >> digits;
  EXPECT_EQ(digits, "1#9") << heard;
  for (int gap; words >> gap;) EXPECT_NEAR(gap, 160, 10) << heard;

  // The far end's digits, before and while the near application listens.
  EXPECT_EQ(Ask("play 0 47"), "played");
  EXPECT_EQ(DigitsOf(Collect(near_, Ms(300))), "") << "not listening";
  EXPECT_EQ(DtmfAnswer(Facility(plci, 1, Dtmf(1))), kDtmfDone);
  EXPECT_EQ(Ask("play 0 47*"), "played");
  EXPECT_EQ(DigitsOf(CollectDigits(near_, 3)), "47*") << "listening";
  EXPECT_EQ(DtmfAnswer(Facility(plci, 1, Dtmf(2))), kDtmfDone);
  EXPECT_EQ(Ask("play 0 8"), "played");
  EXPECT_EQ(DigitsOf(Collect(near_, Ms(300))), "") << "stopped";

  Clear(plci);
}

// LI Connect and Disconnect (selector 5) between the near application's two
// calls, data path 3 each way.
Bytes LiConnect(uint32_t participant) {
  return Cat({Le16(1), Struct(Cat({Le32(3), Struct(Struct(Cat({Le32(participant), Le32(3)})))}))});
}
Bytes LiDisconnect(uint32_t participant) { return Cat({Le16(2), Struct(Struct(Le32(participant)))}); }

// A selector-5 FACILITY_CONF: Info, function and LI Info.
struct LiConf {
  uint16_t info;
  uint16_t function;
  uint16_t liInfo;
  bool operator==(const LiConf&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LiConf& c) {
  return out << std::hex << "{" << c.info << " " << c.function << " " << c.liInfo << "}" << std::dec;
}
LiConf LiAnswer(const Message& conf) { return {conf.WordAt(12), conf.WordAt(17), conf.WordAt(20)}; }

// The selector-5 FACILITY_INDs among `messages`: {address, function, the
// participant's address, reason}.
struct LiEvent {
  uint32_t address;
  uint16_t function;
  uint32_t participant;
  uint16_t reason;
  bool operator==(const LiEvent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LiEvent& e) {
  return out << std::hex << "{" << e.address << " " << e.function << " " << e.participant << " " << e.reason << "}"
             << std::dec;
}
std::vector<LiEvent> LiEvents(const std::vector<Message>& messages) {
  std::vector<LiEvent> events;
  for (const Message& m : messages) {
    if (m.Command() != kFacilityInd || m.WordAt(12) != 5 || m.bytes.size() < 22) continue;
    const uint16_t function = m.WordAt(15);
    const uint32_t participant = testing_support::U32(m.bytes.data() + 18);
    const uint16_t reason = function == 2 && m.bytes.size() >= 24 ? m.WordAt(22) : 0;
    events.push_back({m.Address(), function, participant, reason});
  }
  return events;
}

TEST_F(LoopbackHostTest, InterconnectJoinsTwoCallsUntilTakenApartOrCleared) {
  uint32_t plciA = 0, ncciA = 0, plciB = 0, ncciB = 0;
  ASSERT_NO_FATAL_FAILURE(Call(&plciA, &ncciA));
  ASSERT_NO_FATAL_FAILURE(Call(&plciB, &ncciB));
  near_.Pump(Ms(300));
  Ask("heard 0");
  Ask("heard 1");

  EXPECT_EQ(Ask("play 0 55"), "played");
  EXPECT_EQ(Ask("heard 1"), "-") << "apart, far end 2 hears nothing of far end 1";

  std::vector<Message> seen;
  EXPECT_EQ(LiAnswer(Facility(plciA, 5, LiConnect(plciB), &seen)), (LiConf{0, 1, 0}));
  for (const Message& m : Collect(near_, Ms(200))) seen.push_back(m);
  std::vector<LiEvent> events = LiEvents(seen);
  EXPECT_NE(std::find(events.begin(), events.end(), LiEvent{plciA, 1, plciB, 0}), events.end())
      << ::testing::PrintToString(events);
  EXPECT_EQ(Ask("play 0 55"), "played");
  EXPECT_EQ(Ask("heard 1 2").substr(0, 2), "55") << "joined: far end 1 to far end 2";
  EXPECT_EQ(Ask("play 1 66"), "played");
  EXPECT_EQ(Ask("heard 0 2").substr(0, 2), "66") << "joined: far end 2 to far end 1";

  EXPECT_EQ(LiAnswer(Facility(plciA, 5, LiDisconnect(plciB))), (LiConf{0, 2, 0}));
  near_.Pump(Ms(200));
  Ask("heard 1");
  EXPECT_EQ(Ask("play 0 55"), "played");
  EXPECT_EQ(Ask("heard 1"), "-") << "apart again";

  // Joined again, then call B clears: A's interconnection with B ends with
  // the reason 0x3800.
  EXPECT_EQ(LiAnswer(Facility(plciA, 5, LiConnect(plciB))), (LiConf{0, 1, 0}));
  Collect(near_, Ms(200));
  events = LiEvents(Clear(plciB));
  for (const LiEvent& e : LiEvents(Collect(near_, Ms(200)))) events.push_back(e);
  EXPECT_NE(std::find(events.begin(), events.end(), LiEvent{plciA, 2, plciB, 0x3800}), events.end())
      << ::testing::PrintToString(events);
  Clear(plciA);
}

// Echo cancelling (selector 8) on a call between processes: the far end
// sends back what it hears, 18 dB down; the near end plays noise. Enabled
// with the search for the echo's delay (options 8, 64 ms tail), which finds
// the echo wherever the two processes' pace puts it, the canceller takes
// it down by more than 10 dB; disabled, it comes back whole.
TEST_F(LoopbackHostTest, EchoCancellerReducesASimulatedEchoUntilDisabled) {
  uint32_t plci = 0;
  uint32_t ncci = 0;
  ASSERT_NO_FATAL_FAILURE(Call(&plci, &ncci));
  EXPECT_EQ(Ask("echo 0"), "echoing");
  near_.Play(ncci, capitest::SpeechLevelNoise(8000 * 18));
  // The energy of what came back, second by second, over the last `seconds`
  // of the phase: their median, so that one second in which a process was
  // late (and the echo paused) does not decide.
  const auto median = [&](size_t seconds) {
    constexpr size_t kSecond = 8000;
    const Bytes& heard = near_.received[ncci];
    std::vector<double> energies;
    for (size_t end = heard.size(); energies.size() < seconds && end >= kSecond; end -= kSecond)
      energies.push_back(capitest::LineEnergy(heard, end - kSecond, end));
    if (energies.empty()) return 0.0;
    std::sort(energies.begin(), energies.end());
    return energies[energies.size() / 2];
  };
  near_.Pump(Ms(4000));
  const double echo = median(3);
  ASSERT_GT(echo, 1e4) << "the far end sends the noise back";

  // A selector-8 FACILITY_CONF: Info, function, and the SS info.
  const auto answer = [](const Message& conf) {
    return std::vector<uint16_t>{conf.WordAt(12), conf.WordAt(17), conf.WordAt(20)};
  };
  EXPECT_EQ(answer(Facility(plci, 8, Cat({Le16(1), Struct(Cat({Le16(8), Le16(64), Le16(0)}))}))),
            (std::vector<uint16_t>{0, 1, 0}));
  near_.Pump(Ms(7000));
  EXPECT_LT(median(3), echo / 10) << "at least 10 dB less echo once the canceller has converged";

  EXPECT_EQ(answer(Facility(plci, 8, Cat({Le16(2), Struct({})}))), (std::vector<uint16_t>{0, 2, 0}));
  near_.Pump(Ms(4000));
  EXPECT_GT(median(3), echo / 2) << "disabled, the echo comes back whole";
  Clear(plci);
}

}  // namespace
}  // namespace morvane
