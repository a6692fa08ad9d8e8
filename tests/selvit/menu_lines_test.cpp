// ctest-labels: selvit-menu selvit
// Selvit's menus on the configuration model, driven by keys on an 80 x 25
// test screen: the main menu's entries, adding an adapter through its
// family, the line and settings menus with the defaults each choice brings
// (Q.SIG and its PBX table, network mode, line types), the MSN list and its
// limit, the channel ranges, the fixed TEI, the line services and which
// calls they accept, the adapter list suffixes, the virtual COM ports, and
// "Laden" of a file that cannot be read (model and modified flag untouched).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/adapter/models.h"
#include "selvit/line_menu.h"
#include "selvit/main_menu.h"
#include "tests/selvit/menu_screen.h"
#include "tests/support/host_process.h"

namespace selvit {
namespace {

using morvane::ComputeModelCode;
using Rows = std::vector<std::string>;

// The entry rows of a screen as ScreenIo keeps it.
Rows EntriesOf(const std::string& screen) {
  std::istringstream in(screen);
  Rows rows;
  std::string line;
  for (int r = 0; std::getline(in, line); ++r) {
    // Entries occupy rows 6 to 21, which leaves out the header and the message row 23. Blank rows
    // are skipped, so an index into the result is the entry's position in the menu, not its screen
    // row.
    if (r >= 6 && r < 22 && !line.empty()) rows.push_back(line);
  }
  return rows;
}

const morvane::AdapterModel& Model(const char* name) { return *morvane::FindAdapterModel(ComputeModelCode(name)); }

// Runs the real menus against a scripted screen. The model outlives Fresh, so a test can open
// several menus in turn on one configuration, while queued keys and recorded screens start again
// from nothing.
class MenuLines : public ::testing::Test {
 protected:
  MenuLines() { Fresh(); }

  // A new screen and console: a console that has quit stays quit.
  void Fresh() {
    // The menus are built on the console and the console on the screen, so they are dropped in
    // that order before the screen is replaced.
    main_.reset();
    lines_.reset();
    console_.reset();
    io_ = selvit_test::ScreenIo();
    console_ = std::make_unique<Console>(
        io_, model_, [] { return std::string("Morvane"); },
        [this](ConfigModel& model) {
          // Activation only counts its calls and clears the modified flag, so a test that needs
          // the flag set must not activate.
          ++activations_;
          model.modified = false;
          return std::string();
        });
    lines_ = std::make_unique<LineMenus>(*console_, [this](LineConfig& line) { tested_.push_back(&line); });
    // These codes are what "Adapter hinzufügen" can offer. The two Loopback models share one
    // family entry there, so picking either takes one more key than picking a model listed by
    // itself.
    main_ = std::make_unique<MainMenu>(
        *console_, *lines_,
        std::vector<uint16_t>{ComputeModelCode("Velmora SIP Adapter"), ComputeModelCode("Loopback BRI"),
                              ComputeModelCode("Loopback PRI"), ComputeModelCode("Calder PCI"),
                              ComputeModelCode("Dummy Adapter")});
  }

  // Puts an adapter into the model without going through a menu, which leaves the modified flag as
  // it was. The reference stays valid while more adapters are added, because the vector moves the
  // owning pointers and not the adapters; deleting the adapter ends it.
  AdapterConfig& Add(const char* name) {
    model_.adapters.push_back(std::make_unique<AdapterConfig>(Model(name), model_));
    return *model_.adapters.back();
  }
  // The entries on screen when the n-th key was read (0 the first).
  Rows EntriesAt(size_t read) const { return EntriesOf(io_.ScreensRead().at(read)); }
  // Shows the screen at the last read, after the effect of all earlier keys. It needs at least one
  // read, and differs from io_.Screen(), which is the current screen.
  Rows LastEntries() const { return EntriesOf(io_.ScreensRead().back()); }

