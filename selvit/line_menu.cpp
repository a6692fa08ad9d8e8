/*
 * Edits one LineConfig in place through nested console menus. The entries depend on the line's
 * current settings and feature bits, and their handlers write straight into the line. Picking a
 * protocol, line type or PBX type also overwrites the settings that depend on it, while the plain
 * choices go through ChoiceEntry or SetValue on a single setting. The handlers refer to the line
 * and to the choice tables instead of copying them, so both must outlive the open menu.
 */
#include "selvit/line_menu.h"

#include <algorithm>

namespace selvit {

namespace choices {
// Each row holds the stored value, a mask and the label. Here a non-zero mask keeps the protocol
// on offer when NTMode is not 0, which leaves 2, 4, 9, 13 and 15 in ProtocolMenu.
const ChoiceTable kProtocol = {
    {0, 0, "Australien, OnRamp (ETSI-DSS1)"},
    {2, 1, "Europa/andere Länder, Euro-ISDN (ETSI-DSS1)"},
    {4, 1, "Deutschland, National (1TR6)"},
    {5, 0, "Hongkong, Euro-ISDN (ETSI-DSS1)"},
    {6, 0, "Italien/Österreich, Euro-ISDN (ETSI-DSS1)"},
    {8, 0, "Japan, Euro-ISDN (ETSI-DSS1)"},
    {9, 1, "PBX, Q.SIG"},
    {10, 0, "Taiwan, Euro-ISDN (ETSI-DSS1)"},
    {11, 0, "China, Euro-ISDN (ETSI-DSS1)"},
    {12, 0, "Schweden, Euro-ISDN (ETSI-DSS1)"},
    {13, 1, "USA/Kanada, AT&T 5ESS (Custom ISDN)"},
    {15, 1, "USA/Kanada, Siemens EWSD (National ISDN)"},
    {17, 0, "Frankreich, Euro-ISDN (VN4)"},
};
// These masks are feature bits: LineTypeMenu offers type 0 only with bit 0x2 and type 1 only with
// bit 0x4.
const ChoiceTable kLineType = {{0, 2, "Mehrgeräteanschluss (Standard)"}, {1, 4, "Anlagenanschluss"}};
// The same feature bits as for the line type: MSNs need 0x2, a direct-dial-in range needs 0x4.
// Mask 0 means that the row needs no feature, so value 0 can be picked on every line.
const ChoiceTable kNumberType = {
    {0, 0, "Anwendung prüft Rufnummern"}, {1, 2, "MSN (Multiple Subscriber Number)"}, {2, 4, "Durchwahlbereich"}};
const ChoiceTable kYesNo = {{0, 0, "Nein"}, {1, 0, "Ja"}};
const ChoiceTable kOnOff = {{0, 0, "Aus"}, {1, 0, "Ein"}};
const ChoiceTable kLayer2 = {{0, 0, "Aktiv bei Ruf"}, {1, 0, "Ständig aktiv nach 1. Ruf"}, {2, 0, "Ständig aktiv"}};
const ChoiceTable kCause = {{0, 0, "Kein Fehler (Ruf wird ignoriert)"},
                            {1, 0, "Unassigned number"},
                            {2, 0, "No route to destination"},
                            {3, 0, "Normal call clearing"},
                            {4, 0, "User busy"},
                            {5, 0, "No user responding"},
                            {6, 0, "No answer from user"},
                            {7, 0, "Destination out of order"}};
const ChoiceTable kAudio = {{0, 0, "Protokollstandard"}, {1, 0, "a-Law"}, {2, 0, "µ-Law"}};
const ChoiceTable kWorkingMode = {{0, 0, "TE - Endgerät (empfohlen)"},
                                  {1, 0, "NT - Netzabschluss/Amt [einfach]"},
                                  {2, 0, "NT - Netzabschluss/Amt [vollständig]"}};
const ChoiceTable kTones = {{0, 0, "Amt-Simulation"}, {1, 0, "Anlagen-Simulation"}};
const ChoiceTable kDeviceMode = {{0, 0, "Standard"}, {1, 0, "Überwachung"}, {2, 0, "Sammelanschluss"}};
const ChoiceTable kFraming = {{0, 0, "Protokollstandard"},
                              {1, 0, "Doubleframe (G.704)"},
                              {2, 0, "CRC4 Multiframe (G.706)"},
                              {3, 0, "ESF"},
                              {4, 0, "SF/D4"},
                              {5, 0, "ESF mit CRC6"}};
const ChoiceTable kCoding = {{0, 0, "Protokollstandard"}, {1, 0, "AMI"}, {2, 0, "HDB3"}, {3, 0, "B8ZS"}};
const ChoiceTable kEct = {{0, 0, "Automatisch"}, {1, 0, "ECT-I"}, {2, 0, "ECT-E"}};
const ChoiceTable kTransfer = {{0, 0, "Automatisch"}, {1, 0, "Reroute"}, {2, 0, "Join"}};
const ChoiceTable kPresentation = {
    {0, 0, "Unverändert"}, {1, 0, "IE nicht senden"}, {2, 0, "Leeres IE senden"}, {3, 0, "Indicator verwenden"}};
const ChoiceTable kChannel = {{0, 0, "Kanal festlegen"}, {1, 0, "'Any channel' IE"}};
// Each mask is 1 shifted left by the row's value, so a PBX row can allow several standards in one
// number: 0x07 allows the values 0, 1 and 2.
const ChoiceTable kQsigStandard = {
    {0, 0x01, "Automatisch"}, {1, 0x02, "ISO"}, {2, 0x04, "ECMA"}, {3, 0x08, "ECMAV1"}, {4, 0x10, "ECMAV2"}};
// The stored values do not follow the row order: the first row stores 2. Look rows up by value,
// not by position.
const ChoiceTable kCallReference = {{2, 0, "Standard"}, {1, 0, "Kurz"}};
const ChoiceTable kBChannelIe = {{0, 0, "Kurz"}, {1, 0, "Timeslot"}, {2, 0, "Numeriert"}};
const ChoiceTable kSpidMode = {{0, 0, "Keine"}, {1, 0, "Automatisch"}, {2, 0, "Manuell"}};
// The value counts steps of 5 ms, so 7 stands for 35 ms. There is no row for 0.
const ChoiceTable kV110 = {{1, 0, "5ms"},  {2, 0, "10ms"}, {3, 0, "15ms"}, {4, 0, "20ms"}, {5, 0, "25ms"},
                           {6, 0, "30ms"}, {7, 0, "35ms"}, {8, 0, "40ms"}, {9, 0, "45ms"}, {10, 0, "50ms"}};
// AcceptCallsMenu writes these three values by hand, so a change of the numbers here must be made
// there too.
const ChoiceTable kAccept = {{0, 0, "Alle Rufe"}, {1, 0, "Keine Rufe"}, {2, 0, "Bestimmte Rufe"}};
}  // namespace choices

// The last four columns are the mask of allowed standards, then the defaults for QSIGStandard,
// CRLength and BChanIE. The default standard must lie inside the row's own mask, or a fresh PBX
// choice would set a standard that QsigStandardMenu does not offer. Row 10 shows it: mask 0x18
// allows the values 3 and 4, and the default 4 has the mask 0x10.
const PbxRow kPbxTable[14] = {
    {0, "Universal", 0x07, 0, 2, 1},
    {1, "Alcatel 4400, 4410, 4200", 0x07, 0, 2, 1},
    {2, "DeTeWe OpenCom 1000/1010", 0x04, 2, 2, 0},
    {3, "Ericsson MD110", 0x06, 1, 2, 1},
    {4, "Ericsson BP250 (Q.SIG konform)", 0x06, 1, 2, 1},
    {5, "Ericsson BP250 (ETSI konform)", 0x01, 0, 1, 0},
    {6, "Lucent Definity", 0x07, 0, 2, 1},
    {7, "Matra 65xx", 0x06, 1, 2, 1},
    {8, "Nortel Meridian", 0x06, 1, 2, 1},
    {9, "Siemens Hicom 150", 0x07, 0, 2, 1},
    {10, "Siemens Hicom 300", 0x18, 4, 2, 1},
    {11, "Siemens HiPath 3000", 0x07, 0, 2, 1},
    {12, "Siemens HiPath 4000", 0x18, 4, 2, 2},
    {13, "Tenovis", 0x06, 1, 2, 1},
};

namespace {

// Searches by value instead of indexing the table, so a number from the configuration that has no
// row gives null and not a read past the end.
const PbxRow* PbxRowOf(uint32_t value) {
  for (const PbxRow& row : kPbxTable) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

// The mask stays 0 because PbxTypeMenu shows all rows and never tests it.
ChoiceTable PbxChoices() {
  ChoiceTable table;
  for (const PbxRow& row : kPbxTable) table.push_back({row.value, 0, row.label});
  return table;
}

}  // namespace

// Protocols 4 and 9 belong neither here nor to the National ISDN group. Protocol 9 has a branch
// and a menu of its own; 4 falls through to the last branch of ApplyProtocolDefaults and gets no
// parameter menu.
bool IsDss1Protocol(uint32_t p) {
  return p == 0 || p == 2 || p == 5 || p == 6 || p == 8 || p == 10 || p == 11 || p == 12 || p == 17;
}

// The range is wider than the menu: 14 and 16 have no row in kProtocol but are handled like 13 and
// 15 when a line holds them.
bool IsNationalProtocol(uint32_t p) { return p >= 13 && p <= 16; }

// Stores the protocol and then overwrites the settings that go with it. A setting that a branch
// does not name keeps its value, so the result can depend on what the line held before.
void ApplyProtocolDefaults(LineConfig& line, uint32_t value) {
  line.DChanProt = value;
  if (value == 9) {
    line.LineType = 1;
    // TEIValue is kept one higher than the TEI, with 0 for automatic, so 1 means the fixed TEI 0.
    line.TEIValue = 1;
    line.Layer2State = 1;
    line.NT2Mode = 1;
    // Cause 5 is "No user responding" in kCause.
    line.AutoReject = 5;
    line.NumberType = 0;
    line.ECTType = 0;
    line.ProgressMode = 0;
    line.RejectPDUs = 1;
    line.AppendQSIGNames = 0;
    line.FilterNumbers = 1;
    line.Presentation = 0;
    line.ChanInfo = 0;
  } else if (IsNationalProtocol(value)) {
    line.Layer2State = 1;
    line.NT2Mode = 1;
    line.AutoReject = 5;
    line.NumberType = 0;
    line.ECTType = 0;
    line.ProgressMode = 0;
    line.Presentation = 0;
    // A primary rate line gets line type 1, the fixed TEI 0, a set channel and no SPID. Other
    // lines get line type 0, an automatic TEI, any channel and the automatic SPID mode.
    const bool primary = line.IsPrimaryRate();
    line.LineType = primary ? 1 : 0;
    line.TEIValue = primary ? 1 : 0;
    line.ChanInfo = primary ? 0 : 1;
    line.SPIDMode = primary ? 0 : 1;
  } else if (IsDss1Protocol(value)) {
    line.ECTType = 0;
    line.ProgressMode = 0;
    // LineType is read here, not set: a line of type 0 asks for any channel (1), other types name
    // the channel (0).
    line.ChanInfo = line.LineType == 0 ? 1 : 0;
  } else {
    line.Presentation = 0;
  }
}

// The TEI, NT2 mode, reject cause and number type change together with the line type. NumberType
// goes back to 0 in both cases, which takes the MSN or direct-dial-in entry out of the line menu;
// the stored numbers themselves are not touched. A value other than 0 or 1 is stored without
// further changes.
void ApplyLineTypeDefaults(LineConfig& line, uint32_t value) {
  line.LineType = value;
  if (value == 0) {
    line.TEIValue = 0;
    line.NT2Mode = 0;
    line.AutoReject = 0;
    line.NumberType = 0;
  } else if (value == 1) {
    line.TEIValue = 1;
    line.NT2Mode = 1;
    line.AutoReject = 5;
    line.NumberType = 0;
  }
}

// Resets the Q.SIG standard along with the type, so that it fits the new PBX's mask. Type 12, for
// example, sets QSIGStandard 4, CRLength 2 and BChanIE 2. For an unknown type only PABXType
// changes.
void ApplyPbxDefaults(LineConfig& line, uint32_t value) {
  line.PABXType = value;
  if (const PbxRow* row = PbxRowOf(value)) {
    line.QSIGStandard = row->qsigStandard;
    line.CRLength = row->crLength;
    line.BChanIE = row->bChanIe;
  }
}

// The 0 for an unknown type matches no mask, so QsigStandardMenu then filters out every row.
uint32_t AllowedQsigStandards(const LineConfig& line) {
  const PbxRow* row = PbxRowOf(line.PABXType);
  return row ? row->allowedStandards : 0;
}

// The console is kept by reference and must outlive this object. The connection test must hold a
// callable, since LineSettingsMenu calls it without testing it.
LineMenus::LineMenus(Console& console, std::function<void(LineConfig&)> connectionTest)
    : console_(console), connectionTest_(std::move(connectionTest)) {}

// Takes the untranslated label and translates it here. The handler keeps the setting's address and
// a reference to the table, so pass only tables that live on after the call, such as those in
// choices; a temporary would dangle by the time the entry is picked.
void LineMenus::ChoiceEntry(TextMenu& menu, const char* label, uint32_t* setting, const ChoiceTable& table) {
  console_.AddEntry(menu, Tr(label), ChoiceLabel(*setting, table),
                    [this, setting, &table] { return console_.ChoiceMenu(setting, table); });
}

void LineMenus::BuildLineMenu(TextMenu& menu, LineConfig& line) {
  Console& c = console_;
  ConfigModel& model = c.Model();
  // The handlers run after this function has returned. They copy this pointer, so the line must
  // stay at its address while the menu is open.
  LineConfig* l = &line;
  c.AddEntry(menu, Tr("Einstellungen"), {}, [this, l] { return LineSettingsMenu(*l); });
  // At most one of the three protocol menus appears, as their protocol groups do not overlap. The
  // Q.SIG one does not depend on NTMode; the other two need NTMode 0.
  if (line.DChanProt == 9) c.AddEntry(menu, Tr("Q.SIG Parameter"), {}, [this, l] { return QsigParametersMenu(*l); });
  if (IsNationalProtocol(line.DChanProt) && line.NTMode == 0) {
    c.AddEntry(menu, Tr("National ISDN Parameter"), {}, [this, l] { return NationalIsdnMenu(*l); });
  }
  if (IsDss1Protocol(line.DChanProt) && line.NTMode == 0) {
    c.AddEntry(menu, Tr("DSS1 Parameter"), {}, [this, l] { return Dss1ParametersMenu(*l); });
  }
  if (line.NumberType == 1) c.AddEntry(menu, Tr("MSN Liste"), {}, [this, l] { return MsnListMenu(*l); });
  if (line.NumberType == 2) c.AddEntry(menu, Tr("Durchwahlen"), {}, [this, l] { return DdiRangeMenu(*l); });
  c.AddEntry(menu, Tr("Erweiterte Einstellungen"), {}, [this, l] { return AdvancedSettingsMenu(*l); });
  // A service the line already has can be set up and removed whether or not the model offers it;
  // the model's flag only decides about adding one. The settings handler follows the service
  // pointer when it is picked, which holds because the entry is added only while the service
  // exists.
  if (line.capi) {
    c.AddEntry(menu, Tr("CAPI Einstellungen"), {}, [this, l] { return ServiceMenu(*l->capi, &l->capi->Channels); });
    c.AddEntry(menu, Tr("CAPI Dienst entfernen"), {}, [this, l] { return ToggleLineCapiService(*l); });
  } else if (model.capiService) {
    c.AddEntry(menu, Tr("CAPI Dienst hinzufügen"), {}, [this, l] { return ToggleLineCapiService(*l); });
  }
  if (line.ras) {
    c.AddEntry(menu, Tr("RAS Einstellungen"), {}, [this, l] { return ServiceMenu(*l->ras, &l->ras->Channels); });
    c.AddEntry(menu, Tr("RAS Dienst entfernen"), {}, [this, l] { return ToggleLineRasService(*l); });
  } else if (model.rasService) {
    c.AddEntry(menu, Tr("RAS Dienst hinzufügen"), {}, [this, l] { return ToggleLineRasService(*l); });
  }
}

bool LineMenus::LineMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) { BuildLineMenu(menu, line); });
  return true;
}

