// ctest-labels: runtime
// Registry value bytes of any shape into the configuration reader: stored in
// a real registry and read back with ReadString, ReadBinary and GetInt, and
// handed as text to the hexadecimal and decimal conversions of INIHandler.
// Checks what must hold whatever the bytes: reads stay inside the value
// buffer, a value that fits reads back unchanged, one that does not fit
// reads as missing.
#include <cstdint>
#include <cstring>
#include <string>

#include "morvane/orlune/inifile.h"
#include "platform/registry.h"
#include "tests/fuzz/registry_fuzz_env.h"

namespace {

using namespace morvane;

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// The input as the text a reader returned (up to its first zero byte).
class TextIniHandler : public INIHandler {
 public:
  explicit TextIniHandler(const std::string& text) : text_(text) {}
  const char* ReadString(const char*) override { return text_.c_str(); }

 private:
  std::string text_;
};

uint32_t ReferenceInt(const char* text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + uint64_t(*text - '0');
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return uint32_t(value);
}

void CheckConversions(const std::string& text) {
  TextIniHandler ini(text);
  const size_t characters = std::strlen(text.c_str());
  const uint8_t* bytes = ini.ReadBinary("v");
  CHECK(bytes != nullptr);
  const size_t pairs = characters / 2;
  CHECK(ini.BinaryLength() == (pairs < INIHandler::kBufferSize ? pairs : INIHandler::kBufferSize));
  CHECK(ini.GetInt("v", 7) == ReferenceInt(text.c_str()));
}

void CheckRegistryRead(uint8_t selector, const uint8_t* data, size_t size) {
  static const platform::RegType kTypes[] = {platform::RegType::String, platform::RegType::Binary,
                                             platform::RegType::MultiString, platform::RegType::None};
  platform::RegistryKey key;
  CHECK(platform::RegistryKey::Create(platform::Hive::LocalMachine, "Software\\Fuzz", &key) ==
        platform::STATUS_SUCCESS);
  CHECK(key.SetValue("Value", kTypes[selector & 3], data, uint32_t(size)) == platform::STATUS_SUCCESS);

  RegistryIniHandler ini = RegistryIniHandler::OpenName("\\REGISTRY\\MACHINE\\Software\\Fuzz", KEY_READ);
  CHECK(ini.IsOpen());
  const bool fits = size <= RegistryIniHandler::kMaxValueData;
  const char* text = ini.ReadString("Value");
  CHECK((text != nullptr) == fits);
  if (text) {
    CHECK(std::memcmp(text, data, size) == 0);
    CHECK(text[size] == '\0');
    CHECK(ini.GetInt("Value", 1) == ReferenceInt(text));
  } else {
    CHECK(ini.GetInt("Value", 1) == 1);
  }
  const uint8_t* bytes = ini.ReadBinary("Value");
  CHECK((bytes != nullptr) == fits);
  if (bytes) {
    CHECK(ini.BinaryLength() == size);
    CHECK(std::memcmp(bytes, data, size) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Texts longer than the value buffer matter: repeat short inputs.
  const uint8_t selector = data[0];
  ++data;
  --size;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (selector & 0x80) {
    const std::string once = text;
    while (!once.empty() && text.size() < 1200) text += once;
  }
  CheckConversions(text);

  morvane::fuzzing::OpenRegistryOnce("inifile");
  CheckRegistryRead(selector, reinterpret_cast<const uint8_t*>(text.data()), text.size() > 4096 ? 4096 : text.size());
  return 0;
}
