#include "platform/host/device_manager.h"

#include <cstdio>

#include "morvane/adapter/models.h"
#include "morvane/system/initwdm.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace morvane::host {

namespace {

using platform::DEVICE_OBJECT;
using platform::IRP;
using platform::NTSTATUS;

// The class of network adapters: the WAN children's driver keys lie below it.
constexpr const char kNetClassGuid[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// The bus below every physical device object: it answers what a bus driver
// answers for a device it has nothing to add to, and keeps the status of
// queries it does not answer.
NTSTATUS BusDispatch(DEVICE_OBJECT* /*deviceObject*/, IRP* irp) {
  const platform::IO_STACK_LOCATION* stack = platform::IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == platform::IRP_MJ_PNP) {
    switch (stack->MinorFunction) {
      case platform::IRP_MN_START_DEVICE:
      case platform::IRP_MN_STOP_DEVICE:
      case platform::IRP_MN_REMOVE_DEVICE:
      case platform::IRP_MN_QUERY_STOP_DEVICE:
      case platform::IRP_MN_QUERY_REMOVE_DEVICE:
      case platform::IRP_MN_CANCEL_STOP_DEVICE:
      case platform::IRP_MN_CANCEL_REMOVE_DEVICE:
      case platform::IRP_MN_SURPRISE_REMOVAL:
      case platform::IRP_MN_QUERY_CAPABILITIES:
        irp->IoStatus.Status = platform::STATUS_SUCCESS;
        break;
      default:
        break;
    }
  } else if (stack->MajorFunction == platform::IRP_MJ_POWER) {
    irp->IoStatus.Status = platform::STATUS_SUCCESS;
  }
  const NTSTATUS status = irp->IoStatus.Status;
  platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
  return status;
}

platform::DRIVER_OBJECT& BusDriver() {
  static platform::DRIVER_OBJECT bus;
  static const bool ready = [] {
    bus.MajorFunction[platform::IRP_MJ_PNP] = BusDispatch;
    bus.MajorFunction[platform::IRP_MJ_POWER] = BusDispatch;
    return true;
  }();
  (void)ready;
  return bus;
}

NTSTATUS SignalDone(DEVICE_OBJECT* /*deviceObject*/, IRP* /*irp*/, void* context) {
  static_cast<platform::KEvent*>(context)->Set();
  return platform::STATUS_MORE_PROCESSING_REQUIRED;
}

// "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss": the ids at the text offsets the
// driver reads them from.
std::string HardwareIdOf(const AdapterModel* model) {
  char text[64];
  if (model && model->bus == ADAPTER_BUS_PCI && model->hardwareId1 != 0xFFFFFFFF) {
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", model->hardwareId1 >> 16,
                  model->hardwareId1 & 0xFFFF, model->hardwareId2);
  } else if (model && model->bus == ADAPTER_BUS_USB && model->hardwareId1 != 0xFFFFFFFF) {
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", model->hardwareId1 >> 16,
                  model->hardwareId1 & 0xFFFF);
  } else {
    std::snprintf(text, sizeof text, "ROOT\\SIMULATED");
  }
  return text;
}

}  // namespace

NTSTATUS SendPnp(DEVICE_OBJECT* deviceObject, uint8_t minor, void* argument1, void* argument2, uint64_t* info) {
  DEVICE_OBJECT* top = platform::IoGetAttachedDevice(deviceObject);
  IRP* irp = platform::IoAllocateIrp(top->StackSize);
  // Plug-and-play requests start out unanswered.
  irp->IoStatus.Status = platform::STATUS_NOT_SUPPORTED;
  platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(irp);
  next->MajorFunction = platform::IRP_MJ_PNP;
  next->MinorFunction = minor;
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.Others.Argument2 = argument2;
  platform::KEvent done(platform::EventType::Notification, false);
  platform::IoSetCompletionRoutine(irp, SignalDone, &done, true, true, true);
  platform::IoCallDriver(top, irp);
  done.Wait();
  const NTSTATUS status = irp->IoStatus.Status;
  if (info) *info = irp->IoStatus.Information;
  platform::IoFreeIrp(irp);
  return status;
}

