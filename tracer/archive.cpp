/*
 * Compresses whatever is written to it with libbz2 and passes the result on to the parent stream.
 * Init sets up the compressor, OnSysWrite feeds it, and Close draws out what it still holds and
 * releases it. Output leaves through Pass in pieces of at most kOutputPiece bytes. The result is
 * one plain bzip2 stream without entries, so the archive calls for entries and metadata all report
 * failure.
 */
#include "tracer/archive.h"

#include <cstring>

#include <wx/intl.h>
#include <wx/log.h>

namespace tracer {

namespace {
constexpr size_t kOutputPiece = 1024;
}

BZipOutputStream::BZipOutputStream(wxOutputStream& parent, int level, wxMBConv& conv)
    : wxArchiveOutputStream(parent, conv) {
  Init(level);
}

// Given as a pointer, the parent belongs to this stream and is deleted with it; given as a
// reference, it stays with the caller.
BZipOutputStream::BZipOutputStream(wxOutputStream* parent, int level, wxMBConv& conv)
    : wxArchiveOutputStream(parent, conv) {
  Init(level);
}

void BZipOutputStream::Init(int level) {
  // Null allocator pointers make libbz2 use malloc and free. The level must lie in 1 to 9, or the
  // set-up fails and later writes are refused.
  std::memset(&bz_, 0, sizeof(bz_));
  const int result = BZ2_bzCompressInit(&bz_, level, 0, 0);
  if (result != BZ_OK) {
    wxLogError(_("Kann BZip2 Strom nicht initialisieren (Fehler %d)"), result);
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return;
  }
  initialised_ = true;
}

// Runs before the base class destructor, so an owned parent still exists to receive the last
// bytes.
BZipOutputStream::~BZipOutputStream() { Close(); }

bool BZipOutputStream::Pass(const char* bytes, size_t count) {
  // The compressor often absorbs input without producing output, which counts as success.
  if (count == 0) return true;
  m_parent_o_stream->Write(bytes, count);
  return m_parent_o_stream->LastWrite() == count;
}

size_t BZipOutputStream::OnSysWrite(const void* buffer, size_t size) {
  if (!initialised_ || closed_) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  // bzip2 counts in unsigned int: feed very large writes in slices.
  const char* input = static_cast<const char*>(buffer);
  size_t left = size;
  bool passing = true;
  while (left > 0 && passing) {
    // A write of 0x50000000 bytes goes in as 0x40000000 and then 0x10000000.
    const unsigned slice = left > 0x40000000u ? 0x40000000u : unsigned(left);
    bz_.next_in = const_cast<char*>(input);
    bz_.avail_in = slice;
    while (bz_.avail_in > 0) {
      char out[kOutputPiece];
      bz_.next_out = out;
      bz_.avail_out = sizeof(out);
      if (BZ2_bzCompress(&bz_, BZ_RUN) != BZ_RUN_OK) break;
      if (!Pass(out, sizeof(out) - bz_.avail_out)) {
        passing = false;
        break;
      }
    }
    // Counts input the compressor took, not output delivered; compressed data may stay inside bz_
    // until Close.
    const size_t taken = slice - bz_.avail_in;
    input += taken;
    left -= taken;
    if (taken < slice) break;
  }
  if (left > 0) m_lasterror = wxSTREAM_WRITE_ERROR;
  return size - left;
}

wxFileOffset BZipOutputStream::OnSysTell() const { return wxFileOffset(bz_.total_in_lo32); }

bool BZipOutputStream::Close() {
  if (closed_) return IsOk();
  // Set before any work, so the destructor's call after an explicit Close does not finish the
  // stream twice.
  closed_ = true;
  if (!initialised_) return false;
  int result;
  bool complete = false;
  for (;;) {
    char out[kOutputPiece];
    bz_.next_in = nullptr;
    bz_.avail_in = 0;
    bz_.next_out = out;
    bz_.avail_out = sizeof(out);
    // BZ_FINISH_OK means more output is waiting, BZ_STREAM_END that this piece is the last. With
    // 2500 bytes left the loop passes 1024, 1024 and 452.
    result = BZ2_bzCompress(&bz_, BZ_FINISH);
    if (result != BZ_FINISH_OK && result != BZ_STREAM_END) break;
    const bool passed = Pass(out, sizeof(out) - bz_.avail_out);
    if (!passed) break;
    if (result == BZ_STREAM_END) {
      complete = true;
      break;
    }
  }
  if (!complete) wxLogError(_("Fehler %d beim Schliessen des BZip2 Stroms"), result);
  // Needed after a failed finish too, as it frees the compressor's memory.
  const int ended = BZ2_bzCompressEnd(&bz_);
  initialised_ = false;
  if (ended != BZ_OK) {
    wxLogError(_("Fehler %d beim Schliessen des BZip2 Stroms"), ended);
    complete = false;
  }
  if (!complete) m_lasterror = wxSTREAM_WRITE_ERROR;
  return complete;
}

bool BZipOutputStream::PutNextEntry(wxArchiveEntry* entry) {
  delete entry;  // the overload takes ownership
  return false;
}
bool BZipOutputStream::PutNextEntry(const wxString&, const wxDateTime&, wxFileOffset) { return false; }
bool BZipOutputStream::PutNextDirEntry(const wxString&, const wxDateTime&) { return false; }
// The entry is owned here as well, so it is deleted even though the copy is refused.
bool BZipOutputStream::CopyEntry(wxArchiveEntry* entry, wxArchiveInputStream&) {
  delete entry;
  return false;
}
bool BZipOutputStream::CopyArchiveMetaData(wxArchiveInputStream&) { return false; }
bool BZipOutputStream::CloseEntry() { return false; }

}  // namespace tracer
