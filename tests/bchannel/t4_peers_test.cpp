// ctest-labels: t30 bchannel
// The page coders against libtiff and netpbm: pages of text (pbmtext,
// pnmpad), random dots and all-black lines at the three fax widths are
// coded by pbmtog3, sent through each of our encoders and read back by
// fax2tiff, which must find no bad line and the source's pixels; and pages
// coded by libtiff (tiffcp to G3 1D, G3 2D and G4) and by pbmtog3 are read
// by our decoder, again to the source's pixels. (fax2tiff cannot take a line
// of single alternating pixels: its run buffer overflows, for pbmtog3's data
// as well; the densest lines here alternate pairs.)
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morvane/bchannel/t4coder.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/t4_page.h"

namespace morvane {
namespace {

using testing_support::ChangesOf;
using testing_support::Coder;
using testing_support::CoderName;
using testing_support::Decode;
using testing_support::Decoded;
using testing_support::DriverHeapTest;
using testing_support::Encode;
using testing_support::Page;
using testing_support::ReadFile;
using testing_support::ReadPbm;
using testing_support::RowsOfRecords;
using testing_support::Shell;
using testing_support::ScratchDir;
using testing_support::TableOf;
using testing_support::WriteFile;
using testing_support::WritePbm;

constexpr uint16_t kWidths[] = {1728, 2048, 2432};
const char* const kKinds[] = {"text", "dots", "black"};

class T4PeersTest : public DriverHeapTest {
 protected:
  void SetUp() override {
    DriverHeapTest::SetUp();
    const std::string missing = testing_support::MissingProgram(
        {"pbmtext", "pnmpad", "pbmtog3", "pamtotiff", "tiffcp", "fax2tiff", "tiffinfo", "tifftopnm", "pamcut",
         "pamarith", "pamsumm"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (Debian packages netpbm and libtiff-tools)";
    ASSERT_TRUE(dir_.Ok());
  }

  // The source page of a kind and width as a PBM file; its name.
  std::string SourcePage(const std::string& kind, uint16_t width) {
    const std::string pbm = dir_ / (kind + std::to_string(width) + ".pbm");
    if (kind == "text") {
      const std::string text = dir_ / "text.pbm";
      EXPECT_TRUE(Shell("printf 'Morvane fax page 0123456789\\nThe quick brown fox jumps over the lazy dog\\n"
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz' | pbmtext > '" +
                      text + "'"));
      EXPECT_TRUE(Shell("pnmpad -white -width " + std::to_string(width) + " -height 64 '" + text + "' > '" + pbm + "'"));
    } else {
      const Page page = kind == "dots" ? testing_support::RandomDots(width, 60, 12, width)
                                       : testing_support::BlackLines(width, 36, 2);
      EXPECT_TRUE(WritePbm(pbm, page));
    }
    return pbm;
  }

  // Our coded page read by fax2tiff: no bad line, and the source's pixels
  // (fax2tiff counts the EOLs of RTC as white lines after the page).
  void ExpectFax2TiffReads(const std::vector<uint8_t>& coded, Coder coder, const std::string& sourcePbm,
                           const std::string& what) {
    const std::optional<Page> source = ReadPbm(sourcePbm);
    ASSERT_TRUE(source) << what;
    const std::string raw = dir_ / "coded.raw";
    const std::string tif = dir_ / "coded.tif";
    const std::string back = dir_ / "back.pbm";
    const std::string top = dir_ / "top.pbm";
    WriteFile(raw, coded);
    const std::string mode = coder == Coder::kMH ? "-1 -A" : coder == Coder::kMR ? "-2 -A" : "-4";
    ASSERT_TRUE(Shell("fax2tiff -M " + mode + " -X " + std::to_string(source->width) + " -o '" + tif + "' '" + raw +
                    "'"))
        << what;
    const auto info = Shell("tiffinfo -D '" + tif + "'");
    ASSERT_TRUE(info) << what;
    EXPECT_NE(info->find("Bad Fax Lines: 0"), std::string::npos) << what << "\n" << *info;
    EXPECT_NE(info->find("Consecutive Bad Fax Lines: 0"), std::string::npos) << what;
    EXPECT_NE(info->find("Fax Data: clean"), std::string::npos) << what;
    ASSERT_TRUE(Shell("tifftopnm '" + tif + "' > '" + back + "'")) << what;
    const std::string height = std::to_string(source->rows.size());
    ASSERT_TRUE(Shell("pamcut -top 0 -height " + height + " '" + back + "' > '" + top + "'")) << what;
    const auto max = Shell("pamarith -xor '" + sourcePbm + "' '" + top + "' | pamsumm -max -brief");
    ASSERT_TRUE(max) << what;
    EXPECT_EQ(std::stoi(*max), 0) << what << ": pixels differ from the source";
    // Rows past the page: at most the RTC's, and white.
    const std::optional<Page> all = ReadPbm(back);
    ASSERT_TRUE(all) << what;
    ASSERT_GE(all->rows.size(), source->rows.size()) << what;
    EXPECT_LE(all->rows.size(), source->rows.size() + 6) << what;
    for (size_t y = source->rows.size(); y < all->rows.size(); ++y) {
      EXPECT_EQ(ChangesOf(all->rows[y]).size(), 1u) << what << ": row " << y << " past the page is not white";
    }
  }

  ScratchDir dir_;
};

TEST_F(T4PeersTest, Fax2TiffReadsWhatEachEncoderSendsFromPbmtog3Data) {
  for (uint16_t width : kWidths) {
    for (const char* kind : kKinds) {
      const std::string pbm = SourcePage(kind, width);
      const std::string g3 = dir_ / "page.g3";
      ASSERT_TRUE(Shell("pbmtog3 -nofixedwidth '" + pbm + "' > '" + g3 + "'"));
      const std::vector<uint8_t> mh = ReadFile(g3);
      for (Coder coder : {Coder::kMH, Coder::kMR, Coder::kT6}) {
        const std::string what = std::string(CoderName(coder)) + " " + kind + " " + std::to_string(width);
        ExpectFax2TiffReads(Encode(coder, mh, width, coder == Coder::kT6 ? 0 : 9, 4), coder, pbm, what);
      }
    }
  }
}

// Fill for late data sits in front of EOLs, where fax2tiff takes it for
// fill too.
TEST_F(T4PeersTest, Fax2TiffReadsAPageWhoseDataCameLate) {
  const std::string pbm = SourcePage("dots", 1728);
  const std::string g3 = dir_ / "page.g3";
  ASSERT_TRUE(Shell("pbmtog3 -nofixedwidth '" + pbm + "' > '" + g3 + "'"));
  for (Coder coder : {Coder::kMH, Coder::kMR}) {
    testing_support::PageSource source(ReadFile(g3));
    source.piece = 33;
    for (int g = 0; g < 200; g += 3) source.gaps.push_back(g);
    RefPtr<EncodeHelper> encoder(testing_support::NewEncoder(coder, 0, 2, 1728, source));
    ExpectFax2TiffReads(testing_support::ReadAll(*encoder, 40), coder, pbm, CoderName(coder));
  }
}

// The data of the TIFF file's one strip.
std::vector<uint8_t> OnlyStrip(const std::vector<uint8_t>& tiff) {
  auto u16 = [&](size_t at) { return at + 2 <= tiff.size() ? uint32_t(tiff[at] | tiff[at + 1] << 8) : 0u; };
  auto u32 = [&](size_t at) { return at + 4 <= tiff.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
  if (tiff.size() < 8 || tiff[0] != 'I') return {};  // libtiff writes little-endian here
  const size_t ifd = u32(4);
  uint32_t offset = 0, count = 0, strips = 0;
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    const uint32_t tag = u16(entry), type = u16(entry + 2);
    const uint32_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
    if (tag == 273) offset = value, strips = u32(entry + 4);
    if (tag == 279) count = value;
  }
  if (strips != 1 || uint64_t(offset) + count > tiff.size()) return {};
  return std::vector<uint8_t>(tiff.begin() + offset, tiff.begin() + offset + count);
}

void ExpectRows(const Page& source, const Decoded& d, const std::string& what) {
  EXPECT_EQ(d.lines, source.rows.size()) << what;
  EXPECT_EQ(d.goodLines, source.rows.size()) << what;
  const Page rows = RowsOfRecords(d.records, source.width);
  ASSERT_EQ(rows.rows.size(), source.rows.size()) << what;
  for (size_t y = 0; y < rows.rows.size(); ++y) {
    ASSERT_EQ(ChangesOf(rows.rows[y]), ChangesOf(source.rows[y])) << what << ": row " << y;
  }
}

TEST_F(T4PeersTest, DecoderReadsLibtiffStripsAndPbmtog3Pages) {
  const std::pair<const char*, Coder> compressions[] = {
      {"g3:1d", Coder::kMH}, {"g3:2d", Coder::kMR}, {"g4", Coder::kT6}};
  for (uint16_t width : kWidths) {
    for (const char* kind : kKinds) {
      const std::string pbm = SourcePage(kind, width);
      const std::optional<Page> source = ReadPbm(pbm);
      ASSERT_TRUE(source);
      const std::string tif = dir_ / "page.tif";
      ASSERT_TRUE(Shell("pamtotiff -miniswhite '" + pbm + "' > '" + tif + "'"));
      for (const auto& [compression, coder] : compressions) {
        const std::string what = std::string(compression) + " " + kind + " " + std::to_string(width);
        const std::string out = dir_ / "strip.tif";
        ASSERT_TRUE(Shell(std::string("tiffcp -c ") + compression + " -r 100000 '" + tif + "' '" + out + "'")) << what;
        const std::vector<uint8_t> strip = OnlyStrip(ReadFile(out));
        ASSERT_FALSE(strip.empty()) << what;
        ExpectRows(*source, Decode(TableOf(coder), width, strip), what);
      }
      const std::string g3 = dir_ / "page.g3";
      ASSERT_TRUE(Shell("pbmtog3 -nofixedwidth '" + pbm + "' > '" + g3 + "'"));
      ExpectRows(*source, Decode(kT4CodeMH, width, ReadFile(g3), 1),
                 std::string("pbmtog3 ") + kind + " " + std::to_string(width));
    }
  }
}

}  // namespace
}  // namespace morvane
