// ctest-labels: platform
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_names.h"

namespace platform {
namespace {

using namespace std::string_view_literals;

// Tests the registry, which keeps each of its two hives in an SQLite file, from single values up
// to several processes on one file. The fixture gives each test an empty directory and opens both
// hives there; the tests then work through RegistryKey handles. Tests that need the files closed,
// to damage them, reopen them or fork a child, call RegistryShutdown and RegistryInit themselves.
// The last part starts writer processes that fill one value with blocks of a single repeated byte,
// so that a mixture of two writes can be recognised. This key path is the one most of the tests
// share.
constexpr std::string_view kClassKey = "System\\CurrentControlSet\\Control\\Class\\VELMORA";

// Gives the running test an empty directory named after its suite and test, so that tests do not
// meet each other's files.
std::string ScratchDir() {
  const char* base = std::getenv("MORVANE_TEST_TMP");
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // The temporary string from TempDir() lives until the end of this statement, so its characters
  // are still valid when they are copied into dir.
  std::string dir = std::string(base ? base : testing::TempDir().c_str()) + "/" + info->test_suite_name() +
                    "." + info->name();
  // Leftovers of an earlier run are removed first; otherwise old databases would be opened and
  // tests that expect an empty hive would fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Takes a view so that zeros inside the text survive: with the sv suffix the length comes from the
// literal, where a plain char pointer would end at the first zero.
std::string Bytes(std::string_view text) { return std::string(text); }

// Reads a whole value through the two-step query the driver uses.
NTSTATUS ReadAll(const RegistryKey& key, std::string_view name, RegType* type, std::string* data) {
  uint32_t needed = 0;
  NTSTATUS status = key.QueryValue(name, type, nullptr, 0, &needed);
  // Too small is the normal answer to the zero-length query and has set needed. A value without
  // data may already succeed here, so that goes on to the second call too. Other statuses, such as
  // a missing name, go back to the caller with data untouched.
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_SUCCESS) return status;
  data->assign(needed, '\0');
  return key.QueryValue(name, type, data->data(), needed, &needed);
}

class Registry : public testing::Test {
 protected:
  // The first directory holds the machine hive and the second the user hive. ScratchDir makes just
  // their parent, so RegistryInit has to create both.
  void SetUp() override {
    dir_ = ScratchDir();
    ASSERT_EQ(RegistryInit(StateDir(), dir_ + "/user"), STATUS_SUCCESS);
  }
  // Some tests have already shut the registry down when this runs, so a second RegistryShutdown
  // must do no harm.
  void TearDown() override { RegistryShutdown(); }

  std::string StateDir() const { return dir_ + "/state"; }

  // Creates the key, or opens it when it exists. ASSERT_EQ cannot be used in a function that
  // returns a value, so a failure is recorded and the test goes on with the key as it is.
  RegistryKey MustCreate(std::string_view path, Hive hive = Hive::LocalMachine) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(hive, path, &key), STATUS_SUCCESS) << path;
    return key;
  }

  std::string dir_;
};

