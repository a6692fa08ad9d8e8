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

// Noise over everything spandsp hears while `when` holds.
std::function<void(std::vector<int16_t>&)> NoiseWhile(std::function<bool()> when, uint32_t seed) {
  auto noise = std::shared_ptr<awgn_state_t>(awgn_init_dbm0(nullptr, int(seed), -6.0f), [](awgn_state_t* s) { awgn_free(s); });
  return [when, noise](std::vector<int16_t>& samples) {
    if (!when()) return;
    for (int16_t& x : samples) x = int16_t(std::clamp<int>(x + awgn(noise.get()), -32768, 32767));
  };
}

bool Received(const DocumentSide& us, uint8_t fcf) {
  for (const auto& f : us.framesReceived)
    if (f.size() > 2 && (f[2] & 0xFE) == fcf) return true;
  return false;
}

bool Sent(const DocumentSide& us, uint8_t fcf) {
  for (const auto& f : us.framesSent)
    if (f.size() > 2 && (f[2] & 0xFE) == fcf) return true;
  return false;
}

// A line that cannot carry 14400 or 12000 bit/s: spandsp answers the
// training checks there with FTT, and the engine falls back one mode at a
// time until 9600 bit/s passes.
TEST_F(T30SessionTest, FailedTrainingFallsBackModeByMode) {
  const SessionCase c{true, false, T30::kCodingMH, T30_SUPPORT_V17, false, 1728, 1};
  std::vector<uint8_t> dcsModes;
  const SessionOutcome out = RunSession(c, [&](DocumentSide& us, LinePump& pump) {
    us.onStatus = [&dcsModes, &us](uint16_t code) {
      if (code == 1) dcsModes.push_back(us.Mode());
    };
    pump.toPeer = NoiseWhile([&us] { return us.State() == 5 && us.Mode() >= 7; }, 7);
  });
  ExpectCleanSession(c, out);
  EXPECT_EQ(dcsModes, (std::vector<uint8_t>{8, 7, 6}));
}

// A burst of noise in the middle of the first ECM block: spandsp asks for
// the damaged frames with PPR, and the page still arrives whole.
TEST_F(T30SessionTest, EcmBlockWithBitErrorsIsMendedByPpr) {
  const SessionCase c{true, true, T30::kCodingMH, T30_SUPPORT_V29, false, 1728, 1};
  bool sawPpr = false;
  const SessionOutcome out = RunSession(c, [&](DocumentSide& us, LinePump& pump) {
    auto pageMs = std::make_shared<uint32_t>(0);
    pump.toPeer = NoiseWhile(
        [&us, pageMs] {
          if (us.State() != 6 || Received(us, 0xBC)) return false;
          *pageMs += 20;
          return *pageMs > 1200 && *pageMs <= 1400;
        },
        9);
    us.onStatus = [&](uint16_t) { sawPpr = sawPpr || Received(us, 0xBC); };
  });
  ExpectCleanSession(c, out);
  EXPECT_TRUE(sawPpr);
}

// Every transmission of the block at 14400 is lost: after the third
// retransmission the next PPR lowers the speed with CTC, spandsp answers
// CTR, and the block goes again at 12000 bit/s and arrives.
TEST_F(T30SessionTest, RepeatedPprLeadsToCtcAndCtr) {
  const SessionCase c{true, true, T30::kCodingMH, T30_SUPPORT_V17, false, 1728, 1};
  bool ctc = false, ctr = false;
  std::vector<uint8_t> modes;
  const SessionOutcome out = RunSession(c, [&](DocumentSide& us, LinePump& pump) {
    pump.toPeer = NoiseWhile([&us] { return us.State() == 6 && us.Mode() == 8; }, 11);
    us.onStatus = [&](uint16_t code) {
      if (code == 1) modes.push_back(us.Mode());
      ctc = ctc || Sent(us, 0x12);
      ctr = ctr || Received(us, 0xC4);
    };
  });
  ExpectCleanSession(c, out);
  EXPECT_TRUE(ctc);
  EXPECT_TRUE(ctr);
  EXPECT_EQ(modes, (std::vector<uint8_t>{8, 7}));  // DCS, then CTC
}

// One ECM/T.6 page of ours as spandsp stored it, beside the page itself,
// for a look with a TIFF viewer.
TEST_F(T30SessionTest, EcmT6PageLeavesSpandspsFileBesideTheSentPage) {
  const SessionCase c{true, true, T30::kCodingT6, T30_SUPPORT_V17, true, 1728, 1};
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/t30";
  MakeDirectories(dir);
  const SessionOutcome out = RunSession(c, {}, dir + "/spandsp-received.tif");
  ExpectCleanSession(c, out);
  ASSERT_FALSE(out.sent.empty());
  std::FILE* pbm = std::fopen((dir + "/sent.pbm").c_str(), "wb");
  ASSERT_NE(pbm, nullptr);
  std::fprintf(pbm, "P4\n%u %u\n", unsigned(out.sent[0].width), unsigned(out.sent[0].rows));
  std::fwrite(out.sent[0].bits.data(), 1, out.sent[0].bits.size(), pbm);
  std::fclose(pbm);
  EXPECT_EQ(ReadTiff(dir + "/spandsp-received.tif").size(), 1u);
}