bool LineMenus::LineSettingsMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    Console& c = console_;
    c.AddEntry(menu, Tr("D-Kanal-Protokoll"), ChoiceLabel(line.DChanProt, choices::kProtocol),
               [this, &line] { return ProtocolMenu(line); });
    c.AddEntry(menu, Tr("Leitungstyp"), ChoiceLabel(line.LineType, choices::kLineType),
               [this, &line] { return LineTypeMenu(line); });
    c.AddEntry(menu, Tr("Rufnummerntyp"), ChoiceLabel(line.NumberType, choices::kNumberType),
               [this, &line] { return NumberTypeMenu(line); });
    // The connection test is offered only with NTMode 0.
    if (line.NTMode == 0) {
      c.AddEntry(menu, Tr("Verbindungstest"), {}, [this, &line] {
        connectionTest_(line);
        return true;
      });
    }
  });
  return true;
}

// The handler calls ApplyProtocolDefaults instead of SetValue because the choice changes more than
// one setting. It must therefore mark the configuration as modified itself.
bool LineMenus::ProtocolMenu(LineConfig& line) {
  const bool network = line.NTMode != 0;
  return console_.FilteredChoiceMenu(
      line.DChanProt, choices::kProtocol, [network](const ChoiceRow& row) { return !network || row.mask != 0; },
      [this, &line](uint32_t value) {
        console_.Modified();
        ApplyProtocolDefaults(line, value);
        return true;
      });
}

