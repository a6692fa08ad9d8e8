/*
 * Edits filter profiles as in-memory copies held in owned_, with the combo box items and current_
 * pointing at them. Choosing, creating, renaming and confirming all go through SelectionStep,
 * which first puts the highlighted messages into current_ and only then follows the combo box to
 * another profile. modified_ records whether there is anything to put back. The message list must
 * be filled before a profile is shown, because showing one means highlighting its items. OnOK
 * commits the open edit and saves all copies, while OnCancel drops them unsaved.
 */
#include "tracer/profiledialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/combobox.h>
#include <wx/config.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "pemtra/locale.h"
#include "tracer/capturestore.h"
#include "tracer/messagebox.h"
#include "tracer/traceframe.h"

namespace tracer {

namespace {

// Get(false) does not create a configuration on demand, so the result can be null; OnInit,
// FillProfiles and OnOK test it before reading or writing.
wxConfigBase* Config() { return wxConfigBase::Get(false); }

// Returns the button pressed, which OnDelete compares with wxYES; the plain error messages ignore
// it.
int Complain(const char* id, long style) {
  return TracerMessageBox(pemtra::Tr(id), kMessageCaption, style, nullptr);
}

// The list label of a message table row: categories plain, messages with
// their CAPI version.
wxString MessageLabel(uint16_t code, const std::string& text) {
  // Without a line break find returns npos, and substr then keeps the whole text.
  const std::string name = text.substr(0, text.find('\n'));
  // Codes from 0xF000 up are categories and get no prefix; below that the top bit picks the
  // version. So 0x7FFF is labelled CAPI1.1, 0x8000 CAPI2.0, and 0xF000 stays plain.
  const wxString prefix = code > 0xEFFF ? "" : code < 0x8000 ? "CAPI1.1 - " : "CAPI2.0 - ";
  return prefix + wxString(name.data(), wxConvISO8859_1, name.size());
}

// The client data pointer is the code itself, stored that way by FillMessages; it addresses
// nothing and must not be dereferenced.
uint16_t CodeOf(const wxCheckListBox& list, unsigned item) {
  return uint16_t(reinterpret_cast<uintptr_t>(list.GetClientData(item)));
}

// One grid row with a column for each button keeps them equally wide. Labels are translated here,
// so callers pass the untranslated text.
wxSizer* ButtonRow(wxWindow* parent, std::initializer_list<std::pair<int, const char*>> buttons) {
  auto* row = new wxGridSizer(1, int(buttons.size()), 0, 5);
  for (const auto& [id, label] : buttons) row->Add(new wxButton(parent, id, pemtra::Tr(label)), 1, wxEXPAND);
  return row;
}

// Shared by both dialogs. The standard ids matter: ProfileNameDialog binds no handlers and relies
// on wxDialog's own treatment of wxID_OK to copy the typed text into name_.
wxSizer* OkCancel(wxWindow* parent) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  row->Add(new wxButton(parent, wxID_CANCEL, pemtra::Tr("Abbruch")), 0, wxALL, 5);
  auto* ok = new wxButton(parent, wxID_OK, pemtra::Tr("OK"));
  ok->SetDefault();
  row->Add(ok, 0, wxALL, 5);
  return row;
}

}  // namespace

