// The device framework: every device object of the driver is wrapped by a
// DriverDevice, which turns an IRP into a call of a member handler chosen
// from a constant request table, runs it at once in the caller's thread or
// later, one at a time, on the framework's one system work item, and
// completes the IRP afterwards unless the handler kept it. WdmDevice adds
// what a device in a plug-and-play stack needs: the lower device, the
// plug-and-play states, forwarding, and system and device power.
//
// Handlers always run between HoldDriverTask and ReleaseDriverTask, so a
// request never runs together with the deferred protocol processing, and
// two queued handlers never run together.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/core/capifmt.h"
#include "platform/ntstatus.h"
#include "platform/wdm.h"

namespace morvane {

using platform::DEVICE_OBJECT;
using platform::DRIVER_OBJECT;
using platform::IRP;
using platform::NTSTATUS;

class DriverDevice;
class IrpContext;

// ---------------------------------------------------------------------------
// Request tables

// Queued rows run on the request work item, immediate rows in the caller's
// thread.
enum IrpMode : uint64_t { kImmediate = 0, kQueued = 1 };

constexpr uint32_t kAnyCode = 0xFFFFFFFF;
constexpr uint32_t kEndOfTable = 0xFFFFFFFF;

using IrpHandler = void (*)(DriverDevice* device, IrpContext& context);

// One row: major function; for device control and internal device control
// the control code with its two method bits cleared, else the minor
// function (kAnyCode matches every one); mode; handler.
struct IrpDispatchRow {
  uint32_t major;
  uint32_t code;
  IrpMode mode;
  IrpHandler handler;
};

// A class's rows (ended by a row whose major is kEndOfTable) and the table
// of its base class, searched after them: a derived row shadows a base row
// with the same key.
struct IrpDispatchTable {
  const IrpDispatchTable* next;
  const IrpDispatchRow* rows;
};

namespace detail {
template <typename Method>
struct HandlerClass;
template <typename T>
struct HandlerClass<void (T::*)(IrpContext&)> {
  using type = T;
};
}  // namespace detail

// A row for a member handler of the device class T: Row<&T::OnRead>(...).
template <auto Method>
constexpr IrpDispatchRow Row(uint32_t major, uint32_t code, IrpMode mode) {
  using T = typename detail::HandlerClass<decltype(Method)>::type;
  return IrpDispatchRow{major, code, mode,
                        [](DriverDevice* device, IrpContext& context) { (static_cast<T*>(device)->*Method)(context); }};
}
constexpr IrpDispatchRow EndOfTable() { return IrpDispatchRow{kEndOfTable, 0, kImmediate, nullptr}; }

// ---------------------------------------------------------------------------
// IrpContext: one per handler call.

class IrpContext {
 public:
  // Records the IRP's IoStatus as it arrived and zeroes it.
  explicit IrpContext(IRP* irp);
  IrpContext(const IrpContext&) = delete;
  IrpContext& operator=(const IrpContext&) = delete;

  IRP* Irp() const { return irp_; }
  platform::IO_STACK_LOCATION* Stack() const { return platform::IoGetCurrentIrpStackLocation(irp_); }
  NTSTATUS Status() const { return status_; }
  // What the handler reports; while the context owns the IRP also its
  // IoStatus.Status.
  void SetStatus(NTSTATUS status);
  NTSTATUS IncomingStatus() const { return incomingStatus_; }
  uint64_t IncomingInformation() const { return incomingInformation_; }
  // Puts back what the IRP arrived with (plug-and-play queries nobody here
  // answers).
  void RestoreIncoming();

  // While set, the dispatcher completes the IRP after the handler returns.
  bool CompleteOnReturn() const { return completeOnReturn_; }
  // A handler that completes or passes on the IRP itself takes it over.
  void TakeOver() { completeOnReturn_ = false; }
  // STATUS_PENDING in IRP and context, SL_PENDING_RETURNED, taken over.
  void MarkPending();

  uint32_t GetInputLength() const;
  uint32_t GetOutputLength() const;
  // None when the buffer is shorter than `n` bytes; `status` (when not 0)
  // becomes the request's status then.
  void* GetInputBuffer(uint32_t n, NTSTATUS status);
  // Sets Information to `n`; on failure back to 0, as above.
  void* GetOutputBuffer(uint32_t n, NTSTATUS status);
  // Packs the values after a CapiFormat and writes them as the output;
  // too small an output gives STATUS_INSUFFICIENT_RESOURCES, Information 0.
  NTSTATUS WriteOutputV(const char* format, const CapiArg* args, size_t argCount);
  template <typename... Args>
  NTSTATUS WriteOutput(const char* format, const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    return WriteOutputV(format, slots, sizeof...(Args));
  }

