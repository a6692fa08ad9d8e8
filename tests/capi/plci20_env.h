// Shared by the PLCI20, NCCI20 and DATA_B3 tests: the CAPI runtime of
// capi_env.h with the connection handlers and the transparent protocols
// installed, a layer-3 call that only records what the PLCI asks of it, the
// CAPI 2.0 messages of a connection written byte by byte, two channels
// wired back to back by the test (what one sends, the other receives), and
// two applications exchanging DATA_B3 over whatever carries their calls.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/bchannel/b2trans.h"
#include "morvane/bchannel/b3trans.h"
#include "morvane/capi/ncci20.h"
#include "morvane/capi/plci20.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"
#include "tests/capi/capi_env.h"

namespace morvane::capitest {

// ---------------------------------------------------------------------------
// Messages

inline Bytes Le64(uint64_t v) {
  Bytes b;
  Put32(&b, uint32_t(v));
  Put32(&b, uint32_t(v >> 32));
  return b;
}
inline Bytes Empty() { return S({}); }

// B protocol {B1, B2, B3, B1 config, B2 config, B3 config[, global config]}.
inline Bytes BProtocolStruct(uint16_t b1, uint16_t b2, uint16_t b3, int globalOperation = -1) {
  Bytes contents = Join({Le16(b1), Le16(b2), Le16(b3), Empty(), Empty(), Empty()});
  if (globalOperation >= 0) contents = Join({contents, S(Le16(uint32_t(globalOperation)))});
  return S(contents);
}
// Additional Info whose B channel information is `bChannel` (contents).
inline Bytes AdditionalInfo(const Bytes& bChannel) { return S(Join({S(bChannel), Empty(), Empty(), Empty(), Empty()})); }
// B channel information: channel allocation with an empty mask (a virtual
// channel of the line).
inline Bytes VirtualChannelInfo() {
  Bytes contents = Join({Le16(3), Le16(0)});
  contents.insert(contents.end(), 31, 0);
  return contents;
}
// B channel information: channel allocation of the n-th channel (0: the D
// channel).
inline Bytes AllocatedChannelInfo(unsigned n) {
  Bytes contents = Join({Le16(3), Le16(0)});
  contents.insert(contents.end(), 31, 0);
  contents[4 + n] = 0xFF;
  return contents;
}

inline Bytes ConnectReq(uint16_t applId, uint16_t number, uint32_t controller, const Bytes& bProtocol,
                        const Bytes& additionalInfo, uint16_t cip = 16) {
  return CapiMsg(applId, kConnectReq, number,
                 Join({Le32(controller), Le16(cip), S({0x80, '1', '2'}), S({0x00, 0x80, '3'}), Empty(), Empty(),
                       bProtocol, Empty(), Empty(), Empty(), additionalInfo}));
}
inline Bytes ConnectResp(uint16_t applId, uint16_t number, uint32_t plci, uint16_t reject,
                         const Bytes& bProtocol = Empty()) {
  return CapiMsg(applId, kConnectResp, number,
                 Join({Le32(plci), Le16(reject), bProtocol, Empty(), Empty(), Empty(), Empty()}));
}
inline Bytes ListenReq(uint16_t applId, uint32_t controller, uint32_t infoMask, uint32_t cipMask) {
  return CapiMsg(applId, kListenReq, 1, Join({Le32(controller), Le32(infoMask), Le32(cipMask), Empty(), Empty()}));
}
// A message of the PLCI or NCCI address with one struct (empty unless given).
inline Bytes AddressAndStruct(uint16_t applId, uint16_t command, uint16_t number, uint32_t address,
                              const Bytes& s = Empty()) {
  return CapiMsg(applId, command, number, Join({Le32(address), s}));
}
inline Bytes AddressOnly(uint16_t applId, uint16_t command, uint16_t number, uint32_t address) {
  return CapiMsg(applId, command, number, Le32(address));
}
inline Bytes ConnectB3Resp(uint16_t applId, uint16_t number, uint32_t ncci, uint16_t reject) {
  return CapiMsg(applId, kConnectB3Resp, number, Join({Le32(ncci), Le16(reject), Empty()}));
}
inline Bytes DataB3Req(uint16_t applId, uint16_t number, uint32_t ncci, const void* data, uint16_t length,
                       uint16_t handle, uint16_t flags) {
  return CapiMsg(applId, kDataB3Req, number,
                 Join({Le32(ncci), Le32(0), Le16(length), Le16(handle), Le16(flags),
                       Le64(reinterpret_cast<uintptr_t>(data))}));
}
inline Bytes DataB3Resp(uint16_t applId, uint16_t number, uint32_t ncci, uint16_t handle) {
  return CapiMsg(applId, kDataB3Resp, number, Join({Le32(ncci), Le16(handle)}));
}

// DATA_B3_IND as the application reads it.
struct DataInd {
  uint32_t ncci;
  uint16_t length;
  uint16_t handle;
  uint16_t flags;
  const uint8_t* data;
};
inline DataInd ReadDataInd(const Fetched& f) {
  uint64_t pointer = 0;
  for (int i = 7; i >= 0; --i) pointer = pointer << 8 | f.bytes[22 + size_t(i)];
  return {f.Address(), f.Word(16), f.Word(18), f.Word(20), reinterpret_cast<const uint8_t*>(uintptr_t(pointer))};
}

// The messages of `all` with this command word.
inline std::vector<Fetched> WithCommand(const std::vector<Fetched>& all, uint16_t command) {
  std::vector<Fetched> out;
  for (const Fetched& f : all)
    if (f.Command() == command) out.push_back(f);
  return out;
}
inline std::vector<uint16_t> Commands(const std::vector<Fetched>& all) {
  std::vector<uint16_t> out;
  for (const Fetched& f : all) out.push_back(f.Command());
  return out;
}

// Command words of the indications and confirmations the tests read.
inline constexpr uint16_t kAlertConf = 0x8101;
inline constexpr uint16_t kConnectActiveInd = 0x8203;
inline constexpr uint16_t kDisconnectConf = 0x8104;
inline constexpr uint16_t kDisconnectInd = 0x8204;
inline constexpr uint16_t kSelectBProtocolConf = 0x8141;
inline constexpr uint16_t kConnectB3Conf = 0x8182;
inline constexpr uint16_t kConnectB3Ind = 0x8282;
inline constexpr uint16_t kConnectB3ActiveInd = 0x8283;
inline constexpr uint16_t kDisconnectB3Conf = 0x8184;
inline constexpr uint16_t kDisconnectB3Ind = 0x8284;
inline constexpr uint16_t kDataB3Ind = 0x8286;
inline constexpr uint16_t kResetB3Conf = 0x8187;
inline constexpr uint16_t kResetB3Ind = 0x8287;
inline constexpr uint16_t kManufacturerConf = 0x81FF;

// ---------------------------------------------------------------------------
// A layer-3 call that records the PLCI's requests.

class RecordingCall : public CallRef {
 public:
  explicit RecordingCall(Controller* line) : RefObject("RecordingCall"), CallRef(line, "RecordingCall") {}

