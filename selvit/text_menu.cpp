/*
 * Draws lettered menus on a character terminal and edits a configuration model through them.
 * ShowMenu rebuilds a TextMenu on each pass; AddEntry stores a handler and prints its line;
 * RunMenu reads a key and calls the matching handler, which may open a further menu inside that
 * call, so menus nest on the call stack. running_ is the shared stop flag: once Quit or an ended
 * input clears it, the menu loops end level by level. DrawHeader has to come before the entries,
 * because it resets the row that DrawMenuItem counts from.
 */
#include "selvit/text_menu.h"

#include <wx/intl.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace selvit {

std::string Tr(const char* id) { return std::string(wxGetTranslation(wxString::FromUTF8(id)).utf8_str()); }

std::string ToScreen(const std::string& text) {
  wxString wide(text.c_str(), wxConvLibc);
  // A failed conversion yields an empty string; Latin-1 has a character for each byte, so the text
  // still appears.
  if (wide.empty() && !text.empty()) wide = wxString(text.c_str(), wxConvISO8859_1);
  return std::string(wide.utf8_str());
}

std::string FromScreen(const std::string& text) {
  const wxString wide = wxString::FromUTF8(text.c_str());
  wxCharBuffer bytes = wide.mb_str(wxConvLibc);
  // One character that the C library's set lacks empties the whole result, not just its own place.
  if (bytes.length() == 0 && !text.empty()) bytes = wide.mb_str(wxConvISO8859_1);
  if (bytes.length() == 0) return text;  // nothing converts it: kept as entered
  return std::string(bytes.data(), bytes.length());
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text needs, so a result of 600 is cut to the 511 bytes
  // stored.
  return std::string(text, std::min(size_t(n), sizeof text - 1));
}

namespace {

bool IsContinuation(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !IsContinuation(c);
  return n;
}

// The last `count` characters of a UTF-8 text.
std::string_view TailCodePoints(std::string_view text, size_t count) {
  // Walks back from the end and counts only at a character's first byte, so none is split: for
  // "aü" and count 1, BC is passed, C3 is counted and both bytes are returned.
  size_t start = text.size();
  while (start > 0 && count > 0) {
    --start;
    if (!IsContinuation(text[start])) --count;
  }
  return text.substr(start);
}

// Continuation bytes go first, then the byte that leads them, so one Backspace removes a two-byte
// "ü" whole.
void DropLastCharacter(std::string* text) {
  while (!text->empty() && IsContinuation(text->back())) text->pop_back();
  if (!text->empty()) text->pop_back();
}

}  // namespace

std::string ValueSuffix(const std::string& text) { return text.empty() ? std::string() : " [" + text + "]"; }

std::string NumberSuffix(long long n) { return " [" + std::to_string(n) + "]"; }

std::string ChoiceLabel(uint32_t value, const ChoiceTable& table) {
  for (const ChoiceRow& row : table) {
    if (row.value == value) return " [" + Tr(row.label) + "]";
  }
  return std::string();
}

std::string ChoiceMarker(uint32_t value, uint32_t rowValue) { return value == rowValue ? " [*]" : std::string(); }

int TextMenu::AddItem(Handler handler) {
  if (entries_.size() >= kMaxEntries) return -1;
  entries_.push_back(std::move(handler));
  return int(entries_.size() - 1);
}

Console::Console(ConsoleIo& io, ConfigModel& model, BannerFunction banner, ActivateFunction activate)
    : io_(io), model_(model), banner_(std::move(banner)), activate_(std::move(activate)) {}

Key Console::ReadKey() {
  Key key = io_.ReadKey();
  if (key.kind == Key::kEnd) {
    // The input is gone: leave every menu, send nothing.
    running_ = false;
    // Callers handle Escape alone; the cleared running_ then stops the menus above them.
    key.kind = Key::kEscape;
  }
  return key;
}

void Console::ClearScreen() {
  io_.Write(kClearScreen);
  cursorRow_ = 0;
}

