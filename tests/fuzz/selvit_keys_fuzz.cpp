// ctest-labels: selvit-menu selvit
// Selvit's key decoder on arbitrary bytes (a byte 0xFE stands for a pause
// in the input): every character key is one whole, valid UTF-8 character,
// nothing stays pending after a pause, and the line input fed with those
// keys never holds more than 255 bytes nor a broken character.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "selvit/config_model.h"
#include "selvit/terminal.h"
#include "selvit/text_menu.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One whole UTF-8 character of 1 to 4 bytes.
bool OneCharacter(const std::string& text) {
  if (text.empty() || text.size() > 4) return false;
  const uint8_t lead = uint8_t(text[0]);
  const size_t need = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (need != text.size() || (lead >= 0x80 && lead < 0xC2) || lead > 0xF4) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if ((uint8_t(text[i]) & 0xC0) != 0x80) return false;
  }
  return lead >= 0x20;
}

bool WholeUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = uint8_t(text[i]);
    const size_t need = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + need > text.size() || !OneCharacter(text.substr(i, need))) return false;
    i += need;
  }
  return true;
}

class FuzzIo : public selvit::ConsoleIo {
 public:
  std::deque<selvit::Key> keys;
  selvit::Key ReadKey() override {
    if (keys.empty()) return selvit::Key{selvit::Key::kEnd, {}};
    selvit::Key key = keys.front();
    keys.pop_front();
    return key;
  }
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  selvit::KeyDecoder decoder;
  FuzzIo io;
  auto take = [&io](const std::optional<selvit::Key>& key) {
    if (!key) return;
    Check(key->kind != selvit::Key::kEnd);
    if (key->kind == selvit::Key::kChar) Check(OneCharacter(key->text));
    io.keys.push_back(*key);
  };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE) {
      take(decoder.Pause());
      Check(!decoder.Pending());
    } else {
      take(decoder.Feed(data[i]));
    }
  }
  take(decoder.Pause());
  Check(!decoder.Pending());

  selvit::ConfigModel model;
  selvit::Console console(
      io, model, [] { return std::string(); }, [](selvit::ConfigModel&) { return std::string(); });
  std::string text = "12";
  const int mode = size > 0 ? data[0] & 1 : 1;
  while (!io.keys.empty()) {
    if (console.InputText("P", &text, mode)) {
      Check(text.size() <= selvit::kMaxTextBytes);
      Check(WholeUtf8(text));
    }
  }
  Check(!model.modified);
  return 0;
}
