// A CAPI 1.1 program and a CAPI 2.0 program on the real host's loopback
// adapter, for the host tests of CAPI 1.1 calls: the CAPI 1.1 client
// registers through IOCTL_CAPI11_REGISTER on line 0 (its controller 0, in
// the user role), the CAPI 2.0 client through IOCTL_CAPI_REGISTER on line 1
// (controller 2, in the network role). One thread drives both clients: each
// message read is either serviced on the way (DATA_B3, INFO_IND) or kept in
// its client's inbox, which the scenario reads in order.
//
// The scenario runs two calls: the CAPI 1.1 client calls and clears, then
// the CAPI 2.0 client calls, the CAPI 1.1 client lets the driver alert the
// call and answers, and the CAPI 2.0 client clears. In each call the CAPI
// 1.1 client selects B2 2 and B3 4 (HDLC frames, transparent above), the
// CAPI 2.0 client answers with HDLC, and both send `bytes` bytes in blocks
// of 2048 with a window of 7, which must arrive byte for byte and frame for
// frame. Every wait has a bound, so a host that hangs fails the test.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/ctlclient.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"

namespace morvane::capi11host {

using testing_support::CapiMsg;
using testing_support::Put16;
using testing_support::Put32;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr uint16_t kBlock = 2048;
constexpr uint32_t kWindow = 7;
// A step of a call; the data exchange gets this much on top of its line time.
constexpr Ms kStepBound{15000};
// The B channel carries 8000 bytes a second.
constexpr uint32_t kLineBytesPerSecond = 8000;

// CAPI 1.1 command words.
enum Command11 : uint16_t {
  kConnectReq11 = 0x0002,
  kConnectConf11 = 0x0102,
  kConnectInd11 = 0x0202,
  kConnectResp11 = 0x0302,
  kConnectActiveInd11 = 0x0203,
  kConnectActiveResp11 = 0x0303,
  kDisconnectReq11 = 0x0004,
  kDisconnectConf11 = 0x0104,
  kDisconnectInd11 = 0x0204,
  kDisconnectResp11 = 0x0304,
  kListenReq11 = 0x0005,
  kListenConf11 = 0x0105,
  kInfoInd11 = 0x0207,
  kInfoResp11 = 0x0307,
  kSelectB2Req11 = 0x0040,
  kSelectB2Conf11 = 0x0140,
  kSelectB3Req11 = 0x0080,
  kSelectB3Conf11 = 0x0180,
  kListenB3Req11 = 0x0081,
  kListenB3Conf11 = 0x0181,
  kConnectB3Req11 = 0x0082,
  kConnectB3Conf11 = 0x0182,
  kConnectB3Ind11 = 0x0282,
  kConnectB3Resp11 = 0x0382,
  kConnectB3ActiveInd11 = 0x0283,
  kConnectB3ActiveResp11 = 0x0383,
  kDisconnectB3Ind11 = 0x0284,
  kDisconnectB3Resp11 = 0x0384,
  kDataB3Req11 = 0x0086,
  kDataB3Conf11 = 0x0186,
  kDataB3Ind11 = 0x0286,
  kDataB3Resp11 = 0x0386,
};

// CAPI 2.0 command words.
enum Command20 : uint16_t {
  kConnectReq20 = 0x8002,
  kConnectConf20 = 0x8102,
  kConnectInd20 = 0x8202,
  kConnectResp20 = 0x8302,
  kConnectActiveInd20 = 0x8203,
  kConnectActiveResp20 = 0x8303,
  kDisconnectReq20 = 0x8004,
  kDisconnectConf20 = 0x8104,
  kDisconnectInd20 = 0x8204,
  kDisconnectResp20 = 0x8304,
  kListenReq20 = 0x8005,
  kListenConf20 = 0x8105,
  kInfoInd20 = 0x8208,
  kInfoResp20 = 0x8308,
  kConnectB3Req20 = 0x8082,
  kConnectB3Conf20 = 0x8182,
  kConnectB3Ind20 = 0x8282,
  kConnectB3Resp20 = 0x8382,
  kConnectB3ActiveInd20 = 0x8283,
  kConnectB3ActiveResp20 = 0x8383,
  kDisconnectB3Ind20 = 0x8284,
  kDisconnectB3Resp20 = 0x8384,
  kDataB3Req20 = 0x8086,
  kDataB3Conf20 = 0x8186,
  kDataB3Ind20 = 0x8286,
  kDataB3Resp20 = 0x8386,
};

constexpr uint16_t kInfoAlerting = 0x8001;  // INFO_IND: the message type ALERTING
constexpr uint32_t kInfoMaskProgress = 0x10;

inline void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }
inline Bytes Struct(const Bytes& contents) {
  Bytes s{uint8_t(contents.size())};
  Append(&s, contents);
  return s;
}
inline Bytes W(uint16_t v) {
  Bytes b;
  Put16(&b, v);
  return b;
}
inline Bytes D(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(&b, p);
  return b;
}
inline std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", unsigned(v));
  return text;
}

