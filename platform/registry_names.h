// Names in the registry: key paths split at backslashes, the limits on names
// and data, and the case fold under which names compare equal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntstatus.h"

namespace platform::registry {

constexpr size_t kMaxNameLength = 255;  // characters of a key or value name
constexpr size_t kMaxKeyDepth = 512;    // components of one key path
constexpr uint32_t kMaxValueData = 1u << 20;

// A name as written (kept for display and enumeration) and its folded form
// (used for lookup, uniqueness and ordering).
struct Name {
  std::string_view text;
  std::string folded;
};

// Simple upper-case fold of UTF-8 text: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the full-width Latin letters; other characters and
// bytes that are not valid UTF-8 stay as they are, so any 8-bit text has a
// fold. Folding twice gives the same result as folding once.
std::string FoldName(std::string_view name);

// Characters of a name: a valid UTF-8 sequence counts one, so does each
// byte that is not part of one.
size_t NameLength(std::string_view name);

// Splits a backslash-separated key path. An empty path has no components
// (the hive's root). STATUS_OBJECT_NAME_INVALID for an empty component or a
// NUL; STATUS_INVALID_PARAMETER for a component over kMaxNameLength or a path
// deeper than kMaxKeyDepth.
NTSTATUS SplitKeyPath(std::string_view path, std::vector<Name>* components);

// A value name: empty is the key's default value; a backslash is an ordinary
// character here. STATUS_INVALID_PARAMETER when it is too long or holds a NUL.
NTSTATUS CheckValueName(std::string_view name, Name* out);

}  // namespace platform::registry
