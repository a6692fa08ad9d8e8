// ctest-labels: tracer-gui tracer
// The filter-profile dialog, the name dialog and the personal-data dialog
// on a real display, answered by the test: the message list in table
// order with its "CAPI1.1 - " and "CAPI2.0 - " prefixes; the selected
// profile's set shown and edited; a rename and then a delete remove only
// the stored name; Cancel leaves every stored profile as it was; the last
// profile cannot be deleted; OK without a valid profile stays open; and
// the personal data are stored on OK only.
#include <gtest/gtest.h>

#include <wx/checklst.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include <map>

#include "tests/tracer/gui_support.h"
#include "tracer/capitables.h"
#include "tracer/filterprofile.h"
#include "tracer/infodialog.h"
#include "tracer/profiledialog.h"

namespace tracer {
namespace {

using gui_testing::Click;
using gui_testing::ModalScript;
using Step = ModalScript::Step;

// The cast is unchecked and the result is dereferenced at once, so `dialog` must be the one that
// owns a child with this id. Handing in the name dialog, for example, would be undefined
// behaviour.
wxComboBox& Profiles(wxDialog& dialog) {
  return *static_cast<wxComboBox*>(dialog.FindWindow(FilterProfileDialog::kIdProfile));
}
wxCheckListBox& Messages(wxDialog& dialog) {
  return *static_cast<wxCheckListBox*>(dialog.FindWindow(FilterProfileDialog::kIdMessages));
}

// Does what a user's pick does in two parts: set the selection, then run the handlers. The ASSERT
// leaves only this helper, so after an unknown name the calling step goes on with the old
// selection.
void Choose(wxDialog& dialog, const wxString& name) {
  wxComboBox& combo = Profiles(dialog);
  const int item = combo.FindString(name);
  ASSERT_NE(item, wxNOT_FOUND) << name;
  // Setting the selection from code sends no event, so without the event below the message list
  // would still show the previous profile.
  combo.SetSelection(item);
  wxCommandEvent event(wxEVT_COMBOBOX, FilterProfileDialog::kIdProfile);
  event.SetEventObject(&combo);
  // The handlers run before this call returns, and a command event travels up from the combo box
  // to its dialog. Callers can therefore check the list on their next line.
  combo.ProcessWindowEvent(event);
}

// A selection change by the user's hand.
void SelectMessage(wxDialog& dialog, unsigned item, bool selected) {
  wxCheckListBox& list = Messages(dialog);
  list.SetSelection(int(item), selected);
  wxCommandEvent event(wxEVT_LISTBOX, FilterProfileDialog::kIdMessages);
  event.SetEventObject(&list);
  // The event carries the row, as a real list event does, for a handler that asks which item
  // changed.
  event.SetInt(int(item));
  list.ProcessWindowEvent(event);
}

// Reads the selection of the rows, not their check marks. The row numbers come out ascending
// whatever the order of the clicks, so a result can be compared directly with a list such as {3,
// 10}.
std::vector<unsigned> Selected(wxDialog& dialog) {
  std::vector<unsigned> items;
  for (unsigned i = 0; i < Messages(dialog).GetCount(); ++i)
    if (Messages(dialog).IsSelected(int(i))) items.push_back(i);
  return items;
}

// Makes the step that answers a name dialog. It runs later, nested inside the click on New or
// Rename of the outer step, so the name is captured by value.
Step Name(const wxString& name) {
  return [name](wxDialog& dialog) {
    static_cast<wxTextCtrl*>(dialog.FindWindow(ProfileNameDialog::kIdName))->SetValue(name);
    Click(dialog, wxID_OK);
  };
}

// Each test starts from the default profiles, five in number, and compares the stored state before
// and after a dialog. Run takes the step for the filter dialog first, then one step for each name
// dialog in the order they open.
class ProfileDialogTest : public gui_testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    WriteDefaultProfiles(Config());
  }
  // Every stored profile with its value.
  std::map<wxString, wxString> Stored() {
    // Comparing two of these maps shows an added, a removed and a changed profile alike.
    std::map<wxString, wxString> values;
    Config().SetPath("Profiles");
    wxString name;
    long cookie;
    // `cookie` holds the position of the enumeration between calls, so no entry may be added or
    // deleted inside this loop.
    for (bool more = Config().GetFirstEntry(name, cookie); more; more = Config().GetNextEntry(name, cookie))
      values[name] = Config().Read(name, wxString());
    // The path was entered relatively. Without the way back, the next call would look in
    // Profiles/Profiles, and reads of "Config/Profile" would miss their group.
    Config().SetPath("..");
    return values;
  }
  int Run(std::vector<Step> steps) {
    // The script has to exist before ShowModal, which does not return until a step has ended the
    // dialog.
    ModalScript script(std::move(steps));
    FilterProfileDialog dialog(nullptr);
    const int result = dialog.ShowModal();
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(script.Done()) << "every expected dialog opened";
    return result;
  }
};