FilterProfileDialog::FilterProfileDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, pemtra::Tr("Filter-Profil einstellen/auswählen"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog") {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* profileGroup = new wxStaticBoxSizer(wxVERTICAL, this, pemtra::Tr("&Eingestelltes Filter-Profil"));
  // wxCB_SORT puts a new item in its sorted place, so code that appends must use the index Append
  // returns instead of assuming the end.
  profiles_ = new wxComboBox(this, kIdProfile, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                             wxCB_READONLY | wxCB_SORT, wxDefaultValidator, "comboBox");
  profileGroup->Add(profiles_, 0, wxALL | wxEXPAND, 5);
  profileGroup->Add(ButtonRow(this, {{kIdNew, "&Neu"}, {kIdDelete, "&Löschen"}, {kIdRename, "Namen &ändern"}}), 0,
                    wxALL | wxEXPAND, 5);
  top->Add(profileGroup, 0, wxALL | wxEXPAND, 5);

  auto* messageGroup = new wxStaticBoxSizer(wxVERTICAL, this, pemtra::Tr("&Gewählte Nachrichten"));
  // A profile's set is the list's multiple selection; the check marks are not read anywhere in
  // this dialog.
  messages_ = new wxCheckListBox(this, kIdMessages, wxDefaultPosition, wxSize(-1, 200), 0, nullptr, wxLB_MULTIPLE,
                                 wxDefaultValidator, "listBox");
  messageGroup->Add(messages_, 1, wxALL | wxEXPAND, 5);
  messageGroup->Add(ButtonRow(this, {{kIdSelectAll, "&Alle markieren"},
                                     {kIdSelectNone, "Alle &demarkieren"},
                                     {kIdInvert, "&Umkehren"}}),
                    0, wxALL | wxEXPAND, 5);
  top->Add(messageGroup, 1, wxALL | wxEXPAND, 5);
  top->Add(OkCancel(this), 0, wxEXPAND);
  SetSizerAndFit(top);
  Centre(wxBOTH);

  Bind(wxEVT_INIT_DIALOG, &FilterProfileDialog::OnInit, this);
  Bind(wxEVT_COMBOBOX, &FilterProfileDialog::OnProfileChosen, this, kIdProfile);
  Bind(wxEVT_LISTBOX, &FilterProfileDialog::OnMessagesChanged, this, kIdMessages);
  Bind(wxEVT_BUTTON, &FilterProfileDialog::OnNew, this, kIdNew);
  Bind(wxEVT_BUTTON, &FilterProfileDialog::OnDelete, this, kIdDelete);
  Bind(wxEVT_BUTTON, &FilterProfileDialog::OnRename, this, kIdRename);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SelectItems([](unsigned) { return true; }); }, kIdSelectAll);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SelectItems([](unsigned) { return false; }); }, kIdSelectNone);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SelectItems([this](unsigned n) { return !messages_->IsSelected(int(n)); }); },
       kIdInvert);
  // OnOK and OnCancel do not skip the event, so wxDialog's own handling does not run as well. That
  // lets OnOK refuse and leave the dialog open.
  Bind(wxEVT_BUTTON, &FilterProfileDialog::OnOK, this, wxID_OK);
  Bind(wxEVT_BUTTON, &FilterProfileDialog::OnCancel, this, wxID_CANCEL);
}

FilterProfileDialog::~FilterProfileDialog() = default;

// A stored name that matches no item leaves the combo box without a selection, so current_ stays
// null until the user chooses or creates a profile.
void FilterProfileDialog::OnInit(wxInitDialogEvent& event) {
  FillMessages();
  FillProfiles();
  const wxString chosen = Config() ? Config()->Read("Config/Profile", kNoProfile) : wxString(kNoProfile);
  if (chosen == kNoProfile) {
    if (!profiles_->IsListEmpty()) profiles_->SetSelection(0);
  } else {
    profiles_->SetSelection(ItemOf(chosen));
  }
  SelectionStep();
  event.Skip();
}

void FilterProfileDialog::FillMessages() {
  uint16_t code;
  std::string text;
  // Rows are asked for by rising index until FilterItemText returns false.
  for (size_t index = 0; CaptureStore::FilterItemText(index, &code, &text); ++index)
    messages_->Append(MessageLabel(code, text), reinterpret_cast<void*>(uintptr_t(code)));
}

void FilterProfileDialog::FillProfiles() {
  wxConfigBase* config = Config();
  if (!config) return;
  // The names are collected before any FilterProfile gets the configuration, so the enumeration is
  // finished by then.
  std::vector<wxString> names;
  config->SetPath("Profiles");
  wxString name;
  long cookie;
  for (bool more = config->GetFirstEntry(name, cookie); more; more = config->GetNextEntry(name, cookie))
    names.push_back(name);
  // Back to the starting path, because "Config/Profile" is relative and OnOK writes it later.
  config->SetPath("..");
  for (const wxString& n : names) profiles_->Append(n, Own(n));
}

