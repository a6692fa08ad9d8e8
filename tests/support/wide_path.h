// A registry path as the system hands it to a driver's entry: a counted wide
// string, which lives as long as this object.
#pragma once
#include <cstdint>
#include <string>

#include "morvane/orlune/unicodestr.h"

namespace morvane::testing_support {

class WidePath {
 public:
  explicit WidePath(const std::string& text) : text_(text.begin(), text.end()) {
    path_.Buffer = text_.data();
    path_.Length = uint16_t(text_.size() * sizeof(char16_t));
    path_.MaximumLength = path_.Length;
  }
  WidePath(const WidePath&) = delete;
  WidePath& operator=(const WidePath&) = delete;
  const UNICODE_STRING* get() const { return &path_; }

 private:
  std::u16string text_;
  UNICODE_STRING path_{};
};

}  // namespace morvane::testing_support
