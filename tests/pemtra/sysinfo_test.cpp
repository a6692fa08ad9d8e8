// ctest-labels: tracer
// The system information: synthetic SMBIOS tables read as dmidecode reads
// the same bytes, the search and string edge cases, hostile tables that
// must not lead a read out of the copy, the processor lines against lscpu,
// and the adapter names of a configuration block.
#include <gtest/gtest.h>

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "morvane/adapter/configblock.h"
#include "morvane/adapter/models.h"
#include "pemtra/sysinfo.h"
#include "platform/capi20app.h"
#include "platform/paths.h"
#include "tests/support/host_process.h"

namespace pemtra {
namespace {

using Bytes = std::vector<uint8_t>;

// One structure: type, formatted part (header included, handle filled in)
// and the strings of its set.
Bytes Structure(uint8_t type, uint16_t handle, Bytes formatted, const std::vector<std::string>& strings) {
  // The first four bytes are overwritten here, so the caller passes at least four and begins its
  // own fields at offset 4. The length byte counts the formatted part alone: a part of 0x12 bytes
  // stores 18, whatever strings follow.
  formatted[0] = type;
  formatted[1] = uint8_t(formatted.size());
  formatted[2] = uint8_t(handle);
  formatted[3] = uint8_t(handle >> 8);
  Bytes out = formatted;
  for (const std::string& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // A set always ends in two zeros. With strings, the last string's own zero is the first of them;
  // without strings, it has to be added here.
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

// The fields at 4, 5 and 8 hold string numbers, not offsets. They count from 1 in the order of the
// list below, so 3 at offset 8 picks the date.
Bytes Bios(uint16_t handle) {
  Bytes f(0x12, 0);
  f[4] = 1;
  f[5] = 2;
  f[6] = 0x00;
  f[7] = 0xE8;  // start segment
  f[8] = 3;
  f[9] = 0x0F;  // ROM size
  f[0x0A] = 0x80;  // characteristics: none listed
  return Structure(0, handle, f, {"Halvern Firmware", "V1.07 test", "03/14/2025"});
}

// Offsets 4 to 7 number the four strings in order: manufacturer, product name, version and serial
// number.
Bytes Product(uint16_t handle) {
  Bytes f(0x1B, 0);
  f[4] = 1;
  f[5] = 2;
  f[6] = 3;
  f[7] = 4;
  f[0x18] = 6;  // wake-up: power switch
  return Structure(1, handle, f, {"Velmora Systems", "Tracer Box 9", "Rev B", "SN-0042"});
}

// A type-4 structure. Without strings every string number must be 0, because the set that
// Structure then writes is empty. The tests use status 0x41 for a populated, enabled socket and
// 0x00 for an empty one.
Bytes Processor(uint16_t handle, uint8_t status, uint16_t speed, bool strings) {
  Bytes f(0x23, 0);
  f[4] = strings ? 1 : 0;  // socket designation
  f[5] = 3;                // central processor
  f[6] = 0xB3;             // family: Xeon
  f[7] = strings ? 2 : 0;
  f[0x10] = strings ? 3 : 0;
  f[0x12] = 100;
  // The speed is stored twice, low byte first, as maximum and as current speed: 2400 is 0x0960, so
  // 0x60 and then 0x09. Both fields carry the same value, so a test cannot tell which of them was
  // read.
  f[0x14] = uint8_t(speed);
  f[0x15] = uint8_t(speed >> 8);
  f[0x16] = uint8_t(speed);
  f[0x17] = uint8_t(speed >> 8);
  f[0x18] = status;
  f[0x19] = 1;
  // Three 16-bit cache handles, each 0xFFFF, which says that no cache structure is given.
  for (int i = 0x1A; i < 0x20; ++i) f[size_t(i)] = 0xFF;
  f[0x20] = strings ? 4 : 0;
  if (!strings) return Structure(4, handle, f, {});
  return Structure(4, handle, f, {"CPU0", "Halvern Silicon", "HS-9000 @ 2.40GHz", "CPU-SN-7"});
}

// Type 127 marks the end of the table: a bare four-byte header and two zeros, six bytes in all.
Bytes End(uint16_t handle) { return Structure(127, handle, Bytes(4, 0), {}); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A dump as dmidecode --dump-bin writes it: the 2.3 entry point at offset 0,
// the table at 0x20.
Bytes DmidecodeDump(const Bytes& table, uint16_t structures) {
  // The entry point proper is 0x1F bytes long, as byte 5 says. One byte of padding brings the
  // table to offset 0x20, the address written at 0x18.
  Bytes e(0x20, 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[5] = 0x1F;
  e[6] = 2;
  e[7] = 3;
  e[8] = 0x40;
  std::memcpy(e.data() + 0x10, "_DMI_", 5);
  // The table length is a 16-bit field, so the table must stay below 64 KB. The structure count
  // below fills only its low byte and holds up to 255.
  e[0x16] = uint8_t(table.size());
  e[0x17] = uint8_t(table.size() >> 8);
  e[0x18] = 0x20;
  e[0x1C] = uint8_t(structures);
  e[0x1E] = 0x23;
  uint8_t sum = 0;
  // The inner checksum makes the 15 bytes from 0x10 to 0x1E add up to 0 modulo 256. It has to come
  // first, since its byte at 0x15 is part of the outer sum.
  for (int i = 0x10; i < 0x1F; ++i) sum = uint8_t(sum + e[size_t(i)]);
  e[0x15] = uint8_t(-sum);
  sum = 0;
  // Byte 4 is still 0 while the whole entry point is summed. A sum of 0x30 would store 0xD0, and
  // the total becomes 0 modulo 256.
  for (int i = 0; i < 0x1F; ++i) sum = uint8_t(sum + e[size_t(i)]);
  e[4] = uint8_t(-sum);
  e.insert(e.end(), table.begin(), table.end());
  return e;
}

// Returns what the command wrote to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string, so callers notice a failure only by missing text.
std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// "Key: value" lines of every structure of one type in dmidecode's output.
std::vector<std::map<std::string, std::string>> DmidecodeFields(const std::string& dump, int type) {
  const std::string out = RunCommand("dmidecode --from-dump '" + dump + "' -t " + std::to_string(type) + " 2>/dev/null");
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Each "Handle" line opens a new block, so the blocks keep the order of the structures in the
    // table.
    if (line.rfind("Handle ", 0) == 0) {
      blocks.emplace_back();
      continue;
    }
    // Fields are indented by exactly one tab. Titles have none and list entries have two, so both
    // are passed over, as is everything before the first handle. The size check comes first
    // because line[1] is read after it.
    if (blocks.empty() || line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    // For "\tVendor: X" the colon is at 7, which gives the key "Vendor" and the value "X". Only
    // the first ": " splits, so a value may contain another; a heading with nothing behind its
    // colon is not stored.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) blocks.back()[line.substr(1, colon - 1)] = line.substr(colon + 2);
  }
  return blocks;
}

class SysInfoTest : public ::testing::Test {
 protected:
  // The table, the processor cache and the source paths outlive a single test, so each is reset
  // here. The state directory is not among them: tests that set it put it back themselves.
  void TearDown() override {
    FreeSmbiosTable();
    ResetCpuCache();
    SetFirmwareSources("", "");
  }
  wxInitializer toolkit_;
};

TEST_F(SysInfoTest, SyntheticTableAgreesWithDmidecode) {
  const Bytes table = Concat({Bios(0), Product(1), Processor(4, 0x41, 2400, true), Processor(5, 0x00, 0, false),
                              Processor(6, 0x41, 1800, true), End(7)});
  StoreSmbiosTable(table.size(), table.data());
  wxString vendor, version, date;
  ASSERT_TRUE(GetBiosInfo(vendor, version, date));
  wxString manufacturer, product, productVersion, serial;
  ASSERT_TRUE(GetSystemProductInfo(manufacturer, product, productVersion, serial));
  int logical = 0;
  std::vector<ProcessorRecord> records;
  ASSERT_TRUE(GetCpuInfo(logical, records));
  ASSERT_EQ(records.size(), 2u) << "the empty socket adds no record";

  // The skip comes after the reader's own assertions, so those are checked even where dmidecode is
  // not installed.
  if (!Have("dmidecode")) GTEST_SKIP() << "dmidecode is not installed";
  const std::string dump = morvane::testing_support::ScratchDir() + "/table.bin";
  const Bytes bytes = DmidecodeDump(table, 6);
  std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const auto bios = DmidecodeFields(dump, 0);
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(vendor, bios[0].at("Vendor"));
  EXPECT_EQ(version, bios[0].at("Version"));
  EXPECT_EQ(date, bios[0].at("Release Date"));
  const auto system = DmidecodeFields(dump, 1);
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(manufacturer, system[0].at("Manufacturer"));
  EXPECT_EQ(product, system[0].at("Product Name"));
  EXPECT_EQ(productVersion, system[0].at("Version"));
  EXPECT_EQ(serial, system[0].at("Serial Number"));
  const auto cpus = DmidecodeFields(dump, 4);
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[1].at("Status"), "Unpopulated");
  // The reader leaves out the empty socket but dmidecode lists it, so records 0 and 1 pair with
  // blocks 0 and 2.
  const std::map<std::string, std::string>* populated[] = {&cpus[0], &cpus[2]};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(populated[i]->at("Status"), "Populated, Enabled");
    EXPECT_EQ(records[i].vendor, populated[i]->at("Manufacturer"));
    EXPECT_EQ(records[i].model, populated[i]->at("Version"));
    EXPECT_EQ(records[i].serial, populated[i]->at("Serial Number"));
    EXPECT_EQ(std::to_string(records[i].speed) + " MHz", populated[i]->at("Current Speed"));
  }
}

// The search takes the structures as ordered by type; strings are bounded by
// their set and by the copy.
TEST_F(SysInfoTest, SearchAndStringEdgeCases) {
  struct Case {
    const char* name;
    Bytes table;
    uint8_t type;
    bool found;
  };
  Bytes tiny = Bios(0);
  tiny[1] = 3;  // a formatted length below 4
  // Only the second of the two closing zeros is removed; the last string keeps its own.
  Bytes cut = Concat({Product(1)});
  cut.resize(cut.size() - 1);  // the last structure without its terminator
  // The search gives up at the first structure of a higher type, so a type 1 behind a type 2 is
  // not found. The formatted part past the end claims 0x40 bytes in a table of six.
  const Case cases[] = {
      {"first structure not of type 0", Concat({Product(1), Bios(0)}), 0, false},
      {"type 1 behind a type 2", Concat({Bios(0), Structure(2, 9, Bytes(8, 0), {}), Product(1)}), 1, false},
      {"behind a structure without strings", Concat({Structure(0, 0, Bytes(0x12, 0), {}), Product(1)}), 1, true},
      {"formatted length below 4", Concat({tiny, Product(1)}), 1, false},
      {"formatted part past the end", Bytes{1, 0x40, 0, 0, 0, 0}, 1, false},
      {"empty table", Bytes{}, 0, false},
      {"last structure cut short is still found", cut, 1, true},
  };
  for (const Case& c : cases) {
    StoreSmbiosTable(c.table.size(), c.table.data());
    EXPECT_EQ(bool(FindSmbiosStructure(c.type)), c.found) << c.name;
  }

  // Strings: index 0, past the set, trimmed, and a set that runs out.
  Bytes product = Concat({Product(1)});
  StoreSmbiosTable(product.size(), product.data());
  SmbiosStructure s = FindSmbiosStructure(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(GetSmbiosString(0, s), "");
  EXPECT_EQ(GetSmbiosString(4, s), "SN-0042");
  EXPECT_EQ(GetSmbiosString(5, s), "") << "an index past the set";
  EXPECT_EQ(GetSmbiosString(255, s), "");
  Bytes spaced = Structure(1, 1, Bytes(8, 0), {"  padded\t "});
  spaced[4] = 1;
  StoreSmbiosTable(spaced.size(), spaced.data());
  EXPECT_EQ(GetSmbiosString(1, FindSmbiosStructure(1)), "padded");
  // Eight formatted bytes and six characters with no zero: the string runs right up to the end of
  // the table.
  Bytes open = Bytes(8, 0);
  open[0] = 1;
  open[1] = 8;
  open[4] = 1;
  for (char ch : std::string("no end")) open.push_back(uint8_t(ch));
  StoreSmbiosTable(open.size(), open.data());
  EXPECT_EQ(GetSmbiosString(1, FindSmbiosStructure(1)), "") << "a string without its zero is not read";
  wxString m, p, v, n;
  // The only string cannot be read and the other three numbers are 0, so no field has any text and
  // the call must fail.
  EXPECT_FALSE(GetSystemProductInfo(m, p, v, n));
}

TEST_F(SysInfoTest, FirmwareProcessorsWithoutAnUsableSocketGiveNoLinesAndNoCpuid) {
  // Both processors lack the populated bit, 0x40 of the status, although the first has strings.
  // Their presence alone must keep CPUID from being asked.
  const Bytes table = Concat({Bios(0), Processor(4, 0x01, 0, true), Processor(5, 0x00, 0, false), End(7)});
  StoreSmbiosTable(table.size(), table.data());
  // The package count starts at -1 so that the 0 expected below proves it was written even though
  // the call fails.
  int logical = 0, packages = -1, speed = 0;
  wxString vendor, model;
  EXPECT_FALSE(GetCpuSummary(logical, packages, vendor, model, speed));
  EXPECT_EQ(packages, 0);
  // Only type-4 structures directly behind the first count.
  const Bytes split = Concat({Processor(4, 0x41, 1000, true), Structure(5, 9, Bytes(8, 0), {}),
                              Processor(6, 0x41, 2000, true)});
  StoreSmbiosTable(split.size(), split.data());
  std::vector<ProcessorRecord> records;
  ASSERT_TRUE(GetCpuInfo(logical, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].speed, 1000);
}

// The key must start the line and be followed by a colon, so "CPU(s)" does not match "On-line
// CPU(s) list:". The first match wins, and a missing key gives an empty string.
std::string LscpuField(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(' ', key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}

TEST_F(SysInfoTest, CpuLinesAgreeWithLscpu) {
  if (!HasCpuid()) GTEST_SKIP() << "no CPUID on this processor";
  if (!Have("lscpu")) GTEST_SKIP() << "lscpu is not installed";
  // No firmware table here: the processors come through CPUID.
  SetFirmwareSources(morvane::testing_support::ScratchDir() + "/none", morvane::testing_support::ScratchDir());
  // The C locale keeps the labels in English, since they are compared literally.
  const std::string out = RunCommand("LC_ALL=C lscpu");
  int logical = 0, packages = 0, speed = 0;
  wxString vendor, model;
  ASSERT_TRUE(GetCpuSummary(logical, packages, vendor, model, speed));
  EXPECT_EQ(std::to_string(logical), LscpuField(out, "CPU(s)"));
  EXPECT_EQ(std::to_string(packages), LscpuField(out, "Socket(s)"));
  // A hypervisor may give /proc/cpuinfo (which lscpu reads) another model
  // name than the CPUID brand string the tool reads; only a bare machine
  // must agree.
  const bool virtualised = !LscpuField(out, "Hypervisor vendor").empty() ||
                           LscpuField(out, "Flags").find(" hypervisor") != std::string::npos;
  if (virtualised)
    EXPECT_FALSE(model.empty());
  else
    EXPECT_EQ(model, LscpuField(out, "Model name"));
  // lscpu prints the raw vendor id, so it goes through the same name table before the comparison.
  EXPECT_EQ(vendor, CpuVendorName(LscpuField(out, "Vendor ID")));
  EXPECT_GT(speed, 0);
  // The cache keeps the first answer.
  int again = 0;
  std::vector<ProcessorRecord> records;
  ASSERT_TRUE(GetCpuInfo(again, records));
  EXPECT_EQ(records[0].speed, speed);
}

// The two lookups treat an unknown entry differently: a vendor without a row comes back unchanged,
// a model without one gives an empty text.
TEST_F(SysInfoTest, ModelAndVendorTables) {
  EXPECT_EQ(CpuVendorName("AuthenticAMD"), "Advanced Micro Devices");
  EXPECT_EQ(CpuVendorName("SomeoneElse!"), "SomeoneElse!");
  EXPECT_EQ(CpuModelName("GenuineIntel", 6, 13), "Pentium M Dothan");
  EXPECT_EQ(CpuModelName("GenuineIntel", 15, 1), "Pentium 4 Willamette; Xeon Foster");
  EXPECT_EQ(CpuModelName("GenuineTMx86", 5, 4), "Crusoe TM3x00,TM5x00");
  EXPECT_EQ(CpuModelName("GenuineIntel", 6, 12), "");
  EXPECT_EQ(CpuModelName("SomeoneElse!", 5, 4), "");
}

TEST_F(SysInfoTest, WithoutTableTheIdTextsAreRead) {
  const std::string dir = morvane::testing_support::ScratchDir();
  // The trailing blanks and the newline must not reach the caller. No date file is written, so the
  // date has to change from "unchanged" to empty.
  std::ofstream(dir + "/bios_vendor") << "Id Vendor  \n";
  std::ofstream(dir + "/bios_version") << "9.9\n";
  std::ofstream(dir + "/sys_vendor") << "Id Maker\n";
  SetFirmwareSources(dir + "/missing", dir);
  wxString vendor, version, date = "unchanged";
  ASSERT_TRUE(GetBiosInfo(vendor, version, date));
  EXPECT_EQ(vendor, "Id Vendor");
  EXPECT_EQ(version, "9.9");
  EXPECT_EQ(date, "");
  wxString m, p, v, n;
  // Only the maker's text exists here; one readable field is enough for success.
  ASSERT_TRUE(GetSystemProductInfo(m, p, v, n));
  EXPECT_EQ(m, "Id Maker");
}

Bytes AdapterRecordOf(const char* model) {
  // The code is computed from the name, so a name without a table row still yields a well-formed
  // record. That is how the tests build an unknown adapter.
  const uint16_t code = morvane::ComputeModelCode(model);
  Bytes record(morvane::kAdapterHeaderSize, 0);
  record[0] = morvane::CFG_ADAPTER;
  record[2] = uint8_t(record.size());
  record[4] = uint8_t(code);
  record[5] = uint8_t(code >> 8);
  return record;
}

TEST_F(SysInfoTest, AdapterNamesOfAConfigurationBlock) {
  const char* known = morvane::AdapterModelTable[0].name;
  Bytes global = {morvane::CFG_GLOBAL, 0, 8, 0, 1, 0, 0, 0};
  // A length of 0 would never move the walk forward, so it has to stop there, and the known
  // adapter behind it is not reported.
  Bytes zeroLength = {morvane::CFG_ADAPTER, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes block;
    std::vector<std::string> names;
  };
  // The walk steps by the length at offset 2. A length of 0x40 with six bytes left ends it, and a
  // record of 5 bytes holds only half of the two-byte model code at offset 4.
  const std::vector<Case> cases = {
      {"two of one model, one unknown", Concat({global, AdapterRecordOf(known), AdapterRecordOf("No Such Board 9"),
                                                AdapterRecordOf(known)}),
       {known, known}},
      {"a zero length ends the walk", Concat({AdapterRecordOf(known), zeroLength, AdapterRecordOf(known)}), {known}},
      {"a record past the end ends the walk", Concat({AdapterRecordOf(known), Bytes{10, 0, 0x40, 0, 1, 2}}), {known}},
      {"an adapter record too short for its model", Bytes{10, 0, 5, 0, 1}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AdapterNamesOfConfig(c.block.data(), c.block.size()), c.names) << c.name;
}

TEST_F(SysInfoTest, AdapterListWithoutADriverFails) {
  platform::SetStateDirectory(morvane::testing_support::ScratchDir());
  // Both outputs start filled, so the checks below prove that a failed call clears them.
  wxString text = "x";
  std::vector<wxString> names = {"old"};
  EXPECT_FALSE(GetAdapterList(text, names));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(SysInfoIoctl(0x80012050, nullptr, 0, nullptr, 0), -1);
  platform::SetStateDirectory("");
}

// The driver's configuration: two adapters of one model and one of a model
// no table row names.
TEST_F(SysInfoTest, AdapterListFromTheHost) {
  const std::string scratch = morvane::testing_support::ScratchDir();
  morvane::testing_support::HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::SetStateDirectory(host.Root());
  const char* known = morvane::AdapterModelTable[0].name;
  const Bytes block = Concat({AdapterRecordOf(known), AdapterRecordOf("No Such Board 9"), AdapterRecordOf(known)});
  {
    // The inner scope closes this application before the list is read, so GetAdapterList makes its
    // own way to the driver.
    platform::Capi20App admin;
    ASSERT_EQ(admin.Open(), platform::STATUS_SUCCESS);
    ASSERT_EQ(admin.SetConfiguration(block), platform::STATUS_SUCCESS);
  }
  wxString text;
  std::vector<wxString> names;
  EXPECT_TRUE(GetAdapterList(text, names));
  EXPECT_FALSE(text.empty()) << "the driver's banner";
  // One name per adapter, duplicates kept; the unknown model in the middle leaves no empty entry.
  EXPECT_EQ(names, (std::vector<wxString>{known, known}));
  platform::SetStateDirectory("");
  host.Stop();
}

}  // namespace
}  // namespace pemtra
