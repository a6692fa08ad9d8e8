// ctest-labels: faxb3 bchannel capi
// Our fax B3 connection against spandsp's fax_state over the loopback
// lines: the peer's application runs B1/B2/B3 1/1/0 (transparent) and
// feeds its DATA_B3 bytes (the line's G.711, bit-reversed) to spandsp and
// spandsp's samples back as DATA_B3_REQ, 20 ms at a time on the settable
// clock. Three pages go each way, with and without ECM, coded MH, MR or
// T.6; spandsp ends with T30_ERR_OK and the pages arrive pixel for pixel.
#include <gtest/gtest.h>

#include <array>

#include "tests/bchannel/faxb3_env.h"
#include "tests/bchannel/t30_session.h"

namespace morvane::faxb3test {
namespace {

using testing_support::Bitmap;
using testing_support::Law;
using testing_support::PeerOptions;
using testing_support::SpandspPeer;

constexpr uint16_t kB1Transparent = 1;
constexpr uint16_t kB2Transparent = 1;
constexpr uint16_t kB3Transparent = 0;

// Unpacks eight pixels a byte into one byte a pixel, the leftmost pixel in the top bit: x = 10 is
// bit 5 of byte 1.
SffPage ToSffPage(const Bitmap& b, bool fine) {
  SffPage page{b.width, {}, fine};
  for (uint32_t y = 0; y < b.rows; ++y) {
    std::vector<uint8_t> row(b.width);
    for (uint32_t x = 0; x < b.width; ++x) row[x] = (b.Row(y)[x / 8] >> (7 - x % 8)) & 1;
    page.rows.push_back(row);
  }
  return page;
}

// The application in front of spandsp: everything it hears goes to
// fax_rx, and every step it sends one 20 ms block of fax_tx.
class SpandspStation {
 public:
  static constexpr size_t kBlock = 160;
  // Blocks that may wait for their confirmation at once; it must stay below the size of slots_,
  // whose buffers the waiting requests still point into.
  static constexpr uint16_t kWindow = 4;

  SpandspStation(Application20* app, SpandspPeer& peer, Law law, const std::vector<Fetched>& early)
      : app_(app), peer_(peer), law_(law), early_(early) {}

  // Messages fetched while the call was being set up are older than what the queue holds now, so
  // they are handled first, and once only.
  void Step() {
    for (const Fetched& f : early_) Handle(f);
    early_.clear();
    for (const Fetched& f : FetchAll(app_)) Handle(f);
    // Without a connection or with the window full, fax_tx is not called, so spandsp's signal
    // waits and no samples of it are lost.
    if (!ncci_ || outstanding_ >= kWindow) return;
    std::array<int16_t, kBlock> samples{};
    const int got = fax_tx(peer_.Fax(), samples.data(), int(kBlock));
    // fax_tx may give fewer samples than asked for; silence fills the rest, so each block still
    // lasts the 20 ms that the clock moves on.
    std::fill(samples.begin() + std::max(got, 0), samples.end(), int16_t{0});
    const std::vector<uint8_t> line = testing_support::PeerToLine({samples.begin(), samples.end()}, law_);
    // The request carries only a pointer, so the bytes must outlive this call. Handle 9 reuses the
    // buffer of handle 1, and with at most four blocks waiting that one is free again. 65536 is a
    // multiple of 8, so the rotation also holds when the handle wraps.
    std::vector<uint8_t>& slot = slots_[handle_ % slots_.size()];
    slot = line;
    EXPECT_EQ(Put(app_, DataB3Req(app_->ApplId(), handle_, ncci_, slot.data(), uint16_t(slot.size()), handle_, 0)),
              0);
    ++handle_;
    ++outstanding_;
  }

 private:
  void Handle(const Fetched& f) {
    // Gets the address of ncci_ because the connection's identifier is filled in here; until then
    // Step sends nothing.
    AnswerB3(app_, f, &ncci_);
    switch (f.Command()) {
      case kDataB3Conf:
        // The check keeps a stray confirmation from wrapping the count to 65535, which would hold
        // the window shut.
        if (outstanding_) --outstanding_;
        break;
      case kDataB3Ind: {
        const DataInd ind = ReadDataInd(f);
        // The samples are converted into a vector of their own and given to spandsp before the
        // response, which hands the data block back.
        std::vector<int16_t> heard = testing_support::LineToPeer({ind.data, ind.data + ind.length}, law_);
        fax_rx(peer_.Fax(), heard.data(), int(heard.size()));
        Put(app_, DataB3Resp(app_->ApplId(), f.Number(), f.Address(), ind.handle));
        break;
      }
      case kDisconnectB3Ind:
        // Zero stops the sending in Step; messages are still fetched and handled.
        ncci_ = 0;
        break;
      default:
        break;
    }
  }

