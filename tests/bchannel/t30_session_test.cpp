// ctest-labels: t30 bchannel
// Fax sessions of our T.30 engine against spandsp over G.711 audio, a
// representative few of the full matrix: three pages each way arrive pixel
// for pixel, both ends report success, and the engine's heap is empty when
// it goes.
#include <gtest/gtest.h>

#include "tests/bchannel/t30_session.h"

namespace morvane::testing_support {
namespace {

class T30Session : public T30SessionTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(T30Session, ThreePagesArrivePixelForPixel) {
  const SessionCase& c = GetParam();
  ExpectCleanSession(c, RunSession(c));
  EXPECT_TRUE(HeapReportClean());
}

constexpr int kV27 = T30_SUPPORT_V27TER;
constexpr int kV29 = T30_SUPPORT_V29;
constexpr int kV17 = T30_SUPPORT_V17;
constexpr int kAll = kV27 | kV29 | kV17;

INSTANTIATE_TEST_SUITE_P(
    Sessions, T30Session,
    ::testing::Values(SessionCase{true, false, T30::kCodingMH, kAll, false, 1728},
                      SessionCase{false, false, T30::kCodingMH, kV29, false, 1728},
                      SessionCase{true, false, T30::kCodingMR, kV27, true, 2048},
                      SessionCase{false, false, T30::kCodingMR, kV27, true, 1728},
                      SessionCase{true, true, T30::kCodingMH, kV29, false, 1728},
                      SessionCase{false, true, T30::kCodingMR, kV29, false, 2048},
                      SessionCase{true, true, T30::kCodingT6, kV17, true, 1728},
                      SessionCase{false, true, T30::kCodingT6, kV17, false, 1728}),
    [](const auto& info) { return info.param.Name(); });

}  // namespace
}  // namespace morvane::testing_support
