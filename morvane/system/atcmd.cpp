/*
 * Turns bytes typed in command mode into modem actions and answers them. CollectCommandInput
 * gathers a line across calls, Parse has LineParser cut it into one command at a time, and Execute
 * carries each out before the next is parsed, changing settings_ or raising an event for the call
 * state machine. Text for the port runs through VPrint and Deliver into a heap block that stays in
 * portBlocks_ until PortBlockDone. The same class owns the modem's CAPI application: settings that
 * affect it are followed by a new registration or LISTEN_REQ, and its messages are fetched when
 * the outermost Enter/Leave pair closes.
 */
#include "morvane/system/atcmd.h"

#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane {
namespace {

// Indexed by the numeric value of ModemResult, so the empty entries at 5, 9 and 10 keep the later
// texts in place; BUSY, for one, must stay at 7.
constexpr const char* kResultText[] = {"OK",         "CONNECT", "RING", "NO CARRIER", "ERROR", "",
                                       "NO DIALTONE", "BUSY",    "NO ANSWER", "",    "",      "RINGING"};

constexpr char kTokenChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ&+=?-#[](),*;!";
// What a dial string may contain. DialString accepts all of these but stores the decimal digits
// alone.
constexpr char kDialChars[] = "0123456789ABCD#*-,W()TP!";

// Lower case needs no test here, because Read has already turned letters into capitals.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
uint8_t HexValue(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); }

// Cuts the text to size - 1 characters and always terminates it; a null text gives an empty name.
// `size` must be at least 1.
void CopyName(char* out, size_t size, const char* text) {
  size_t n = 0;
  for (; text != nullptr && text[n] != 0 && n + 1 < size; ++n) out[n] = text[n];
  out[n] = 0;
}

// The shapes of the commands. A row matches its prefix of tokens, then reads
// its argument; a final command must stand at the end of the line.
enum class Arg : uint8_t {
  kNone,
  kOptNumber,     // absent counts as 0
  kQueryOrSet,    // number "?" | number "=" number
  kQueryOrHex,    // number "?" | number "=" hex pairs
  kStarOrDigits,  // "*" | one or more digits
  kDialString,
  kRefused,       // fax and voice lists: this modem has no fax or voice class
};

struct CommandShape {
  const char* prefix;
  Arg arg;
  // A final command takes the rest of the line: MayFollow then accepts nothing but the end.
  bool final;
};

// Longer prefixes stand before the shorter ones they begin with.
constexpr CommandShape kCommandShapes[] = {
    {"DL", Arg::kNone, true},       {"D", Arg::kDialString, true},  {"A", Arg::kNone, true},
    {"O", Arg::kOptNumber, true},   {"Z", Arg::kOptNumber, true},   {"&S", Arg::kQueryOrHex, true},
    {"+", Arg::kRefused, true},     {"#", Arg::kRefused, true},     {"S", Arg::kQueryOrSet, false},
    {"&A", Arg::kQueryOrSet, false}, {"&L", Arg::kStarOrDigits, false}, {"P", Arg::kNone, false},
    {"T", Arg::kNone, false},       {"B", Arg::kOptNumber, false},  {"C", Arg::kOptNumber, false},
    {"E", Arg::kOptNumber, false},  {"H", Arg::kOptNumber, false},  {"I", Arg::kOptNumber, false},
    {"L", Arg::kOptNumber, false},  {"M", Arg::kOptNumber, false},  {"N", Arg::kOptNumber, false},
    {"Q", Arg::kOptNumber, false},  {"V", Arg::kOptNumber, false},  {"W", Arg::kOptNumber, false},
    {"X", Arg::kOptNumber, false},  {"Y", Arg::kOptNumber, false},  {"&C", Arg::kOptNumber, false},
    {"&D", Arg::kOptNumber, false}, {"&E", Arg::kOptNumber, false}, {"&F", Arg::kOptNumber, false},
    {"&G", Arg::kOptNumber, false}, {"&J", Arg::kOptNumber, false}, {"&K", Arg::kOptNumber, false},
    {"&M", Arg::kOptNumber, false}, {"&P", Arg::kOptNumber, false}, {"&Q", Arg::kOptNumber, false},
    {"&R", Arg::kOptNumber, false}, {"&T", Arg::kOptNumber, false}, {"&V", Arg::kOptNumber, false},
    {"&W", Arg::kOptNumber, false}, {"&X", Arg::kOptNumber, false}, {"&Y", Arg::kOptNumber, false},
    {"&Z", Arg::kOptNumber, false},
};

}  // namespace

// One recognised command: its shape and the values of its symbols.
struct ATCommand {
  // Points into the static kCommandShapes, so it outlives the parser. Match sets it, and the other
  // fields mean something only as far as the shape's Arg fills them.
  const CommandShape* shape;
  uint16_t number = 0;
  char op = 0;  // '?' or '=' after a register or string number
  uint16_t value = 0;
  // Digits of a dial string or of "&L", or the bytes of a hex string.
  uint8_t text[ATCmdHandler::kLineMax] = {};
  // Needs no bound check while text is filled: every byte stored there used up at least one
  // character of the line, and a line holds at most kLineMax.
  uint16_t textLength = 0;
  bool star = false;
};

