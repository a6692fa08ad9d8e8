// The USB bus driver's request interface as a function driver sees it: the
// URB (USB request block) of every function the driver sends, with the sizes
// the 64-bit system gives them, the USBD status codes, the standard
// descriptors and the internal device-control code that carries an URB down
// the stack (the URB is the first argument of the stack location).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/ntstatus.h"
#include "platform/wdm.h"

namespace platform {

constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = int32_t(0xC000009D);

// Internal device control: submit an URB (Argument1).
constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;

// URB functions.
constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr uint16_t URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;

// USBD status: the top two bits say success (00), pending (01) or error (11).
using USBD_STATUS = int32_t;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
// Pending is the one nonzero status here that fits a positive int32_t, so a test for a negative
// value does not catch it and a test for zero does not accept it.
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = int32_t(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = int32_t(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = int32_t(0xC0000030);
// This status and the two 0x8 ones below have the top bits 10, a pattern besides the three named
// above; USBD_SUCCESS counts it as failure.
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = int32_t(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = int32_t(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = int32_t(0x80000600);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = int32_t(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = int32_t(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_CANCELED = int32_t(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = int32_t(0xC0007000);
// The cast to unsigned keeps the shift from copying the sign bit down. Pending passes as well:
// 0x40000000 gives 1, while 0x80000300 gives 2 and 0xC0000004 gives 3, so a caller that needs a
// finished transfer must compare with USBD_STATUS_PENDING too.
constexpr bool USBD_SUCCESS(USBD_STATUS s) { return (uint32_t(s) >> 30) <= 1; }

// Transfer flags.
constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 0x01;
// The flags are single bits to be combined: an IN transfer that may end short carries 0x01 | 0x02
// = 0x03.
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 0x02;
constexpr uint32_t USBD_START_ISO_TRANSFER_ASAP = 0x04;

// Descriptor types and endpoint attributes.
constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
// The values equal the low two bits of an endpoint descriptor's bmAttributes. The fixed 32-bit
// base type keeps PipeType at four bytes inside USBD_PIPE_INFORMATION.
enum USBD_PIPE_TYPE : int32_t { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2,
                                UsbdPipeTypeInterrupt = 3 };
// Bit 7 of the endpoint address is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
constexpr bool USB_ENDPOINT_DIRECTION_IN(uint8_t address) { return (address & 0x80) != 0; }

#pragma pack(push, 1)
// Byte layout as the device sends it. Without the packing, the 16-bit wTotalLength would round the
// size up from 9 to 10, and stepping to the descriptor behind it would land a byte late.
struct USB_CONFIGURATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};
// The packing matters here too: wMaxPacketSize would otherwise round the size from 7 to 8.
struct USB_ENDPOINT_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};
#pragma pack(pop)
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

using USBD_PIPE_HANDLE = void*;
using USBD_CONFIGURATION_HANDLE = void*;
using USBD_INTERFACE_HANDLE = void*;

struct USBD_PIPE_INFORMATION {
  uint16_t MaximumPacketSize;
  uint8_t EndpointAddress;
  uint8_t Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  uint32_t MaximumTransferSize;
  uint32_t PipeFlags;
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);

// An interface with its pipes behind it (Length covers them).
struct USBD_INTERFACE_INFORMATION {
  uint16_t Length;
  uint8_t InterfaceNumber;
  uint8_t AlternateSetting;
  uint8_t Class;
  uint8_t SubClass;
  uint8_t Protocol;
  uint8_t Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  uint32_t NumberOfPipes;
  // Spells out the four bytes that alignment would add after 20, so that the pipes start at offset
  // 24.
  uint32_t Padding;
  // The pipe array is not a member: it is the memory right behind this structure. The caller must
  // have allocated room for it, and nothing here checks an index against NumberOfPipes. A copy of
  // the structure by value leaves the pipes behind.
  USBD_PIPE_INFORMATION* Pipes() { return reinterpret_cast<USBD_PIPE_INFORMATION*>(this + 1); }
  const USBD_PIPE_INFORMATION* Pipes() const { return reinterpret_cast<const USBD_PIPE_INFORMATION*>(this + 1); }
};
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 24);
// Two pipes give 24 + 2 * 24 = 72. The Length field has 16 bits, so a result stored there fits up
// to 2729 pipes.
constexpr uint32_t InterfaceInformationSize(uint32_t pipes) {
  return uint32_t(sizeof(USBD_INTERFACE_INFORMATION) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

// Each URB structure begins with this header, so Function can be read first to tell which layout
// the rest has.
struct URB_HEADER {
  uint16_t Length;
  uint16_t Function;
  USBD_STATUS Status;
  void* UsbdDeviceHandle;
  uint32_t UsbdFlags;
  uint32_t Padding;
};
static_assert(sizeof(URB_HEADER) == 24);

// The part the bus driver keeps for itself in every transfer URB.
struct URB_HCD_AREA {
  void* Reserved8[8];
};

struct URB_SELECT_CONFIGURATION {
  URB_HEADER Hdr;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // none: deconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // Gives the first interface only. A further one starts behind the pipes of the one before,
  // InterfaceInformationSize(pipes) bytes on, not at the next array element.
  USBD_INTERFACE_INFORMATION* Interface() { return reinterpret_cast<USBD_INTERFACE_INFORMATION*>(this + 1); }
};
static_assert(sizeof(URB_SELECT_CONFIGURATION) == 40);

struct URB_SELECT_INTERFACE {
  URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // Must stay the last member, because its Pipes() points just past it, at offset 56 of the URB.
  USBD_INTERFACE_INFORMATION Interface;  // pipes follow
};
static_assert(sizeof(URB_SELECT_INTERFACE) == 56);

struct URB_PIPE_REQUEST {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  uint64_t Reserved;
};
static_assert(sizeof(URB_PIPE_REQUEST) == 40);

struct URB_GET_CURRENT_FRAME_NUMBER {
  URB_HEADER Hdr;
  uint32_t FrameNumber;
  uint32_t Padding;
};
static_assert(sizeof(URB_GET_CURRENT_FRAME_NUMBER) == 32);

// The fields from TransferBufferLength (offset 36) to the end of hca (offset 128) sit at the same
// offsets in all four transfer layouts.
struct URB_BULK_OR_INTERRUPT_TRANSFER {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  void* TransferBuffer;
  MDL* TransferBufferMDL;
  void* UrbLink;
  URB_HCD_AREA hca;
};
static_assert(sizeof(URB_BULK_OR_INTERRUPT_TRANSFER) == 128);

struct USBD_ISO_PACKET_DESCRIPTOR {
  uint32_t Offset;
  uint32_t Length;
  USBD_STATUS Status;
};
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

struct URB_ISOCH_TRANSFER {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  void* TransferBuffer;
  MDL* TransferBufferMDL;
  void* UrbLink;
  URB_HCD_AREA hca;
  uint32_t StartFrame;
  uint32_t NumberOfPackets;
  uint32_t ErrorCount;
  // The fields end at 140 and alignment alone would stop at 144; three words bring the packet
  // array to offset 152, which IsochTransferSize counts on.
  uint32_t Padding[3];
  // The first of NumberOfPackets entries behind the URB, in memory the caller has to allocate
  // along with it.
  USBD_ISO_PACKET_DESCRIPTOR* IsoPacket() { return reinterpret_cast<USBD_ISO_PACKET_DESCRIPTOR*>(this + 1); }
};
static_assert(sizeof(URB_ISOCH_TRANSFER) == 152);

struct URB_CONTROL_DESCRIPTOR_REQUEST {
  URB_HEADER Hdr;
  void* Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  void* TransferBuffer;
  MDL* TransferBufferMDL;
  void* UrbLink;
  URB_HCD_AREA hca;
  uint16_t Reserved1;
  uint8_t Index;
  uint8_t DescriptorType;
  uint16_t LanguageId;
  uint16_t Reserved2;
};
static_assert(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST) == 136);

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  URB_HEADER Hdr;
  void* Reserved;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  void* TransferBuffer;
  MDL* TransferBufferMDL;
  void* UrbLink;
  URB_HCD_AREA hca;
  uint8_t RequestTypeReservedBits;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Reserved1;
};
static_assert(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);

// Use this through a pointer. An allocated URB can be shorter than the union's 152 bytes, or
// longer because of trailing arrays, so copying a whole URB by value can read too far or lose the
// tail.
union URB {
  URB_HEADER UrbHeader;
  URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  URB_SELECT_INTERFACE UrbSelectInterface;
  URB_PIPE_REQUEST UrbPipeRequest;
  URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
  URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
};

// URB lengths the driver allocates.
constexpr uint32_t SelectConfigurationSize(uint32_t interfaces, uint32_t endpoints) {
  // One interface with two endpoints takes 40 + 24 + 48 = 112 bytes. The literals repeat the sizes
  // asserted above and must change with them.
  return 40 + 24 * interfaces + 24 * endpoints;
}
constexpr uint32_t SelectInterfaceSize(uint32_t endpoints) { return 56 + 24 * endpoints; }
// Eight packets take 152 + 96 = 248 bytes; the header's 16-bit Length can hold the size of up to
// 5448 packets.
constexpr uint32_t IsochTransferSize(uint32_t packets) { return 152 + 12 * packets; }

// The URB a request carries.
inline URB* UrbOf(IO_STACK_LOCATION* stack) { return static_cast<URB*>(stack->Parameters.Others.Argument1); }

}  // namespace platform
