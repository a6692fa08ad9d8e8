// ctest-labels: atmodem device
// The modem's command side as transcripts: bytes a program types in, bytes
// the port gets back; its settings, presets and profiles in a real registry
// database; and the heap its echo and responses come from.
#include "morvane/system/atcmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/orlune/xstring.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tests/support/runtime_env.h"
#include "tests/system/atcmd_env.h"

namespace morvane {
namespace {

using testing::PortStandIn;

constexpr char kServiceKey[] = "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane";
// Relative to the LocalMachine hive, which RegistryKey takes as a separate argument, while
// kServiceKey is the full path. Both must name the same service, or the helpers below look where
// the modem does not store.
constexpr char kParametersKey[] = "System\\CurrentControlSet\\Services\\Morvane\\Parameters";

class AtModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
    ASSERT_TRUE(serviceKey_.AssignAnsi(kServiceKey));
  }
  // Runs after the test body, whose local modems are already destroyed, so none of them outlives
  // the registry database.
  void TearDown() override { platform::RegistryShutdown(); }

  // A freshly opened port's modem.
  std::unique_ptr<PortStandIn> OpenModem(const char* name = "Modem1") {
    // Plain new rather than std::make_unique, which could not pass MORVANE_HERE to operator new.
    // The modem gets a pointer to the fixture's serviceKey_, which outlives a modem local to the
    // test body.
    std::unique_ptr<PortStandIn> modem(new (MORVANE_HERE) PortStandIn(name, &serviceKey_));
    modem->Open();
    // Drops whatever opening sent, so that the first Type returns only its own output.
    modem->Take();
    return modem;
  }

  // Reads one value of the Parameters key. A missing key, a missing value and any other failed
  // query all come back as an empty vector, which the tests take to mean "nothing stored".
  static std::vector<uint8_t> StoredValue(const std::string& name) {
    platform::RegistryKey key;
    std::vector<uint8_t> value(1024);
    if (platform::RegistryKey::Open(platform::Hive::LocalMachine, kParametersKey, &key) != platform::STATUS_SUCCESS)
      return {};
    platform::RegType type{};
    uint32_t needed = 0;
    if (key.QueryValue(name, &type, value.data(), static_cast<uint32_t>(value.size()), &needed) !=
        platform::STATUS_SUCCESS)
      return {};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector cannot do.
    EXPECT_EQ(type, platform::RegType::Binary);
    value.resize(needed);
    return value;
  }
  // Writes a value as it stands, without the modem's own checks. A failed ASSERT here leaves only
  // this helper, and the calling test goes on.
  static void StoreValue(const std::string& name, const std::vector<uint8_t>& value) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kParametersKey, &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetValue(name, platform::RegType::Binary, value.data(), static_cast<uint32_t>(value.size())),
              platform::STATUS_SUCCESS);
  }

  // Declared first and so destroyed last: serviceKey_ is gone before the runtime ends and checks
  // for leaks.
  ScopedDriverRuntime runtime_;
  std::string dir_;
  UnicodeString serviceKey_;
};

// Two upper-case digits per byte with no separator, so the bytes 31 32 33 give "313233".
std::string Hex(const XString& s) {
  std::string out;
  for (size_t i = 0; i < s.Length(); ++i) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", s.Data()[i]);
    out += pair;
  }
  return out;
}

// ---- transcripts -----------------------------------------------------------

struct Transcript {
  const char* what;
  std::vector<std::string> lines;  // typed one after the other
  // answers[i] is all the port receives while lines[i] is typed, starting with the echo if it is
  // on. The two lists must be equally long.
  std::vector<std::string> answers;
};

