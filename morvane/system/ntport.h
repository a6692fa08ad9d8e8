// A virtual COM port: a device "\Device\CapiPort<n-1>" with the link
// "\DosDevices\COM<n>" that answers the standard serial requests and puts a
// modem (ATCmdHandler) behind them. Bytes written to the port go to the
// modem in blocks of at most 128 bytes; the modem's blocks come back as
// read data; the modem raises ring indicator and carrier detect, which the
// port's waits report. The ports are rebuilt at every configuration apply.
#pragma once
#include <cstdint>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/system/atcmd.h"
#include "morvane/system/ntdevice.h"

namespace morvane {

// Serial request codes (device control, METHOD_BUFFERED).
inline constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
inline constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
inline constexpr uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
inline constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
inline constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
inline constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
inline constexpr uint32_t IOCTL_SERIAL_SET_DTR = 0x1B0024;
inline constexpr uint32_t IOCTL_SERIAL_CLR_DTR = 0x1B0028;
inline constexpr uint32_t IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
inline constexpr uint32_t IOCTL_SERIAL_SET_RTS = 0x1B0030;
inline constexpr uint32_t IOCTL_SERIAL_CLR_RTS = 0x1B0034;
inline constexpr uint32_t IOCTL_SERIAL_SET_XOFF = 0x1B0038;
inline constexpr uint32_t IOCTL_SERIAL_SET_XON = 0x1B003C;
inline constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
inline constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
inline constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
inline constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B004C;
inline constexpr uint32_t IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
inline constexpr uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
inline constexpr uint32_t IOCTL_SERIAL_GET_CHARS = 0x1B0058;
inline constexpr uint32_t IOCTL_SERIAL_SET_CHARS = 0x1B005C;
inline constexpr uint32_t IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
inline constexpr uint32_t IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
inline constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
inline constexpr uint32_t IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
inline constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
inline constexpr uint32_t IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
inline constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
inline constexpr uint32_t IOCTL_SERIAL_GET_STATS = 0x1B008C;
inline constexpr uint32_t IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
// Internal device control.
inline constexpr uint32_t IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS = 0x1B000C;
inline constexpr uint32_t IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS = 0x1B0010;

// Wait events.
inline constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
inline constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
inline constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr uint32_t SERIAL_EV_RLSD = 0x0020;
inline constexpr uint32_t SERIAL_EV_RING = 0x0100;
inline constexpr uint32_t SERIAL_EV_RX80FULL = 0x0400;

// Purge flags.
inline constexpr uint32_t SERIAL_PURGE_TXABORT = 1;
inline constexpr uint32_t SERIAL_PURGE_RXABORT = 2;
inline constexpr uint32_t SERIAL_PURGE_TXCLEAR = 4;
inline constexpr uint32_t SERIAL_PURGE_RXCLEAR = 8;

// Modem lines.
inline constexpr uint32_t kLineCts = 0x10;
inline constexpr uint32_t kLineDsr = 0x20;
inline constexpr uint32_t kLineRi = 0x40;
inline constexpr uint32_t kLineDcd = 0x80;
inline constexpr uint32_t kLineDtr = 0x100;
inline constexpr uint32_t kLineRts = 0x200;

inline constexpr uint32_t MAXULONG = 0xFFFFFFFF;

struct SerialTimeouts {
  uint32_t readInterval;
  uint32_t readTotalMultiplier;
  uint32_t readTotalConstant;
  uint32_t writeTotalMultiplier;
  uint32_t writeTotalConstant;
};

class ComPort : public DriverDevice, public ATCmdHandler {
 public:
  static constexpr uint32_t kPortHeapSize = 64 * 1024;
  static constexpr uint16_t kWriteBlockSize = 128;
  static constexpr uint32_t kOutQueueLimit = 4096;

  // `port` is the configured port number (1 for COM1).
  ComPort(DEVICE_OBJECT* deviceObject, uint32_t port, const char* configuredName);
  ~ComPort() override;

  const IrpDispatchTable* GetDispatchTable() const override;
  static const IrpDispatchTable kDispatchTable;

  uint32_t Port() const { return port_; }
  uint32_t ModemLines() const { return lines_; }
  uint32_t InQueueBytes() const { return inQueueBytes_; }
  uint32_t OutQueueBytes() const { return outQueueBytes_; }
  bool IsOpen() const { return open_; }

  // The modem's hooks.
  void RingOn() override;
  void CarrierOn() override;
  void CarrierOff() override;
  void DeliverToPort(PortBlock* block) override;
  void ReleasePortBlock(PortBlock* block) override;

 private:
  void OnCreate(IrpContext& context);
  void OnCleanup(IrpContext& context);
  void OnClose(IrpContext& context);
  void OnQueryInformation(IrpContext& context);
  void OnSetInformation(IrpContext& context);
  void OnRead(IrpContext& context);
  void OnWrite(IrpContext& context);
  void OnSerialRequest(IrpContext& context);

  void SetWaitMask(uint32_t mask);
  void WaitOnMask(IrpContext& context);
  void Purge(uint32_t flags);
  void ClearDtr();
  void Events(uint32_t events);
  void CancelReads();
  void CancelWrites();
  void ReturnReceivedBlocks();
  void ProcessReads();
  void ProcessWrites();
  // Completes the current read (or write) with `status` and the bytes it
  // took; Completes on WorkerThread.
  void FinishRead(NTSTATUS status);
  void FinishWrite(NTSTATUS status);
  void StartReadTotalTimer(uint32_t length);
  static void ReadTimeout(void* port);
  static void WriteTimeout(void* port);
  void Shutdown();

  static const IrpDispatchRow kRows[];

  uint32_t port_;
  bool open_ = false;
  Heap portHeap_;
  uint32_t lines_ = 0;
  uint32_t baudRate_ = 0;
  uint32_t waitMask_ = 0;
  IrpList waitList_;
  uint32_t inQueueSize_ = 0;
  uint32_t outQueueSize_ = 0;
  uint32_t rxThreshold_ = 0;
  uint32_t inQueueBytes_ = 0;
  uint32_t outQueueBytes_ = 0;

  Queue rxBlocks_;
  PortBlock* rxBlock_ = nullptr;
  uint16_t rxBlockPosition_ = 0;
  IrpList readList_;
  IRP* currentRead_ = nullptr;
  uint32_t readPosition_ = 0;
  CallbackTimer readIntervalTimer_;
  CallbackTimer readTotalTimer_;

  IrpList writeList_;
  IRP* currentWrite_ = nullptr;
  uint32_t writePosition_ = 0;
  CallbackTimer writeTotalTimer_;

  int32_t reading_ = 0;
  int32_t writing_ = 0;

  uint32_t stats_[6] = {};  // received, transmitted, frame, overrun, buffer overrun, parity
  uint8_t handflow_[16] = {};
  uint8_t lineControl_[3] = {};
  SerialTimeouts timeouts_ = {};
  uint8_t chars_[6] = {};
  uint8_t lsrMstChar_ = 0;

  char deviceName_[32] = {};
  char linkName_[32] = {};
};

// Builds a port for every top-level virtual COM port record of the applied
// configuration; DeleteComPorts first takes down the ports there are (open
// ones hang up and complete their requests).
void CreateComPorts(DRIVER_OBJECT* driverObject);
void DeleteComPorts();
// The port with this configured number, or none.
ComPort* FindComPort(uint32_t port);
uint32_t ComPortCount();

}  // namespace morvane
