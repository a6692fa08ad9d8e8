// ctest-labels: runtime mainroad
// The configuration reader: the typed accessors of INIHandler on texts of
// every shape, and RegistryIniHandler over a real registry database.
#include "morvane/orlune/inifile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/irql.h"
#include "platform/pnp.h"
#include "platform/wdm.h"
#include "platform/registry.h"
#include "tests/platform/platform_test_util.h"
#include "tests/support/host_process.h"

namespace morvane {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegType;

// Answers every name with one text. Short texts are placed in the value
// buffer itself, as a registry reader would, so that the hexadecimal
// conversion runs in place; long ones stay outside it.
class TextIniHandler : public INIHandler {
 public:
  // The text is an optional so that a missing value (nullopt) and a present but empty one ("")
  // stay distinct: GetInt below must give 4711 for the first and 0 for the second.
  explicit TextIniHandler(std::optional<std::string> text) : text_(std::move(text)) {}
  const char* ReadString(const char*) override {
    if (!text_) return nullptr;
    // The comparison is strict because the copy takes size() + 1 bytes, the terminating zero
    // included; a text of exactly kBufferSize characters would write one byte past the end.
    if (text_->size() < kBufferSize) {
      std::memcpy(buffer_, text_->c_str(), text_->size() + 1);
      return reinterpret_cast<const char*>(buffer_);
    }
    // This pointer is into text_, so it holds only as long as the handler lives and text_ is left
    // unchanged.
    return text_->c_str();
  }

 private:
  std::optional<std::string> text_;
};

// One text and the number GetInt must make of it when its default is 4711. No text here yields
// 4711 by itself, so that result can only come from the default.
struct IntCase {
  std::optional<std::string> text;
  uint32_t expected;
};

TEST(INIHandlerTest, GetIntReadsLeadingDecimalDigits) {
  // Reading stops at the first character that is not a digit: "12ab" gives 12, and a text that
  // starts with such a character gives 0, not the default. 4294967296 is one above the 32-bit
  // maximum and would wrap to 0 if the value were not held at the top. The last literal is split
  // because "\xff2" would be read as a single escape; its 0xFF byte has to end the number after
  // the 1.
  const IntCase cases[] = {
      {"12ab", 12},
      {std::nullopt, 4711},  // missing: the default
      {"", 0},
      {"007", 7},
      {"-5", 0},  // no sign
      {" 12", 0},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu},  // too large stays at the top
      {std::string(600, '9'), 0xFFFFFFFFu},
      {"1\xff" "2", 1},
  };
  for (const IntCase& c : cases) {
    // A fresh handler for each case keeps buffer contents of one text from reaching the next.
    TextIniHandler ini(c.text);
    EXPECT_EQ(ini.GetInt("x", 4711), c.expected) << (c.text ? *c.text : "(missing)");
  }
}

// An empty vector and nullopt demand different results: the first a non-null pointer with length
// 0, the second a null pointer.
struct BinaryCase {
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> expected;  // nullopt: null
};

