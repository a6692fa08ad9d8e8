// The SIP library's foundation started on the test runtime: settable clock,
// fresh heap, and the worker run by the test itself, so that the driver
// timer behind the library's timer list fires exactly when the test moves
// the clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_random.h"
#include "platform/pool.h"
#include "tests/support/runtime_env.h"

namespace morvane::sip_test {

class SipLibraryEnv {
 public:
  explicit SipLibraryEnv(uint64_t startMs = 1000)
      : runtime_(RuntimeOptions{.startMs = startMs, .heapDebug = 3, .startWorker = false}) {
    started_ = sip_LibraryStart();
  }
  ~SipLibraryEnv() {
    platform::InjectPoolFailure(-1);
    if (started_) sip_LibraryStop();
    sip_SetRandomSource(nullptr);
  }
  bool started() const { return started_; }

 private:
  ScopedDriverRuntime runtime_;
  bool started_ = false;
};

class SipTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.started()); }
  SipLibraryEnv env_;
};

}  // namespace morvane::sip_test
