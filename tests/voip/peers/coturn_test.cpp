// ctest-labels: sipline sippeers voip
// coturn started as the far end's STUN server: it answers a binding request
// with our transaction id and, seen from loopback, maps us to our own
// address (the XOR-MAPPED-ADDRESS of 127.0.0.1 and our port); a second
// instance gets a port of its own.
#include <gtest/gtest.h>

#include "tests/voip/peers/coturn.h"
#include "tests/voip/peers/peer_test_env.h"

namespace morvane::peers {
namespace {

TEST(CoturnTest, AnswersWithOurOwnLoopbackAddress) {
  MORVANE_SKIP_UNLESS(CoturnMissing());
  CoturnPeer coturn;
  ASSERT_TRUE(coturn.Start()) << coturn.Report();
  const std::array<uint8_t, 12> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint16_t from = 0;
  const std::vector<uint8_t> answer = coturn.Ask(StunBindingRequest(id), 2000, &from);
  ASSERT_TRUE(IsStunSuccessFor(answer, id)) << coturn.Report();
  // XOR-MAPPED-ADDRESS: IPv4, the port and 127.0.0.1 xored with the cookie.
  const uint16_t xport = from ^ 0x2112;
  const std::vector<uint8_t> mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport),
                                       0x7F ^ 0x21, 0x00 ^ 0x12, 0x00 ^ 0xA4, 0x01 ^ 0x42};
  EXPECT_NE(std::search(answer.begin(), answer.end(), mapped.begin(), mapped.end()), answer.end());
  EXPECT_FALSE(IsStunSuccessFor(answer, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  CoturnPeer second;
  ASSERT_TRUE(second.Start()) << second.Report();
  EXPECT_NE(second.port(), coturn.port());
  if (::testing::Test::HasFailure()) coturn.process().KeepDirectory();
}

}  // namespace
}  // namespace morvane::peers
