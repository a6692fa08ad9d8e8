// The page coders of the fax path: T4Decoder turns received T.4 (one- or
// two-dimensional) or T.6 page data into line records, and the encoders
// built on EncodeHelper read page data coded as modified Huffman (the form
// SFF pages and pbmtog3 give) and send it as MH, MR or T.6.
//
// Coded page data carry their earliest bit in the most significant bit.
// Positions are pixel offsets from the line's left edge; a line is kept as
// its changing elements (the positions where the colour changes, starting
// from white) ending with the line width.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/t4tables.h"

namespace morvane {

class T4Decoder : public DataStream {
 public:
  // Records {u16 length (host order), the MH code of the line's runs from
  // white, padded with zero bits to a byte, no EOL}, several per call.
  using LineCallback = void (*)(void* owner, const uint8_t* records, uint32_t length);
  using QualityCallback = void (*)(void* owner, uint32_t lines, uint32_t goodLines);

  static constexpr uint16_t kMaxWidth = 4864;     // T.4's widest line
  static constexpr uint16_t kMaxChanges = 2492;   // more mark the line invalid
  static constexpr size_t kInputRing = 512;
  static constexpr size_t kRecordBuffer = 4096;   // the widest line's record fits beside 512 waiting bytes
  static constexpr size_t kRecordFlush = 512;

  T4Decoder(const T4CodeTable& table, uint16_t width, LineCallback lines, void* owner, QualityCallback quality,
            void* qualityOwner);

  // Page data; `final` ends the page: a line still open is finished, the
  // waiting records go to the line callback and the quality callback gets
  // the counts.
  void WriteData(const uint8_t* bytes, size_t count, bool final) override;

  uint16_t Width() const { return width_; }
  uint32_t LineCount() const { return lineCount_; }
  uint32_t GoodLineCount() const { return goodLines_; }
  // After the end of the facsimile block (EOFB, or RTC in T.4) the rest of
  // the input is discarded.
  bool AtEndOfBlock() const { return lineState_ == kEndOfBlock; }

 protected:
  enum LineState : uint16_t { kWaitEol = 0, kInLine = 1, kLineComplete = 2, kEndOfBlock = 3 };

  // The encoders' parser: no callbacks.
  T4Decoder(const T4CodeTable& table, uint16_t width, const char* name);

  // Parses buffered input: true when a line is complete (then CurrentLine
  // holds it and ReferenceLine the one before), false when more input is
  // needed or the block has ended.
  bool NextLine();
  // Ends an open line at the end of the input as an EOL would; true when
  // that completed a line.
  bool FinishOpenLine();
  // Appends bytes to the input ring; at most InputSpace() of them.
  size_t AppendInput(const uint8_t* bytes, size_t count);
  size_t InputSpace() const { return kInputRing - inputCount_; }

  const uint16_t* CurrentLine() const { return current_; }
  uint16_t CurrentCount() const { return currentCount_; }
  const uint16_t* ReferenceLine() const { return reference_; }
  uint16_t ReferenceCount() const { return referenceCount_; }

  // Change i of a line, the width past its end.
  uint16_t Current(uint32_t i) const { return i < currentCount_ ? current_[i] : width_; }
  uint16_t Reference(uint32_t i) const { return i < referenceCount_ ? reference_[i] : width_; }
  // b1 (the first reference change right of a0 whose colour is opposite to
  // a0's; a0 < 0 at the line start) and b2 after it, starting the search at
  // referenceIndex_ - 1.
  void FindB1(int32_t a0, uint16_t colour, uint16_t& b1, uint16_t& b2);

  uint16_t width_;
  uint16_t referenceIndex_ = 0;

 private:
  void StartLine();
  void StartLineAfterEol();
  bool TakeBit(uint16_t& bit);
  // Each gives true when the line is complete.
  bool OnSymbol(uint16_t symbol);
  bool OnRun(uint16_t symbol);
  bool OnModeCode(uint16_t symbol);
  bool OnEol();
  bool AfterTwoDimensionalStep();
  bool AddChange(int32_t position);
  void MarkInvalid();
  bool CompleteLine();
  uint16_t RootAfterRun() const;
  void WriteRecord();
  void FlushRecords();

  const T4CodeTable& table_;
  LineCallback lineCallback_ = nullptr;
  void* lineOwner_ = nullptr;
  QualityCallback qualityCallback_ = nullptr;
  void* qualityOwner_ = nullptr;

  uint8_t input_[kInputRing];
  uint16_t inputRead_ = 0;
  uint16_t inputWrite_ = 0;
  uint16_t inputCount_ = 0;
  uint8_t byte_ = 0;
  uint8_t bitsLeft_ = 0;

