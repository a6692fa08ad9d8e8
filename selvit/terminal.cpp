#include "selvit/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace selvit {

namespace {

constexpr uint8_t kEsc = 27;

Key Make(Key::Kind kind, std::string text = {}) { return Key{kind, std::move(text)}; }

// The bytes that follow a UTF-8 lead byte; 0 for a byte that cannot lead.
size_t Utf8Continuations(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// A lead byte and its first continuation: rejects overlong forms,
// surrogates and code points above U+10FFFF.
bool Utf8SecondValid(uint8_t lead, uint8_t second) {
  if (lead == 0xE0) return second >= 0xA0;
  if (lead == 0xED) return second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90;
  if (lead == 0xF4) return second <= 0x8F;
  return true;
}

}  // namespace

std::optional<Key> KeyDecoder::Ground(uint8_t byte) {
  switch (byte) {
    case 10:
    case 13:
      return Make(Key::kEnter);
    case 8:
    case 127:
      return Make(Key::kBackspace);
    case kEsc:
      state_ = State::kEscape;
      return std::nullopt;
    default:
      break;
  }
  if (byte < 0x20) return Make(Key::kIgnored);
  if (byte < 0x80) return Make(Key::kChar, std::string(1, char(byte)));
  utf8Need_ = Utf8Continuations(byte);
  if (utf8Need_ == 0) return Make(Key::kIgnored);
  utf8_.assign(1, char(byte));
  state_ = State::kUtf8;
  return std::nullopt;
}

std::optional<Key> KeyDecoder::Feed(uint8_t byte) {
  switch (state_) {
    case State::kGround:
      return Ground(byte);
    case State::kEscape:
      sequenceLength_ = 0;
      if (byte == '[') {
        state_ = State::kCsi;
        return std::nullopt;
      }
      if (byte == 'O') {
        state_ = State::kSs3;
        return std::nullopt;
      }
      if (byte == kEsc) return Make(Key::kEscape);  // the first ESC was alone; the second waits
      // A key pressed with Alt (ESC and the key at once): not a lone ESC.
      // The tail of a UTF-8 character behind it is dropped byte by byte.
      state_ = State::kGround;
      return Make(Key::kIgnored);
    case State::kCsi:
      // Parameter and intermediate bytes up to a final byte 0x40-0x7E.
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::kGround;
        return Make(Key::kIgnored);
      }
      if (byte < 0x20 || byte > 0x3F) {
        // Not part of a sequence: the sequence was cut; the byte starts anew.
        state_ = State::kGround;
        return Ground(byte);
      }
      // An overlong sequence is read to its end and dropped whole.
      if (++sequenceLength_ > kMaxSequence) state_ = State::kSkip;
      return std::nullopt;
    case State::kSkip:
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::kGround;
        return Make(Key::kIgnored);
      }
      if (byte >= 0x20 && byte <= 0x3F) return std::nullopt;
      state_ = State::kGround;
      return Ground(byte);
    case State::kSs3:
      state_ = State::kGround;
      return Make(Key::kIgnored);
    case State::kUtf8: {
      const bool second = utf8_.size() == 1;
      if ((byte & 0xC0) != 0x80 || (second && !Utf8SecondValid(uint8_t(utf8_[0]), byte))) {
        // A broken character: dropped; the byte is read on its own.
        state_ = State::kGround;
        utf8_.clear();
        return Ground(byte);
      }
      utf8_.push_back(char(byte));
      if (utf8_.size() < utf8Need_ + 1) return std::nullopt;
      state_ = State::kGround;
      return Make(Key::kChar, std::move(utf8_));
    }
  }
  return std::nullopt;
}

std::optional<Key> KeyDecoder::Pause() {
  const State was = state_;
  state_ = State::kGround;
  utf8_.clear();
  if (was == State::kEscape) return Make(Key::kEscape);
  if (was == State::kGround) return std::nullopt;
  return Make(Key::kIgnored);  // a sequence or character cut in the middle
}