  // Members are destroyed in reverse order, so the screen and model declared here outlast the
  // console and menus that use them.
  selvit_test::ScreenIo io_;
  ConfigModel model_;
  int activations_ = 0;
  std::vector<LineConfig*> tested_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<LineMenus> lines_;
  std::unique_ptr<MainMenu> main_;
};

// No keys are queued, so Run also has to return by itself when input ends. With no adapters or
// ports in the model, the entries for editing and deleting them are absent.
TEST_F(MenuLines, AnEmptyConfigurationOffersSevenEntries) {
  main_->Run();
  ASSERT_FALSE(io_.ScreensRead().empty());
  EXPECT_EQ(EntriesAt(0), (Rows{"    A - CAPI Dienst hinzufügen", "    B - RAS Dienst hinzufügen",
                                "    C - Virtuellen COM Port hinzufügen", "    D - Adapter hinzufügen",
                                "    E - Aktivieren", "    F - Speichern", "    G - Laden"}));
  EXPECT_EQ(io_.PromptsRead().at(0), "A-G=Auswahl, ESCAPE=Zurück, X=Programm beenden:");
  EXPECT_EQ(activations_, 0);
}

TEST_F(MenuLines, AQsigLineOnALoopbackBriAddedThroughItsFamily) {
  // D add adapter, B the family "Loopback", A "Loopback BRI", B line 1,
  // A settings, A protocol, G "PBX, Q.SIG", ESC, B Q.SIG parameters,
  // A PBX type, M "Siemens HiPath 4000", B Q.SIG standard.
  io_.Keys("dbabaag");
  io_.Escape();
  io_.Keys("bamb");
  io_.Escape();
  main_->Run();
  // Reads are counted from 0 and run in step with the keys: the seven letters are reads 0 to 6 and
  // the first ESC is read 7. EntriesAt(8) is therefore the line menu after the protocol change,
  // and EntriesAt(10) the list of PBX types.
  const auto& screens = io_.ScreensRead();
  ASSERT_GE(screens.size(), 12u);
  EXPECT_EQ(EntriesAt(1), (Rows{"    A - Velmora SIP Adapter", "    B - Loopback", "    C - Halvern AG"}));
  EXPECT_EQ(EntriesAt(2), (Rows{"    A - Loopback BRI", "    B - Loopback PRI"}));
  EXPECT_EQ(EntriesAt(3),
            (Rows{"    A - Clock Synchronisation [Slave]", "    B - Anschluss 1", "    C - Anschluss 2"}));
  EXPECT_EQ(EntriesAt(4),
            (Rows{"    A - Einstellungen", "    B - DSS1 Parameter", "    C - Erweiterte Einstellungen"}));
  EXPECT_EQ(EntriesAt(5), (Rows{"    A - D-Kanal-Protokoll [Europa/andere Länder, Euro-ISDN (ETSI-DSS1)]",
                                "    B - Leitungstyp [Mehrgeräteanschluss (Standard)]",
                                "    C - Rufnummerntyp [Anwendung prüft Rufnummern]", "    D - Verbindungstest"}));
  EXPECT_EQ(EntriesAt(6).size(), 13u);
  EXPECT_EQ(EntriesAt(8),
            (Rows{"    A - Einstellungen", "    B - Q.SIG Parameter", "    C - Erweiterte Einstellungen"}));
  EXPECT_EQ(EntriesAt(10).size(), 14u);
  EXPECT_EQ(EntriesAt(10)[12], "    M - Siemens HiPath 4000");
  EXPECT_EQ(EntriesAt(11)[0], "    A - TK-Anlagentyp [Siemens HiPath 4000]");
  EXPECT_EQ(EntriesAt(11)[1], "    B - Q.SIG Standard [ECMAV2]");
  EXPECT_EQ(EntriesAt(12), (Rows{"    A - ECMAV1", "    B - ECMAV2 [*]"}));

  ASSERT_EQ(model_.adapters.size(), 1u);
  const LineConfig& line = *model_.adapters[0]->lines[0];
  // The stored number is not the menu position: Q.SIG is the seventh entry, G, but is stored as 9.
  EXPECT_EQ(line.DChanProt, 9u);
  EXPECT_EQ(line.PABXType, 12u);
  // The menu of standards was opened and left with ESC, so this value and the two after it come
  // from the choice of PBX type alone.
  EXPECT_EQ(line.QSIGStandard, 4u);
  EXPECT_EQ(line.CRLength, 2u);
  EXPECT_EQ(line.BChanIE, 2u);
  EXPECT_EQ(line.LineType, 1u);
  EXPECT_EQ(line.TEIValue, 1u);
  EXPECT_EQ(line.AutoReject, 5u);
  EXPECT_EQ(line.RejectPDUs, 1u);
  EXPECT_TRUE(model_.modified);
}

TEST_F(MenuLines, PbxTypesBringTheirDefaultsAndAllowedStandards) {
  LineConfig& line = *Add("Loopback PRI").lines[0];
  // One line goes through the whole table, so each row must overwrite what the row before it left
  // behind.
  for (const PbxRow& row : kPbxTable) {
    ApplyPbxDefaults(line, row.value);
    EXPECT_EQ(line.QSIGStandard, row.qsigStandard) << row.label;
    EXPECT_EQ(line.CRLength, row.crLength) << row.label;
    EXPECT_EQ(line.BChanIE, row.bChanIe) << row.label;
    EXPECT_EQ(AllowedQsigStandards(line), row.allowedStandards) << row.label;
  }
  line.PABXType = 14;
  EXPECT_EQ(AllowedQsigStandards(line), 0u);
}

// The keys are reads 0 to 3, which makes EntriesAt(2) the protocol menu and EntriesAt(4) the
// number type menu. In network mode the settings lose "Verbindungstest" and the line menu its
// parameter entry, so the letters after a hidden entry move up.
TEST_F(MenuLines, NetworkModeHidesTheTerminalEntries) {
  LineConfig& line = *Add("Loopback PRI").lines[0];
  line.NTMode = 1;
  io_.Keys("aa");  // settings, protocol menu
  io_.Escape();
  io_.Keys("c");  // number type menu
  lines_->LineMenu(line);
  EXPECT_EQ(EntriesAt(0), (Rows{"    A - Einstellungen", "    B - Erweiterte Einstellungen"}));
  EXPECT_EQ(EntriesAt(1),
            (Rows{"    A - D-Kanal-Protokoll [Europa/andere Länder, Euro-ISDN (ETSI-DSS1)]",
                  "    B - Leitungstyp [Anlagenanschluss]", "    C - Rufnummerntyp [Anwendung prüft Rufnummern]"}));
  EXPECT_EQ(EntriesAt(2),
            (Rows{"    A - Europa/andere Länder, Euro-ISDN (ETSI-DSS1) [*]", "    B - Deutschland, National (1TR6)",
                  "    C - PBX, Q.SIG", "    D - USA/Kanada, AT&T 5ESS (Custom ISDN)",
                  "    E - USA/Kanada, Siemens EWSD (National ISDN)"}));
  EXPECT_EQ(EntriesAt(4), (Rows{"    A - Anwendung prüft Rufnummern [*]"}));
  // Opening menus and leaving them without a choice must not mark the configuration as changed.
  EXPECT_FALSE(model_.modified);

  // A National ISDN line in network mode has no parameter entry either.
  line.DChanProt = 13;
  Fresh();
  lines_->LineMenu(line);
  EXPECT_EQ(EntriesAt(0), (Rows{"    A - Einstellungen", "    B - Erweiterte Einstellungen"}));
}

TEST_F(MenuLines, TheLineMenuFollowsTheProtocol) {
  struct Case {
    uint32_t protocol;
    const char* parameters;  // the entry behind "Einstellungen", or none
  };
  for (const Case& c : std::vector<Case>{{0, "DSS1 Parameter"},
                                         {2, "DSS1 Parameter"},
                                         {17, "DSS1 Parameter"},
                                         {9, "Q.SIG Parameter"},
                                         {13, "National ISDN Parameter"},
                                         {14, "National ISDN Parameter"},
                                         {16, "National ISDN Parameter"},
                                         {1, nullptr},
                                         {4, nullptr},
                                         {7, nullptr},
                                         {18, nullptr}}) {
    LineConfig& line = *Add("Loopback BRI").lines[0];
    line.DChanProt = c.protocol;
    TextMenu menu;
    console_->DrawHeader();
    lines_->BuildLineMenu(menu, line);
    // Nothing is read in this loop, so no screen is recorded and the rows have to come from the
    // current one.
    const Rows rows = EntriesOf(io_.Screen());
    // Without a parameter menu for the protocol, "Erweiterte Einstellungen" moves up from C to B.
    EXPECT_EQ(rows[1], c.parameters ? std::string("    B - ") + c.parameters : "    B - Erweiterte Einstellungen")
        << c.protocol;
  }
  // Protocol 14 has a parameter entry above, yet its value has no label among the protocol
  // choices, and the lookup answers with an empty text.
  EXPECT_EQ(ChoiceLabel(14, choices::kProtocol), "");
}

TEST_F(MenuLines, ProtocolChoicesBringTheirDefaults) {
  LineConfig& bri = *Add("Loopback BRI").lines[0];
  ApplyProtocolDefaults(bri, 13);
  EXPECT_EQ(bri.LineType, 0u);
  EXPECT_EQ(bri.TEIValue, 0u);
  EXPECT_EQ(bri.ChanInfo, 1u);
  EXPECT_EQ(bri.SPIDMode, 1u);
  EXPECT_EQ(bri.NT2Mode, 1u);
  // This line passes through several choices without being reset, so each check also shows that
  // old values are replaced: ChanInfo is 0 after protocol 15 and 1 after protocol 6.
  LineConfig& pri = *Add("Loopback PRI").lines[0];
  ApplyProtocolDefaults(pri, 15);
  EXPECT_EQ(pri.LineType, 1u);
  EXPECT_EQ(pri.TEIValue, 1u);
  EXPECT_EQ(pri.ChanInfo, 0u);
  EXPECT_EQ(pri.SPIDMode, 0u);
  pri.LineType = 0;
  ApplyProtocolDefaults(pri, 6);
  EXPECT_EQ(pri.ChanInfo, 1u);
  // Set to a value other than 0 first, so that the 0 below proves a reset and not an untouched
  // field.
  pri.Presentation = 3;
  ApplyProtocolDefaults(pri, 4);
  EXPECT_EQ(pri.Presentation, 0u);
  ApplyLineTypeDefaults(pri, 0);
  EXPECT_EQ(pri.AutoReject, 0u);
  EXPECT_EQ(pri.NT2Mode, 0u);
  ApplyLineTypeDefaults(pri, 1);
  EXPECT_EQ(pri.AutoReject, 5u);
  EXPECT_EQ(pri.TEIValue, 1u);
}

TEST_F(MenuLines, TheMsnListStopsAtTen) {
  LineConfig& line = *Add("Loopback BRI").lines[0];
  line.NumberType = 1;
  for (int i = 0; i < 9; ++i) line.MSNMapping.push_back(std::to_string(100 + i));
  io_.Keys("j");  // "Neue MSN"
  // The letter is not accepted into the number, so "12a3" is stored as "123".
  io_.Type("12a3");
  io_.Type("\r");
  io_.Keys("b");  // the second MSN, emptied
  // Three deletes empty "101", and confirming an empty number removes it from the list.
  io_.Type("\x7f\x7f\x7f");
  io_.Type("\r");
  lines_->MsnListMenu(line);
  EXPECT_EQ(EntriesAt(0).size(), 10u);
  EXPECT_EQ(EntriesAt(0).back(), "    J - Neue MSN");
  // The key j and the five typed bytes are reads 0 to 5, so read 6 sees the list with ten numbers.
  // "Neue MSN" is gone then and returns once a number has been removed.
  EXPECT_EQ(EntriesAt(6).size(), 10u);
  EXPECT_EQ(EntriesAt(6).back(), "    J - 123");
  // Nine numbers, one added and one removed, make nine again; "102" has moved up into the place of
  // "101".
  EXPECT_EQ(line.MSNMapping.size(), 9u);
  EXPECT_EQ(line.MSNMapping[1], "102");
  EXPECT_EQ(LastEntries().back(), "    J - Neue MSN");
  EXPECT_TRUE(model_.modified);
}

TEST_F(MenuLines, ChannelRangesOfAPrimaryRateLineUnderProtocol13) {
  LineConfig& line = *Add("Loopback PRI").lines[0];
  line.DChanProt = 13;
  line.ScaledPRI = 1;
  line.LowB = 5;
  line.CountB = 10;
  EXPECT_EQ(line.ChannelRange(), 23u);
  // The deletes clear the value shown before the new one is typed. The literal is split because
  // "\x7f20" would be read as a single hex escape.
  io_.Type(
      "\x7f\x7f"
      "20");
  io_.Type("\r");
  io_.Type(
      "\x7f\x7f"
      "19");
  io_.Type("\r");
  lines_->EditCountB(line);
  // The block must end within the 23 channels: starting at 5 it can hold 23 - 5 + 1 = 19. The
  // refusal of 20 stays on row 23 even after 19 has been accepted.
  EXPECT_EQ(io_.Row(23), "Ungültige Eingabe, nur Werte zwischen 1 und 19 erlaubt!");
  EXPECT_EQ(line.CountB, 19u);
  // With 10 channels the highest start is 23 - 10 + 1 = 14, so 15 is refused below and ESC then
  // leaves the old start of 5 in place.
  line.CountB = 10;
  io_.Type(
      "\x7f"
      "15");
  io_.Type("\r");
  io_.Escape();
  lines_->EditLowB(line);
  EXPECT_EQ(io_.Row(23), "Ungültige Eingabe, nur Werte zwischen 1 und 14 erlaubt!");
  EXPECT_EQ(line.LowB, 5u);
}

TEST_F(MenuLines, AFixedTeiStartsAtZeroAndShowsBehindTei) {
  LineConfig& line = *Add("Loopback BRI").lines[0];
  io_.Keys("bb");  // TEI, "Fest"
  io_.Type("\r");  // takes the initial 0
  lines_->AdvancedSettingsMenu(line);
  EXPECT_EQ(EntriesAt(0)[1], "    B - TEI [Automatisch]");
  EXPECT_EQ(io_.PromptsRead().at(2), "Feste TEI: 0");
  // The stored number is one above the TEI shown: the fixed TEI 0 is kept as 1 and displayed as
  // [0].
  EXPECT_EQ(line.TEIValue, 1u);
  EXPECT_EQ(LastEntries()[1], "    B - TEI [0]");
}

TEST_F(MenuLines, AdvancedSettingsFollowTheFeatures) {
  LineConfig& pri = *Add("Loopback PRI").lines[0];
  pri.ScaledPRI = 1;
  lines_->AdvancedSettingsMenu(pri);
  EXPECT_EQ(EntriesAt(0).size(), 14u);  // all but "Tonsignale" (NTMode 0)
  EXPECT_EQ(EntriesAt(0)[9], "    J - Anzahl verfügbarer B-Kanäle [30]");
  LineConfig& bri = *Add("Calder PCI").lines[0];
  Fresh();
  lines_->AdvancedSettingsMenu(bri);
  // Seven entries remain here against fourteen on the primary-rate line. Letters are given out
  // without gaps, so the same letter can mean another setting on another adapter.
  EXPECT_EQ(LastEntries(),
            (Rows{"    A - Durchwahlfähigkeit (NT2) [Nein]", "    B - TEI [Automatisch]",
                  "    C - D-Kanal Schicht 2 [Ständig aktiv nach 1. Ruf]",
                  "    D - Cause-Value für gefilterte Rufe [Kein Fehler (Ruf wird ignoriert)]",
                  "    E - Verwendete Audiocodierung [Protokollstandard]",
                  "    F - Transparenten Zugriff auf den D-Kanal zulassen [Ja]", "    G - Gerätemodus [Standard]"}));
}

TEST_F(MenuLines, GlobalServicesAndTheLinesServices) {
  Add("Loopback BRI");
  io_.Keys("a");    // add the global CAPI service
  io_.Keys("dba");  // a new Loopback BRI: its lines get a CAPI service
  io_.Escape();
  main_->Run();
  ASSERT_EQ(model_.adapters.size(), 2u);
  // Adding the global service leaves the lines of existing adapters alone; only the adapter added
  // afterwards gets a service on its line.
  EXPECT_FALSE(model_.adapters[0]->lines[0]->capi);
  ASSERT_TRUE(model_.adapters[1]->lines[0]->capi);
  EXPECT_EQ(model_.adapters[1]->lines[0]->capi->Channels, 2u);
  EXPECT_TRUE(model_.capiService);

  Fresh();
  // Adding the service took no key beyond its menu entry, but removing it takes a j as well.
  io_.Keys("j");  // remove it again: from every line too
  main_->ToggleCapiService();
  EXPECT_FALSE(model_.capiService);
  EXPECT_FALSE(model_.adapters[1]->lines[0]->capi);
}

TEST_F(MenuLines, ServicesAcceptCalls) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  LineConfig& line = *Add("Loopback BRI").lines[0];
  line.NumberType = 2;
  line.DDILow = "100";
  line.DDIHigh = "199";
  io_.Keys("e");     // "CAPI Dienst hinzufügen" (behind "Erweiterte Einstellungen")
  io_.Keys("ebcb");  // CAPI settings, "Rufannahme", "Bestimmte Rufe", "Höchste Durchwahl"
  // The field starts with the line's own upper number, "199"; one delete and a 5 turn it into
  // "195".
  io_.Type(
      "\x7f"
      "5");
  io_.Type("\r");
  lines_->LineMenu(line);
  ASSERT_TRUE(line.capi);
  EXPECT_EQ(line.capi->AcceptCalls, 2u);
  // The lower number was never edited: it was taken over from the line when "Bestimmte Rufe" was
  // chosen. The edit above changes the service's copy, and the line keeps "199".
  EXPECT_EQ(line.capi->AcceptLow, "100");
  EXPECT_EQ(line.capi->AcceptHigh, "195");
  EXPECT_EQ(line.capi->AcceptMSNs, 0xFFFFu);
  EXPECT_EQ(line.DDIHigh, "199");