TEST_F(ProfileDialogTest, TheListHoldsTheTableAndTheChosenProfileIsShown) {
  // An ASSERT inside the step returns from the lambda only. The flag is set after the last of
  // them, so it stays 0 when the step broke off early.
  int shown = 0;
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
              EXPECT_EQ(dialog.GetTitle(), wxString::FromUTF8("Filter-Profil einstellen/auswählen"));
              wxCheckListBox& list = Messages(dialog);
              // Fatal because the loop below uses the list's count to index the table.
              ASSERT_EQ(list.GetCount(), kMessageTableRows);
              for (unsigned i = 0; i < list.GetCount(); ++i) {
                const uint16_t code = MessageTable[i].key;
                const std::string text = MessageTable[i].text;
                // Only the first line of the table text is the name. Without a line break, find
                // gives npos and the whole text is taken.
                const std::string name = text.substr(0, text.find('\n'));
                // The upper range is tested first: 0xF002 gets no prefix, though it would
                // otherwise fall to "CAPI2.0 - ". At the borders, 0x7FFF is CAPI1.1, 0x8000 and
                // 0xEFFF are CAPI2.0, and 0xF000 has none.
                const char* prefix = code > 0xEFFF ? "" : code < 0x8000 ? "CAPI1.1 - " : "CAPI2.0 - ";
                EXPECT_EQ(list.GetString(i), wxString(prefix) + wxString(name.c_str(), wxConvISO8859_1)) << i;
              }
              wxComboBox& combo = Profiles(dialog);
              ASSERT_EQ(combo.GetCount(), 5u);
              EXPECT_EQ(combo.GetString(0), "CAPI Informationen") << "sorted";
              EXPECT_EQ(combo.GetStringSelection(), wxString::FromUTF8("Vollständige Daten"));
              // Nothing was chosen by the test yet, so the dialog itself must have loaded this set
              // on opening. The three counts depend on the default profiles and change with them.
              EXPECT_EQ(Selected(dialog).size(), 109u);
              Choose(dialog, "NCCI Nachrichten");
              // Going from 109 down to 43 shows that a switch replaces the selection; adding to it
              // would leave at least 109.
              EXPECT_EQ(Selected(dialog).size(), 43u);
              Choose(dialog, "Verbindungsaufbau");
              EXPECT_EQ(Selected(dialog).size(), 74u);
              shown = 1;
              EXPECT_TRUE(gui_testing::KeepPicture(dialog, "filter-dialog.png"));
              Click(dialog, wxID_CANCEL);
            }}),
            wxID_CANCEL);
  EXPECT_EQ(shown, 1);
}

