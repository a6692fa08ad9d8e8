#include "morvane/bchannel/t4coder.h"

#include <algorithm>
#include <cstring>

#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// MH code of a run into a record, earliest bit first.
class RecordWriter {
 public:
  RecordWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}

  void Put(const T4Code& code) {
    accumulator_ = accumulator_ << code.length | code.bits;
    bits_ += code.length;
    while (bits_ >= 8) {
      bits_ -= 8;
      Byte(uint8_t(accumulator_ >> bits_));
    }
  }
  void Run(uint32_t run, uint16_t colour) {
    const T4Code* terminating = colour ? kT4BlackTerminating : kT4WhiteTerminating;
    const T4Code* makeup = colour ? kT4BlackMakeup : kT4WhiteMakeup;
    while (run >= 2560 + 64) {
      Put(makeup[39]);
      run -= 2560;
    }
    if (run >= 64) Put(makeup[run / 64 - 1]);
    Put(terminating[run % 64]);
  }
  // Pads to a byte; the length written, or 0 when it did not fit.
  uint32_t Finish() {
    if (bits_ > 0) Byte(uint8_t(accumulator_ << (8 - bits_)));
    bits_ = 0;
    return overflow_ ? 0 : used_;
  }

 private:
  void Byte(uint8_t b) {
    if (used_ < capacity_) {
      out_[used_++] = b;
    } else {
      overflow_ = true;
    }
  }

  uint8_t* out_;
  uint32_t capacity_;
  uint32_t used_ = 0;
  uint32_t accumulator_ = 0;
  unsigned bits_ = 0;
  bool overflow_ = false;
};

uint16_t ClampWidth(uint16_t width) { return std::clamp<uint16_t>(width, 1, T4Decoder::kMaxWidth); }

}  // namespace

// ---------------------------------------------------------------------------
// Line parsing

T4Decoder::T4Decoder(const T4CodeTable& table, uint16_t width, const char* name)
    : DataStream(name),
      width_(ClampWidth(width)),
      table_(table),
      eolWidth_(table.coding == kCodingT6 ? width_ : 0xFFFF),
      current_(lines_[0]),
      reference_(lines_[1]) {
  // The line before the first is white.
  reference_[0] = width_;
  referenceCount_ = 1;
  if (table_.coding == kCodingT6) {
    lineState_ = kInLine;
    node_ = table_.mode;
    oneDimensional_ = false;
  } else {
    node_ = table_.eol;
  }
}

T4Decoder::T4Decoder(const T4CodeTable& table, uint16_t width, LineCallback lines, void* owner,
                     QualityCallback quality, void* qualityOwner)
    : T4Decoder(table, width, "T4Decoder") {
  lineCallback_ = lines;
  lineOwner_ = owner;
  qualityCallback_ = quality;
  qualityOwner_ = qualityOwner;
}

size_t T4Decoder::AppendInput(const uint8_t* bytes, size_t count) {
  count = std::min(count, InputSpace());
  for (size_t i = 0; i < count; ++i) {
    input_[inputWrite_] = bytes[i];
    inputWrite_ = uint16_t((inputWrite_ + 1) % kInputRing);
  }
  inputCount_ = uint16_t(inputCount_ + count);
  return count;
}

bool T4Decoder::TakeBit(uint16_t& bit) {
  if (bitsLeft_ == 0) {
    if (inputCount_ == 0) return false;
    byte_ = input_[inputRead_];
    inputRead_ = uint16_t((inputRead_ + 1) % kInputRing);
    --inputCount_;
    bitsLeft_ = 8;
  }
  --bitsLeft_;
  bit = (byte_ >> bitsLeft_) & 1;
  return true;
}

void T4Decoder::StartLine() {
  // The line just finished is the next one's reference.
  std::swap(current_, reference_);
  referenceCount_ = currentCount_;
  currentCount_ = 0;
  referenceIndex_ = 0;
  a0_ = -1;
  colour_ = 0;
  invalid_ = false;
  lineHasCodes_ = false;
  horizontalRuns_ = 0;
  makeupPending_ = false;
  lineState_ = kInLine;
  if (endAfterLine_) lineState_ = kEndOfBlock;
}

