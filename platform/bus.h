// The bus below the boards: what a board driver reaches of its hardware.
//
// - PCI configuration space through plug-and-play requests to the physical
//   device object (IRP_MN_READ_CONFIG, IRP_MN_WRITE_CONFIG), answered by
//   whatever plays the bus for that object.
// - I/O ports and memory windows through accessor calls of 8, 16 and 32
//   bits. A window is mapped with MmMapIoSpace as on any system, but a plain
//   load from it never reaches a register: every access goes through
//   READ_REGISTER_* / WRITE_REGISTER_*, which hand it to the back end that
//   owns the address (memory that no back end claims is read and written as
//   plain memory).
// - Contiguous DMA memory below 4 GB with its bus address; the back end
//   keeps the translation through which the device reaches it.
// - Interrupts: the back end raises a vector on its interrupt thread; the
//   driver side installs how a vector reaches the connected service routines
//   (at the device's level). A service routine may ask for its deferred
//   procedure call, which runs after the service routine at dispatch level.
//
// The back end is an interface: the simulation (bus_sim.h) is one; a real
// one over UIO/VFIO and usbfs can sit beside it. Without a back end ports
// read all ones and DMA memory cannot be had.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/wdm.h"

namespace platform {

// Plug-and-play minor functions of configuration space.
constexpr uint8_t IRP_MN_READ_CONFIG = 0x0F;
constexpr uint8_t IRP_MN_WRITE_CONFIG = 0x10;
constexpr uint32_t PCI_WHICHSPACE_CONFIG = 0;

// The arguments of a configuration request, where the system keeps them in
// the stack location: which space, buffer, offset, length.
struct ReadWriteConfigArgs {
  uint32_t whichSpace;
  void* buffer;
  uint32_t offset;
  uint32_t length;
};
inline void SetReadWriteConfigArgs(IO_STACK_LOCATION* stack, const ReadWriteConfigArgs& args) {
  stack->Parameters.Others.Argument1 = reinterpret_cast<void*>(uintptr_t(args.whichSpace));
  stack->Parameters.Others.Argument2 = args.buffer;
  stack->Parameters.Others.Argument3 = reinterpret_cast<void*>(uintptr_t(args.offset));
  stack->Parameters.Others.Argument4 = reinterpret_cast<void*>(uintptr_t(args.length));
}
inline ReadWriteConfigArgs GetReadWriteConfigArgs(const IO_STACK_LOCATION* stack) {
  return {uint32_t(uintptr_t(stack->Parameters.Others.Argument1)), stack->Parameters.Others.Argument2,
          uint32_t(uintptr_t(stack->Parameters.Others.Argument3)),
          uint32_t(uintptr_t(stack->Parameters.Others.Argument4))};
}

// What a bus back end answers for register access and DMA memory.
class BusBackend {
 public:
  virtual ~BusBackend() = default;
  // Port access of `width` bytes (1, 2, 4). False: no device decodes the
  // port (the read gives all ones).
  virtual bool ReadPort(uint32_t port, unsigned width, uint32_t* value) = 0;
  virtual bool WritePort(uint32_t port, unsigned width, uint32_t value) = 0;
  // Access to a mapped window address. False: the address is no register of
  // this back end.
  virtual bool ReadRegister(const volatile void* address, unsigned width, uint32_t* value) = 0;
  virtual bool WriteRegister(volatile void* address, unsigned width, uint32_t value) = 0;
  // Contiguous memory whose bus address lies at or below `highest`; none
  // when it cannot be had. *busAddress receives its bus address.
  virtual void* AllocateContiguous(size_t size, uint64_t highest, uint64_t* busAddress) = 0;
  virtual void FreeContiguous(void* address) = 0;
  // The bus address of host memory the back end gave out; 0 for any other.
  virtual uint64_t BusAddressOf(const void* address) = 0;
};

// Installs the back end (none: take it away). Only one at a time.
void SetBusBackend(BusBackend* backend);
BusBackend* CurrentBusBackend();

uint8_t READ_PORT_UCHAR(uint32_t port);
uint16_t READ_PORT_USHORT(uint32_t port);
uint32_t READ_PORT_ULONG(uint32_t port);
void WRITE_PORT_UCHAR(uint32_t port, uint8_t value);
void WRITE_PORT_USHORT(uint32_t port, uint16_t value);
void WRITE_PORT_ULONG(uint32_t port, uint32_t value);
uint8_t READ_REGISTER_UCHAR(const volatile uint8_t* reg);
uint16_t READ_REGISTER_USHORT(const volatile uint16_t* reg);
uint32_t READ_REGISTER_ULONG(const volatile uint32_t* reg);
void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t value);
void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t value);
void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value);

// Contiguous memory for bus-master DMA (none without a back end or when it
// cannot be had), its bus address, and its release.
void* MmAllocateContiguousMemory(size_t size, uint64_t highestAcceptableAddress);
uint64_t MmGetPhysicalAddress(const void* address);
void MmFreeContiguousMemory(void* address);

// How a raised vector reaches the connected service routines; true when one
// claimed it. Installed by the driver side (none: interrupts go nowhere).
using InterruptDelivery = bool (*)(uint32_t vector);
void SetInterruptDelivery(InterruptDelivery delivery);
// Called by a back end's interrupt thread: delivers the vector, then runs
// the deferred procedure calls the service routines asked for, each once,
// at dispatch level.
bool DeliverInterrupt(uint32_t vector);
// From a service routine: `routine(context)` runs once after the service
// routine, at dispatch level (a request already pending for the same
// routine and context is not added again). Outside a delivery it runs at
// once, at dispatch level.
using InterruptDpcRoutine = void (*)(void* context);
void RequestInterruptDpc(InterruptDpcRoutine routine, void* context);

}  // namespace platform
