// Status codes at the request boundary, with the values the driver's callers
// (the programs, through the control device) know them by.
#pragma once
#include <cstdint>

namespace platform {

using NTSTATUS = int32_t;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// From 0x80000000 up a value exceeds the positive range of int32_t; the cast keeps the bits and
// makes it negative, so 0x80000005 becomes -2147483643.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = int32_t(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = int32_t(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = int32_t(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = int32_t(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = int32_t(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = int32_t(0xC0000010);
constexpr NTSTATUS STATUS_ACCESS_DENIED = int32_t(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = int32_t(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = int32_t(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = int32_t(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = int32_t(0xC0000035);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = int32_t(0xC000009A);
constexpr NTSTATUS STATUS_CANCELLED = int32_t(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_BUSY = int32_t(0x80000011);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = int32_t(0xC00000E5);

// Tests only the sign, that is the top bit. STATUS_PENDING (0x103) and STATUS_TIMEOUT (0x102)
// therefore count as success, while STATUS_BUFFER_OVERFLOW and STATUS_NO_MORE_ENTRIES count as
// failures. Code that must tell a finished request from a pending one has to compare with
// STATUS_PENDING itself.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

}  // namespace platform
