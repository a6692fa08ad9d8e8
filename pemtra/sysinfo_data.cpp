/*
 * Gathers the processor, firmware and adapter facts of the report from raw bytes and from the
 * processor itself. One path walks an SMBIOS table: At checks a structure's bounds, After steps
 * over its string set, and the string and processor readers build on what these two return. The
 * other pins the calling thread to one processor after another and asks CPUID, naming vendor and
 * model through two static tables linked by row number. A last function picks adapter names out of
 * a configuration block.
 */
#include "pemtra/sysinfo_data.h"

#include <sched.h>
#include <time.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define PEMTRA_HAVE_CPUID 1
#endif

#include "morvane/adapter/configblock.h"
#include "morvane/adapter/models.h"

namespace pemtra {

namespace {

constexpr size_t kSmbiosHeaderSize = 4;
constexpr uint8_t kProcessorType = 4;
constexpr uint8_t kPopulatedAndEnabled = 0x41;

std::string Trim(std::string text) {
  const char* space = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

struct VendorRow {
  const char* id;
  const char* name;
};
// The position of a row is its key: kCpuModelNames stores it in its vendor field. Inserting or
// reordering rows would hand models to the wrong vendor. Row 2 is AuthenticAMD, for instance, so
// {2, 6, 1} is its family 6, model 1.
const VendorRow kCpuVendorTable[] = {
    {"GenuineIntel", "Intel"},        {"UMC UMC UMC ", "United Microelectronics Corporation"},
    {"AuthenticAMD", "Advanced Micro Devices"}, {"CyrixInstead", "Cyrix/VIA"},
    {"NexGenDriven", "NexGen"},       {"CentaurHauls", "IDT/Centaur/VIA"},
    {"RiseRiseRise", "Rise"},         {"GenuineTMx86", "Transmeta"},
};

struct ModelRow {
  uint8_t vendor, family, model;
  const char* text;
};
// The entries of the old model table; every other entry is empty.
const ModelRow kCpuModelNames[] = {
    {0, 4, 0, "i486DX-25/33"}, {0, 4, 1, "i486DX-50"}, {0, 4, 2, "i486SX"}, {0, 4, 3, "i486DX2"},
    {0, 4, 4, "i486SL"}, {0, 4, 5, "i486SX2"}, {0, 4, 7, "i486DX2/write-back"}, {0, 4, 8, "i486DX4"},
    {0, 4, 9, "i486DX4/write-back"}, {0, 5, 0, "Pentium P5 A-step"}, {0, 5, 1, "Pentium P5"},
    {0, 5, 2, "Pentium P54C"}, {0, 5, 3, "Pentium OverDrive P24T"}, {0, 5, 4, "Pentium MMX P55C"},
    {0, 5, 7, "Pentium P54C (new)"}, {0, 5, 8, "Pentium MMX P55C (new)"}, {0, 6, 0, "PentiumPro A-step"},
    {0, 6, 1, "PentiumPro"}, {0, 6, 3, "Pentium II Klamath/Pentium II OverDrive"},
    {0, 6, 5, "Celeron Covington/Pentium II Deschutes,Tonga/Pentium II Xeon"},
    {0, 6, 6, "Celeron A Mendocino/Pentium II Dixon"}, {0, 6, 7, "Pentium III Katmai/Pentium III Xeon Tanner"},
    {0, 6, 8, "Celeron 2/Pentium III Coppermine,Geyserville"}, {0, 6, 9, "Pentium M Banias"},
    {0, 6, 10, "Pentium III Xeon Cascades"}, {0, 6, 11, "Celeron 2/Pentium III Tualatin"},
    {0, 6, 13, "Pentium M Dothan"}, {0, 7, 0, "Itanium Merced"}, {0, 15, 0, "Pentium 4 Willamette; Xeon Foster"},
    {0, 15, 1, "Pentium 4 Willamette; Xeon Foster"},
    {0, 15, 2, "Pentium 4/Celeron 4 Northwood; Pentium 4 EE/Xeon Prestonia,Gallatin"},
    {0, 15, 3, "Pentium 4/Celeron D Prescott; Xeon Nocona"},
    {0, 15, 4, "Pentium 4/Celeron D Prescott; Pentium D/XE Smithfield; Xeon Nocona,Irwindale"},
    {1, 4, 1, "486DX U5D"}, {1, 4, 2, "486SX U5S"},
    {2, 4, 3, "486DX2"}, {2, 4, 7, "486DX2/write-back"}, {2, 4, 8, "486DX4/5x86"}, {2, 4, 9, "486DX4/write-back"},
    {2, 4, 14, "5x86"}, {2, 4, 15, "5x86/write-back"}, {2, 5, 0, "K5 SSA5 (PR75,PR90,PR100)"},
    {2, 5, 1, "K5 5k86 (PR120,PR133)"}, {2, 5, 2, "K5 5k86 (PR166)"}, {2, 5, 3, "K5 5k86 (PR200)"}, {2, 5, 6, "K6"},
    {2, 5, 7, "K6 Little Foot"}, {2, 5, 8, "K6-2"}, {2, 5, 9, "K6-III Chomper"},
    {2, 5, 13, "K6-2+/K6-III+ Sharptooth"}, {2, 6, 1, "Athlon K7"}, {2, 6, 2, "Athlon K75 Pluto,Orion"},
    {2, 6, 3, "Duron Spitfire"}, {2, 6, 4, "Athlon Thunderbird"}, {2, 6, 6, "Duron/Athlon 4/MP/XP Palomino"},
    {2, 6, 7, "Duron Morgan,Camaro"}, {2, 6, 8, "Sempron/Athlon MP/XP Thoroughbred; Duron Applebred"},
    {2, 6, 10, "Sempron/Athlon MP/XP/XP-M Barton,Thorton"}, {2, 15, 1, "Opteron Egypt,Italy,Denmark"},
    {2, 15, 3, "Athlon 64 X2 Manchester,Toledo"},
    {2, 15, 4, "Athlon 64 Clawhammer; Athlon 64 X2 Toledo; Turion Newark,Lancaster"},
    {2, 15, 5, "Athlon 64 FX/Opteron Sledgehammer,Athens,Troy,Venus"},
    {2, 15, 7, "Athlon 64/FX Sledgehammer,San Diego,Venice"},
    {2, 15, 8, "Mobile Athlon 64 Newcastle; Mobile Sempron Dublin"},
    {2, 15, 11, "Athlon 64 Newcastle; Athlon 64 X2 Manchester"},
    {2, 15, 13, "Athlon 64 Newcastle,Odesssa,Oakville,Venice; Sempron Palermo,Paris,Dublin"},
    {2, 15, 15, "Athlon 64 Newcastle,Winchester,San Diego,Venice; Sempron Palermo"},
    {3, 4, 4, "MediaGX"}, {3, 4, 9, "5x86"}, {3, 5, 0, "M1 test-sample"}, {3, 5, 2, "6x86 M1"}, {3, 5, 3, "6x86L M1"},
    {3, 5, 4, "GXm"}, {3, 6, 0, "6x86MX M2/M-II"}, {3, 6, 5, "Cyrix III Joshua (M2 core)"},
    {4, 5, 0, "Nx586/Nx586FPU"},
    {5, 5, 4, "WinChip C6"}, {5, 5, 6, "Samuel"}, {5, 5, 8, "WinChip 2 C6+,W2,W2A,W2B"}, {5, 5, 9, "WinChip 3 W3"},
    {5, 5, 10, "WinChip 4 W4A"}, {5, 6, 6, "Cyrix III Samuel (WinChip C5A core)"},
    {5, 6, 7, "C3 Samuel 2 (WinChip C5B core)/C3 Ezra"}, {5, 6, 8, "C3 Ezra-T"}, {5, 6, 9, "C3 Nehemiah"},
    {6, 5, 0, "mP6 iDragon 6401,6441 Kirin"}, {6, 5, 1, "mP6 iDragon 6510 Lynx"}, {6, 5, 8, "mP6 iDragon II"},
    {6, 5, 9, "mP6 iDragon II (new)"},
    {7, 5, 4, "Crusoe TM3x00,TM5x00"},
};

int VendorRowOf(const std::string& vendorId) {
  for (size_t i = 0; i < sizeof(kCpuVendorTable) / sizeof(kCpuVendorTable[0]); ++i)
    if (vendorId == kCpuVendorTable[i].id) return int(i);
  return -1;
}

}  // namespace

SmbiosStructure SmbiosTable::At(const uint8_t* at) const {
  // After may pass the table's end itself: the remaining size is then 0, less than a header, and
  // the walk ends. The header must fit before the length byte is read.
  if (!at || at < begin_ || size_t(end_ - at) < kSmbiosHeaderSize) return {};
  const uint8_t length = at[1];
  if (length < kSmbiosHeaderSize || size_t(end_ - at) < length) return {};
  return {at, at[0], length, end_};
}

// Searches from the end of the formatted part for two zeros in a row. With a length of 4 and the
// string bytes A 0 B 0 0 behind it, the pair lies at offsets 7 and 8 and the next structure starts
// at 9. Without strings the pair lies at 4 and 5, and the next one starts at 6.
SmbiosStructure SmbiosTable::After(const SmbiosStructure& structure) const {
  if (!structure) return {};
  // The string set ends with a zero right behind a zero: the first zero ends
  // the last string (or stands alone for a set without strings).
  for (const uint8_t* p = structure.data + structure.length; p + 1 < end_; ++p)
    if (p[0] == 0 && p[1] == 0) return At(p + 2);
  return {};
}

SmbiosStructure SmbiosTable::Find(uint8_t type) const {
  // Relies on ascending types: in a table with types 0, 1, 4, 7 a search for 3 stops at 4 and
  // gives none.
  for (SmbiosStructure s = At(begin_); s; s = After(s))
    if (s.type >= type) return s.type == type ? s : SmbiosStructure{};
  return {};
}

std::string GetSmbiosString(uint8_t index, const SmbiosStructure& structure) {
  if (index == 0 || !structure) return {};
  const uint8_t* p = structure.data + structure.length;
  const uint8_t* end = structure.tableEnd;
  for (uint8_t n = 1;; ++n) {
    const uint8_t* zero = p < end ? static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p))) : nullptr;
    if (!zero || zero == p) return {};  // out of the table, or the set's end
    if (n == index) return Trim(std::string(reinterpret_cast<const char*>(p), size_t(zero - p)));
    p = zero + 1;
  }
}

