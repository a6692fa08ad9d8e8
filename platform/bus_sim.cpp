/*
 * Plays the hardware under the drivers in software: PCI functions, USB devices, DMA memory and
 * interrupts, with an optional packet capture. Models supply the behaviour, while the bus owns the
 * device objects and answers their requests. URBs are queued by the dispatch routine, run frame by
 * frame on the USB thread and completed there after the mutex is released; raised vectors pass
 * through a queue to the interrupt thread. The mutex_ of the bus guards these queues. USB models
 * are called with it held and must not call methods that lock it; register models are called
 * without it.
 */
#include "platform/bus_sim.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/irql.h"

namespace platform::sim {

namespace {

constexpr uint64_t kFrame = 10000;  // 1 ms in 100 ns units
constexpr uint32_t kHeaderLength = 27;

// The stack location the bus sees of a request sent to it.
IO_STACK_LOCATION* Here(IRP* irp) { return IoGetCurrentIrpStackLocation(irp); }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, uint32_t(v));
  Put32(out, uint32_t(v >> 32));
}

void WriteBlock(std::FILE* file, uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block;
  // Block bodies are padded to a multiple of four. The 12 further bytes are the type and the total
  // length, which stands at both ends. A body of 5 bytes is padded to 8 and gives a block of 20.
  const uint32_t padded = uint32_t((body.size() + 3) & ~size_t(3));
  const uint32_t total = 12 + padded;
  Put32(block, type);
  Put32(block, total);
  block.insert(block.end(), body.begin(), body.end());
  block.resize(8 + padded, 0);
  Put32(block, total);
  std::fwrite(block.data(), 1, block.size(), file);
}

// USBPcap transfer types.
constexpr uint8_t kTransferIsochronous = 0;
constexpr uint8_t kTransferInterrupt = 1;
constexpr uint8_t kTransferControl = 2;
constexpr uint8_t kTransferBulk = 3;
constexpr uint8_t kTransferIrpInfo = 0xFE;
constexpr uint8_t kStageSetup = 0;
constexpr uint8_t kStageData = 1;
constexpr uint8_t kStageComplete = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Models

std::vector<uint8_t> UsbModel::DeviceDescriptor() {
  // A USB 2.0 device of vendor-specific class with 64-byte packets on endpoint 0, no string
  // descriptors and one configuration. Words are low byte first, so 0x00, 0x02 reads as 0x0200.
  return {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0, 0, 64, 0x47, 0x11, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
}
USBD_STATUS UsbModel::VendorRequest(uint8_t, uint16_t, uint16_t, bool in, uint8_t*, uint32_t* length) {
  if (in) *length = 0;
  return USBD_STATUS_SUCCESS;
}
USBD_STATUS UsbModel::Out(uint8_t, const uint8_t*, uint32_t) { return USBD_STATUS_SUCCESS; }
// False means nothing to send yet. The bus then leaves a bulk or interrupt transfer waiting, and
// gives an isochronous packet length 0.
bool UsbModel::In(uint8_t, uint8_t*, uint32_t, uint32_t*) { return false; }

std::vector<uint8_t> LoopUsbModel::ConfigurationDescriptor() {
  // Bytes 2 and 3 hold the total length and are patched at the end, when it is known: 9 + 2 * (9 +
  // 6 * 7) = 111 bytes.
  std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
  const struct {
    uint8_t address, type;
    uint16_t packet;
    uint8_t interval;
  } endpoints[] = {{0x01, 2, kBulkPacket, 0},  {0x81, 2, kBulkPacket, 0},   {0x02, 1, kIsoPacket, 1},
                   {0x82, 1, kIsoPacket, 1},   {0x03, 3, kInterruptPacket, 1}, {0x83, 3, kInterruptPacket, 1}};
  for (uint8_t alternate = 0; alternate < 2; ++alternate) {
    d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alternate, 6, 0xFF, 0, 0, 0});
    for (const auto& e : endpoints)
      d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.type, uint8_t(e.packet),
                         uint8_t(e.packet >> 8), e.interval});
  }
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

USBD_STATUS LoopUsbModel::VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                                        uint32_t* length) {
  std::lock_guard<std::mutex> lock(mutex_);
  VendorCall call{request, value, index, {}};
  // Keeps a copy of OUT data, because the buffer belongs to the request. An IN request is recorded
  // without data and answered with length 0.
  if (!in && data) call.data.assign(data, data + *length);
  if (in) *length = 0;
  vendorCalls_.push_back(std::move(call));
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS LoopUsbModel::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The low four bits pair 0x01 with 0x81. Endpoint 1 joins its data into one byte stream, while
  // endpoints 2 and 3 keep the bounds of each call. Numbers from 4 up are accepted and dropped.
  const uint8_t number = endpoint & 0x0F;
  if (number == 1)
    bulk_.insert(bulk_.end(), data, data + length);
  else if (number < 4)
    chunks_[number].emplace_back(data, data + length);
  return USBD_STATUS_SUCCESS;
}

bool LoopUsbModel::In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t number = endpoint & 0x0F;
  if (number == 1) {
    if (bulk_.empty()) return false;
    // Bulk data lose their bounds: two OUT transfers of 100 and 50 bytes come back as one of 150
    // when the buffer has room, and whatever does not fit stays for the next call.
    const uint32_t n = uint32_t(std::min<size_t>(capacity, bulk_.size()));
    std::copy_n(bulk_.begin(), n, data);
    bulk_.erase(bulk_.begin(), bulk_.begin() + n);
    *length = n;
    return true;
  }
  if (number >= 4 || chunks_[number].empty()) return false;
  std::vector<uint8_t>& chunk = chunks_[number].front();
  // A chunk larger than the room is cut: the device sends what fits.
  const uint32_t n = uint32_t(std::min<size_t>(capacity, chunk.size()));
  std::copy_n(chunk.begin(), n, data);
  chunks_[number].pop_front();
  *length = n;
  return true;
}

std::vector<LoopUsbModel::VendorCall> LoopUsbModel::VendorCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vendorCalls_;
}

// ---------------------------------------------------------------------------
// PCI function

SimPciFunction::SimPciFunction(SimBus* bus, const PciIdentity& identity, std::vector<BarLayout> bars, PciModel* model)
    : BusChild{bus, false}, bus_(bus), model_(model), bars_(std::move(bars)) {
  if (bars_.size() > 6) bars_.resize(6);
  auto put16 = [this](uint32_t at, uint16_t v) {
    config_[at] = uint8_t(v);
    config_[at + 1] = uint8_t(v >> 8);
  };
  put16(0x00, identity.vendor);
  put16(0x02, identity.device);
  put16(0x04, 0x0007);  // I/O, memory and bus master enabled
  put16(0x06, 0x0280);  // no capabilities list; fast back-to-back, medium timing
  config_[0x08] = identity.revision;
  config_[0x09] = uint8_t(identity.classCode);
  config_[0x0A] = uint8_t(identity.classCode >> 8);
  config_[0x0B] = uint8_t(identity.classCode >> 16);
  put16(0x2C, identity.subsystemVendor);
  put16(0x2E, identity.subsystem);
  config_[0x3D] = 1;  // INTA#
}

std::vector<uint8_t> SimPciFunction::ConfigSpace() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return std::vector<uint8_t>(config_, config_ + kConfigSpaceSize);
}

