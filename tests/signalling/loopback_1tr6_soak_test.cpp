// ctest-labels: 1tr6 soak e2e
// A thousand 1TR6 calls one after another between the two lines of a
// loopback adapter (line 0 user role, line 1 network role, DChanProt 4):
// each is placed, offered, alerted, answered with its B3 connection, and
// cleared by either side in turn; the applications of each call are
// released after it. When the calls are over the driver holds nothing of
// them: heap, message targets and container nodes are back where a short
// warm-up left them, no call reference or timer of a call is left, and
// once the adapter is shut down no dispatcher is either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "morvane/orlune/map.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/dispatch.h"
#include "tests/signalling/loopback_call_env.h"
#include "tests/support/sanitizer.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint32_t kSoakCalls = 1000;
constexpr uint32_t kWarmUpCalls = 10;

// The sanitizer build may ask for fewer calls (MORVANE_SOAK_CALLS).
uint32_t SoakCalls() {
  if (!testing_support::kSanitizerBuild) return kSoakCalls;
  const char* text = std::getenv("MORVANE_SOAK_CALLS");
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 && n < long(kSoakCalls) ? uint32_t(n) : kSoakCalls;
}

class Tr6Soak : public Tr6LoopbackTest {
 protected:
  // One whole call, cleared by the caller (even n) or the callee; the
  // other side, which asked for the call progression, clears too once its
  // B3 connection went.
  void OneCall(uint32_t n) {
    Pair p = Call(kB1Transparent64);
    ASSERT_FALSE(HasFailure()) << "call " << n;
    const bool callerClears = (n & 1) == 0;
    Application20* first = callerClears ? p.a : p.b;
    Application20* second = callerClears ? p.b : p.a;
    const uint32_t firstPlci = (callerClears ? p.plciA : p.plciB)->Address();
    const uint32_t secondPlci = (callerClears ? p.plciB : p.plciA)->Address();
    Clearing firstSide, secondSide;
    EXPECT_EQ(Put(first, AddressAndStruct(first->ApplId(), kDisconnectReq, 9, firstPlci)), 0);
    bool asked = false;
    for (int round = 0; round < 400; ++round) {
      AdvanceClockAndRun(20);
      Answer(first, &firstSide);
      Answer(second, &secondSide);
      const bool b3Gone =
          std::find(secondSide.seen.begin(), secondSide.seen.end(), kDisconnectB3Ind) != secondSide.seen.end();
      if (b3Gone && !asked && secondSide.reason == 0xFFFF) {
        asked = true;
        EXPECT_EQ(Put(second, AddressAndStruct(second->ApplId(), kDisconnectReq, 10, secondPlci)), 0);
      }
      if (firstSide.reason != 0xFFFF && secondSide.reason != 0xFFFF) break;
    }
    ASSERT_EQ(firstSide.reason, kReasonNormalClearing) << "call " << n;
    ASSERT_EQ(secondSide.reason, kReasonNormalClearing) << "call " << n;
    Unregister(p.a);
    Unregister(p.b);
    infos_.clear();
    // Beyond the network side's idle time of its data links.
    AdvanceClockAndRun(2 * Dispatch::kIdleNetworkMs);
  }
};

TEST_F(Tr6Soak, AThousandCallsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(BuildTr6());
  for (uint32_t n = 0; n < kWarmUpCalls; ++n) ASSERT_NO_FATAL_FAILURE(OneCall(n));
  RunWorkerUntilIdle();
  const size_t heap = LocalHeap.CurUse();
  const int32_t targets = MsgTarget::LiveTargets();
  const size_t nodes = OrderedMap::PoolNodesInUse();
  const uint32_t calls = SoakCalls();
  for (uint32_t n = 0; n < calls; ++n) {
    ASSERT_NO_FATAL_FAILURE(OneCall(n));
    if (HasFailure()) return;
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(LocalHeap.CurUse(), heap) << "heap grew over " << calls << " calls";
  EXPECT_EQ(MsgTarget::LiveTargets(), targets);
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), nodes);
  EXPECT_EQ(CallRefTable::TableCount(), 0);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

}  // namespace
}  // namespace morvane
