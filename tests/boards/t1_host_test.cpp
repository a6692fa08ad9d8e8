// ctest-labels: boards boards-e1 host
// A T1 line through the host: a "Velmora Karst T1 2 NT" whose two lines
// (line 0 the user side, line 1 the network side) are joined by a cable
// and configured for T1 framing, ESF or SF with B8ZS, the D channel on
// channel 24. Two CAPI 2.0 programs make a PRI call from line 0 to line 1
// over it, transparent through the DSP's crossbar, send random data each
// way and compare it byte for byte, and the caller clears. The line runs
// in real time (8,000 bytes a second per B channel).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/adapter/adapter_env.h"
#include "tests/boards/e1_host_call.h"
#include "tests/host/capi11_call.h"

namespace morvane::testing {
namespace {

using capi11host::Client;
using capi11host::Client20;
using capi11host::D;
using capi11host::Got;
using capi11host::Struct;
using capi11host::W;
using capi11host::Clock;
using capi11host::kBlock;
using capi11host::kStepBound;
using capi11host::kWindow;
using capi11host::Ms;
using enum capi11host::Command20;

constexpr uint32_t kKarstT1Nt = 0x12340108;
constexpr uint16_t kManufacturerReq20 = 0x80FF;
constexpr uint16_t kManufacturerConf20 = 0x81FF;
constexpr uint32_t kManufacturerHlv = 0x00564C48;
constexpr uint16_t kLineStatusFunction = 23;

struct T1Case {
  const char* name;
  uint32_t framing;  // 3 ESF, 4 SF
  uint32_t coding;   // 3 B8ZS
  size_t bytes;
};

// Both lines of the board on T1, line 1 in the network role; 23 B channels.
Bytes T1Configuration(const T1Case& c) {
  auto line = [&](uint32_t nt) {
    return CapiLine({Dword(cfgkey::NTMode, nt), Dword(cfgkey::Framing, c.framing), Dword(cfgkey::Coding, c.coding)},
                    23);
  };
  return Cat({Dword(CFG_CAPI_SERVICE, 1),
              AdapterRec(Crc16Text("Velmora Karst T1 2 NT"), kNoLocation, kKarstT1Nt, {line(0), line(1)})});
}

// The data of one B3 connection at one end.
struct End {
  Client20* client = nullptr;
  uint32_t plci = 0;
  uint32_t ncci = 0;
  Bytes out;
  size_t sent = 0;
  uint32_t outstanding = 0;
  Bytes in;
  bool Sent() const { return sent == out.size() && outstanding == 0; }
};

class T1Call {
 public:
  explicit T1Call(const std::string& socket) : caller_(socket), callee_(socket) {}

  void Start(const T1Case& c, const std::string& socket) {
    platform::Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(socket), platform::STATUS_SUCCESS);
    ASSERT_EQ(admin.SetConfiguration(T1Configuration(c)), platform::STATUS_SUCCESS);
    // The configuration applies in the background: both lines' controllers
    // (12 bytes each in the list) are there before anyone listens.
    const auto giveUp = Clock::now() + kStepBound;
    Bytes controllers;
    while (controllers.size() != 24) {
      ASSERT_EQ(admin.ListControllers(&controllers), platform::STATUS_SUCCESS);
      ASSERT_LT(Clock::now(), giveUp) << "the board's lines did not come up";
      if (controllers.size() != 24) std::this_thread::sleep_for(Ms(5));
    }
    ASSERT_TRUE(caller_.opened && callee_.opened);
    ASSERT_EQ(caller_.Register(), 0u);
    ASSERT_EQ(callee_.Register(), 0u);
    Put(&callee_, kListenReq20, capi11host::Join({D(2), D(0), D(0x1FFF03FF), Bytes{0, 0}}));
    Got got;
    ASSERT_TRUE(Take(&callee_, kListenConf20, &got));
    EXPECT_EQ(got.Word(12), 0) << "LISTEN_CONF Info";
    // A line that has just come up sends and hears the remote alarm for a
    // few frames; a call asked for meanwhile fails, as it should, for want
    // of layer 1 (0x3301).
    for (uint32_t controller : {1u, 2u}) ASSERT_NO_FATAL_FAILURE(WaitUntilFreeOfAlarms(controller));
  }

