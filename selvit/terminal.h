// Selvit's terminal: keys in, screen text out.
//
// The key decoder turns the bytes a terminal sends into keys: Enter (10 or
// 13), Backspace (8 or 127), ESC pressed alone, and one UTF-8 character as
// one key. Escape sequences (arrows, function keys, a key pressed with Alt)
// are read whole and give no key the menus act on, so an arrow never leaves
// a menu as ESC followed by a letter would.
//
// The terminal itself runs in raw mode without echo while the menus run; it
// is restored on every way out, signals included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvit {

struct Key {
  enum Kind {
    kChar,  // one character: its UTF-8 bytes in `text`
    kEnter,
    kBackspace,
    kEscape,
    kIgnored,  // an escape sequence, a control byte, a broken UTF-8 sequence
    kEnd,      // no more input: acts as ESC, and the menus quit without sending
  };
  Kind kind = kIgnored;
  std::string text;

  bool IsChar(char c) const { return kind == kChar && text.size() == 1 && text[0] == c; }
  bool operator==(const Key&) const = default;
};

// Bytes to keys. Feed one byte at a time; Pause tells the decoder that no
// more bytes are waiting, which makes a lone ESC a key and drops a sequence
// cut in the middle.
class KeyDecoder {
 public:
  // The longest escape sequence read; a longer one is dropped whole.
  static constexpr size_t kMaxSequence = 32;

  std::optional<Key> Feed(uint8_t byte);
  std::optional<Key> Pause();
  // A lone ESC or a partial sequence waits for more bytes or a pause.
  bool Pending() const { return state_ != State::kGround; }

 private:
  enum class State { kGround, kEscape, kCsi, kSkip, kSs3, kUtf8 };
  std::optional<Key> Ground(uint8_t byte);

  State state_ = State::kGround;
  size_t sequenceLength_ = 0;
  std::string utf8_;
  size_t utf8Need_ = 0;
};

// Where the menus read keys and write their screens.
class ConsoleIo {
 public:
  virtual ~ConsoleIo() = default;
  // The next key; kEnd for ever once the input has ended.
  virtual Key ReadKey() = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() {}
  // The screen's width, for texts that wrap.
  virtual int Columns() const { return 80; }
};

// The process's own terminal on standard input and output. While it lives,
// the terminal is in raw mode without echo (when standard input is one);
// the destructor, a normal exit and SIGINT, SIGTERM and SIGTSTP restore it.
// A standard input that is not a terminal gives kEnd at once.
class TerminalIo : public ConsoleIo {
 public:
  TerminalIo();
  ~TerminalIo() override;
  TerminalIo(const TerminalIo&) = delete;
  TerminalIo& operator=(const TerminalIo&) = delete;

  Key ReadKey() override;
  void Write(std::string_view bytes) override;
  void Flush() override;
  int Columns() const override;

 private:
  // Waits up to `milliseconds` for input; false when none came.
  bool WaitInput(int milliseconds);
  // A byte of input; false at its end.
  bool ReadByte(uint8_t* byte);

  KeyDecoder decoder_;
  std::string pending_;
  bool ended_ = false;
  bool terminal_ = false;
};

// ANSI sequences of the screen layer.
std::string CursorTo(int column, int row);
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
inline constexpr std::string_view kClearLine = "\x1b[2K";

}  // namespace selvit
