// GoogleTest glue for the far-end peers: a missing peer skips with the
// reason, and a failing test keeps the peers' run directories (their logs
// and traces) and names them.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {

// Keeps `process`'s directory when the running test has failed.
inline void KeepOnFailure(PeerProcess& process) {
  if (::testing::Test::HasFailure()) {
    process.KeepDirectory();
    std::fprintf(stderr, "kept the peer's run directory %s\n", process.dir().c_str());
  }
}

#define MORVANE_SKIP_UNLESS(missing)        \
  do {                                      \
    const std::string why_ = (missing);     \
    if (!why_.empty()) GTEST_SKIP() << why_; \
  } while (0)

inline std::string SippMissing() { return HaveProgram("sipp") ? "" : "SIPp is not installed (scripts/setup installs sip-tester)"; }

}  // namespace morvane::peers
