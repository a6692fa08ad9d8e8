#include "morvane/sip/sip_init.h"

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"

namespace morvane {

namespace {
int32_t g_useCount = 0;
}  // namespace

bool sip_Init() {
  if (g_useCount > 0) {
    ++g_useCount;
    return true;
  }
  // Allocation list, random generator, size classes, pools, objects,
  // timers (and the messages' lists).
  if (!sip_LibraryStart()) return false;
  sip_SocketModuleInit();
  // Without a socket for it names do not resolve; numeric targets still work.
  sip_DnsStart();
  sip_TransportModuleInit();
  sip_TransactionModuleInit();
  sip_ConnectionModuleInit();
  sip_SessionModuleInit();
  g_useCount = 1;
  return true;
}

void sip_Exit() {
  if (g_useCount == 0) return;
  if (--g_useCount > 0) return;
  sip_SessionModuleExit();
  sip_ConnectionModuleExit();
  sip_TransactionModuleExit();
  sip_MessageModuleStop();  // messages release their connections while the sockets still run
  sip_TransportModuleExit();
  sip_DnsStop();
  sip_SocketModuleExit();
  sip_LibraryStop();  // timers, objects, pools, allocator, then every block at once
}

int32_t sip_InitCount() { return g_useCount; }

}  // namespace morvane