// Shows the line types whose feature bit the line has. With bit 0x4 but not 0x2, only type 1
// remains.
bool LineMenus::LineTypeMenu(LineConfig& line) {
  const uint32_t features = line.Row().features;
  return console_.FilteredChoiceMenu(
      line.LineType, choices::kLineType,
      [features](const ChoiceRow& row) { return row.mask == 0 || (row.mask & features) != 0; },
      [this, &line](uint32_t value) {
        console_.Modified();
        ApplyLineTypeDefaults(line, value);
        return true;
      });
}

// With NTMode other than 0 only the row with mask 0 passes, whatever the features are. Nothing
// else is derived from the number type, so a plain SetValue is enough.
bool LineMenus::NumberTypeMenu(LineConfig& line) {
  const uint32_t features = line.Row().features;
  const bool terminal = line.NTMode == 0;
  return console_.FilteredChoiceMenu(
      line.NumberType, choices::kNumberType,
      [features, terminal](const ChoiceRow& row) { return row.mask == 0 || (terminal && (row.mask & features) != 0); },
      [this, &line](uint32_t value) { return console_.SetValue(&line.NumberType, value); });
}

bool LineMenus::Dss1ParametersMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    // The Q.SIG menu edits the same ECTType with another table: value 1 reads "ECT-I" here and
    // "Reroute" there. That is why the protocol defaults for both groups put it back to 0,
    // "Automatisch" in both tables.
    ChoiceEntry(menu, "ECT Modus", &line.ECTType, choices::kEct);
    ChoiceEntry(menu, "Verbindungsabbau bei PROGRESS", &line.ProgressMode, choices::kOnOff);
    ChoiceEntry(menu, "Ausgehende Rufnummer", &line.Presentation, choices::kPresentation);
    ChoiceEntry(menu, "Kanalbelegung", &line.ChanInfo, choices::kChannel);
    ChoiceEntry(menu, "Nur Ziffern in Rufnummer", &line.FilterNumbers, choices::kOnOff);
  });
  return true;
}