  uint16_t node_ = 0;
  LineState lineState_ = kWaitEol;
  int32_t a0_ = -1;             // -1 before the first code of a line
  uint16_t colour_ = 0;         // colour at a0: 0 white, 1 black
  bool invalid_ = false;        // the line holds an invalid code
  bool lineHasCodes_ = false;
  bool oneDimensional_ = true;  // the line's coding (tag bit of MR)
  bool awaitTag_ = false;       // MR: the tag bit follows the EOL
  bool partialCode_ = false;    // a 1 was read in a code not yet complete
  bool makeupPending_ = false;  // a make-up run waits for its terminating code
  bool endAfterLine_ = false;   // EOFB ended an open line
  uint16_t horizontalRuns_ = 0; // runs still to come in horizontal mode
  uint16_t emptyEols_ = 0;      // EOLs in a row with no line between
  uint16_t eolWidth_;           // T.6: a line ends at this position
  uint32_t lineCount_ = 0;
  uint32_t goodLines_ = 0;

  uint16_t* current_;
  uint16_t* reference_;
  uint16_t currentCount_ = 0;
  uint16_t referenceCount_ = 0;
  uint16_t lines_[2][kMaxChanges + 8];

  uint32_t recordFill_ = 0;
  uint8_t records_[kRecordBuffer];
};

// The encoders' common part: the input (MH page data from the source) is
// parsed line by line and each line coded into the output ring by
// EncodeLine. Lines end with a held-back EOL byte: fill for an underrun
// goes in front of it, where T.4 allows fill, never after it.
class EncodeHelper : public T4Decoder {
 public:
  // As ByteSourceStream's source: 0 the page has ended, 1 or 2 data (a
  // length of 0: none yet).
  using Source = uint32_t (*)(void* owner, uint8_t* buffer, uint32_t* length);
  static constexpr size_t kOutputRing = 4096;
  static constexpr size_t kSourceChunk = 256;
  static constexpr uint16_t kMaxMinimumLine = 256;

  // Input is ignored: an encoder is read.
  void WriteData(const uint8_t* bytes, size_t count, bool final) override;
  // Fills `buffer` with coded page data. When the source has no data yet:
  // without ECM, zero fill in front of the held EOL, so the buffer is
  // full; with ECM (or T.6, which has no EOL to fill in front of) the call
  // returns early with what it has.
  size_t ReadData(uint8_t* buffer, size_t count) override;

  // With ECM the page goes in blocks: an underrun ends the block early
  // instead of filling.
  void SetEcm(bool on) { ecm_ = on; }
  // The source has ended the page and every coded byte has been read.
  bool PageComplete() const { return end_ != 0 && outputRead_ == outputWrite_; }

 protected:
  EncodeHelper(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source, void* owner,
               const char* name);

  // Codes the parsed line (CurrentLine against ReferenceLine).
  virtual void EncodeLine() = 0;
  // Codes the end of the page after the last line.
  virtual void EndPage() = 0;

  // Bits, earliest first, right-aligned in `bits`.
  void PutBits(uint32_t bits, unsigned count);
  void PutCode(const T4Code& code) { PutBits(code.bits, code.length); }
  void PutRun(uint32_t run, uint16_t colour);
  // The current line's runs from white as MH codes.
  void EncodeLine1D();
  // The current line coded two-dimensionally against the reference line.
  void EncodeLine2D();
  // Zero bits to the byte boundary (at least four), then zero bytes up to
  // the minimum line length; the EOL byte that follows is held back.
  void PadLine();
  void HoldEol() { eolHeld_ = true; }
  // Sends the held EOL byte, if any.
  void ReleaseEol();
  void PutEol() { PutBits(1, 12); }
  // Zero bits to the next byte boundary.
  void FlushBits();

 private:
  void FinishPage();
  void PushByte(uint8_t byte);
  size_t Underrun(uint8_t* buffer, size_t filled, size_t count);

  uint16_t minimumLine_;
  Source source_;
  void* owner_;
  bool ecm_ = false;
  bool eolHeld_ = false;
  uint32_t accumulator_ = 0;
  uint16_t freeBits_ = 32;
  uint16_t lineBytes_ = 0;
  uint32_t outputRead_ = 0;
  uint32_t outputWrite_ = 0;
  uint32_t totalBytes_ = 0;
  uint8_t output_[kOutputRing];
};

// T.4 one-dimensional (MH).
class T4Encoder : public EncodeHelper {
 public:
  T4Encoder(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source, void* owner);

 protected:
  void EncodeLine() override;
  void EndPage() override;
};

// T.4 two-dimensional (MR): a one-dimensional line every K lines, starting
// with the first.
class T4Encoder2D : public EncodeHelper {
 public:
  T4Encoder2D(const T4CodeTable& table, uint16_t minimumLine, uint16_t k, uint16_t width, Source source,
              void* owner);

 protected:
  void EncodeLine() override;
  void EndPage() override;

 private:
  uint16_t k_;
  uint16_t linesSince1D_ = 0;
};

// T.6: two-dimensional lines without EOL or fill; EOFB ends the page.
class T6Encoder : public EncodeHelper {
 public:
  T6Encoder(const T4CodeTable& table, uint16_t minimumLine, uint16_t width, Source source, void* owner);

 protected:
  void EncodeLine() override;
  void EndPage() override;
};

}  // namespace morvane