void Console::PrintAt(int column, int row, std::string_view text) {
  if (column != -1 && row != -1) {
    io_.Write(CursorTo(column, row));
    cursorRow_ = row;
  } else {
    column = 0;
  }
  const int columns = std::max(1, io_.Columns());
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) {
      io_.Write(CursorTo(0, ++cursorRow_));
      column = 0;
    }
    io_.Write(piece);
    // A piece wider than the screen wrapped: the next starts below it.
    const int width = int(CodePoints(piece));
    // At column 4 of an 80-column screen, 76 characters add (4+76-1)/80 = 0 rows and 77 add one.
    if (width > 0) cursorRow_ += (column + width - 1) / columns;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string Console::Breadcrumb() const {
  if (depth_ == 0) return std::string();
  std::string path = " [";
  for (size_t i = 0; i < depth_; ++i) {
    if (i) path += '.';
    path += breadcrumb_[i];
  }
  return path + "]";
}

void Console::DrawHeader() {
  // With running_ cleared, the banner function is not called again either.
  if (!running_) return;
  ClearScreen();
  nextRow_ = kFirstEntryRow;
  PrintAt(0, kHeaderRow, banner_() + Breadcrumb());
}

void Console::DrawMenuItem(size_t index, const std::string& label, const std::string& suffix) {
  if (!running_) return;
  std::string line = "  - " + label + suffix;
  // Overwrites the first blank with the letter, so index 2 starts the line with "C - ".
  line[0] = char('A' + index);
  PrintAt(4, nextRow_++, line);
}

void Console::AddEntry(TextMenu& menu, const std::string& label, const std::string& suffix, TextMenu::Handler handler) {
  const int index = menu.AddItem(std::move(handler));
  // An entry refused by a full menu is not drawn, so each letter on the screen has a handler.
  if (index >= 0) DrawMenuItem(size_t(index), label, suffix);
}

void Console::ShowMenu(const std::function<void(TextMenu&)>& build) {
  while (running_) {
    DrawHeader();
    TextMenu menu;
    build(menu);
    if (!RunMenu(menu)) break;
  }
}

void Console::BlankPrompt() {
  PrintAt(0, kPromptRow, std::string(71, ' '));
  io_.Write(kClearLine);
  // The blanks moved the cursor; InputText writes its prompt without positioning and relies on
  // this.
  io_.Write(CursorTo(0, kPromptRow));
}

bool Console::RunMenu(const TextMenu& menu) {
  if (!running_) return false;
  for (;;) {
    BlankPrompt();
    PrintAt(0, kPromptRow,
            Format(Tr("A-%c=Auswahl, ESCAPE=Zurück, X=Programm beenden: ").c_str(), int('A' + int(menu.Count()) - 1)));
    const Key key = ReadKey();
    if (key.kind == Key::kEscape) return false;
    // X cannot clash with an entry, as 16 entries end at P.
    if (key.IsChar('X') || key.IsChar('x')) {
      if (Quit()) return false;
      continue;
    }
    if (key.kind != Key::kChar || key.text.size() != 1) continue;
    const int letter = std::toupper(uint8_t(key.text[0]));
    if (letter < 'A' || letter >= 'A' + int(menu.Count())) continue;
    // Handlers run with their letter already in the breadcrumb, so the headers they draw show it.
    // Below 32 levels the menu still works but the letter is not recorded, hence the pop only
    // after a push.
    const bool pushed = depth_ < kMaxDepth;
    if (pushed) breadcrumb_[depth_++] = char(letter);
    const bool again = menu.CallItem(size_t(letter - 'A'));
    if (pushed) --depth_;
    return again;
  }
}

bool Console::Quit() {
  if (!AskYesNo(Tr("Wollen Sie das Programm wirklich beenden (J/N)?"))) return false;
  // Escape or an ended input counts as no here, so the program then ends without activating.
  if (model_.modified && AskYesNo(Tr("Die Konfiguration wurde verändert. Soll sie aktiviert werden (J/N)?"))) {
    const std::string error = Activate();
    if (!error.empty()) {
      // The edits stay: the user may save them or quit without sending.
      ShowError(error);
      return false;
    }
  }
  running_ = false;
  return true;
}

bool Console::AskYesNo(const std::string& question) {
  // The answer keys are translated at the first question and kept for later ones; both lists are
  // filled together.
  if (yesKeys_.empty()) {
    yesKeys_ = Tr("Jj");
    noKeys_ = Tr("Nn");
  }
  BlankPrompt();
  PrintAt(0, kPromptRow, question + " ");
  for (;;) {
    const Key key = ReadKey();
    if (key.kind == Key::kEscape) return false;
    if (key.kind != Key::kChar) continue;
    if (yesKeys_.find(key.text) != std::string::npos) return true;
    if (noKeys_.find(key.text) != std::string::npos) return false;
  }
}