bool T4Decoder::NextLine() {
  if (lineState_ == kLineComplete) StartLine();
  if (lineState_ == kEndOfBlock) {
    // Whatever follows the end of the block is not page data.
    inputCount_ = 0;
    inputRead_ = inputWrite_;
    bitsLeft_ = 0;
    return false;
  }
  uint16_t bit;
  while (TakeBit(bit)) {
    if (awaitTag_) {
      awaitTag_ = false;
      oneDimensional_ = bit != 0;
      node_ = oneDimensional_ ? table_.white : table_.mode;
      continue;
    }
    const uint32_t entry = table_.entries[node_ + bit];
    const uint16_t symbol = uint16_t(entry);
    if (symbol == kT4SymNone) {
      node_ = uint16_t(entry >> 16);
      partialCode_ |= bit != 0;
      continue;
    }
    partialCode_ = false;
    if (OnSymbol(symbol)) return true;
    if (lineState_ == kEndOfBlock) return false;
  }
  return false;
}

bool T4Decoder::OnSymbol(uint16_t symbol) {
  if (symbol == kT4SymEol) return OnEol();
  if (lineState_ == kWaitEol) {
    // Only the EOL hunt runs before the first line; nothing else gets here.
    node_ = table_.eol;
    return false;
  }
  if (symbol == kT4SymEndOfBlock) {
    if (lineHasCodes_) {
      // The page ended inside a line: it is incomplete.
      MarkInvalid();
      endAfterLine_ = true;
      return CompleteLine();
    }
    lineState_ = kEndOfBlock;
    return false;
  }
  if (symbol == kT4SymInvalid) {
    MarkInvalid();
    if (table_.coding == kCodingT6) {
      // T.6 has no EOL to find the next line by: the page ends here.
      endAfterLine_ = true;
      return CompleteLine();
    }
    node_ = table_.eol;
    return false;
  }
  lineHasCodes_ = true;
  emptyEols_ = 0;
  if (invalid_) {
    node_ = table_.eol;
    return false;
  }
  if (symbol < kT4SymEndOfBlock) return OnRun(symbol);
  return OnModeCode(symbol);
}

void T4Decoder::MarkInvalid() {
  invalid_ = true;
  lineHasCodes_ = true;
}

uint16_t T4Decoder::RootAfterRun() const { return colour_ ? table_.black : table_.white; }

bool T4Decoder::OnRun(uint16_t symbol) {
  const int32_t start = std::max<int32_t>(a0_, 0);
  if (symbol >= kT4SymMakeupFirst) {
    // A make-up run adds to the position and keeps the colour.
    a0_ = start + int32_t(symbol - 63) * 64;
    makeupPending_ = true;
    if (a0_ > width_) {
      MarkInvalid();
      node_ = table_.eol;
      if (table_.coding == kCodingT6) {
        endAfterLine_ = true;
        return CompleteLine();
      }
      return false;
    }
    node_ = RootAfterRun();
    return false;
  }
  a0_ = start + symbol;
  makeupPending_ = false;
  if (!AddChange(a0_)) {
    if (table_.coding == kCodingT6) {
      endAfterLine_ = true;
      return CompleteLine();
    }
    node_ = table_.eol;
    return false;
  }
  colour_ ^= 1;
  if (oneDimensional_) {
    node_ = RootAfterRun();
    return false;
  }
  if (horizontalRuns_ > 0 && --horizontalRuns_ > 0) {
    node_ = RootAfterRun();
    return false;
  }
  return AfterTwoDimensionalStep();
}

bool T4Decoder::AddChange(int32_t position) {
  if (position > width_ || currentCount_ >= kMaxChanges) {
    MarkInvalid();
    return false;
  }
  current_[currentCount_++] = uint16_t(position);
  return true;
}

bool T4Decoder::OnModeCode(uint16_t symbol) {
  if (oneDimensional_ || horizontalRuns_ > 0) {
    // Runs only here; the tables never give a mode code in a run tree.
    MarkInvalid();
    node_ = table_.eol;
    return false;
  }
  if (symbol == kT4SymHorizontal) {
    horizontalRuns_ = 2;
    node_ = RootAfterRun();
    return false;
  }
  uint16_t b1, b2;
  FindB1(a0_, colour_, b1, b2);
  if (symbol == kT4SymPass) {
    a0_ = b2;
  } else {
    const int32_t a1 = int32_t(b1) + kT4VerticalOffset[symbol - kT4SymVerticalFirst];
    // A vertical mode may not move left of a0 nor past the width.
    if (a1 < std::max<int32_t>(a0_, 0) || !AddChange(a1)) {
      MarkInvalid();
      if (table_.coding == kCodingT6) {
        endAfterLine_ = true;
        return CompleteLine();
      }
      node_ = table_.eol;
      return false;
    }
    a0_ = a1;
    colour_ ^= 1;
  }
  return AfterTwoDimensionalStep();
}

