// ctest-labels: soak bchannel
// The full matrix of fax sessions against spandsp: we call and send or
// spandsp calls and sends; with and without error correction; MH, MR and
// T.6 (T.6 only with error correction); V.27ter, V.29 or V.17 alone;
// standard and fine; 1728 and 2048 pixels. Three pages arrive pixel for
// pixel every time.
#include <gtest/gtest.h>

#include "tests/bchannel/t30_session.h"

namespace morvane::testing_support {
namespace {

class T30Matrix : public T30SessionTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(T30Matrix, ThreePagesArrivePixelForPixel) {
  const SessionCase& c = GetParam();
  ExpectCleanSession(c, RunSession(c));
  EXPECT_TRUE(HeapReportClean());
}

std::vector<SessionCase> Matrix() {
  std::vector<SessionCase> cases;
  for (bool weSend : {true, false})
    for (bool ecm : {false, true})
      for (uint16_t coding : {T30::kCodingMH, T30::kCodingMR, T30::kCodingT6})
        for (int modems : {T30_SUPPORT_V27TER, T30_SUPPORT_V29, T30_SUPPORT_V17})
          for (bool fine : {false, true})
            for (uint16_t width : {uint16_t{1728}, uint16_t{2048}}) {
              if (coding == T30::kCodingT6 && !ecm) continue;
              cases.push_back(SessionCase{weSend, ecm, coding, modems, fine, width});
            }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, T30Matrix, ::testing::ValuesIn(Matrix()),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace
}  // namespace morvane::testing_support
