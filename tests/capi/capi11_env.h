// Shared by the PLCI11 and NCCI11 tests: CAPI 1.1 applications on the
// connection fixture of plci20_env.h, their messages written byte by byte,
// and calls offered, dialled and made active through PUT_MESSAGE.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/capi/applic11.h"
#include "morvane/capi/ncci11.h"
#include "morvane/capi/plci11.h"
#include "tests/capi/plci20_env.h"

namespace morvane::capitest {

inline constexpr uint16_t kConnectActiveInd11 = 0x0203;
inline constexpr uint16_t kDisconnectConf11 = 0x0104;
inline constexpr uint16_t kDisconnectInd11 = 0x0204;
inline constexpr uint16_t kDataConf11 = 0x0108;
inline constexpr uint16_t kConnectInfoConf11 = 0x0109;
inline constexpr uint16_t kSelectB2Conf11 = 0x0140;
inline constexpr uint16_t kSelectB3Conf11 = 0x0180;
inline constexpr uint16_t kListenB3Conf11 = 0x0181;

inline constexpr uint8_t kEaz = '3';
inline constexpr uint16_t kService = 0x0107;  // service 7, additional octet 1

class Capi11Test : public ConnectionTest {
 protected:
  Capi11Test() {
    InstallPlci11Handlers();
    InstallNcci11Handlers();
  }
  ~Capi11Test() override { Capi11RequestHandlers() = Capi11Handlers(); }

  Application11* Register11() {
    const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 2048);
    EXPECT_NE(r.application, nullptr) << "Info " << r.info;
    if (r.application) registered_.push_back(r.application);
    return r.application;
  }
  void Release(Application11* app) {
    std::erase(registered_, app);
    app->CapiRelease();
    app->Release();
  }

  Bytes Msg(Application11* app, uint16_t command, const Bytes& params, uint16_t number = 5) {
    return CapiMsg(app->ApplId(), command, number, params);
  }

  // LISTEN for every EAZ digit and service 7 on line 1 (controller 0).
  void Listen(Application11* app) {
    ASSERT_EQ(Put(app, Msg(app, kListenReq11, Join({Bytes{0}, Le32(0x3F), Le16(0x03FF), Le16(1u << 7)}))), 0);
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Word(9), 0) << "LISTEN_CONF Info";
  }

  // `call` offered with service 7, EAZ 3 and calling number 55 on a B
  // channel: the PLCI in state 2, or null.
  PLCI11* Offer11(Application11* app, RecordingCall* call, uint8_t channel = 0x89) {
    ServiceRecord service;
    service.Init(kServiceHas1tr6);
    service.service1tr6 = kService;
    service.channelId = XString::FromBytes(&channel, 1);
    NumberRecord numbers;
    numbers.Init(0);
    numbers.leadingDigit = kEaz;
    numbers.numbers[NumberRecord::kCallingNumber] = XString::FromBytes("\x01\x80" "55", 4);
    CallParams params;
    params.Init();
    PLCI* plci = app->ConnectInd(line1, call, &service, &numbers, &params);
    service.Free();
    numbers.Free();
    params.Free();
    return dynamic_cast<PLCI11*>(plci);
  }

  // CONNECT_REQ on controller 0 with B channel, info mask and EAZ.
  Bytes ConnectReq11(Application11* app, uint8_t bChannel, uint32_t infoMask, uint8_t eaz,
                     const Bytes& address = S({0x81, '4', '2'})) {
    return Msg(app, kConnectReq11, Join({Bytes{0, bChannel}, Le32(infoMask), Bytes{7, 1, eaz}, address}));
  }

  // An outgoing call of the application: its PLCI in state 1.
  PLCI11* Dial(Application11* app) {
    EXPECT_EQ(Put(app, ConnectReq11(app, 0x01, 0x3F, kEaz)), 0);
    const std::vector<Fetched> got = FetchAll(app);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1 || got[0].Word(10) != 0) return nullptr;
    return Find(app, got[0].Word(8));
  }
  // An offered call taken and made active: state 4.
  PLCI11* Active(Application11* app, RecordingCall** made = nullptr) {
    Listen(app);
    RecordingCall* call = NewCall();
    PLCI11* plci = Offer11(app, call);
    if (!plci) return nullptr;
    const uint16_t number = uint16_t(plci->Address());
    Put(app, Msg(app, kConnectResp11, Join({Le16(number), Bytes{0}})));
    call->Connected();
    Put(app, Msg(app, kConnectActiveResp11, Le16(number)));
    FetchAll(app);
    if (made) *made = call;
    return plci;
  }

  static PLCI11* Find(Application11* app, uint16_t number) {
    return dynamic_cast<PLCI11*>(app->FindConnection(number));
  }
};

}  // namespace morvane::capitest