CM_RESOURCE_LIST SimPciFunction::Resources() const {
  CM_RESOURCE_LIST list{};
  for (size_t i = 0; i < bars_.size() && list.Count < 7; ++i) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.Descriptors[list.Count++];
    d.Type = bars_[i].io ? CmResourceTypePort : CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Start = bases_[i];
    d.Length = bars_[i].length;
  }
  CM_PARTIAL_RESOURCE_DESCRIPTOR& irq = list.Descriptors[list.Count++];
  irq.Type = CmResourceTypeInterrupt;
  irq.ShareDisposition = CmResourceShareShared;
  irq.Vector = vector_;
  irq.Level = 5;  // a device level above dispatch
  irq.Affinity = 1;
  return list;
}

bool SimPciFunction::WakeSystem() {
  // Whoever takes the cancel routine away owns the request: a cancel in
  // progress completes it itself.
  IRP* irp = waitWake_.load();
  // Only one side gets a non-null old routine back. A null answer means the cancel routine is
  // taking the request, so it must not be touched here.
  if (!irp || !IoSetCancelRoutine(irp, nullptr)) return false;
  waitWake_ = nullptr;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

void SimPciFunction::RaiseInterrupt() {
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    // Only queues the vector; the service routines run later, on the interrupt thread. Raising the
    // same vector twice queues it twice. The caller must not hold the bus mutex.
    bus_->raised_.push_back(vector_);
  }
  bus_->interruptWake_.notify_all();
}

bool SimPciFunction::DmaRead(uint32_t busAddress, void* data, size_t length) {
  return bus_->Dma(busAddress, data, length, false);
}
bool SimPciFunction::DmaWrite(uint32_t busAddress, const void* data, size_t length) {
  return bus_->Dma(busAddress, const_cast<void*>(data), length, true);
}

void SimPciFunction::WriteConfigByte(uint32_t offset, uint8_t value) {
  if (offset < 0x04 || (offset >= 0x08 && offset < 0x0C) || offset == 0x0E || offset == 0x3D ||
      (offset >= 0x2C && offset < 0x30))
    return;  // read-only ids, class, header type, pin
  if (offset >= 0x10 && offset < 0x28) {
    // A BAR keeps its size: the bits below it read back as zero (writing
    // all ones gives the size mask), the type bits stay.
    const unsigned bar = (offset - 0x10) / 4;
    // Registers without a BAR ignore writes and keep reading 0, which tells a driver that there is
    // none.
    if (bar >= bars_.size()) return;
    const unsigned byte = (offset - 0x10) % 4;
    // The length must be a power of two, as AddPciFunction makes it. A 256-byte memory BAR written
    // with all ones reads back 0xFFFFFF00, a 32-byte port BAR 0xFFFFFFE1. bases_ stays as it is,
    // so the window does not move with the register.
    const uint32_t mask = ~(bars_[bar].length - 1) & (bars_[bar].io ? ~3u : ~15u);
    const uint8_t typeBits = byte == 0 ? (bars_[bar].io ? 1 : 0) : 0;
    config_[offset] = uint8_t((value & (mask >> (8 * byte))) | typeBits);
    return;
  }
  config_[offset] = value;
}

NTSTATUS SimPciFunction::ConfigRequest(bool write, const ReadWriteConfigArgs& args) {
  if (failConfig_ || args.whichSpace != PCI_WHICHSPACE_CONFIG || !args.buffer) return STATUS_UNSUCCESSFUL;
  if (args.offset >= kConfigSpaceSize || args.length > kConfigSpaceSize - args.offset) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(configMutex_);
  auto* bytes = static_cast<uint8_t*>(args.buffer);
  for (uint32_t i = 0; i < args.length; ++i) {
    const uint32_t offset = args.offset + i;
    // From 0x40 on the model may claim a byte; what it declines goes to the stored copy. It is
    // asked byte by byte, so a four-byte access makes four calls, with configMutex_ held
    // throughout.
    const bool own = offset >= 0x40 && model_ &&
                     (write ? model_->WriteConfig(offset, bytes[i]) : model_->ReadConfig(offset, &bytes[i]));
    if (own) continue;
    if (write)
      WriteConfigByte(offset, bytes[i]);
    else
      bytes[i] = config_[offset];
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// USB device

SimUsbDevice::SimUsbDevice(SimBus* bus, UsbModel* model, uint16_t address)
    : BusChild{bus, true}, bus_(bus), model_(model), address_(address) {}

SimUsbDevice::Endpoint* SimUsbDevice::EndpointOf(void* pipeHandle) {
  const uintptr_t handle = uintptr_t(pipeHandle);
  auto it = endpoints_.find(uint8_t(handle & 0xFF));
  // Handles are built by SelectSettingLocked from 0x10000, the device address and the endpoint
  // address: device 1, endpoint 0x81 is 0x10181. Comparing the full value rejects a handle of
  // another device and a null one.
  if (it == endpoints_.end() || handle != ((uintptr_t(address_) << 8) | it->first | 0x10000)) return nullptr;
  return &it->second;
}

uint32_t SimUsbDevice::FrameNumber() const { return bus_->CurrentFrame(); }

void SimUsbDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    // Nothing fails here yet. The next pass of the USB thread sees the flag and returns queued and
    // new transfers as device gone; kicked_ makes Settle wait for that pass.
    gone_ = true;
    kicked_ = true;
  }
  bus_->WakeUsb();
}

void SimUsbDevice::Stall(uint8_t endpoint) {
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    auto it = endpoints_.find(endpoint);
    if (it != endpoints_.end()) it->second.halted = true;
    kicked_ = true;
  }
  bus_->WakeUsb();
}

// Asks for another pass, for instance after the model has gained IN data, because an idle bus does
// not poll its waiting transfers. Must not be called from a model's USB methods, which run with
// this mutex held.
void SimUsbDevice::Kick() {
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    kicked_ = true;
  }
  bus_->WakeUsb();
}

size_t SimUsbDevice::UrbsInFlight() const {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  // Counts the four queues. A request already on its way to completion, or taken out by
  // TakeHeldUrbs, is in none of them.
  return incoming_.size() + waiting_.size() + iso_.size() + parked_.size();
}

std::vector<uint32_t> SimUsbDevice::SubmittedStartFrames(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  auto it = startFrames_.find(endpoint);
  return it == startFrames_.end() ? std::vector<uint32_t>() : it->second;
}

uint64_t SimUsbDevice::UrbsSubmitted() const {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  return submitted_;
}

void SimUsbDevice::HoldUrbs(uint16_t function) {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  // One bit per function code, hence the limit of 64. The test is made when the USB thread takes a
  // request from incoming_, so transfers already waiting are not held.
  if (function < 64) holdMask_ |= uint64_t(1) << function;
}

std::vector<IRP*> SimUsbDevice::TakeHeldUrbs() {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  // Ownership passes to the caller: no queue refers to these requests any more, and each has to go
  // back through CompleteTakenUrb.
  std::vector<IRP*> taken(parked_.begin(), parked_.end());
  parked_.clear();
  return taken;
}