TEST_F(AtModemTest, TranscriptsOfCommandLines) {
  // Some rows need working out. 70000 - 65536 = 4464 is what S0 keeps. In "ATE0Q1!" the next AT
  // comes back without echo but with OK, so E0 took effect and Q1 did not. S14=4 replaces all
  // option bits at once: that line is still echoed but gets no result, E1 is typed unseen, and the
  // last AT is echoed again, still without a result. In "06889021" the pair 06 is dropped without
  // being compared with the three bytes that follow.
  const Transcript cases[] = {
      {"AT alone", {"AT\r"}, {"AT\r\r\nOK\r\n"}},
      {"lower and mixed case", {"at\r", "At\r", "aT\r"}, {"at\r\r\nOK\r\n", "At\r\r\nOK\r\n", "aT\r\r\nOK\r\n"}},
      {"stray bytes before A and between A and T are ignored, not echoed", {"xyA q\x01T\r"}, {"AT\r\r\nOK\r\n"}},
      {"E0 runs, Q1 in front of the bad token does not", {"ATE0Q1!\r", "AT\r"}, {"ATE0Q1!\r\r\nERROR\r\n", "\r\nOK\r\n"}},
      {"register value wraps at 16 bits", {"ATS0=70000\r", "ATS0?\r"}, {"ATS0=70000\r\r\nOK\r\n", "ATS0?\r\r\n 4464\r\n\r\nOK\r\n"}},
      {"register query", {"ATS7?\r"}, {"ATS7?\r\r\n 50\r\n\r\nOK\r\n"}},
      {"spaces inside numbers", {"ATS 7 ?\r"}, {"ATS 7 ?\r\r\n 50\r\n\r\nOK\r\n"}},
      {"nothing may follow a dial string", {"ATD123E0\r"}, {"ATD123E0\r\r\nERROR\r\n"}},
      {"dial without an application: NO DIALTONE, no final result", {"ATE0D123\r"}, {"ATE0D123\r\r\nNO DIALTONE\r\n"}},
      {"register out of range", {"ATS54?\r", "ATS54=1\r"}, {"ATS54?\r\r\nERROR\r\n", "ATS54=1\r\r\nERROR\r\n"}},
      {"identification", {"ATI0\r", "ATI1\r", "ATI2\r"},
       {"ATI0\r\r\nVelmora CAPI Port Driver\r\n\r\nOK\r\n", "ATI1\r\r\n255\r\nOK\r\n", "ATI2\r\r\nERROR\r\n"}},
      {"A/ repeats the last line", {"ATI0\r", "A/"},
       {"ATI0\r\r\nVelmora CAPI Port Driver\r\n\r\nOK\r\n", "A/\r\nVelmora CAPI Port Driver\r\n\r\nOK\r\n"}},
      {"quiet, numeric, no echo", {"ATS14=4\r", "ATE1\r", "AT\r"}, {"ATS14=4\r", "", "AT\r"}},
      {"numeric results", {"ATV0\r", "ATI9\r"}, {"ATV0\r\r\n 0\r\n", "ATI9\r\r\n 4\r\n"}},
      {"stored string in hex, its first pair is the struct length", {"AT&S1=06889021\r", "AT&S1?\r"},
       {"AT&S1=06889021\r\r\nOK\r\n", "AT&S1?\r\r\n 889021\r\n\r\nOK\r\n"}},
      {"odd number of hex digits", {"AT&S1=068\r"}, {"AT&S1=068\r\r\nERROR\r\n"}},
      {"stored string number out of range", {"AT&S14?\r"}, {"AT&S14?\r\r\nERROR\r\n"}},
      {"unterminated quote", {"AT+FCIG=\"abc\r", "ATE0\"x\r"}, {"AT+FCIG=\"abc\r\r\nERROR\r\n", "ATE0\"x\r\r\nERROR\r\n"}},
      {"fax and voice lists are refused", {"AT+FCLASS=?\r", "AT#CLS=8\r"},
       {"AT+FCLASS=?\r\r\nERROR\r\n", "AT#CLS=8\r\r\nERROR\r\n"}},
      {"&A needs a board with the capability", {"AT&A0?\r"}, {"AT&A0?\r\r\nERROR\r\n"}},
      {"backspace removes the last character", {"ATI2\b0\r"}, {"ATI2\b0\r\r\nVelmora CAPI Port Driver\r\n\r\nOK\r\n"}},
      {"idle modem: A and O fail, H is fine", {"ATA\r", "ATO\r", "ATH\r"},
       {"ATA\r\r\nERROR\r\n", "ATO\r\r\nERROR\r\n", "ATH\r\r\nOK\r\n"}},
      {"invalid B, &E, &V, &W, Z arguments", {"ATB7\r", "AT&E10\r", "AT&V2\r", "AT&W4\r", "ATZ4\r"},
       {"ATB7\r\r\nERROR\r\n", "AT&E10\r\r\nERROR\r\n", "AT&V2\r\r\nERROR\r\n", "AT&W4\r\r\nERROR\r\n",
        "ATZ4\r\r\nERROR\r\n"}},
      {"commands of no effect", {"ATC1L2M0N1PTW0X1Y0&C1&D2&K3&Q0&Z\r"}, {"ATC1L2M0N1PTW0X1Y0&C1&D2&K3&Q0&Z\r\r\nOK\r\n"}},
  };
  for (const Transcript& c : cases) {
    SCOPED_TRACE(c.what);
    // A new modem for each row, so that E0, V0 or S14 in one row does not carry over to the next;
    // the lines within a row share theirs.
    auto modem = OpenModem();
    ASSERT_EQ(c.lines.size(), c.answers.size());
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(modem->Type(c.lines[i]), c.answers[i]) << "line " << i;
    // Each block of echo or response handed to the port must have been given back by the end of
    // the row.
    EXPECT_EQ(modem->PortBlocksHeld(), 0);
  }
}