  uint32_t ConnectReq(ServiceRecord&, NumberRecord&, CallParams&) override {
    BindContextPLCI();
    return Note("ConnectReq", 0);
  }
  uint32_t AlertReq(CallParams&) override { return Note("AlertReq", alertInfo); }
  uint32_t AcceptCall(ServiceRecord&, NumberRecord&, CallParams&) override {
    BindCurrentPLCI(kCauseAnotherApplication);
    return Note("AcceptCall", 0);
  }
  uint32_t IgnoreCall(uint16_t reason) override { return Note("IgnoreCall " + Hex(reason), 0); }
  uint32_t RejectCall(CauseRecord cause) override { return Note("RejectCall " + Hex(cause.value), 0); }
  uint32_t DisconnectReq(CauseRecord cause, CallParams&) override {
    return Note("DisconnectReq " + Hex(cause.value), 0);
  }
  uint32_t ReleaseCall(CallParams&) override { return Note("ReleaseCall", 0); }
  uint32_t InfoReq(NumberRecord&, CallParams&) override { return Note("InfoReq", 0); }
  uint32_t ResumeReq(FacDescriptor* request, const uint8_t*) override {
    descriptors.push_back(RefPtr<FacDescriptor>(request));
    if (request) request->Release();  // the reference handed over
    return Note("ResumeReq", 0);
  }
  uint32_t ConfBeginReq(FacDescriptor* request, uint8_t size) override {
    descriptors.push_back(RefPtr<FacDescriptor>(request));
    if (request) request->Release();
    return Note("ConfBeginReq " + std::to_string(size), 0);
  }
  uint32_t ConfSplitReq(FacDescriptor* request, uint8_t, uint8_t party) override {
    descriptors.push_back(RefPtr<FacDescriptor>(request));
    if (request) request->Release();
    return Note("ConfSplitReq " + std::to_string(party), 0);
  }
  PhysicalLayer* GetChannel(uint16_t) override { return channel.get(); }

