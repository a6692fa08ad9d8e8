/*
 * Builds and runs the text menus that edit the ConfigModel shared with the console. Callbacks add
 * the entries that fit the model's present state, and an entry's handler changes the model or
 * opens a deeper menu, down to the line menus. Edits stay in memory and are reported through
 * console_.Modified(); ActivateConfiguration sends them to the driver and SaveConfigurationMenu
 * writes them to a file. Handlers hold pointers or indexes into the model's lists, so a menu must
 * not outlive a change that makes these stale.
 */
#include "selvit/main_menu.h"

#include <algorithm>
#include <bitset>

#include "morvane/adapter/models.h"
#include "selvit/messages.h"

namespace selvit {

namespace {

using morvane::AdapterModelAt;
using morvane::ComputeModelCode;
using morvane::kAdapterModelCount;

// Virtual COM port numbers the menu accepts.
constexpr long long kHighestComPort = 255;

}  // namespace

// Console, model and line menus are held by reference and must outlive this object. The model is
// the console's own, so both work on the same data.
MainMenu::MainMenu(Console& console, LineMenus& lines, std::vector<uint16_t> supported)
    : console_(console), model_(console.Model()), lines_(lines), supported_(std::move(supported)) {}

void MainMenu::Run() {
  console_.ResetBreadcrumb();
  // What the model holds at the start counts as unchanged, whatever filling it did to the flag.
  model_.modified = false;
  // ESC in the main menu only shows it again; X ends the program.
  while (console_.Running()) console_.ShowMenu([this](TextMenu& menu) { Build(menu); });
  console_.ClearScreen();
  console_.Io().Flush();
}

void MainMenu::Build(TextMenu& menu) {
  Console& c = console_;
  // The label names what the choice will do, so it depends on whether the service exists when the
  // entries are built.
  c.AddEntry(menu, Tr(model_.capiService ? "CAPI Dienst entfernen" : "CAPI Dienst hinzufügen"), {},
             [this] { return ToggleCapiService(); });
  c.AddEntry(menu, Tr(model_.rasService ? "RAS Dienst entfernen" : "RAS Dienst hinzufügen"), {},
             [this] { return ToggleRasService(); });
  c.AddEntry(menu, Tr("Virtuellen COM Port hinzufügen"), {}, [this] { return AddComPort(); });
  // Editing and deleting are offered only when there is something to list; the adapters below
  // follow the same rule.
  if (!model_.ports.empty()) {
    c.AddEntry(menu, Tr("Virtuelle COM Ports bearbeiten"), {}, [this] { return EditComPortsMenu(); });
    c.AddEntry(menu, Tr("Virtuellen COM Port löschen"), {}, [this] { return DeleteComPortMenu(); });
  }
  c.AddEntry(menu, Tr("Adapter hinzufügen"), {}, [this] { return AddAdapterMenu(); });
  if (!model_.adapters.empty()) {
    c.AddEntry(menu, Tr("Adapter bearbeiten"), {}, [this] { return EditAdaptersMenu(); });
    c.AddEntry(menu, Tr("Adapter löschen"), {}, [this] { return DeleteAdapterMenu(); });
  }
  c.AddEntry(menu, Tr("Aktivieren"), {}, [this] { return ActivateConfiguration(); });
  c.AddEntry(menu, Tr("Speichern"), {}, [this] { return SaveConfigurationMenu(); });
  c.AddEntry(menu, Tr("Laden"), {}, [this] { return LoadConfigurationMenu(); });
}

// Adds the global service or, once confirmed, removes it. Removal also drops the CAPI part of each
// adapter's lines, so that no line keeps settings for a service that is gone. Adding creates just
// the global object; lines that lost their part do not get it back. A refusal returns before
// Modified() and leaves the model as it was.
bool MainMenu::ToggleCapiService() {
  if (model_.capiService) {
    if (!console_.AskYesNo(Tr("CAPI Dienst wirklich entfernen (J/N)?"))) return true;
    for (auto& adapter : model_.adapters) {
      for (auto& line : adapter->lines) line->capi.reset();
    }
    model_.capiService.reset();
  } else {
    model_.capiService = std::make_unique<GlobalCapiService>();
  }
  console_.Modified();
  return true;
}

// Works as ToggleCapiService does, but on the lines' RAS part; their CAPI settings are not
// touched.
bool MainMenu::ToggleRasService() {
  if (model_.rasService) {
    if (!console_.AskYesNo(Tr("RAS Dienst wirklich entfernen (J/N)?"))) return true;
    for (auto& adapter : model_.adapters) {
      for (auto& line : adapter->lines) line->ras.reset();
    }
    model_.rasService.reset();
  } else {
    model_.rasService = std::make_unique<GlobalRasService>();
  }
  console_.Modified();
  return true;
}

// --- Virtual COM ports: added with the defaults, edited, deleted from a list ----------

bool MainMenu::AddComPort() {
  // Shared ownership lets modems refer to the port weakly, so it can be deleted without visiting
  // them.
  auto port = std::make_shared<VirtualComPort>();
  port->Name = FromScreen(Tr(VirtualComPort::kDefaultName));
  model_.ports.push_back(std::move(port));
  console_.Modified();
  return true;
}

bool MainMenu::EditComPortsMenu() {
  console_.ShowMenu([this](TextMenu& menu) {
    for (auto& port : model_.ports) {
      // The port stays at its address when the list of shared pointers grows, so the handler's
      // pointer holds until the port is deleted.
      VirtualComPort* p = port.get();
      console_.AddEntry(menu, ToScreen(p->Name), NumberSuffix(p->Port), [this, p] { return ComPortMenu(*p); });
    }
  });
  return true;
}

bool MainMenu::ComPortMenu(VirtualComPort& port) {
  console_.ShowMenu([this, &port](TextMenu& menu) {
    console_.AddEntry(menu, Tr("Name"), ValueSuffix(ToScreen(port.Name)), [this, &port] {
      std::string name = ToScreen(port.Name);
      if (console_.InputText(Tr("Name"), &name, 1)) {
        console_.Modified();
        port.Name = FromScreen(name);
      }
      return true;
    });
    console_.AddEntry(menu, Tr("Port"), NumberSuffix(port.Port), [this, &port] {
      // A negative result means that no number was taken. Zero lies in the accepted range of 0 to
      // 255, so the test must be >= 0, or a port could not be set back to 0.
      const long long value = console_.InputNumber(Tr("Port"), port.Port, 0, kHighestComPort);
      if (value >= 0) {
        console_.Modified();
        port.Port = uint32_t(value);
      }
      return true;
    });
  });
  return true;
}

bool MainMenu::DeleteComPortMenu() {
  console_.ShowMenu([this](TextMenu& menu) {
    // The index holds for this build alone: once port 0 of three is erased, the former port 1 has
    // index 0.
    for (size_t i = 0; i < model_.ports.size(); ++i) {
      const VirtualComPort& port = *model_.ports[i];
      console_.AddEntry(menu, ToScreen(port.Name), NumberSuffix(port.Port), [this, i] {
        // Modems bound to it are left unbound (their binding is weak).
        model_.ports.erase(model_.ports.begin() + std::ptrdiff_t(i));
        console_.Modified();
        // False once the last port is gone, as nothing is left to list.
        return !model_.ports.empty();
      });
    }
  });
  return true;
}

// --- Adapters ---------------------------------------------------------------------------

bool MainMenu::AddAdapterMenu() {
  // Rows of the model table are marked by index, and families collected without duplicates, before
  // the menu is built. set() throws from index 256 on, so the table must not outgrow the bitset. A
  // reported code without a row is not offered.
  std::bitset<256> marked;
  std::vector<std::string> families;
  for (uint16_t code : supported_) {
    for (size_t i = 0; i < kAdapterModelCount; ++i) {
      const morvane::AdapterModel* row = AdapterModelAt(i);
      if (ComputeModelCode(row->name) != code) continue;
      marked.set(i);
      if (std::find(families.begin(), families.end(), row->family) == families.end()) families.push_back(row->family);
      break;
    }
  }
  if (marked.none()) return true;
  console_.ShowMenu([&](TextMenu& menu) {
    for (size_t i = 0; i < kAdapterModelCount; ++i) {
      const morvane::AdapterModel* row = AdapterModelAt(i);
      // If the marked models share one family, they are all listed directly. Otherwise only those
      // without a family are, and the rest wait behind their family's entry. The empty family
      // counts too: models of "" and "X" make two families, so X gets a submenu.
      if (!marked.test(i) || (families.size() > 1 && row->family[0] != '\0')) continue;
      const uint16_t code = ComputeModelCode(row->name);
      console_.AddEntry(menu, ToScreen(row->name), {}, [this, code] { return CreateAdapter(code); });
    }
    if (families.size() < 2) return;
    for (const std::string& family : families) {
      if (family.empty()) continue;
      const uint16_t code = ComputeModelCode(family.c_str());
      console_.AddEntry(menu, ToScreen(family), {}, [this, code] { return FamilyMenu(code); });
    }
  });
  return true;
}

// Lists the reported models of one family, in the driver's order, where AddAdapterMenu follows the
// table's. The family arrives as a code made by the same function as the model codes.
bool MainMenu::FamilyMenu(uint16_t familyCode) {
  console_.ShowMenu([&](TextMenu& menu) {
    for (uint16_t code : supported_) {
      for (size_t i = 0; i < kAdapterModelCount; ++i) {
        const morvane::AdapterModel* row = AdapterModelAt(i);
        if (ComputeModelCode(row->name) != code || ComputeModelCode(row->family) != familyCode) continue;
        console_.AddEntry(menu, ToScreen(row->name), {}, [this, code] { return CreateAdapter(code); });
      }
    }
  });
  return true;
}

// Adds an adapter and opens its menu at once; the adapter stays in the model even if nothing is
// set there. A code without a table row changes nothing.
bool MainMenu::CreateAdapter(uint16_t code) {
  const morvane::AdapterModel* row = morvane::FindAdapterModel(code);
  if (!row) return false;
  console_.Modified();
  model_.adapters.push_back(std::make_unique<AdapterConfig>(*row, model_));
  AdapterMenu(*model_.adapters.back());
  return false;
}

// Only an unbound adapter gets a suffix: unused if it has no location, not present if it has one.
std::string MainMenu::AdapterSuffix(const AdapterConfig& adapter) {
  if (adapter.AdapterID != morvane::kUnboundAdapterID) return std::string();
  return " [" + Tr(adapter.Location0 == morvane::kNoLocation ? "unbenutzt" : "Nicht vorhanden") + "]";
}

// Serves both editing and deleting. Editing captures the adapter's address, which survives a move
// of the owning pointers. Deleting needs the position, which is stale after an erase, so
// DeleteAdapterMenu builds a new list on each pass.
void MainMenu::AdapterList(TextMenu& menu, bool remove) {
  for (size_t i = 0; i < model_.adapters.size(); ++i) {
    AdapterConfig* adapter = model_.adapters[i].get();
    TextMenu::Handler handler;
    if (remove) {
      handler = [this, i] {
        console_.Modified();
        model_.adapters.erase(model_.adapters.begin() + std::ptrdiff_t(i));
        return true;
      };
    } else {
      handler = [this, adapter] { return AdapterMenu(*adapter); };
    }
    console_.AddEntry(menu, ToScreen(adapter->ModelName()), AdapterSuffix(*adapter), std::move(handler));
  }
}

bool MainMenu::EditAdaptersMenu() {
  console_.ShowMenu([this](TextMenu& menu) { AdapterList(menu, false); });
  return true;
}

bool MainMenu::DeleteAdapterMenu() {
  // The list is shown again after each deletion; an empty list goes back.
  while (console_.Running() && !model_.adapters.empty()) {
    console_.DrawHeader();
    TextMenu menu;
    AdapterList(menu, true);
    if (!console_.RunMenu(menu)) break;
  }
  return true;
}

bool MainMenu::AdapterMenu(AdapterConfig& adapter) {
  constexpr uint32_t kAdapterSettings = 0x40 | 0x80 | 0x100;
  // With one line and none of the three settings, this menu would hold a single entry, so the
  // line's menu opens directly. The mask is 0x1C0: features of 0x200 miss it, 0x240 do not. The
  // size check also keeps front() off an empty list.
  if (adapter.lines.size() == 1 && (adapter.Features() & kAdapterSettings) == 0) {
    return lines_.LineMenu(*adapter.lines.front());
  }
  static const ChoiceTable kClock = {{0, 0, "Slave"}, {1, 0, "Master"}};
  static const ChoiceTable kLatency = {{2, 0, "2 ms"}, {4, 0, "4 ms"}, {8, 0, "8 ms"}, {16, 0, "16 ms"}};
  static const ChoiceTable kYesNo = {{0, 0, "Nein"}, {1, 0, "Ja"}};
  console_.ShowMenu([&](TextMenu& menu) {
    Console& c = console_;
    if (adapter.Features() & 0x40) {
      c.AddEntry(menu, Tr("Clock Synchronisation"), ChoiceLabel(adapter.MasterMode, kClock),
                 [&] { return c.ChoiceMenu(&adapter.MasterMode, kClock); });
    }
    if (adapter.Features() & 0x80) {
      c.AddEntry(menu, Tr("IRQ Latency"), ChoiceLabel(adapter.Latency, kLatency),
                 [&] { return c.ChoiceMenu(&adapter.Latency, kLatency); });
    }
    if (adapter.Features() & 0x100) {
      c.AddEntry(menu, Tr("Bus Mastering verwenden"), ChoiceLabel(adapter.BusMaster, kYesNo),
                 [&] { return c.ChoiceMenu(&adapter.BusMaster, kYesNo); });
    }
    for (size_t i = 0; i < adapter.lines.size(); ++i) {
      LineConfig* line = adapter.lines[i].get();
      // Lines count from 1 on the screen: index 0 is shown as 1.
      c.AddEntry(menu, Format(Tr("Anschluss %d").c_str(), int(i + 1)), {},
                 [this, line] { return lines_.LineMenu(*line); });
    }
  });
  return true;
}

// --- The configuration as a whole --------------------------------------------------------

bool MainMenu::ActivateConfiguration() {
  // An empty string means success; otherwise it is the reason to show, and the menus go on.
  const std::string error = console_.Activate();
  if (!error.empty()) console_.ShowError(error);
  return true;
}

bool MainMenu::SaveConfigurationMenu() {
  std::string name;
  if (!console_.InputText(Tr("Dateiname"), &name, 1)) return true;
  SerializeError error;
  // The error detail matters only for kNotSerializable; SaveMessage ignores it for other results.
  const FileStatus status = SaveConfigFile(name, model_, &error);
  if (status != FileStatus::kOk) {
    console_.ShowError(std::string(SaveMessage(status, error, wxString::FromUTF8(name.c_str())).utf8_str()));
  }
  return true;
}

bool MainMenu::LoadConfigurationMenu() {
  std::string name;
  if (!console_.InputText(Tr("Dateiname"), &name, 1)) return true;
  // The model changes only when the whole file is a valid block: a file
  // that cannot be read must not turn X, J into wiping the driver's
  // configuration.
  Bytes block;
  const FileStatus status = ReadConfigFile(name, &block);
  if (status != FileStatus::kOk) {
    console_.ShowError(std::string(LoadMessage(status, wxString::FromUTF8(name.c_str())).utf8_str()));
    return true;
  }
  model_.Clear();
  model_.ParseConfigBlock(block.data(), block.size());
  // The loaded configuration is only in memory until it is activated, so it counts as a change.
  console_.Modified();
  return true;
}

}  // namespace selvit
