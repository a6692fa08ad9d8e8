// ctest-labels: soak host
// Bulk transfers through the virtual COM ports of the real host: random
// bytes each way at once in one call, compared whole, on the presets a
// dial-up program uses: X.75 (0), T.90NL with its two-byte header (3), HDLC
// with a transparent B2 (4) and V.110 at 38400 bit/s (1). The B channel
// carries at most 8000 bytes a second (V.110 at 38400 bit/s some 3840), so
// each call takes the better part of a minute. sz and rz move a 256 KB file
// over presets 0 and 4.
#include <string>

#include "tests/host/comport_host.h"

namespace morvane::comporthost {
namespace {

struct BulkCase {
  const char* preset;
  size_t bytes;
};

class ComPortBulkTest : public ComPortHostTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(ComPortBulkTest, RandomBytesCrossBothWaysAtOnceWhole) {
  const BulkCase& bulk = GetParam();
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2, std::string("B") + bulk.preset));
  const std::string a = RandomBytes(bulk.bytes, 0xC0FFEE), b = RandomBytes(bulk.bytes, 0xBEEF);
  const auto start = Clock::now();
  ExchangeBothWays(com1, a, com2, b, 240);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("bytes_per_second_each_way", std::to_string(int(double(bulk.bytes) / seconds)));
  EXPECT_TRUE(com2.Seen() == a) << com2.Seen().size() << " of " << a.size();
  EXPECT_TRUE(com1.Seen() == b) << com1.Seen().size() << " of " << b.size();
  com1.Clear();
  com2.Clear();
  // The line is still a working call afterwards: the escape and ATH.
  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Type("ATH\r");
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

INSTANTIATE_TEST_SUITE_P(Presets, ComPortBulkTest,
                         ::testing::Values(BulkCase{"0", 200 * 1024}, BulkCase{"3", 200 * 1024},
                                           BulkCase{"4", 200 * 1024}, BulkCase{"1", 64 * 1024}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                           return std::string("Preset") + info.param.preset;
                         });

// sz and rz move 256 KB with ZMODEM over X.75 and over HDLC, byte for byte.
class ComPortZmodemTest : public ComPortHostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ComPortZmodemTest, AQuarterMegabyteFileCrossesWhole) {
  if (!HaveProgram("sz") || !HaveProgram("rz")) GTEST_SKIP() << "lrzsz is not installed (scripts/setup installs it)";
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2, std::string("B") + GetParam()));
  SendFileWithZmodem(scratch_, Port(1), Port(2), 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Presets, ComPortZmodemTest, ::testing::Values("0", "4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Preset") + info.param;
                         });

}  // namespace
}  // namespace morvane::comporthost
