// ctest-labels: capi11 host
// CAPI 1.1 calls through the real host: a CAPI 1.1 program on loopback line
// 0 calls a CAPI 2.0 program on line 1 and is called by it, once with both
// lines on DSS1 and once on 1TR6. CONNECT_IND names the service and EAZ;
// the unanswered call is alerted by the driver, not before 500 ms; B2 2 and
// B3 4 carry 64 KB each way frame for frame, never more than two blocks
// handed down at a time; the called program's LISTEN_B3 works sent before
// its answer (DSS1) and once the call is active (1TR6); each side clears
// once, with the causes converted between the codings and
// DISCONNECT_B3_IND before DISCONNECT_IND. The same run with 1 MB each way
// is the soak test capi11_call_soak_test.
#include "tests/host/capi11_call.h"

namespace morvane::capi11host {
namespace {

class Capi11CallHostTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(Capi11CallHostTest, CallsAndIsCalledByACapi20ProgramWithDataEachWay) {
  RunBothCalls(GetParam(), 64 * 1024, testing_support::ScratchDir());
}

INSTANTIATE_TEST_SUITE_P(Lines, Capi11CallHostTest, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::capi11host