// Tokens of the command line, read one at a time.
struct ATCmdHandler::Token {
  enum Kind : uint8_t { kEnd, kChar, kDigit, kString, kInvalid } kind;
  char c;
};

// Parser with one token of lookahead: next_ is the token not yet consumed and pos_ the first
// character behind it. The methods test next_ and call Read to move on.
class ATCmdHandler::LineParser {
 public:
  explicit LineParser(const uint8_t* line) : line_(line) { Read(); }

  // The next command, or false at the end of the line (`*error` tells a
  // syntax error from the end). The command is only given when the token
  // after it may follow it.
  bool Next(ATCommand* command, bool* error) {
    *error = false;
    if (next_.kind == Token::kEnd) return false;
    // A command is checked only up to the token behind it, and Parse runs it before asking for the
    // next. In "E0X1%" the E0 has therefore taken effect by the time X1 is refused because of the
    // "%".
    if (!Match(command) || !MayFollow(*command)) {
      *error = true;
      return false;
    }
    return true;
  }

 private:
  // Skips control characters and blanks before a token, so "S 1 2 = 5" reads like "S12=5". The
  // line must end in a zero byte.
  void Read() {
    while (line_[pos_] >= 1 && line_[pos_] <= 32) ++pos_;
    uint8_t c = line_[pos_];
    // pos_ stays on the zero byte, so reading again at the end gives kEnd again and never runs
    // past the line.
    if (c == 0) {
      next_ = {Token::kEnd, 0};
      return;
    }
    ++pos_;
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') {
      next_ = {Token::kDigit, static_cast<char>(c)};
    } else if (c == '"') {
      // A string runs to its closing quote; one left open at the end of the
      // line is no token.
      while (line_[pos_] != 0 && line_[pos_] != '"') ++pos_;
      if (line_[pos_] == 0) {
        next_ = {Token::kInvalid, 0};
      } else {
        ++pos_;
        next_ = {Token::kString, '"'};
      }
    } else if (std::strchr(kTokenChars, c) != nullptr) {
      next_ = {Token::kChar, static_cast<char>(c)};
    } else {
      next_ = {Token::kInvalid, 0};
    }
  }

  bool IsChar(char c) const { return next_.kind == Token::kChar && next_.c == c; }
  bool Take(char c) {
    if (!IsChar(c)) return false;
    Read();
    return true;
  }

  // One or more digits as a 16-bit decimal that wraps.
  bool Number(uint16_t* value) {
    if (next_.kind != Token::kDigit) return false;
    uint16_t v = 0;
    while (next_.kind == Token::kDigit) {
      // The cast keeps the low 16 bits: for "65537" the last step is 6553 * 10 + 7 = 65537, which
      // becomes 1. Without a digit *value is left alone, which is how an absent optional number
      // stays 0.
      v = static_cast<uint16_t>(v * 10 + (next_.c - '0'));
      Read();
    }
    *value = v;
    return true;
  }

  bool MatchPrefix(const char* prefix) {
    // Prefixes are one or two tokens; the second is only read when the
    // first matched, so a failed two-token prefix leaves nothing consumed
    // only when its first token differs.
    if (!IsChar(prefix[0])) return false;
    if (prefix[1] == 0) {
      Read();
      return true;
    }
    // Position and token are put back when the second token differs, so that later rows can try
    // the same input. For "D123" the "DL" row reads past the D, finds 1 instead of L and steps
    // back; the "D" row then matches.
    const size_t save = pos_;
    const Token token = next_;
    Read();
    if (IsChar(prefix[1])) {
      Read();
      return true;
    }
    pos_ = save;
    next_ = token;
    return false;
  }

  bool Match(ATCommand* command) {
    // The first row whose prefix matches decides. If its argument is then malformed the command
    // fails, and no later row is tried.
    for (const CommandShape& shape : kCommandShapes) {
      if (!MatchPrefix(shape.prefix)) continue;
      command->shape = &shape;
      return ReadArg(shape.arg, command);
    }
    return false;
  }

  bool ReadArg(Arg arg, ATCommand* command) {
    switch (arg) {
      case Arg::kNone:
        return true;
      case Arg::kOptNumber:
        // The result is ignored on purpose: with no digit the number keeps its default of 0, so
        // "E" means "E0".
        Number(&command->number);
        return true;
      case Arg::kQueryOrSet:
        if (!Number(&command->number)) return false;
        if (Take('?')) return (command->op = '?', true);
        if (!Take('=')) return false;
        command->op = '=';
        return Number(&command->value);
      case Arg::kQueryOrHex:
        if (!Number(&command->number)) return false;
        if (Take('?')) return (command->op = '?', true);
        if (!Take('=')) return false;
        command->op = '=';
        return HexString(command);
      case Arg::kStarOrDigits:
        if (Take('*')) return (command->star = true, true);
        return Digits(command);
      case Arg::kDialString:
        return DialString(command);
      // The rest of the line is not read. "+" alone gets as far as Execute, which refuses it; with
      // text behind it MayFollow fails because the shape is final. Both end in ERROR.
      case Arg::kRefused:
        return true;
    }
    return false;
  }

  // Stores the characters, not their values, and fails without at least one digit, so a bare "&L"
  // is a syntax error.
  bool Digits(ATCommand* command) {
    if (next_.kind != Token::kDigit) return false;
    while (next_.kind == Token::kDigit) {
      command->text[command->textLength++] = static_cast<uint8_t>(next_.c);
      Read();
    }
    return true;
  }

  // Dial modifiers are accepted and dropped: "T0,12" leaves "012" in text. At least one dial
  // character must be present, so "D" alone is an error while "DT" passes with an empty number.
  bool DialString(ATCommand* command) {
    bool any = false;
    while ((next_.kind == Token::kDigit || next_.kind == Token::kChar) && std::strchr(kDialChars, next_.c) != nullptr) {
      if (next_.kind == Token::kDigit) command->text[command->textLength++] = static_cast<uint8_t>(next_.c);
      any = true;
      Read();
    }
    return any;
  }

  // Joins two digits into a byte, high half first: "0231" gives 02 and 31. No digits or an odd
  // count fails, so on success textLength is at least 1, which the &S branch of Execute relies on.
  bool HexString(ATCommand* command) {
    int digits = 0;
    uint8_t high = 0;
    while ((next_.kind == Token::kDigit || next_.kind == Token::kChar) && IsHexDigit(next_.c)) {
      if (digits % 2 == 0) {
        high = HexValue(next_.c);
      } else {
        command->text[command->textLength++] = static_cast<uint8_t>(high << 4 | HexValue(next_.c));
      }
      ++digits;
      Read();
    }
    return digits > 0 && digits % 2 == 0;
  }

  // Looks at the first token of the next command only; the next Match checks the rest. A digit,
  // string or invalid token cannot start a command, so "P5" is refused.
  bool MayFollow(const ATCommand& command) const {
    if (next_.kind == Token::kEnd) return true;
    if (command.shape->final || next_.kind != Token::kChar) return false;
    for (const CommandShape& shape : kCommandShapes)
      if (shape.prefix[0] == next_.c) return true;
    return false;
  }

  // Not owned: the line must stay unchanged while the parser is in use.
  const uint8_t* line_;
  size_t pos_ = 0;
  Token next_{Token::kEnd, 0};
};

