/*
 * Answers questions about the machine: firmware, product, processors and the adapters behind the
 * control device. Firmware facts come from the SMBIOS table, which is read on first need and kept
 * until it is freed or replaced; when no table can be read, the BIOS and product queries turn to
 * the kernel's text files instead. Processor records have a cache of their own, with CPUID as the
 * second source. The adapter list bypasses all this and sends requests to the control device.
 */
#include "pemtra/sysinfo.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <wx/intl.h>
#include <wx/utils.h>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"

namespace pemtra {

// The toolkit finds its modules through this class information; without it OnInit and OnExit would
// not be called.
wxIMPLEMENT_DYNAMIC_CLASS(wxSystemInfo, wxModule);

namespace {

constexpr char kDefaultTable[] = "/sys/firmware/dmi/tables/DMI";
constexpr char kDefaultIdDirectory[] = "/sys/class/dmi/id";
// The tables of today's firmware are some kilobytes; a larger file is cut.
constexpr size_t kMaxTable = 1 << 20;
constexpr uint32_t kManufacturerSize = 68;
constexpr uint32_t kConfigurationSize = 16384;

std::string g_tablePath = kDefaultTable;
std::string g_idDirectory = kDefaultIdDirectory;
// Owned here; null means that no table is held and the next ReadSmbiosTable tries the file.
std::vector<uint8_t>* g_table = nullptr;
std::vector<ProcessorRecord> g_processors;

SmbiosTable Table() { return g_table ? SmbiosTable(g_table->data(), g_table->size()) : SmbiosTable(); }

wxString Text(const std::string& bytes) {
  // The conversion gives an empty text when the bytes are not valid in the C library's character
  // set. A lone 0xFC under UTF-8 is such a case; ISO 8859-1 accepts any byte and makes it "ü".
  wxString text(bytes.c_str(), wxConvLibc);
  return text.empty() && !bytes.empty() ? wxString(bytes.c_str(), wxConvISO8859_1) : text;
}

// One text of /sys/class/dmi/id, first line, trimmed.
wxString IdText(const char* name) {
  // A file that is missing or may not be read, as product_serial often is for ordinary users,
  // simply gives an empty text.
  std::ifstream in(g_idDirectory + "/" + name);
  std::string line;
  std::getline(in, line);
  return Text(line).Trim(true).Trim(false);
}

bool AnyText(std::initializer_list<const wxString*> texts) {
  for (const wxString* text : texts)
    if (!text->empty()) return true;
  return false;
}

}  // namespace

bool wxSystemInfo::OnInit() {
  FreeSmbiosTable();
  return true;
}

void wxSystemInfo::OnExit() { FreeSmbiosTable(); }

void SetFirmwareSources(const std::string& tablePath, const std::string& idDirectory) {
  g_tablePath = tablePath.empty() ? kDefaultTable : tablePath;
  g_idDirectory = idDirectory.empty() ? kDefaultIdDirectory : idDirectory;
  // Drops the table read from the old path, so that the next query reads the new one.
  FreeSmbiosTable();
}

void FreeSmbiosTable() {
  delete g_table;
  g_table = nullptr;
}

void StoreSmbiosTable(size_t length, const void* source) {
  // The old table goes before the source is copied, so `source` must not point into it. A stored
  // table, even one of length 0, keeps ReadSmbiosTable from opening the file.
  FreeSmbiosTable();
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  g_table = new std::vector<uint8_t>(bytes, bytes + length);
}

bool ReadSmbiosTable() {
  if (g_table) return true;
  std::ifstream in(g_tablePath, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes(kMaxTable);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // A file shorter than the buffer sets the stream's fail state, so the byte count decides and not
  // the stream. No bytes at all counts as no table, which lets the callers use the text files.
  const size_t got = size_t(in.gcount());
  if (got == 0) return false;
  StoreSmbiosTable(got, bytes.data());
  return true;
}

SmbiosStructure FindSmbiosStructure(uint8_t type) {
  if (!ReadSmbiosTable()) return {};
  return Table().Find(type);
}

wxString GetOsDescription() {
  wxString text = wxGetOsDescription();
  if (wxIsPlatform64Bit()) text += _(" (64bit)");
  return text;
}

bool GetBiosInfo(wxString& vendor, wxString& version, wxString& date) {
  if (ReadSmbiosTable()) {
    // Type 0 is the BIOS structure in SMBIOS. Its bytes 4, 5 and 8 hold string numbers, not text,
    // and GetSmbiosString looks these up. A table without the structure ends the query; the text
    // files are not asked then.
    const SmbiosStructure s = FindSmbiosStructure(0);
    if (!s) return false;
    vendor = Text(GetSmbiosString(s.Byte(4), s));
    version = Text(GetSmbiosString(s.Byte(5), s));
    date = Text(GetSmbiosString(s.Byte(8), s));
  } else {
    // Read into locals first, so the caller's texts stay as they were when all three are empty.
    const wxString v = IdText("bios_vendor"), r = IdText("bios_version"), d = IdText("bios_date");
    if (!AnyText({&v, &r, &d})) return false;
    vendor = v;
    version = r;
    date = d;
  }
  return AnyText({&vendor, &version, &date});
}

bool GetSystemProductInfo(wxString& manufacturer, wxString& product, wxString& version, wxString& serial) {
  if (ReadSmbiosTable()) {
    // Type 1 describes the system; bytes 4 to 7 are again string numbers.
    const SmbiosStructure s = FindSmbiosStructure(1);
    if (!s) return false;
    manufacturer = Text(GetSmbiosString(s.Byte(4), s));
    product = Text(GetSmbiosString(s.Byte(5), s));
    version = Text(GetSmbiosString(s.Byte(6), s));
    serial = Text(GetSmbiosString(s.Byte(7), s));
  } else {
    const wxString m = IdText("sys_vendor"), p = IdText("product_name"), v = IdText("product_version"),
                   n = IdText("product_serial");
    if (!AnyText({&m, &p, &v, &n})) return false;
    manufacturer = m;
    product = p;
    version = v;
    serial = n;
  }
  return AnyText({&manufacturer, &product, &version, &serial});
}

// Neither a new table nor new firmware paths clear these records, so call this as well when the
// processors should be read again.
void ResetCpuCache() { g_processors.clear(); }

bool GetCpuInfo(int& logicalCount, std::vector<ProcessorRecord>& records) {
  logicalCount = int(sysconf(_SC_NPROCESSORS_ONLN));
  // The online count above is asked anew on each call, but the records only while the cache is
  // empty. An empty result is therefore not remembered, and the sources are tried again next time.
  if (g_processors.empty()) {
    bool inFirmware = false;
    if (ReadSmbiosTable()) g_processors = FirmwareProcessors(Table(), &inFirmware);
    // Firmware processor structures without a usable socket give no records;
    // CPUID is asked only when the firmware has none at all.
    if (!inFirmware) {
      if (!HasCpuid()) return false;
      g_processors = CpuidProcessors();
    }
  }
  records = g_processors;
  return true;
}

bool GetCpuSummary(int& logicalCount, int& processorCount, wxString& vendor, wxString& model, int& speed) {
  std::vector<ProcessorRecord> records;
  // The result is not needed: on failure the records stay empty, which is tested below, and the
  // logical count is set in either case.
  GetCpuInfo(logicalCount, records);
  processorCount = int(records.size());
  if (records.empty()) return false;
  vendor = Text(records[0].vendor);
  model = Text(records[0].model);
  speed = records[0].speed;
  return true;
}

long SysInfoIoctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength) {
  std::unique_ptr<platform::ControlHandle> handle;
  if (!platform::NT_SUCCESS(platform::OpenControlDevice(&handle))) return -1;
  platform::Overlapped overlapped;
  // Gives -1 when the device cannot be opened and 0 when the request is not pending, so callers
  // can tell no device from no data.
  if (handle->DeviceIoControl(code, input, inputLength, output, outputLength, &overlapped) !=
      platform::STATUS_PENDING)
    return 0;
  overlapped.Wait();
  // Capped so that callers can use the result as a bound on their buffer: 80 reported for a buffer
  // of 68 gives 68.
  return long(std::min(overlapped.Information(), outputLength));
}

bool GetAdapterList(wxString& manufacturerText, std::vector<wxString>& names) {
  manufacturerText.clear();
  names.clear();
  char answer[kManufacturerSize] = {};
  const uint32_t controller = 0;
  const long got = SysInfoIoctl(morvane::IOCTL_CAPI_GET_MANUFACTURER, &controller, sizeof(controller), answer,
                                sizeof(answer));
  if (got < 0) return false;
  // The text starts after the first four bytes. A full answer of 68 bytes leaves at most 64 for
  // it, and strnlen stops there if no terminator comes.
  if (got > 4) manufacturerText = Text(std::string(answer + 4, strnlen(answer + 4, size_t(got) - 4)));
  std::vector<uint8_t> block(kConfigurationSize);
  long length = SysInfoIoctl(morvane::IOCTL_CAPI_GET_CONFIGURATION, nullptr, 0, block.data(), kConfigurationSize);
  // A failed configuration request leaves the list empty but still returns true, as the first
  // request did reach the device.
  if (length < 0) length = 0;
  for (const std::string& name : AdapterNamesOfConfig(block.data(), size_t(length))) names.push_back(Text(name));
  return true;
}

}  // namespace pemtra
