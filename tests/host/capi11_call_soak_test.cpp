// ctest-labels: soak host
// The CAPI 1.1 host calls of capi11_call_test with 1 MB each way in each
// call: a CAPI 1.1 program calling and called by a CAPI 2.0 program, the
// data compared byte for byte and frame for frame, never more than two
// blocks handed down at a time. At the line's 8000 bytes a second each call
// takes more than two minutes, so the DSS1 and the 1TR6 host run side by
// side.
#include <thread>

#include "tests/host/capi11_call.h"

namespace morvane::capi11host {
namespace {

TEST(Capi11CallSoakTest, OneMegabyteEachWayInEachCallOnDss1And1tr6Lines) {
  // One scratch directory for both: making it empties it.
  const std::string scratch = testing_support::ScratchDir();
  std::vector<std::thread> runs;
  for (const LineCase& line : kLineCases)
    runs.emplace_back([&line, &scratch] { RunBothCalls(line, 1 << 20, scratch); });
  for (std::thread& run : runs) run.join();
}

}  // namespace
}  // namespace morvane::capi11host