// We call a station that holds a document and poll it: spandsp, answering
// with a file to send, offers it in its DIS; our DTC turns the roles and
// its pages arrive here.
TEST_F(T30SessionTest, WeCallAndPollSpandspsDocument) {
  std::vector<Bitmap> pages = {MakePage(1728, 100, 21), MakePage(1728, 120, 22)};
  const std::string txFile = ScratchDir() + "/polled-tx.tif";
  WriteTiff(txFile, pages, false);
  PeerOptions options;
  options.calling = false;
  options.txFile = txFile;
  options.modems = T30_SUPPORT_V29;
  std::vector<std::vector<uint8_t>> received;
  bool dtcSent = false;
  {
    SpandspPeer peer(options);
    DocumentSide us;
    us.SetOptions(T30::kOptionPolling | T30::kOptionNoEcm | T30::kOptionNoMR | T30::kOptionNoT6);
    us.pollWhenOffered = true;
    us.Begin(true);
    LinePump pump;
    pump.Run(us, peer, 240000);
    EXPECT_TRUE(us.ended);
    EXPECT_EQ(us.endReason, 0);
    EXPECT_TRUE(peer.Done());
    EXPECT_EQ(peer.Result(), T30_ERR_OK) << t30_completion_code_to_str(peer.Result());
    // DTC: the DIS frame with the X bit of the calling station.
    for (const auto& f : us.framesSent) dtcSent = dtcSent || (f.size() > 2 && f[2] == 0x81);
    received = us.received;
  }
  EXPECT_TRUE(dtcSent);
  ASSERT_EQ(received.size(), pages.size());
  for (size_t p = 0; p < pages.size(); ++p)
    EXPECT_TRUE(DecodeMH(RecordsToMH(received[p]), 1728, pages[p].rows) == pages[p]) << "page " << p;
  EXPECT_TRUE(HeapReportClean());
}

// Polled by spandsp: we answer with a document on offer and spandsp, which
// has none to send but a file to receive into, polls it.
TEST_F(T30SessionTest, SpandspCallsAndPollsOurDocument) {
  std::vector<Bitmap> pages = {MakePage(1728, 100, 31), MakePage(1728, 120, 32)};
  const std::string rxFile = ScratchDir() + "/polling-rx.tif";
  ::unlink(rxFile.c_str());
  PeerOptions options;
  options.calling = true;
  options.rxFile = rxFile;
  options.modems = T30_SUPPORT_V29;
  int result = -1;
  bool dcsSent = false;
  {
    SpandspPeer peer(options);
    DocumentSide us;
    us.SetOptions(T30::kOptionPolling | T30::kOptionNoEcm | T30::kOptionNoMR | T30::kOptionNoT6);
    for (const Bitmap& page : pages) us.toSend.push_back(EncodeMH(page));
    us.Begin(false);
    LinePump pump;
    pump.Run(us, peer, 240000);
    result = peer.Result();
    for (const auto& f : us.framesSent) dcsSent = dcsSent || (f.size() > 2 && (f[2] & 0xFE) == 0x82);
    EXPECT_TRUE(us.ended);
    EXPECT_EQ(us.endReason, 0);
  }
  EXPECT_TRUE(dcsSent);
  EXPECT_EQ(result, T30_ERR_OK) << t30_completion_code_to_str(result);
  const std::vector<Bitmap> got = ReadTiff(rxFile);
  ASSERT_EQ(got.size(), pages.size());
  for (size_t p = 0; p < pages.size(); ++p) EXPECT_TRUE(got[p] == pages[p]) << "page " << p;
}

// The document side's data come late: without ECM the encoder fills in
// front of an EOL, with ECM the block ends early and the page goes on in
// the next block. Either way the pages arrive whole.
TEST_F(T30SessionTest, LatePageDataArriveWhole) {
  for (bool ecm : {false, true}) {
    const SessionCase c{true, ecm, T30::kCodingMR, T30_SUPPORT_V29, false, 1728, 2};
    bool partialBlock = false;
    const SessionOutcome out = RunSession(c, [&](DocumentSide& us, LinePump& pump) {
      us.holdBackFrom = 300;
      // Late by a block with ECM (its partial page answered), by two
      // seconds of page without.
      auto blocks = std::make_shared<int>(0);
      pump.everyBlock = [&us, blocks] {
        if (us.State() == 10 || (us.State() == 6 && ++*blocks >= 100)) {
          us.DeliverHeld();
          *blocks = 0;
        }
      };
      us.onStatus = [&](uint16_t) {
        for (const auto& f : us.framesSent) partialBlock = partialBlock || (f.size() == 7 && f[2] == 0xBF && f[3] == 0);
      };
    });
    ExpectCleanSession(c, out);
    EXPECT_EQ(partialBlock, ecm) << "a PPS for a partial page";
  }
}


// With error correction, page data that are still missing when a block
// begins hold the block back: flags go out until the first frame's data
// come, and no block without frames reaches the peer (which would fail
// the session on it). Here nothing of either page is there when its
// first block starts, and it comes two seconds later.
TEST_F(T30SessionTest, EcmBlockWaitsForLatePageData) {
  const SessionCase c{true, true, T30::kCodingMR, T30_SUPPORT_V29, false, 1728, 2};
  const SessionOutcome out = RunSession(c, [&](DocumentSide& us, LinePump& pump) {
    us.holdBackFrom = 0;
    auto blocks = std::make_shared<int>(0);
    pump.everyBlock = [&us, blocks] {
      if (us.State() == 6 && ++*blocks >= 100) {
        us.DeliverHeld();
        *blocks = 0;
      }
    };
  });
  ExpectCleanSession(c, out);
}

}  // namespace
}  // namespace morvane::testing_support
