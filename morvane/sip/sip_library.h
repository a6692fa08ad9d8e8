// Start and stop of the SIP library's foundation, in the order its parts
// depend on each other: the allocation list, the random generator, the size
// classes, the pools, the objects and the timers; stop runs in reverse and
// then returns every block to the system at once.
#pragma once

namespace morvane {

// False when the system generator could not seed the random generator; the
// library then does not start.
bool sip_LibraryStart();
void sip_LibraryStop();

}  // namespace morvane