// A message read from the control device, the data of a DATA_B3_IND split
// off behind it.
struct Got {
  Bytes message;
  Bytes data;
  uint16_t Command() const { return Word(4); }
  uint8_t Byte(size_t at) const { return at < message.size() ? message[at] : 0; }
  uint16_t Word(size_t at) const { return uint16_t(Byte(at) | Byte(at + 1) << 8); }
  uint32_t Dword(size_t at) const { return Word(at) | uint32_t(Word(at + 2)) << 16; }
};

// One program's application on a control handle of its own.
class Client {
 public:
  virtual ~Client() = default;
  // PUT_MESSAGE with the data behind the message: the Info, or 0xFFFFFFFF
  // when the request itself failed.
  virtual uint32_t PutMessage(const Bytes& message, const Bytes& data) = 0;
  // GET_MESSAGE, never waiting: 1 with a message, 0 when none is queued, -1
  // on a failure.
  virtual int GetMessage(Got* got) = 0;
  uint16_t applId = 0;
  uint16_t number = 0;
  std::deque<Got> inbox;
};

// The CAPI 1.1 program, on the control device's raw requests.
class Client11 final : public Client {
 public:
  explicit Client11(const std::string& socket) { opened = platform::ControlHandle::OpenSocket(socket, &handle_) == 0; }
  // IOCTL_CAPI11_REGISTER: the Info (0 with applId set).
  uint32_t Register(uint16_t buffer, uint16_t connections, uint16_t blocks, uint16_t length) {
    Bytes input;
    for (uint16_t v : {buffer, connections, blocks, length}) Put16(&input, v);
    uint8_t out[8] = {};
    uint32_t got = 0;
    if (!handle_ || handle_->DeviceIoControl(IOCTL_CAPI11_REGISTER, input.data(), uint32_t(input.size()), out, 8,
                                             &got) != platform::STATUS_SUCCESS ||
        got != 8)
      return 0xFFFFFFFF;
    const uint32_t info = testing_support::U32(out);
    if (info == 0) applId = uint16_t(testing_support::U32(out + 4));
    return info;
  }
  uint32_t PutMessage(const Bytes& message, const Bytes& data) override {
    Bytes input(4, 0);
    Append(&input, message);
    Append(&input, data);
    uint8_t info[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t got = 0;
    if (handle_->DeviceIoControl(IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), info, 4, &got) !=
            platform::STATUS_SUCCESS ||
        got < 4)
      return 0xFFFFFFFF;
    return testing_support::U32(info);
  }
  int GetMessage(Got* got) override {
    Bytes out(4096 + kBlock);
    const uint32_t zero = 0;
    uint32_t length = 0;
    if (handle_->DeviceIoControl(IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), uint32_t(out.size()), &length) !=
        platform::STATUS_SUCCESS)
      return -1;
    if (length < 8) return length >= 4 && testing_support::U32(out.data()) == kQueueEmpty11 ? 0 : -1;
    const uint16_t total = testing_support::U16(out.data());
    if (total < 8 || total > length) return -1;
    got->message.assign(out.begin(), out.begin() + total);
    got->data.clear();
    if (got->Command() == kDataB3Ind11) {
      const uint16_t dataLength = got->Word(10);
      if (size_t(total) + dataLength > length) return -1;
      got->data.assign(out.begin() + total, out.begin() + total + dataLength);
    }
    return 1;
  }
  bool opened = false;

 private:
  static constexpr uint32_t kQueueEmpty11 = 0x1006;
  std::unique_ptr<platform::ControlHandle> handle_;
};