void SimUsbDevice::CompleteTakenUrb(IRP* irp, NTSTATUS status, USBD_STATUS usbdStatus) {
  // Both status fields are set before the capture, which reads them. The completion runs at
  // dispatch level without the mutex, since its routine may submit again, and is counted after
  // that routine has run, as in UsbLoop.
  UrbOf(Here(irp))->UrbHeader.Status = usbdStatus;
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    irp->IoStatus.Status = status;
    bus_->CaptureLocked(this, irp, true);
  }
  const KIRQL old = KeRaiseIrql(DISPATCH_LEVEL);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  ++bus_->completed_;
}

void SimUsbDevice::ServeHeldUrbs() {
  {
    std::lock_guard<std::mutex> lock(bus_->mutex_);
    // The mask must be cleared as well, or the next pass would park the same requests again. They
    // go in front of incoming_ to keep the order of submission.
    holdMask_ = 0;
    incoming_.insert(incoming_.begin(), parked_.begin(), parked_.end());
    parked_.clear();
  }
  bus_->WakeUsb();
}

size_t SimUsbDevice::HeldUrbs() const {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  return parked_.size();
}

void SimUsbDevice::ObserveSubmissions(SubmitObserver observer) {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  observer_ = std::move(observer);
}

bool SimUsbDevice::Configured() const {
  std::lock_guard<std::mutex> lock(bus_->mutex_);
  return configured_;
}

// ---------------------------------------------------------------------------
// The bus

SimBus::SimBus() {
  driver_.MajorFunction[IRP_MJ_PNP] = &SimBus::Dispatch;
  driver_.MajorFunction[IRP_MJ_POWER] = &SimBus::Dispatch;
  driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &SimBus::Dispatch;
  frameOrigin_ = KeQueryInterruptTime();
  SetBusBackend(this);
  interruptThread_ = std::thread([this] { InterruptLoop(); });
  usbThread_ = std::thread([this] { UsbLoop(); });
}

SimBus::~SimBus() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  interruptWake_.notify_all();
  usbWake_.Set();
  // Both threads are joined before anything is taken apart, because a service or completion
  // routine on them may still use the back end, the windows and the device objects.
  interruptThread_.join();
  usbThread_.join();
  SetBusBackend(nullptr);
  StopCapture();
  for (auto& function : functions_) {
    for (size_t i = 0; i < function->bars_.size(); ++i)
      if (!function->bars_[i].io) PnpUnregisterDeviceMemory(function->bases_[i]);
    PnpForgetDevice(function->pdo_);
    IoDeleteDevice(function->pdo_);
  }
  for (auto& device : usbDevices_) {
    // Whatever the driver left in flight goes back to it as cancelled.
    device->incoming_.insert(device->incoming_.end(), device->parked_.begin(), device->parked_.end());
    for (IRP* irp : device->incoming_) {
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    PnpForgetDevice(device->pdo_);
    IoDeleteDevice(device->pdo_);
  }
  for (auto& [address, allocation] : allocations_) ::operator delete(address, std::align_val_t(4096));
}

DEVICE_OBJECT* SimBus::CreatePdo(BusChild* owner) {
  DEVICE_OBJECT* pdo = nullptr;
  // The extension has room for one pointer, the way back from the device object to its owner.
  // Callers cast to BusChild* first, because Dispatch reads the pointer back as exactly that type.
  if (IoCreateDevice(&driver_, sizeof(BusChild*), "", FILE_DEVICE_UNKNOWN, 0, false, &pdo) != STATUS_SUCCESS)
    return nullptr;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  *static_cast<BusChild**>(pdo->DeviceExtension) = owner;
  return pdo;
}

SimPciFunction* SimBus::AddPciFunction(const PciIdentity& identity, std::vector<BarLayout> bars, PciModel* model) {
  std::unique_ptr<SimPciFunction> function(new SimPciFunction(this, identity, std::move(bars), model));
  SimPciFunction* f = function.get();
  std::lock_guard<std::mutex> lock(mutex_);
  f->vector_ = nextVector_++;
  f->config_[0x3C] = uint8_t(f->vector_);
  for (size_t i = 0; i < f->bars_.size(); ++i) {
    BarLayout& bar = f->bars_[i];
    // Sizes are rounded up to a power of two of at least 16: 100 becomes 128. The alignment below
    // and the size mask in WriteConfigByte rest on this.
    uint32_t length = 16;
    while (length < bar.length) length <<= 1;
    bar.length = length;
    uint32_t base;
    if (bar.io) {
      // Aligns the base to the size. With the next port at 0x1010 and a length of 0x20 the base
      // becomes 0x1020.
      nextPort_ = (nextPort_ + length - 1) & ~(length - 1);
      base = nextPort_;
      nextPort_ += length;
      // An empty entry keeps the indices equal to those of bars_; FindWindow skips it.
      f->apertures_.emplace_back();
    } else {
      nextWindow_ = (nextWindow_ + length - 1) & ~uint64_t(length - 1);
      base = uint32_t(nextWindow_);
      // A window takes up at least 4096 bytes of address space, so two small ones do not share a
      // page.
      nextWindow_ += std::max<uint32_t>(length, 4096);
      // A plain load from the window reads this, never a register.
      f->apertures_.emplace_back(length, uint8_t(0xFF));
      PnpRegisterDeviceMemory(base, f->apertures_.back().data(), length);
    }
    f->bases_.push_back(base);
    // Bit 0 marks a port BAR. A memory BAR shows its bare base, which stands for a 32-bit window
    // without prefetch.
    const uint32_t value = base | (bar.io ? 1 : 0);
    for (unsigned b = 0; b < 4; ++b) f->config_[0x10 + 4 * i + b] = uint8_t(value >> (8 * b));
  }
  f->pdo_ = CreatePdo(static_cast<BusChild*>(f));
  functions_.push_back(std::move(function));
  return f;
}

SimUsbDevice* SimBus::AddUsbDevice(UsbModel* model) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<SimUsbDevice> device(new SimUsbDevice(this, model, uint16_t(usbDevices_.size() + 1)));
  device->pdo_ = CreatePdo(static_cast<BusChild*>(device.get()));
  usbDevices_.push_back(std::move(device));
  return usbDevices_.back().get();
}

NTSTATUS SimBus::Dispatch(DEVICE_OBJECT* deviceObject, IRP* irp) {
  BusChild* child = *static_cast<BusChild**>(deviceObject->DeviceExtension);
  if (child->usb) return child->bus->DispatchUsb(static_cast<SimUsbDevice*>(child), irp);
  return child->bus->DispatchPci(static_cast<SimPciFunction*>(child), irp);
}

