// A SIP adapter built from a configuration block as the driver builds it, in
// process on the settable clock (the test runs the worker), with recording
// PLCIs in place of the CAPI layer's and a raw UDP socket on 127.0.0.1 as
// the far end that the line's remote addresses name.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/sip_init.h"
#include "morvane/voip/sipadapter.h"
#include "morvane/voip/sipbchannel.h"
#include "morvane/voip/sipcallref.h"
#include "tests/core/msg_fixture.h"
#include "tests/signalling/signalling_env.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane::testing {

using sip_test::FreePort;
using testing_support::DriverRuntimeTest;
using testing_support::TraceEntry;
using sip_test::RawSocket;

inline Bytes Str(uint16_t key, const std::string& text) {
  Bytes payload{uint8_t(text.size())};
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}

// A CAPI number struct: type octet 0x80, then the digits.
inline Bytes NumberStruct(const std::string& digits, uint8_t type = 0x80) {
  Bytes b{uint8_t(digits.size() + 1), type};
  b.insert(b.end(), digits.begin(), digits.end());
  return b;
}

// One call of the test: the call object and the PLCI that drives it.
struct TestCall {
  RefPtr<sipCallRef> call;
  RefPtr<FakePlci> plci;
};

class SipLineTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    savedLinks_ = GetCallPlciLinks();
    GetCallPlciLinks() = FakePlciLinks();
    peer_ = RawSocket(SOCK_DGRAM, &peerPort_);
    ASSERT_GE(peer_, 0);
    linePort_ = FreePort();
    ASSERT_NE(linePort_, 0);
  }

  void TearDown() override {
    EndAdapter();
    GetCallPlciLinks() = savedLinks_;
    if (peer_ >= 0) ::close(peer_);
    EXPECT_EQ(sip_InitCount(), 0) << "the SIP library outlived its adapters";
    DriverRuntimeTest::TearDown();
  }

  // Switches the adapter off, lets the calls' transactions run out on the
  // settable clock (the SIP library leaves a lock behind when it stops with
  // one still running) and removes the adapter.
  void EndAdapter() {
    if (adapter_) adapter_->SetState(ADAPTER_OFF);
    calls_.clear();
    RunWorkerUntilIdle();
    AdvanceClockAndRun(kTransactionsEndMs);
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    adapter_ = nullptr;
  }
  static constexpr uint64_t kTransactionsEndMs = 40000;

  // The line's options that every test needs: the loopback interface, its
  // own port, and remote addresses at the raw peer.
  std::vector<Bytes> BaseOptions() const {
    return {Str(sipkey::LocalAddr, "LO"), Str(sipkey::LocalPort, std::to_string(linePort_)),
            Str(sipkey::DefaultDomain, "127.0.0.1"), Str(sipkey::RegistrarPort, std::to_string(peerPort_)),
            Str(sipkey::RegistrarUser, "line"), Str(sipkey::Codecs, std::string("\x80\x83", 2))};
  }

  // Applies a block with one SIP adapter of one line with the options
  // (after the base ones) and returns its line.
  SipBaseController* Build(std::initializer_list<Bytes> options, bool base = true) {
    std::vector<Bytes> all = base ? BaseOptions() : std::vector<Bytes>{};
    all.insert(all.end(), options.begin(), options.end());
    Bytes line;
    for (const Bytes& o : all) line.insert(line.end(), o.begin(), o.end());
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(CodeOfRow(kModelRowSip), kNoLocation, 0, {CapiLine({line}, 30)})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<SipTdiAdapter*>(static_cast<Adapter*>(it->value))) {
        adapter_ = adapter;
        return dynamic_cast<SipBaseController*>(adapter->ControllerAt(0));
      }
    }
    return nullptr;
  }

  // CONNECT_REQ on the line with the called number (and sending complete).
  TestCall Connect(SipBaseController* line, const std::string& called, bool complete = false,
                   const std::string& calling = "") {
    TestCall t;
    const TargetOrInfo made = line->CreateCall(LinkAddress());
    t.call = dynamic_cast<sipCallRef*>(made.target);
    t.plci = new (MORVANE_HERE) FakePlci(line);
    if (!t.call) return t;
    ServiceRecord service;
    service.Init(2);
    NumberRecord numbers;
    numbers.Init(2);
    const Bytes calledStruct = NumberStruct(called);
    numbers.SetCalledNumber(calledStruct.data(), calledStruct.data() + calledStruct.size());
    const Bytes callingStruct = NumberStruct(calling);
    if (!calling.empty()) numbers.SetCallingNumber(callingStruct.data(), callingStruct.data() + callingStruct.size());
    CallParams params;
    params.Init();
    params.sendingComplete = complete ? 1 : 0;
    AsPlci(t.plci.get(), [&] { t.call->ConnectReq(service, numbers, params); });
    service.Free();
    numbers.Free();
    params.Free();
    RunWorkerUntilIdle();
    calls_.push_back(t);
    return t;
  }

  // INFO_REQ with more called digits.
  static void Info(TestCall& t, const std::string& digits, bool complete = false) {
    NumberRecord numbers;
    numbers.Init(2);
    const Bytes calledStruct = NumberStruct(digits);
    numbers.SetCalledNumber(calledStruct.data(), calledStruct.data() + calledStruct.size());
    CallParams params;
    params.Init();
    params.sendingComplete = complete ? 1 : 0;
    AsPlci(t.plci.get(), [&] { t.call->InfoReq(numbers, params); });
    numbers.Free();
    params.Free();
    RunWorkerUntilIdle();
  }

  // The next datagram the peer gets (the worker runs meanwhile), or "" when
  // none came within the real-time bound of a broken run.
  std::string PeerReceive() {
    std::string text;
    sip_test::WaitUntil([&] {
      RunWorkerUntilIdle();
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buffer[4096];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(peer_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        text.assign(buffer, size_t(n));
        lastFrom_ = from;
      }
      return true;
    });
    return text;
  }

  // The Request-URI user of the first INVITE the peer gets, or "".
  std::string InviteUser() {
    for (int i = 0; i < 5; ++i) {
      const std::string text = PeerReceive();
      if (text.empty()) return "";
      if (text.rfind("INVITE sip:", 0) != 0) continue;
      const size_t at = text.find('@');
      return at == std::string::npos ? "" : text.substr(11, at - 11);
    }
    return "";
  }

  // Whether a datagram is waiting at the peer, after the worker ran.
  bool PeerHasData() {
    RunWorkerUntilIdle();
    pollfd p{peer_, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  // Sends text to the line's port from the peer.
  void PeerSend(const std::string& text) {
    sip_test::RawSendTo(peer_, sip_test::LoopbackAddress(linePort_), text.data(), text.size());
  }

  CallPlciLinks savedLinks_;
  int peer_ = -1;
  uint16_t peerPort_ = 0;
  uint16_t linePort_ = 0;
  sockaddr_in lastFrom_{};
  SipTdiAdapter* adapter_ = nullptr;
  std::vector<TestCall> calls_;
};

}  // namespace morvane::testing
