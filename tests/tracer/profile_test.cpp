// ctest-labels: tracer-gui tracer
// Filter profiles in the settings: the stored 484-digit form, hostile
// stored values (other lengths, non-hexadecimal digits, a count of 0xFFFF
// that must not reach past the 120 slots), saving renamed and deleted
// profiles, applying a profile to the capture store's mask, the five
// profiles of a first start, and the window place reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvisk/registry_config.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tracer/capitables.h"
#include "tracer/capturestore.h"
#include "tracer/filterprofile.h"
#include "tracer/windowpos.h"

namespace {

using tracer::DecodeProfileValue;
using tracer::EncodeProfileValue;
using tracer::FilterProfile;
using tracer::ProfileCodes;

// Checks how filter codes travel from a stored hexadecimal string through FilterProfile into the
// mask of a CaptureStore, and how window places are read from text. Value builds the stored
// strings for the profile tests; it takes the count apart from the codes, so a test can claim more
// codes than it supplies, and it drops codes past the last slot. The ProfileSettingsTest cases
// name their entries relative to the path /Tracer of config_, so whatever moves that path has to
// put it back.
std::string Value(uint16_t count, std::vector<uint16_t> codes) {
  ProfileCodes p;
  p.count = count;
  for (size_t i = 0; i < codes.size() && i < p.codes.size(); ++i) p.codes[i] = codes[i];
  return EncodeProfileValue(p);
}

// The 484 digits are 4 for the count and 4 for each of 120 slots. A 16-bit number is stored low
// octet first: count 2 becomes 0200, 0xF002 becomes 02F0 and 0x8186 becomes 8681. The 118 unused
// slots make up the 472 zeros.
TEST(ProfileValue, StoredFormIsLittleEndianUpperCaseHex) {
  std::string v = Value(2, {0xF002, 0x8186});
  ASSERT_EQ(v.size(), 484u);
  EXPECT_EQ(v.substr(0, 12), "020002F08681");
  EXPECT_EQ(v.substr(12), std::string(472, '0'));
  ProfileCodes back = DecodeProfileValue(v);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.codes[0], 0xF002);
  EXPECT_EQ(back.codes[1], 0x8186);
}

// A wrong length voids the whole value and gives count 0, even if the first 484 digits are good.
// With the right length the value is kept and mended in place: lower case is accepted, and a count
// above 120 becomes 120.
TEST(ProfileValue, HostileValues) {
  std::string good = Value(1, {0xF002});
  std::string lower = good;
  for (char& c : lower) c = char(std::tolower(c));
  std::string nonHex = good;
  // Digits 0 to 3 hold the count and stay untouched, so the profile still has one code, which now
  // reads 0x0000.
  nonHex.replace(4, 4, "G?xz");  // the first code's digits count as 0
  std::string full = Value(0xFFFF, std::vector<uint16_t>(120, 0x8002));
  struct Case {
    const char* what;
    std::string value;
    uint16_t count;
    uint16_t first;
  } cases[] = {
      {"empty", "", 0, 0},
      {"one digit short", good.substr(0, 483), 0, 0},
      {"one digit long", good + "0", 0, 0},
      {"twice as long", good + good, 0, 0},
      {"lower case", lower, 1, 0xF002},
      {"non-hex digits", nonHex, 1, 0x0000},
      {"count 0xFFFF is limited to the slots", full, 120, 0x8002},
      {"count 121", Value(121, {0xF003}), 120, 0xF003},
      {"count 120", Value(120, {0xF004}), 120, 0xF004},
  };
  for (const Case& c : cases) {
    ProfileCodes p = DecodeProfileValue(c.value);
    EXPECT_EQ(p.count, c.count) << c.what;
    EXPECT_EQ(p.codes[0], c.first) << c.what;
  }
}