TEST_F(Registry, TypedValuesRoundTrip) {
  RegistryKey key = MustCreate(kClassKey);
  // The table covers embedded and trailing zeros, the empty value name, a value without data, a
  // backslash in a value name, the largest permitted size and a type number without a name of its
  // own.
  struct Case {
    std::string name;
    RegType type;
    std::string data;
  } cases[] = {
      {"DeviceName", RegType::String, Bytes("CAPI201\0"sv)},
      {"MultiUSB", RegType::Dword, Bytes("\x01\x00\x00\x00"sv)},
      {"Configuration", RegType::Binary, Bytes("\x0b\x00\x08\x00\x01\x00\x00\x00\xff\x00\x00\x80"sv)},
      {"Profiles", RegType::MultiString, Bytes("COM3\\ProfileA\0COM4\0\0"sv)},
      {"", RegType::String, Bytes("default value\0"sv)},
      {"Empty", RegType::Binary, ""},
      {"COM3\\Profile0", RegType::Binary, std::string(registry::kMaxValueData, '\x5a')},
      {"Unknown type", static_cast<RegType>(11), Bytes("12345678")},
  };
  // All values are written before the first is read, so a write that disturbed another value would
  // show in the second loop.
  for (const Case& c : cases)
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data.data(), uint32_t(c.data.size())), STATUS_SUCCESS) << c.name;
  for (const Case& c : cases) {
    RegType type = RegType::None;
    std::string data;
    ASSERT_EQ(ReadAll(key, c.name, &type, &data), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  // A rewrite replaces type and data.
  ASSERT_EQ(key.SetDword("DeviceName", 7), STATUS_SUCCESS);
  uint32_t value = 0;
  // QueryDword succeeds only if the type changed along with the data: the name held an 8-byte
  // string before.
  EXPECT_EQ(key.QueryDword("DeviceName", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 7u);
  // SetString stores the text with its terminating zero.
  ASSERT_EQ(key.SetString("DriverDesc", "Velmora ISDN Leitung 1"), STATUS_SUCCESS);
  RegType type;
  std::string data;
  ASSERT_EQ(ReadAll(key, "DriverDesc", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(type, RegType::String);
  EXPECT_EQ(data, Bytes("Velmora ISDN Leitung 1\0"sv));
}

TEST_F(Registry, KeysAndValueNamesAreCaseInsensitive) {
  bool created = false;
  RegistryKey first;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, "Software\\Velmora ISDN\\velmora\\Ferrow", &first, &created),
            STATUS_SUCCESS);
  EXPECT_TRUE(created);
  RegistryKey again;
  // created is still true from the first call, so the check below also proves that opening an
  // existing key writes false.
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, "SOFTWARE\\velmora isdn\\VELMORA\\ferrow", &again, &created),
            STATUS_SUCCESS);
  EXPECT_FALSE(created);
  // The path keeps the spelling of the first creation.
  EXPECT_EQ(again.Path(), "Software\\Velmora ISDN\\velmora\\Ferrow");

  ASSERT_EQ(first.SetDword("IsRemote", 1), STATUS_SUCCESS);
  uint32_t value = 0;
  // The value was written through the other handle and in another spelling, so this covers both
  // the shared key and the folded name.
  EXPECT_EQ(again.QueryDword("ISREMOTE", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  // Writing in another case replaces the value and keeps its name.
  ASSERT_EQ(again.SetDword("isremote", 0), STATUS_SUCCESS);
  std::string name;
  ASSERT_EQ(first.EnumerateValue(0, &name, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(name, "IsRemote");
  // Index 1 is already past the end, which shows that the second spelling did not add a second
  // value.
  EXPECT_EQ(first.EnumerateValue(1, &name, nullptr, nullptr), STATUS_NO_MORE_ENTRIES);

  // Beyond ASCII: simple case pairs match, a different spelling does not.
  RegistryKey umlaut = MustCreate("Software\\Ärger");
  RegistryKey open;
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, "SOFTWARE\\äRGER", &open), STATUS_SUCCESS);
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, "Software\\AERGER", &open), STATUS_OBJECT_NAME_NOT_FOUND);
  // ß has no simple upper-case partner and is not expanded to SS, so the two spellings are
  // different keys.
  MustCreate("Software\\Straße");
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, "Software\\STRASSE", &open), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegistryNames, FoldIsSimpleUpperCase) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Configuration", "CONFIGURATION"},
      {"a_z[]", "A_Z[]"},
      {"äöüÿ", "ÄÖÜŸ"},
      {"straße", "STRAßE"},  // no full folding: ß stays one character
      {"łódź", "ŁÓDŹ"},
      {"σοφός", "ΣΟΦΌΣ"},
      {"жёлтый", "ЖЁЛТЫЙ"},
      {"ｍｏｒｖａｎｅ", "ＭＯＲＶＡＮＥ"},
      {"\xc3"sv, "\xc3"sv},              // truncated sequence: bytes unchanged
      {"\xc0\xa1x"sv, "\xc0\xa1X"sv},    // overlong form of '!'
      {"\xed\xa0\x80"sv, "\xed\xa0\x80"sv},  // surrogate
      {"\xe4rger"sv, "\xe4RGER"sv},      // Latin-1 byte, not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry::FoldName(c.in), c.out) << c.in;
    // Folding a folded name must change nothing, or a name could stop matching itself. This holds
    // for the malformed byte sequences too.
    EXPECT_EQ(registry::FoldName(c.out), c.out) << c.out;
  }
  // Length is counted in characters: these are 6 bytes but 3 characters. A stray byte that is not
  // valid UTF-8 counts as one.
  EXPECT_EQ(registry::NameLength("äöü"), 3u);
  EXPECT_EQ(registry::NameLength("\xc3"sv), 1u);
}