// Both names are copied, while serviceKey is kept as a pointer and must outlive the handler. A
// heap that cannot be created is only traced; Deliver copes with an allocation that fails by
// dropping the text.
ATCmdHandler::ATCmdHandler(const char* portName, const char* configuredName, const UNICODE_STRING* serviceKey)
    : serviceKey_(serviceKey) {
  CopyName(portName_, sizeof portName_, portName);
  CopyName(configuredName_, sizeof configuredName_, configuredName);
  heap_.Init();
  if (!heap_.Recreate(nullptr, kHeapSize, true)) Trace(TRACE_TEXT, "%s: no memory for the modem heap", portName_);
}

// Timers and the application go first, so that neither calls back into the handler while its
// queues are emptied. Everything on heap_ is freed before the usage check, which would otherwise
// report it as left over, and the heap itself goes last.
ATCmdHandler::~ATCmdHandler() {
  guardTimer_.Stop();
  pacingTimer_.Stop();
  ReleaseApplication();
  // The port has taken its blocks back (FlushTransmit) before it goes;
  // what is left here is the modem's own.
  DropTransmitFrame();
  FreeSentBuffers();
  while (auto* packet = static_cast<CapiPacket*>(receiveQueue_.Pop())) FreeMemory(packet);
  if (rxPacket_ != nullptr) FreeMemory(rxPacket_);
  rxPacket_ = nullptr;
  while (auto* block = static_cast<PortBlock*>(transmitQueue_.Pop()))
    if (block->reserved == kOwnBlockMark) FreeMemory(block);
  if (txBlock_ != nullptr && txBlock_->reserved == kOwnBlockMark) FreeMemory(txBlock_);
  txBlock_ = nullptr;
  while (!portBlocks_.IsEmpty()) {
    OrderedMap::Node* node = portBlocks_.First();
    FreeMemory(portBlocks_.Remove(node->key));
  }
  if (heap_.CurUse() != 0) heap_.Report("ATCmdHandler", true);
  heap_.FreeMemory();
}

// The application comes first because SendListen needs it, and the profile is loaded before
// SendListen because the controller and masks are taken from it. Command collection starts afresh,
// so half a line from an earlier opening is forgotten.
void ATCmdHandler::Open() {
  Enter();
  // A new open always registers anew, whatever the profile holds.
  registeredBlocks_ = 0;
  registeredLength_ = 0;
  RegisterApplication(kOpenB3Blocks, kOpenB3Length);
  callState_ = static_cast<uint8_t>(ModemCallState::kIdle);
  inputState_ = 0;
  LoadProfile(0);
  SendListen();
  OnReset();
  Leave();
}

