// ctest-labels: t30 bchannel
// Fax sessions of our T.30 engine against spandsp over G.711 audio: three
// pages each way come through pixel for pixel, both ends report success,
// and the engine's heap is empty when it goes.
#include <gtest/gtest.h>

#include "tests/bchannel/t30_session.h"

namespace morvane::testing_support {
namespace {

struct SessionCase {
  const char* name;
  bool weSend;
  bool ecm;
  int modems;
  bool fine;
  uint16_t width;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class T30Session : public T30SessionTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(T30Session, ThreePagesArrivePixelForPixel) {
  const SessionCase& c = GetParam();
  std::vector<Bitmap> pages;
  for (uint32_t p = 0; p < 3; ++p) pages.push_back(MakePage(c.width, 120 + 20 * p, 11 + p));
  const std::filesystem::path dir = ScratchDir();
  const std::string rxFile = (dir / (std::string(c.name) + "-rx.tif")).string();
  const std::string txFile = (dir / (std::string(c.name) + "-tx.tif")).string();
  std::filesystem::remove(rxFile);
  PeerOptions options;
  options.calling = !c.weSend;
  options.ecm = c.ecm;
  options.modems = c.modems;
  if (c.weSend) {
    options.rxFile = rxFile;
  } else {
    WriteTiff(txFile, pages, c.fine);
    options.txFile = txFile;
  }
  int peerResult = -1;
  std::vector<std::vector<uint8_t>> received;
  {
    SpandspPeer peer(options);
    DocumentSide us;
    us.SetOptions(uint16_t((c.fine ? T30::kOptionFine : 0) | (c.ecm ? 0 : T30::kOptionNoEcm)));
    us.SetPageWidth(c.width);
    us.SetLocalId("+49 30 1234567");
    if (c.weSend)
      for (const Bitmap& page : pages) us.toSend.push_back(EncodeMH(page));
    us.Begin(c.weSend);
    LinePump pump;
    pump.Run(us, peer, 240000);
    if (std::getenv("T30_DEBUG")) for (auto& r : us.received) { for (size_t i = 0; i < 24 && i < r.size(); ++i) std::printf("%02X ", r[i]); std::printf(" (%zu)\n", r.size()); }
    EXPECT_TRUE(us.ended);
    EXPECT_EQ(us.endReason, 0) << "state " << us.State();
    EXPECT_TRUE(peer.Done());
    peerResult = peer.Result();
    received = us.received;
    EXPECT_STREQ(us.RemoteId(), "SPANDSP PEER");
  }
  EXPECT_EQ(peerResult, T30_ERR_OK) << t30_completion_code_to_str(peerResult);
  EXPECT_TRUE(HeapReportClean());
  if (c.weSend) {
    const std::vector<Bitmap> got = ReadTiff(rxFile);
    ASSERT_EQ(got.size(), pages.size());
    for (size_t p = 0; p < pages.size(); ++p) EXPECT_TRUE(got[p] == pages[p]) << "page " << p;
  } else {
    ASSERT_EQ(received.size(), pages.size());
    for (size_t p = 0; p < pages.size(); ++p)
      EXPECT_TRUE(DecodeMH(received[p], c.width, pages[p].rows) == pages[p]) << "page " << p;
  }
}

constexpr int kAll = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;

INSTANTIATE_TEST_SUITE_P(Sessions, T30Session,
                         ::testing::Values(SessionCase{"WeSendMH", true, false, kAll, false, 1728},
                                           SessionCase{"TheySendMH", false, false, T30_SUPPORT_V29, false, 1728},
                                           SessionCase{"WeSendEcm", true, true, kAll, false, 1728},
                                           SessionCase{"TheySendEcm", false, true, T30_SUPPORT_V29, false, 1728},
                                           SessionCase{"TheySendEcmV17", false, true, kAll, false, 1728},
                                           SessionCase{"TheySendV17", false, false, kAll, false, 1728}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::testing_support
