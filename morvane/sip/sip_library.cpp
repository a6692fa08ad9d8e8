/*
 * Starts the modules one after another and stops them so that messages give back their pool
 * storage before the pools, the allocator and the raw memory go.
 */
#include "morvane/sip/sip_library.h"

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_random.h"

namespace morvane {

bool sip_LibraryStart() {
  sip_MemInit();
  if (!sip_RandomStart()) return false;
  sip_AllocStart();
  sip_PoolStart();
  sip_ObjectStart();
  sip_TimerModuleStart();
  sip_MessageModuleStart();
  return true;
}

void sip_LibraryStop() {
  sip_MessageModuleStop();
  sip_TimerModuleStop();
  sip_PoolStop();
  sip_AllocStop();
  sip_MemFreeAll();
  SipMutexReleaseBlocks();
}

}  // namespace morvane