  // Entering again keeps the service's own range.
  Fresh();
  io_.Keys("bc");
  lines_->ServiceMenu(*line.capi, &line.capi->Channels);
  EXPECT_EQ(LastEntries(), (Rows{"    A - Niedrigste Durchwahl [100]", "    B - Höchste Durchwahl [195]"}));

  // Without MSNs an MSN line offers two answers only.
  line.NumberType = 1;
  // The same service now sits on a line that uses MSNs but has none, so "Bestimmte Rufe" has
  // nothing to select from and is left out.
  Fresh();
  io_.Keys("b");
  lines_->ServiceMenu(*line.capi, &line.capi->Channels);
  EXPECT_EQ(LastEntries(), (Rows{"    A - Alle Rufe", "    B - Keine Rufe"}));

  // A basic-rate line's service takes 1 or 2 channels.
  Fresh();
  // The field holds 2; 3 is refused and stays in the field, so it is deleted before the 1 is
  // typed.
  io_.Type(
      "\x7f"
      "3");
  io_.Type("\r");
  io_.Type(
      "\x7f"
      "1");
  io_.Type("\r");
  lines_->EditChannels(*line.capi, &line.capi->Channels);
  EXPECT_EQ(io_.Row(23), "Ungültige Eingabe, nur Werte zwischen 1 und 2 erlaubt!");
  EXPECT_EQ(line.capi->Channels, 1u);
}

TEST_F(MenuLines, SelectedMsnsKeepTheirBits) {
  LineConfig& line = *Add("Loopback BRI").lines[0];
  line.NumberType = 1;
  line.MSNMapping = {"11", "22", "33", "44"};
  line.capi = std::make_unique<LineCapiService>(&line);
  io_.Keys("c");  // toggle "33"
  lines_->SelectedCallsMenu(*line.capi);
  // Each MSN owns the bit of its list position, counted from 0. "33" is at position 2, so toggling
  // it clears 0x0004 and 0xFFFF becomes 0xFFFB.
  EXPECT_EQ(line.capi->AcceptMSNs, 0xFFFBu);
  EXPECT_EQ(LastEntries(), (Rows{"    A - 11 [X]", "    B - 22 [X]", "    C - 33 [ ]", "    D - 44 [X]"}));
  // Bits belong to positions and not to numbers: "44" moves from position 3 to 2 and takes over
  // the cleared bit there, so it is shown as not selected.
  line.MSNMapping.erase(line.MSNMapping.begin() + 2);
  Fresh();
  lines_->SelectedCallsMenu(*line.capi);
  EXPECT_EQ(LastEntries(), (Rows{"    A - 11 [X]", "    B - 22 [X]", "    C - 44 [ ]"}));
}

TEST_F(MenuLines, AdapterListsAndDeleting) {
  AdapterConfig& unused = Add("Loopback BRI");
  AdapterConfig& absent = Add("Calder PCI");
  // A location without an adapter ID gives the suffix "Nicht vorhanden", an ID gives none, and an
  // adapter with neither set is listed as "unbenutzt".
  absent.Location0 = 7;
  AdapterConfig& bound = Add("Loopback PRI");
  bound.AdapterID = 1;
  (void)unused;
  io_.Keys("a");  // delete the first
  // The first adapter is destroyed here, so the reference `unused` must not be used from this
  // point on.
  main_->DeleteAdapterMenu();
  EXPECT_EQ(EntriesAt(0),
            (Rows{"    A - Loopback BRI [unbenutzt]", "    B - Calder PCI [Nicht vorhanden]", "    C - Loopback PRI"}));
  EXPECT_EQ(LastEntries(), (Rows{"    A - Calder PCI [Nicht vorhanden]", "    B - Loopback PRI"}));
  ASSERT_EQ(model_.adapters.size(), 2u);
  EXPECT_TRUE(model_.modified);

  // A one-line adapter without adapter settings opens its line menu.
  Fresh();
  io_.Keys("a");
  main_->EditAdaptersMenu();
  // The Calder PCI adapter is first in the list now, and one key leads straight to its line menu
  // with no list of lines in between.
  EXPECT_EQ(EntriesAt(1)[0], "    A - Einstellungen");
}

TEST_F(MenuLines, VirtualComPortsAreAddedEditedAndDeleted) {
  io_.Keys("c");   // add
  io_.Keys("da");  // edit, the port
  io_.Keys("a");   // its name
  // Four deletes remove the end of the suggested name and keep "CAPI " in front, which gives "CAPI
  // Fax".
  io_.Type(
      "\x7f\x7f\x7f\x7f"
      "Fax");
  io_.Type("\r");
  io_.Keys("b");  // its port
  io_.Type(
      "\x7f"
      "300");
  io_.Type("\r");
  // Port 300 is not accepted and stays in the field, so its three digits are deleted before the 4
  // is typed.
  io_.Type(
      "\x7f\x7f\x7f"
      "4");
  io_.Type("\r");
  main_->Run();
  ASSERT_EQ(model_.ports.size(), 1u);
  EXPECT_EQ(model_.ports[0]->Name, "CAPI Fax");
  EXPECT_EQ(model_.ports[0]->Port, 4u);
  // Read 1 comes right after the port was added. The entries for editing and deleting ports now
  // stand at D and E, and those that followed "Virtuellen COM Port hinzufügen" have moved down.
  EXPECT_EQ(EntriesAt(1)[3], "    D - Virtuelle COM Ports bearbeiten");
  EXPECT_EQ(EntriesAt(1)[4], "    E - Virtuellen COM Port löschen");

  Fresh();
  io_.Keys("ea");  // delete it
  main_->Run();
  EXPECT_TRUE(model_.ports.empty());
}

TEST_F(MenuLines, LoadingAnUnreadableFileChangesNothing) {
  Add("Loopback BRI");
  // Cleared so that a failed load that sets the flag would be noticed.
  model_.modified = false;
  const std::string dir = morvane::testing_support::ScratchDir();
  io_.Type("/nonexistent-selvit/x");
  io_.Type("\r");
  // A failed load shows its message and waits for a key, which the space supplies. The successful
  // load at the end needs none.
  io_.Keys(" ");
  main_->LoadConfigurationMenu();
  EXPECT_EQ(io_.PromptsRead().back(), "Die Datei '/nonexistent-selvit/x' kann nicht geöffnet werden.");
  EXPECT_EQ(model_.adapters.size(), 1u);
  EXPECT_FALSE(model_.modified);

  // A broken file is refused the same way; a whole one replaces the model.
  std::ofstream(dir + "/broken", std::ios::binary) << std::string("\x0a\x00\x40\x00", 4);
  // The broken file holds four bytes, two of them zero, and is written with an explicit length
  // because a plain literal would end at the first zero.
  io_.Type(dir + "/broken");
  io_.Type("\r");
  io_.Keys(" ");
  main_->LoadConfigurationMenu();
  EXPECT_EQ(model_.adapters.size(), 1u);
  EXPECT_FALSE(model_.modified);

  ConfigModel other;
  other.adapters.push_back(std::make_unique<AdapterConfig>(Model("Loopback PRI"), other));
  other.adapters.push_back(std::make_unique<AdapterConfig>(Model("Loopback PRI"), other));
  ASSERT_EQ(SaveConfigFile(dir + "/good", other), FileStatus::kOk);
  io_.Type(dir + "/good");
  io_.Type("\r");
  main_->LoadConfigurationMenu();
  // Two adapters and not three: loading replaces the model's contents and does not add to them. A
  // successful load also sets the modified flag.
  EXPECT_EQ(model_.adapters.size(), 2u);
  EXPECT_TRUE(model_.modified);
}

}  // namespace
}  // namespace selvit