// googletest builds a new fixture for each test, so config_ exists before SetUp opens the registry
// and until after TearDown has closed it. Reads and writes through it belong between those two
// calls.
class ProfileSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string scratch = morvane::testing_support::ScratchDir();
    std::filesystem::create_directories(scratch + "/state");
    // A fatal failure here keeps the test body from running without a registry.
    ASSERT_EQ(platform::RegistryInit(scratch + "/state", scratch + "/user"), platform::STATUS_SUCCESS);
    config_.SetPath("/Tracer");
  }
  void TearDown() override { platform::RegistryShutdown(); }

  orvisk::RegistryConfig config_{"velmora", "Velmora ISDN", wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE};
};

TEST_F(ProfileSettingsTest, HostileStoredCountIsLimitedAndApplyStaysInTheTable) {
  // 0xFFFF codes claimed, 120 held; Apply must not walk past them.
  config_.Write("Profiles/Big", wxString(Value(0xFFFF, std::vector<uint16_t>(120, 0x8002))));
  FilterProfile p("Big", &config_);
  EXPECT_EQ(p.Codes().count, 120);
  tracer::CaptureStore store;
  p.Apply(store);
  size_t set = 0;
  for (size_t i = 0; i < tracer::kMessageTableRows; ++i) set += store.MaskBit(i);
  // All 120 codes are the same 0x8002, so applying them again and again sets one row. A second bit
  // would mean that something other than the held codes was applied.
  EXPECT_EQ(set, 1u) << "only CONNECT_REQ of CAPI 2.0";
}

TEST_F(ProfileSettingsTest, ApplySetsExactlyTheRowsOfTheCodes) {
  FilterProfile p("Some", &config_);
  EXPECT_EQ(p.Codes().count, 0) << "a missing profile is empty";
  p.SetCodes({0xF002, 0x8186, 0x1234 /* no row */});
  tracer::CaptureStore store;
  // Starting from a full mask shows that Apply also clears the rows the profile does not name;
  // from an empty mask only the setting would be tested.
  for (size_t i = 0; i < tracer::kMessageTableRows; ++i) store.SetMaskBit(i);
  p.Apply(store);
  for (size_t i = 0; i < tracer::kMessageTableRows; ++i) {
    uint16_t code = tracer::MessageTable[i].key;
    EXPECT_EQ(store.MaskBit(i), code == 0xF002 || code == 0x8186) << std::hex << code;
  }
}

TEST_F(ProfileSettingsTest, RenameThenDeleteRemovesOnlyTheStoredName) {
  config_.Write("Profiles/A", wxString(Value(1, {0xF002})));
  config_.Write("Profiles/B", wxString(Value(1, {0xF003})));
  FilterProfile a("A", &config_);
  a.Rename("Renamed");
  a.MarkDeleted();
  // The entry is still stored under A while the object already bears the new name. Save has to
  // delete by the stored name, and the deletion outweighs the rename, so nothing may appear as
  // Renamed.
  a.Save();
  EXPECT_FALSE(config_.HasEntry("Profiles/A"));
  EXPECT_FALSE(config_.HasEntry("Profiles/Renamed"));
  EXPECT_TRUE(config_.HasEntry("Profiles/B"));

  FilterProfile b("B", &config_);
  b.Rename("B");  // the same name changes nothing
  EXPECT_EQ(b.Flags(), 0u);
  b.Rename("C");
  b.Save();
  EXPECT_FALSE(config_.HasEntry("Profiles/B"));
  // A new object reads the store again, so this shows that the code moved along with the name and
  // is not just remembered by b.
  EXPECT_EQ(FilterProfile("C", &config_).Codes().codes[0], 0xF003);
  EXPECT_EQ(config_.GetPath(), "\\Tracer");

  FilterProfile c("C", &config_);
  c.MarkDeleted();
  c.Save();
  EXPECT_FALSE(config_.HasGroup("Profiles")) << "the emptied group goes with its last profile";
  EXPECT_EQ(config_.GetPath(), "\\Tracer");
}