TEST_F(ProfileDialogTest, EditsReachTheProfileOnOK) {
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
              Choose(dialog, "NCCI Nachrichten");
              // Clears the default set first, so that the saved profile can hold exactly the two
              // rows selected next.
              Click(dialog, FilterProfileDialog::kIdSelectNone);
              EXPECT_TRUE(Selected(dialog).empty());
              SelectMessage(dialog, 3, true);
              SelectMessage(dialog, 10, true);
              // Another profile and back: the edit was kept in between.
              Choose(dialog, "PLCI Nachrichten");
              Choose(dialog, "NCCI Nachrichten");
              EXPECT_EQ(Selected(dialog), (std::vector<unsigned>{3, 10}));
              Click(dialog, FilterProfileDialog::kIdInvert);
              EXPECT_EQ(Selected(dialog).size(), kMessageTableRows - 2);
              // The second inversion brings back rows 3 and 10, which is the set that OK must
              // store.
              Click(dialog, FilterProfileDialog::kIdInvert);
              Click(dialog, wxID_OK);
            }}),
            wxID_OK);
  // Built from the configuration after the dialog has gone, so it shows what was stored and not
  // the dialog's own state.
  const FilterProfile saved("NCCI Nachrichten", &Config());
  ASSERT_EQ(saved.Codes().count, 2);
  // A profile keeps message codes, not row numbers, hence the lookup in the table.
  EXPECT_EQ(saved.Codes().codes[0], MessageTable[3].key);
  EXPECT_EQ(saved.Codes().codes[1], MessageTable[10].key);
  EXPECT_EQ(Config().Read("Config/Profile", wxString()), "NCCI Nachrichten");
}

TEST_F(ProfileDialogTest, RenamingAndThenDeletingRemovesOnlyTheStoredName) {
  const auto before = Stored();
  // The answer for the one question that deleting asks.
  answers_ = {wxYES};
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
                   Choose(dialog, "PLCI Nachrichten");
                   // Returns only after the name dialog has been answered by the second step, so
                   // the new name can be checked on the next line.
                   Click(dialog, FilterProfileDialog::kIdRename);
                   EXPECT_EQ(Profiles(dialog).GetStringSelection(), "Mein Profil");
                   Click(dialog, FilterProfileDialog::kIdDelete);
                   EXPECT_EQ(Profiles(dialog).FindString("Mein Profil"), wxNOT_FOUND);
                   Click(dialog, wxID_OK);
                 },
                 Name("Mein Profil")}),
            wxID_OK);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], wxString::FromUTF8("Soll das Profil wirklich gelöscht werden ?"));
  EXPECT_EQ(captions_[0], "Velmora ISDN Tracer");
  // The new name was never stored, so the deletion has to reach the entry under the old one. Of
  // the five entries, four remain with their values unchanged.
  auto expected = before;
  expected.erase("PLCI Nachrichten");
  EXPECT_EQ(Stored(), expected) << "the others stay as they were, and no \"Mein Profil\" appears";
}

TEST_F(ProfileDialogTest, RenamingToTheSameNameChangesNothing) {
  const auto before = Stored();
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
                   Choose(dialog, "PLCI Nachrichten");
                   Click(dialog, FilterProfileDialog::kIdRename);
                   EXPECT_EQ(Profiles(dialog).GetStringSelection(), "PLCI Nachrichten");
                   Click(dialog, wxID_OK);
                 },
                 [](wxDialog& dialog) {
                   // This step answers the name dialog and leaves the text alone, so the new name
                   // equals the profile's own and must not be refused as a duplicate.
                   EXPECT_EQ(static_cast<wxTextCtrl*>(dialog.FindWindow(ProfileNameDialog::kIdName))->GetValue(),
                             "PLCI Nachrichten")
                       << "the field shows the current name";
                   Click(dialog, wxID_OK);
                 }}),
            wxID_OK);
  EXPECT_EQ(Stored(), before);
}

TEST_F(ProfileDialogTest, CancelLeavesEveryStoredProfileAsItWas) {
  const auto before = Stored();
  const wxString chosen = Config().Read("Config/Profile", wxString());
  // Even a deletion confirmed with Yes must be undone by Cancel.
  answers_ = {wxYES};
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
                   // One change of each kind is made before Cancel: a new profile, a rename, a
                   // deletion and an edited set. "Neu" answers this click and "Umbenannt" the
                   // rename.
                   Click(dialog, FilterProfileDialog::kIdNew);
                   Choose(dialog, "PLCI Nachrichten");
                   Click(dialog, FilterProfileDialog::kIdRename);
                   Choose(dialog, "CAPI Informationen");
                   Click(dialog, FilterProfileDialog::kIdDelete);
                   Choose(dialog, "NCCI Nachrichten");
                   Click(dialog, FilterProfileDialog::kIdSelectAll);
                   Click(dialog, wxID_CANCEL);
                 },
                 Name("Neu"), Name("Umbenannt")}),
            wxID_CANCEL);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Config().Read("Config/Profile", wxString()), chosen);
}