TEST(INIHandlerTest, ReadBinaryTakesHexadecimalPairs) {
  // The expected bytes count upwards and wrap at 256, and the text below spells the same sequence
  // in digits. For i = 300 the high digit is (300 >> 4) & 15 = 2 and the low one 300 & 15 = 12,
  // giving "2c", which is 0x2C = 300 - 256. The text holds 700 such pairs, and only the first
  // kBufferSize of them may come back.
  std::vector<uint8_t> longResult(INIHandler::kBufferSize);
  for (size_t i = 0; i < longResult.size(); ++i) longResult[i] = uint8_t(i);
  std::string longText;
  for (size_t i = 0; i < 700; ++i) {
    static const char digits[] = "0123456789abcdef";
    longText += digits[(i >> 4) & 15];
    longText += digits[i & 15];
  }
  // Digits are taken two at a time, high half first. "123" gives 0x12 and leaves the 3 without a
  // partner; in "zZ9g" the first pair is 0 and 0, the second 9 and 0, hence 0x90. The 1022 digits
  // of the last case make 511 full bytes.
  const BinaryCase cases[] = {
      {"0aFf", std::vector<uint8_t>{0x0A, 0xFF}},
      {"123", std::vector<uint8_t>{0x12}},  // a lone last digit is dropped
      {"1", std::vector<uint8_t>{}},
      {"", std::vector<uint8_t>{}},
      {"zZ9g", std::vector<uint8_t>{0x00, 0x90}},  // other characters count as 0
      {std::nullopt, std::nullopt},
      {longText, longResult},  // at most the buffer, however long the text
      {std::string(1022, 'f'), std::vector<uint8_t>(511, 0xFF)},
  };
  for (const BinaryCase& c : cases) {
    // Only the first 16 characters go into the trace, since the longest text has 1400.
    SCOPED_TRACE(c.text ? c.text->substr(0, 16) : "(missing)");
    TextIniHandler ini(c.text);
    const uint8_t* bytes = ini.ReadBinary("x");
    // BinaryLength speaks of the latest ReadBinary, so it is asked after the call; a missing value
    // must leave it at 0.
    if (!c.expected) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(ini.BinaryLength(), 0u);
      continue;
    }
    // The null check has to be fatal, because the next line builds a vector from the pointer.
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + ini.BinaryLength()), *c.expected);
  }
}

TEST(INIHandlerTest, DefaultsStandInForMissingValues) {
  TextIniHandler missing(std::nullopt);
  const uint8_t fallback[] = {1, 2};
  EXPECT_STREQ(missing.GetString("x", "default"), "default");
  // Pointers are compared here: the caller's own array comes back, not a copy of it.
  EXPECT_EQ(missing.GetBinary("x", fallback), fallback);

  TextIniHandler present("0102");
  EXPECT_STREQ(present.GetString("x", "default"), "0102");
  const uint8_t* bytes = present.GetBinary("x", fallback);
  // "0102" converts to the same two bytes that fallback holds, so the contents alone could not
  // tell a converted value from the default. Only the differing address does.
  ASSERT_NE(bytes, fallback);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
}

TEST(INIHandlerTest, BaseReaderHasNoValuesAndSaysSo) {
  platform::testing::LogCapture log;
  INIHandler ini;
  EXPECT_EQ(ini.ReadString("x"), nullptr);
  EXPECT_EQ(ini.ReadBinary("x"), nullptr);
  EXPECT_EQ(ini.GetInt("x", 3), 3u);
  // Each of the three calls ends in the base ReadString once: the first directly, ReadBinary and
  // GetInt on their way to a text. An accessor that asked twice, or not at all, would change the
  // count.
  EXPECT_EQ(log.CountContaining("MORVANE INIHandler::ReadString"), 3u);
}

// ---------------------------------------------------------------------------
// RegistryIniHandler


class RegistryIniTest : public testing::Test {
 protected:
  // Each test starts on a registry of its own in a scratch directory. A failed assertion here is
  // fatal, so the test body does not run without a registry.
  void SetUp() override {
    dir_ = testing_support::ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
  }
  // Handlers and keys that are locals of a test body are already destroyed when this runs, so none
  // of them outlives the registry.
  void TearDown() override { platform::RegistryShutdown(); }

  // Looks past the handler at the registry itself. The path is relative to the machine hive,
  // without the "\\REGISTRY\\MACHINE" prefix that the handler's names carry.
  static bool Exists(const char* path) {
    RegistryKey key;
    return RegistryKey::Open(Hive::LocalMachine, path, &key) == platform::STATUS_SUCCESS;
  }
  // Also serves to open a key that is already there, as the tests do to read back what a handler
  // wrote. The check is an EXPECT because gtest's fatal assertions cannot be used in a function
  // that returns a value.
  static RegistryKey MustCreate(const char* path) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, path, &key), platform::STATUS_SUCCESS);
    return key;
  }

  std::string dir_;
};

