// The service requests of the control device: everything it answers besides
// carrying CAPI applications. The CAPI information calls (manufacturer,
// version, serial number, profile), the trace ring and its flags, the status
// area, the supported models, the configuration block, adapter state, a
// board's configuration space, DSP boot and EEPROM, driver memory, lists of
// applications and controllers, and the per-application option flags.
//
// Each handler has the shape of a request-table row handler and runs between
// HoldDriverTask and ReleaseDriverTask. CapiServiceRows lists them with their
// codes and modes for the control device's table.
//
// Administrative requests (they change the driver or show its memory) are
// served only to a peer whose credentials are root or the host's own user;
// requests from inside the driver host carry no credentials and are served.
// The immediate requests hold the configuration gate shared, so none of them
// runs while a new configuration is applied.
#pragma once
#include <cstdint>

#include "morvane/system/ioctlnt.h"
#include "morvane/system/ntdevice.h"
#include "platform/wdm.h"

namespace morvane {

class Application;

// What the driver reports as its versions.
inline constexpr uint16_t kCapiMajorVersion = 2;
inline constexpr uint16_t kCapiMinorVersion = 0;
inline constexpr uint16_t kDriverMajorVersion = 3;
inline constexpr uint16_t kDriverMinorVersion = 7;
inline constexpr const char kDriverBuildText[] = "24-g7090e17";
// The product and its full version text; the manufacturer of controller 0.
inline constexpr const char kDriverBanner[] = "Velmora ISDN Morvane CAPI 2.0 3.7.24-g7090e17";
inline constexpr const char kCapi11VersionText[] = "Version 1.1, Profil A, Rev. 3.7.24-g7090e17";

inline constexpr uint32_t kTraceReadSize = 32768;
inline constexpr uint32_t kStatusReadSize = 32768;
inline constexpr uint32_t kModelCodesSize = 2 * 67;
inline constexpr uint32_t kManufacturerOutputMin = 68;
inline constexpr uint32_t kCapiInfoNoController = 0x2002;

// The handle's application (set by the control device once handles own
// applications); without a lookup every handle is one without application.
using HandleApplicationLookup = Application* (*)(DriverDevice* device, platform::FILE_OBJECT* fileObject);
void SetHandleApplicationLookup(HandleApplicationLookup lookup);

// True when the request comes from inside the host or from a peer that is
// root or the host's own user.
bool IsAdministrativePeer(const IrpContext& context);
// The same for the peer of a handle.
bool IsAdministrativeFile(const platform::FILE_OBJECT* file);

// True when [address, address + length) lies inside one allocated block of
// the driver heap, the only memory the kernel-memory requests may touch.
bool IsDriverHeapRange(uint64_t address, uint32_t length);

// The configuration block as a peer that is not administrative gets it:
// every SIP password of a line (keys 103 and 107 of a CFG_LINE inside a
// CFG_ADAPTER) becomes an empty string record, and the lengths of the line
// and adapter records shrink by what was taken out. The walk stops at the
// first record that is not whole and leaves out adapter records too short
// for their header, so the copy is a valid block whatever the input. Writes the copy to `out` when given (room for `length` bytes
// is always enough) and returns its length.
size_t CopyConfigWithoutSecrets(const uint8_t* block, size_t length, uint8_t* out);

// The handlers, as rows of the control device's request table.
void IoctlGetBanner(DriverDevice* device, IrpContext& context);
void IoctlGetVersion(DriverDevice* device, IrpContext& context);
void IoctlGetSerial(DriverDevice* device, IrpContext& context);
void IoctlGetSerialNumber(DriverDevice* device, IrpContext& context);
void GetProfile(DriverDevice* device, IrpContext& context);
void IoctlGetProfile(DriverDevice* device, IrpContext& context);
void IoctlGetManufacturer(DriverDevice* device, IrpContext& context);
void IoctlReadTrace(DriverDevice* device, IrpContext& context);
void IoctlSetTrace(DriverDevice* device, IrpContext& context);
void IoctlReadStatus(DriverDevice* device, IrpContext& context);
void IoctlInstalled(DriverDevice* device, IrpContext& context);
void IoctlGetModels(DriverDevice* device, IrpContext& context);
void IoctlGetVersionString11(DriverDevice* device, IrpContext& context);
void IoctlSetAdapterState(DriverDevice* device, IrpContext& context);
void IoctlReadConfigSpace(DriverDevice* device, IrpContext& context);
void IoctlWriteConfigSpace(DriverDevice* device, IrpContext& context);
void IoctlBootDsp(DriverDevice* device, IrpContext& context);
void IoctlReadEeprom(DriverDevice* device, IrpContext& context);
void IoctlWriteEeprom(DriverDevice* device, IrpContext& context);
void IoctlReadKernelMemory(DriverDevice* device, IrpContext& context);
void IoctlWriteKernelMemory(DriverDevice* device, IrpContext& context);
void IoctlListApplications(DriverDevice* device, IrpContext& context);
void IoctlListControllers(DriverDevice* device, IrpContext& context);
void IoctlUnsupported(DriverDevice* device, IrpContext& context);
void IoctlGetConfiguration(DriverDevice* device, IrpContext& context);
void IoctlSetConfiguration(DriverDevice* device, IrpContext& context);
void IoctlGetAppFlags(DriverDevice* device, IrpContext& context);
void IoctlSetAppFlags(DriverDevice* device, IrpContext& context);
void IoctlClearAppFlags(DriverDevice* device, IrpContext& context);

// The rows above with their codes and modes, ended by EndOfTable; and the
// same as a table for chaining below the control device's own rows.
extern const IrpDispatchRow CapiServiceRows[];
extern const IrpDispatchTable CapiServiceTable;

}  // namespace morvane