// ---- the modem's CAPI application ------------------------------------------

void ATCmdHandler::RegisterApplication(uint16_t blocks, uint16_t length) {
  // After a failed registration application_ is null, so asking again with the same pair makes a
  // new attempt.
  if (application_ != nullptr && blocks == registeredBlocks_ && length == registeredLength_) return;
  ReleaseApplication();
  registeredBlocks_ = blocks;
  registeredLength_ = length;
  const Register20Result r = Application20::Register20(nullptr, nullptr, kMessageBufferSize, 1, blocks, length);
  if (r.application == nullptr) {
    Trace(TRACE_TEXT, "%s: no CAPI application (Info %04X)", portName_, unsigned{r.info});
    return;
  }
  application_ = r.application;
  applId_ = r.application->ApplId();
  application_->SetSignal(&ATCmdHandler::SignalFromApplication, this);
}

// The pending deferred call is cancelled even without an application. The members are cleared
// before the application is told, so that code reached from these calls finds no application
// instead of one on its way out.
void ATCmdHandler::ReleaseApplication() {
  CancelDeferredCall(&signalled_);
  if (application_ == nullptr) return;
  Application* application = application_;
  application_ = nullptr;
  applId_ = 0;
  application->SetSignal(nullptr, nullptr);
  application->CapiRelease();
  application->Release();
}

void ATCmdHandler::SignalFromApplication(Application*, void* handler) {
  auto* self = static_cast<ATCmdHandler*>(handler);
  PostDeferredCall(&self->signalled_, &ATCmdHandler::RunSignalled, self, 0);
}

// The empty pair is the whole job: Leave fetches the queued messages if no other entry is active.
void ATCmdHandler::RunSignalled(void* handler) {
  auto* self = static_cast<ATCmdHandler*>(handler);
  self->Enter();
  self->Leave();
}

void ATCmdHandler::ProcessMessages() {
  // The depth stays 1 while the loop runs, so an entry made by a message handler counts to 2 and
  // fetches nothing itself. Its messages are picked up by this loop.
  if (processingDepth_ == 1) {
    // Tested again on every round, because handling a message may release the application.
    while (application_ != nullptr) {
      const MessageOrInfo next = application_->GetMessage();
      if (next.message == nullptr) break;
      OnCapiMessage(next.message);
      HandleCapiMessage(next.message);
    }
  }
  // Takes back the count of one Enter. An entry without its Leave would keep the depth above 1 and
  // stop all fetching.
  --processingDepth_;
}

// Lays out the 8-byte CAPI header (total length, application ID, command, message number; low byte
// first) with the packed parameters behind it. Ten bytes of parameters make a total of 18, sent as
// 12 00 in hex.
uint16_t ATCmdHandler::SendCapiV(uint16_t number, uint16_t command, const char* format, const CapiArg* args,
                                 size_t count) {
  constexpr uint16_t kNotSent = 0xFFFF;
  if (application_ == nullptr) return kNotSent;
  uint8_t message[kMessageBufferSize];
  constexpr size_t kHeader = 8;
  const size_t params = PackCapiParamsBounded(message + kHeader, sizeof message - kHeader, format, args, count);
  if (params == kCapiPackFailed) {
    Trace(TRACE_TEXT, "%s: message %04X does not fit, dropped", portName_, unsigned{command});
    return kNotSent;
  }
  // The high byte of the command word is the CAPI subcommand, 0x80 for a request. Request numbers
  // run from 0 to 0x7FFF and start over; for other messages the caller's number is kept, since a
  // response must repeat that of its indication.
  if (command >> 8 == kRequestSubcommand) number = static_cast<uint16_t>(requestCounter_++ & 0x7FFF);
  const auto total = static_cast<uint16_t>(kHeader + params);
  const uint16_t header[4] = {total, applId_, command, number};
  for (size_t i = 0; i < 4; ++i) {
    message[2 * i] = static_cast<uint8_t>(header[i]);
    message[2 * i + 1] = static_cast<uint8_t>(header[i] >> 8);
  }
  OnCapiSent(message, total);
  return static_cast<uint16_t>(application_->PutMessage(std::span<const uint8_t>(message, total)));
}

void ATCmdHandler::SendListen(bool silent) {
  const uint16_t* s = settings_.s;
  const auto mask = [&](uint16_t reg) { return silent ? uint16_t{0} : s[reg]; };
  // Each mask is one dword of LISTEN_REQ written as two words, low word first. The info mask
  // precedes the CIP mask in the message although its registers come after.
  SendCapi(0, kListenReq, "dwwwwdss", uint32_t{s[kRegController]}, mask(kRegInfoMaskHigh - 1),
           mask(kRegInfoMaskHigh), mask(kRegCipMaskLow), mask(kRegCipMaskLow + 1), uint32_t{0}, nullptr, nullptr);
}