TEST_F(ProfileDialogTest, ANewProfileStartsEmptyAndIsChosenOnOK) {
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
                   Click(dialog, FilterProfileDialog::kIdNew);
                   EXPECT_EQ(Profiles(dialog).GetStringSelection(), "Leer");
                   EXPECT_TRUE(Selected(dialog).empty());
                   // A name shown already chooses that profile; none is
                   // made twice.
                   Click(dialog, FilterProfileDialog::kIdNew);
                   // Five defaults and "Leer" make six. The second name differs from "NCCI
                   // Nachrichten" in case only, so it adds nothing.
                   EXPECT_EQ(Profiles(dialog).GetCount(), 6u);
                   EXPECT_EQ(Profiles(dialog).GetStringSelection(), "NCCI Nachrichten");
                   // The duplicate name moved the selection away, and OK stores the name of the
                   // profile selected at that moment.
                   Choose(dialog, "Leer");
                   Click(dialog, wxID_OK);
                 },
                 Name("Leer"), Name("ncci nachrichten")}),
            wxID_OK);
  // A profile without any message still gets its own entry.
  EXPECT_EQ(Stored().size(), 6u);
  EXPECT_EQ(Config().Read("Config/Profile", wxString()), "Leer");
  EXPECT_EQ(FilterProfile("Leer", &Config()).Codes().count, 0);
}

TEST_F(ProfileDialogTest, TheLastProfileCannotBeDeleted) {
  // Removes the defaults written by SetUp, so that "Einzig" is the only profile left.
  Config().DeleteGroup("Profiles");
  FilterProfile only("Einzig", &Config());
  only.SetCodes({0xF002});
  only.Save();
  // Written in lower case on purpose, to make the lookup ignore case.
  Config().Write("Config/Profile", wxString("einzig"));
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
              EXPECT_EQ(Profiles(dialog).GetStringSelection(), "Einzig") << "the name is found in any case";
              Click(dialog, FilterProfileDialog::kIdDelete);
              Click(dialog, wxID_OK);
            }}),
            wxID_OK);
  // The refusal is the only box; no question whether to delete comes before it, and no answer is
  // prepared for one.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Mindestens ein Profil muss erhalten bleiben.");
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(ProfileDialogTest, OKWithoutAValidProfileStaysOpen) {
  // A name that matches no stored profile leaves the combo box without a selection, the state all
  // three buttons are tried in.
  Config().Write("Config/Profile", wxString("Gibt es nicht"));
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
              EXPECT_EQ(Profiles(dialog).GetSelection(), wxNOT_FOUND);
              Click(dialog, FilterProfileDialog::kIdDelete);
              Click(dialog, FilterProfileDialog::kIdRename);
              Click(dialog, wxID_OK);
              // OK was refused, so the modal loop still runs and Cancel is needed to let Run
              // return.
              EXPECT_TRUE(dialog.IsModal()) << "still open";
              Click(dialog, wxID_CANCEL);
            }}),
            wxID_CANCEL);
  // Comparing the whole vector also checks the order: one message each for Delete, Rename and OK.
  EXPECT_EQ(messages_, (std::vector<wxString>{
                           wxString::FromUTF8("Es muss ein Profil markiert sein, dass gelöscht werden soll."),
                           wxString::FromUTF8("Es muss ein Filter-Profil angewählt sein, bevor Sie fortfahren können."),
                           wxString::FromUTF8("Es muss ein gültiges Filter-Profil erstellt und angewählt sein, bevor "
                                              "Sie fortfahren können.")}));
}