TEST_F(AtModemTest, DialStringKeepsOnlyItsDigits) {
  auto modem = OpenModem();
  // The T, the spaces, the comma and the dash are dropped, leaving 0123. Had the refused line
  // after it replaced the number, its length would be 3 and not 4.
  modem->Type("ATDT 0, 1-23\r");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(modem->DialNumber().Data()), modem->DialNumber().Length()), "0123");
  modem->Type("ATD123E0\r");  // refused whole: the number stays
  EXPECT_EQ(modem->DialNumber().Length(), 4u);
  EXPECT_EQ(modem->Type("ATDL\r"), "ATDL\r\r\nNO DIALTONE\r\n");
}

TEST_F(AtModemTest, ResultCharactersFollowS3AndS4) {
  auto modem = OpenModem();
  // 90 is 'Z'. The echo is complete because E0 acts only when the line runs, and the result
  // already uses the new S4.
  EXPECT_EQ(modem->Type("ATE0S4=90\r"), "ATE0S4=90\r\rZOK\rZ");
  // 35 is '#'. This line still ends with the old carriage return, since S3 changes only as the
  // line runs.
  EXPECT_EQ(modem->Type("ATS3=35\r"), "#ZOK#Z");  // # now ends a line and a result
  EXPECT_EQ(modem->Type("AT#"), "#ZOK#Z");
}

TEST_F(AtModemTest, DataMaskClearsTheTopBitOfEveryByteSent) {
  auto modem = OpenModem();
  // The mask has one bit per data bit: 7 gives 0x7F, 5 gives 0x1F and 8 gives 0xFF. The echo shows
  // it at work: 0xC9 & 0x7F = 0x49 and 0xE5 & 0x7F = 0x65.
  modem->SetWordLength(7);
  EXPECT_EQ(modem->DataMask(), 0x7F);
  const std::string out = modem->Type("AT\xC9\xE5\r");
  EXPECT_EQ(out, "AT\x49\x65\r\r\nERROR\r\n");  // no command is made of those bytes
  modem->SetWordLength(5);
  EXPECT_EQ(modem->DataMask(), 0x1F);
  modem->SetWordLength(8);
  EXPECT_EQ(modem->DataMask(), 0xFF);
}