bool LineMenus::QsigParametersMenu(LineConfig& line) {
  // Static, so the table is built on the first call only and the menu function can use it without
  // capturing it.
  static const ChoiceTable kPbx = PbxChoices();
  console_.ShowMenu([this, &line](TextMenu& menu) {
    console_.AddEntry(menu, Tr("TK-Anlagentyp"), ChoiceLabel(line.PABXType, kPbx),
                      [this, &line] { return PbxTypeMenu(line); });
    console_.AddEntry(menu, Tr("Q.SIG Standard"), ChoiceLabel(line.QSIGStandard, choices::kQsigStandard),
                      [this, &line] { return QsigStandardMenu(line); });
    ChoiceEntry(menu, "Länge der Call Reference", &line.CRLength, choices::kCallReference);
    ChoiceEntry(menu, "B-Kanal Information Element", &line.BChanIE, choices::kBChannelIe);
    ChoiceEntry(menu, "Call Transfer Modus", &line.ECTType, choices::kTransfer);
    ChoiceEntry(menu, "Verbindungsabbau bei PROGRESS", &line.ProgressMode, choices::kOnOff);
    ChoiceEntry(menu, "Nur Ziffern in Rufnummern", &line.FilterNumbers, choices::kOnOff);
    ChoiceEntry(menu, "Interpretation APDU auswerten", &line.RejectPDUs, choices::kOnOff);
    ChoiceEntry(menu, "Name Information an Adressen anhängen", &line.AppendQSIGNames, choices::kOnOff);
  });
  return true;
}

