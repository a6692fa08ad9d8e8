/*
 * Shows a modal form for the user's details and a problem description, and keeps the answers in
 * the settings. The constructor loads the stored strings into values_ and builds text controls
 * whose validators point straight at those strings, so wxWidgets fills the form when the dialog is
 * initialised. OnOK copies the text back and then stores it, while Cancel falls to the default
 * wxDialog handling, which copies nothing back.
 */
#include "tracer/infodialog.h"

#include <wx/button.h>
#include <wx/config.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "pemtra/locale.h"

namespace tracer {

namespace {

// Pairs a string member of PersonalData with its settings key, so that Load and Store run over one
// list and cannot disagree about a key.
struct Field {
  wxString PersonalData::*value;
  const char* key;
};

// The keys in the order they are read and written.
constexpr Field kStoreOrder[] = {
    {&PersonalData::application, "InfoDialog/Application"},
    {&PersonalData::errorDescription, "InfoDialog/ErrorDescription"},
    {&PersonalData::name, "InfoDialog/Name"},
    {&PersonalData::city, "InfoDialog/City"},
    {&PersonalData::street, "InfoDialog/Street"},
    {&PersonalData::fax, "InfoDialog/Fax"},
    {&PersonalData::phone, "InfoDialog/Phone"},
    {&PersonalData::email, "InfoDialog/EMail"},
};

constexpr char kNote[] =
    "HINWEIS: Wenn Sie den Ausdruck oder die Speicherung nur zu eigenen\nZwecken durchführen, können Sie einfach "
    "\"Abbruch\" anwählen. Für eine\nUebermittlung an die Halvern AG sind diese Informationen allerdings "
    "zwingend\nnötig.";

}  // namespace

InfoDialog::InfoDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, pemtra::Tr("Informationseingabe"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog") {
  Load();
  // The validator keeps the pointer it is given, so value must point into values_, which lives as
  // long as the dialog. The id is an offset: 3 becomes control 1003.
  auto text = [this](int id, wxString* value, long style, int height) {
    return new wxTextCtrl(this, kFirstFieldId + id, wxEmptyString, wxDefaultPosition, wxSize(-1, height), style,
                          wxTextValidator(wxFILTER_NONE, value), "text");
  };
  auto label = [this](const char* id) { return new wxStaticText(this, wxID_ANY, pemtra::Tr(id), wxDefaultPosition,
                                                                wxDefaultSize, 0, "staticText"); };

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* personal = new wxStaticBoxSizer(
      new wxStaticBox(this, wxID_ANY, pemtra::Tr("Persönliche Angaben"), wxDefaultPosition, wxDefaultSize, 0,
                      "groupBox"),
      wxVERTICAL);
  auto* grid = new wxFlexGridSizer(4, 0, 0);
  grid->AddGrowableCol(1);
  grid->AddGrowableCol(3);
  // The cells fill the grid row by row, but the ids count down the left pair of columns (0 to 2)
  // and then down the right one (3 to 5).
  const struct {
    const char* label;
    int id;
    wxString* value;
  } cells[] = {{"&Name, Vorname", 0, &values_.name}, {"&Telefon", 3, &values_.phone},
               {"&Strasse", 1, &values_.street},     {"Tele&fax", 4, &values_.fax},
               {"&Land, PLZ, Ort", 2, &values_.city}, {"&Email", 5, &values_.email}};
  // Creation order is also the tab order, and a label's mnemonic leads to the control created
  // after it, so the label has to come first.
  for (const auto& cell : cells) {
    grid->Add(label(cell.label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    grid->Add(text(cell.id, cell.value, 0, -1), 1, wxALL | wxEXPAND, 3);
  }
  personal->Add(grid, 1, wxALL | wxEXPAND, 3);
  top->Add(personal, 0, wxALL | wxEXPAND, 5);

  auto* application = new wxStaticBoxSizer(wxVERTICAL, this, pemtra::Tr("&Verwendetes Anwendungsprogramm"));
  application->Add(text(6, &values_.application, wxTE_MULTILINE, 100), 0, wxALL | wxEXPAND, 3);
  top->Add(application, 0, wxALL | wxEXPAND, 5);

  auto* description = new wxStaticBoxSizer(
      wxVERTICAL, this, pemtra::Tr("&Genauer Arbeitsablauf, der zu dem Problem führte und Problembeschreibung"));
  description->Add(text(7, &values_.errorDescription, wxTE_MULTILINE, 100), 1, wxALL | wxEXPAND, 3);
  top->Add(description, 1, wxALL | wxEXPAND, 5);

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->Add(new wxStaticText(this, wxID_ANY, pemtra::Tr(kNote)), 1, wxALL, 3);
  auto* buttons = new wxBoxSizer(wxVERTICAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, pemtra::Tr("Abbruch")), 0, wxLEFT | wxTOP | wxBOTTOM, 6);
  auto* ok = new wxButton(this, wxID_OK, pemtra::Tr("OK"));
  ok->SetDefault();
  buttons->Add(ok, 0, wxLEFT | wxBOTTOM, 6);
  bottom->Add(buttons, 0, wxALL, 3);
  top->Add(bottom, 0, wxALL | wxEXPAND, 5);

  SetSizer(top);
  top->SetSizeHints(this);
  Centre(wxBOTH);
  // The handler does not call Skip, so it replaces the default OK handling of wxDialog and has to
  // transfer the data and end the dialog itself.
  Bind(wxEVT_BUTTON, &InfoDialog::OnOK, this, wxID_OK);
}

void InfoDialog::Load() {
  // Get(false) does not create a configuration object; without one the fields start empty.
  wxConfigBase* config = wxConfigBase::Get(false);
  for (const Field& field : kStoreOrder) values_.*field.value = config ? config->Read(field.key, wxString()) : wxString();
}

void InfoDialog::Store() const {
  wxConfigBase* config = wxConfigBase::Get(false);
  if (!config) return;
  for (const Field& field : kStoreOrder) config->Write(field.key, values_.*field.value);
}

void InfoDialog::OnOK(wxCommandEvent&) {
  // The transfer must come before Store, which writes values_ and not the text in the controls.
  TransferDataFromWindow();
  Store();
  EndModal(wxID_OK);
}

}  // namespace tracer
