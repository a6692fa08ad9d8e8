// ctest-labels: faxb3 bchannel
// The SFF reader and writer on a real T.30 engine, the way the fax B3
// connection drives them through their hooks, against spandsp's T.30 over
// audio: an SFF document sent with the header line arrives in spandsp's
// TIFF file as its pages under the header rows; pages spandsp sends come
// out as an SFF document that Debian's sfftobmp turns back into the same
// pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/bchannel/faxheader.h"
#include "morvane/bchannel/sffreader.h"
#include "morvane/bchannel/sffwriter.h"
#include "tests/bchannel/sff_document.h"
#include "tests/bchannel/t30_session.h"

namespace morvane {
namespace {

using testing_support::Bitmap;
using testing_support::DocumentSide;
using testing_support::Page;
using testing_support::PageDifference;

// Two sessions run an SffStation against a spandsp peer, one sending and one receiving. When
// sending, the whole document is queued once the remote DIS arrives; the reader turns its records
// into page blocks for the engine, and each finished block runs the reader again. When receiving,
// page records pass from the engine through the writer into document. Both tests compare decoded
// pixels, not encoded bytes.
constexpr LocalTimeFields kTime = {2026, 12, 15, 10, 40, 0};
constexpr const char* kText = "Velmora ISDN";

// Unpacks the bitmap to one element per pixel. The leftmost pixel is the top bit of its byte:
// pixel 10 is bit 5 of byte 1.
Page PageOfBitmap(const Bitmap& b) {
  Page page{b.width, {}};
  for (uint32_t y = 0; y < b.rows; ++y) {
    std::vector<uint8_t> row(b.width);
    for (uint32_t x = 0; x < b.width; ++x) row[x] = (b.Row(y)[x / 8] >> (7 - x % 8)) & 1;
    page.rows.push_back(row);
  }
  return page;
}

// The engine's owner as the fax B3 connection is, reduced to the document
// side: the reader's and the writer's hooks on the engine.
class SffStation : public DocumentSide, public SffReaderHooks, public SffWriterHooks {
 public:
  SffStation() : reader(*this, nullptr, 2048), writer(*this, nullptr, 2048) {}
  // Runs while confirmations still exists, since ConfirmPacket writes to it and members are
  // destroyed only after this body.
  ~SffStation() override { reader.ReturnPackets(0x2001); }

  std::vector<uint8_t> toRead;  // the application's document
  std::vector<uint8_t> document;  // what the writer gave
  std::vector<uint16_t> confirmations;
  SffReader reader;
  SffWriter writer;

  // The reader's side.
  void PostPendingDecision() override {
    // Zero means the remote DIS has not come yet, so there is no event to post.
    if (pending_ != 0) PostEventByIndex(pending_);
  }
  void RefuseDocument() override { PostEventByIndex(4); }
  // The T30:: qualifier matters here and in the hooks of the same name below; without it the
  // override would call itself.
  void QueuePageData(StreamBlock* block) override { T30::QueuePageData(block); }
  void EndPageData() override { T30::EndPageData(); }
  uint32_t QueuedPagePackets() override { return QueuedPageData(); }
  void SetPageFormat(bool fine, uint16_t width) override {
    // Replaces only the fine bit, so the ECM, MR and T.6 choices made by the test survive each
    // page header.
    SetOptions(uint16_t((Options() & ~kOptionFine) | (fine ? kOptionFine : 0)));
    SetPageWidth(width);
  }
  bool FineInUse() override { return T30::FineInUse(); }
  bool DocumentEnded() override { return false; }
  void ConfirmPacket(Packet*, uint16_t info) override { confirmations.push_back(info); }
  // The writer's side.
  bool DeliverBlock(const uint8_t* bytes, uint32_t length) override {
    document.insert(document.end(), bytes, bytes + length);
    return true;
  }

 protected:
  void StartPageData() override {
    // All packets were queued earlier, so no new packet will set the reader going; it has to be
    // run here once the page is started.
    reader.StartPage();
    reader.Run();
  }
  // Gives 0 when the reader is not waiting for another page, 2 when the next page keeps the
  // resolution and width in use, and 1 when either differs. A fine page of 1728 after another such
  // page gives 2; a standard one gives 1.
  uint16_t OnEndTransmission() override {
    if (reader.GetState() != SffReader::kWaitNextPage) return 0;
    reader.Run();
    return reader.PageFine() == T30::FineInUse() && reader.PageWidth() == NegotiatedWidth() ? 2 : 1;
  }
  void StartReception() override { writer.StartReception(); }
  void PageData(const uint8_t* records, uint32_t length) override {
    writer.PageData(records, length, T30::FineInUse(), NegotiatedWidth());
  }
  void OnEnd(uint16_t reason) override {
    // The writer is closed before the base class handles the end, so whatever it still delivers is
    // already in document.
    writer.EndDocument();
    DocumentSide::OnEnd(reason);
  }
  // The decision waits for the document's first page header, which the
  // application sends now, in DATA_B3_REQ blocks of 2048.
  void OnRemoteDIS() override {
    // Set before the reader gets any data, because running it may call PostPendingDecision at
    // once.
    pending_ = 2;
    // A document of 5000 bytes goes out as 2048, 2048 and 904. An empty one, as in the receiving
    // test, adds no packet.
    for (size_t at = 0; at < toRead.size(); at += 2048) {
      DataPacket* p = MakePacket(nullptr, toRead.data() + at, std::min<size_t>(2048, toRead.size() - at));
      // Our own reference covers the hand-over; after the release, only references held elsewhere
      // keep the packet alive.
      p->AddRef();
      reader.AddPacket(p);
      p->Release();
    }
    reader.Run();
  }
  void PacketDone(StreamBlock* block) override {
    if (reader.IsPageData(block)) reader.Run();
  }