TEST_F(ProfileDialogTest, NoChosenProfileMeansTheFirst) {
  // Unlike an unknown name, this value selects item 0. OK then replaces it with the real name of
  // that first profile in sorted order.
  Config().Write("Config/Profile", wxString("NOXXX"));
  EXPECT_EQ(Run({[&](wxDialog& dialog) {
              EXPECT_EQ(Profiles(dialog).GetSelection(), 0);
              Click(dialog, wxID_OK);
            }}),
            wxID_OK);
  EXPECT_EQ(Config().Read("Config/Profile", wxString()), "CAPI Informationen");
}

class InfoDialogTest : public gui_testing::WindowTest {
 protected:
  // The fields have consecutive ids, so `n` runs from 0 to 7 in the order of the `keys` array in
  // the test below.
  static wxTextCtrl& Field(wxDialog& dialog, int n) {
    return *static_cast<wxTextCtrl*>(dialog.FindWindow(InfoDialog::kFirstFieldId + n));
  }
  int Run(Step step, PersonalData* values = nullptr) {
    ModalScript script({std::move(step)});
    InfoDialog dialog(nullptr);
    const int result = dialog.ShowModal();
    // The dialog object outlives ShowModal, so its values can still be read once it has closed.
    if (values) *values = dialog.Values();
    EXPECT_TRUE(script.Done());
    return result;
  }
};

TEST_F(InfoDialogTest, OKStoresEveryFieldAndCancelDiscardsTheEdits) {
  const char* keys[] = {"Name", "Street", "City", "Phone", "Fax", "EMail", "Application", "ErrorDescription"};
  // Empty at first; OK stores eight empty values.
  EXPECT_EQ(Run([&](wxDialog& dialog) {
              EXPECT_EQ(dialog.GetTitle(), "Informationseingabe");
              for (int n = 0; n < 8; ++n) {
                EXPECT_EQ(Field(dialog, n).GetValue(), "") << keys[n];
                EXPECT_EQ(Field(dialog, n).GetName(), "text");
              }
              EXPECT_TRUE(Field(dialog, 6).IsMultiLine());
              EXPECT_TRUE(Field(dialog, 7).IsMultiLine());
              Click(dialog, wxID_OK);
            }),
            wxID_OK);
  // HasEntry tells a stored empty value from a missing one, which Read with an empty default could
  // not.
  for (const char* key : keys) EXPECT_TRUE(Config().HasEntry(wxString("InfoDialog/") + key)) << key;

  PersonalData values;
  EXPECT_EQ(Run(
                [&](wxDialog& dialog) {
                  // Each field gets a text made from its own key, such as "Street value" for field
                  // 1, so that two swapped fields would be noticed.
                  for (int n = 0; n < 8; ++n) Field(dialog, n).SetValue(wxString::Format("%s value", keys[n]));
                  // Replaces the text of the last field with two lines, to show that the line
                  // break survives storing and reading.
                  Field(dialog, 7).SetValue("step one\nstep two");
                  EXPECT_TRUE(gui_testing::KeepPicture(dialog, "info-dialog.png"));
                  Click(dialog, wxID_OK);
                },
                &values),
            wxID_OK);
  EXPECT_EQ(values.street, "Street value");
  EXPECT_EQ(values.errorDescription, "step one\nstep two");
  EXPECT_EQ(Config().Read("InfoDialog/EMail", wxString()), "EMail value");
  EXPECT_EQ(Config().Read("InfoDialog/ErrorDescription", wxString()), "step one\nstep two");

  EXPECT_EQ(Run([&](wxDialog& dialog) {
              EXPECT_EQ(Field(dialog, 0).GetValue(), "Name value") << "the values of the last OK";
              Field(dialog, 0).SetValue("changed");
              Click(dialog, wxID_CANCEL);
            }),
            wxID_CANCEL);
  // Still the value of the second run, so the "changed" typed before Cancel was not stored.
  EXPECT_EQ(Config().Read("InfoDialog/Name", wxString()), "Name value");
}

}  // namespace
}  // namespace tracer