  // What layer 3 reports, to the bound PLCI.
  // `host`: the host part the line split off the connected number.
  void Connected(const XString& host = XString()) {
    ServiceRecord service;
    service.Init(0);
    NumberRecord numbers;
    numbers.Init(0);
    numbers.numbers[NumberRecord::kConnectedNumber] = XString::FromBytes("\x01\x80" "77", 4);
    numbers.parties[NumberRecord::kConnectedParty].host = host;
    TellConnectActive(BoundPlci(), service, numbers);
    service.Free();
    numbers.Free();
  }
  void Disconnected(uint16_t cause, uint16_t flag = 1) { TellDisconnect(BoundPlci(), {kCodingEtsi, cause}, flag); }
  // The call ends for every PLCI it is bound or offered to.
  void EndForAll(uint16_t cause) {
    std::vector<RefPtr<PLCI>> plcis;
    if (BoundPlci()) plcis.emplace_back(BoundPlci());
    for (OrderedMap::Node* it = OfferedPlcis().First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
      plcis.emplace_back(static_cast<PLCI*>(it->value));
    for (auto& plci : plcis) TellDisconnect(plci.get(), {kCodingEtsi, cause});
  }

  static std::string Hex(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(v));
    return text;
  }

  std::vector<std::string> log;
  uint16_t alertInfo = 0;
  RefPtr<PhysicalLayer> channel;
  std::vector<RefPtr<FacDescriptor>> descriptors;

 private:
  uint32_t Note(const std::string& what, uint32_t result) {
    log.push_back(what);
    return result;
  }
};

// The calls the line's DSS1 creator made (the test's records).
inline std::vector<RefPtr<RecordingCall>>& MadeCalls() {
  static std::vector<RefPtr<RecordingCall>> calls;
  return calls;
}

// ---------------------------------------------------------------------------

class ConnectionTest : public CapiRuntime {
 protected:
  ConnectionTest() {
    // The fixture of capi_env.h clears the links when a test ends; the
    // signalling's own are kept from the first test on.
    static const CapiSignallingLinks installed = SignallingLinks();
    SignallingLinks() = installed;
    InstallCapi20Connections();
    savedLine_ = GetLineSignalling();
    MadeCalls().clear();
    GetLineSignalling().createCallDSS1 = [](Controller* line, const LinkAddress&, uint32_t) -> TargetOrInfo {
      if (!makeCalls_) return TargetOrInfo::Info(lineInfo_);
      MadeCalls().emplace_back(new (MORVANE_HERE) RecordingCall(line));
      return MadeCalls().back().get();
    };
  }
  ~ConnectionTest() override {
    MadeCalls().clear();
    GetLineSignalling() = savedLine_;
  }

  // Every call the test made ends, so that the PLCIs and NCCIs clear down
  // before the applications are released.
  void TearDown() override {
    for (auto& call : MadeCalls()) {
      call->descriptors.clear();
      call->EndForAll(0x3490);
    }
    RunWorkerUntilIdle();
  }