// unique_ptr keeps each profile at a fixed address while the vector grows, which the raw pointers
// in the combo box and current_ depend on. Deleted profiles stay in here too, so that OnOK still
// reaches them.
FilterProfile* FilterProfileDialog::Own(const wxString& name) {
  owned_.push_back(std::make_unique<FilterProfile>(name, Config()));
  return owned_.back().get();
}

int FilterProfileDialog::ItemOf(const wxString& name) const {
  for (unsigned i = 0; i < profiles_->GetCount(); ++i)
    if (profiles_->GetString(i).CmpNoCase(name) == 0) return int(i);
  return wxNOT_FOUND;
}

void FilterProfileDialog::SelectionStep() {
  // current_ is still the profile whose codes the list shows, even when the combo box has already
  // moved on. Storing after the switch would put the codes into the wrong profile.
  if (modified_ && current_) {
    std::vector<uint16_t> codes;
    for (unsigned i = 0; i < messages_->GetCount(); ++i)
      if (messages_->IsSelected(int(i))) codes.push_back(CodeOf(*messages_, i));
    current_->SetCodes(codes);
  }
  const int item = profiles_->GetSelection();
  // With nothing selected the list keeps its last highlighting, and changes made then are
  // discarded because no profile can take them.
  current_ = item == wxNOT_FOUND ? nullptr : static_cast<FilterProfile*>(profiles_->GetClientData(unsigned(item)));
  if (current_) ShowCodes();
  modified_ = false;
}

void FilterProfileDialog::ShowCodes() {
  const ProfileCodes& codes = current_->Codes();
  // Only the first count entries are in use, so the search ends there and not at the end of the
  // array.
  const auto* end = codes.codes.begin() + codes.count;
  // Changing selections can scroll the list, so the first visible item is noted here and restored
  // before the list is drawn again.
  const int top = messages_->GetTopItem();
  messages_->Freeze();
  for (unsigned i = 0; i < messages_->GetCount(); ++i) {
    const bool wanted = std::find(codes.codes.begin(), end, CodeOf(*messages_, i)) != end;
    if (messages_->IsSelected(int(i)) != wanted) messages_->SetSelection(int(i), wanted);
  }
  KeepTop(top);
  messages_->Thaw();
}

void FilterProfileDialog::KeepTop(int top) {
  // A list not yet shown has no first visible item.
  if (top >= 0 && unsigned(top) < messages_->GetCount()) messages_->SetFirstItem(top);
}

template <typename Select>
void FilterProfileDialog::SelectItems(Select select) {
  const int top = messages_->GetTopItem();
  messages_->Freeze();
  // All answers are taken before any item changes, since the predicate for inverting reads the
  // very selection that the second loop alters.
  std::vector<bool> wanted(messages_->GetCount());
  for (unsigned i = 0; i < wanted.size(); ++i) wanted[i] = select(i);
  for (unsigned i = 0; i < wanted.size(); ++i)
    if (messages_->IsSelected(int(i)) != wanted[i]) messages_->SetSelection(int(i), wanted[i]);
  KeepTop(top);
  messages_->Thaw();
  // Selecting from code raises no list event, so OnMessagesChanged does not set this flag here.
  modified_ = true;
}

void FilterProfileDialog::OnProfileChosen(wxCommandEvent&) { SelectionStep(); }

void FilterProfileDialog::OnMessagesChanged(wxCommandEvent&) { modified_ = true; }

void FilterProfileDialog::OnNew(wxCommandEvent&) {
  ProfileNameDialog ask(pemtra::Tr("Neues Filter-Profil erstellen"));
  // Stores pending edits first, so they are kept in memory even if the name dialog is cancelled.
  SelectionStep();
  if (ask.ShowModal() != wxID_OK) return;
  // An empty name can be neither chosen nor stored sensibly, and a second
  // profile of a shown name would overwrite the first on OK: the first is
  // chosen instead.
  if (ask.Name().empty()) return;
  int item = ItemOf(ask.Name());
  if (item == wxNOT_FOUND) item = profiles_->Append(ask.Name(), Own(ask.Name()));
  profiles_->SetSelection(item);
  SelectionStep();
}

