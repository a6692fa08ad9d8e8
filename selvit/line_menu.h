// Selvit's line menus: the D-channel protocol, line and number type with
// the defaults each choice brings, the DSS1, Q.SIG and National ISDN
// parameters, the MSN list and direct-dial-in range, the advanced settings,
// and the line's CAPI and RAS services. Which entries appear follows the
// model's feature bits and the line's settings.
#pragma once
#include <cstdint>
#include <functional>

#include "selvit/text_menu.h"

namespace selvit {

// The choice tables of the line settings.
namespace choices {
extern const ChoiceTable kProtocol, kLineType, kNumberType, kYesNo, kOnOff, kLayer2, kCause, kAudio, kWorkingMode,
    kTones, kDeviceMode, kFraming, kCoding, kEct, kTransfer, kPresentation, kChannel, kQsigStandard, kCallReference,
    kBChannelIe, kSpidMode, kV110, kAccept;
}  // namespace choices

// A row of the PBX table: the Q.SIG standards it allows (a mask of the
// standard table's masks) and the defaults it brings.
struct PbxRow {
  uint32_t value;
  const char* label;
  uint32_t allowedStandards;
  uint32_t qsigStandard;
  uint32_t crLength;
  uint32_t bChanIe;
};
extern const PbxRow kPbxTable[14];

// The settings a protocol, line type or PBX choice brings.
void ApplyProtocolDefaults(LineConfig& line, uint32_t value);
void ApplyLineTypeDefaults(LineConfig& line, uint32_t value);
void ApplyPbxDefaults(LineConfig& line, uint32_t value);
// The Q.SIG standards the line's PBX type allows (0 for an unknown type).
uint32_t AllowedQsigStandards(const LineConfig& line);
// A DSS1 protocol (0, 2, 5, 6, 8, 10, 11, 12, 17); a National ISDN one (13-16).
bool IsDss1Protocol(uint32_t dChanProt);
bool IsNationalProtocol(uint32_t dChanProt);

class LineMenus {
 public:
  // `connectionTest` runs the connection test of a line and shows its result.
  LineMenus(Console& console, std::function<void(LineConfig&)> connectionTest);

  bool LineMenu(LineConfig& line);
  // One pass of the line menu's entries.
  void BuildLineMenu(TextMenu& menu, LineConfig& line);
  bool LineSettingsMenu(LineConfig& line);
  bool ProtocolMenu(LineConfig& line);
  bool LineTypeMenu(LineConfig& line);
  bool NumberTypeMenu(LineConfig& line);
  bool Dss1ParametersMenu(LineConfig& line);
  bool QsigParametersMenu(LineConfig& line);
  bool PbxTypeMenu(LineConfig& line);
  bool QsigStandardMenu(LineConfig& line);
  bool NationalIsdnMenu(LineConfig& line);
  bool MsnListMenu(LineConfig& line);
  bool AddMsn(LineConfig& line);
  bool EditMsn(LineConfig& line, size_t index);
  bool DdiRangeMenu(LineConfig& line);
  bool AdvancedSettingsMenu(LineConfig& line);
  bool TeiMenu(LineConfig& line);
  bool FixedTei(LineConfig& line);
  bool EditCountB(LineConfig& line);
  bool EditLowB(LineConfig& line);

  // The line's services.
  bool ToggleLineCapiService(LineConfig& line);
  bool ToggleLineRasService(LineConfig& line);
  bool ServiceMenu(ServiceConfig& service, uint32_t* channels);
  bool EditChannels(ServiceConfig& service, uint32_t* channels);
  bool AcceptCallsMenu(ServiceConfig& service);
  bool SelectedCallsMenu(ServiceConfig& service);
  bool ToggleMsnBit(ServiceConfig& service, size_t bit);

  // The most MSNs a line keeps.
  static constexpr size_t kMaxMsns = 10;

 private:
  // An entry that opens a ChoiceMenu on a setting.
  void ChoiceEntry(TextMenu& menu, const char* label, uint32_t* setting, const ChoiceTable& table);
  static std::string TeiSuffix(const LineConfig& line);

  Console& console_;
  std::function<void(LineConfig&)> connectionTest_;
};

}  // namespace selvit
