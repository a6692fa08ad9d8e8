// Start and stop of the whole SIP library. The first sip_Init starts the
// modules in the order they depend on each other; later calls only count.
// The sip_Exit that brings the count back to 0 stops them in reverse order
// and returns every block the library took.
#pragma once
#include <cstdint>

namespace morvane {

// False, with nothing started, when the library's foundation could not
// start (no random seed).
bool sip_Init();
void sip_Exit();
// How many sip_Init calls are not yet matched by sip_Exit.
int32_t sip_InitCount();

}  // namespace morvane
