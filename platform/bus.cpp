/*
 * Routes port, register and contiguous-memory calls to the one installed back end, and runs
 * interrupts through the installed delivery function. The accessors load the back-end pointer anew
 * on each call and fall back on their own when it is absent or declines. An interrupt collects the
 * deferred calls of its service routines in a list local to the delivering thread, then runs them
 * at dispatch level once the delivery has returned. Both pointers are held without ownership, so a
 * back end must outlive the calls into it.
 */
#include "platform/bus.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/irql.h"

namespace platform {

namespace {

std::atomic<BusBackend*> g_backend{nullptr};
std::atomic<InterruptDelivery> g_delivery{nullptr};

// The deferred calls asked for by the service routines of the delivery in
// progress on this thread; none outside a delivery.
struct PendingDpc {
  InterruptDpcRoutine routine;
  void* context;
};
thread_local std::vector<PendingDpc>* t_pendingDpcs = nullptr;

uint32_t ReadPort(uint32_t port, unsigned width) {
  uint32_t value = 0;
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && backend->ReadPort(port, width, &value)) return value;
  // Width 4 is split off because shifting a 32-bit value by 32 is undefined. Widths 1 and 2 give
  // 0xFF and 0xFFFF.
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void WritePort(uint32_t port, unsigned width, uint32_t value) {
  if (BusBackend* backend = g_backend.load(std::memory_order_acquire)) backend->WritePort(port, width, value);
}

template <typename T>
T ReadRegister(const volatile T* reg) {
  uint32_t value = 0;
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && backend->ReadRegister(reg, sizeof(T), &value)) return T(value);
  return *reg;
}

template <typename T>
void WriteRegister(volatile T* reg, T value) {
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && backend->WriteRegister(reg, sizeof(T), value)) return;
  *reg = value;
}

void RunAtDispatch(InterruptDpcRoutine routine, void* context) {
  // Raises only from below dispatch level and then restores the caller's level; at or above it the
  // routine runs as is.
  const KIRQL old = KeGetCurrentIrql();
  if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL);
  routine(context);
  if (old < DISPATCH_LEVEL) KeLowerIrql(old);
}

}  // namespace

void SetBusBackend(BusBackend* backend) { g_backend.store(backend, std::memory_order_release); }
BusBackend* CurrentBusBackend() { return g_backend.load(std::memory_order_acquire); }

uint8_t READ_PORT_UCHAR(uint32_t port) { return uint8_t(ReadPort(port, 1)); }
uint16_t READ_PORT_USHORT(uint32_t port) { return uint16_t(ReadPort(port, 2)); }
uint32_t READ_PORT_ULONG(uint32_t port) { return ReadPort(port, 4); }
void WRITE_PORT_UCHAR(uint32_t port, uint8_t value) { WritePort(port, 1, value); }
void WRITE_PORT_USHORT(uint32_t port, uint16_t value) { WritePort(port, 2, value); }
void WRITE_PORT_ULONG(uint32_t port, uint32_t value) { WritePort(port, 4, value); }
uint8_t READ_REGISTER_UCHAR(const volatile uint8_t* reg) { return ReadRegister(reg); }
uint16_t READ_REGISTER_USHORT(const volatile uint16_t* reg) { return ReadRegister(reg); }
uint32_t READ_REGISTER_ULONG(const volatile uint32_t* reg) { return ReadRegister(reg); }
void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t value) { WriteRegister(reg, value); }
void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t value) { WriteRegister(reg, value); }
void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value) { WriteRegister(reg, value); }

void* MmAllocateContiguousMemory(size_t size, uint64_t highestAcceptableAddress) {
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  if (!backend || size == 0) return nullptr;
  uint64_t bus = 0;
  return backend->AllocateContiguous(size, highestAcceptableAddress, &bus);
}

uint64_t MmGetPhysicalAddress(const void* address) {
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  return backend && address ? backend->BusAddressOf(address) : 0;
}

void MmFreeContiguousMemory(void* address) {
  BusBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && address) backend->FreeContiguous(address);
}

void SetInterruptDelivery(InterruptDelivery delivery) { g_delivery.store(delivery, std::memory_order_release); }

bool DeliverInterrupt(uint32_t vector) {
  InterruptDelivery delivery = g_delivery.load(std::memory_order_acquire);
  if (!delivery) return false;
  std::vector<PendingDpc> pending;
  // Kept so that a delivery nested in another on the same thread does not lose the outer list.
  std::vector<PendingDpc>* outer = t_pendingDpcs;
  t_pendingDpcs = &pending;
  const bool claimed = delivery(vector);
  // Put back before the calls run: a request made by one of them then no longer touches the list
  // being walked. With no outer delivery it runs at once.
  t_pendingDpcs = outer;
  for (const PendingDpc& dpc : pending) RunAtDispatch(dpc.routine, dpc.context);
  return claimed;
}

void RequestInterruptDpc(InterruptDpcRoutine routine, void* context) {
  if (!routine) return;
  if (std::vector<PendingDpc>* pending = t_pendingDpcs) {
    // Routine and context must both match; the same routine with another context is a request of
    // its own.
    for (const PendingDpc& dpc : *pending)
      if (dpc.routine == routine && dpc.context == context) return;
    pending->push_back({routine, context});
    return;
  }
  RunAtDispatch(routine, context);
}

}  // namespace platform