// The CAPI 2.0 program, on the programs' client library.
class Client20 final : public Client {
 public:
  explicit Client20(const std::string& socket) { opened = app_.OpenSocket(socket) == platform::STATUS_SUCCESS; }
  uint32_t Register() {
    uint32_t info = 0xFFFFFFFF;
    if (app_.Register(2, kWindow, kBlock, &info) != platform::STATUS_SUCCESS) return 0xFFFFFFFF;
    applId = app_.ApplId();
    return info;
  }
  uint32_t PutMessage(const Bytes& message, const Bytes& data) override {
    uint32_t info = 0xFFFFFFFF;
    return app_.Put(message, data, &info) == platform::STATUS_SUCCESS ? info : 0xFFFFFFFF;
  }
  int GetMessage(Got* got) override {
    uint32_t info = 0xFFFFFFFF;
    if (app_.Get(&got->message, &got->data, &info) != platform::STATUS_SUCCESS) return -1;
    if (info == platform::Capi20App::kQueueEmpty) return 0;
    return info == 0 ? 1 : -1;
  }
  platform::Capi20App& App() { return app_; }
  bool opened = false;

 private:
  platform::Capi20App app_;
};

// The data of one B3 connection at one end.
struct Stream {
  uint32_t ncci = 0;
  Bytes out;
  size_t sent = 0;
  uint32_t outstanding = 0;
  uint16_t nextNumber = 0;
  std::vector<uint16_t> outBlocks;
  Bytes in;
  std::vector<uint16_t> inBlocks;
  // The CAPI 1.1 end: when its first block was put, and how many blocks
  // the driver has handed down (a DATA_B3_CONF without delivery
  // confirmation comes as a block is handed to the protocol).
  Clock::time_point firstPut{};
  uint32_t handedDown = 0;
  std::string fault;
  bool Done() const { return sent == out.size() && outstanding == 0 && in.size() >= out.size(); }
};

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (uint8_t& byte : b) byte = uint8_t(random());
  return b;
}

// The loopback adapter with both lines on `dChanProt` (0 DSS1, 4 1TR6):
// line 0 in the user role, line 1 in the network role.
inline Bytes LoopbackConfiguration(uint32_t dChanProt) {
  auto record = [](uint16_t tag, const Bytes& payload) {
    Bytes r;
    Put16(&r, tag);
    Put16(&r, uint32_t(payload.size() + 4));
    Append(&r, payload);
    return r;
  };
  auto dword = [&](uint16_t key, uint32_t value) { return record(key, D(value)); };
  const ModelTableRow& row = ModelTable[kModelRowLoopbackBri];
  Bytes adapter;
  Put16(&adapter, row.modelCode);
  Put16(&adapter, 0);
  Put32(&adapter, kNoLocation);
  Put32(&adapter, 0);
  for (uint32_t nt : {0u, 1u}) {
    Bytes line = dword(cfgkey::NTMode, nt);
    if (dChanProt != 0) Append(&line, dword(cfgkey::DChanProt, dChanProt));
    Append(&line, record(CFG_CAPI_SERVICE, dword(cfgkey::Channels, row.channels)));
    Append(&adapter, record(CFG_LINE, line));
  }
  Bytes block = dword(CFG_CAPI_SERVICE, 1);
  Append(&block, dword(CFG_RAS_SERVICE, 1));
  Append(&block, record(CFG_ADAPTER, adapter));
  return block;
}

// What the lines' protocol changes in the scenario.
struct LineCase {
  const char* name;
  uint32_t dChanProt;
  // The EAZ of a call to the user line: 1TR6 takes the destination
  // address's first digit, DSS1 names none ('0').
  uint8_t offeredEaz;
  // A 1TR6 network line keeps a call the terminal cleared until its
  // application asks to disconnect.
  bool networkAppMustClear;
  // The called CAPI 1.1 program sends LISTEN_B3_REQ before its answer
  // rather than once the call is active.
  bool listenBeforeAnswer;
};

class CallRun {
 public:
  CallRun(const std::string& socket, const LineCase& line, size_t bytes)
      : line_(line), bytes_(bytes), v11_(socket), v20_(socket), admin_socket_(socket) {}