bool T4Decoder::AfterTwoDimensionalStep() {
  node_ = table_.mode;
  // T.6 has no EOL: a line ends where its coding reaches the width.
  if (a0_ >= int32_t(eolWidth_)) return CompleteLine();
  return false;
}

void T4Decoder::FindB1(int32_t a0, uint16_t colour, uint16_t& b1, uint16_t& b2) {
  if (a0 >= width_) {
    b1 = b2 = width_;
    return;
  }
  uint32_t i = referenceIndex_ > 0 ? referenceIndex_ - 1u : 0u;
  // Change i turns the colour to black when i is even: b1 has the parity of
  // a0's colour. Past the list every change is at the width (> a0).
  while (Reference(i) <= a0 || (i & 1u) != colour) ++i;
  referenceIndex_ = uint16_t(std::min<uint32_t>(i, 0xFFFF));
  b1 = Reference(i);
  b2 = Reference(i + 1);
}

bool T4Decoder::OnEol() {
  if (lineState_ == kWaitEol) {
    lineState_ = kInLine;
    StartLineAfterEol();
    return false;
  }
  if (lineHasCodes_) {
    // A line may not end between a make-up and its terminating code, nor
    // inside a horizontal pair.
    if (makeupPending_ || horizontalRuns_ > 0) MarkInvalid();
    const bool done = CompleteLine();
    StartLineAfterEol();
    return done;
  }
  // An EOL with no line before it: the first of an RTC, or a stray one.
  // Two in a row after a line end the page.
  StartLineAfterEol();
  if (lineCount_ > 0 && ++emptyEols_ >= 2) lineState_ = kEndOfBlock;
  return false;
}

void T4Decoder::StartLineAfterEol() {
  if (table_.coding == kCodingMR) {
    awaitTag_ = true;
  } else {
    node_ = table_.white;
    oneDimensional_ = true;
  }
}

bool T4Decoder::FinishOpenLine() {
  if (lineState_ != kInLine || !lineHasCodes_) return false;
  // A line cut short inside a code or a horizontal pair is not whole; in
  // T.6 any open line is, since it would have ended at the width.
  // Zeros read after the last code are fill (the start of an EOL).
  if (partialCode_ || makeupPending_ || horizontalRuns_ > 0 || table_.coding == kCodingT6) MarkInvalid();
  return CompleteLine();
}

bool T4Decoder::CompleteLine() {
  if (invalid_) {
    DebugPrint("EOL: LinePos=%d, LineCnt=%d", unsigned(std::clamp<int32_t>(a0_, 0, 0x7FFF)) | 0x8000u,
               unsigned(lineCount_));
    std::memcpy(current_, reference_, referenceCount_ * sizeof(uint16_t));
    currentCount_ = referenceCount_;
  } else {
    // Drop zero-length runs (a change at the place of the one before), so
    // the list rises strictly, then close it at the width.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < currentCount_; ++i) {
      if (kept > 0 && current_[kept - 1] == current_[i]) {
        --kept;
      } else {
        current_[kept++] = current_[i];
      }
    }
    currentCount_ = kept;
    if (currentCount_ == 0 || current_[currentCount_ - 1] < width_) current_[currentCount_++] = width_;
    ++goodLines_;
  }
  ++lineCount_;
  lineState_ = kLineComplete;
  return true;
}

// ---------------------------------------------------------------------------
// Receiving

void T4Decoder::WriteRecord() {
  // Flush first when the record might not fit beside what waits.
  const uint32_t worst = uint32_t(width_) * 6 / 8 + 64;
  if (recordFill_ > 0 && recordFill_ + worst > kRecordBuffer) FlushRecords();
  RecordWriter writer(records_ + recordFill_ + 2, uint32_t(kRecordBuffer - recordFill_ - 2));
  uint32_t previous = 0;
  uint16_t colour = 0;
  for (uint16_t i = 0; i < currentCount_ && previous < width_; ++i) {
    writer.Run(current_[i] - previous, colour);
    previous = current_[i];
    colour ^= 1;
  }
  const uint32_t length = writer.Finish();
  if (length == 0) return;  // cannot happen with the worst case above
  records_[recordFill_] = uint8_t(length);
  records_[recordFill_ + 1] = uint8_t(length >> 8);
  recordFill_ += 2 + length;
  if (recordFill_ >= kRecordFlush) FlushRecords();
}