void FilterProfileDialog::OnDelete(wxCommandEvent&) {
  if (!current_) {
    Complain("Es muss ein Profil markiert sein, dass gelöscht werden soll.", wxOK | wxICON_ERROR);
    return;
  }
  // Keeping one profile also guarantees that an item is left to select after the deletion.
  if (profiles_->GetCount() <= 1) {
    Complain("Mindestens ein Profil muss erhalten bleiben.", wxOK | wxICON_ERROR);
    return;
  }
  if (Complain("Soll das Profil wirklich gelöscht werden ?", wxYES_NO | wxICON_QUESTION) != wxYES) return;
  // Only marks the object; it stays in owned_ until OnOK saves it or OnCancel discards it.
  current_->MarkDeleted();
  const int item = profiles_->GetSelection();
  profiles_->Delete(unsigned(item));
  // The deleted profile takes no edits any more.
  current_ = nullptr;
  // Selects the item before the deleted one: removing item 2 selects 1, and removing item 0
  // selects the new item 0.
  profiles_->SetSelection(item > 0 ? item - 1 : 0);
  SelectionStep();
}

void FilterProfileDialog::OnRename(wxCommandEvent&) {
  ProfileNameDialog ask(pemtra::Tr("Namen des Filter-Profils ändern"));
  if (!current_) {
    Complain("Es muss ein Filter-Profil angewählt sein, bevor Sie fortfahren können.", wxOK | wxICON_ERROR);
    return;
  }
  SelectionStep();
  ask.Preset(current_->Name());
  if (ask.ShowModal() != wxID_OK || ask.Name() == current_->Name()) return;
  // A name another profile shows, or none, would lose a profile on OK.
  const int other = ItemOf(ask.Name());
  // A match with the selected item itself is allowed, so a change of letter case alone, such as
  // "abc" to "ABC", goes through.
  if (ask.Name().empty() || (other != wxNOT_FOUND && other != profiles_->GetSelection())) return;
  current_->Rename(ask.Name());
  // Removing and appending lets the sorted combo box place the new name. The same object is
  // attached again, so current_ stays valid and no SelectionStep is needed.
  profiles_->Delete(unsigned(profiles_->GetSelection()));
  profiles_->SetSelection(profiles_->Append(ask.Name(), current_));
}

void FilterProfileDialog::OnOK(wxCommandEvent&) {
  if (!current_) {
    Complain("Es muss ein gültiges Filter-Profil erstellt und angewählt sein, bevor Sie fortfahren können.",
             wxOK | wxICON_ERROR);
    return;
  }
  // The combo box has not moved, so this call just stores the last edits before saving.
  SelectionStep();
  if (wxConfigBase* config = Config()) config->Write("Config/Profile", current_->Name());
  for (auto& profile : owned_) profile->Save();
  // Cleared before the profiles are destroyed, so Current() returns null after closing, not a
  // dangling pointer.
  current_ = nullptr;
  owned_.clear();
  EndModal(wxID_OK);
}

void FilterProfileDialog::OnCancel(wxCommandEvent&) {
  current_ = nullptr;
  owned_.clear();
  EndModal(wxID_CANCEL);
}

// The validator works directly on name_: opening the dialog copies it into the field, and OK
// copies the field back. Preset must therefore be called before ShowModal, and after Cancel name_
// is unchanged. Empty text is accepted, so callers check for it.
ProfileNameDialog::ProfileNameDialog(const wxString& title, const wxString& name)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"),
      name_(name) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, pemtra::Tr("&Name")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  row->Add(new wxTextCtrl(this, kIdName, wxEmptyString, wxDefaultPosition, wxSize(250, -1), 0,
                          wxTextValidator(wxFILTER_NONE, &name_), "text"),
           1, wxALL | wxEXPAND, 5);
  top->Add(row, 0, wxEXPAND);
  top->Add(OkCancel(this), 0, wxEXPAND);
  SetSizerAndFit(top);
}

}  // namespace tracer