  // The PLCI or NCCI of an application by address.
  static PLCI20* Plci(Application* app, uint32_t address) {
    return dynamic_cast<PLCI20*>(app->FindConnection(address & 0xFFFF));
  }
  static NCCI20* Ncci(Application* app, uint32_t address) { return dynamic_cast<NCCI20*>(app->FindConnection(address)); }

  // A call of the network on line 1, ended by TearDown.
  RecordingCall* NewCall() {
    MadeCalls().emplace_back(new (MORVANE_HERE) RecordingCall(line1));
    return MadeCalls().back().get();
  }

  // `call` offered to the application as a speech call: its PLCI (state 2),
  // or null when the application does not take it.
  PLCI20* Offer(Application20* app, RecordingCall* call) {
    ServiceRecord service;
    service.Init(0);
    service.cip = 16;
    NumberRecord numbers;
    numbers.Init(0);
    CallParams params;
    params.Init();
    PLCI* plci = app->ConnectInd(line1, call, &service, &numbers, &params);
    service.Free();
    numbers.Free();
    params.Free();
    return dynamic_cast<PLCI20*>(plci);
  }

  static inline bool makeCalls_ = true;
  // The Info the line answers while it makes no call (0: it names none).
  static inline uint16_t lineInfo_ = 0;
  LineSignalling savedLine_;
};

// ---------------------------------------------------------------------------
// Two channels wired back to back by the test: every Step moves what each
// one's data handler has to send (at most `chunk` bytes) into the other's
// receive path and runs the driver until it is idle.

class BackToBack {
 public:
  BackToBack(BChannel* a, BChannel* b) : a_(a), b_(b) {}

  // True when anything moved.
  bool Step(uint16_t chunk = 256) {
    // Both directions every step, whatever the first one did.
    const bool there = Move(a_, b_, chunk);
    const bool back = Move(b_, a_, chunk);
    const bool moved = there || back;
    RunWorkerUntilIdle();
    return moved;
  }
  uint64_t BytesMoved() const { return moved_; }

 private:
  bool Move(BChannel* from, BChannel* to, uint16_t chunk) {
    uint8_t block[512];
    LineBlock line{block, std::min<uint16_t>(chunk, sizeof block), 0};
    const uint16_t n = from->ReadTx(&line);
    if (n == 0) return false;
    to->QueueRx(block, n, 0);
    moved_ += n;
    return true;
  }

  BChannel* a_;
  BChannel* b_;
  uint64_t moved_ = 0;
};

// ---------------------------------------------------------------------------
// DATA_B3 between two applications, whatever carries their calls.

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// One application's end of a B3 connection: it sends its data in blocks of
// random length while its window lets it, answers every DATA_B3_IND and
// checks every message it gets.
class DataEndpoint {
 public:
  DataEndpoint(Application20* app, std::vector<uint8_t> data, uint16_t flags, uint32_t seed, uint16_t minBlock,
               uint16_t maxBlock, uint32_t window)
      : app_(app),
        data_(std::move(data)),
        flags_(flags),
        random_(seed),
        minBlock_(minBlock),
        maxBlock_(maxBlock),
        window_(window) {}

  void Attach(uint32_t ncci) { ncci_ = ncci; }

  // Handles what is queued, then sends what the window allows.
  void Step() {
    for (const Fetched& f : FetchAll(app_)) Handle(f);
    while (outstanding_.size() < window_ && sent_ < data_.size()) {
      const uint16_t length = uint16_t(std::min<size_t>(
          std::uniform_int_distribution<uint32_t>(minBlock_, maxBlock_)(random_), data_.size() - sent_));
      const uint16_t handle = nextHandle_++;
      const uint16_t number = nextNumber_++;
      outstanding_[handle] = {number, length};
      blocks_.push_back(length);
      ASSERT_EQ(Put(app_, DataB3Req(app_->ApplId(), number, ncci_, data_.data() + sent_, length, handle, flags_)), 0);
      sent_ += length;
    }
    maxOutstanding_ = std::max<size_t>(maxOutstanding_, outstanding_.size());
    if (outstanding_.size() == window_) ++windowFull_;
  }