 private:
  // Where the buffers of this request lie; none without one.
  void* BufferFor(bool output) const;

  IRP* irp_;
  NTSTATUS status_ = platform::STATUS_SUCCESS;
  NTSTATUS incomingStatus_;
  uint64_t incomingInformation_;
  bool completeOnReturn_ = true;
};

// ---------------------------------------------------------------------------
// IrpList: waiting IRPs that can be cancelled while they wait.

// The cancel routine of every queued or waiting IRP: unlinks it and
// completes it with STATUS_CANCELLED.
void CancelQueuedIrp(DEVICE_OBJECT* deviceObject, IRP* irp);

class IrpList {
 public:
  IrpList();
  // Cancels what is still waiting.
  ~IrpList();
  IrpList(const IrpList&) = delete;
  IrpList& operator=(const IrpList&) = delete;

  // An IRP already cancelled gets STATUS_CANCELLED (its dispatcher completes
  // it); else it waits, marked pending. True when the list was empty before.
  bool Push(IrpContext& context);
  // The oldest waiting IRP, no longer cancellable, or none.
  IRP* Pop();
  // Completes every waiting IRP with STATUS_CANCELLED.
  void CancelAll();
  bool IsEmpty() const;

 private:
  platform::LIST_ENTRY head_;
};

// Completes the IRP on WorkerThread at passive level, for callers that
// cannot complete it where they are (raised level, under DriverLock).
void QueueIrpCompletion(IRP* irp);

// ---------------------------------------------------------------------------
// DriverDevice

class DriverDevice {
 public:
  // Enters {device object -> this} in DeviceMap and clears
  // DO_DEVICE_INITIALIZING. Without a device object (tests that keep their
  // own DeviceMap entry) nothing is entered and nothing deleted.
  explicit DriverDevice(DEVICE_OBJECT* deviceObject = nullptr);
  DriverDevice(const DriverDevice&) = delete;
  DriverDevice& operator=(const DriverDevice&) = delete;

  virtual const IrpDispatchTable* GetDispatchTable() const;
  virtual NTSTATUS Dispatch(IRP* irp);
  // Leaves DeviceMap and the work item's list, fails the IRPs still queued
  // for it with STATUS_DELETE_PENDING and deletes the device object.
  virtual ~DriverDevice();

  DEVICE_OBJECT* DeviceObject() const { return deviceObject_; }

  // The first row of the chain whose major function and code match.
  static const IrpDispatchRow* FindDispatchRow(const DriverDevice* device, IRP* irp);

  // Device tables of classes that add no rows of their own.
  static const IrpDispatchTable kDispatchTable;

 protected:
  // Queued row: queue the IRP for the work item; immediate row: run the
  // handler here.
  void QueueDispatch(const IrpDispatchRow* row, IrpContext& context);
  // Runs the row for the IRP and completes it when the context still owns
  // it and it is not pending. The context's status.
  NTSTATUS DispatchRow(const IrpDispatchRow* row, IRP* irp);

 private:
  friend class RequestWorkItem;

  // The link in the list of devices with queued IRPs; self-linked while the
  // device is not listed.
  struct ListedLink {
    platform::LIST_ENTRY entry;
    DriverDevice* owner;
  };

  DEVICE_OBJECT* deviceObject_;
  platform::LIST_ENTRY queue_;  // IRPs queued for the work item
  ListedLink listed_;
  bool* drainAlive_ = nullptr;  // set while the work item drains this device
};

// True while no request work item is queued or running (tests).
bool RequestWorkItemIdle();

// ---------------------------------------------------------------------------
// WdmDevice

enum PnpState : int32_t {
  kPnpNotStarted = 0,
  kPnpStopped = 1,
  kPnpStarted = 2,
  kPnpStopPending = 3,
  kPnpRemovePending = 4,
  kPnpSurpriseRemoved = 5,
  kPnpRemoved = 6,
};

class WdmDevice : public DriverDevice {
 public:
  // Attaches to the physical device object when one is given and asks it
  // for the power capabilities.
  explicit WdmDevice(DEVICE_OBJECT* deviceObject = nullptr, DEVICE_OBJECT* physicalDeviceObject = nullptr);
  // Cancels a waiting wait-wake request and detaches.
  ~WdmDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override;
  NTSTATUS Dispatch(IRP* irp) override;
  virtual void OnPowerUp() {}
  // Passes the system power IRP in progress down.
  virtual void OnPowerDown();
  virtual bool CanPowerDown() { return true; }