TEST_F(RegistryIniTest, EveryWayOfOpeningCreatesAMissingKey) {
  RegistryIniHandler byName = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\New", KEY_ALL_ACCESS);
  EXPECT_TRUE(byName.IsOpen());
  EXPECT_TRUE(Exists("Software\\New"));

  // Read access is enough for the missing key to be made.
  RegistryIniHandler byPath = RegistryIniHandler::OpenPath("HKEY_LOCAL_MACHINE\\Software", "Other", KEY_READ);
  EXPECT_TRUE(byPath.IsOpen());
  EXPECT_TRUE(Exists("Software\\Other"));

  const std::string narrow = "\\REGISTRY\\MACHINE\\System\\Services\\Morvane";
  std::u16string wide(narrow.begin(), narrow.end());
  // Both lengths of a UNICODE_STRING count bytes, so the 41 characters of this path give 82. The
  // structure only points at the characters; wide has to stay alive and unchanged while path is
  // used.
  UNICODE_STRING path{uint16_t(wide.size() * 2), uint16_t(wide.size() * 2), wide.data()};
  RegistryIniHandler parameters = RegistryIniHandler::OpenPath(path, "Parameters", KEY_ALL_ACCESS);
  EXPECT_TRUE(parameters.IsOpen());
  EXPECT_TRUE(Exists("System\\Services\\Morvane\\Parameters"));

  RegistryIniHandler sub = RegistryIniHandler::OpenSubkey(parameters, "Deeper", KEY_ALL_ACCESS);
  EXPECT_TRUE(sub.IsOpen());
  EXPECT_TRUE(Exists("System\\Services\\Morvane\\Parameters\\Deeper"));

  // An existing key is opened, not replaced.
  MustCreate("Software\\Kept").SetString("Value", "here");
  // Key and value names are spelled in another case than when they were made. That the value is
  // still found shows that the existing key was opened.
  RegistryIniHandler kept = RegistryIniHandler::OpenName("HKEY_LOCAL_MACHINE\\software\\KEPT", KEY_READ);
  EXPECT_STREQ(kept.ReadString("value"), "here");
}

TEST_F(RegistryIniTest, NamesThatCannotBeOpenedLeaveTheHandlerClosed) {
  // In order: a path that names no hive, a name that merely begins like the machine hive, an empty
  // component between two backslashes, and no name at all.
  const char* names[] = {
      "Software\\NoHive", "\\REGISTRY\\MACHINEX\\A", "\\REGISTRY\\MACHINE\\A\\\\B", "",
  };
  for (const char* name : names) {
    RegistryIniHandler ini = RegistryIniHandler::OpenName(name, KEY_ALL_ACCESS);
    EXPECT_FALSE(ini.IsOpen()) << name;
    EXPECT_FALSE(ini.WriteDword("x", 1));
  }
  RegistryIniHandler closed = RegistryIniHandler::OpenName(nullptr, KEY_ALL_ACCESS);
  EXPECT_FALSE(closed.IsOpen());
  // A closed parent offers nothing to open beneath, so the child is closed as well.
  RegistryIniHandler child = RegistryIniHandler::OpenSubkey(closed, "Child", KEY_ALL_ACCESS);
  EXPECT_FALSE(child.IsOpen());
}