void T4Decoder::FlushRecords() {
  if (recordFill_ > 0 && lineCallback_) lineCallback_(lineOwner_, records_, recordFill_);
  recordFill_ = 0;
}

void T4Decoder::WriteData(const uint8_t* bytes, size_t count, bool final) {
  do {
    const size_t taken = AppendInput(bytes, count);
    bytes += taken;
    count -= taken;
    while (NextLine()) WriteRecord();
  } while (count > 0);
  if (!final) return;
  if (FinishOpenLine()) WriteRecord();
  FlushRecords();
  if (qualityCallback_) qualityCallback_(qualityOwner_, lineCount_, goodLines_);
}

// ---------------------------------------------------------------------------
// Encoding

EncodeHelper::EncodeHelper(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source,
                           void* owner, const char* name)
    : T4Decoder(table, width, name),
      minimumLine_(std::min(minimumLine, kMaxMinimumLine)),
      source_(source),
      owner_(owner) {}

void EncodeHelper::WriteData(const uint8_t*, size_t, bool) {}

void EncodeHelper::PushByte(uint8_t byte) {
  if (outputWrite_ < kOutputRing) {
    output_[outputWrite_++] = byte;
    ++lineBytes_;
    ++totalBytes_;
  }
}

void EncodeHelper::PutBits(uint32_t bits, unsigned count) {
  accumulator_ |= (bits & ((1u << count) - 1)) << (freeBits_ - count);
  freeBits_ = uint16_t(freeBits_ - count);
  while (freeBits_ <= 24) {
    PushByte(uint8_t(accumulator_ >> 24));
    accumulator_ <<= 8;
    freeBits_ = uint16_t(freeBits_ + 8);
  }
}

void EncodeHelper::FlushBits() {
  if (freeBits_ < 32) PutBits(0, (freeBits_ - 24u) % 8u);
}

void EncodeHelper::PutRun(uint32_t run, uint16_t colour) {
  const T4Code* terminating = colour ? kT4BlackTerminating : kT4WhiteTerminating;
  const T4Code* makeup = colour ? kT4BlackMakeup : kT4WhiteMakeup;
  while (run >= 2560 + 64) {
    PutCode(makeup[39]);
    run -= 2560;
  }
  if (run >= 64) PutCode(makeup[run / 64 - 1]);
  PutCode(terminating[run % 64]);
}

void EncodeHelper::PadLine() {
  // The EOL byte has seven zeros; T.4 wants at least eleven before its 1.
  const unsigned toBoundary = (freeBits_ - 24u) % 8u;
  PutBits(0, toBoundary < 4 ? toBoundary + 8 : toBoundary);
  while (lineBytes_ < minimumLine_) PushByte(0x00);
  HoldEol();
}

void EncodeHelper::ReleaseEol() {
  if (!eolHeld_) return;
  eolHeld_ = false;
  PushByte(0x01);
}

void EncodeHelper::EncodeLine1D() {
  uint32_t previous = 0;
  uint16_t colour = 0;
  for (uint16_t i = 0; i < CurrentCount() && previous < width_; ++i) {
    PutRun(CurrentLine()[i] - previous, colour);
    previous = CurrentLine()[i];
    colour ^= 1;
  }
}

void EncodeHelper::EncodeLine2D() {
  referenceIndex_ = 0;
  int32_t a0 = -1;
  uint16_t colour = 0;
  uint32_t next = 0;  // the current line's next change: a1
  while (a0 < int32_t(width_)) {
    const uint16_t a1 = Current(next);
    uint16_t b1, b2;
    FindB1(a0, colour, b1, b2);
    if (b2 < a1) {
      PutCode(kT4PassCode);
      a0 = b2;
      continue;
    }
    const int32_t offset = int32_t(a1) - int32_t(b1);
    if (offset >= -3 && offset <= 3) {
      PutCode(kT4Vertical[offset + 3]);
      a0 = a1;
      colour ^= 1;
      ++next;
      continue;
    }
    const uint16_t a2 = Current(next + 1);
    PutCode(kT4HorizontalCode);
    PutRun(a1 - uint32_t(std::max<int32_t>(a0, 0)), colour);
    PutRun(uint32_t(a2 - a1), colour ^ 1u);
    a0 = a2;
    next += 2;
  }
}