TEST_F(AtModemTest, OverlongLineAnswersErrorAndRunsNothing) {
  auto modem = OpenModem();
  // E0 and then 127 more characters fit; one more drops and refuses the line.
  std::string fits = "ATE0" + std::string(ATCmdHandler::kLineMax - 2, ' ') + "\r";
  // The AT is not counted: E0 and kLineMax - 2 spaces make exactly kLineMax characters, and this
  // line has one more.
  std::string over = "ATE0" + std::string(ATCmdHandler::kLineMax - 1, ' ') + "\r";
  modem->Type(over);
  // Echo still on proves that the E0 at the front did not run, although it arrived well before the
  // overflow.
  EXPECT_EQ(modem->Settings().s[kRegOptions] & kOptionEcho, kOptionEcho);
  // A refused line is not kept for repeating either.
  EXPECT_EQ(modem->Type("A/"), "A/\r\nERROR\r\n");
  // Echo is still on while this line is typed, so cutting off its length leaves the result alone.
  EXPECT_EQ(modem->Type(fits).substr(fits.size()), "\r\nOK\r\n");
  EXPECT_EQ(modem->Settings().s[kRegOptions] & kOptionEcho, 0);
}

TEST_F(AtModemTest, StoredStringsLongerThanAListingLineAreRefused) {
  auto modem = OpenModem();
  // Each byte takes two hex digits after the length pair; 25 and 26 are 37 and 38 in hex.
  const std::string fits = "AT&S3=25" + std::string(2 * kModemStringMax, 'A') + "\r";
  const std::string over = "AT&S3=26" + std::string(2 * (kModemStringMax + 1), 'B') + "\r";
  EXPECT_EQ(modem->Type(fits).substr(fits.size()), "\r\nOK\r\n");
  EXPECT_EQ(modem->Type(over).substr(over.size()), "\r\nERROR\r\n");
  // The refused line left the earlier string in place.
  EXPECT_EQ(modem->Settings().strings[3].Length(), kModemStringMax);
  // The longest string still lists within one response.
  const std::string listing = modem->Type("AT&S3?\r");
  EXPECT_NE(listing.find(std::string(2 * kModemStringMax, 'A')), std::string::npos);
}

TEST_F(AtModemTest, PrintConversionsAndTheEightyByteLimit) {
  auto modem = OpenModem();
  const uint8_t capiStruct[] = {3, 'a', 0x0F, 0xC1};
  // %3 keeps the last three decimal digits of 12345, %B the low byte of 0x1AB and %W the low 16
  // bits of 0x12345. %H reads its length from the first byte, so 3 gives 610FC1. The unknown %q
  // prints its letter and takes no argument, so the ten arguments match the ten conversions before
  // it.
  modem->Print("%3|%1|%d|%d|%c|%s|%H|%B|%W|%D|%%|%q", 12345u, 7u, 0u, 65535u, unsigned{'x'}, "str", capiStruct,
               0x1ABu, 0x12345u, 0xDEADBEEFu);
  EXPECT_EQ(modem->Take(), "345|7|0|65535|x|str|610FC1|AB|2345|DEADBEEF|%|q");
  const uint8_t text[] = {2, 'h', 'i'};
  modem->Print("%S", text);
  EXPECT_EQ(modem->Take(), "hi");
  modem->Print("%s", std::string(200, 'x').c_str());
  EXPECT_EQ(modem->Take(), std::string(ATCmdHandler::kResponseMax, 'x'));
}