TEST_F(RegistryIniTest, AboveThePassiveLevelNoConstructorOpens) {
  // The parent is opened while the level is still passive; otherwise OpenSubkey below would fail
  // for its closed parent and say nothing about the level.
  RegistryIniHandler parent = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Parent", KEY_ALL_ACCESS);
  ASSERT_TRUE(parent.IsOpen());
  MustCreate("Software\\Existing").SetString("Name", "value");

  // No fatal assertion stands between raising and lowering, since it would leave the test with the
  // level still raised.
  const platform::KIRQL old = platform::KeRaiseIrql(platform::DISPATCH_LEVEL);
  std::vector<RegistryIniHandler> handlers;
  handlers.push_back(RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Existing", KEY_ALL_ACCESS));
  handlers.push_back(RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Raised1", KEY_ALL_ACCESS));
  handlers.push_back(RegistryIniHandler::OpenPath("\\REGISTRY\\MACHINE\\Software", "Raised2", KEY_ALL_ACCESS));
  handlers.push_back(RegistryIniHandler::OpenSubkey(parent, "Raised3", KEY_ALL_ACCESS));
  platform::KeLowerIrql(old);

  // The level is passive again here, yet the handlers stay closed: what counts is the level at the
  // time of opening. The first one names an existing key with a value "Name", so a handler that
  // had opened would return its text.
  for (RegistryIniHandler& ini : handlers) {
    EXPECT_FALSE(ini.IsOpen());
    EXPECT_EQ(ini.ReadString("Name"), nullptr);
    EXPECT_EQ(ini.ReadBinary("Name"), nullptr);
    EXPECT_EQ(ini.GetInt("Name", 9), 9u);
    EXPECT_FALSE(ini.WriteString("Name", "x"));
    // The prefilled text shows that EnumSubkey empties the output even when it fails.
    char name[16] = "untouched";
    EXPECT_FALSE(ini.EnumSubkey(0, name, sizeof(name)));
    EXPECT_EQ(name[0], '\0');
  }
  EXPECT_FALSE(Exists("Software\\Raised1"));
  EXPECT_FALSE(Exists("Software\\Raised2"));
  EXPECT_FALSE(Exists("Software\\Parent\\Raised3"));
}

// The keys the plug-and-play manager keeps for a device: its software key
// by its driver key name, its hardware key by its instance path (else its
// hardware id). None of them is made by the handler: without a name for
// the key, for an object the manager does not know, for another key type
// or above the passive level the handler stays closed.
TEST_F(RegistryIniTest, DeviceKeysAreTheManagersKeysOfTheDevice) {
  // Three devices with different knowledge at the manager: board gets both a hardware id and a
  // driver key name, bare gets a description only, and unknown is never mentioned to it.
  platform::DRIVER_OBJECT bus;
  platform::DEVICE_OBJECT* board = nullptr;
  platform::DEVICE_OBJECT* bare = nullptr;
  platform::DEVICE_OBJECT* unknown = nullptr;
  for (platform::DEVICE_OBJECT** pdo : {&board, &bare, &unknown})
    ASSERT_EQ(platform::IoCreateDevice(&bus, 0, "", platform::FILE_DEVICE_UNKNOWN, 0, false, pdo),
              platform::STATUS_SUCCESS);
  platform::PnpSetDeviceProperty(board, platform::DevicePropertyHardwareID, "PCI\\VEN_1234&DEV_5678");
  platform::PnpSetDeviceProperty(board, platform::DevicePropertyDriverKeyName, "{4d36e972}\\0003");
  platform::PnpSetDeviceProperty(bare, platform::DevicePropertyDeviceDescription, "no ids at all");

  {
    RegistryIniHandler driver = RegistryIniHandler::OpenDeviceKey(board, platform::PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS);
    ASSERT_TRUE(driver.IsOpen());
    EXPECT_TRUE(driver.WriteDword("Lines", 2));
    uint32_t lines = 0;
    // The value is read back through the key's full path, which proves where the handler wrote and
    // not just that it wrote.
    EXPECT_EQ(MustCreate("System\\CurrentControlSet\\Control\\Class\\{4d36e972}\\0003").QueryDword("Lines", &lines),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(lines, 2u);

    RegistryIniHandler byId = RegistryIniHandler::OpenDeviceKey(board, platform::PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS);
    ASSERT_TRUE(byId.IsOpen());
    EXPECT_TRUE(byId.WriteString("Mode", "te"));
    EXPECT_TRUE(Exists("System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_5678\\Device Parameters"));
    // From here on the instance path takes precedence over the hardware id, so the same call leads
    // to a different key. "Mode" was written under the hardware id's key and must therefore be
    // absent.
    platform::PnpSetInstancePath(board, "PCI\\VEN_1234&DEV_5678\\3&11583659&0&20");
    RegistryIniHandler byInstance = RegistryIniHandler::OpenDeviceKey(board, platform::PLUGPLAY_REGKEY_DEVICE, KEY_READ);
    ASSERT_TRUE(byInstance.IsOpen());
    EXPECT_EQ(byInstance.ReadString("Mode"), nullptr) << "another device's key";
    EXPECT_TRUE(Exists("System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_5678\\3&11583659&0&20\\Device Parameters"));
  }

  struct Closed {
    const char* name;
    platform::DEVICE_OBJECT* device;
    uint32_t keyType;
  };
  // Each row has one reason to stay closed. The key type is tried on board, which has both names,
  // so nothing but the type can be refused there.
  const Closed cases[] = {
      {"no driver key name", bare, platform::PLUGPLAY_REGKEY_DRIVER},
      {"no hardware id", bare, platform::PLUGPLAY_REGKEY_DEVICE},
      {"unknown to the manager", unknown, platform::PLUGPLAY_REGKEY_DRIVER},
      {"no device", nullptr, platform::PLUGPLAY_REGKEY_DEVICE},
      {"another key type", board, 4},
  };
  for (const Closed& c : cases) {
    RegistryIniHandler ini = RegistryIniHandler::OpenDeviceKey(c.device, c.keyType, KEY_ALL_ACCESS);
    EXPECT_FALSE(ini.IsOpen()) << c.name;
    EXPECT_FALSE(ini.WriteDword("x", 1)) << c.name;
  }

  const platform::KIRQL old = platform::KeRaiseIrql(platform::DISPATCH_LEVEL);
  // The same request succeeded at passive level above, which leaves the raised level as the only
  // difference.
  RegistryIniHandler raised = RegistryIniHandler::OpenDeviceKey(board, platform::PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS);
  platform::KeLowerIrql(old);
  EXPECT_FALSE(raised.IsOpen());

  for (platform::DEVICE_OBJECT* pdo : {board, bare, unknown}) {
    platform::PnpForgetDevice(pdo);
    platform::IoDeleteDevice(pdo);
  }
}

// data is the exact byte sequence in the registry, with a terminating zero only where the case
// spells one out.
struct ValueCase {
  const char* name;
  RegType type;
  std::string data;  // as stored
  std::optional<std::string> asString;  // ReadString's text (up to its zero), nullopt: null
};

TEST_F(RegistryIniTest, ReadsTakeValuesThatFitTheBuffer) {
  // Explicit lengths keep the zeros that a plain literal would lose. 500 bytes are the most that
  // fit; one more and the value reads as missing. The Dword 7 is stored as 07 00 00 00, so as text
  // it ends after its first byte. "Unterminated" has no zero of its own, yet the text must end
  // after "xyz".
  const ValueCase cases[] = {
      {"Text", RegType::String, std::string("abc\0", 4), "abc"},
      {"Unterminated", RegType::Binary, "xyz", "xyz"},
      {"Umlaut", RegType::String, std::string("Gr\xc3\xbc\xc3\x9f" "e\0", 8), "Gr\xc3\xbc\xc3\x9f" "e"},
      {"Empty", RegType::String, "", ""},
      {"Full", RegType::Binary, std::string(500, 'a'), std::string(500, 'a')},
      {"TooLong", RegType::Binary, std::string(501, 'a'), std::nullopt},
      {"Dword", RegType::Dword, std::string("\x07\0\0\0", 4), "\x07"},
  };
  RegistryKey key = MustCreate("Software\\Values");
  // The values are set through RegistryKey so that type and bytes can be chosen freely, including
  // a string without its zero.
  for (const ValueCase& c : cases) key.SetValue(c.name, c.type, c.data.data(), uint32_t(c.data.size()));

  RegistryIniHandler ini = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Values", KEY_READ);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* text = ini.ReadString(c.name);
    if (!c.asString) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(ini.ReadBinary(c.name), nullptr);
      EXPECT_EQ(ini.GetInt(c.name, 5), 5u);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), *c.asString);
    const uint8_t* bytes = ini.ReadBinary(c.name);
    ASSERT_NE(bytes, nullptr);
    // Here ReadBinary hands out the stored bytes as they are, without hexadecimal conversion:
    // "Text" comes back as four bytes, its zero included.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), ini.BinaryLength()), c.data);
  }
  EXPECT_EQ(ini.ReadString("Missing"), nullptr);
  EXPECT_EQ(ini.GetInt("Missing", 42), 42u);
}

