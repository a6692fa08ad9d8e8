// BZipOutputStream: an archive output stream of the toolkit that compresses
// everything written to it into one bzip2 stream for its parent. It holds
// no entries; the entry operations do nothing and return false.
#pragma once
#include <bzlib.h>

#include <wx/archive.h>
#include <wx/stream.h>

namespace tracer {

class BZipOutputStream : public wxArchiveOutputStream {
 public:
  // `level`: the block size in units of 100 000 bytes (1-9). The parent is
  // borrowed by the reference form and owned by the pointer form.
  BZipOutputStream(wxOutputStream& parent, int level, wxMBConv& conv = wxConvLocal);
  BZipOutputStream(wxOutputStream* parent, int level, wxMBConv& conv = wxConvLocal);
  ~BZipOutputStream() override;

  // Finishes the bzip2 stream once; false (and the write-error state) when
  // it could not be finished or the parent did not take all of it, so a
  // truncated stream never passes for a saved one.
  bool Close() override;

  bool PutNextEntry(wxArchiveEntry* entry) override;
  bool PutNextEntry(const wxString& name, const wxDateTime& dt = wxDateTime::Now(),
                    wxFileOffset size = wxInvalidOffset) override;
  bool PutNextDirEntry(const wxString& name, const wxDateTime& dt = wxDateTime::Now()) override;
  bool CopyEntry(wxArchiveEntry* entry, wxArchiveInputStream& stream) override;
  bool CopyArchiveMetaData(wxArchiveInputStream& stream) override;
  bool CloseEntry() override;

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysTell() const override;

 private:
  void Init(int level);
  // Hands `count` produced bytes to the parent; false when it took fewer.
  bool Pass(const char* bytes, size_t count);

  bz_stream bz_;
  bool initialised_ = false;
  bool closed_ = false;
};

}  // namespace tracer