bool LineMenus::PbxTypeMenu(LineConfig& line) {
  static const ChoiceTable kPbx = PbxChoices();
  return console_.FilteredChoiceMenu(
      line.PABXType, kPbx, [](const ChoiceRow&) { return true; },
      [this, &line](uint32_t value) {
        console_.Modified();
        ApplyPbxDefaults(line, value);
        return true;
      });
}

// The mask is taken from the PBX type when the menu opens. Type 2 has the mask 0x04, so ECMA is
// the only standard left to pick.
bool LineMenus::QsigStandardMenu(LineConfig& line) {
  const uint32_t allowed = AllowedQsigStandards(line);
  return console_.FilteredChoiceMenu(
      line.QSIGStandard, choices::kQsigStandard, [allowed](const ChoiceRow& row) { return (row.mask & allowed) != 0; },
      [this, &line](uint32_t value) { return console_.SetValue(&line.QSIGStandard, value); });
}

bool LineMenus::NationalIsdnMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    ChoiceEntry(menu, "SPID Modus", &line.SPIDMode, choices::kSpidMode);
    // The SPID can be typed in only in the manual mode, 2.
    if (line.SPIDMode == 2) {
      console_.AddEntry(menu, Tr("SPID"), ValueSuffix(ToScreen(line.SPID)),
                        [this, &line] { return console_.EditText(&line.SPID); });
    }
    ChoiceEntry(menu, "Ausgehende Rufnummer", &line.Presentation, choices::kPresentation);
    ChoiceEntry(menu, "Kanalbelegung", &line.ChanInfo, choices::kChannel);
  });
  return true;
}