DeviceManager::DeviceManager(platform::DRIVER_OBJECT* driver) : driver_(driver) {
  platform::SetRelationsObserver([this](DEVICE_OBJECT* pdo, platform::DEVICE_RELATION_TYPE type) {
    if (type != platform::BusRelations) return;
    // Called from inside the driver: the query runs later on the scanner.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(pdo);
    changed_.notify_all();
  });
  hardware_.OnRemoval([this](DEVICE_OBJECT* pdo) { NoteRemoval(pdo); });
  scanner_ = std::thread([this] { ScanLoop(); });
}

DeviceManager::~DeviceManager() {
  Stop();
  platform::SetRelationsObserver(nullptr);
}

DEVICE_OBJECT* DeviceManager::CreatePhysical(const std::string& description, const std::string& hardwareId,
                                             const std::string& location) {
  DEVICE_OBJECT* pdo = nullptr;
  if (platform::IoCreateDevice(&BusDriver(), 0, "", platform::FILE_DEVICE_UNKNOWN, 0, false, &pdo) !=
      platform::STATUS_SUCCESS)
    return nullptr;
  pdo->Flags &= ~platform::DO_DEVICE_INITIALIZING;
  platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDeviceDescription, description);
  platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyHardwareID, hardwareId);
  platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDriverKeyName, NextDriverKey());
  platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyLocationInformation, location);
  return pdo;
}

std::string DeviceManager::NextDriverKey() {
  char key[64];
  std::snprintf(key, sizeof key, "%s\\%04u", kNetClassGuid, driverKeys_++);
  return key;
}

bool DeviceManager::AddAndStart(DEVICE_OBJECT* pdo, const platform::CM_RESOURCE_LIST& given) {
  const NTSTATUS added = driver_->DriverExtension->AddDevice(driver_, pdo);
  if (!platform::NT_SUCCESS(added) || !pdo->AttachedDevice) return false;
  platform::CM_RESOURCE_LIST resources = given;
  const NTSTATUS started = SendPnp(pdo, platform::IRP_MN_START_DEVICE, &resources, &resources);
  if (!platform::NT_SUCCESS(started)) std::fprintf(stderr, "morvane: a device did not start (%08X)\n", unsigned(started));
  return true;
}

bool DeviceManager::Start(const std::vector<std::string>& boards, const std::vector<Cable>& cables,
                          std::string* error) {
  for (const std::string& name : boards) {
    if (!FindModelRow(Crc16Text(name.c_str()))) {
      *error = "no board model named \"" + name + "\"";
      return false;
    }
  }
  DEVICE_OBJECT* enumerator = CreatePhysical("CAPI Device Enumerator", kEnumeratorHardwareId, "");
  if (enumerator) {
    physicals_.push_back({enumerator, true});
    if (!AddAndStart(enumerator)) std::fprintf(stderr, "morvane: the enumerator was not added\n");
  }
  // The boards' hardware first, so that the cables join their ports before
  // the driver starts them.
  std::vector<platform::sim::SimPciFunction*> functions;
  for (const std::string& name : boards) functions.push_back(hardware_.AddBoard(name));
  if (!hardware_.Connect(cables, error)) return false;
  hardware_.Start();
  unsigned slot = 0;
  for (size_t i = 0; i < boards.size(); ++i) {
    const std::string& name = boards[i];
    const AdapterModel* model = FindAdapterModel(Crc16Text(name.c_str()));
    char location[64];
    std::snprintf(location, sizeof location, "PCI bus 1, device %u, function 0", slot++);
    platform::sim::SimPciFunction* function = functions[i];
    DEVICE_OBJECT* usb = hardware_.UsbPdo(i);
    DEVICE_OBJECT* pdo = nullptr;
    if (function || usb) {
      pdo = function ? function->Pdo() : usb;
      platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDeviceDescription, name);
      platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyHardwareID, HardwareIdOf(model));
      platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDriverKeyName, NextDriverKey());
      platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyLocationInformation, location);
    } else {
      pdo = CreatePhysical(name, HardwareIdOf(model), location);
    }
    if (!pdo) continue;
    {
      // The control file's thread looks up unplugged boards already.
      std::lock_guard<std::mutex> lock(mutex_);
      physicals_.push_back({pdo, false, function != nullptr || usb != nullptr});
    }
    const bool added = function ? AddAndStart(pdo, function->Resources()) : AddAndStart(pdo);
    if (!added) std::fprintf(stderr, "morvane: board %s was not added\n", name.c_str());
  }
  Settle();
  return true;
}