// The flag reports whether a type-4 structure exists at all, so an empty list with the flag set
// means that no socket passed the status test.
std::vector<ProcessorRecord> FirmwareProcessors(const SmbiosTable& table, bool* found) {
  std::vector<ProcessorRecord> records;
  SmbiosStructure s = table.Find(kProcessorType);
  *found = bool(s);
  for (; s && s.type == kProcessorType; s = table.After(s)) {
    if (s.Byte(24) != kPopulatedAndEnabled) continue;
    // Bytes 7, 16 and 32 are string numbers, not text. A shorter structure gives 0 for the
    // serial's byte, and string 0 is the empty text. The word at 22 is the current speed in MHz.
    records.push_back({GetSmbiosString(s.Byte(7), s), GetSmbiosString(s.Byte(16), s), GetSmbiosString(s.Byte(32), s),
                       int(s.Word(22))});
  }
  return records;
}

std::string CpuVendorName(const std::string& vendorId) {
  const int row = VendorRowOf(vendorId);
  return row < 0 ? vendorId : kCpuVendorTable[row].name;
}

std::string CpuModelName(const std::string& vendorId, unsigned family, unsigned model) {
  const int row = VendorRowOf(vendorId);
  for (const ModelRow& m : kCpuModelNames)
    if (int(m.vendor) == row && m.family == family && m.model == model) return m.text;
  return {};
}