bool LineMenus::MsnListMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    for (size_t i = 0; i < line.MSNMapping.size(); ++i) {
      // The handler keeps the index and not a reference to the string, because adding or erasing
      // an MSN can move the strings in memory.
      console_.AddEntry(menu, ToScreen(line.MSNMapping[i]), {}, [this, &line, i] { return EditMsn(line, i); });
    }
    if (line.MSNMapping.size() < kMaxMsns) {
      console_.AddEntry(menu, Tr("Neue MSN"), {}, [this, &line] { return AddMsn(line); });
    }
  });
  return true;
}

bool LineMenus::AddMsn(LineConfig& line) {
  std::string msn;
  // Tests the limit again, although MsnListMenu hides the entry on a full list, because this
  // method can also be called directly.
  if (line.MSNMapping.size() < kMaxMsns && console_.InputText(Tr("MSN"), &msn, 0)) {
    console_.Modified();
    line.MSNMapping.push_back(msn);
  }
  return true;
}

// An index past the end is ignored. The text is edited in a copy, so cancelled input leaves the
// list as it was. Confirming an empty text deletes the MSN, and those after it move down one
// place.
bool LineMenus::EditMsn(LineConfig& line, size_t index) {
  if (index >= line.MSNMapping.size()) return true;
  std::string msn = line.MSNMapping[index];
  if (!console_.InputText(Tr("MSN"), &msn, 0)) return true;
  console_.Modified();
  if (msn.empty()) {
    line.MSNMapping.erase(line.MSNMapping.begin() + std::ptrdiff_t(index));
  } else {
    line.MSNMapping[index] = msn;
  }
  return true;
}