TEST_F(RegistryIniTest, WritesStoreTypedValues) {
  RegistryIniHandler ini = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Written", KEY_ALL_ACCESS);
  const uint8_t block[] = {11, 0, 8, 0, 1, 0, 0, 0};
  EXPECT_TRUE(ini.WriteString("Name", "CAPI201"));
  EXPECT_TRUE(ini.WriteBinary("Block", block, sizeof(block)));
  // The four bytes all differ so that the check below can see their order: the low byte 04 is
  // stored first.
  EXPECT_TRUE(ini.WriteDword("Flag", 0x01020304));
  EXPECT_TRUE(ini.WriteString("Number", "17"));

  RegistryKey key = MustCreate("Software\\Written");
  struct Expected {
    const char* name;
    RegType type;
    std::string data;
  };
  // WriteString stores the terminating zero too, so the seven characters of "CAPI201" take eight
  // bytes.
  for (const Expected& e : {Expected{"Name", RegType::String, std::string("CAPI201\0", 8)},
                            Expected{"Block", RegType::Binary, std::string(reinterpret_cast<const char*>(block), 8)},
                            Expected{"Flag", RegType::Dword, std::string("\x04\x03\x02\x01", 4)}}) {
    RegType type;
    char data[32];
    uint32_t length = 0;
    ASSERT_EQ(key.QueryValue(e.name, &type, data, sizeof(data), &length), platform::STATUS_SUCCESS) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
    // The comparison goes by length because the data contains zeros.
    EXPECT_EQ(std::string(data, length), e.data) << e.name;
  }
  // "Number" was written as a string; GetInt reads its digits.
  EXPECT_EQ(ini.GetInt("Number", 0), 17u);
  EXPECT_STREQ(ini.GetString("Name", nullptr), "CAPI201");
}