#ifdef PEMTRA_HAVE_CPUID

bool HasCpuid() {
  unsigned a, b, c, d;
  // A highest leaf of 0 counts as no CPUID, because CpuidProcessors goes on to read leaf 1 without
  // asking again.
  return __get_cpuid(0, &a, &b, &c, &d) && a != 0;
}

namespace {

std::string VendorId() {
  unsigned a, b, c, d;
  __cpuid(0, a, b, c, d);
  char id[13] = {};
  // The id is spelled in the order EBX, EDX, ECX: Genu, ineI, ntel. The thirteenth byte stays zero
  // and ends the text.
  std::memcpy(id, &b, 4);
  std::memcpy(id + 4, &d, 4);
  std::memcpy(id + 8, &c, 4);
  return id;
}

std::string ModelText(const std::string& vendorId, unsigned leaf1Eax) {
  unsigned a, b, c, d;
  __cpuid(0x80000000u, a, b, c, d);
  // The brand text needs the three leaves up to 0x80000004. They fill 3 times 16 = 48 bytes, and
  // the 49th byte of the buffer ends the text even when the processor uses all 48.
  if (a >= 0x80000004u) {
    unsigned brand[12];
    for (unsigned i = 0; i < 3; ++i) __cpuid(0x80000002u + i, brand[4 * i], brand[4 * i + 1], brand[4 * i + 2], brand[4 * i + 3]);
    char text[49] = {};
    std::memcpy(text, brand, 48);
    return Trim(text);
  }
  // Falls back to the table with the base family and model alone. A signature of 0x673 gives
  // family 6 and model 7, the Katmai row for vendor 0.
  return Trim(CpuModelName(vendorId, (leaf1Eax >> 8) & 0xF, (leaf1Eax >> 4) & 0xF));
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Cycles per microsecond: ten counts of the time-stamp counter over at least
// 10 ms of the monotonic clock each, averaged.
int MeasureMhz() {
  uint64_t sum = 0;
  for (int i = 0; i < 10; ++i) {
    const uint64_t t1 = MonotonicMicroseconds();
    const uint64_t c1 = __rdtsc();
    uint64_t t2;
    do t2 = MonotonicMicroseconds();
    while (t2 - t1 < 10000);
    const uint64_t c2 = __rdtsc();
    // The wait guarantees a divisor of at least 10000. 30,000,000 cycles in 10,000 microseconds
    // give 3000 MHz. Ten rounds take at least 100 ms.
    sum += (c2 - c1) / (t2 - t1);
  }
  return int(sum / 10);
}

}  // namespace

std::vector<ProcessorRecord> CpuidProcessors() {
  std::vector<ProcessorRecord> records;
  if (!HasCpuid()) return records;
  cpu_set_t original;
  if (sched_getaffinity(0, sizeof(original), &original) != 0) return records;
  const std::string vendorId = VendorId();
  std::vector<unsigned> packages;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &original)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
    sched_yield();
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    // The initial APIC id, shifted past the logical processors of a package.
    unsigned perPackage = (b >> 16) & 0xFF;
    if (perPackage == 0) perPackage = 1;
    // Finds how many low APIC id bits count processors within a package, rounded up to a power of
    // two. Six per package give a shift of 3, so ids 0 to 7 belong to package 0 and 8 to 15 to
    // package 1.
    unsigned shift = 0;
    while ((1u << shift) < perPackage) ++shift;
    const unsigned package = (b >> 24) >> shift;
    bool known = false;
    for (unsigned p : packages) known = known || p == package;
    if (known) continue;
    packages.push_back(package);
    records.push_back({CpuVendorName(vendorId), ModelText(vendorId, a), "", MeasureMhz()});
  }
  // Gives the calling thread its own mask back; the loop has no early return that would bypass
  // this.
  sched_setaffinity(0, sizeof(original), &original);
  sched_yield();
  return records;
}

#else

bool HasCpuid() { return false; }
std::vector<ProcessorRecord> CpuidProcessors() { return {}; }

#endif

std::vector<std::string> AdapterNamesOfConfig(const uint8_t* block, size_t length) {
  std::vector<std::string> names;
  if (!block) return names;
  morvane::ConfigRecordWalker walker({block, block + length});
  morvane::ConfigRecord record;
  while (walker.Next(&record)) {
    // The two bytes of the model code end at offset 6, so a shorter record is passed over. The
    // code is stored low byte first.
    if (record.tag != morvane::CFG_ADAPTER || record.length < 6) continue;
    const morvane::ModelCode code = morvane::ModelCode(record.data[4] | record.data[5] << 8);
    if (const morvane::AdapterModel* model = morvane::FindAdapterModel(code)) names.emplace_back(model->name);
  }
  return names;
}

}  // namespace pemtra