// Both ends are kept as text. DDILow also decides whether a service can accept selected calls on
// such a line: AcceptCallsMenu wants it filled.
bool LineMenus::DdiRangeMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    console_.AddEntry(menu, Tr("Niedrigste Durchwahl"), ValueSuffix(line.DDILow),
                      [this, &line] { return console_.EditText(&line.DDILow); });
    console_.AddEntry(menu, Tr("Höchste Durchwahl"), ValueSuffix(line.DDIHigh),
                      [this, &line] { return console_.EditText(&line.DDIHigh); });
  });
  return true;
}

// Turns the stored value back into the TEI: 0 shows as automatic, 1 as 0 and 64 as 63.
std::string LineMenus::TeiSuffix(const LineConfig& line) {
  if (line.TEIValue == 0) return " [" + Tr("Automatisch") + "]";
  return NumberSuffix(static_cast<long long>(line.TEIValue) - 1);
}

bool LineMenus::AdvancedSettingsMenu(LineConfig& line) {
  console_.ShowMenu([this, &line](TextMenu& menu) {
    const uint32_t f = line.Row().features;
    // NT2 mode and TEI go with bit 0x4, the bit that also permits line type 1.
    if (f & 0x4) {
      ChoiceEntry(menu, "Durchwahlfähigkeit (NT2)", &line.NT2Mode, choices::kYesNo);
      console_.AddEntry(menu, Tr("TEI"), TeiSuffix(line), [this, &line] { return TeiMenu(line); });
    }
    if (f & 0x1) ChoiceEntry(menu, "D-Kanal Schicht 2", &line.Layer2State, choices::kLayer2);
    ChoiceEntry(menu, "Cause-Value für gefilterte Rufe", &line.AutoReject, choices::kCause);
    ChoiceEntry(menu, "Verwendete Audiocodierung", &line.AudioCode, choices::kAudio);
    ChoiceEntry(menu, "Transparenten Zugriff auf den D-Kanal zulassen", &line.TransparentDchan, choices::kYesNo);
    if (f & 0x40) {
      ChoiceEntry(menu, "Arbeitsmodus", &line.NTMode, choices::kWorkingMode);
      // The tone choice belongs to NTMode 1 alone; mode 2 does not show it.
      if (line.NTMode == 1) ChoiceEntry(menu, "Tonsignale", &line.ToneSequence, choices::kTones);
    }
    if (f & 0x10) ChoiceEntry(menu, "Gerätemodus", &line.HighZ, choices::kDeviceMode);
    if (f & 0x8) {
      ChoiceEntry(menu, "Verringerte Zahl von B-Kanälen", &line.ScaledPRI, choices::kYesNo);
      // CountB and LowB can be edited only while the reduced channel count is switched on.
      if (line.ScaledPRI != 0) {
        console_.AddEntry(menu, Tr("Anzahl verfügbarer B-Kanäle"), NumberSuffix(line.CountB),
                          [this, &line] { return EditCountB(line); });
        console_.AddEntry(menu, Tr("Niedrigster B-Kanal"), NumberSuffix(line.LowB),
                          [this, &line] { return EditLowB(line); });
      }
      ChoiceEntry(menu, "Schicht 1 Framing", &line.Framing, choices::kFraming);
      ChoiceEntry(menu, "Schicht 1 Coding", &line.Coding, choices::kCoding);
      ChoiceEntry(menu, "V.110 Timeout", &line.V110Timeout, choices::kV110);
    }
  });
  return true;
}