void ATCmdHandler::SetWordLength(uint8_t bits) {
  // Shifting 0xFF left and back by 8 leaves `bits` ones: for 7 bits 0xFF << 7 is 0x7F80, giving
  // 0x7F; for 8 bits it is 0xFF, which Deliver takes as no masking.
  dataMask_ = static_cast<uint8_t>(((0xFFu << bits) >> 8) & 0xFF);
}

// ---- command-line collection --------------------------------------------

void ATCmdHandler::OnCommandInput(const uint8_t* bytes, size_t count) {
  Enter();
  CollectCommandInput(bytes, count);
  Leave();
}

// State 0 waits for "A", 1 for "T" or "/", and 2 collects the line. The state lives in the object,
// so a line may arrive in pieces. In state 1 other bytes are ignored, so "AAT" still starts a
// line.
void ATCmdHandler::CollectCommandInput(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t c = bytes[i];
    switch (inputState_) {
      case 0:
        if (c == 'A' || c == 'a') {
          Echo(c);
          inputState_ = 1;
        }
        break;
      case 1:
        if (c == 'T' || c == 't') {
          Echo(c);
          lineLength_ = 0;
          lineOverflow_ = false;
          line_[0] = 0;
          inputState_ = 2;
        } else if (c == '/') {
          Echo(c);
          inputState_ = 0;
          Parse();
        }
        break;
      default:
        // The editing characters are compared with the registers for every byte, so a change to
        // S-registers counts from the next byte on. Backspace on an empty line removes nothing.
        if (c == settings_.s[kRegBackspace] && lineLength_ > 0) {
          --lineLength_;
          Echo(c);
        } else if (c == settings_.s[kRegCr]) {
          Echo(c);
          inputState_ = 0;
          Parse();
        } else if (c >= 0x20) {
          Echo(c);
          if (lineLength_ < kLineMax)
            line_[lineLength_++] = c;
          else
            lineOverflow_ = true;  // the line answers ERROR when it ends
        }
        break;
    }
  }
}

void ATCmdHandler::Parse() {
  // lineLength_ is at most kLineMax, and line_ has one byte more for this zero.
  line_[lineLength_] = 0;
  Trace(TRACE_TEXT, "%s: AT%s", portName_, reinterpret_cast<const char*>(line_));
  if (lineOverflow_) {
    SendFinal(ModemResult::kError);
    return;
  }
  LineParser parser(line_);
  ATCommand command;
  bool error = false;
  while (parser.Next(&command, &error)) {
    const CommandAnswer answer = Execute(command);
    if (answer == CommandAnswer::kError) {
      SendFinal(ModemResult::kError);
      return;
    }
    // The rest of the line is skipped and no result is sent here; the call reports its own later.
    if (answer == CommandAnswer::kPending) return;
    // The parser adds to textLength and never clears star or op, so each command needs a fresh
    // record. Without this "&L12&L3" would run its second command with the digits 123.
    command = ATCommand();
  }
  SendFinal(error ? ModemResult::kError : ModemResult::kOk);
}

// ---- execution -----------------------------------------------------------

