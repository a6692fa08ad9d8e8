// The CAPI control device: "\Device\<name>" with the link
// "\DosDevices\<name>", through which the programs and kernel-mode CAPI
// clients reach the driver. It lives while its creator (the enumerator) or
// any open handle holds it.
//
// Each open handle can carry one registered CAPI application. Reads, writes
// and device-control requests on the handle register and release it, put
// CAPI messages to it (DATA_B3_REQ data copied into the handle's
// B3DataPool) and get the messages queued for it (DATA_B3_IND data appended).
// A READ, WAIT_FOR_SIGNAL or kernel-client get that finds nothing waits on
// the handle's record; the application's signal puts the record on a ready
// list, and one deferred call on the driver task completes what waits.
//
// Addresses a client writes into a message (the data pointers of
// DATA_B3_REQ) are never used: the data always travel behind the message and
// are copied in, and the message goes on carrying the copy's address.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/capi/applic.h"
#include "morvane/orlune/allocate.h"
#include "morvane/system/ntdevice.h"
#include "platform/wdm.h"

namespace morvane {

// Device-control codes: device type 0x8001, buffered.
constexpr uint32_t CapiIoctl(uint32_t function) {
  return platform::CTL_CODE(0x8001, function, platform::METHOD_BUFFERED, platform::FILE_ANY_ACCESS);
}
constexpr uint32_t IOCTL_CAPI_NT_REGISTER = CapiIoctl(0x801);
constexpr uint32_t IOCTL_CAPI_NT_RELEASE = CapiIoctl(0x802);
constexpr uint32_t IOCTL_CAPI_KERNEL_PUT_MESSAGE = CapiIoctl(0x803);
constexpr uint32_t IOCTL_CAPI_KERNEL_GET_MESSAGE = CapiIoctl(0x804);
constexpr uint32_t IOCTL_CAPI_GET_BANNER = CapiIoctl(0x805);
constexpr uint32_t IOCTL_CAPI_GET_VERSION_2 = CapiIoctl(0x806);  // version, second code
constexpr uint32_t IOCTL_CAPI_GET_SERIAL = CapiIoctl(0x807);     // serial number, default controller 1
constexpr uint32_t IOCTL_CAPI_GET_PROFILE_64 = CapiIoctl(0x808);  // the 64-byte profile
constexpr uint32_t IOCTL_CAPI_REGISTER = CapiIoctl(0x810);
constexpr uint32_t IOCTL_CAPI_RELEASE = CapiIoctl(0x811);
constexpr uint32_t IOCTL_CAPI_PUT_MESSAGE = CapiIoctl(0x812);
constexpr uint32_t IOCTL_CAPI_GET_MESSAGE = CapiIoctl(0x813);
constexpr uint32_t IOCTL_CAPI_GET_MANUFACTURER = CapiIoctl(0x814);
constexpr uint32_t IOCTL_CAPI_GET_VERSION = CapiIoctl(0x815);
constexpr uint32_t IOCTL_CAPI_GET_SERIAL_NUMBER = CapiIoctl(0x816);
constexpr uint32_t IOCTL_CAPI_GET_PROFILE = CapiIoctl(0x817);
constexpr uint32_t IOCTL_CAPI_READ_TRACE = CapiIoctl(0x818);
constexpr uint32_t IOCTL_CAPI_WAIT_FOR_SIGNAL = CapiIoctl(0x819);
constexpr uint32_t IOCTL_CAPI_INSTALLED = CapiIoctl(0x81A);
constexpr uint32_t IOCTL_CAPI_GET_MODELS = CapiIoctl(0x81B);
constexpr uint32_t IOCTL_CAPI11_GET_VERSION_STRING = CapiIoctl(0x81C);
constexpr uint32_t IOCTL_CAPI11_REGISTER = CapiIoctl(0x81D);
constexpr uint32_t IOCTL_CAPI_SET_ADAPTER_STATE = CapiIoctl(0x81E);
constexpr uint32_t IOCTL_CAPI_READ_CONFIG_SPACE = CapiIoctl(0x820);
constexpr uint32_t IOCTL_CAPI_WRITE_CONFIG_SPACE = CapiIoctl(0x821);
constexpr uint32_t IOCTL_CAPI_BOOT_DSP = CapiIoctl(0x822);
constexpr uint32_t IOCTL_CAPI_READ_EEPROM = CapiIoctl(0x823);
constexpr uint32_t IOCTL_CAPI_WRITE_EEPROM = CapiIoctl(0x824);
constexpr uint32_t IOCTL_CAPI_READ_KERNEL_MEMORY = CapiIoctl(0x825);
constexpr uint32_t IOCTL_CAPI_WRITE_KERNEL_MEMORY = CapiIoctl(0x826);
constexpr uint32_t IOCTL_CAPI_LIST_APPLICATIONS = CapiIoctl(0x827);
constexpr uint32_t IOCTL_CAPI_LIST_CONTROLLERS = CapiIoctl(0x828);
constexpr uint32_t IOCTL_CAPI_UNSUPPORTED = CapiIoctl(0x829);
constexpr uint32_t IOCTL_CAPI_GET_CONFIGURATION = CapiIoctl(0x830);
constexpr uint32_t IOCTL_CAPI_SET_CONFIGURATION = CapiIoctl(0x831);
constexpr uint32_t IOCTL_CAPI_GET_APP_FLAGS = CapiIoctl(0x833);
constexpr uint32_t IOCTL_CAPI_SET_APP_FLAGS = CapiIoctl(0x834);
constexpr uint32_t IOCTL_CAPI_CLEAR_APP_FLAGS = CapiIoctl(0x835);
constexpr uint32_t IOCTL_CAPI_SET_TRACE_LEVEL = CapiIoctl(0x836);
constexpr uint32_t IOCTL_CAPI_READ_STATUS = CapiIoctl(0x837);

// CAPI info values as operating-system status codes, for the requests whose
// answer is a status (kernel clients, the older register): 17 pairs and the
// end row {0, STATUS_INVALID_PARAMETER}, whose status every other info gets.
struct CapiInfoStatus {
  uint32_t info;
  NTSTATUS status;
};
extern const CapiInfoStatus CapiInfoStatusTable[18];
NTSTATUS CapiInfoToStatus(uint32_t info);

// ---------------------------------------------------------------------------
// B3DataPool: the handle's slots for DATA_B3_REQ data. Every logical
// connection has 7 slots of (maximum data length rounded up to 4) + 24
// bytes; the number of B3 blocks asked for at registration does not enter.
// A slot stays taken until the confirmation of its block is fetched or the
// DISCONNECT_B3_RESP of its NCCI is put.

class B3DataPool {
 public:
  static constexpr uint32_t kSlotHeader = 24;
  static constexpr uint32_t kSlotsPerConnection = 7;
  static constexpr size_t kMinimumSize = 64;
  // A pool larger than this is refused at registration: the sizes come from
  // the client, the memory is the host's.
  static constexpr size_t kMaximumSize = 16u << 20;
  static constexpr uint32_t kFreeNcci = 0xFFFFFFFF;

