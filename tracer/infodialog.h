// The personal-data dialog of the save command: name and address,
// telephone, fax and e-mail, the application in use and a description of
// the problem. The values live in the user's settings ("InfoDialog/...")
// and change there only on OK; they go into the saved report and nowhere
// else (never into the log).
#pragma once
#include <wx/dialog.h>

#include "tracer/tracereport.h"

namespace tracer {

class InfoDialog : public wxDialog {
 public:
  // Control ids of the eight fields, in the order Name, Street, City,
  // Phone, Fax, EMail, Application, ErrorDescription.
  static constexpr int kFirstFieldId = 1000;

  explicit InfoDialog(wxWindow* parent);

  // The values as the last OK left them (or as loaded).
  const PersonalData& Values() const { return values_; }

 private:
  void Load();
  void Store() const;
  void OnOK(wxCommandEvent& event);

  PersonalData values_;
};

}  // namespace tracer