TEST_F(AtModemTest, SettingsListing) {
  auto modem = OpenModem();
  const std::string out = modem->Type("AT&V0\r");
  // &L1023 is the acceptance mask with all ten MSN bits set.
  EXPECT_NE(out.find("\r\nB0 E1 Q0 V1 &E0 &L1023\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nS00=00000  S01=00000  S02=00043  S03=00013  S04=00010  S05=00008  \r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("S53=00000  \r\n&S0=\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("&S13=\r\n\r\nOK\r\n"), std::string::npos) << out;
}

TEST_F(AtModemTest, MsnListingOfAModemWithoutLine) {
  auto modem = OpenModem();
  std::string expected = "AT&V1\r\r\n";
  for (int i = 0; i < 10; ++i) expected += " MSN " + std::to_string(i) + " = \r\n";
  EXPECT_EQ(modem->Type("AT&V1\r"), expected + "\r\nOK\r\n");
}

// ---- registers and presets ----------------------------------------------------

TEST_F(AtModemTest, RegistersThatWouldBreakTheModemAreBounded) {
  struct Case {
    const char* line;
    bool ok;
  };
  // S21 takes 1 to 7 and S23 takes 8 to 2048, with both ends tried from either side. S53 has no
  // such bound and accepts the full 16 bits.
  const Case cases[] = {
      {"ATS21=0\r", false},  {"ATS21=1\r", true},     {"ATS21=7\r", true},     {"ATS21=8\r", false},
      {"ATS23=7\r", false},  {"ATS23=8\r", true},     {"ATS23=2048\r", true},  {"ATS23=2049\r", false},
      {"ATS23=65535\r", false}, {"ATS34=9\r", false}, {"ATS34=0\r", false},    {"ATS53=65535\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto modem = OpenModem();
    const std::string out = modem->Type(c.line);
    EXPECT_EQ(out.substr(std::string(c.line).size()), c.ok ? "\r\nOK\r\n" : "\r\nERROR\r\n");
    // A refused value must leave the register as it was, here at its factory value because each
    // case opens its own modem.
    if (!c.ok) {
      EXPECT_EQ(modem->Settings().s[kRegWindow], 2);
      EXPECT_EQ(modem->Settings().s[kRegBlockSize], 2048);
      EXPECT_EQ(modem->Settings().s[kRegController], 1);
    }
  }
}

TEST_F(AtModemTest, PresetsCopyTheirRowAndFactoryEmptiesTheStrings) {
  auto modem = OpenModem();
  EXPECT_EQ(modem->Type("ATE0B3\r"), "ATE0B3\r\r\nOK\r\n");
  EXPECT_EQ(modem->Settings().preset, 3);
  EXPECT_EQ(modem->Settings().s[21], 7);
  EXPECT_EQ(modem->Settings().s[23], 128);
  EXPECT_EQ(modem->Settings().s[38], 1);
  modem->Type("ATB1\r");
  EXPECT_EQ(Hex(modem->Settings().strings[1]), "8890214D00BB");
  EXPECT_EQ(modem->Settings().s[39], 38400);
  modem->Type("ATB5\r");
  EXPECT_EQ(modem->Settings().s[43], 50);
  EXPECT_EQ(modem->Settings().s[44], 1);
  EXPECT_EQ(modem->Settings().s[47], 1);
  // B5 empties the string that B1 had set, so nothing of the earlier preset lingers there.
  EXPECT_EQ(modem->Settings().strings[1].Length(), 0u);
  modem->Type("ATB1\r");
  modem->Type("AT&F\r");
  EXPECT_EQ(modem->Settings().strings[1].Length(), 0u);
  EXPECT_EQ(modem->Settings().preset, 0);
  EXPECT_EQ(modem->Settings().s[kRegOptions], 10);  // &F also brings echo back
}

TEST_F(AtModemTest, MsnAcceptanceMaskAndOwnMsn) {
  auto modem = OpenModem();
  modem->Type("AT&L047&E5\r");
  // Each digit after &L sets the bit of that number: 0, 4 and 7 give 1 + 16 + 128 = 145.
  EXPECT_EQ(modem->Settings().s[kRegMsnMask], (1 << 0) | (1 << 4) | (1 << 7));
  // Kept as the character '5', not as the number 5.
  EXPECT_EQ(modem->Settings().s[kRegOwnMsn], '5');
  modem->Type("AT&L*\r");
  EXPECT_EQ(modem->Settings().s[kRegMsnMask], 1023);
}

// ---- profiles ---------------------------------------------------------------

TEST_F(AtModemTest, SavedProfileComesBackWithZ) {
  auto modem = OpenModem();
  modem->Type("ATB6S0=3S53=777&E4&L1\r");
  modem->Type("AT&S5=03313233\r");
  EXPECT_EQ(modem->Type("AT&W2\r"), "AT&W2\r\r\nOK\r\n");
  // The backslash is part of the value's name; there is no Modem1 subkey under Parameters.
  const std::vector<uint8_t> stored = StoredValue("Modem1\\Profile2");
  // After the fixed part come 14 length bytes, one for each string, then 6 bytes of &S1 and 3 of
  // &S5.
  ASSERT_EQ(stored.size(), kModemProfileFixed + 14 + 6 + 3);
  EXPECT_EQ(stored[0], 6);                         // preset number
  EXPECT_EQ(stored[2 + 2 * 0], 3);                 // S0
  // Registers start at offset 2, low byte first: 777 is 0x0309, so 9 lies at offset 108 and 3 at
  // 109.
  EXPECT_EQ(stored[2 + 2 * 53] | stored[3 + 2 * 53] << 8, 777);
  // &S0 is empty and takes only its length byte, which puts the length of &S1 one byte further on.
  EXPECT_EQ(stored[kModemProfileFixed + 1], 6);    // &S1 length: the V.110 LLC
  // Clears the settings first, so that what ATZ2 brings back can only come from the stored
  // profile.
  modem->Type("AT&F\r");
  EXPECT_EQ(modem->Settings().s[0], 0);
  EXPECT_EQ(modem->Type("ATZ2\r"), "ATZ2\r\r\nOK\r\n");
  EXPECT_EQ(modem->Settings().preset, 6);
  EXPECT_EQ(modem->Settings().s[0], 3);
  EXPECT_EQ(modem->Settings().s[53], 777);
  EXPECT_EQ(modem->Settings().s[kRegOwnMsn], '4');
  EXPECT_EQ(modem->Settings().s[kRegMsnMask], 2);
  EXPECT_EQ(Hex(modem->Settings().strings[5]), "313233");
  EXPECT_EQ(Hex(modem->Settings().strings[1]), "88902148" "00BB");
  // Z1 with nothing stored: factory settings.
  modem->Type("ATZ1\r");
  EXPECT_EQ(modem->Settings().preset, 0);
  EXPECT_EQ(modem->Settings().s[0], 0);
  EXPECT_EQ(modem->Settings().strings[5].Length(), 0u);
}

TEST_F(AtModemTest, OpeningThePortLoadsProfileZero) {
  {
    // This modem closes at the end of the block, so the second one can know S0 and V0 only from
    // the registry.
    auto modem = OpenModem();
    modem->Type("ATS0=2V0&W0\r");
  }
  auto modem = OpenModem();
  EXPECT_EQ(modem->Settings().s[0], 2);
  EXPECT_EQ(modem->Type("AT\r"), "AT\r\r\n 0\r\n");
}

TEST_F(AtModemTest, ProfileThatWouldNotFitIsRefused) {
  auto modem = OpenModem();
  const std::string full = "=25" + std::string(2 * kModemStringMax, 'C') + "\r";
  for (int i = 0; i < kModemStringCount; ++i) modem->Type("AT&S" + std::to_string(i) + full);
  EXPECT_EQ(modem->Type("AT&W1\r"), "AT&W1\r\r\nERROR\r\n");
  // The refusal stores nothing at all, not a shortened profile.
  EXPECT_TRUE(StoredValue("Modem1\\Profile1").empty());
  // Fewer strings fit again.
  for (int i = 0; i < 4; ++i) modem->Type("AT&S" + std::to_string(i) + "=0100\r");
  EXPECT_EQ(modem->Type("AT&W1\r"), "AT&W1\r\r\nOK\r\n");
  EXPECT_FALSE(StoredValue("Modem1\\Profile1").empty());
}

TEST_F(AtModemTest, LongConfiguredNameIsCutForTheProfileName) {
  const std::string name(70, 'N');
  auto modem = OpenModem(name.c_str());
  modem->Type("AT&W3\r");
  EXPECT_FALSE(StoredValue(std::string(ATCmdHandler::kConfiguredNameMax, 'N') + "\\Profile3").empty());
}

// The smallest profile that loads: the fixed part and a zero length byte for each string. Preset 4
// and S0 = 9 differ from the factory's zeros, which makes a profile that was wrongly taken
// visible.
std::vector<uint8_t> ValidProfile() {
  std::vector<uint8_t> value(kModemProfileFixed + kModemStringCount, 0);
  value[0] = 4;
  value[2 + 2 * 0] = 9;                        // S0
  value[2 + 2 * kRegWindow] = 2;
  value[2 + 2 * kRegBlockSize] = 0x00;
  value[3 + 2 * kRegBlockSize] = 0x08;          // 2048
  value[2 + 2 * kRegOptions] = 10;
  return value;
}

TEST_F(AtModemTest, DamagedStoredProfilesLeaveTheFactorySettings) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"shorter than the registers", std::vector<uint8_t>(50, 1)});
  auto v = ValidProfile();
  v.resize(kModemProfileFixed + 5);
  cases.push_back({"strings cut off", v});
  v = ValidProfile();
  // Claims 200 bytes where only the other strings' 13 length bytes follow.
  v[kModemProfileFixed] = 200;
  cases.push_back({"string runs past the value", v});
  v = ValidProfile();
  v[kModemProfileFixed] = kModemStringMax + 1;
  // Supplies the bytes the length claims, so that the value adds up and only the limit on a string
  // can refuse it.
  v.insert(v.begin() + kModemProfileFixed + 1, kModemStringMax + 1, 0x41);
  cases.push_back({"string longer than a listing line", v});
  v = ValidProfile();
  v.push_back(0);
  cases.push_back({"bytes left over", v});
  v = ValidProfile();
  v[2 + 2 * kRegBlockSize] = 0xFF;
  v[3 + 2 * kRegBlockSize] = 0xFF;
  cases.push_back({"block size the heap cannot hold", v});
  v = ValidProfile();
  v[2 + 2 * kRegWindow] = 0;
  cases.push_back({"window of no blocks", v});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty vector goes into the registry as a single zero byte.
    StoreValue("Modem1\\Profile0", c.value.empty() ? std::vector<uint8_t>{0} : c.value);
    auto modem = OpenModem();
    EXPECT_EQ(modem->Settings().s[0], 0);
    EXPECT_EQ(modem->Settings().s[kRegBlockSize], 2048);
    EXPECT_EQ(modem->Settings().preset, 0);
    EXPECT_EQ(modem->Type("AT\r"), "AT\r\r\nOK\r\n");
  }
  // The undamaged profile does load, so the refusals above come from the damage and not from the
  // way the test builds its values.
  StoreValue("Modem1\\Profile0", ValidProfile());
  auto modem = OpenModem();
  EXPECT_EQ(modem->Settings().s[0], 9);
  EXPECT_EQ(modem->Settings().preset, 4);
}

