// Selvit's main menu and adapter menus: the global CAPI and RAS services,
// the virtual COM ports, adding, editing and deleting adapters, and
// activating, saving and loading the configuration. The line menus hang
// below the adapter menus.
#pragma once
#include <cstdint>
#include <vector>

#include "selvit/line_menu.h"
#include "selvit/text_menu.h"

namespace selvit {

class MainMenu {
 public:
  // `supported`: the model codes the driver reported, in its order.
  MainMenu(Console& console, LineMenus& lines, std::vector<uint16_t> supported);

  // Shows the main menu until the user quits; clears the screen then.
  void Run();

  // One pass of the main menu's entries (for the screen and the benchmark).
  void Build(TextMenu& menu);

  bool ToggleCapiService();
  bool ToggleRasService();
  bool AddComPort();
  bool EditComPortsMenu();
  bool ComPortMenu(VirtualComPort& port);
  bool DeleteComPortMenu();
  bool AddAdapterMenu();
  bool FamilyMenu(uint16_t familyCode);
  bool CreateAdapter(uint16_t code);
  bool EditAdaptersMenu();
  bool AdapterMenu(AdapterConfig& adapter);
  bool DeleteAdapterMenu();
  bool ActivateConfiguration();
  bool SaveConfigurationMenu();
  bool LoadConfigurationMenu();

 private:
  // " [unbenutzt]", " [Nicht vorhanden]" or nothing.
  static std::string AdapterSuffix(const AdapterConfig& adapter);
  void AdapterList(TextMenu& menu, bool remove);

  Console& console_;
  ConfigModel& model_;
  LineMenus& lines_;
  std::vector<uint16_t> supported_;
};

}  // namespace selvit