CommandAnswer ATCmdHandler::Execute(const ATCommand& command) {
  constexpr auto kDone = CommandAnswer::kDone;
  constexpr auto kError = CommandAnswer::kError;
  const char* prefix = command.shape->prefix;
  const uint16_t n = command.number;
  uint16_t* s = settings_.s;
  // Any nonzero number switches the option on, so "E5" acts like "E1".
  auto setOption = [&](uint16_t bit) {
    s[kRegOptions] = static_cast<uint16_t>(n != 0 ? s[kRegOptions] | bit : s[kRegOptions] & ~bit);
    return kDone;
  };

  if (prefix[0] == '&') {
    switch (prefix[1]) {
      case 'A':
        // Only boards with the hardware capability take &A; no such board
        // is served by this driver.
        return kError;
      case 'E':
        if (n > 9) return kError;
        // Kept as the character, so &E3 stores '3' (51); the listing prints it with %c.
        s[kRegOwnMsn] = static_cast<uint16_t>('0' + n);
        return kDone;
      case 'F':
        // Any number above 3 names no profile, so LoadProfile stops after the factory settings.
        ResetProfile(0xFFFF);
        return kDone;
      case 'L':
        if (command.star) {
          s[kRegMsnMask] = kMsnAcceptAll;
        } else {
          // Each digit sets its own bit: "&L12" gives 2 | 4 = 6. A repeated digit changes nothing.
          s[kRegMsnMask] = 0;
          for (uint16_t i = 0; i < command.textLength; ++i)
            s[kRegMsnMask] = static_cast<uint16_t>(s[kRegMsnMask] | 1u << (command.text[i] - '0'));
        }
        return kDone;
      case 'S': {
        if (n >= kModemStringCount) return kError;
        if (command.op == '?') {
          Print("\r\n %H\r\n", settings_.strings[n].Struct());
          return kDone;
        }
        // The first pair is the length byte of a CAPI struct and is dropped.
        const size_t length = command.textLength - 1u;
        if (length > kModemStringMax) return kError;
        XString value = XString::FromBytes(command.text + 1, length);
        // Guards against a string that was not built in full; the old value then stays.
        if (value.Length() != length) return kError;
        settings_.strings[n] = value;
        return kDone;
      }
      case 'V':
        return ExecuteListing(n);
      case 'W':
        if (n > 3) return kError;
        return SaveProfile(n) ? kDone : kError;
      default:
        return kDone;  // accepted, of no effect
    }
  }

  switch (prefix[0]) {
    case 'A':
      // The guard timer and ring count are cleared before the event, so the state machine starts
      // the answer without them.
      guardTimer_.Stop();
      s[kRegRingCount] = 0;
      return HandleEvent(ModemEvent::kAnswer);
    case 'B':
      return SelectPreset(n) ? kDone : kError;
    case 'D':
      // DL keeps the number of the last dial command and so redials it.
      if (prefix[1] != 'L') dialNumber_ = XString::FromBytes(command.text, command.textLength);
      return HandleEvent(ModemEvent::kDial);
    case 'E':
      return setOption(kOptionEcho);
    case 'Q':
      return setOption(kOptionQuiet);
    case 'V':
      return setOption(kOptionVerbose);
    case 'H':
      guardTimer_.Stop();
      s[kRegRingCount] = 0;
      return HandleEvent(ModemEvent::kHangUp);
    case 'I':
      if (n == 0) {
        Print("\r\nVelmora CAPI Port Driver\r\n");
        return kDone;
      }
      if (n == 1) {
        Print("\r\n255");
        return kDone;
      }
      return kError;
    case 'O':
      return HandleEvent(ModemEvent::kOnline);
    case 'S':
      if (n >= kModemRegisterCount) return kError;
      if (command.op == '?') {
        Print("\r\n %d\r\n", static_cast<unsigned>(s[n]));
        return kDone;
      }
      return SetRegister(n, command.value) ? kDone : kError;
    case 'Z':
      if (n > 3) return kError;
      ResetProfile(n);
      return kDone;
    case '+':
    case '#':
      return kError;  // no fax or voice class
    default:
      return kDone;  // accepted, of no effect
  }
}

// The listing goes out in many small Print calls because one response holds at most kResponseMax
// bytes.
CommandAnswer ATCmdHandler::ExecuteListing(uint16_t n) {
  const uint16_t* s = settings_.s;
  if (n == 0) {
    const uint16_t options = s[kRegOptions];
    Print("\r\nB%d E%d Q%d V%d &E%c &L%d\r\n", unsigned{settings_.preset}, (options & kOptionEcho) ? 1u : 0u,
          (options & kOptionQuiet) ? 1u : 0u, (options & kOptionVerbose) ? 1u : 0u, unsigned{s[kRegOwnMsn]},
          unsigned{s[kRegMsnMask]});
    for (unsigned i = 0; i < kModemRegisterCount; ++i) {
      // An entry such as "S21=02048  " takes 11 characters, so six make a row of 66.
      if (i % 6 == 0) Print("\r\n");
      Print("S%2=%5  ", i, unsigned{s[i]});
    }
    Print("\r\n");
    for (unsigned i = 0; i < kModemStringCount; ++i) Print("&S%d=%H\r\n", i, settings_.strings[i].Struct());
    return CommandAnswer::kDone;
  }
  if (n == 1) {
    // A modem whose S34 names no line lists its MSNs empty.
    const Controller* line = FindCapiController(s[kRegController]);
    Print("\r\n");
    for (uint16_t i = 0; i < 10; ++i) {
      const XString msn = line != nullptr ? line->GetMsn(i) : XString();
      Print(" MSN %d = %S\r\n", unsigned{i}, msn.Struct());
    }
    return CommandAnswer::kDone;
  }
  return CommandAnswer::kError;
}

// ---- settings ------------------------------------------------------------

bool ATCmdHandler::IsCapiController(uint16_t controller) const { return FindCapiController(controller) != nullptr; }

bool ATCmdHandler::SetRegister(uint16_t reg, uint16_t value) {
  if (reg >= kModemRegisterCount || !ModemRegisterValueAllowed(reg, value)) return false;
  if (reg == kRegController) {
    if (!IsCapiController(value)) return false;
    // SendListen addresses the controller in S34, so the silent request must go out before the
    // register changes, and the second one after it.
    SendListen(true);  // the old controller offers no more calls
    settings_.s[reg] = value;
    SendListen();
    return true;
  }
  settings_.s[reg] = value;
  if (reg == kRegWindow || reg == kRegBlockSize) {
    // The window and block size are fixed when a CAPI application registers, so a change needs a
    // new one. Listening belongs to the application, hence the LISTEN_REQ that follows.
    RegisterApplication(settings_.s[kRegWindow], settings_.s[kRegBlockSize]);
    SendListen();
  } else if (reg >= kRegCipMaskLow && reg <= kRegInfoMaskHigh) {
    SendListen();
  }
  return true;
}