// ---- the heap of echo and responses ---------------------------------------------

TEST_F(AtModemTest, BlocksThePortNeverTakesAreDroppedNotFatal) {
  auto modem = OpenModem();
  modem->SetKeepBlocks(true);
  const std::string line = "AT" + std::string(100, 'x') + "\r";
  size_t typed = 0;
  // Each line is 103 bytes, so 20600 bytes are typed while the port returns no block.
  for (int i = 0; i < 200; ++i) {
    modem->Type(line);
    typed += line.size();
  }
  // The heap filled up: fewer blocks reached the port than bytes were echoed.
  EXPECT_LT(modem->BlocksKept(), typed);
  EXPECT_GT(modem->BlocksKept(), 100u);
  EXPECT_EQ(static_cast<size_t>(modem->PortBlocksHeld()), modem->BlocksKept());
  // Once the blocks are back the same modem must echo and answer in full again.
  modem->GiveBackBlocks();
  modem->SetKeepBlocks(false);
  EXPECT_EQ(modem->PortBlocksHeld(), 0);
  EXPECT_EQ(modem->Type("AT\r"), "AT\r\r\nOK\r\n");
}

TEST_F(AtModemTest, BlocksStillAtThePortAreFreedWithTheModem) {
  auto modem = OpenModem();
  modem->SetKeepBlocks(true);
  modem->Type("ATI0\r");
  EXPECT_GT(modem->PortBlocksHeld(), 0);
  // GiveBackBlocks is not called, so the modem's destruction has to free what the port still
  // holds.
  modem.reset();  // the runtime's leak check at its end sees nothing left
}

}  // namespace
}  // namespace morvane