 private:
  uint16_t pending_ = 0;
};

class SffSessionTest : public testing_support::T30SessionTest {};

TEST_F(SffSessionTest, OurDocumentArrivesUnderTheHeaderLine) {
  for (bool fine : {true, false}) {
    SCOPED_TRACE(fine ? "fine" : "standard");
    std::vector<Page> pages;
    for (uint32_t p = 0; p < 2; ++p) pages.push_back(PageOfBitmap(testing_support::MakePage(1728, 90, 40 + p)));
    testing_support::SffBuilder b;
    b.Header(2);
    for (const Page& page : pages) {
      b.Page(fine ? 1 : 0, page.width);
      for (const auto& row : page.rows) b.Row(row);
    }
    b.End();

    // Both passes share this path, so the old file is removed first; otherwise a failed second
    // pass could be compared with the first pass's pages.
    const std::string rx = testing_support::ScratchDir() + "/sff-rx.tif";
    ::unlink(rx.c_str());
    testing_support::PeerOptions options;
    options.rxFile = rx;
    uint16_t reason = 0xFFFF;
    size_t confirmations = 0;
    {
      testing_support::SpandspPeer peer(options);
      SffStation us;
      // The fine option is left out because SetPageFormat sets it from the document.
      us.SetOptions(T30::kOptionNoEcm | T30::kOptionNoMR | T30::kOptionNoT6);
      us.SetLocalId("+49 30 1234567");
      us.reader.SetHeader(kTime, "+49 30 1234567", kText, std::strlen(kText));
      us.toRead = b.bytes;
      testing_support::LinePump pump;
      us.Begin(true);
      pump.Run(us, peer, 400000);
      reason = us.endReason;
      EXPECT_EQ(peer.Result(), T30_ERR_OK) << t30_completion_code_to_str(peer.Result());
      EXPECT_EQ(us.reader.GetState(), SffReader::kDocumentDone);
      EXPECT_EQ(us.reader.PageNumber(), 2);
      confirmations = us.confirmations.size();
    }
    EXPECT_EQ(reason, 0);
    // One confirmation per packet, rounded up: 5000 bytes need (5000 + 2047) / 2048 = 3.
    EXPECT_EQ(confirmations, (b.bytes.size() + 2047) / 2048);
    const std::vector<Bitmap> arrived = testing_support::ReadTiff(rx);
    ASSERT_EQ(arrived.size(), pages.size());
    for (uint16_t p = 0; p < pages.size(); ++p) {
      // The expected header rows come from rendering the same time, id and text again, then
      // encoding and decoding them as MH.
      std::unique_ptr<FaxHeaderLine> h(new (MORVANE_HERE) FaxHeaderLine());
      h->Render(1728, {kTime, "+49 30 1234567", kText, std::strlen(kText), uint16_t(p + 1), 2});
      StreamBlock* block = nullptr;
      const uint16_t lines = h->MhEncodeLines(FaxHeaderLine::kLines, !fine, 1728, nullptr, &block);
      ASSERT_NE(block, nullptr);
      block->AddRef();
      Page expected = testing_support::RowsOfPageData(std::vector<uint8_t>(block->Data(), block->Data() + block->Length()), 1728);
      block->Release();
      // The header replaces the page's first rows instead of pushing the page down, so the row
      // count stays 90.
      expected.rows.insert(expected.rows.end(), pages[p].rows.begin() + lines, pages[p].rows.end());
      EXPECT_EQ(PageDifference(PageOfBitmap(arrived[p]), expected), "") << "page " << p + 1;
    }
  }
}

TEST_F(SffSessionTest, TheirPagesBecomeAnSffDocument) {
  const std::string missing = testing_support::MissingProgram({"sfftobmp"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup installs it)";
  std::vector<Bitmap> pages;
  for (uint32_t p = 0; p < 2; ++p) pages.push_back(testing_support::MakePage(1728, 100, 60 + p));
  const std::string dir = testing_support::ScratchDir();
  const std::string tx = dir + "/sff-tx.tif";
  testing_support::WriteTiff(tx, pages, true);
  testing_support::PeerOptions options;
  options.calling = true;
  options.txFile = tx;
  std::vector<uint8_t> document;
  {
    testing_support::SpandspPeer peer(options);
    SffStation us;
    // No document is read in this direction to switch fine on, so it is set here.
    us.SetOptions(T30::kOptionFine | T30::kOptionNoEcm | T30::kOptionNoMR | T30::kOptionNoT6);
    testing_support::LinePump pump;
    us.Begin(false);
    pump.Run(us, peer, 400000);
    EXPECT_EQ(us.endReason, 0);
    EXPECT_EQ(peer.Result(), T30_ERR_OK) << t30_completion_code_to_str(peer.Result());
    EXPECT_EQ(us.writer.PageNumber(), 2);
    document = us.document;
  }
  testing_support::WriteFile(dir + "/rx.sff", document);
  ASSERT_TRUE(testing_support::Shell("cd '" + dir + "' && sfftobmp -q -r -p rx.sff -o page.pbm").has_value());
  for (size_t p = 0; p < pages.size(); ++p) {
    // Output pages count from one, so p = 0 reads page_001.pbm; the fixed zeros suit single-digit
    // page numbers.
    auto back = testing_support::ReadPbmWithComments(dir + "/page_00" + std::to_string(p + 1) + ".pbm");
    ASSERT_TRUE(back.has_value()) << "page " << p + 1;
    EXPECT_EQ(PageDifference(*back, PageOfBitmap(pages[p])), "") << "page " << p + 1;
  }
}

}  // namespace
}  // namespace morvane