TEST_F(RegistryIniTest, AccessRightsLimitTheHandler) {
  MustCreate("Software\\Guarded").SetString("Value", "1");
  RegistryIniHandler reader = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Guarded", KEY_READ);
  EXPECT_STREQ(reader.ReadString("Value"), "1");
  EXPECT_FALSE(reader.WriteString("Value", "2"));
  EXPECT_FALSE(reader.WriteDword("Other", 2));

  RegistryIniHandler writer = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Guarded", KEY_WRITE);
  // Write access does not include reading, so an existing value looks missing to this handler.
  EXPECT_EQ(writer.ReadString("Value"), nullptr);
  EXPECT_TRUE(writer.WriteString("Value", "3"));
  // The reader was opened before the change and still sees it, so a read fetches the value anew
  // each time.
  EXPECT_STREQ(reader.ReadString("Value"), "3");
}

TEST_F(RegistryIniTest, EnumSubkeyNamesTheSubkeysInOrder) {
  MustCreate("Software\\List\\beta");
  MustCreate("Software\\List\\Alpha");
  MustCreate(("Software\\List\\" + std::string(40, 'z')).c_str());
  RegistryIniHandler ini = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\List", KEY_READ);

  // 32 bytes hold the two short names but not the 40 z's with their zero, which need 41.
  char name[32];
  ASSERT_TRUE(ini.EnumSubkey(0, name, sizeof(name)));
  EXPECT_STREQ(name, "Alpha");
  ASSERT_TRUE(ini.EnumSubkey(1, name, sizeof(name)));
  EXPECT_STREQ(name, "beta");
  // A name longer than the output is not cut into another key's name.
  EXPECT_FALSE(ini.EnumSubkey(2, name, sizeof(name)));
  // The whole output is checked, since "beta" from the previous call was still in it.
  EXPECT_TRUE(std::all_of(name, name + sizeof(name), [](char c) { return c == 0; }));
  char wide[64];
  ASSERT_TRUE(ini.EnumSubkey(2, wide, sizeof(wide)));
  EXPECT_EQ(std::string(wide), std::string(40, 'z'));
  // Index 3 is one past the last subkey. The call after it has a valid index but a size of 0,
  // which leaves no room even for a terminating zero.
  EXPECT_FALSE(ini.EnumSubkey(3, wide, sizeof(wide)));
  EXPECT_FALSE(ini.EnumSubkey(0, wide, 0));
}

}  // namespace
}  // namespace morvane
