// The line service menus: a line's CAPI and RAS services, how many B
// channels each may use and which incoming calls it accepts. Both services
// share the menus; only their texts differ.
#include "selvit/line_menu.h"

namespace selvit {

// Only removal asks first, since it discards the service's settings; a refusal returns before
// Modified, so the configuration does not count as changed. A new service is built with its line's
// address, and the menus below reach the line through service.Line().
bool LineMenus::ToggleLineCapiService(LineConfig& line) {
  if (line.capi) {
    if (!console_.AskYesNo(Tr("CAPI Dienst wirklich entfernen (J/N)?"))) return true;
    line.capi.reset();
  } else {
    line.capi = std::make_unique<LineCapiService>(&line);
  }
  console_.Modified();
  return true;
}

bool LineMenus::ToggleLineRasService(LineConfig& line) {
  if (line.ras) {
    if (!console_.AskYesNo(Tr("RAS Dienst wirklich entfernen (J/N)?"))) return true;
    line.ras.reset();
  } else {
    line.ras = std::make_unique<LineRasService>(&line);
  }
  console_.Modified();
  return true;
}

// The channel count comes as a separate pointer beside the service. Both must stay valid while the
// menu is open, as the handlers use them later.
bool LineMenus::ServiceMenu(ServiceConfig& service, uint32_t* channels) {
  console_.ShowMenu([this, &service, channels](TextMenu& menu) {
    console_.AddEntry(menu, Tr("Anzahl der B-Kanäle"), NumberSuffix(*channels),
                      [this, &service, channels] { return EditChannels(service, channels); });
    console_.AddEntry(menu, Tr("Rufannahme"), ChoiceLabel(service.AcceptCalls, choices::kAccept),
                      [this, &service] { return AcceptCallsMenu(service); });
  });
  return true;
}

// The line sets the upper limit, and a negative result leaves the count alone.
bool LineMenus::EditChannels(ServiceConfig& service, uint32_t* channels) {
  const long long value =
      console_.InputNumber(Tr("Anzahl der B-Kanäle"), *channels, 1, service.Line()->MaxServiceChannels());
  if (value >= 0) {
    console_.Modified();
    *channels = uint32_t(value);
  }
  return true;
}

bool LineMenus::AcceptCallsMenu(ServiceConfig& service) {
  const LineConfig& line = *service.Line();
  // Selected calls need something to select from: at least one MSN for number type 1, or a lowest
  // extension for type 2. Number type 0 never offers them.
  const bool selectable =
      (line.NumberType == 1 && !line.MSNMapping.empty()) || (line.NumberType == 2 && !line.DDILow.empty());
  console_.DrawHeader();
  TextMenu menu;
  console_.AddEntry(menu, Tr("Alle Rufe"), ChoiceMarker(service.AcceptCalls, 0),
                    [this, &service] { return console_.SetValue(&service.AcceptCalls, 0); });
  console_.AddEntry(menu, Tr("Keine Rufe"), ChoiceMarker(service.AcceptCalls, 1),
                    [this, &service] { return console_.SetValue(&service.AcceptCalls, 1); });
  if (selectable) {
    console_.AddEntry(menu, Tr("Bestimmte Rufe"), ChoiceMarker(service.AcceptCalls, 2),
                      [this, &service] { return SelectedCallsMenu(service); });
  }
  console_.RunMenu(menu);
  return true;
}

// Opening this menu already switches the service to selected calls and marks the configuration as
// modified, even if nothing is ticked afterwards.
bool LineMenus::SelectedCallsMenu(ServiceConfig& service) {
  const LineConfig& line = *service.Line();
  console_.Modified();
  // This must run before AcceptCalls becomes 2. Coming from another mode, the selection starts
  // with everything accepted: the line's whole range and 16 set bits, more than the 10 MSNs a line
  // keeps. If the mode is already 2, the earlier selection stays.
  if (service.AcceptCalls != 2) {
    service.AcceptLow = line.DDILow;
    service.AcceptHigh = line.DDIHigh;
    service.AcceptMSNs = 0xFFFF;
  }
  service.AcceptCalls = 2;
  console_.ShowMenu([this, &service, &line](TextMenu& menu) {
    if (line.NumberType == 1) {
      // Bits beyond 31 cannot be kept; the list holds at most 10 MSNs.
      for (size_t i = 0; i < line.MSNMapping.size() && i < 32; ++i) {
        // Bit i stands for the MSN at position i of the list, not for the number itself.
        const bool set = (service.AcceptMSNs >> i) & 1;
        console_.AddEntry(menu, ToScreen(line.MSNMapping[i]), set ? " [X]" : " [ ]",
                          [this, &service, i] { return ToggleMsnBit(service, i); });
      }
      return;
    }
    console_.AddEntry(menu, Tr("Niedrigste Durchwahl"), ValueSuffix(service.AcceptLow),
                      [this, &service] { return console_.EditText(&service.AcceptLow); });
    console_.AddEntry(menu, Tr("Höchste Durchwahl"), ValueSuffix(service.AcceptHigh),
                      [this, &service] { return console_.EditText(&service.AcceptHigh); });
  });
  return true;
}

bool LineMenus::ToggleMsnBit(ServiceConfig& service, size_t bit) {
  console_.Modified();
  // Flips one bit: bit 3 turns 0xFFFF into 0xFFF7, and a second call restores it. Shifting a
  // 32-bit value by 32 or more is undefined, hence the test.
  if (bit < 32) service.AcceptMSNs ^= uint32_t(1) << bit;
  return true;
}

}  // namespace selvit