bool ATCmdHandler::SelectPreset(uint16_t n) {
  // Checked before anything is touched, so a refused preset leaves settings and registration as
  // they were.
  if (n >= kModemPresetCount) return false;
  ApplyModemPreset(&settings_, n);
  RegisterApplication(settings_.s[kRegWindow], settings_.s[kRegBlockSize]);
  SendListen();
  return true;
}

// Appends "\ProfileN" to the configured name. The last index points at the X: with "COM5" and n =
// 2 it is 4 + 10 - 2 = 12, giving "COM5\Profile2". `n` must be a single digit.
void ATCmdHandler::ProfileName(uint16_t n, char* name, size_t size) const {
  CopyName(name, size, configuredName_);
  const size_t used = std::strlen(name);
  static constexpr char kSuffix[] = "\\ProfileX";
  if (used + sizeof kSuffix > size) return;
  std::memcpy(name + used, kSuffix, sizeof kSuffix);
  name[used + sizeof kSuffix - 2] = static_cast<char>('0' + n);
}

void ATCmdHandler::LoadProfile(uint16_t n) {
  // Done first, so that every early return below leaves usable factory settings. Nothing is sent
  // to CAPI from here; the callers follow with SendListen.
  SetFactorySettings(&settings_);
  if (n > 3) return;
  const UNICODE_STRING& path = serviceKey_ != nullptr ? *serviceKey_ : RegistryPath();
  RegistryIniHandler key = RegistryIniHandler::OpenPath(path, "Parameters", KEY_ALL_ACCESS);
  if (!key.IsOpen()) return;
  char name[kConfiguredNameMax + 16];
  ProfileName(n, name, sizeof name);
  const uint8_t* value = key.GetBinary(name, nullptr);
  if (value == nullptr) return;
  if (!DecodeModemProfile(value, key.BinaryLength(), &settings_))
    Trace(TRACE_TEXT, "%s: profile %d is damaged, factory settings kept", portName_, n);
}

bool ATCmdHandler::SaveProfile(uint16_t n) {
  // A profile must also come back whole through a registry read.
  uint8_t value[kModemProfileMax];
  const size_t capacity = RegistryIniHandler::kMaxValueData < sizeof value ? RegistryIniHandler::kMaxValueData
                                                                          : sizeof value;
  const size_t length = EncodeModemProfile(settings_, value, capacity);
  // A length of 0 means that no profile was encoded; &W then answers ERROR and the stored one is
  // untouched.
  if (length == 0) return false;
  const UNICODE_STRING& path = serviceKey_ != nullptr ? *serviceKey_ : RegistryPath();
  RegistryIniHandler key = RegistryIniHandler::OpenPath(path, "Parameters", KEY_ALL_ACCESS);
  if (!key.IsOpen()) return true;  // nothing is written, as with no registry
  char name[kConfiguredNameMax + 16];
  ProfileName(n, name, sizeof name);
  key.WriteBinary(name, value, static_cast<uint32_t>(length));
  return true;
}

// The listen request follows the load because the controller and masks may have changed with it.
void ATCmdHandler::ResetProfile(uint16_t n) {
  LoadProfile(n);
  SendListen();
  OnReset();
}

// ---- responses -----------------------------------------------------------

void ATCmdHandler::SendFinal(ModemResult code) {
  // Tested after the line has run, so "ATQ1" already suppresses its own OK while "ATQ0" is
  // answered.
  if (settings_.s[kRegOptions] & kOptionQuiet) return;
  SendResult(code);
}

void ATCmdHandler::SendResult(ModemResult code) {
  const auto index = static_cast<unsigned>(code);
  if (!(settings_.s[kRegOptions] & kOptionVerbose)) {
    Trace(TRACE_TEXT, "%s: %d", portName_, index);
    Print("\r\n %d\r\n", index);
  } else if (code == ModemResult::kConnect) {
    // The speed register wins when it is set; 0 falls back to the B1 rate.
    const unsigned speed = settings_.s[kRegSpeed] != 0 ? settings_.s[kRegSpeed] : settings_.s[kRegB1Rate];
    Trace(TRACE_TEXT, "%s: CONNECT %d", portName_, speed);
    Print("\r\nCONNECT %d\r\n", speed);
  } else {
    const char* text = index < std::size(kResultText) ? kResultText[index] : "";
    Trace(TRACE_TEXT, "%s: %s", portName_, text);
    Print("\r\n%s\r\n", text);
  }
}

void ATCmdHandler::Echo(uint8_t byte) {
  if (settings_.s[kRegOptions] & kOptionEcho) Deliver(&byte, 1, "echo");
}

void ATCmdHandler::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrint(format, args);
  va_end(args);
}