NTSTATUS SimBus::DispatchPci(SimPciFunction* function, IRP* irp) {
  IO_STACK_LOCATION* stack = Here(irp);
  if (stack->MajorFunction == IRP_MJ_PNP) {
    switch (stack->MinorFunction) {
      case IRP_MN_READ_CONFIG:
      case IRP_MN_WRITE_CONFIG: {
        const ReadWriteConfigArgs args = GetReadWriteConfigArgs(stack);
        irp->IoStatus.Status = function->ConfigRequest(stack->MinorFunction == IRP_MN_WRITE_CONFIG, args);
        irp->IoStatus.Information = NT_SUCCESS(irp->IoStatus.Status) ? args.length : 0;
        break;
      }
      case IRP_MN_QUERY_CAPABILITIES:
        // A PCI function with power management: D1-D3 in the sleep states,
        // and it can wake the system from S3 out of D2.
        if (DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities) {
          const DEVICE_POWER_STATE map[PowerSystemMaximum] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1,
                                                              PowerDeviceD2, PowerDeviceD3, PowerDeviceD3,
                                                              PowerDeviceD3};
          for (int i = 0; i < PowerSystemMaximum; ++i) caps->DeviceState[i] = map[i];
          caps->SystemWake = PowerSystemSleeping3;
          caps->DeviceWake = PowerDeviceD2;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
      case IRP_MN_START_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_REMOVE_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
      default:
        break;
    }
  } else if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_WAIT_WAKE) {
    // Armed until the function wakes the system (WakeSystem) or the
    // request is cancelled.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](DEVICE_OBJECT* deviceObject, IRP* cancelled) {
      // A cancel routine is entered with the cancel spin lock held and must release it before
      // completing the request.
      IoReleaseCancelSpinLock(cancelled->CancelIrql);
      auto* f = static_cast<SimPciFunction*>(*static_cast<BusChild**>(deviceObject->DeviceExtension));
      IRP* expected = cancelled;
      f->waitWake_.compare_exchange_strong(expected, nullptr);
      cancelled->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(cancelled, IO_NO_INCREMENT);
    });
    function->waitWake_ = irp;
    return STATUS_PENDING;
  } else if (stack->MajorFunction == IRP_MJ_POWER) {
    irp->IoStatus.Status = STATUS_SUCCESS;
  } else {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Read before completion, after which the request may no longer exist.
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS SimBus::DispatchUsb(SimUsbDevice* device, IRP* irp) {
  IO_STACK_LOCATION* stack = Here(irp);
  if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && UrbOf(stack)) {
    SimUsbDevice::SubmitObserver observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the mutex and called without it, so the observer may itself use methods that
      // lock the bus.
      observer = device->observer_;
    }
    if (observer) observer(UrbOf(stack));
    std::lock_guard<std::mutex> lock(mutex_);
    ++device->submitted_;
    // Marked pending before it is queued: once the mutex is released the USB thread may complete
    // the request at any time, so nothing here touches it afterwards.
    IoMarkIrpPending(irp);
    device->incoming_.push_back(irp);
    usbWake_.Set();
    return STATUS_PENDING;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Everything but a URB submission ends here: other internal controls fail, power requests
  // succeed, and so do the PnP minors up to the capabilities query and surprise removal. Later PnP
  // minors keep the status they came with.
  if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) status = STATUS_INVALID_PARAMETER;
  else if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction > IRP_MN_QUERY_CAPABILITIES &&
           stack->MinorFunction != IRP_MN_SURPRISE_REMOVAL)
    status = irp->IoStatus.Status;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool SimBus::FindWindow(const volatile void* address, Window* window, uint32_t* offset) {
  // Windows are recognised by the host address of their aperture bytes, so those bytes must not be
  // moved or resized while mapped. The mutex is released on return, before the model is called.
  const uint8_t* at = static_cast<const uint8_t*>(const_cast<const void*>(address));
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& function : functions_) {
    for (size_t i = 0; i < function->bars_.size(); ++i) {
      const std::vector<uint8_t>& aperture = function->apertures_[i];
      if (aperture.empty() || at < aperture.data() || at >= aperture.data() + aperture.size()) continue;
      *window = Window{function.get(), unsigned(i)};
      *offset = uint32_t(at - aperture.data());
      return true;
    }
  }
  return false;
}

bool SimBus::FindPort(uint32_t port, unsigned width, SimPciFunction** function, unsigned* bar) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole access must fit into one port BAR. With base 0x1000 and length 16, four bytes at
  // 0x100E end at 0x1012 and find no owner.
  for (auto& f : functions_)
    for (size_t i = 0; i < f->bars_.size(); ++i)
      if (f->bars_[i].io && port >= f->bases_[i] && port + width <= f->bases_[i] + f->bars_[i].length && f->model_) {
        *function = f.get();
        *bar = unsigned(i);
        return true;
      }
  return false;
}

bool SimBus::ReadPort(uint32_t port, unsigned width, uint32_t* value) {
  SimPciFunction* owner = nullptr;
  unsigned bar = 0;
  // The model runs without the mutex. It may raise an interrupt or do DMA from inside the access,
  // and both lock it.
  if (!FindPort(port, width, &owner, &bar)) return false;
  *value = owner->model_->ReadBar(bar, port - owner->bases_[bar], width);
  return true;
}

bool SimBus::WritePort(uint32_t port, unsigned width, uint32_t value) {
  SimPciFunction* owner = nullptr;
  unsigned bar = 0;
  if (!FindPort(port, width, &owner, &bar)) return false;
  owner->model_->WriteBar(bar, port - owner->bases_[bar], width, value);
  return true;
}

bool SimBus::ReadRegister(const volatile void* address, unsigned width, uint32_t* value) {
  Window window{};
  uint32_t offset = 0;
  if (!FindWindow(address, &window, &offset)) return false;
  // An access that runs past the window's end reads all ones, as an
  // unclaimed bus cycle does.
  if (offset + width > window.function->bars_[window.bar].length || !window.function->model_) {
    *value = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return true;
  }
  *value = window.function->model_->ReadBar(window.bar, offset, width);
  return true;
}

bool SimBus::WriteRegister(volatile void* address, unsigned width, uint32_t value) {
  Window window{};
  uint32_t offset = 0;
  if (!FindWindow(address, &window, &offset)) return false;
  // An access past the end, or to a function without a model, is dropped but still reported as
  // handled. Otherwise the caller would store into the aperture bytes.
  if (offset + width <= window.function->bars_[window.bar].length && window.function->model_)
    window.function->model_->WriteBar(window.bar, offset, width, value);
  return true;
}

void* SimBus::AllocateContiguous(size_t size, uint64_t highest, uint64_t* busAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whole pages are handed out: 5000 bytes take 8192, and the next bus address moves by 12288 with
  // the guard page. Bus addresses of freed buffers are not reused.
  const size_t rounded = (size + 4095) & ~size_t(4095);
  if (size == 0 || nextDmaAddress_ + rounded - 1 > highest) return nullptr;
  void* memory = ::operator new(rounded, std::align_val_t(4096), std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, rounded);
  allocations_[memory] = Allocation{nextDmaAddress_, rounded};
  *busAddress = nextDmaAddress_;
  // A guard page between buffers: a model's DMA that runs past one never
  // lands in the next.
  nextDmaAddress_ += rounded + 4096;
  return memory;
}

void SimBus::FreeContiguous(void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = allocations_.find(address);
  // An address that is not the start of a live buffer is ignored, so a second release does
  // nothing.
  if (it == allocations_.end()) return;
  allocations_.erase(it);
  ::operator delete(address, std::align_val_t(4096));
}

uint64_t SimBus::BusAddressOf(const void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t* at = static_cast<const uint8_t*>(address);
  // The map is ordered by address. The entry before the first one above the address is the sole
  // candidate, which lets pointers into the middle of a buffer translate too: base + 100 gives bus
  // + 100.
  auto it = allocations_.upper_bound(const_cast<void*>(address));
  if (it == allocations_.begin()) return 0;
  --it;
  const uint8_t* base = static_cast<const uint8_t*>(it->first);
  if (at >= base + it->second.size) return 0;
  return it->second.bus + uint64_t(at - base);
}