  Application20* app_;
  SpandspPeer& peer_;
  Law law_;
  std::vector<Fetched> early_;
  uint32_t ncci_ = 0;
  uint16_t handle_ = 1;
  uint16_t outstanding_ = 0;
  std::array<std::vector<uint8_t>, 8> slots_;
};

struct PeerCase {
  const char* name;
  bool weSend;
  bool ecm;
  // Also the column index into kNcpiCoding in the test, so only values 0 to 2 fit.
  uint16_t coding;  // T30::kCodingMH, kCodingMR or kCodingT6
};

// Our B3 protocol 5 options for the case: no ECM, no MR, no T.6 as asked.
uint16_t OurOptions(const PeerCase& c) {
  uint16_t options = T30::kOptionFine;
  if (!c.ecm) options |= T30::kOptionNoEcm;
  // The comparisons rely on the order MH, MR, T.6: MH sets both refusals, MR only the one for T.6,
  // and T.6 neither.
  if (c.coding < T30::kCodingMR) options |= T30::kOptionNoMR;
  if (c.coding < T30::kCodingT6) options |= T30::kOptionNoT6;
  return options;
}

class FaxAgainstSpandsp : public FaxLoopbackTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(FaxAgainstSpandsp, ThreePagesArrivePixelForPixel) {
  const PeerCase& c = GetParam();
  std::vector<Bitmap> bitmaps;
  // The pages are 100, 120 and 140 rows high, so a lost or swapped page already shows in its size.
  for (uint32_t p = 0; p < 3; ++p) bitmaps.push_back(testing_support::MakePage(1728, 100 + 20 * p, 31 + p));
  const std::string dir = testing_support::ScratchDir();
  // The case name keeps the files of different cases apart, and the unlink below stops a file from
  // an earlier run from passing as this one's result.
  const std::string rxFile = dir + "/faxb3-" + c.name + "-rx.tif";
  const std::string txFile = dir + "/faxb3-" + c.name + "-tx.tif";
  ::unlink(rxFile.c_str());
  PeerOptions options;
  // The side that sends the document also places the call, so spandsp calls just when we receive.
  options.calling = !c.weSend;
  options.ecm = c.ecm;
  options.compressions = testing_support::CompressionsFor(c.coding);
  if (c.weSend) {
    options.rxFile = rxFile;
  } else {
    testing_support::WriteTiff(txFile, bitmaps, false);
    options.txFile = txFile;
  }
  const Law law = user_->Law() == &MuLawRecord ? Law::kMuLaw : Law::kALaw;

  std::vector<SffPage> pages;
  for (const Bitmap& b : bitmaps) pages.push_back(ToSffPage(b, false));
  // The last argument goes by role in the call: -1 for the caller's protocol, 2 for the callee's,
  // whichever side is ours.
  const Bytes ours = FaxProtocol(5, 0, OurOptions(c), "+49 30 1234", "", c.weSend ? -1 : 2);
  const Bytes theirs = BProtocolStruct(kB1Transparent, kB2Transparent, kB3Transparent, c.weSend ? 2 : -1);
  const Calls calls = c.weSend ? PlaceCalls(ours, theirs) : PlaceCalls(theirs, ours);
  ASSERT_NE(calls.plciCallee, nullptr);
  {
    SpandspPeer peer(options);
    FaxStation us(c.weSend ? calls.caller : calls.callee, c.weSend ? MakeSff(pages) : std::vector<uint8_t>{});
    SpandspStation them(c.weSend ? calls.callee : calls.caller, peer, law,
                        c.weSend ? calls.calleeRest : calls.callerRest);
    RequestB3(calls);
    // Gives up after 300000 ms of the settable clock, 15000 steps, so a stuck session fails in the
    // assertions below instead of hanging. Both ends must finish, as one may be done while the
    // other still waits for its last messages.
    for (uint32_t t = 0; t < 300000 && !(us.Ended() && peer.Done()); t += 20) {
      us.Step();
      them.Step();
      AdvanceClockAndRun(20);
    }
    ASSERT_TRUE(us.Ended()) << "our station saw " << ::testing::PrintToString(us.Seen());
    ASSERT_TRUE(peer.Done());
    EXPECT_EQ(peer.Result(), T30_ERR_OK) << t30_completion_code_to_str(peer.Result());
    EXPECT_EQ(us.Reason(), 0);
    ASSERT_TRUE(us.EndNcpi().has_value());
    EXPECT_EQ(us.EndNcpi()->pages, 3);
    EXPECT_EQ(us.EndNcpi()->id, "SPANDSP PEER");
    const uint16_t coding = us.EndNcpi()->options & 0xE000;
    // Rows go by ECM, columns by coding; 0x8000 is set in the row without ECM. WeSendMR expects
    // [0][1] = 0xA000, WeSendEcmT6 [1][2] = 0x4000.
    static constexpr uint16_t kNcpiCoding[2][3] = {{0x8000, 0xA000, 0xC000}, {0x0000, 0x2000, 0x4000}};
    EXPECT_EQ(coding, kNcpiCoding[c.ecm][c.coding]);
    if (c.weSend) {
      const std::vector<Bitmap> arrived = testing_support::ReadTiff(rxFile);
      // The count must match before the loop indexes both lists.
      ASSERT_EQ(arrived.size(), bitmaps.size());
      for (size_t p = 0; p < bitmaps.size(); ++p) EXPECT_TRUE(arrived[p] == bitmaps[p]) << "page " << p + 1;
    } else {
      std::string error;
      const auto received = ReadSff(us.Received(), &error);
      ASSERT_TRUE(received.has_value()) << error;
      ASSERT_EQ(received->size(), pages.size());
      for (size_t p = 0; p < pages.size(); ++p)
        EXPECT_TRUE((*received)[p].rows == pages[p].rows) << "page " << p + 1;
    }
  }
  ClearCalls(calls);
}

// T.6 appears only with ECM, which T.30 requires for it. The names become test names and parts of
// file names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaxAgainstSpandsp,
    ::testing::Values(PeerCase{"WeSendMH", true, false, T30::kCodingMH},
                      PeerCase{"WeSendMR", true, false, T30::kCodingMR},
                      PeerCase{"WeSendEcmMH", true, true, T30::kCodingMH},
                      PeerCase{"WeSendEcmT6", true, true, T30::kCodingT6},
                      PeerCase{"TheySendMH", false, false, T30::kCodingMH},
                      PeerCase{"TheySendMR", false, false, T30::kCodingMR},
                      PeerCase{"TheySendEcmMH", false, true, T30::kCodingMH},
                      PeerCase{"TheySendEcmT6", false, true, T30::kCodingT6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::faxb3test