std::string CursorTo(int column, int row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// --- The process's terminal ------------------------------------------------------

namespace {

// The terminal's settings before raw mode, for the signal handlers too.
struct termios g_saved;
volatile sig_atomic_t g_raw = 0;
struct termios g_rawSettings;
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT};
struct sigaction g_previous[sizeof kHandled / sizeof kHandled[0]];

// Async-signal-safe: tcsetattr and write only.
void RestoreTerminal() {
  if (!g_raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  static const char kReset[] = "\x1b[0m\x1b[?25h\r\n";
  ssize_t ignored = write(STDOUT_FILENO, kReset, sizeof kReset - 1);
  (void)ignored;
  g_raw = 0;
}

void EnterRaw() {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_rawSettings);
  g_raw = 1;
}

void OnSignal(int signal) {
  const int saved = errno;
  if (signal == SIGCONT) {
    EnterRaw();
    errno = saved;
    return;
  }
  RestoreTerminal();
  if (signal == SIGTSTP) {
    // Stop with the terminal restored; raw mode comes back with SIGCONT.
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &stop, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    struct sigaction again = {};
    again.sa_handler = OnSignal;
    sigaction(SIGTSTP, &again, nullptr);
    errno = saved;
    return;
  }
  // SIGINT, SIGTERM: end as the signal would, nothing sent.
  struct sigaction end = {};
  end.sa_handler = SIG_DFL;
  sigaction(signal, &end, nullptr);
  raise(signal);
  errno = saved;
}

void RestoreAtExit() { RestoreTerminal(); }

}  // namespace

TerminalIo::TerminalIo() {
  terminal_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved) == 0;
  if (!terminal_) {
    ended_ = true;
    return;
  }
  g_rawSettings = g_saved;
  // No echo, no line editing, no input translation; signals stay on so
  // Ctrl-C and Ctrl-Z reach the handlers, which restore the terminal.
  g_rawSettings.c_lflag &= tcflag_t(~(ECHO | ICANON | IEXTEN));
  g_rawSettings.c_iflag &= tcflag_t(~(IXON | ICRNL | INLCR | IGNCR | ISTRIP));
  g_rawSettings.c_cc[VMIN] = 1;
  g_rawSettings.c_cc[VTIME] = 0;
  static bool atExit = false;
  if (!atExit) atExit = std::atexit(RestoreAtExit) == 0;
  for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kHandled[i], &action, &g_previous[i]);
  }
  EnterRaw();
}

TerminalIo::~TerminalIo() {
  Flush();
  if (!terminal_) return;
  RestoreTerminal();
  for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i) sigaction(kHandled[i], &g_previous[i], nullptr);
}

bool TerminalIo::WaitInput(int milliseconds) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    const int ready = poll(&fd, 1, milliseconds);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // the read tells what is wrong
  }
}

bool TerminalIo::ReadByte(uint8_t* byte) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, byte, 1);
    if (got == 1) return true;
    if (got < 0 && errno == EINTR) continue;  // a resize or a resumed stop
    return false;
  }
}

Key TerminalIo::ReadKey() {
  Flush();
  // A lone ESC is told from a sequence by the pause behind it.
  constexpr int kSequencePauseMs = 50;
  while (!ended_) {
    if (decoder_.Pending() && !WaitInput(kSequencePauseMs)) {
      if (auto key = decoder_.Pause()) return *key;
      continue;
    }
    uint8_t byte = 0;
    if (!ReadByte(&byte)) {
      ended_ = true;
      break;
    }
    if (auto key = decoder_.Feed(byte)) return *key;
  }
  return Make(Key::kEnd);
}

int TerminalIo::Columns() const {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void TerminalIo::Write(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= 4096) Flush();
}

void TerminalIo::Flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t put = write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;  // a closed terminal: the screen is lost, the model is not
    done += size_t(put);
  }
  pending_.clear();
}

}  // namespace selvit