size_t SimBus::CommonBuffersInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_.size();
}

bool SimBus::Dma(uint32_t busAddress, void* data, size_t length, bool write) {
  // Held during the copy, so that FreeContiguous cannot release the buffer meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [memory, allocation] : allocations_) {
    // Checked in an order in which no subtraction wraps. The range must lie inside one buffer,
    // counted in whole pages; a range that does not is refused without copying a byte.
    if (busAddress < allocation.bus || busAddress - allocation.bus > allocation.size ||
        length > allocation.size - (busAddress - allocation.bus))
      continue;
    uint8_t* at = static_cast<uint8_t*>(memory) + (busAddress - allocation.bus);
    if (write)
      std::memcpy(at, data, length);
    else
      std::memcpy(data, at, length);
    return true;
  }
  return false;
}

void SimBus::InterruptLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    interruptWake_.wait(lock, [this] { return stopping_ || !raised_.empty(); });
    if (stopping_) return;
    const uint32_t vector = raised_.front();
    raised_.pop_front();
    // Set before the mutex is released. Settle would otherwise see an empty queue while the
    // service routine is still running.
    interruptBusy_ = true;
    lock.unlock();
    if (!DeliverInterrupt(vector)) ++unclaimed_;
    lock.lock();
    interruptBusy_ = false;
    settled_.notify_all();
  }
}

uint32_t SimBus::ClockFrame() const { return uint32_t((KeQueryInterruptTime() - frameOrigin_) / kFrame); }

uint32_t SimBus::CurrentFrame() const {
  // A negative value means idle, where the clock counts. Reading the atomic needs no mutex, so a
  // model can ask for the frame from inside a call that holds it.
  const int64_t frame = runningFrame_.load(std::memory_order_acquire);
  return frame < 0 ? ClockFrame() : uint32_t(frame);
}

void SimBus::WakeUsb() { usbWake_.Set(); }

uint64_t SimBus::UrbsCompleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

uint64_t SimBus::NextFrameDueLocked() const {
  // A frame runs once its millisecond is over: with frame_ at 41 the due time lies 42 ms after the
  // origin, when the clock shows 42. An idle bus has no due time.
  return running_ ? frameOrigin_ + (uint64_t(frame_) + 1) * kFrame : UINT64_MAX;
}

void SimBus::UsbLoop() {
  for (;;) {
    int64_t timeout = kInfinite;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      const uint64_t due = NextFrameDueLocked();
      if (due != UINT64_MAX) {
        const uint64_t now = KeQueryInterruptTime();
        // Rounds the wait up to whole milliseconds, so 12500 units become 2 and the thread does
        // not wake too early. An overdue frame gives 0 and skips the wait.
        timeout = due <= now ? 0 : int64_t((due - now + kFrame - 1) / kFrame);
      }
    }
    if (timeout != 0) usbWake_.Wait(timeout);
    std::vector<std::pair<IRP*, NTSTATUS>> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      usbBusy_ = true;
      ServeUsbLocked(&done);
    }
    // Completion routines run at dispatch level on this thread, holding
    // nothing of the bus: they may submit again.
    const KIRQL old = KeRaiseIrql(DISPATCH_LEVEL);
    for (auto& [irp, status] : done) {
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
    {
      // Counted once their completion routines have run: whoever watches
      // the count sees what those routines started.
      std::lock_guard<std::mutex> lock(mutex_);
      completed_ += done.size();
      usbBusy_ = false;
    }
    settled_.notify_all();
  }
}

// One pass runs at most one frame: the URBs that frame finished complete,
// and whatever their completion routines submit is scheduled, before the
// next frame runs. A bus that fell behind the clock (its host descheduled)
// so catches up frame by frame, in order, as if the host had kept pace: a
// stream the driver feeds from its completions keeps its frames instead of
// restarting behind the clock, and every packet keeps its place.
void SimBus::ServeUsbLocked(std::vector<std::pair<IRP*, NTSTATUS>>* done) {
  // An idle bus's counter follows the clock; a running one only moves by
  // the frames it runs.
  if (!running_) frame_ = ClockFrame();
  for (auto& device : usbDevices_) {
    SimUsbDevice* d = device.get();
    // Requests are taken in order of submission. A held function is parked before it is captured
    // or checked, even on an unplugged device.
    while (!d->incoming_.empty()) {
      IRP* irp = d->incoming_.front();
      d->incoming_.pop_front();
      const uint16_t function = UrbOf(Here(irp))->UrbHeader.Function;
      if (function < 64 && (d->holdMask_ >> function & 1))
        d->parked_.push_back(irp);
      else
        ServeIncomingLocked(d, irp, done);
    }
    d->kicked_ = false;
    // Waiting transfers are served after the whole incoming queue, so an OUT just submitted can
    // feed an IN that was waiting before it.
    ServeWaitingLocked(d, done);
  }
  const uint32_t clock = ClockFrame();
  if (!AnyIsochronousLocked()) {
    // Nothing to run: the counter follows the clock again, unless this
    // pass completed something whose completion routine may submit the
    // next transfer of a stream that is still catching up.
    if (done->empty()) frame_ = clock;
  } else if (int32_t(clock - frame_) > 0) {
    for (auto& device : usbDevices_) ServeFramesLocked(device.get(), frame_, done);
    ++frame_;
  }
  // A counter behind the clock keeps the bus running even with no stream queued. The next pass
  // then follows at once; if the completions submitted nothing new and it finishes nothing, it
  // sets the counter to the clock and the bus goes idle.
  running_ = AnyIsochronousLocked() || int32_t(clock - frame_) > 0;
  runningFrame_.store(running_ ? int64_t(frame_) : -1, std::memory_order_release);
}

bool SimBus::AnyIsochronousLocked() const {
  for (const auto& device : usbDevices_)
    if (!device->iso_.empty()) return true;
  return false;
}

void SimBus::FinishLocked(SimUsbDevice* device, IRP* irp, NTSTATUS status,
                          std::vector<std::pair<IRP*, NTSTATUS>>* done) {
  // Does not complete the request: that waits for UsbLoop to release the mutex. Callers set the
  // URB's status and lengths before this, because the capture reads them now.
  irp->IoStatus.Status = status;
  CaptureLocked(device, irp, true);
  done->emplace_back(irp, status);
}

