// ctest-labels: platform
// Drives the registry with key paths, value names and data taken from the
// input, against a database in a private temporary directory, and checks
// what must hold whatever the input: a value written reads back unchanged, a
// partial read copies nothing, enumeration agrees with lookup, and folding
// names is stable.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_names.h"
#include "tests/fuzz/registry_fuzz_env.h"

namespace {

using namespace platform;

constexpr int kMaxOperations = 24;

// Traps in every build, where assert would vanish under NDEBUG. The do/while makes it one
// statement, so it can be the whole body of an unbraced if or for.
#define CHECK(condition) \
  do {                   \
    if (!(condition)) __builtin_trap(); \
  } while (0)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Yields 0 once the input is used up, so a step cut off halfway still finishes with zeros as its
  // remaining choices.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A short string: one length byte, then up to that many bytes. Lengths
  // 250..255 stand for long names, made by repeating what follows.
  std::string Text() {
    uint8_t length = Byte();
    // At most 47 bytes: a length byte of 100 asks for 100 % 48 = 4.
    if (length < 250) return Bytes(length % 48);
    std::string unit = Bytes(Byte() % 8);
    // An empty unit would never let the loop below reach its target length.
    if (unit.empty()) unit.push_back('x');
    // The target runs from 240 characters (250) to 260 (255). Whole units are appended, so a
    // 7-byte unit with 255 ends at 38 * 7 = 266.
    std::string longText;
    while (longText.size() < 240 + size_t(length - 250) * 4) longText += unit;
    return longText;
  }

 private:
  std::string Bytes(size_t length) {
    size_t take = std::min(length, size_ - std::min(pos_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return text;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void CheckRoundTrip(const RegistryKey& key, const std::string& name, RegType type, const std::string& data) {
  // The extra byte is offered to the read as room, so finding it still 0x7e shows that no more
  // than the data was written. It also keeps the buffer non-empty for empty data.
  std::vector<char> buffer(data.size() + 1, '\x7e');
  RegType readType = RegType::None;
  uint32_t needed = 0;
  CHECK(key.QueryValue(name, &readType, buffer.data(), uint32_t(buffer.size()), &needed) == STATUS_SUCCESS);
  CHECK(readType == type && needed == data.size());
  CHECK(std::memcmp(buffer.data(), data.data(), data.size()) == 0 && buffer[data.size()] == '\x7e');
}

// Here the guard byte lies outside the size passed on. Statuses other than the two tested, such as
// for a missing value, are accepted unchecked.
void CheckPartialRead(const RegistryKey& key, const std::string& name, uint32_t size) {
  std::vector<char> buffer(size + 1, '\x7e');
  uint32_t needed = 0;
  NTSTATUS status = key.QueryValue(name, nullptr, buffer.data(), size, &needed);
  if (status == STATUS_BUFFER_TOO_SMALL) {
    CHECK(needed > size);
    for (char c : buffer) CHECK(c == '\x7e');
  } else if (status == STATUS_SUCCESS) {
    CHECK(needed <= size && buffer[size] == '\x7e');
  }
}

void CheckEnumeratedValue(const RegistryKey& key, uint32_t index) {
  std::string name;
  RegType type;
  uint32_t length = 0;
  if (key.EnumerateValue(index, &name, &type, &length) != STATUS_SUCCESS) return;
  uint32_t needed = 0;
  RegType readType;
  // With no buffer, a non-empty value must answer "too small" and still report its length and
  // type; an empty one fits and succeeds.
  NTSTATUS status = key.QueryValue(name, &readType, nullptr, 0, &needed);
  CHECK(status == (length == 0 ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL));
  CHECK(needed == length && readType == type);
}

void CheckEnumeratedKey(const RegistryKey& key, uint32_t index) {
  std::string name;
  if (key.EnumerateSubKey(index, &name) != STATUS_SUCCESS) return;
  RegistryKey child;
  CHECK(key.OpenSubKey(name, &child) == STATUS_SUCCESS);
}

void CheckNames(const std::string& text) {
  std::string folded = registry::FoldName(text);
  CHECK(registry::FoldName(folded) == folded);
  Hive hive;
  std::string_view path;
  if (SplitFullKeyName(text, &hive, &path)) CHECK(path.size() < text.size());
}

// The hive byte is taken for every operation, though only cases 0 and 1 use it. Changing what a
// case reads shifts the meaning of all later bytes in saved inputs.
void Step(Input& in, RegistryKey& key) {
  Hive hive = (in.Byte() & 1) ? Hive::CurrentUser : Hive::LocalMachine;
  switch (in.Byte() % 10) {
    case 0: {
      RegistryKey::Create(hive, in.Text(), &key);
      break;
    }
    case 1: {
      RegistryKey::Open(hive, in.Text(), &key);
      break;
    }
    case 2: {
      bool create = in.Byte() & 1;
      // The key is both parent and result, so repeated steps can descend level by level.
      key.OpenSubKey(in.Text(), &key, create);
      break;
    }
    case 3: {
      std::string name = in.Text();
      RegType type = static_cast<RegType>(in.Byte() % 8);
      std::string data = in.Text();
      if (key.SetValue(name, type, data.data(), uint32_t(data.size())) == STATUS_SUCCESS)
        CheckRoundTrip(key, name, type, data);
      break;
    }
    case 4: {
      // Read in its own statement because the evaluation order of function arguments is
      // unspecified, and the same input must always give the same name and size.
      std::string name = in.Text();
      CheckPartialRead(key, name, in.Byte() % 64);
      break;
    }
    case 5: {
      key.DeleteValue(in.Text());
      break;
    }
    case 6: {
      CheckEnumeratedKey(key, in.Byte() % 8);
      break;
    }
    case 7: {
      CheckEnumeratedValue(key, in.Byte() % 8);
      break;
    }
    case 8: {
      // Later steps go on using this key object after the deletion, until another one opens or
      // creates a key in it.
      key.DeleteKey();
      break;
    }
    default: {
      CheckNames(in.Text());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The database lasts for the whole process, so keys and values left by earlier inputs may still
  // be present.
  morvane::fuzzing::OpenRegistryOnce("registry");
  Input in(data, size);
  RegistryKey key;
  RegistryKey::Create(Hive::LocalMachine, "Fuzz", &key);
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) Step(in, key);
  return 0;
}