  struct Slot {
    Slot* nextFree;      // while free
    uint32_t ncci;       // kFreeNcci while free
    uint16_t appHandle;  // the application's own DataHandle
    uint16_t index;      // position in the pool, fixed when first handed out
    uint8_t reserved[8];
    uint8_t data[1];     // capacity: slot size - kSlotHeader
  };

  // The data are rounded up to 8 bytes, not 4, so that every slot header
  // is aligned for its pointer.
  static uint32_t SlotSizeFor(uint32_t maxB3DataLength) { return ((maxB3DataLength + 7) & ~7u) + kSlotHeader; }
  // The pool's byte size for the registration values; 0 when it is larger
  // than kMaximumSize.
  static size_t SizeFor(uint32_t maxLogicalConnections, uint32_t maxB3DataLength);

  B3DataPool() = default;
  ~B3DataPool();
  B3DataPool(const B3DataPool&) = delete;
  B3DataPool& operator=(const B3DataPool&) = delete;

  // Allocates and zeroes the pool; false when the size is refused or no
  // memory is to be had.
  bool Create(uint32_t maxLogicalConnections, uint32_t maxB3DataLength);

  // A free slot, else the next unused one, else none.
  Slot* Take();
  void Free(Slot* slot);
  // The slot at `index` when it has been handed out, else none.
  Slot* At(uint32_t index) const;
  // Frees every slot of the NCCI.
  void FreeNcci(uint32_t ncci);

  uint32_t Capacity() const { return slotSize_ - kSlotHeader; }
  uint32_t SlotSize() const { return slotSize_; }
  uint32_t HandedOut() const { return handedOut_; }
  uint32_t SlotCount() const;
  // Slots taken now (diagnostics, tests).
  uint32_t InUse() const;

 private:
  uint8_t* start_ = nullptr;
  uint8_t* nextUnused_ = nullptr;
  uint8_t* end_ = nullptr;
  Slot* freeList_ = nullptr;
  uint32_t slotSize_ = kSlotHeader;
  uint32_t handedOut_ = 0;
};

// ---------------------------------------------------------------------------
// ApplicationHandle: the control device's record of one handle's
// application, from registration to release (or close).

class ApplicationHandle : public HeapObject {
 public:
  // The record with its pool for the application (whose reference it takes
  // over), signalling it from now on; none (info 0x1008) when the pool or
  // the record cannot be had: the caller then releases the application.
  static ApplicationHandle* Create(Application* application, uint32_t maxLogicalConnections,
                                   uint32_t maxB3DataLength);

  void AddRef() { references_.fetch_add(1); }
  // The last reference frees the pool and the record.
  void Release();

  Application* GetApplication() const { return application_; }
  IrpList& Waiters() { return waiters_; }
  B3DataPool& Pool() { return pool_; }

  // Stops the signal, cancels what waits, releases the application and
  // drops the first reference. The application's Info.
  uint16_t ReleaseApplication();