namespace {

// Writes into a buffer of at least kResponseMax bytes that the caller owns. Put drops whatever
// goes beyond that, so a long response is cut, never overrun.
class ResponseWriter {
 public:
  explicit ResponseWriter(uint8_t* out) : out_(out) {}
  void Put(uint8_t c) {
    if (length_ < ATCmdHandler::kResponseMax) out_[length_++] = c;
  }
  void Hex(uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) Put(static_cast<uint8_t>("0123456789ABCDEF"[(value >> (4 * i)) & 15]));
  }
  void Decimal(uint32_t value) {
    char digits[10];
    int n = 0;
    // Digits come out lowest first and are written back in reverse. The loop runs at least once,
    // so 0 prints as "0"; ten places hold the largest 32-bit value.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Put(static_cast<uint8_t>(digits[--n]));
  }
  // Pads with zeros and drops digits that do not fit: 2048 in width 5 gives "02048". `width` must
  // be 1 to 9, the size of the buffer.
  void FixedDecimal(uint32_t value, int width) {
    char digits[9];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    for (int i = 0; i < width; ++i) Put(static_cast<uint8_t>(digits[i]));
  }
  size_t Length() const { return length_; }

 private:
  uint8_t* out_;
  size_t length_ = 0;
};

}  // namespace

// A small formatter of its own, not printf: %1 to %9 give a fixed-width decimal, %S the contents
// of a CAPI struct as they are and %H the same in hex. %s with a null pointer prints nothing.
void ATCmdHandler::VPrint(const char* format, va_list args) {
  uint8_t text[kResponseMax];
  ResponseWriter out(text);
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      const uint8_t c = static_cast<uint8_t>(*p);
      // Line ends follow the registers for CR and LF, so callers write plain \r and \n.
      out.Put(c == '\r' ? static_cast<uint8_t>(settings_.s[kRegCr]) : c == '\n' ? static_cast<uint8_t>(settings_.s[kRegLf]) : c);
      continue;
    }
    const char conversion = *++p;
    // A lone "%" at the end stops here, before the loop could step over the terminator.
    if (conversion == 0) break;
    if (conversion >= '1' && conversion <= '9') {
      out.FixedDecimal(va_arg(args, unsigned), conversion - '0');
      continue;
    }
    switch (conversion) {
      case 'd':
        out.Decimal(va_arg(args, unsigned));
        break;
      case 'c':
        out.Put(static_cast<uint8_t>(va_arg(args, unsigned)));
        break;
      case 's':
        for (const char* s = va_arg(args, const char*); s != nullptr && *s != 0; ++s) out.Put(static_cast<uint8_t>(*s));
        break;
      case 'S':
      case 'H': {
        const uint8_t* contents = nullptr;
        size_t length = 0;
        ParseCapiStruct(va_arg(args, const uint8_t*), &contents, &length);
        for (size_t i = 0; i < length; ++i) {
          if (conversion == 'S')
            out.Put(contents[i]);
          else
            out.Hex(contents[i], 2);
        }
        break;
      }
      case 'B':
        out.Hex(va_arg(args, unsigned) & 0xFF, 2);
        break;
      case 'W':
        out.Hex(va_arg(args, unsigned) & 0xFFFF, 4);
        break;
      case 'D':
        out.Hex(va_arg(args, uint32_t), 8);
        break;
      default:
        // An unknown conversion prints its own character and takes no argument, which also makes
        // "%%" a percent sign.
        out.Put(static_cast<uint8_t>(conversion));
        break;
    }
  }
  Deliver(text, out.Length(), "response");
}

void ATCmdHandler::Deliver(const uint8_t* bytes, size_t length, const char* what) {
  // Echo and responses bypass the port's flow control: a program that never
  // reads must not exhaust the heap, so what it cannot hold is dropped.
  auto* block = static_cast<PortBlock*>(heap_.Alloc(sizeof(PortBlock) + length, __FILE__, __LINE__));
  if (block == nullptr) {
    Trace(TRACE_TEXT, "%s: %s of %d bytes dropped, modem heap full", portName_, what, static_cast<unsigned>(length));
    return;
  }
  // The bytes sit right behind the header in the same allocation, so freeing the block frees both.
  block->data = reinterpret_cast<uint8_t*>(block + 1);
  block->length = static_cast<uint16_t>(length);
  block->reserved = 0;
  for (size_t i = 0; i < length; ++i) block->data[i] = dataMask_ == 0xFF ? bytes[i] : bytes[i] & dataMask_;
  // Entered in the map before the hand-over because the port may return the block at once, as the
  // base DeliverToPort does, and PortBlockDone looks it up there. After DeliverToPort the block
  // must not be touched.
  if (!portBlocks_.Insert(reinterpret_cast<uintptr_t>(block), block)) {
    Trace(TRACE_TEXT, "%s: %s of %d bytes dropped, no map node", portName_, what, static_cast<unsigned>(length));
    FreeMemory(block);
    return;
  }
  DeliverToPort(block);
}

void ATCmdHandler::PortBlockDone(PortBlock* block) {
  // A block that is not in the map is ignored, so giving one back twice frees it once.
  if (portBlocks_.Remove(reinterpret_cast<uintptr_t>(block)) == nullptr) return;
  FreeMemory(block);
  // Room at the port: received data waiting for it go on.
  DeliverData();
}

}  // namespace morvane