  bool Done() const { return sent_ == data_.size() && outstanding_.empty(); }
  const std::vector<uint8_t>& Data() const { return data_; }
  const std::vector<uint16_t>& Blocks() const { return blocks_; }
  const std::vector<uint8_t>& Received() const { return received_; }
  const std::vector<uint16_t>& ReceivedBlocks() const { return receivedBlocks_; }
  size_t MaxOutstanding() const { return maxOutstanding_; }
  uint32_t WindowFull() const { return windowFull_; }
  uint32_t Confirmed() const { return confirmed_; }
  std::vector<uint16_t> Others() const { return others_; }

 private:
  struct Request {
    uint16_t number;
    uint16_t length;
  };

  void Handle(const Fetched& f) {
    if (f.Command() == kDataB3Conf) {
      ASSERT_EQ(f.Address(), ncci_);
      ASSERT_EQ(f.Word(14), 0) << "DATA_B3_CONF Info";
      auto it = outstanding_.find(f.Word(12));
      ASSERT_NE(it, outstanding_.end()) << "a confirmation for handle " << f.Word(12) << " that is not outstanding";
      EXPECT_EQ(f.Number(), it->second.number);
      outstanding_.erase(it);
      ++confirmed_;
    } else if (f.Command() == kDataB3Ind) {
      const DataInd ind = ReadDataInd(f);
      ASSERT_EQ(ind.ncci, ncci_);
      ASSERT_EQ(ind.handle, expectedHandle_) << "DATA_B3_IND handles count 0 to 255 and wrap";
      expectedHandle_ = uint16_t((expectedHandle_ + 1) & 0xFF);
      received_.insert(received_.end(), ind.data, ind.data + ind.length);
      receivedBlocks_.push_back(ind.length);
      ASSERT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, ncci_, ind.handle)), 0);
    } else {
      others_.push_back(f.Command());
    }
  }

  Application20* app_;
  uint32_t ncci_ = 0;
  std::vector<uint8_t> data_;
  uint16_t flags_;
  std::mt19937 random_;
  uint16_t minBlock_;
  uint16_t maxBlock_;
  uint32_t window_;
  size_t sent_ = 0;
  uint16_t nextHandle_ = 0;
  uint16_t nextNumber_ = 1;
  std::map<uint16_t, Request> outstanding_;
  std::vector<uint16_t> blocks_;
  std::vector<uint8_t> received_;
  std::vector<uint16_t> receivedBlocks_;
  uint16_t expectedHandle_ = 0;
  size_t maxOutstanding_ = 0;
  uint32_t windowFull_ = 0;
  uint32_t confirmed_ = 0;
  std::vector<uint16_t> others_;
};

// Two applications, a call each and a B3 connection between the calls.
// Where the calls go (controller, B channel information) is the test's; how
// the set-up and the clearing are given time to happen is the subclass's.
class DataB3Test : public ConnectionTest {
 protected:
  static constexpr uint32_t kWindow = 7;
  static constexpr uint32_t kMaxLength = 512;

  // Where a call of the pair is placed: the controller of its CONNECT_REQ
  // and the B channel information of its Additional Info.
  struct Placement {
    uint32_t controller;
    Bytes bChannel;
  };

  struct Pair {
    Application20* a = nullptr;  // places the B3 connection
    Application20* b = nullptr;  // is offered it
    PLCI20* plciA = nullptr;
    PLCI20* plciB = nullptr;
    uint32_t ncciA = 0;
    uint32_t ncciB = 0;
  };

  // Lets what was started run to its end: the driver's work, and for
  // channels that run on the clock the time they take.
  virtual void Settle() { RunWorkerUntilIdle(); }