void DeviceManager::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return (pending_.empty() && removals_.empty() && !scanning_) || stopping_; });
}

void DeviceManager::NoteRemoval(DEVICE_OBJECT* pdo) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once stopping, Stop owns the list and removes every board itself.
  if (stopping_) return;
  for (Physical& physical : physicals_) {
    if (physical.pdo != pdo || physical.removed) continue;
    // Marked at once: a second unplug of the same board, or Stop, must not
    // remove it again.
    physical.removed = true;
    removals_.push_back(pdo);
    changed_.notify_all();
  }
}

void DeviceManager::Remove(DEVICE_OBJECT* pdo) {
  if (!pdo->AttachedDevice) return;
  SendPnp(pdo, platform::IRP_MN_SURPRISE_REMOVAL);
  SendPnp(pdo, platform::IRP_MN_REMOVE_DEVICE);
  // The driver's handler may still run after the request came back; it
  // detaches from the physical object when it ends.
  platform::FlushWorkItems();
}

void DeviceManager::ScanLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || !removals_.empty() || stopping_; });
    if (stopping_) return;
    const bool removal = !removals_.empty();
    std::vector<DEVICE_OBJECT*>& queue = removal ? removals_ : pending_;
    DEVICE_OBJECT* pdo = queue.front();
    queue.erase(queue.begin());
    scanning_ = true;
    lock.unlock();
    if (removal) {
      Remove(pdo);
    } else {
      Rescan(pdo);
    }
    lock.lock();
    scanning_ = false;
    changed_.notify_all();
  }
}

void DeviceManager::Rescan(DEVICE_OBJECT* enumeratorPdo) {
  if (!enumeratorPdo->AttachedDevice) return;
  uint64_t info = 0;
  const NTSTATUS status = SendPnp(enumeratorPdo, platform::IRP_MN_QUERY_DEVICE_RELATIONS,
                                  reinterpret_cast<void*>(uintptr_t(platform::BusRelations)), nullptr, &info);
  auto* relations = reinterpret_cast<platform::DEVICE_RELATIONS*>(uintptr_t(info));
  if (!platform::NT_SUCCESS(status) || !relations) return;
  std::set<DEVICE_OBJECT*> reported;
  for (uint32_t i = 0; i < relations->Count; ++i) reported.insert(relations->Objects[i]);
  // Missing children are removed (they destroy themselves), new ones get
  // their driver key and are started.
  for (auto it = children_.begin(); it != children_.end();) {
    if (reported.count(*it)) {
      ++it;
      continue;
    }
    SendPnp(*it, platform::IRP_MN_REMOVE_DEVICE);
    it = children_.erase(it);
  }
  for (DEVICE_OBJECT* child : reported) {
    if (children_.count(child)) continue;
    platform::PnpSetDeviceProperty(child, platform::DevicePropertyDriverKeyName, NextDriverKey());
    children_.insert(child);
    SendPnp(child, platform::IRP_MN_START_DEVICE);
  }
  for (uint32_t i = 0; i < relations->Count; ++i) platform::ObDereferenceObject(relations->Objects[i]);
  platform::FreePnpAnswer(relations);
}

void DeviceManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (scanner_.joinable()) scanner_.join();
  // Children first, then the boards, then the enumerator, which takes
  // whatever is left with it.
  for (DEVICE_OBJECT* child : children_) {
    platform::PnpForgetDevice(child);
    SendPnp(child, platform::IRP_MN_REMOVE_DEVICE);
  }
  children_.clear();
  for (auto it = physicals_.rbegin(); it != physicals_.rend(); ++it) {
    // An unplugged board whose removal never ran (the host stopped first)
    // goes as it would have.
    if (it->removed) {
      Remove(it->pdo);
    } else if (it->pdo->AttachedDevice) {
      SendPnp(it->pdo, platform::IRP_MN_REMOVE_DEVICE);
    }
    // The request comes back from the bottom of the stack while the
    // driver's handler still runs; it detaches from the physical object
    // when it ends.
    platform::FlushWorkItems();
    platform::PnpForgetDevice(it->pdo);
    if (!it->simulated) platform::IoDeleteDevice(it->pdo);
  }
  physicals_.clear();
  hardware_.Stop();
}

}  // namespace morvane::host