size_t EncodeHelper::Underrun(uint8_t* buffer, size_t filled, size_t count) {
  DebugPrint("EncodeHelper::ReadData: Data underrun");
  // Fill is zeros in front of an EOL, so a decoder takes it for the
  // line's fill; with ECM, or without an EOL to stand in front of (T.6),
  // the block ends early instead.
  if (ecm_ || !eolHeld_) return filled;
  std::memset(buffer + filled, 0, count - filled);
  lineBytes_ = uint16_t(std::min<size_t>(lineBytes_ + (count - filled), 0xFFFF));
  return count;
}

void EncodeHelper::FinishPage() {
  // The page's last line may come without the EOL that ends it.
  if (FinishOpenLine()) {
    ReleaseEol();
    lineBytes_ = 0;
    EncodeLine();
  }
  end_ = 1;
  EndPage();
  FlushBits();
}

size_t EncodeHelper::ReadData(uint8_t* buffer, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    if (outputRead_ < outputWrite_) {
      const size_t n = std::min<size_t>(count - filled, outputWrite_ - outputRead_);
      std::memcpy(buffer + filled, output_ + outputRead_, n);
      outputRead_ += uint32_t(n);
      filled += n;
      if (outputRead_ == outputWrite_) outputRead_ = outputWrite_ = 0;
      continue;
    }
    if (end_) break;
    if (NextLine()) {
      ReleaseEol();
      lineBytes_ = 0;
      EncodeLine();
      continue;
    }
    uint8_t chunk[kSourceChunk];
    uint32_t length = uint32_t(std::min(kSourceChunk, InputSpace()));
    const uint32_t reply = source_ ? source_(owner_, chunk, &length) : 0;
    length = std::min<uint32_t>(length, uint32_t(std::min(kSourceChunk, InputSpace())));
    AppendInput(chunk, length);
    if (length > 0) continue;
    if (reply == 0) {
      FinishPage();
      continue;
    }
    return Underrun(buffer, filled, count);
  }
  return filled;
}

// ---------------------------------------------------------------------------
// The three encoders

T4Encoder::T4Encoder(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source, void* owner)
    : EncodeHelper(table, minimumLine, width, source, owner, "T4Encoder") {
  // An EOL with four fill bits starts the page.
  PutBits(0, 8);
  HoldEol();
}

void T4Encoder::EncodeLine() {
  EncodeLine1D();
  PadLine();
}

void T4Encoder::EndPage() {
  // The last line's EOL and five more: RTC.
  ReleaseEol();
  for (int i = 0; i < 5; ++i) PutEol();
}

T4Encoder2D::T4Encoder2D(const T4CodeTable& table, uint16_t minimumLine, uint16_t k, uint16_t width,
                         Source source, void* owner)
    : EncodeHelper(table, minimumLine, width, source, owner, "T4Encoder2D"), k_(std::max<uint16_t>(k, 1)) {
  PutBits(0, 8);
  HoldEol();
}

void T4Encoder2D::EncodeLine() {
  if (linesSince1D_ == 0) {
    PutBits(1, 1);
    EncodeLine1D();
  } else {
    PutBits(0, 1);
    EncodeLine2D();
  }
  linesSince1D_ = uint16_t((linesSince1D_ + 1) % k_);
  PadLine();
}

void T4Encoder2D::EndPage() {
  // The last line's EOL, its tag bit and five more EOL + 1: RTC.
  ReleaseEol();
  PutBits(1, 1);
  for (int i = 0; i < 5; ++i) PutBits(0x3, 13);
}

T6Encoder::T6Encoder(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source, void* owner)
    : EncodeHelper(table, minimumLine, width, source, owner, "T6Encoder") {}

void T6Encoder::EncodeLine() { EncodeLine2D(); }

void T6Encoder::EndPage() {
  // EOFB.
  PutEol();
  PutEol();
}

}  // namespace morvane