TEST_F(ProfileSettingsTest, FirstStartWritesTheFiveDefaults) {
  tracer::WriteDefaultProfiles(config_);
  struct Expected {
    const char* name;
    uint16_t count;
  } expected[] = {{"Verbindungsaufbau", 74},
                  {"Vollständige Daten", 109},
                  {"CAPI Informationen", 103},
                  {"PLCI Nachrichten", 61},
                  {"NCCI Nachrichten", 43}};
  // GetNumberOfEntries counts at the current path, hence the step down into the group and back up
  // before the relative names below are used.
  config_.SetPath("Profiles");
  EXPECT_EQ(config_.GetNumberOfEntries(), 5u);
  config_.SetPath("..");
  for (const Expected& e : expected) {
    wxString name = wxString::FromUTF8(e.name);
    wxString value = config_.Read("Profiles/" + name, wxString());
    EXPECT_EQ(value.length(), 484u) << e.name;
    FilterProfile p(name, &config_);
    EXPECT_EQ(p.Codes().count, e.count) << e.name;
    // Every code names a distinct row of the message table.
    std::set<uint16_t> distinct(p.Codes().codes.begin(), p.Codes().codes.begin() + p.Codes().count);
    // The set drops repeats, so a size equal to the count proves that no code is listed twice.
    EXPECT_EQ(distinct.size(), e.count) << e.name;
    for (uint16_t code : distinct) EXPECT_NE(tracer::LookupText(code, tracer::MessageTable), nullptr) << code;
  }
  EXPECT_EQ(config_.Read("Config/Profile", wxString()), wxString::FromUTF8("Vollständige Daten"));
  // Spot checks against the table's rows.
  auto has = [this](const char* profile, uint16_t code) {
    FilterProfile p(wxString::FromUTF8(profile), &config_);
    const auto& c = p.Codes();
    // The search ends at count, so the unused slots behind it cannot match. The reference c points
    // into p, which lives until the lambda returns.
    return std::find(c.codes.begin(), c.codes.begin() + c.count, code) != c.codes.begin() + c.count;
  };
  EXPECT_TRUE(has("NCCI Nachrichten", 0x8288));     // CONNECT_B3_T90_ACT_IND
  EXPECT_FALSE(has("NCCI Nachrichten", 0x8002));    // CONNECT_REQ 2.0
  EXPECT_TRUE(has("PLCI Nachrichten", 0x0308));     // DATA_RESP 1.1
  EXPECT_FALSE(has("PLCI Nachrichten", 0x8282));    // CONNECT_B3_IND 2.0
  EXPECT_FALSE(has("CAPI Informationen", 0xF003));  // a category other than the status
  EXPECT_TRUE(has("Verbindungsaufbau", 0xF006));
  EXPECT_FALSE(has("Verbindungsaufbau", 0xF004));
}

TEST(WindowPos, Table) {
  using tracer::ParseWindowPos;
  using tracer::WindowPos;
  // One bad field discards the whole text, and the result is this default, never a mix of read and
  // default values. Accepted text has exactly five integers without blanks or a trailing comma, a
  // width and height above 0, and a last field from 0 to 2. Negative positions such as -100 are
  // valid, but -40000 is out of range.
  const WindowPos fallback;
  struct Case {
    const char* text;
    WindowPos pos;
  } cases[] = {
      {"-1,-1,480,320,1", fallback},
      {"10,20,800,600,0", {10, 20, 800, 600, 0}},
      {"-100,-50,640,480,2", {-100, -50, 640, 480, 2}},
      {"", fallback},
      {"1,2", fallback},
      {"1,2,3,4", fallback},
      {"1,2,3,4,0,", fallback},
      {"1,2,3,4,0,9", fallback},
      {" 1,2,3,4,0", fallback},
      {"1,2,3,4,x", fallback},
      {"99999999999,1,640,480,0", fallback},
      {"1,1,2147483647,480,0", fallback},
      {"1,1,640,-480,0", fallback},
      {"1,1,0,480,0", fallback},
      {"-40000,1,640,480,0", fallback},
      {"1,1,640,480,3", fallback},
      {"1,1,640,480,-1", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWindowPos(c.text), c.pos) << '"' << c.text << '"';
  EXPECT_EQ(tracer::FormatWindowPos({-8, 7, 1024, 768, 1}), "-8,7,1024,768,1");
}

}  // namespace
