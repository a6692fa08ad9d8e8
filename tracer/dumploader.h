// Raw trace dumps (".bin"): the driver's trace stream as the read-trace
// request hands it out, optionally behind a header record of type 0xFFFF
// whose payload is skipped.
#pragma once
#include <string>

namespace tracer {

class CaptureStore;

// Replaces the store's records by those of the dump at `path` (the store's
// mask applies as for live records). False when the file cannot be opened
// or read; the store is then left empty, as it is for an empty dump.
bool LoadDump(const std::string& path, CaptureStore& store);

}  // namespace tracer