// Fills its menu once and hands it to RunMenu, so the marker and the number show the state at the
// time of opening.
bool LineMenus::TeiMenu(LineConfig& line) {
  console_.DrawHeader();
  TextMenu menu;
  console_.AddEntry(menu, Tr("Automatisch"), ChoiceMarker(line.TEIValue, 0),
                    [this, &line] { return console_.SetValue(&line.TEIValue, 0); });
  console_.AddEntry(menu, Tr("Fest"),
                    line.TEIValue != 0 ? NumberSuffix(static_cast<long long>(line.TEIValue) - 1) : std::string(),
                    [this, &line] { return FixedTei(line); });
  console_.RunMenu(menu);
  return true;
}

// A negative result means that no number was entered, and the line stays unchanged. The stored
// value is the TEI plus 1, so 0 becomes 1 and 63 becomes 64, which keeps the stored 0 free for
// automatic.
bool LineMenus::FixedTei(LineConfig& line) {
  const long long value = console_.InputNumber("Feste TEI", 0, 0, 63);
  if (value >= 0) {
    console_.Modified();
    line.TEIValue = uint32_t(value + 1);
  }
  return true;
}

namespace {
// A bound that an unsigned difference cannot wrap below 0.
long long Headroom(long long range, long long used) { return std::max(0LL, range - used + 1); }
}  // namespace

bool LineMenus::EditCountB(LineConfig& line) {
  // The block of channels runs from LowB to LowB + CountB - 1 and must end inside the channel
  // range. With a range of 31 and LowB 5 at most 27 channels fit, the last being 31;
  // UsableChannels can lower this further. A LowB beyond the range gives 0 and not a negative
  // bound.
  const long long highest = std::min<long long>(line.UsableChannels(), Headroom(line.ChannelRange(), line.LowB));
  const long long value = console_.InputNumber(Tr("Anzahl verfügbarer B-Kanäle"), line.CountB, 1, highest);
  if (value >= 0) {
    console_.Modified();
    line.CountB = uint32_t(value);
  }
  return true;
}

// The counterpart of EditCountB: with a range of 31 and CountB 10 the lowest channel can be at
// most 22, as 22 + 10 - 1 is 31. Each value limits the other, so a large count has to be lowered
// before the block can move up.
bool LineMenus::EditLowB(LineConfig& line) {
  const long long value =
      console_.InputNumber(Tr("Niedrigster B-Kanal"), line.LowB, 1, Headroom(line.ChannelRange(), line.CountB));
  if (value >= 0) {
    console_.Modified();
    line.LowB = uint32_t(value);
  }
  return true;
}

}  // namespace selvit