  // Configures the lines, registers both programs and makes them listen.
  void Start() {
    platform::Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(admin_socket_), platform::STATUS_SUCCESS);
    ASSERT_EQ(admin.SetConfiguration(LoopbackConfiguration(line_.dChanProt)), platform::STATUS_SUCCESS);
    const auto giveUp = Clock::now() + kStepBound;
    Bytes controllers;
    while (controllers.size() != 24) {
      ASSERT_EQ(admin.ListControllers(&controllers), platform::STATUS_SUCCESS);
      ASSERT_LT(Clock::now(), giveUp) << "the loopback lines did not come up";
      if (controllers.size() != 24) std::this_thread::sleep_for(Ms(5));
    }
    ASSERT_TRUE(v11_.opened);
    ASSERT_TRUE(v20_.opened);
    ASSERT_EQ(v11_.Register(200, 2, kWindow, kBlock), 0u);
    ASSERT_EQ(v20_.Register(), 0u);
    // The CAPI 1.1 program listens for every EAZ digit and every service
    // it may ask for.
    Put(&v11_, kListenReq11, Join({Bytes{0}, D(0), W(0x03FF), W(0xE7BE)}));
    Got got;
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kListenConf11, &got));
    EXPECT_EQ(got.Word(9), 0) << "LISTEN_CONF Info";
    Put(&v20_, kListenReq20, Join({D(2), D(kInfoMaskProgress), D(0x1FFF03FF), Bytes{0, 0}}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kListenConf20, &got));
    EXPECT_EQ(got.Word(12), 0) << "LISTEN_CONF Info";
  }

  // The CAPI 1.1 program calls, the CAPI 2.0 program answers; the CAPI 1.1
  // program clears.
  void Capi11Calls() {
    SCOPED_TRACE("the CAPI 1.1 program calls");
    Got got;
    // Controller 0, any B channel, no information, service 7 (64 kbit/s
    // data), EAZ 1, destination 20.
    Put(&v11_, kConnectReq11, Join({Bytes{0, 0x83}, D(0), Bytes{7, 0, '1'}, Struct({0x81, '2', '0'})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectConf11, &got));
    ASSERT_EQ(got.Word(10), 0) << "CONNECT_CONF Info";
    const uint16_t plci11 = got.Word(8);
    ASSERT_NE(plci11, 0);
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectInd20, &got));
    const uint32_t plci20 = got.Dword(8);
    EXPECT_EQ(got.Word(12), 2) << "CIP: unrestricted digital information";
    Put(&v20_, kConnectResp20, Join({D(plci20), W(0), HdlcProtocol20(), Bytes{0, 0, 0, 0}}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectActiveInd11, &got));
    EXPECT_EQ(got.Word(8), plci11);
    Put(&v11_, kConnectActiveResp11, W(plci11));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectActiveInd20, &got));
    Put(&v20_, kConnectActiveResp20, D(plci20));
    SelectProtocols(plci11);
    Put(&v11_, kConnectB3Req11, Join({W(plci11), Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectB3Conf11, &got));
    ASSERT_EQ(got.Word(12), 0) << "CONNECT_B3_CONF Info";
    EXPECT_EQ(got.Word(8), plci11);
    s11_ = Stream();
    s11_.ncci = got.Word(10);
    EXPECT_EQ(s11_.ncci & 0xFF, plci11) << "the NCCI holds its PLCI in its low byte";
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectB3Ind20, &got));
    s20_ = Stream();
    s20_.ncci = got.Dword(8);
    Put(&v20_, kConnectB3Resp20, Join({D(s20_.ncci), W(0), Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectB3ActiveInd20, &got));
    Put(&v20_, kConnectB3ActiveResp20, D(s20_.ncci));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectB3ActiveInd11, &got));
    EXPECT_EQ(got.Word(8), s11_.ncci);
    Put(&v11_, kConnectB3ActiveResp11, W(uint16_t(s11_.ncci)));
    ASSERT_NO_FATAL_FAILURE(Exchange(1));
    // Cleared by the CAPI 1.1 program with cause 0 (normal clearing).
    Put(&v11_, kDisconnectReq11, Join({W(plci11), Bytes{0}}));
    ASSERT_NO_FATAL_FAILURE(Clearing(true, plci11, plci20, 0, 0x3490));
  }

  // The CAPI 2.0 program calls; the driver alerts the call for the CAPI 1.1
  // program 500 ms after CONNECT_IND, which then answers and listens for
  // the B3 connection; the CAPI 2.0 program makes it and clears.
  void Capi20Calls() {
    SCOPED_TRACE("the CAPI 2.0 program calls");
    Got got;
    const Clock::time_point asked = Clock::now();
    Put(&v20_, kConnectReq20,
        Join({D(2), W(2), Struct({0x80, '1', '5'}), Struct({0x00, 0x80, '2', '0'}), Bytes{0, 0}, HdlcProtocol20(),
              Bytes{0, 0, 0, 0}}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectConf20, &got));
    ASSERT_EQ(got.Word(12), 0) << "CONNECT_CONF Info";
    const uint32_t plci20 = got.Dword(8);
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectInd11, &got));
    const uint16_t plci11 = got.Word(8);
    ASSERT_NE(plci11, 0);
    // Controller 0, service 7 (64 kbit/s data) and the EAZ, the caller.
    EXPECT_EQ(got.Byte(10), 0) << "controller";
    EXPECT_EQ(got.Byte(11), 7) << "service";
    EXPECT_EQ(got.Byte(13), line_.offeredEaz) << "EAZ";
    const Bytes caller(got.message.begin() + std::min<size_t>(14, got.message.size()), got.message.end());
    ASSERT_GE(caller.size(), 2u);
    EXPECT_EQ(Bytes(caller.end() - 2, caller.end()), (Bytes{'2', '0'})) << "the caller's digits";
    // Unanswered, the call is alerted by the driver, not before 500 ms.
    const uint16_t alerting = AwaitInfo20(kInfoAlerting);
    ASSERT_EQ(alerting, kInfoAlerting) << "no ALERTING reached the caller";
    EXPECT_GE(Clock::now() - asked, Ms(500)) << "alerted before 500 ms";
    // The CAPI 1.1 program waits for the B3 connection of the caller: it
    // selects its protocols and listens before its answer (LISTEN_B3 then
    // takes effect once the call is active) or once the call is active.
    if (line_.listenBeforeAnswer) {
      ASSERT_NO_FATAL_FAILURE(ListenB3(plci11));
    }
    Put(&v11_, kConnectResp11, Join({W(plci11), Bytes{0}}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectActiveInd20, &got));
    Put(&v20_, kConnectActiveResp20, D(plci20));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectActiveInd11, &got));
    Put(&v11_, kConnectActiveResp11, W(plci11));
    if (!line_.listenBeforeAnswer) {
      ASSERT_NO_FATAL_FAILURE(ListenB3(plci11));
    }
    Put(&v20_, 0x8082, Join({D(plci20), Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectB3Conf20, &got));
    ASSERT_EQ(got.Word(12), 0) << "CONNECT_B3_CONF Info";
    s20_ = Stream();
    s20_.ncci = got.Dword(8);
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectB3Ind11, &got));
    s11_ = Stream();
    s11_.ncci = got.Word(8);
    EXPECT_EQ(got.Word(10), plci11);
    Put(&v11_, kConnectB3Resp11, Join({W(uint16_t(s11_.ncci)), Bytes{0}, Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kConnectB3ActiveInd11, &got));
    Put(&v11_, kConnectB3ActiveResp11, W(uint16_t(s11_.ncci)));
    ASSERT_NO_FATAL_FAILURE(Expect(&v20_, kConnectB3ActiveInd20, &got));
    Put(&v20_, kConnectB3ActiveResp20, D(s20_.ncci));
    ASSERT_NO_FATAL_FAILURE(Exchange(2));
    Put(&v20_, kDisconnectReq20, Join({D(plci20), Bytes{0}}));
    // Normal clearing reaches the CAPI 1.1 program in 1TR6 coding: 0.
    ASSERT_NO_FATAL_FAILURE(Clearing(false, plci11, plci20, 0, 0x3490));
  }

 private:
  // HDLC on B1, transparent B2 and B3: the blocks cross as frames.
  static Bytes HdlcProtocol20() { return Struct(Join({W(0), W(1), W(0), Bytes{0, 0, 0}})); }

  void ListenB3(uint16_t plci11) {
    Got got;
    SelectProtocols(plci11);
    Put(&v11_, kListenB3Req11, W(plci11));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kListenB3Conf11, &got));
    EXPECT_EQ(got.Word(10), 0) << "LISTEN_B3_CONF Info";
  }

  void SelectProtocols(uint16_t plci11) {
    Got got;
    Put(&v11_, kSelectB2Req11, Join({W(plci11), Bytes{2}, Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kSelectB2Conf11, &got));
    EXPECT_EQ(got.Word(10), 0) << "SELECT_B2_PROT_CONF Info";
    Put(&v11_, kSelectB3Req11, Join({W(plci11), Bytes{4}, Struct({})}));
    ASSERT_NO_FATAL_FAILURE(Expect(&v11_, kSelectB3Conf11, &got));
    EXPECT_EQ(got.Word(10), 0) << "SELECT_B3_PROT_CONF Info";
  }

  void Put(Client* client, uint16_t command, const Bytes& params, const Bytes& data = {}) {
    const Bytes message = CapiMsg(client->applId, command, ++client->number, params);
    const uint32_t info = client->PutMessage(message, data);
    EXPECT_EQ(info, 0u) << "PUT_MESSAGE " << Hex(command);
  }

  // Reads what both programs have queued; false when nothing came.
  bool Pump() {
    bool any = false;
    for (Client* client : {static_cast<Client*>(&v11_), static_cast<Client*>(&v20_)}) {
      for (;;) {
        Got got;
        const int r = client->GetMessage(&got);
        if (r < 0) {
          ADD_FAILURE() << "GET_MESSAGE failed";
          return false;
        }
        if (r == 0) break;
        any = true;
        if (!Service(client, got)) client->inbox.push_back(std::move(got));
      }
    }
    return any;
  }

  // Waits for the client's next message that is not serviced on the way;
  // false (with a failure) when none comes.
  bool Take(Client* client, Got* got, Ms bound = kStepBound) {
    const auto giveUp = Clock::now() + bound;
    while (client->inbox.empty()) {
      if (!Pump()) {
        if (Clock::now() > giveUp) {
          ADD_FAILURE() << "no message came";
          return false;
        }
        std::this_thread::sleep_for(Ms(1));
      }
    }
    *got = std::move(client->inbox.front());
    client->inbox.pop_front();
    return true;
  }
  // The same, which must be `command`.
  void Expect(Client* client, uint16_t command, Got* got) {
    ASSERT_TRUE(Take(client, got)) << "waiting for " << Hex(command);
    ASSERT_EQ(got->Command(), command) << Hex(got->Command()) << " instead of " << Hex(command);
  }

  // Waits for the CAPI 2.0 program's INFO_IND `number`; it or 0.
  uint16_t AwaitInfo20(uint16_t number) {
    const auto giveUp = Clock::now() + kStepBound;
    while (Clock::now() < giveUp) {
      if (!Pump()) std::this_thread::sleep_for(Ms(1));
      for (uint16_t seen : info20_)
        if (seen == number) return number;
    }
    return 0;
  }

  // DATA_B3 and INFO_IND are answered as they come.
  bool Service(Client* client, const Got& got) {
    const bool is11 = client == &v11_;
    switch (got.Command()) {
      case kInfoInd11:
        Put(client, kInfoResp11, W(got.Word(8)));
        return true;
      case kInfoInd20:
        info20_.push_back(got.Word(12));
        Put(client, kInfoResp20, D(got.Dword(8)));
        return true;
      case kDataB3Ind11:
      case kDataB3Ind20: {
        Stream& s = is11 ? s11_ : s20_;
        const uint16_t length = got.Word(is11 ? 10 : 16);
        if (got.data.size() != length) s.fault = "a DATA_B3_IND without its data";
        Append(&s.in, got.data);
        s.inBlocks.push_back(length);
        if (is11) {
          Put(client, kDataB3Resp11, Join({W(got.Word(8)), Bytes{got.Byte(16)}}));
        } else {
          Put(client, kDataB3Resp20, Join({D(got.Dword(8)), W(got.Word(18))}));
        }
        return true;
      }
      case kDataB3Conf11:
      case kDataB3Conf20: {
        Stream& s = is11 ? s11_ : s20_;
        const uint16_t info = got.Word(is11 ? 11 : 14);
        if (info != 0) s.fault = "DATA_B3_CONF Info " + Hex(info);
        if (s.outstanding == 0) s.fault = "a DATA_B3_CONF without a request";
        --s.outstanding;
        if (is11) CountHandedDown(&s);
        return true;
      }
      default:
        return false;
    }
  }

  // A block is confirmed as it is handed down; the protocol holds at most
  // two, and only the line takes them away, 8000 bytes a second. Besides
  // those two, one block may sit in the HDLC sender: more than that, sooner
  // than the line could have sent them, means the driver handed down more.
  void CountHandedDown(Stream* s) {
    ++s->handedDown;
    const auto elapsed = std::chrono::duration_cast<Ms>(Clock::now() - s->firstPut).count();
    const uint64_t sentByLine = uint64_t(elapsed) * kLineBytesPerSecond / 1000 / kBlock;
    if (s->handedDown > 3 + sentByLine && s->fault.empty())
      s->fault = std::to_string(s->handedDown) + " blocks handed down after " + std::to_string(elapsed) + " ms";
  }

  void Fill(Client* client, Stream* s) {
    const bool is11 = client == &v11_;
    while (s->outstanding < kWindow && s->sent < s->out.size()) {
      const uint16_t length = uint16_t(std::min<size_t>(kBlock, s->out.size() - s->sent));
      const Bytes data(s->out.begin() + ptrdiff_t(s->sent), s->out.begin() + ptrdiff_t(s->sent + length));
      ++s->nextNumber;
      if (is11) {
        if (s->sent == 0) s->firstPut = Clock::now();
        // Data32 0: the data travel behind the message.
        Put(client, kDataB3Req11, Join({W(uint16_t(s->ncci)), W(length), D(0), Bytes{uint8_t(s->nextNumber)}, W(0)}),
            data);
      } else {
        Put(client, kDataB3Req20, Join({D(s->ncci), D(0), W(length), W(s->nextNumber), W(0), D(0), D(0)}), data);
      }
      s->sent += length;
      s->outBlocks.push_back(length);
      ++s->outstanding;
    }
  }

  // Both ends send their data and take the other's.
  void Exchange(uint32_t seed) {
    s11_.out = RandomBytes(bytes_, 1000 + seed);
    s20_.out = RandomBytes(bytes_, 2000 + seed);
    const auto lineTime = Ms(2000 * bytes_ / kLineBytesPerSecond);
    const auto giveUp = Clock::now() + kStepBound + 2 * lineTime;
    while (!(s11_.Done() && s20_.Done())) {
      Fill(&v11_, &s11_);
      Fill(&v20_, &s20_);
      if (!Pump()) std::this_thread::sleep_for(Ms(1));
      ASSERT_TRUE(s11_.fault.empty()) << "CAPI 1.1 end: " << s11_.fault;
      ASSERT_TRUE(s20_.fault.empty()) << "CAPI 2.0 end: " << s20_.fault;
      ASSERT_TRUE(v11_.inbox.empty()) << "CAPI 1.1 end: " << Hex(v11_.inbox.front().Command()) << " during the data";
      ASSERT_TRUE(v20_.inbox.empty()) << "CAPI 2.0 end: " << Hex(v20_.inbox.front().Command()) << " during the data";
      ASSERT_LT(Clock::now(), giveUp) << "the data stopped: " << s11_.in.size() << " and " << s20_.in.size()
                                      << " of " << bytes_ << " bytes received";
    }
    EXPECT_TRUE(s11_.in == s20_.out) << "CAPI 1.1 end: the data differ from what was sent";
    EXPECT_TRUE(s20_.in == s11_.out) << "CAPI 2.0 end: the data differ from what was sent";
    EXPECT_EQ(s11_.inBlocks, s20_.outBlocks) << "CAPI 1.1 end: the frames differ from the blocks sent";
    EXPECT_EQ(s20_.inBlocks, s11_.outBlocks) << "CAPI 2.0 end: the frames differ from the blocks sent";
  }

  // The clearing that one program asked for, both ends answering what
  // comes until both have had their DISCONNECT_IND: DISCONNECT_B3_IND
  // before it at both ends, the causes as given (the CAPI 1.1 one in 1TR6
  // coding). A 1TR6 network line keeps the call the terminal cleared until
  // its application asks to disconnect, which it does once its B3
  // connection is gone; that request may cross the indication.
  void Clearing(bool v11Asked, uint16_t plci11, uint32_t plci20, uint16_t cause11, uint16_t reason20) {
    std::vector<uint16_t> seen11, seen20;
    bool confirmed11 = !v11Asked, confirmed20 = v11Asked, gone11 = false, gone20 = false;
    bool asked20 = !v11Asked;
    const auto giveUp = Clock::now() + kStepBound;
    while (!(gone11 && gone20 && confirmed11 && confirmed20)) {
      ASSERT_LT(Clock::now(), giveUp) << "the clearing did not finish: " << Names(seen11) << "/ " << Names(seen20);
      if (!Pump()) std::this_thread::sleep_for(Ms(1));
      while (!v11_.inbox.empty()) {
        const Got got = std::move(v11_.inbox.front());
        v11_.inbox.pop_front();
        seen11.push_back(got.Command());
        switch (got.Command()) {
          case kDisconnectConf11:
            EXPECT_EQ(got.Word(10), 0) << "DISCONNECT_CONF Info";
            confirmed11 = true;
            break;
          case kDisconnectB3Ind11:
            Put(&v11_, kDisconnectB3Resp11, W(got.Word(8)));
            break;
          case kDisconnectInd11:
            EXPECT_EQ(got.Word(8), plci11);
            EXPECT_EQ(got.Word(10), cause11) << "the CAPI 1.1 end's DISCONNECT_IND cause";
            Put(&v11_, kDisconnectResp11, W(plci11));
            gone11 = true;
            break;
          default:
            ADD_FAILURE() << "CAPI 1.1 end: " << Hex(got.Command()) << " while clearing";
        }
      }
      while (!v20_.inbox.empty()) {
        const Got got = std::move(v20_.inbox.front());
        v20_.inbox.pop_front();
        switch (got.Command()) {
          case kDisconnectConf20:
            // A request that crossed the indication finds the call gone.
            EXPECT_EQ(got.Word(12), gone20 ? got.Word(12) : 0) << "DISCONNECT_CONF Info";
            EXPECT_TRUE(asked20) << "DISCONNECT_CONF without a request";
            confirmed20 = true;
            continue;
          case kDisconnectB3Ind20:
            Put(&v20_, kDisconnectB3Resp20, D(got.Dword(8)));
            if (!asked20 && line_.networkAppMustClear && !gone20 && !Queued(v20_, kDisconnectInd20)) {
              Put(&v20_, kDisconnectReq20, Join({D(plci20), Bytes{0}}));
              asked20 = true;
              confirmed20 = false;
            }
            break;
          case kDisconnectInd20:
            EXPECT_EQ(got.Word(12), reason20) << "the CAPI 2.0 end's DISCONNECT_IND reason";
            Put(&v20_, kDisconnectResp20, D(plci20));
            gone20 = true;
            break;
          default:
            ADD_FAILURE() << "CAPI 2.0 end: " << Hex(got.Command()) << " while clearing";
        }
        seen20.push_back(got.Command());
      }
    }
    const std::vector<uint16_t> expected11 =
        v11Asked ? std::vector<uint16_t>{kDisconnectConf11, kDisconnectB3Ind11, kDisconnectInd11}
                 : std::vector<uint16_t>{kDisconnectB3Ind11, kDisconnectInd11};
    EXPECT_EQ(seen11, expected11) << "the CAPI 1.1 end's clearing: " << Names(seen11);
    EXPECT_EQ(seen20, (std::vector<uint16_t>{kDisconnectB3Ind20, kDisconnectInd20}))
        << "the CAPI 2.0 end's clearing: " << Names(seen20);
  }

  static bool Queued(const Client& client, uint16_t command) {
    return std::any_of(client.inbox.begin(), client.inbox.end(), [&](const Got& g) { return g.Command() == command; });
  }

  static std::string Names(const std::vector<uint16_t>& commands) {
    std::string text;
    for (uint16_t c : commands) text += Hex(c) + " ";
    return text;
  }

  LineCase line_;
  size_t bytes_;
  Client11 v11_;
  Client20 v20_;
  std::string admin_socket_;
  Stream s11_, s20_;
  std::vector<uint16_t> info20_;
};

inline void PrintTo(const LineCase& line, std::ostream* out) { *out << line.name; }

inline constexpr LineCase kLineCases[] = {
    {"DSS1", 0, '0', false, true},
    {"1TR6", 4, '1', true, false},
};

// Both calls on a fresh host whose lines speak `line`'s protocol, its state
// below `scratchBase` (the test's scratch directory, made by the caller).
inline void RunBothCalls(const LineCase& line, size_t bytes, const std::string& scratchBase) {
  SCOPED_TRACE(line.name);
  const std::string scratch = scratchBase + "/" + line.name;
  std::filesystem::create_directories(scratch);
  testing_support::HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  {
    CallRun run(host.Socket(), line, bytes);
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_NO_FATAL_FAILURE(run.Capi11Calls());
    ASSERT_NO_FATAL_FAILURE(run.Capi20Calls());
  }
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace morvane::capi11host
