// ctest-labels: faxb3 capi11 capi
// A CAPI 1.1 B3 connection whose application goes, or whose call the line
// clears, hands its protocol the release without an NCPI: the protocol
// learns that nobody asked to end the connection, and a fax connection
// then goes at once instead of ending its document towards a line that no
// longer carries it (an NCPI of its three zero octets reads as the
// application's own DISCONNECT_B3_REQ, which lets a page on the line run to
// its end and holds the channel until the engine's timers give up).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/capi/ncci11.h"
#include "morvane/core/context.h"
#include "morvane/signalling/b3link.h"
#include "tests/capi/capi11_env.h"

namespace morvane {
namespace {

using namespace capitest;

// A B3 protocol that keeps the NCPI of every release it is asked for.
class ReleaseRecorder : public BCallRef {
 public:
  ReleaseRecorder() : RefObject("ReleaseRecorder"), BCallRef("ReleaseRecorder", 0) {}
  uint32_t DisconnectB3Req(const uint8_t* ncpi) override {
    releases.push_back(ncpi ? std::optional<Bytes>(Bytes(ncpi, ncpi + 1 + ncpi[0])) : std::nullopt);
    return 0;
  }
  // One entry per release: the NCPI as a struct, or none.
  std::vector<std::optional<Bytes>> releases;
};

struct ReleaseCase {
  const char* name;
  bool applicationGoes;  // else the line clears the call
};

class Ncci11Release : public Capi11Test, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(Ncci11Release, TheProtocolIsReleasedWithoutAnNcpi) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  RecordingCall* call = nullptr;
  PLCI11* plci = Active(app, &call);
  ASSERT_NE(plci, nullptr);
  call->channel = new (MORVANE_HERE) VirtualChannel(line1);
  RefPtr<ReleaseRecorder> protocol(new (MORVANE_HERE) ReleaseRecorder());
  ContextFrame frame;
  PushContextApplication(&frame, app);
  SetContextPLCI(plci);
  RefPtr<NCCI11> ncci(NCCI11::CreateIncoming(plci, call->channel.get(), protocol.get(), XString()));
  PopContext(&frame);
  ASSERT_NE(ncci, nullptr);
  Put(app, Msg(app, kConnectB3Resp11, Join({Le16(ncci->Address()), Bytes{0}, S({})})));
  ncci->ConnectB3ActiveInd(XString::FromBytes("\0\0\0", 3));
  FetchAll(app);
  ASSERT_EQ(ncci->State(), NCCI11::kActive);

  if (GetParam().applicationGoes) {
    Release(app);
  } else {
    call->Disconnected(0x3490);
  }
  AdvanceClockAndRun(100);
  ASSERT_EQ(protocol->releases.size(), 1u) << "the protocol was not released once";
  EXPECT_FALSE(protocol->releases[0].has_value()) << "released with an NCPI, as if the application asked";
}

INSTANTIATE_TEST_SUITE_P(Ways, Ncci11Release,
                         ::testing::Values(ReleaseCase{"ApplicationReleased", true},
                                           ReleaseCase{"CallClearedByTheLine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
