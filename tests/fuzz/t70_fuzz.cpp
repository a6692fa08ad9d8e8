// ctest-labels: x75
// The T.70 receive step on any packet: a packet shorter than the two-octet
// header yields no block; any other yields the block behind the header with
// only the Q and M flags, never a length below zero.
#include <cstdint>
#include <cstdlib>

#include "morvane/bchannel/t70.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t flags = 0xFFFF;
  const bool block = morvane::BCallRefT70::ReadHeader(data, size, &flags);
  if (block != (size >= morvane::BCallRefT70::kHeaderLength)) std::abort();
  if (block && (flags > 0x03 || flags != (data[1] >> 6))) std::abort();
  if (block && morvane::BCallRefT70::FlagsOctet(flags) != (data[1] & 0xC0)) std::abort();
  return 0;
}
