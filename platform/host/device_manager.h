// The host's small plug-and-play manager. It plays the bus below the
// driver: creates a physical device object for the driver's enumerator and
// for every simulated board, gives each its properties (description,
// hardware id, driver key, location), calls the driver's AddDevice and
// starts the stack. When the enumerator says its children changed, the
// manager queries its bus relations on a thread of its own and starts the
// new children and removes the missing ones. A simulated USB board that is
// unplugged is removed as a bus driver reports it: surprise removal, then
// removal, on the same thread. At stop it removes every device again,
// children first.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/cabling.h"
#include "platform/pnp.h"
#include "platform/wdm.h"

namespace morvane::host {

class DeviceManager {
 public:
  explicit DeviceManager(platform::DRIVER_OBJECT* driver);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Adds and starts the enumerator, then one simulated board per model
  // name, the boards' ports joined by the cables. False with a message for a
  // name that names no model or a cable that joins no ports; devices the
  // driver refuses are left out (logged).
  bool Start(const std::vector<std::string>& boards, const std::vector<Cable>& cables, std::string* error);
  // Waits until every pending relations query has been answered.
  void Settle();
  // Removes children, boards and the enumerator.
  void Stop();

 private:
  struct Physical {
    platform::DEVICE_OBJECT* pdo;
    bool enumerator;
    bool simulated = false;  // the simulated bus's object, deleted with it
    bool removed = false;    // unplugged: the driver has let go of it already
  };

  platform::DEVICE_OBJECT* CreatePhysical(const std::string& description, const std::string& hardwareId,
                                          const std::string& location);
  bool AddAndStart(platform::DEVICE_OBJECT* pdo, const platform::CM_RESOURCE_LIST& resources = {});
  void ScanLoop();
  void Rescan(platform::DEVICE_OBJECT* enumeratorPdo);
  // The board's device vanished: queued for the scanner, once.
  void NoteRemoval(platform::DEVICE_OBJECT* pdo);
  void Remove(platform::DEVICE_OBJECT* pdo);
  std::string NextDriverKey();

  platform::DRIVER_OBJECT* driver_;
  SimulatedHardware hardware_;
  std::vector<Physical> physicals_;
  std::set<platform::DEVICE_OBJECT*> children_;  // started children (the driver's objects)
  uint32_t driverKeys_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::DEVICE_OBJECT*> pending_;   // enumerators to rescan
  std::vector<platform::DEVICE_OBJECT*> removals_;  // boards unplugged, not yet removed
  bool scanning_ = false;
  bool stopping_ = false;
  std::thread scanner_;
};

// Sends a plug-and-play request to the top of the stack `deviceObject`
// belongs to and waits for it; the final status, Information in `*info`.
platform::NTSTATUS SendPnp(platform::DEVICE_OBJECT* deviceObject, uint8_t minor, void* argument1 = nullptr,
                           void* argument2 = nullptr, uint64_t* info = nullptr);

}  // namespace morvane::host