TEST_F(Registry, EnumerationByIndexInCaseInsensitiveOrder) {
  RegistryKey parent = MustCreate("Software\\CAPI20");
  // The names are added out of order, so the sorted result cannot come from the order of
  // insertion.
  for (std::string_view name : {"b", "_x", "A", "c", "10", "9"}) {
    RegistryKey child;
    ASSERT_EQ(parent.OpenSubKey(name, &child, true), STATUS_SUCCESS);
    ASSERT_EQ(child.SetDword("Channels", 2), STATUS_SUCCESS);
    // The value gets the same name as the subkey, which shows that the two are listed apart. Its
    // data is the name itself, so the length can be checked against the name below.
    ASSERT_EQ(parent.SetValue(name, RegType::Binary, name.data(), uint32_t(name.size())), STATUS_SUCCESS);
  }
  // Folded to upper case and ordered by code point, as "_" sorts after "C".
  const std::vector<std::string> expected = {"10", "9", "A", "b", "c", "_x"};
  std::vector<std::string> keys, values;
  std::string name;
  // Indexes run from 0 without gaps, so the first status other than success ends the list.
  for (uint32_t i = 0; parent.EnumerateSubKey(i, &name) == STATUS_SUCCESS; ++i) keys.push_back(name);
  RegType type;
  uint32_t length;
  for (uint32_t i = 0; parent.EnumerateValue(i, &name, &type, &length) == STATUS_SUCCESS; ++i) {
    EXPECT_EQ(type, RegType::Binary);
    EXPECT_EQ(length, name.size());
    values.push_back(name);
  }
  // Without folding, "_x" would come between "A" and "b", as "_" is 0x5F and "b" is 0x62. Folded,
  // "c" becomes 0x43 and "_x" goes last.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(parent.EnumerateSubKey(uint32_t(expected.size()), &name), STATUS_NO_MORE_ENTRIES);
  // The largest index must end the list as well and not wrap round to an early entry.
  EXPECT_EQ(parent.EnumerateValue(0xFFFFFFFF, &name, &type, &length), STATUS_NO_MORE_ENTRIES);

  RegistryKey leaf;
  ASSERT_EQ(parent.OpenSubKey("A", &leaf), STATUS_SUCCESS);
  EXPECT_EQ(leaf.EnumerateSubKey(0, &name), STATUS_NO_MORE_ENTRIES);

  // The hive's root lists the top-level keys.
  RegistryKey root;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, "", &root), STATUS_SUCCESS);
  ASSERT_EQ(root.EnumerateSubKey(0, &name), STATUS_SUCCESS);
  EXPECT_EQ(name, "Software");
  // Software is the sole top-level key, because the fixture starts each test with an empty hive.
  EXPECT_EQ(root.EnumerateSubKey(1, &name), STATUS_NO_MORE_ENTRIES);
}

TEST_F(Registry, PartialReadReportsTheNeededLength) {
  RegistryKey key = MustCreate(kClassKey);
  std::string config(100, '\x11');
  ASSERT_EQ(key.SetValue("Configuration", RegType::Binary, config.data(), 100), STATUS_SUCCESS);

  // The 0xAA filling makes any byte written by the query visible.
  std::vector<uint8_t> buffer(16, 0xAA);
  uint32_t needed = 0;
  RegType type = RegType::None;
  EXPECT_EQ(key.QueryValue("Configuration", &type, buffer.data(), 16, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 100u);
  EXPECT_EQ(type, RegType::Binary);
  // A buffer that is too small gets no part of the data, though the type and the needed length are
  // still reported.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAA; }));
  // One byte short is still too small. The type and length pointers may be null.
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, buffer.data(), 99, nullptr), STATUS_BUFFER_TOO_SMALL);

  buffer.assign(101, 0xAA);
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, buffer.data(), 101, &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, 100u);
  EXPECT_EQ(buffer[99], 0x11);
  EXPECT_EQ(buffer[100], 0xAA);  // nothing written past the data
  // A null buffer is accepted with size 0, as a question for the length, but not together with a
  // size.
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, nullptr, 16, &needed), STATUS_INVALID_PARAMETER);
}

