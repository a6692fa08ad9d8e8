// ctest-labels: capi loopback signalling capiext
// The layer-3 functions of the "HLV" manufacturer request at a PLCI, against
// a real DSS1 call between the two lines of a loopback adapter: the callee's
// application, offered the call, has its PLCI send raw layer-3 messages, and
// the caller's layer-3 monitor reports each message as its signalling
// received it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

Bytes Hlv17(uint16_t application, uint32_t plci, uint16_t what, const Bytes& raw = {}, uint16_t second = 0) {
  return CapiMsg(application, kManufacturerReq, 0x17,
                 Join({Le32(plci), Le32(kManufacturerHlv), Le16(17), S(Join({Le16(what), Le16(second), S(raw)}))}));
}

class Layer3OverLoopbackTest : public LoopbackCallTest {
 protected:
  // The layer-3 messages the caller's monitor reports (message type and
  // what follows the call reference), INFO_INDs answered and left out.
  std::vector<Bytes> Monitored(Application20* caller) {
    std::vector<Bytes> messages;
    for (const Fetched& f : WithoutInfo(Await(caller, 500))) {
      if (f.Command() != kManufacturerInd || f.Dword(12) != kManufacturerHlv || f.Word(16) != 17 ||
          f.bytes.size() < 19) {
        ADD_FAILURE() << "unexpected " << Names({f});
        continue;
      }
      const Bytes message(f.bytes.begin() + 19, f.bytes.end());
      EXPECT_EQ(size_t(f.bytes[18]), message.size());
      // Protocol discriminator, call reference length and value.
      if (message.size() < 2 || message[0] != 0x08 || message.size() < size_t(message[1] & 0x0F) + 3) {
        ADD_FAILURE() << "not a layer-3 message";
        continue;
      }
      messages.emplace_back(message.begin() + 2 + (message[1] & 0x0F), message.end());
    }
    return messages;
  }

  // The MANUFACTURER_CONF Info of one request.
  static uint16_t Confirm(Application20* app, const Bytes& request) {
    EXPECT_EQ(Put(app, request), 0);
    const std::vector<Fetched> confs = WithCommand(FetchAll(app), kManufacturerConf);
    EXPECT_EQ(confs.size(), 1u);
    return confs.empty() ? 0xFFFF : confs[0].Word(16);
  }
};

// The caller on the user line with its layer-3 monitor on, the callee on
// the network line. The SETUP has no sending complete: the network's own
// SETUP ACK is the first message the caller's monitor reports; then each
// raw message the callee's PLCI sends arrives as the application gave it,
// while the monitor is on.
TEST_F(Layer3OverLoopbackTest, RawMessagesOfTheCalleeReachTheCallersMonitor) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* caller = Register(2, kWindow, kMaxLength);
  Application20* callee = Register(2, kWindow, kMaxLength);
  ASSERT_EQ(Put(callee, ListenReq(callee->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
  FetchAll(callee);
  ASSERT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Transparent64, 1, 0),
                                   Empty(), kCipTelephony)),
            0);
  const std::vector<Fetched> conf = FetchAll(caller);
  ASSERT_EQ(conf.size(), 1u);
  const uint32_t callerPlci = conf[0].Address();
  EXPECT_EQ(Confirm(caller, Hlv17(caller->ApplId(), callerPlci, 1, {}, 1)), 0) << "monitor on";
  const std::vector<Fetched> offered = Await(callee);
  ASSERT_EQ(offered.size(), 1u) << Names(offered);
  ASSERT_EQ(offered[0].Command(), kConnectInd);
  const uint32_t plci = offered[0].Address();
  const std::vector<Bytes> first = Monitored(caller);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].empty());
  EXPECT_EQ(first[0][0], 0x0D) << "SETUP ACK";

  struct Row {
    const char* name;
    uint16_t monitor;  // of the caller's PLCI
    Bytes raw;         // message type and elements
  };
  const std::vector<Row> rows = {
      // Progress indicator: in-band information available.
      {"PROGRESS", 1, {0x03, 0x1E, 0x02, 0x81, 0x88}},
      // Display "abc".
      {"INFORMATION", 1, {0x7B, 0x28, 0x03, 'a', 'b', 'c'}},
      {"PROGRESS, monitor off", 0, {0x03, 0x1E, 0x02, 0x81, 0x88}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Confirm(caller, Hlv17(caller->ApplId(), callerPlci, 1, {}, row.monitor)), 0);
    EXPECT_EQ(Confirm(callee, Hlv17(callee->ApplId(), plci, 2, row.raw)), 0);
    const std::vector<Bytes> heard = Monitored(caller);
    if (row.monitor == 0) {
      EXPECT_TRUE(heard.empty());
    } else {
      EXPECT_EQ(heard, std::vector<Bytes>{row.raw}) << "carried as the application gave it";
    }
  }

  Clearing callerSide;
  Clearing calleeSide;
  Clear(caller, callerPlci, callee, &callerSide, &calleeSide);
  EXPECT_NE(callerSide.reason, 0xFFFF);
  EXPECT_NE(calleeSide.reason, 0xFFFF);
}

}  // namespace
}  // namespace morvane
