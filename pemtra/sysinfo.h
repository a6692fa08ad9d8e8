// The system information of the trace viewer's problem report: the
// operating system, the BIOS and the machine as the firmware names them,
// the processors with their clock, and the adapters configured in the
// driver. Free functions with two process-wide caches (the SMBIOS table
// copy and the processor records), started and ended by the module
// wxSystemInfo. GUI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <wx/module.h>
#include <wx/string.h>

#include "pemtra/sysinfo_data.h"

namespace pemtra {

class wxSystemInfo : public wxModule {
 public:
  bool OnInit() override;
  void OnExit() override;

 private:
  wxDECLARE_DYNAMIC_CLASS(wxSystemInfo);
};

wxString GetOsDescription();
bool GetBiosInfo(wxString& vendor, wxString& version, wxString& date);
bool GetSystemProductInfo(wxString& manufacturer, wxString& product, wxString& version, wxString& serial);
bool GetCpuInfo(int& logicalCount, std::vector<ProcessorRecord>& records);
bool GetCpuSummary(int& logicalCount, int& processorCount, wxString& vendor, wxString& model, int& speed);
bool GetAdapterList(wxString& manufacturerText, std::vector<wxString>& names);

// The firmware's table: /sys/firmware/dmi/tables/DMI (never physical
// memory). Without it the BIOS and product texts come from the files of
// /sys/class/dmi/id. Tests point both elsewhere; empty texts restore them.
void SetFirmwareSources(const std::string& tablePath, const std::string& idDirectory);
// True when the table copy exists after the call.
bool ReadSmbiosTable();
// Replaces the table copy by `length` bytes of `source`.
void StoreSmbiosTable(size_t length, const void* source);
void FreeSmbiosTable();
SmbiosStructure FindSmbiosStructure(uint8_t type);
// Forgets the processor records (tests).
void ResetCpuCache();

// One device-control request on a handle of its own, opened by the control
// device's name rule; the bytes returned, or -1 when no device opens.
long SysInfoIoctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength);

}  // namespace pemtra