TEST_F(Registry, MissingKeysAndValues) {
  RegistryKey key = MustCreate(kClassKey);
  // Opened on purpose: the failing Open below must leave the handle closed and not on its old key.
  RegistryKey other = MustCreate("Software");
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, "System\\Missing", &other), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(other.Path(), "");
  EXPECT_EQ(key.OpenSubKey("Missing", &other), STATUS_OBJECT_NAME_NOT_FOUND);

  uint32_t needed = 0, value = 0;
  EXPECT_EQ(key.QueryValue("DeviceName", nullptr, nullptr, 0, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key.QueryDword("MultiUSB", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key.DeleteValue("MultiUSB"), STATUS_OBJECT_NAME_NOT_FOUND);
  // A value of the wrong type is not a dword.
  ASSERT_EQ(key.SetString("MultiUSB", "1"), STATUS_SUCCESS);
  // The name exists but holds a string, so the status differs from that of a missing value.
  EXPECT_EQ(key.QueryDword("MultiUSB", &value), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(key.DeleteValue("multiusb"), STATUS_SUCCESS);
  EXPECT_EQ(key.QueryDword("MultiUSB", &value), STATUS_OBJECT_NAME_NOT_FOUND);

  // A closed key refuses everything.
  RegistryKey closed;
  std::string name;
  EXPECT_EQ(closed.QueryValue("x", nullptr, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(closed.SetDword("x", 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(closed.EnumerateSubKey(0, &name), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(closed.DeleteKey(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(closed.OpenSubKey("x", &other, true), STATUS_INVALID_PARAMETER);

  // Without RegistryInit there is no hive to open.
  RegistryShutdown();
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassKey, &other), STATUS_UNSUCCESSFUL);
}

TEST_F(Registry, TwoHandlesOnOneKeySeeEachOthersWrites) {
  RegistryKey writer = MustCreate(kClassKey);
  RegistryKey reader;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassKey, &reader), STATUS_SUCCESS);

  ASSERT_EQ(writer.SetDword("ConformanceTest", 1), STATUS_SUCCESS);
  uint32_t value = 0;
  // The reader was opened before the write, so it must look at the stored value and not at a copy
  // from the time it was opened.
  EXPECT_EQ(reader.QueryDword("ConformanceTest", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(reader.SetDword("ConformanceTest", 2), STATUS_SUCCESS);
  EXPECT_EQ(writer.QueryDword("ConformanceTest", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(reader.DeleteValue("ConformanceTest"), STATUS_SUCCESS);
  EXPECT_EQ(writer.QueryDword("ConformanceTest", &value), STATUS_OBJECT_NAME_NOT_FOUND);

  // Once one handle deletes the key, the other reads nothing and cannot
  // write into the void; a key made again under the name starts empty.
  ASSERT_EQ(writer.SetDword("MultiUSB", 1), STATUS_SUCCESS);
  ASSERT_EQ(writer.DeleteKey(), STATUS_SUCCESS);
  EXPECT_FALSE(writer.IsOpen());
  // The reader still counts as an open handle, so it gets "not found" here, where a closed handle
  // gets STATUS_INVALID_PARAMETER.
  EXPECT_EQ(reader.QueryDword("MultiUSB", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(reader.SetDword("MultiUSB", 1), STATUS_OBJECT_NAME_NOT_FOUND);
  RegistryKey child;
  EXPECT_EQ(reader.OpenSubKey("Child", &child, true), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(reader.DeleteKey(), STATUS_OBJECT_NAME_NOT_FOUND);
  RegistryKey fresh = MustCreate(kClassKey);
  EXPECT_EQ(fresh.QueryDword("MultiUSB", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  // The old handle does not attach itself to the new key, although the path is the same: a handle
  // belongs to the key it was opened on.
  EXPECT_EQ(reader.QueryDword("MultiUSB", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeys) {
  // Creates the missing parents on the way, so Software and CAPI20 exist afterwards too.
  RegistryKey capi = MustCreate("Software\\CAPI20\\1");
  RegistryKey controller;
  ASSERT_EQ(capi.OpenSubKey("1", &controller, true), STATUS_SUCCESS);
  EXPECT_EQ(capi.DeleteKey(), STATUS_ACCESS_DENIED);
  // A refused delete leaves the handle usable; a successful one closes it.
  EXPECT_TRUE(capi.IsOpen());
  ASSERT_EQ(controller.SetDword("Channels", 2), STATUS_SUCCESS);
  // Values do not stand in the way of a delete, subkeys do: this key still holds Channels.
  ASSERT_EQ(controller.DeleteKey(), STATUS_SUCCESS);
  EXPECT_EQ(capi.DeleteKey(), STATUS_SUCCESS);
  RegistryKey root;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, "", &root), STATUS_SUCCESS);
  // The root still contains Software, since deleting a key leaves its parents in place.
  EXPECT_EQ(root.DeleteKey(), STATUS_ACCESS_DENIED);
  // OpenSubKey into the same handle moves it down.
  ASSERT_EQ(root.OpenSubKey("Software", &root), STATUS_SUCCESS);
  EXPECT_EQ(root.Path(), "Software");
}

TEST_F(Registry, SurvivesReopenAndKeepsTheHivesApart) {
  {
    // The block closes both handles at its end, so the data read later has to come from the files.
    RegistryKey machine = MustCreate(kClassKey);
    ASSERT_EQ(machine.SetString("DeviceName", "CAPI201"), STATUS_SUCCESS);
    RegistryKey user = MustCreate("Software\\Velmora ISDN\\velmora\\Tracer", Hive::CurrentUser);
    ASSERT_EQ(user.SetDword("Format", 3), STATUS_SUCCESS);
  }
  RegistryKey early = MustCreate(kClassKey);
  RegistryShutdown();
  // A key opened before keeps its database.
  uint32_t needed = 0;
  EXPECT_EQ(early.QueryValue("DeviceName", nullptr, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
  // Seven characters of CAPI201 and the terminating zero.
  EXPECT_EQ(needed, 8u);
  // Gives up the last handle from before the shutdown. The reads below go through the newly opened
  // hives.
  early.Close();

  ASSERT_EQ(RegistryInit(StateDir(), dir_ + "/user"), STATUS_SUCCESS);
  RegistryKey machine, user;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassKey, &machine), STATUS_SUCCESS);
  RegType type;
  std::string data;
  ASSERT_EQ(ReadAll(machine, "DeviceName", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Bytes("CAPI201\0"sv));
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, "Software\\Velmora ISDN\\velmora\\Tracer", &user), STATUS_SUCCESS);
  uint32_t format = 0;
  EXPECT_EQ(user.QueryDword("Format", &format), STATUS_SUCCESS);
  EXPECT_EQ(format, 3u);
  // The path exists in the user hive, so finding it here would mean that the hives are mixed.
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, "Software\\Velmora ISDN", &user), STATUS_OBJECT_NAME_NOT_FOUND);

  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/registry.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/user/registry.db"));
  struct stat st;
  ASSERT_EQ(stat(StateDir().c_str(), &st), 0);
  // The mask drops the file type bits. The state directory must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Registry, ADamagedOrForeignDatabaseIsRefused) {
  // SetUp has already created the state directory and a good database. The hives are closed so
  // that the file can be replaced.
  RegistryShutdown();
  // The 16 bytes that begin an SQLite 3 file, including the final zero, so the later cases get
  // past a check of the signature alone.
  std::string header = Bytes("SQLite format 3\0"sv);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"text", "DeviceName=CAPI201\n"},
      {"header only", header},
      {"header and noise", header + std::string(4096, '\xa5')},
  };
  std::string file = StateDir() + "/registry.db";
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    // The stream is a temporary that is flushed and closed at the end of the statement, before
    // RegistryInit opens the file.
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_FALSE(NT_SUCCESS(RegistryInit(StateDir(), dir_ + "/user"))) << c.what;
    RegistryKey key;
    // After a failed RegistryInit no key can be created, so nothing is written over the refused
    // file.
    EXPECT_FALSE(NT_SUCCESS(RegistryKey::Create(Hive::LocalMachine, kClassKey, &key))) << c.what;
    RegistryShutdown();
  }
  // A database from a newer version of the layout is left alone.
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // SQLite puts nothing into a new file until the first write. Setting the version is that write,
  // so a valid database without tables remains.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RegistryInit(StateDir(), dir_ + "/user"), STATUS_UNSUCCESSFUL);
}

TEST_F(Registry, HostileKeyPathsAreRefused) {
  // Misplaced separators and embedded zeros make a name invalid, while excessive length or depth
  // is an invalid parameter.
  struct Case {
    std::string path;
    NTSTATUS status;
  } cases[] = {
      {"\\", STATUS_OBJECT_NAME_INVALID},
      {"\\\\", STATUS_OBJECT_NAME_INVALID},
      {"\\Software", STATUS_OBJECT_NAME_INVALID},
      {"Software\\", STATUS_OBJECT_NAME_INVALID},
      {"Software\\\\CAPI20", STATUS_OBJECT_NAME_INVALID},
      {Bytes("Soft\0ware"sv), STATUS_OBJECT_NAME_INVALID},
      {Bytes("Software\\\0"sv), STATUS_OBJECT_NAME_INVALID},
      {std::string(256, 'k'), STATUS_INVALID_PARAMETER},
      {"Software\\" + std::string(100000, 'k'), STATUS_INVALID_PARAMETER},
      {[] {
         std::string deep = "d";
         // Starts with one part and adds kMaxKeyDepth more, which is one level too deep.
         for (size_t i = 1; i <= registry::kMaxKeyDepth; ++i) deep += "\\d";
         return deep;
       }(),
       STATUS_INVALID_PARAMETER},
      // At the limits, accepted.
      {std::string(255, 'k'), STATUS_SUCCESS},
      {[] {
         std::string name;
         // Each ä takes two bytes, so this passes only if the limit of 255 counts characters.
         for (int i = 0; i < 255; ++i) name += "ä";  // 255 characters in 510 bytes
         return name;
       }(),
       STATUS_SUCCESS},
      {"Software\\..\\.\\$x y%s'); DROP TABLE keys;--", STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, c.path, &key), c.status) << c.path.substr(0, 40);
    EXPECT_EQ(key.IsOpen(), c.status == STATUS_SUCCESS);
    RegistryKey opened;
    // Open must judge a path just as Create does: a refused path gives the same status and not
    // "not found".
    EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, c.path, &opened), c.status) << c.path.substr(0, 40);
  }
  // Nothing was made by a refused path.
  RegistryKey root;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, "", &root), STATUS_SUCCESS);
  std::vector<std::string> top;
  std::string name;
  // The names are cut to 8 bytes to keep the expected list short. For the last one that is four ä
  // of two bytes each.
  for (uint32_t i = 0; root.EnumerateSubKey(i, &name) == STATUS_SUCCESS; ++i) top.push_back(name.substr(0, 8));
  // These come from the three accepted paths, ordered by folded name: K, then S, then Ä.
  EXPECT_EQ(top, (std::vector<std::string>{"kkkkkkkk", "Software", "ääää"}));
}

TEST_F(Registry, HostileValueNamesAndDataAreRefused) {
  RegistryKey key = MustCreate(kClassKey);
  // Four bytes are all there is behind the pointer, so the oversized cases below must be refused
  // by their size before any data is read.
  const uint32_t one = 1;
  struct Case {
    std::string name;
    RegType type;
    const void* data;
    uint32_t size;
    NTSTATUS status;
  } cases[] = {
      {std::string(256, 'v'), RegType::Dword, &one, 4, STATUS_INVALID_PARAMETER},
      {Bytes("Multi\0USB"sv), RegType::Dword, &one, 4, STATUS_INVALID_PARAMETER},
      {"MultiUSB", RegType::Dword, &one, 3, STATUS_INVALID_PARAMETER},
      {"MultiUSB", RegType::Dword, nullptr, 4, STATUS_INVALID_PARAMETER},
      {"Configuration", RegType::Binary, &one, registry::kMaxValueData + 1, STATUS_INVALID_PARAMETER},
      {"Configuration", RegType::Binary, &one, 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
      {std::string(255, 'v'), RegType::Dword, &one, 4, STATUS_SUCCESS},
      {"COM3\\ProfileA", RegType::Dword, &one, 4, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key.SetValue(c.name, c.type, c.data, c.size), c.status) << c.name.substr(0, 40);
    uint32_t needed = 0;
    // Reading back shows what was stored. An accepted value asks for a bigger buffer, and a bad
    // name is refused as it was on writing. A good name with bad data must not exist, which proves
    // that the refused write left nothing behind.
    EXPECT_EQ(key.QueryValue(c.name, nullptr, nullptr, 0, &needed),
              c.status == STATUS_SUCCESS                     ? STATUS_BUFFER_TOO_SMALL
              : c.name.size() > 255 || c.name.find('\0') != std::string::npos ? STATUS_INVALID_PARAMETER
                                                             : STATUS_OBJECT_NAME_NOT_FOUND)
        << c.name.substr(0, 40);
  }
  EXPECT_EQ(key.DeleteValue(std::string(256, 'v')), STATUS_INVALID_PARAMETER);
  // The text alone would just fit, but the terminating zero makes it one byte too long.
  EXPECT_EQ(key.SetString("Huge", std::string(registry::kMaxValueData, 's')), STATUS_INVALID_PARAMETER);
}

TEST(RegistryFullKeyName, SplitsHiveAndPath) {
  struct Case {
    std::string_view full;
    bool ok;
    Hive hive;
    std::string_view path;
  } cases[] = {
      {"\\REGISTRY\\MACHINE\\System\\CurrentControlSet", true, Hive::LocalMachine, "System\\CurrentControlSet"},
      {"\\Registry\\Machine\\Software\\CAPI20", true, Hive::LocalMachine, "Software\\CAPI20"},
      {"\\REGISTRY\\MACHINE", true, Hive::LocalMachine, ""},
      {"HKEY_LOCAL_MACHINE\\Software", true, Hive::LocalMachine, "Software"},
      {"hkey_current_user\\Software\\Velmora ISDN", true, Hive::CurrentUser, "Software\\Velmora ISDN"},
      {"\\REGISTRY\\MACHINEX\\Software", false, Hive::LocalMachine, ""},
      {"\\REGISTRY\\USER\\S-1-5-18", false, Hive::LocalMachine, ""},
      {"Software\\CAPI20", false, Hive::LocalMachine, ""},
      {"", false, Hive::LocalMachine, ""},
  };
  // The table includes a bare hive name, which gives an empty path and so the root, and MACHINEX,
  // which shows that the hive name must end at a separator.
  for (const Case& c : cases) {
    Hive hive = Hive::LocalMachine;
    std::string_view path;
    ASSERT_EQ(SplitFullKeyName(c.full, &hive, &path), c.ok) << c.full;
    // For a refused name the hive and path are not examined, so the table's entries for them are
    // mere fillers.
    if (!c.ok) continue;
    EXPECT_EQ(hive, c.hive) << c.full;
    EXPECT_EQ(path, c.path) << c.full;
  }
}

TEST_F(Registry, ThreadsShareOneHive) {
  constexpr int kThreads = 4, kWrites = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own handle and its own value name. They share the key, so a thread must
    // read back just what it wrote while the others write beside it.
    threads.emplace_back([t] {
      RegistryKey key;
      if (RegistryKey::Create(Hive::LocalMachine, "Software\\Threads", &key) != STATUS_SUCCESS) return;
      std::string name = "Value" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        key.SetDword(name, uint32_t(i));
        uint32_t value = 0;
        // A failure ends the thread early. Its value then stays short of the final count, which
        // the check after the join detects.
        if (key.QueryDword(name, &value) != STATUS_SUCCESS || value != uint32_t(i)) return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, "Software\\Threads", &key), STATUS_SUCCESS);
  for (int t = 0; t < kThreads; ++t) {
    uint32_t value = 0;
    EXPECT_EQ(key.QueryDword("Value" + std::to_string(t), &value), STATUS_SUCCESS);
    // The last write of each thread, 99.
    EXPECT_EQ(value, uint32_t(kWrites - 1));
  }
}

// ---- Crash safety and sharing between processes ----

constexpr uint32_t kBlockSize = 32 * 1024;

// The writer process: rewrites "Configuration" with blocks whose bytes all
// equal a running counter, reports its first commit on `ready`, and runs
// until it has written `count` blocks (or forever for 0). Never returns.
// After its first commit the writer tells `ready`; with a `go` pipe it then
// waits for the reader's word before the rest, so that the reader reads while
// the writer is still at work however the two are scheduled.
[[noreturn]] void RunWriter(const std::string& stateDir, int ready, int go, uint32_t first, uint32_t count) {
  // Each failing step has its own exit code, which the parent can print. _exit leaves without
  // running the exit handlers and destructors that the child inherited from the test program.
  if (RegistryInit(stateDir) != STATUS_SUCCESS) _exit(2);
  RegistryKey key;
  if (RegistryKey::Create(Hive::LocalMachine, kClassKey, &key) != STATUS_SUCCESS) _exit(3);
  std::vector<uint8_t> block(kBlockSize);
  for (uint32_t i = 0; count == 0 || i < count; ++i) {
    // The byte is the counter modulo 256, so neighbouring blocks always differ and a mixture of
    // two writes is visible.
    std::fill(block.begin(), block.end(), uint8_t(first + i));
    if (key.SetValue("Configuration", RegType::Binary, block.data(), kBlockSize) != STATUS_SUCCESS) _exit(4);
    // Sent after SetValue has returned, so the parent can count on a complete value from then on.
    if (i == 0 && write(ready, "r", 1) != 1) _exit(5);
    char c;
    // Blocks until the reader sends its byte. If the reader goes away, read returns 0 and the
    // writer exits.
    if (i == 0 && go >= 0 && read(go, &c, 1) != 1) _exit(6);
  }
  _exit(0);
}

// `go`: when given, receives the pipe end on which the writer waits for one
// byte after its first commit.
pid_t StartWriter(const std::string& stateDir, uint32_t first, uint32_t count, int* go = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // -1 tells RunWriter that there is nothing to wait for.
  int goFds[2] = {-1, -1};
  if (go && pipe(goFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // If the child kept its copy of the write end, its read on the pipe would not see the end when
    // the parent closes or exits.
    if (go) close(goFds[1]);
    RunWriter(stateDir, fds[1], goFds[0], first, count);
  }
  // The parent drops its write end, so that a child that dies early closes the pipe and wakes the
  // poll below.
  close(fds[1]);
  if (go) {
    close(goFds[0]);
    *go = goFds[1];
  }
  // Wait for the first commit, but never hang the test on a broken child.
  struct pollfd p = {fds[0], POLLIN, 0};
  char c;
  // Waits up to 10 seconds. poll also returns 1 when the child has closed the pipe, so it takes
  // the byte from read to prove the commit.
  bool ok = pid > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie is left behind.
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Reads "Configuration" and checks that it is one whole block of one byte.
testing::AssertionResult BlockIsWhole(const RegistryKey& key, uint8_t* byte) {
  // One byte more than a block, so a value that is slightly too long is read and then rejected by
  // its length.
  std::vector<uint8_t> data(kBlockSize + 1);
  RegType type = RegType::None;
  uint32_t needed = 0;
  NTSTATUS status = key.QueryValue("Configuration", &type, data.data(), uint32_t(data.size()), &needed);
  if (status != STATUS_SUCCESS) return testing::AssertionFailure() << "status " << std::hex << status;
  if (type != RegType::Binary || needed != kBlockSize)
    return testing::AssertionFailure() << "type " << uint32_t(type) << " length " << needed;
  // All bytes are compared with the first. A difference means that parts of two writes were mixed.
  for (uint32_t i = 1; i < kBlockSize; ++i)
    if (data[i] != data[0]) return testing::AssertionFailure() << "torn at byte " << i;
  *byte = data[0];
  return testing::AssertionSuccess();
}

TEST_F(Registry, AWriterKilledAtAnyMomentLeavesAWholeValue) {
  // A connection must not be carried across fork(): the hives are closed
  // while a child starts and reopened afterwards.
  RegistryShutdown();
  // The fixed seed repeats the same delays in each run, though the moment of the kill still
  // depends on scheduling.
  std::mt19937 random(20240611);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    // A count of 0 lets the writer run until it is killed. The start value moves by 37 per round
    // (0, 37, 74), so the rounds begin with different bytes.
    pid_t pid = StartWriter(StateDir(), uint32_t(round * 37), 0);
    ASSERT_GT(pid, 0) << "writer did not start in round " << round;
    usleep(random() % 3000);  // let it reach a random point of some write
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The writer must have died from the signal. A normal exit would mean that one of its own
    // steps had failed, and the code tells which.
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
        << "writer failed with exit code " << WEXITSTATUS(wstatus) << " in round " << round;

    ASSERT_EQ(RegistryInit(StateDir(), dir_ + "/user"), STATUS_SUCCESS);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassKey, &key), STATUS_SUCCESS);
    uint8_t byte = 0;
    // StartWriter returned after the first commit, so there must be a value, whichever later write
    // the kill interrupted.
    ASSERT_TRUE(BlockIsWhole(key, &byte)) << "round " << round;
    // An open key keeps its database after RegistryShutdown, so the key is closed as well before
    // the next round forks.
    key.Close();
    RegistryShutdown();
  }
}

TEST_F(Registry, AReaderInAnotherProcessSeesOnlyWholeValues) {
  RegistryShutdown();
  constexpr uint32_t kWrites = 300;
  int go = -1;
  pid_t pid = StartWriter(StateDir(), 0, kWrites, &go);
  ASSERT_GT(pid, 0);
  // The hives are opened after the fork, so the child does not inherit this connection.
  ASSERT_EQ(RegistryInit(StateDir(), dir_ + "/user"), STATUS_SUCCESS);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassKey, &key), STATUS_SUCCESS);
  int wstatus = 0;
  int reads = 0;
  pid_t done = 0;
  // waitpid gives 0 while the writer runs. The writer waits for its go byte after the first
  // commit, so the body runs at least once.
  while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0) {
    uint8_t byte = 0;
    ASSERT_TRUE(BlockIsWhole(key, &byte)) << "after " << reads << " reads";
    // The writer goes on with the other writes only now.
    if (reads++ == 0) {
      // Sent after the first good read, which leaves 299 writes to run alongside the later reads.
      ASSERT_EQ(write(go, "g", 1), 1);
    }
  }
  close(go);
  // Tells the writer's end from an error of waitpid, which would also leave the loop.
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "writer status " << wstatus;
  EXPECT_GT(reads, 0);
  uint8_t last = 0;
  ASSERT_TRUE(BlockIsWhole(key, &last));
  // The last counter is 299, which is 43 as a byte.
  EXPECT_EQ(last, uint8_t(kWrites - 1));
}

}  // namespace
}  // namespace platform
