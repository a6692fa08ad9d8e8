/*
 * Keeps the manager's records in process-wide stores, each behind its own mutex: device
 * properties, the relations observer and the memory windows. The manager's side fills the property
 * store through PnpSetDeviceProperty and PnpSetInstancePath; IoGetDeviceProperty and
 * IoOpenDeviceRegistryKey read it until PnpForgetDevice clears the object. Query answers are
 * separate pool blocks that pass to the receiver and end in FreePnpAnswer. Device objects serve
 * only as map keys here and are not dereferenced.
 */
#include "platform/pnp.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/pool.h"

namespace platform {

namespace {

// Shared by the three answer allocators, because FreePnpAnswer frees any answer with this one tag.
constexpr uint32_t kAnswerTag = PoolTag("PnpR");
// The instance path is kept beside the properties under a number no
// property of the system uses.
constexpr uint32_t kInstancePath = 0x10000;

struct PropertyStore {
  std::mutex mutex;
  std::map<std::pair<const DEVICE_OBJECT*, uint32_t>, std::u16string> properties;
  // Kept apart from the properties so that an unknown object and a known one lacking a property
  // get different status codes.
  std::map<const DEVICE_OBJECT*, int> known;
};

PropertyStore& Properties() {
  static PropertyStore store;
  return store;
}

struct RelationsState {
  std::mutex mutex;
  RelationsObserver observer;
};

RelationsState& Relations() {
  static RelationsState state;
  return state;
}

std::atomic<uint64_t> g_invalidated{0};

struct MemoryWindow {
  void* memory;
  uint32_t length;
};

struct MemoryStore {
  std::mutex mutex;
  std::map<uint64_t, MemoryWindow> windows;
};

MemoryStore& Memory() {
  static MemoryStore store;
  return store;
}

}  // namespace

DEVICE_RELATIONS* AllocateDeviceRelations(uint32_t count) {
  // The struct already holds one pointer, so a count of 3 adds two more; a count of 0 still
  // allocates the full struct. Count itself is left at zero for the caller to fill in.
  const size_t size = sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(DEVICE_OBJECT*);
  auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PoolType::Paged, size, kAnswerTag));
  if (relations) std::memset(relations, 0, size);
  return relations;
}

char16_t* AllocateWideAnswer(std::string_view text) {
  const size_t size = (text.size() + 2) * sizeof(char16_t);
  auto* answer = static_cast<char16_t*>(ExAllocatePoolWithTag(PoolType::Paged, size, kAnswerTag));
  if (!answer) return nullptr;
  // The step through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < text.size(); ++i) answer[i] = char16_t(uint8_t(text[i]));
  answer[text.size()] = 0;
  // The second zero lets the text also serve as a list of strings, which ends with an empty one.
  answer[text.size() + 1] = 0;
  return answer;
}

PNP_BUS_INFORMATION* AllocateBusInformation() {
  auto* info = static_cast<PNP_BUS_INFORMATION*>(
      ExAllocatePoolWithTag(PoolType::Paged, sizeof(PNP_BUS_INFORMATION), kAnswerTag));
  if (info) std::memset(info, 0, sizeof *info);
  return info;
}