// Fills an interface's pipes from the endpoints of its setting in the
// device's configuration descriptor (walked by the descriptors' lengths), as
// many as fit before `limit`, and makes them the device's endpoints. False
// when the device has no such setting.
bool SimBus::SelectSettingLocked(SimUsbDevice* d, const std::vector<uint8_t>& config,
                                 USBD_INTERFACE_INFORMATION* info, const uint8_t* limit) {
  uint32_t pipe = 0;
  bool inSetting = false, found = false;
  // A length byte below 2, or one that runs past the end, stops the walk; a zero would otherwise
  // loop for ever.
  for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
    if (config[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[i] >= 9) {
      // Each interface descriptor switches the filter on or off, so endpoints count for the
      // setting they follow. The other settings are passed over.
      inSetting = config[i + 2] == info->InterfaceNumber && config[i + 3] == info->AlternateSetting;
      found |= inSetting;
    } else if (inSetting && config[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[i] >= 7 &&
               reinterpret_cast<const uint8_t*>(&info->Pipes()[pipe + 1]) <= limit) {
      // The pipe slot has been checked against the limit before this. A new entry replaces any old
      // one for the address, along with its halt and stream position.
      SimUsbDevice::Endpoint e;
      e.address = config[i + 2];
      e.type = config[i + 3] & 3;
      e.maxPacket = uint16_t(config[i + 4] | config[i + 5] << 8);
      d->endpoints_[e.address] = e;
      USBD_PIPE_INFORMATION& p = info->Pipes()[pipe++];
      p.EndpointAddress = e.address;
      p.PipeType = USBD_PIPE_TYPE(e.type);
      p.MaximumPacketSize = e.maxPacket;
      p.Interval = config[i + 6];
      p.PipeHandle = reinterpret_cast<void*>((uintptr_t(d->address_) << 8) | e.address | 0x10000);
    }
  }
  info->NumberOfPipes = pipe;
  info->InterfaceHandle = reinterpret_cast<void*>(uintptr_t(0x20000 | info->InterfaceNumber));
  return found;
}

void SimBus::ServeIncomingLocked(SimUsbDevice* d, IRP* irp, std::vector<std::pair<IRP*, NTSTATUS>>* done) {
  URB* urb = UrbOf(Here(irp));
  // Captured before anything is changed, since serving the URB overwrites its status and lengths.
  CaptureLocked(d, irp, false);
  auto fail = [&](NTSTATUS status, USBD_STATUS usbd) {
    urb->UrbHeader.Status = usbd;
    FinishLocked(d, irp, status, done);
  };
  if (d->gone_) return fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
      // Old pipe handles die with the endpoints: EndpointOf no longer finds them unless the new
      // setting has the same address.
      d->endpoints_.clear();
      d->configured_ = false;
      if (!select.ConfigurationDescriptor) return FinishLocked(d, irp, STATUS_SUCCESS, done);
      // The interfaces behind the URB, each with its pipes, as long as the
      // URB's length holds them.
      const std::vector<uint8_t> config = d->model_->ConfigurationDescriptor();
      uint8_t* at = reinterpret_cast<uint8_t*>(select.Interface());
      uint8_t* const end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
      while (at + sizeof(USBD_INTERFACE_INFORMATION) <= end) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
        if (info->Length < sizeof(USBD_INTERFACE_INFORMATION) || at + info->Length > end) break;
        SelectSettingLocked(d, config, info, at + info->Length);
        at += info->Length;
      }
      d->configured_ = true;
      select.ConfigurationHandle = reinterpret_cast<void*>(uintptr_t(0x30000 | d->address_));
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
      URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
      if (!d->configured_ || select.ConfigurationHandle != reinterpret_cast<void*>(uintptr_t(0x30000 | d->address_)))
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      const std::vector<uint8_t> config = d->model_->ConfigurationDescriptor();
      uint8_t* const end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
      if (!SelectSettingLocked(d, config, &select.Interface, end))
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_ABORT_PIPE: {
      SimUsbDevice::Endpoint* e = d->EndpointOf(urb->UrbPipeRequest.PipeHandle);
      if (!e) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      // Every transfer of the pipe comes back cancelled before the abort.
      for (std::deque<SimUsbDevice::Pending>* queue : {&d->waiting_, &d->iso_}) {
        // They are put on the done list ahead of the abort itself, and the list is completed in
        // order. Transfers of other pipes keep their places.
        for (auto it = queue->begin(); it != queue->end();) {
          if (it->endpoint != e->address) {
            ++it;
            continue;
          }
          it->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
          FinishLocked(d, it->irp, STATUS_CANCELLED, done);
          it = queue->erase(it);
        }
      }
      // The stream has ended, so the next ASAP transfer starts at the next frame instead of behind
      // cancelled ones.
      e->streamEnd = 0;
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
      SimUsbDevice::Endpoint* e = d->EndpointOf(urb->UrbPipeRequest.PipeHandle);
      if (!e) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      e->halted = false;
      e->streamEnd = 0;
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      // The frame the bus will run next, not the clock: while the bus catches up, a driver must
      // compute start frames from the same counter that judges them.
      urb->UrbGetCurrentFrameNumber.FrameNumber = frame_;
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
      std::vector<uint8_t> descriptor;
      if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) descriptor = d->model_->DeviceDescriptor();
      else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && request.Index == 0)
        descriptor = d->model_->ConfigurationDescriptor();
      else
        return fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
      if (!request.TransferBuffer) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      // A short buffer gets the first part and the true count. Asking for 9 bytes of a 111-byte
      // configuration descriptor yields its header, whose total length tells how much to ask for
      // next.
      const uint32_t n = uint32_t(std::min<size_t>(descriptor.size(), request.TransferBufferLength));
      std::memcpy(request.TransferBuffer, descriptor.data(), n);
      request.TransferBufferLength = n;
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_VENDOR_DEVICE: {
      URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
      if (request.TransferBufferLength && !request.TransferBuffer)
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      uint32_t length = request.TransferBufferLength;
      const USBD_STATUS status =
          d->model_->VendorRequest(request.Request, request.Value, request.Index,
                                   (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0,
                                   static_cast<uint8_t*>(request.TransferBuffer), &length);
      // The count comes from the model; it is limited to the buffer size before it is reported.
      request.TransferBufferLength = std::min(length, request.TransferBufferLength);
      if (!USBD_SUCCESS(status)) return fail(STATUS_UNSUCCESSFUL, status);
      return FinishLocked(d, irp, STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: {
      const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
      // Pipe handle and buffer are read through the bulk view for both kinds, which relies on the
      // two URB structures keeping these fields in the same places.
      SimUsbDevice::Endpoint* e = d->EndpointOf(urb->UrbBulkOrInterruptTransfer.PipeHandle);
      if (!e || iso != (e->type == UsbdPipeTypeIsochronous))
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      if (e->halted) return fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
      if (urb->UrbBulkOrInterruptTransfer.TransferBufferLength && !urb->UrbBulkOrInterruptTransfer.TransferBuffer)
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      if (!iso) {
        d->waiting_.push_back({irp, urb, e->address});
        return;
      }
      URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
      d->startFrames_[e->address].push_back(t.StartFrame);
      const uint32_t current = frame_;
      // The packet array lies behind the URB, so its count must agree with the URB's length before
      // an entry is read here.
      if (t.NumberOfPackets == 0 || t.NumberOfPackets > 255 ||
          IsochTransferSize(t.NumberOfPackets) > urb->UrbHeader.Length)
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      for (uint32_t i = 0; i < t.NumberOfPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket()[i];
        // Offsets within the buffer are what keeps the length subtractions in ServeFramesLocked
        // from wrapping.
        if (p.Offset > t.TransferBufferLength) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      }
      uint32_t start = t.StartFrame;
      // At frame 100 with the endpoint booked up to 108 the transfer starts at 108; with a stream
      // that ended at 90 it starts at 101.
      if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // As a host controller does: right behind what the endpoint has
        // scheduled, else the next frame. The frame the driver wrote is
        // only a hint here; honouring it would hold an OUT stream that
        // starts late (its first data already due) that far behind for
        // as long as it runs.
        start = e->streamEnd > current ? e->streamEnd : current + 1;
      } else if (int32_t(start - current) <= 0) {
        // The signed difference stays right when the counter wraps. The current frame is already
        // too late.
        return fail(STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME);
      }
      t.StartFrame = start;
      t.ErrorCount = 0;
      e->streamEnd = start + t.NumberOfPackets;
      d->iso_.push_back({irp, urb, e->address});
      return;
    }
    default:
      return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

void SimBus::ServeWaitingLocked(SimUsbDevice* d, std::vector<std::pair<IRP*, NTSTATUS>>* done) {
  if (d->gone_) {
    // Fails everything queued, isochronous transfers included, so a driver that waits for its
    // requests to return is not left hanging.
    for (std::deque<SimUsbDevice::Pending>* queue : {&d->waiting_, &d->iso_}) {
      for (const SimUsbDevice::Pending& p : *queue) {
        p.urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        FinishLocked(d, p.irp, STATUS_DEVICE_NOT_CONNECTED, done);
      }
      queue->clear();
    }
    return;
  }
  // A halted endpoint fails what waits on it.
  for (std::deque<SimUsbDevice::Pending>* queue : {&d->waiting_, &d->iso_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      auto e = d->endpoints_.find(it->endpoint);
      if (e == d->endpoints_.end() || !e->second.halted) {
        ++it;
        continue;
      }
      it->urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
      FinishLocked(d, it->irp, STATUS_UNSUCCESSFUL, done);
      it = queue->erase(it);
    }
  }
  // OUT transfers go to the model first, so that a loop finds their data.
  bool progress = true;
  // Repeats because an OUT may supply an IN that stands ahead of it. The first round skips the IN
  // and finishes the OUT, the second fills the IN. A round that leads to another has removed at
  // least one transfer, so the loop ends.
  while (progress) {
    progress = false;
    for (auto it = d->waiting_.begin(); it != d->waiting_.end();) {
      URB_BULK_OR_INTERRUPT_TRANSFER& t = it->urb->UrbBulkOrInterruptTransfer;
      const SimUsbDevice::Endpoint& e = d->endpoints_[it->endpoint];
      if (!USB_ENDPOINT_DIRECTION_IN(it->endpoint)) {
        const USBD_STATUS status =
            d->model_->Out(it->endpoint, static_cast<const uint8_t*>(t.TransferBuffer), t.TransferBufferLength);
        t.Hdr.Status = status;
        FinishLocked(d, it->irp, USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, done);
        it = d->waiting_.erase(it);
        progress = true;
        continue;
      }
      // IN: packets until a short one or the buffer is full (an interrupt
      // endpoint's chunks lie one after another, each at most a packet).
      auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
      uint32_t filled = 0;
      // Bulk asks the model once for the whole buffer. An interrupt endpoint is asked packet by
      // packet: with packets of 64, chunks of 64, 64 and 10 bytes fill 138 bytes, and the short
      // one ends the transfer.
      const uint32_t packet = e.type == UsbdPipeTypeBulk ? t.TransferBufferLength : std::max<uint16_t>(e.maxPacket, 1);
      for (;;) {
        const uint32_t room = std::min(packet, t.TransferBufferLength - filled);
        uint32_t got = 0;
        if (room == 0 || !d->model_->In(it->endpoint, buffer + filled, room, &got)) break;
        filled += std::min(got, room);
        if (got < packet || e.type == UsbdPipeTypeBulk) break;
      }
      // No data: the transfer keeps waiting instead of completing empty.
      if (filled == 0) {
        ++it;
        continue;
      }
      t.TransferBufferLength = filled;
      FinishLocked(d, it->irp, STATUS_SUCCESS, done);
      it = d->waiting_.erase(it);
      progress = true;
    }
  }
}

void SimBus::ServeFramesLocked(SimUsbDevice* d, uint32_t frame, std::vector<std::pair<IRP*, NTSTATUS>>* done) {
  // OUT endpoints before IN ones within a frame.
  for (int pass = 0; pass < 2; ++pass) {
    // A loop model can thus return a packet within the same frame that sent it.
    for (auto it = d->iso_.begin(); it != d->iso_.end();) {
      if (USB_ENDPOINT_DIRECTION_IN(it->endpoint) != (pass == 1)) {
        ++it;
        continue;
      }
      URB_ISOCH_TRANSFER& t = it->urb->UrbIsochronousTransfer;
      // One packet per frame: a transfer that starts at 108 has its packet 2 in frame 110.
      // Transfers before their start or behind their end stay untouched.
      const uint32_t index = frame - t.StartFrame;
      if (int32_t(frame - t.StartFrame) < 0 || index >= t.NumberOfPackets) {
        ++it;
        continue;
      }
      USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket()[index];
      auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
      // A packet's room ends where the next one begins, or at the buffer's end for the last.
      // Offsets that do not rise give a room of 0.
      const uint32_t next = index + 1 < t.NumberOfPackets ? t.IsoPacket()[index + 1].Offset : t.TransferBufferLength;
      const uint32_t room = next > p.Offset ? std::min(next, t.TransferBufferLength) - p.Offset : 0;
      if (pass == 1) {
        uint32_t got = 0;
        // An isochronous slot passes whether or not data came, so a missing packet gets length 0
        // and still counts as success.
        if (!d->model_->In(it->endpoint, buffer + p.Offset, room, &got)) got = 0;
        p.Length = std::min(got, room);
        p.Status = USBD_STATUS_SUCCESS;
      } else {
        const uint32_t length = std::min(p.Length, t.TransferBufferLength - p.Offset);
        p.Status = d->model_->Out(it->endpoint, buffer + p.Offset, length);
        if (!USBD_SUCCESS(p.Status)) ++t.ErrorCount;
      }
      if (index + 1 < t.NumberOfPackets) {
        ++it;
        continue;
      }
      // A few failed packets leave the transfer successful and show in ErrorCount and in the
      // packet's own status; it fails when none got through. IN packets add no errors here.
      const bool failed = t.ErrorCount == t.NumberOfPackets;
      t.Hdr.Status = failed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
      FinishLocked(d, it->irp, failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, done);
      it = d->iso_.erase(it);
    }
  }
}

void SimBus::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Quiet means no vector queued or in delivery, no request waiting to be sorted, no kick unserved
  // and no frame overdue. Transfers that wait for data, or a stream level with the clock, do not
  // prevent it. Must not be called from a service or completion routine, whose busy flag would
  // never clear.
  const auto quiet = [this] {
    if (!raised_.empty() || interruptBusy_ || usbBusy_) return false;
    for (const auto& device : usbDevices_)
      if (!device->incoming_.empty() || device->kicked_) return false;
    return NextFrameDueLocked() > KeQueryInterruptTime();
  };
  while (!quiet()) {
    usbWake_.Set();
    settled_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------------------
// Capture

bool SimBus::CaptureUsb(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new capture closes the running one. If the file cannot be opened the pointer is null and
  // capturing stays off.
  if (capture_) std::fclose(capture_);
  capture_ = std::fopen(path.c_str(), "wb");
  if (!capture_) return false;
  std::vector<uint8_t> section;
  // The section header starts with a magic number by which readers detect the byte order, followed
  // by version 1.0.
  Put32(section, 0x1A2B3C4D);
  Put16(section, 1);
  Put16(section, 0);
  Put64(section, ~uint64_t(0));  // section length not given
  WriteBlock(capture_, 0x0A0D0D0A, section);
  std::vector<uint8_t> interface;
  Put16(interface, uint16_t(kLinkTypeUsbPcap));
  Put16(interface, 0);
  Put32(interface, 0);  // no snapshot limit
  WriteBlock(capture_, 1, interface);
  return true;
}

void SimBus::StopCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capture_) std::fclose(capture_);
  capture_ = nullptr;
}

void SimBus::CaptureLocked(SimUsbDevice* device, IRP* irp, bool completion) {
  if (!capture_) return;
  URB* urb = UrbOf(Here(irp));
  const uint16_t function = urb->UrbHeader.Function;
  uint8_t endpoint = 0, transfer = kTransferIrpInfo;
  std::vector<uint8_t> extra, data;
  auto transferEndpoint = [&](void* handle) {
    SimUsbDevice::Endpoint* e = device->EndpointOf(handle);
    return e ? e : nullptr;
  };
  switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: {
      URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
      SimUsbDevice::Endpoint* e = transferEndpoint(t.PipeHandle);
      endpoint = e ? e->address : 0;
      const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
      // OUT data travel with the submission, IN data with a successful
      // completion.
      const bool carries = t.TransferBuffer && in == completion && (!completion || NT_SUCCESS(irp->IoStatus.Status));
      if (function == URB_FUNCTION_ISOCH_TRANSFER) {
        transfer = kTransferIsochronous;
        URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        const uint32_t packets = std::min<uint32_t>(iso.NumberOfPackets, 255);
        Put32(extra, iso.StartFrame);
        Put32(extra, packets);
        Put32(extra, iso.ErrorCount);
        for (uint32_t i = 0; i < packets; ++i) {
          Put32(extra, iso.IsoPacket()[i].Offset);
          Put32(extra, iso.IsoPacket()[i].Length);
          Put32(extra, uint32_t(iso.IsoPacket()[i].Status));
        }
      } else {
        transfer = e && e->type == UsbdPipeTypeInterrupt ? kTransferInterrupt : kTransferBulk;
      }
      if (carries) {
        const auto* bytes = static_cast<const uint8_t*>(t.TransferBuffer);
        data.assign(bytes, bytes + t.TransferBufferLength);
      }
      break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE: {
      transfer = kTransferControl;
      const bool descriptor = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
      URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
      URB_CONTROL_DESCRIPTOR_REQUEST& g = urb->UrbControlDescriptorRequest;
      const bool in = descriptor || (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN);
      endpoint = in ? 0x80 : 0x00;
      extra.push_back(completion ? kStageComplete : kStageSetup);
      if (!completion) {
        // The setup packet the bus sends.
        if (descriptor) {
          data = {0x80, 6, g.Index, g.DescriptorType, uint8_t(g.LanguageId), uint8_t(g.LanguageId >> 8),
                  uint8_t(g.TransferBufferLength), uint8_t(g.TransferBufferLength >> 8)};
        } else {
          data = {uint8_t((in ? 0x80 : 0) | 0x40 | (v.RequestTypeReservedBits & 0x1F)), v.Request, uint8_t(v.Value),
                  uint8_t(v.Value >> 8), uint8_t(v.Index), uint8_t(v.Index >> 8), uint8_t(v.TransferBufferLength),
                  uint8_t(v.TransferBufferLength >> 8)};
        }
      } else if (in && NT_SUCCESS(irp->IoStatus.Status) && g.TransferBuffer) {
        // Reads both kinds of control request through the descriptor view, so buffer and length
        // must lie at the same place in both structures.
        const auto* bytes = static_cast<const uint8_t*>(g.TransferBuffer);
        data.assign(bytes, bytes + g.TransferBufferLength);
      }
      break;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
      SimUsbDevice::Endpoint* e = transferEndpoint(urb->UrbPipeRequest.PipeHandle);
      endpoint = e ? e->address : 0;
      break;
    }
    default:
      break;
  }
  std::vector<uint8_t> record;
  // The fixed fields add up to 27 bytes. A control record adds the stage byte for 28; an
  // isochronous one with 8 packets adds 12 + 8 * 12 for 135.
  Put16(record, uint16_t(kHeaderLength + extra.size()));
  // The request's address serves as the id that pairs a submission with its completion.
  Put64(record, uint64_t(uintptr_t(irp)));
  Put32(record, uint32_t(completion ? urb->UrbHeader.Status : 0));
  Put16(record, function);
  record.push_back(completion ? 1 : 0);
  Put16(record, 1);  // bus
  Put16(record, device->address_);
  record.push_back(endpoint);
  record.push_back(transfer);
  Put32(record, uint32_t(data.size()));
  record.insert(record.end(), extra.begin(), extra.end());
  record.insert(record.end(), data.begin(), data.end());
  // For an OUT control transfer the data follow in a stage of their own.
  std::vector<uint8_t> dataStage;
  if (function == URB_FUNCTION_VENDOR_DEVICE && !completion &&
      !(urb->UrbControlVendorClassRequest.TransferFlags & USBD_TRANSFER_DIRECTION_IN) &&
      urb->UrbControlVendorClassRequest.TransferBufferLength && urb->UrbControlVendorClassRequest.TransferBuffer) {
    const URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
    const auto* bytes = static_cast<const uint8_t*>(v.TransferBuffer);
    // Reuses the fixed header of the setup record, whose length field of 28 already counts the one
    // stage byte. Bytes 23 to 26 are the data length and change from the setup packet's 8 to the
    // size of the payload.
    dataStage.assign(record.begin(), record.begin() + kHeaderLength);
    dataStage[23] = uint8_t(v.TransferBufferLength);
    dataStage[24] = uint8_t(v.TransferBufferLength >> 8);
    dataStage[25] = uint8_t(v.TransferBufferLength >> 16);
    dataStage[26] = uint8_t(v.TransferBufferLength >> 24);
    dataStage.push_back(kStageData);
    dataStage.insert(dataStage.end(), bytes, bytes + v.TransferBufferLength);
  }
  // System time counts from 1601, the capture from 1970.
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  const uint64_t now = KeQuerySystemTime();
  // Units of 100 ns become microseconds by dividing by 10; a clock set before 1970 gives 0 instead
  // of wrapping.
  const uint64_t micros = (now > kUnixEpoch ? now - kUnixEpoch : 0) / 10;
  // The data stage is empty for everything but an OUT vendor request with data, and an empty
  // packet is not written.
  for (const std::vector<uint8_t>* packet : {&record, &dataStage}) {
    if (packet->empty()) continue;
    std::vector<uint8_t> block;
    Put32(block, 0);  // interface
    Put32(block, uint32_t(micros >> 32));
    Put32(block, uint32_t(micros));
    Put32(block, uint32_t(packet->size()));
    Put32(block, uint32_t(packet->size()));
    block.insert(block.end(), packet->begin(), packet->end());
    WriteBlock(capture_, 6, block);
  }
  // Flushed per event, so the file is readable up to the last one even if the process ends
  // abruptly.
  std::fflush(capture_);
}

}  // namespace platform::sim
