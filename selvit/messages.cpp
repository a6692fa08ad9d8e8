/*
 * Turns the status of loading, serializing or saving a configuration into a translated text for
 * the user. SaveMessage passes a configuration that cannot be serialized on to SerializeMessage;
 * success gives an empty string.
 */
#include "selvit/messages.h"

#include <wx/intl.h>

#include "pemtra/locale.h"

namespace selvit {

wxString TrWx(const char* id) { return pemtra::Tr(id); }

namespace {
// The result mostly serves as a format string, so a translation must keep the placeholders' types
// and order.
wxString Tr(const char* id) { return TrWx(id); }
}  // namespace

wxString LoadMessage(FileStatus status, const wxString& file) {
  switch (status) {
    case FileStatus::kOk:
      break;
    case FileStatus::kCannotOpen:
      return wxString::Format(Tr("Die Datei '%s' kann nicht geöffnet werden."), file);
    case FileStatus::kTooLarge:
      return wxString::Format(Tr("Die Datei '%s' ist größer als 32768 Byte und keine Konfiguration."), file);
    case FileStatus::kEmpty:
      return wxString::Format(Tr("Die Datei '%s' enthält keine Konfiguration."), file);
    case FileStatus::kBroken:
      return wxString::Format(Tr("Die Datei '%s' ist abgeschnitten oder beschädigt."), file);
    // The last two belong to saving; here they share the general reading text.
    case FileStatus::kReadError:
    case FileStatus::kWriteError:
    case FileStatus::kNotSerializable:
      return wxString::Format(Tr("Die Datei '%s' kann nicht gelesen werden."), file);
  }
  return wxString();
}

// The size counts bytes for a block or a text, but entries for a list. A text of 300 bytes under
// key 12 is reported with 12 and 300.
wxString SerializeMessage(const SerializeError& error) {
  switch (error.kind) {
    case SerializeError::kNone:
      break;
    case SerializeError::kTooLarge:
      return wxString::Format(Tr("Die Konfiguration wäre %zu Byte groß, höchstens 32768 sind möglich."), error.size);
    case SerializeError::kTextTooLong:
      return wxString::Format(Tr("Ein Text (Schlüssel %u) ist %zu Byte lang, höchstens 255 sind möglich."),
                              unsigned(error.key), error.size);
    case SerializeError::kListTooLong:
      return wxString::Format(Tr("Eine Liste (Schlüssel %u) hat %zu Einträge, höchstens 255 sind möglich."),
                              unsigned(error.key), error.size);
  }
  return wxString();
}

// Reads the error only for kNotSerializable. Statuses without a case of their own get the general
// writing text.
wxString SaveMessage(FileStatus status, const SerializeError& error, const wxString& file) {
  switch (status) {
    case FileStatus::kOk:
      return wxString();
    case FileStatus::kNotSerializable:
      return SerializeMessage(error);
    case FileStatus::kCannotOpen:
      return wxString::Format(Tr("Die Datei '%s' kann nicht angelegt werden."), file);
    default:
      return wxString::Format(Tr("Die Datei '%s' kann nicht geschrieben werden."), file);
  }
}

}  // namespace selvit