  // Call, answer, the B3 connection, data both ways, clearing by the caller.
  void Run(size_t bytes) {
    a_.client = &caller_;
    b_.client = &callee_;
    Got got;
    Put(&caller_, kConnectReq20,
        capi11host::Join({D(1), W(2), Struct({0x80, '2'}), Struct({0x00, 0x80, '1'}), Bytes{0, 0}, Transparent(),
                          Bytes{0, 0, 0, 0}}));
    ASSERT_TRUE(Take(&caller_, kConnectConf20, &got));
    ASSERT_EQ(got.Word(12), 0) << "CONNECT_CONF Info";
    a_.plci = got.Dword(8);
    ASSERT_TRUE(Take(&callee_, kConnectInd20, &got));
    b_.plci = got.Dword(8);
    Put(&callee_, kConnectResp20, capi11host::Join({D(b_.plci), W(0), Transparent(), Bytes{0, 0, 0, 0}}));
    ASSERT_TRUE(Take(&caller_, kConnectActiveInd20, &got));
    Put(&caller_, kConnectActiveResp20, D(a_.plci));
    ASSERT_TRUE(Take(&callee_, kConnectActiveInd20, &got));
    Put(&callee_, kConnectActiveResp20, D(b_.plci));
    Put(&caller_, kConnectB3Req20, capi11host::Join({D(a_.plci), Struct({})}));
    ASSERT_TRUE(Take(&caller_, kConnectB3Conf20, &got));
    ASSERT_EQ(got.Word(12), 0) << "CONNECT_B3_CONF Info";
    a_.ncci = got.Dword(8);
    ASSERT_TRUE(Take(&callee_, kConnectB3Ind20, &got));
    b_.ncci = got.Dword(8);
    Put(&callee_, kConnectB3Resp20, capi11host::Join({D(b_.ncci), W(0), Struct({})}));
    ASSERT_TRUE(Take(&callee_, kConnectB3ActiveInd20, &got));
    Put(&callee_, kConnectB3ActiveResp20, D(b_.ncci));
    ASSERT_TRUE(Take(&caller_, kConnectB3ActiveInd20, &got));
    Put(&caller_, kConnectB3ActiveResp20, D(a_.ncci));

    a_.out = capi11host::RandomBytes(bytes, 11);
    b_.out = capi11host::RandomBytes(bytes, 12);
    ASSERT_NO_FATAL_FAILURE(Exchange());
    ExpectCarried(a_.out, b_.in, "caller to callee");
    ExpectCarried(b_.out, a_.in, "callee to caller");

    Put(&caller_, kDisconnectReq20, capi11host::Join({D(a_.plci), Bytes{0}}));
    ASSERT_TRUE(Take(&caller_, kDisconnectConf20, &got));
    // The network side's application learns of the clearing first.
    ASSERT_TRUE(Take(&callee_, kDisconnectInd20, &got));
    EXPECT_EQ(got.Word(12), 0x3490) << "the callee's reason";
    Put(&callee_, kDisconnectResp20, D(b_.plci));
    ASSERT_TRUE(Take(&caller_, kDisconnectInd20, &got));
    EXPECT_EQ(got.Word(12), 0x3490) << "the caller's reason";
    Put(&caller_, kDisconnectResp20, D(a_.plci));
  }

 private:
  // 64 kbit/s transparent on B1, transparent B2 and B3.
  static Bytes Transparent() { return Struct(capi11host::Join({W(1), W(1), W(0), Bytes{0, 0, 0}})); }

