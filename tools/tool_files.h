// Whole-file input for the command-line tools: a path or "-" for standard
// input, read to the end, with the error said on standard error in the
// tool's name.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tools {

inline bool ReadAll(const char* program, const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
    return false;
  }
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) data->insert(data->end(), block, block + n);
  const bool ok = !std::ferror(f);
  if (!ok) std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
  if (f != stdin) std::fclose(f);
  return ok;
}

}  // namespace tools