// Edits a copy and stores it only on Enter, which is what leaves the caller's text unchanged on
// Escape. A starting text above the byte limit is replaced by an empty one.
bool Console::InputText(const std::string& prompt, std::string* text, int mode) {
  std::string edited = text->size() > kMaxTextBytes ? std::string() : *text;
  const std::string lead = prompt + ": ";
  // The line shows the end of the text that fits, so a long text never
  // wraps into the rows below.
  const size_t room = 79 > CodePoints(lead) ? 79 - CodePoints(lead) : 1;
  for (;;) {
    BlankPrompt();
    io_.Write(lead);
    // The prompt "Eingabe: " takes 9 of 79 columns and leaves 70, so of 71 characters the first is
    // hidden.
    io_.Write(TailCodePoints(edited, room));
    const Key key = ReadKey();
    switch (key.kind) {
      case Key::kEnter:
        *text = edited;
        return true;
      case Key::kEscape:
      case Key::kEnd:
        return false;
      case Key::kBackspace:
        DropLastCharacter(&edited);
        break;
      case Key::kChar: {
        const bool digit = key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9';
        // The limit is in bytes and a character is taken whole or not at all: at 254 bytes "u"
        // still fits, "ü" does not.
        if ((mode == 1 || digit) && edited.size() + key.text.size() <= kMaxTextBytes) edited += key.text;
        break;
      }
      case Key::kIgnored:
        break;
    }
  }
}

// Asks until the number is in range, starting again from the initial value after each rejected
// entry. Since -1 reports Escape, the two can be told apart only if minimum is above -1.
long long Console::InputNumber(const std::string& prompt, long long initial, long long minimum, long long maximum) {
  for (;;) {
    std::string text = std::to_string(initial);
    if (!InputText(prompt, &text, 0)) return -1;
    // Digits only (mode 0); more than 18 cannot be in any range here.
    if (!text.empty() && text.size() <= 18) {
      // Eighteen digits stay below the long long limit of about 9.2e18, so stoll cannot overflow.
      const long long value = std::stoll(text);
      if (value >= minimum && value <= maximum) return value;
    }
    // BlankPrompt left the tracked row at 22, so the leading newline puts the message on row 23,
    // where the next prompt does not erase it.
    PrintAt(
        -1, -1,
        "\n" +
            Format(Tr("Ungültige Eingabe, nur Werte zwischen %d und %d erlaubt!").c_str(), int(minimum), int(maximum)) +
            "\n");
  }
}

bool Console::SetValue(uint32_t* setting, uint32_t value) {
  Modified();
  *setting = value;
  return true;
}

bool Console::EditText(std::string* text) {
  Modified();
  InputText(Tr("Eingabe"), text, 0);
  // True after Enter and Escape alike, so the calling menu is shown again.
  return true;
}

bool Console::FilteredChoiceMenu(uint32_t setting, const ChoiceTable& table,
                                 const std::function<bool(const ChoiceRow&)>& offer,
                                 const std::function<bool(uint32_t)>& choose) {
  DrawHeader();
  TextMenu menu;
  for (const ChoiceRow& row : table) {
    if (!offer(row)) continue;
    const uint32_t value = row.value;
    // Holding choose by reference is enough because the handlers live in the local menu and run
    // only within RunMenu below. Letters follow the accepted rows, so skipped rows leave no gaps.
    AddEntry(menu, Tr(row.label), ChoiceMarker(setting, value), [&choose, value] { return choose(value); });
  }
  // The result is dropped: one choice or Escape closes this screen, whatever choose returns.
  RunMenu(menu);
  return true;
}

bool Console::ChoiceMenu(uint32_t* setting, const ChoiceTable& table) {
  return FilteredChoiceMenu(
      *setting, table, [](const ChoiceRow&) { return true; },
      [this, setting](uint32_t value) { return SetValue(setting, value); });
}

void Console::ShowError(const std::string& text) {
  BlankPrompt();
  PrintAt(0, kPromptRow, text);
  // Without this wait the next prompt would blank the message at once.
  ReadKey();
}

}  // namespace selvit