  // The put road: DATA_B3_REQ data into a slot, the message with the slot's
  // address to the application. `message` covers the message's total length
  // (it may be changed in place: the application id is set); `data` holds
  // the DATA_B3_REQ data. The CAPI Info.
  uint16_t CopyDataB3Req(std::span<uint8_t> message, const uint8_t* data);
  // The get road, confirmation side: a DATA_B3_CONF frees its slot and
  // carries the application's own DataHandle again.
  void TreatConfirmation(uint8_t* message);

  // Completes waiting requests while messages are queued.
  void CompleteWaiters();

  // The link in the ready list of the signal (under DriverLock);
  // self-linked while the record is not listed.
  struct ReadyLink {
    platform::LIST_ENTRY entry;
    ApplicationHandle* owner;
  };
  ReadyLink readyLink;

 private:
  explicit ApplicationHandle(Application* application);
  ~ApplicationHandle();

  Application* application_;  // counted; none after release
  IrpList waiters_;
  std::atomic<int32_t> busy_{0};
  std::atomic<int32_t> references_{1};
  B3DataPool pool_;
};

// Records alive now; when the last one goes the heap report is printed.
int32_t LiveApplicationHandles();

// Runs when a get or wait found the queue empty, before its request joins
// the handle's waiters: a test puts a message there, the moment a real one
// can slip in. Answers the hook it replaces; none by default.
using BeforeJoiningWaitersHook = void (*)(Application* application);
BeforeJoiningWaitersHook SetBeforeJoiningWaitersForTesting(BeforeJoiningWaitersHook hook);

// The CAPI 1.1 layer installs its registration here; without it the CAPI
// 1.1 register request answers 0x1009 (CAPI not installed).
struct CapiRegistration {
  Application* application = nullptr;  // holds one reference for the caller
  uint16_t info = 0;
};
using CapiRegisterFunction = CapiRegistration (*)(ApplicationSignalTarget* target, uint32_t messageBufferSize,
                                                  uint32_t maxLogicalConnections, uint32_t maxB3Blocks,
                                                  uint32_t maxB3DataLength);
void SetCapi11Registration(CapiRegisterFunction registration);

// ---------------------------------------------------------------------------

class CapiControlDevice : public DriverDevice, public HeapObject, public ApplicationSignalTarget {
 public:
  static constexpr uint32_t kDeviceType = 0x2A;
  // "\DosDevices\" and a device name of at most 16 bytes, with room to spare.
  static constexpr size_t kMaxLinkName = 64;

  ~CapiControlDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }

  // One reference for the creator and one per open handle; the last
  // release destroys the device, its link and its device object.
  void AddRef() { references_.fetch_add(1); }
  void Release();
  int32_t References() const { return references_.load(); }
  const char* LinkName() const { return linkName_; }

  // The record of a handle, or none.
  static ApplicationHandle* FindHandle(platform::FILE_OBJECT* fileObject);

  // The notification interface: the CAPI layer queued a message for an
  // application of this device (called under DriverLock). The handle
  // record joins the ready list once; one deferred call completes its
  // waiting requests later. A record with nothing waiting is left alone.
  void SignalApplication(Application* application) override;
  static void SignalRecord(Application* application);

  static const IrpDispatchRow CapiIoctlTable[];
  static const IrpDispatchTable kDispatchTable;

 protected:
  void CapiCreate(IrpContext& context);
  void CapiCleanup(IrpContext& context);
  void CapiClose(IrpContext& context);
  void CapiRead(IrpContext& context);
  void CapiWrite(IrpContext& context);
  void IoctlRegister(IrpContext& context);
  void IoctlRegister11(IrpContext& context);
  void IoctlNtRegister(IrpContext& context);
  void IoctlRelease(IrpContext& context);
  void IoctlNtRelease(IrpContext& context);
  void IoctlPutMessage(IrpContext& context);
  void IoctlGetMessage(IrpContext& context);
  void IoctlWaitForSignal(IrpContext& context);
  void IoctlKernelPutMessage(IrpContext& context);
  void IoctlKernelGetMessage(IrpContext& context);

 private:
  friend CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName);
  CapiControlDevice(DEVICE_OBJECT* deviceObject, const char* linkName);

  // Registers through `registration` and creates the handle's record; the
  // CAPI Info and the application id.
  uint16_t RegisterHandle(platform::FILE_OBJECT* fileObject, CapiRegisterFunction registration, uint32_t messageBuffer,
                          uint32_t connections, uint32_t blocks, uint32_t dataLength, uint16_t* applId);
  // A register request whose input holds the four sizes of RegisterHandle,
  // each `width` bytes wide, answered with {Info, ApplId}.
  void RegisterAndAnswer(IrpContext& context, CapiRegisterFunction registration, uint32_t width);
  // Removes the handle's record from the map and releases it; `found` tells
  // whether there was one.
  uint16_t ReleaseFileApplication(platform::FILE_OBJECT* fileObject, bool* found);

  char linkName_[kMaxLinkName];
  std::atomic<int32_t> references_{1};
};

// Creates "\Device\<deviceName>" (device type 0x2A, FILE_DEVICE_SECURE_OPEN,
// not exclusive, direct I/O) with its object and the link
// "\DosDevices\<deviceName>". None when the device object cannot be created
// or the name does not fit.
CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName);

}  // namespace morvane
