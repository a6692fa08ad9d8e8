#include "morvane/capi/plci11.h"

#include <algorithm>
#include <cstring>

#include "morvane/capi/applic11.h"

namespace morvane {

namespace {

constexpr uint8_t kX75Default[] = {0x03, 0x01, 0x08, 0x07, 0x00};
constexpr uint8_t kB3Default[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0x02, 0};
constexpr uint8_t kB3Selected[16] = {0, 0, 0, 0, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0x02, 0};

// The DLPD is {data length (2 bytes), link address A, link address B,
// modulo, window, XID struct}; its tail is what follows the data length.
constexpr size_t kDlpdTail = 2;
constexpr size_t kDlpdRate = 6;    // the seventh byte: the asynchronous rate code
constexpr size_t kDlpdStruct = 7;  // the struct after it
constexpr size_t kLinkFields = 4;  // link addresses, modulo, window

void CopyTail(uint8_t* config, const uint8_t* dlpd, size_t length) {
  if (length > kDlpdTail) std::memcpy(config, dlpd + kDlpdTail, length - kDlpdTail);
}

struct RateRow {
  uint8_t code;
  uint16_t rate;
};
constexpr RateRow kRates[] = {{0x40, 38400}, {0xC4, 4800}, {0xC5, 9600}, {0xC7, 19200}};

void PutWord(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

}  // namespace

void SetDefaultBProtocol11(BProtocol* protocol) {
  *protocol = BProtocol();
  protocol->b1Protocol = 0;
  protocol->b2Protocol = 0;
  std::memcpy(protocol->b2Config, kX75Default, sizeof kX75Default);
  protocol->b3Protocol = 1;
  std::memcpy(protocol->b3Config, kB3Default, sizeof kB3Default);
}

uint16_t SetAsyncB1(BProtocol* protocol, const uint8_t* dlpd, size_t length) {
  if (length > BProtocol::kB2ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  protocol->b1Protocol = 2;
  uint8_t code = 0xC7;
  if (length > kDlpdRate) {
    std::memcpy(protocol->b2Config, dlpd + kDlpdTail, kLinkFields);
    code = dlpd[kDlpdRate];
    // The struct keeps its length byte; only what the DLPD holds of it.
    if (length > kDlpdStruct) std::memcpy(protocol->b2Config + kLinkFields, dlpd + kDlpdStruct, length - kDlpdStruct);
  } else {
    CopyTail(protocol->b2Config, dlpd, length);
  }
  std::memset(protocol->b1Config, 0, sizeof protocol->b1Config);
  const RateRow* row = std::find_if(std::begin(kRates), std::end(kRates), [code](const RateRow& r) { return r.code == code; });
  if (row == std::end(kRates)) return INFO11_ASYNC_RATE;
  PutWord(protocol->b1Config, row->rate);
  PutWord(protocol->b1Config + 2, 8);  // data bits
  PutWord(protocol->b1Config + 4, 0);  // no parity
  PutWord(protocol->b1Config + 6, 0);  // one stop bit
  return 0;
}

uint16_t SelectB2Protocol11(BProtocol* protocol, uint8_t b2, const uint8_t* dlpd, size_t length) {
  if (length > BProtocol::kB2ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  uint16_t b1Protocol, b2Protocol;
  bool x75Default = false, async = false;
  switch (b2) {
    case 1:
    case 5: b1Protocol = 0, b2Protocol = 0, x75Default = true; break;
    case 2: b1Protocol = 0, b2Protocol = 1; break;
    case 3: b1Protocol = 1, b2Protocol = 1; break;
    case 8: b1Protocol = 2, b2Protocol = 1, async = true; break;
    case 10: b1Protocol = 2, b2Protocol = 0, x75Default = true, async = true; break;
    default: return INFO11_B2_PROTOCOL;
  }
  std::memset(protocol->b1Config, 0, sizeof protocol->b1Config);
  std::memset(protocol->b2Config, 0, sizeof protocol->b2Config);
  protocol->b1Protocol = b1Protocol;
  protocol->b2Protocol = b2Protocol;
  if (x75Default) std::memcpy(protocol->b2Config, kX75Default, sizeof kX75Default);
  if (async) return SetAsyncB1(protocol, dlpd, length);
  CopyTail(protocol->b2Config, dlpd, length);
  return 0;
}

uint16_t SelectB3Protocol11(BProtocol* protocol, uint8_t b3, const uint8_t* ncpd, size_t length) {
  if (length > BProtocol::kB3ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  uint16_t b3Protocol;
  const uint8_t* config = nullptr;
  switch (b3) {
    case 1:
    case 3: b3Protocol = 1, config = kB3Selected; break;
    case 2: b3Protocol = 2, config = kB3Selected; break;
    case 4: b3Protocol = 0; break;
    default: return INFO11_B3_PROTOCOL;
  }
  std::memset(protocol->b3Config, 0, 16);
  protocol->b3Config[14] = 2;
  if (config) std::memcpy(protocol->b3Config, config, 16);
  protocol->b3Protocol = b3Protocol;
  if (length) std::memcpy(protocol->b3Config, ncpd, length);
  return 0;
}

XString CallerAddress11(const XString& callingNumber) {
  const size_t length = callingNumber.Length();
  if (length == 0) return XString();
  uint8_t address[255];  // a CAPI 1.1 address struct holds at most 255 bytes
  const size_t digits = length > 2 ? std::min<size_t>(length - 2, sizeof address - 1) : 0;
  address[0] = uint8_t(callingNumber.Data()[0] | 0x80);
  if (digits) std::memcpy(address + 1, callingNumber.Data() + 2, digits);
  return XString::FromBytes(address, digits + 1);
}

}  // namespace morvane