void FreePnpAnswer(void* answer) {
  if (answer) ExFreePoolWithTag(answer, kAnswerTag);
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, DEVICE_REGISTRY_PROPERTY property,
                             uint32_t bufferLength, void* buffer, uint32_t* resultLength) {
  PropertyStore& store = Properties();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (resultLength) *resultLength = 0;
  if (!store.known.count(physicalDeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
  const auto it = store.properties.find({physicalDeviceObject, uint32_t(property)});
  if (it == store.properties.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const uint64_t needed = (uint64_t(it->second.size()) + 1) * sizeof(char16_t);
  // Reported before the size check, so a caller can ask with no buffer, allocate and call again.
  // The text "abc" needs (3 + 1) * 2 = 8 bytes.
  if (resultLength) *resultLength = uint32_t(needed);
  if (needed > bufferLength || !buffer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, it->second.c_str(), size_t(needed));
  return STATUS_SUCCESS;
}

void PnpSetDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, DEVICE_REGISTRY_PROPERTY property,
                          std::string_view text) {
  std::u16string wide;
  for (char c : text) wide.push_back(char16_t(uint8_t(c)));
  PropertyStore& store = Properties();
  std::lock_guard<std::mutex> lock(store.mutex);
  // Setting any property, the instance path included, is what makes an object known.
  store.known[physicalDeviceObject] = 1;
  store.properties[{physicalDeviceObject, uint32_t(property)}] = std::move(wide);
}

namespace {

// A stored name narrowed back to the 8-bit text it was widened from; false
// when the object is unknown (`known` false) or has no such name.
bool StoredName(DEVICE_OBJECT* physicalDeviceObject, uint32_t property, bool* known, std::string* name) {
  PropertyStore& store = Properties();
  std::lock_guard<std::mutex> lock(store.mutex);
  *known = store.known.count(physicalDeviceObject) != 0;
  const auto it = store.properties.find({physicalDeviceObject, property});
  // An empty stored text counts as no name, and `name` is then left untouched.
  if (!*known || it == store.properties.end() || it->second.empty()) return false;
  name->clear();
  for (char16_t c : it->second) name->push_back(char(c & 0xFF));
  return true;
}

}  // namespace

void PnpSetInstancePath(DEVICE_OBJECT* physicalDeviceObject, std::string_view path) {
  PnpSetDeviceProperty(physicalDeviceObject, DEVICE_REGISTRY_PROPERTY(kInstancePath), path);
}

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* physicalDeviceObject, uint32_t keyType, uint32_t /*desiredAccess*/,
                                 RegistryKey* key) {
  if (keyType != PLUGPLAY_REGKEY_DEVICE && keyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
  bool known = false;
  std::string name;
  std::string path;
  if (keyType == PLUGPLAY_REGKEY_DEVICE) {
    // Falls back to the hardware id only for a known object without an instance path. If both are
    // missing, name stays empty and the checks below return before the path is used.
    if (!StoredName(physicalDeviceObject, kInstancePath, &known, &name) && known)
      StoredName(physicalDeviceObject, DevicePropertyHardwareID, &known, &name);
    path = "System\\CurrentControlSet\\Enum\\" + name + "\\Device Parameters";
  } else {
    StoredName(physicalDeviceObject, DevicePropertyDriverKeyName, &known, &name);
    path = "System\\CurrentControlSet\\Control\\Class\\" + name;
  }
  if (!known) return STATUS_INVALID_DEVICE_REQUEST;
  if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // StoredName has released the store's mutex by now, so the registry is not called under it.
  return RegistryKey::Create(Hive::LocalMachine, path, key);
}

void PnpForgetDevice(DEVICE_OBJECT* physicalDeviceObject) {
  PropertyStore& store = Properties();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.known.erase(physicalDeviceObject);
  // The key includes the property number, so one object may have several entries, among them its
  // instance path. erase returns the next iterator, which keeps the walk valid.
  for (auto it = store.properties.begin(); it != store.properties.end();) {
    if (it->first.first == physicalDeviceObject)
      it = store.properties.erase(it);
    else
      ++it;
  }
}

void IoInvalidateDeviceRelations(DEVICE_OBJECT* physicalDeviceObject, DEVICE_RELATION_TYPE type) {
  // Counted even when no observer is set.
  g_invalidated.fetch_add(1);
  RelationsObserver observer;
  {
    std::lock_guard<std::mutex> lock(Relations().mutex);
    // Copied under the mutex and called after its release, so the observer may itself call
    // SetRelationsObserver without deadlock.
    observer = Relations().observer;
  }
  if (observer) observer(physicalDeviceObject, type);
}

void SetRelationsObserver(RelationsObserver observer) {
  std::lock_guard<std::mutex> lock(Relations().mutex);
  Relations().observer = std::move(observer);
}

uint64_t InvalidatedRelations() { return g_invalidated.load(); }

void* MmMapIoSpace(uint64_t physicalAddress, uint32_t length) {
  MemoryStore& store = Memory();
  std::lock_guard<std::mutex> lock(store.mutex);
  // Finds the first window that starts above the address; the one before it is the only candidate.
  // At begin() no window starts at or below the address.
  auto it = store.windows.upper_bound(physicalAddress);
  if (it == store.windows.begin()) return nullptr;
  --it;
  const uint64_t offset = physicalAddress - it->first;
  // The whole range must fit in one window. With a window of 0x100 bytes at 0x1000, address 0x1010
  // has offset 0x10: length 0xF0 fits, 0xF1 gives null.
  if (offset + length > it->second.length) return nullptr;
  return static_cast<uint8_t*>(it->second.memory) + offset;
}

// Mapping only computes a pointer into registered memory and records nothing, so there is nothing
// to undo.
void MmUnmapIoSpace(void* /*address*/, uint32_t /*length*/) {}

void PnpRegisterDeviceMemory(uint64_t physicalAddress, void* memory, uint32_t length) {
  std::lock_guard<std::mutex> lock(Memory().mutex);
  // Stores the pointer without taking ownership; the memory must outlive the registration and the
  // pointers mapped from it. Registering the same address again replaces the window.
  Memory().windows[physicalAddress] = MemoryWindow{memory, length};
}

void PnpUnregisterDeviceMemory(uint64_t physicalAddress) {
  std::lock_guard<std::mutex> lock(Memory().mutex);
  Memory().windows.erase(physicalAddress);
}

}  // namespace platform