  // The request goes to the lower device and is no longer the context's.
  // 0 without a lower device.
  NTSTATUS ForwardIrp(IrpContext& context);
  // The request goes down and comes back: the context keeps it with its
  // final status. 0 without a lower device.
  NTSTATUS ForwardIrpAndWait(IrpContext& context);

  DEVICE_OBJECT* PhysicalDeviceObject() const { return physicalDeviceObject_; }
  DEVICE_OBJECT* LowerDevice() const { return lowerDevice_; }
  PnpState State() const { return pnpState_; }
  PnpState PreviousState() const { return previousPnpState_; }
  platform::DEVICE_POWER_STATE CurrentDevicePowerState() const { return devicePowerState_; }
  platform::SYSTEM_POWER_STATE LastSystemPowerState() const { return systemPowerState_; }
  platform::DEVICE_POWER_STATE PowerStateFor(platform::SYSTEM_POWER_STATE state) const;
  platform::SYSTEM_POWER_STATE SystemWake() const { return systemWake_; }
  platform::DEVICE_POWER_STATE DeviceWake() const { return deviceWake_; }
  IRP* WaitWakeIrp() const { return waitWakeIrp_; }

  static const IrpDispatchTable kDispatchTable;

 protected:
  void SetState(PnpState state);
  void RestorePreviousState();

  void OnPnpStart(IrpContext& context);
  void OnPnpQueryStop(IrpContext& context);
  void OnPnpCancelStop(IrpContext& context);
  void OnPnpStop(IrpContext& context);
  void OnPnpQueryRemove(IrpContext& context);
  void OnPnpCancelRemove(IrpContext& context);
  void OnPnpRemove(IrpContext& context);
  void OnPnpSurpriseRemoval(IrpContext& context);
  void OnSetPower(IrpContext& context);
  void OnQueryPower(IrpContext& context);
  // Asks for a wait-wake request when the device is set up to wake the
  // system from the state it was last put in.
  void ArmWakeup();

  // The system power IRP in progress goes down to come back through
  // OnSystemPowerDone.
  void SendSystemIrpDown(IRP* irp);

 private:
  static const IrpDispatchRow kRows[];

  void QueryCapabilities();
  void CancelStopOrRemove(IrpContext& context, PnpState pendingState);
  void SetDevicePower(IrpContext& context);
  // Sends the IRP to the lower device; `power` tells how.
  NTSTATUS CallLower(IRP* irp, bool power);
  // A completion routine called directly, for a device without a lower
  // device: its answer decides whether the IRP completes now.
  void RunCompletionHere(platform::PIO_COMPLETION_ROUTINE routine, IRP* irp);

  static NTSTATUS OnSystemPowerDone(DEVICE_OBJECT* deviceObject, IRP* irp, void* context);
  static void OnDevicePowerDone(DEVICE_OBJECT* deviceObject, uint8_t minorFunction, platform::POWER_STATE state,
                                void* context, platform::IO_STATUS_BLOCK* ioStatus);
  static NTSTATUS OnPowerUpDone(DEVICE_OBJECT* deviceObject, IRP* irp, void* context);
  static NTSTATUS OnPowerChangeDone(DEVICE_OBJECT* deviceObject, IRP* irp, void* context);
  static void OnWakeDone(DEVICE_OBJECT* deviceObject, uint8_t minorFunction, platform::POWER_STATE state,
                         void* context, platform::IO_STATUS_BLOCK* ioStatus);
  static void PowerUpWork(DEVICE_OBJECT* deviceObject, void* context);

  DEVICE_OBJECT* physicalDeviceObject_;
  DEVICE_OBJECT* lowerDevice_ = nullptr;
  PnpState pnpState_ = kPnpNotStarted;
  PnpState previousPnpState_ = kPnpNotStarted;

  // Device power state for each system power state S0..S5 (index 1..6).
  platform::DEVICE_POWER_STATE powerMap_[platform::PowerSystemMaximum] = {};
  platform::SYSTEM_POWER_STATE systemWake_ = platform::PowerSystemUnspecified;
  platform::DEVICE_POWER_STATE deviceWake_ = platform::PowerDeviceUnspecified;
  // A device is working when the stack is built; a power request that
  // keeps it in D0 is no power-down.
  platform::DEVICE_POWER_STATE devicePowerState_ = platform::PowerDeviceD0;
  platform::SYSTEM_POWER_STATE systemPowerState_ = platform::PowerSystemUnspecified;
  IRP* systemPowerIrp_ = nullptr;
  IRP* waitWakeIrp_ = nullptr;
  platform::IO_WORKITEM* workItem_ = nullptr;
};

// The driver-wide object that DeviceMap maps a device object to, or none.
DriverDevice* FindDriverDevice(DEVICE_OBJECT* deviceObject);

}  // namespace morvane
