// The filter-profile dialog "Filter-Profil einstellen/auswählen": choose,
// create, delete and rename profiles and edit the selected profile's set
// of categories and CAPI messages. Deletions, renames and edits reach the
// settings only on OK; Cancel leaves every stored profile as it was.
// ProfileNameDialog asks for a profile's name.
#pragma once
#include <memory>
#include <vector>

#include <wx/dialog.h>

#include "tracer/filterprofile.h"

class wxCheckListBox;
class wxComboBox;

namespace tracer {

class FilterProfileDialog : public wxDialog {
 public:
  enum : int {
    kIdProfile = 1000,
    kIdMessages = 1001,
    kIdNew = 1010,
    kIdDelete = 1011,
    kIdRename = 1012,
    kIdSelectAll = 1013,
    kIdSelectNone = 1014,
    kIdInvert = 1015,
  };

  explicit FilterProfileDialog(wxWindow* parent);
  ~FilterProfileDialog() override;

  // The profile shown (null when none is selected).
  const FilterProfile* Current() const { return current_; }

 private:
  void FillMessages();
  void FillProfiles();
  // Stores the list's selection into the shown profile when the user
  // changed it, then shows the profile the combo box selects.
  void SelectionStep();
  void ShowCodes();
  void KeepTop(int top);
  // Selects the items for which `select(item)` holds; keeps the first
  // visible item and marks the profile modified.
  template <typename Select>
  void SelectItems(Select select);
  FilterProfile* Own(const wxString& name);
  // The combo item of a name (letter case aside), or wxNOT_FOUND.
  int ItemOf(const wxString& name) const;

  void OnInit(wxInitDialogEvent& event);
  void OnProfileChosen(wxCommandEvent& event);
  void OnMessagesChanged(wxCommandEvent& event);
  void OnNew(wxCommandEvent& event);
  void OnDelete(wxCommandEvent& event);
  void OnRename(wxCommandEvent& event);
  void OnOK(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);

  wxComboBox* profiles_ = nullptr;
  wxCheckListBox* messages_ = nullptr;
  FilterProfile* current_ = nullptr;
  bool modified_ = false;
  std::vector<std::unique_ptr<FilterProfile>> owned_;
};

class ProfileNameDialog : public wxDialog {
 public:
  static constexpr int kIdName = 1000;

  explicit ProfileNameDialog(const wxString& title, const wxString& name = wxString());
  const wxString& Name() const { return name_; }
  // The text the field shows when the dialog opens.
  void Preset(const wxString& name) { name_ = name; }

 private:
  wxString name_;
};

}  // namespace tracer