  // Both calls and the B3 connection between them, with B1 protocol `b1`
  // and the transparent B2 and B3 protocols.
  Pair Connect(uint16_t b1, const Placement& placeA, const Placement& placeB) {
    Pair p;
    p.a = Register(2, kWindow, kMaxLength);
    p.b = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(p.a, ConnectReq(p.a->ApplId(), 1, placeA.controller, BProtocolStruct(b1, 1, 0),
                                  AdditionalInfo(placeA.bChannel))),
              0);
    // The other side takes the DCE part: its link comes up by itself.
    EXPECT_EQ(Put(p.b, ConnectReq(p.b->ApplId(), 1, placeB.controller, BProtocolStruct(b1, 1, 0, 2),
                                  AdditionalInfo(placeB.bChannel))),
              0);
    Settle();
    const std::vector<Fetched> a = FetchAll(p.a);
    const std::vector<Fetched> b = FetchAll(p.b);
    EXPECT_EQ(Commands(a), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
    EXPECT_EQ(Commands(b), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd, kConnectB3Ind}));
    if (a.size() < 2 || b.size() < 3) return p;
    p.plciA = Plci(p.a, a[0].Address());
    p.plciB = Plci(p.b, b[0].Address());
    p.ncciB = b[2].Address();
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 2, p.ncciB, 0)), 0);
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 2, p.plciA->Address())), 0);
    Settle();
    const std::vector<Fetched> a3 = FetchAll(p.a);
    EXPECT_EQ(Commands(a3), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
    EXPECT_EQ(Commands(FetchAll(p.b)), std::vector<uint16_t>{kConnectB3ActiveInd});
    if (!a3.empty()) p.ncciA = a3[0].Address();
    EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectB3ActiveResp, 5, p.ncciA)), 0);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectB3ActiveResp, 5, p.ncciB)), 0);
    return p;
  }

  static BChannel* ChannelOf(PLCI20* plci) { return dynamic_cast<BChannel*>(plci->GetChannel(0)); }

  // Clears a call from its application's side without DISCONNECT_B3_REQ:
  // the messages it gets, answered as an application does.
  std::vector<uint16_t> Clear(Application20* app, uint32_t plci) {
    EXPECT_EQ(Put(app, AddressAndStruct(app->ApplId(), kDisconnectReq, 9, plci)), 0);
    std::vector<uint16_t> seen;
    for (int round = 0; round < 8; ++round) {
      Settle();
      const std::vector<Fetched> all = FetchAll(app);
      if (all.empty()) break;
      for (const Fetched& f : all) {
        seen.push_back(f.Command());
        if (f.Command() == kDataB3Ind) {
          EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
        }
        uint16_t response = 0;
        if (f.Command() == kDisconnectB3Ind) response = kDisconnectB3Resp;
        if (f.Command() == kDisconnectInd) response = kDisconnectResp;
        if (response) {
          EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), response, 1, f.Address())), 0);
        }
      }
    }
    return seen;
  }

  // Runs both endpoints and the line until both have sent everything and
  // had it confirmed, the line has nothing left to move (`line` moves some
  // of it and answers whether it moved anything) and `arrived` says that
  // everything sent has come out at the other end.
  template <class Line, class Arrived>
  static void Exchange(DataEndpoint& a, DataEndpoint& b, Line&& line, Arrived&& arrived, int maxSteps = 2000000) {
    for (int step = 0; step < maxSteps; ++step) {
      a.Step();
      b.Step();
      if (::testing::Test::HasFatalFailure()) return;
      const bool moved = line();
      if (!moved && a.Done() && b.Done() && arrived()) return;
    }
    ADD_FAILURE() << "the exchange did not finish";
  }
  // The same, with everything sent arriving as it was sent.
  template <class Line>
  static void Exchange(DataEndpoint& a, DataEndpoint& b, Line&& line) {
    Exchange(a, b, line, [&] {
      return b.Received().size() == a.Data().size() && a.Received().size() == b.Data().size();
    });
  }
};

}  // namespace morvane::capitest
