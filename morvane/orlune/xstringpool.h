// The pool that holds the buffers of short strings (see xstring.cpp).
#pragma once
#include <cstddef>

namespace morvane {

// Unload, after the last string that used the pool has gone and before the
// heap goes: frees the pool's blocks (see NodePool::Release).
void ReleaseXStringPool();
// Buffers of the pool in use (tests).
size_t XStringBuffersInPool();

}  // namespace morvane