  // A transparent channel is never silent: the data sit in what arrived
  // between the idle code before and the sender's last byte repeated after.
  static void ExpectCarried(const Bytes& sent, const Bytes& received, const char* way) {
    const size_t probe = std::min<size_t>(64, sent.size());
    const auto start = std::search(received.begin(), received.end(), sent.begin(), sent.begin() + ptrdiff_t(probe));
    ASSERT_NE(start, received.end()) << way << ": the data never began (" << received.size() << " bytes came)";
    ASSERT_GE(size_t(received.end() - start), sent.size()) << way << ": cut short";
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), start)) << way << ": the data differ";
  }

  void Put(Client* client, uint16_t command, const Bytes& params, const Bytes& data = {}) {
    const Bytes message = testing_support::CapiMsg(client->applId, command, ++client->number, params);
    EXPECT_EQ(client->PutMessage(message, data), 0u) << "PUT_MESSAGE " << capi11host::Hex(command);
  }

  End* EndOf(Client* client) { return client == &caller_ ? &a_ : &b_; }

  // The line-status record of `controller` (MANUFACTURER_REQ function 23:
  // 16 bytes, the first 15, the second the framer's alarm bits), the last
  // 16 bytes of the answer.
  Bytes LineStatus(uint32_t controller) {
    Put(&caller_, kManufacturerReq20,
        capi11host::Join({D(controller), D(kManufacturerHlv), W(kLineStatusFunction), Struct({})}));
    Got got;
    if (!Take(&caller_, kManufacturerConf20, &got) || got.message.size() < 20 + 16) return {};
    return Bytes(got.message.end() - 16, got.message.end());
  }

  void WaitUntilFreeOfAlarms(uint32_t controller) {
    const auto giveUp = Clock::now() + kStepBound;
    for (;;) {
      const Bytes record = LineStatus(controller);
      ASSERT_EQ(record.size(), 16u) << "no line-status record of controller " << controller;
      ASSERT_EQ(record[0], 15) << "controller " << controller;
      if (record[1] == 0) return;
      ASSERT_LT(Clock::now(), giveUp) << "controller " << controller << " stays in alarm: "
                                      << capi11host::Hex(record[1]);
      std::this_thread::sleep_for(Ms(5));
    }
  }

  // Data and INFO are served on the way; false when nothing came.
  bool Pump() {
    bool any = false;
    for (Client20* client : {&caller_, &callee_}) {
      for (;;) {
        Got got;
        const int r = client->GetMessage(&got);
        if (r < 0) {
          ADD_FAILURE() << "GET_MESSAGE failed";
          return false;
        }
        if (r == 0) break;
        any = true;
        End* end = EndOf(client);
        if (got.Command() == kDataB3Ind20) {
          end->in.insert(end->in.end(), got.data.begin(), got.data.end());
          Put(client, kDataB3Resp20, capi11host::Join({D(got.Dword(8)), W(got.Word(18))}));
        } else if (got.Command() == kDataB3Conf20) {
          EXPECT_EQ(got.Word(14), 0) << "DATA_B3_CONF Info";
          if (end->outstanding) --end->outstanding;
        } else if (got.Command() == kInfoInd20) {
          Put(client, kInfoResp20, D(got.Dword(8)));
        } else if (got.Command() == kDisconnectB3Ind20) {
          Put(client, kDisconnectB3Resp20, D(got.Dword(8)));
        } else {
          client->inbox.push_back(std::move(got));
        }
      }
    }
    return any;
  }

  // The client's next message with `command` (others stay queued).
  bool Take(Client* client, uint16_t command, Got* got) {
    const auto giveUp = Clock::now() + kStepBound;
    for (;;) {
      for (auto it = client->inbox.begin(); it != client->inbox.end(); ++it) {
        if (it->Command() != command) continue;
        *got = std::move(*it);
        client->inbox.erase(it);
        return true;
      }
      if (Clock::now() > giveUp) {
        // What each side heard instead: a message the other side's
        // application got tells where the call stopped.
        auto queued = [](const Client20& c) {
          std::string text;
          for (const Got& g : c.inbox) text += " " + capi11host::Hex(g.Command()) + " " + capi11host::Hex(g.Word(12));
          return text;
        };
        ADD_FAILURE() << "no " << capi11host::Hex(command) << " came to the " << (client == &caller_ ? "caller" : "callee")
                      << "; queued at the caller:" << queued(caller_) << "; at the callee:" << queued(callee_);
        return false;
      }
      if (!Pump()) std::this_thread::sleep_for(Ms(2));
    }
  }

  void Send(End* end) {
    while (end->sent < end->out.size() && end->outstanding < kWindow) {
      const uint16_t length = uint16_t(std::min<size_t>(kBlock, end->out.size() - end->sent));
      const Bytes data(end->out.begin() + ptrdiff_t(end->sent), end->out.begin() + ptrdiff_t(end->sent + length));
      Bytes params = capi11host::Join({D(end->ncci), D(0), W(length), W(uint16_t(end->sent / kBlock)), W(0)});
      params.insert(params.end(), 8, 0);  // the 64-bit data pointer: the data follow the message
      Put(end->client, kDataB3Req20, params, data);
      end->sent += length;
      ++end->outstanding;
    }
  }

  // Until both have sent and had confirmed everything and each has heard
  // the other's data and a second more.
  void Exchange() {
    const size_t bytes = a_.out.size();
    const auto giveUp = Clock::now() + kStepBound + Ms(bytes / 8);
    auto heard = [](const End& from, const End& to) {
      const size_t probe = std::min<size_t>(64, from.out.size());
      const auto start = std::search(to.in.begin(), to.in.end(), from.out.begin(), from.out.begin() + ptrdiff_t(probe));
      return start != to.in.end() && size_t(to.in.end() - start) >= from.out.size();
    };
    while (!(a_.Sent() && b_.Sent() && heard(a_, b_) && heard(b_, a_))) {
      ASSERT_LT(Clock::now(), giveUp) << "the exchange did not finish: " << a_.in.size() << " and " << b_.in.size()
                                      << " bytes came";
      Send(&a_);
      Send(&b_);
      if (!Pump()) std::this_thread::sleep_for(Ms(2));
    }
  }

  Client20 caller_;
  Client20 callee_;
  End a_;
  End b_;
};

class T1HostCall : public ::testing::TestWithParam<T1Case> {};

TEST_P(T1HostCall, APriCallCrossesTheT1LineTransparentByteForByte) {
  const T1Case& c = GetParam();
  const std::string scratch = testing_support::ScratchDir();
  WriteSyntheticDspProgram(scratch + "/state");
  testing_support::HostProcess host(
      scratch, {"--root", scratch + "/state", "--board", "Velmora Karst T1 2 NT", "--cable", "0:0-0:1"});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  {
    T1Call call(host.Socket());
    ASSERT_NO_FATAL_FAILURE(call.Start(c, host.Socket()));
    ASSERT_NO_FATAL_FAILURE(call.Run(c.bytes));
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(host.Stderr().find("Memory leaks detected"), std::string::npos) << host.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Framings, T1HostCall,
                         ::testing::Values(T1Case{"Esf", 3, 3, 16 * 1024}, T1Case{"Sf", 4, 3, 64 * 1024}),
                         [](const ::testing::TestParamInfo<T1Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::testing
