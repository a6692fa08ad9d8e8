#include "platform/host/cabling.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "morvane/adapter/models.h"
#include "morvane/boards/exar.h"
#include "morvane/boards/express.h"
#include "morvane/boards/hfcs0.h"
#include "morvane/orlune/event.h"
#include "platform/sim_e1line.h"
#include "platform/sim_exarboard.h"
#include "platform/sim_express.h"
#include "platform/sim_hfcmulti.h"
#include "platform/sim_hfcsingle.h"
#include "platform/sim_pipit.h"
#include "platform/sim_pipit2.h"
#include "platform/sim_s0bus.h"
#include "platform/sim_tj300.h"
#include "platform/sim_velmora.h"
#include "platform/sim_velmora6205.h"
#include "platform/sim_velmoras0.h"

namespace morvane::host {

namespace {

bool ParseNumber(std::string_view text, unsigned* value) {
  if (text.empty() || text.size() > 3) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseEnd(std::string_view text, CableEnd* end) {
  const size_t colon = text.find(':');
  return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), &end->board) &&
         ParseNumber(text.substr(colon + 1), &end->port);
}

}  // namespace

bool ParseCable(std::string_view text, Cable* cable, std::string* error) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || !ParseEnd(text.substr(0, dash), &cable->a) ||
      !ParseEnd(text.substr(dash + 1), &cable->b)) {
    *error = "--cable needs BOARD:PORT-BOARD:PORT, not \"" + std::string(text) + "\"";
    return false;
  }
  if (cable->a == cable->b) {
    *error = "--cable joins a port to itself: \"" + std::string(text) + "\"";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Line kinds

namespace {

// A USB S0 adapter's device model: what the bus talks to, and its one port
// as an end of an S0 bus.
class UsbS0Device {
 public:
  virtual ~UsbS0Device() = default;
  virtual platform::sim::UsbModel* Model() = 0;
  // The port's end, joining `bus` first when one is given and the port is
  // on none yet.
  virtual platform::sim::S0End* End(platform::sim::S0Bus* bus) = 0;
  virtual void Attach(platform::sim::SimUsbDevice*) {}
  // The adapter leaves its S0 line and its bus at once, as a pulled plug.
  virtual void Unplug(platform::sim::SimUsbDevice* device) = 0;
};

template <class M>
class UsbS0DeviceOf : public UsbS0Device {
 public:
  platform::sim::UsbModel* Model() override { return &model_; }
  platform::sim::S0End* End(platform::sim::S0Bus* bus) override {
    if (bus && !model_.End()) model_.Connect(bus);
    return model_.End();
  }
  // A model that unplugs itself needs its bus device.
  void Attach(platform::sim::SimUsbDevice* device) override {
    if constexpr (requires { model_.SetDevice(device); }) model_.SetDevice(device);
  }
  void Unplug(platform::sim::SimUsbDevice* device) override {
    if constexpr (requires { model_.Unplug(); }) {
      model_.Unplug();
    } else {
      if (platform::sim::S0End* end = model_.End()) end->Plug(false);
      device->Unplug();
    }
  }

 private:
  M model_;
};

}  // namespace

// One board on the simulated bus: its chip model, its ports and its kind.
struct SimulatedHardware::Board {
  const LineKind* kind = nullptr;  // null: no hardware
  unsigned ports = 0;
  std::unique_ptr<platform::sim::PciModel> chip;
  platform::sim::SimPciFunction* function = nullptr;
  // A USB board: its device model on the simulated USB bus instead.
  std::unique_ptr<UsbS0Device> usbModel;
  platform::sim::SimUsbDevice* usbDevice = nullptr;
};

// What cables make: one line per group of joined ports.
struct SimulatedHardware::Line {
  virtual ~Line() = default;
  virtual void Join(Board* board, unsigned port) = 0;
  virtual void Plug(Board* board, unsigned port, bool connected) = 0;
  // Makes the port's end send the alarm indication signal (all ones), or
  // stop; false where the line kind has no such signal.
  virtual bool SendAis(Board*, unsigned, bool) { return false; }
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct SimulatedHardware::LineKind {
  const char* name;
  // The chip model of a board of this kind and its port count; none when
  // the model is not of this kind.
  std::unique_ptr<platform::sim::PciModel> (*chipFor)(const AdapterModel& model, unsigned* ports);
  std::unique_ptr<Line> (*newLine)();
  // The board's register windows, and how its chip raises the function's
  // interrupt.
  std::vector<platform::sim::BarLayout> (*bars)();
  void (*wire)(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function);
  // S0 kinds: the port's end of an S0 bus, joining it to `bus` first when
  // one is given (as a terminal until the chip's registers say otherwise).
  platform::sim::S0End* (*s0End)(platform::sim::PciModel* chip, unsigned port, platform::sim::S0Bus* bus) = nullptr;
  // E1 kinds: the port's framer channel, and whether the board's host has
  // not yet taken what the line gave it (the line waits then).
  platform::sim::E1Endpoint* (*e1End)(platform::sim::PciModel* chip, unsigned port) = nullptr;
  bool (*hostBehind)(const platform::sim::PciModel* chip) = nullptr;
};

namespace {

// S0: the multi-port HFC boards; their ports on one S0 bus per group.
std::unique_ptr<platform::sim::PciModel> HfcMultiFor(const AdapterModel& model, unsigned* ports) {
  const HfcS0Kind kind = HfcS0KindOf(model.hardwareId2);
  if (kind.ports == 0 || std::string_view(kind.name) != model.name) return nullptr;
  *ports = kind.ports;
  return std::make_unique<platform::sim::SimHfcMulti>();
}

// The driver has not yet taken what a line gave it: its worker, which
// moves the received blocks on, still has work queued. A line waits then,
// so that a loaded machine slows the simulated wire down instead of
// overrunning the channels' receive rings (real hardware would lose the
// data; a simulation on a shared machine should not).
bool DriverBehind() { return !WorkerIdle(); }

// The port's end of an S0 bus, on a PCI chip or a USB device model.
platform::sim::S0End* S0EndOf(SimulatedHardware::Board* board, unsigned port, platform::sim::S0Bus* bus) {
  if (board->usbModel) return board->usbModel->End(bus);
  return board->kind->s0End(board->chip.get(), port, bus);
}

// Every S0 kind's boards share one bus per group of joined ports. The bus
// waits for the driver's worker and for every board on it that can tell
// that its host has not yet taken what the bus gave it.
struct S0Line : SimulatedHardware::Line {
  platform::sim::S0Bus bus;
  std::vector<const SimulatedHardware::Board*> holders;
  void Join(SimulatedHardware::Board* board, unsigned port) override {
    S0EndOf(board, port, &bus);
    if (board->kind && board->kind->hostBehind && std::find(holders.begin(), holders.end(), board) == holders.end())
      holders.push_back(board);
  }
  void Plug(SimulatedHardware::Board* board, unsigned port, bool connected) override {
    if (auto* end = S0EndOf(board, port, nullptr)) end->Plug(connected);
  }
  void Start() override {
    bus.Start([this] {
      for (const SimulatedHardware::Board* board : holders)
        if (board->kind->hostBehind(board->chip.get())) return true;
      return DriverBehind();
    });
  }
  void Stop() override { bus.Stop(); }
};

std::vector<platform::sim::BarLayout> HfcMultiBars() { return {{true, platform::sim::SimHfcMulti::kIoLength}}; }

void WireHfcMulti(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimHfcMulti*>(chip)->OnInterrupt([function] { function->RaiseInterrupt(); });
}

platform::sim::S0End* HfcMultiEnd(platform::sim::PciModel* chip, unsigned port, platform::sim::S0Bus* bus) {
  auto* multi = static_cast<platform::sim::SimHfcMulti*>(chip);
  if (bus) multi->Connect(uint8_t(port), bus, platform::sim::S0Role::kTerminal);
  return multi->End(uint8_t(port));
}

// S0: the single-port HFC boards (terminal and network model), by their
// PCI ids; their one port joins the same buses as the multi-port boards'.
std::unique_ptr<platform::sim::PciModel> HfcSingleFor(const AdapterModel& model, unsigned* ports) {
  if (model.hardwareId1 != 0x1397B700 && model.hardwareId1 != 0x1397B701 && model.hardwareId1 != 0x13972BD0)
    return nullptr;
  *ports = 1;
  return std::make_unique<platform::sim::SimHfcSingle>();
}

std::vector<platform::sim::BarLayout> HfcSingleBars() { return {{true, platform::sim::SimHfcSingle::kIoLength}}; }

void WireHfcSingle(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  auto* single = static_cast<platform::sim::SimHfcSingle*>(chip);
  single->AttachTo(function);
  single->OnInterrupt([function] { function->RaiseInterrupt(); });
}

platform::sim::S0End* HfcSingleEnd(platform::sim::PciModel* chip, unsigned, platform::sim::S0Bus* bus) {
  auto* single = static_cast<platform::sim::SimHfcSingle*>(chip);
  if (bus) single->Connect(bus, platform::sim::S0Role::kTerminal);
  return single->End();
}

std::unique_ptr<SimulatedHardware::Line> NewS0Line() { return std::unique_ptr<SimulatedHardware::Line>(new S0Line()); }

// S0: the TJ300 card, its one port a terminal end of an S0 bus.
constexpr uint32_t kTj300PciId = 0xE1590001;

std::unique_ptr<platform::sim::PciModel> Tj300For(const AdapterModel& model, unsigned* ports) {
  if (model.hardwareId1 != kTj300PciId || model.lines != 1) return nullptr;
  *ports = 1;
  return std::make_unique<platform::sim::SimTj300>();
}

void WireTj300(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimTj300*>(chip)->SetFunction(function);
}

platform::sim::S0End* Tj300End(platform::sim::PciModel* chip, unsigned, platform::sim::S0Bus* bus) {
  auto* tj300 = static_cast<platform::sim::SimTj300*>(chip);
  if (bus) tj300->Connect(bus);
  return tj300->End();
}

// S0: the multi-port boards with DSP and CPLD ("Velmora Lisk 2/4/8" and NT
// forms): the PCI id of the Velmora E1 boards, subsystems 0x12340301-306,
// two channels a port. Their row stands before the E1 rows, which would
// take the two-port one for a two-line E1 board.
std::unique_ptr<platform::sim::PciModel> VelmoraS0For(const AdapterModel& model, unsigned* ports) {
  if (model.hardwareId1 != 0x104CAC60 || model.channels != 2) return nullptr;
  if (model.hardwareId2 < 0x12340301 || model.hardwareId2 > 0x12340306) return nullptr;
  *ports = model.lines;
  return std::make_unique<platform::sim::SimVelmoraS0>(model.lines);
}

void WireVelmoraS0(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimVelmoraS0*>(chip)->SetFunction(function);
}

platform::sim::S0End* VelmoraS0End(platform::sim::PciModel* chip, unsigned port, platform::sim::S0Bus* bus) {
  auto* board = static_cast<platform::sim::SimVelmoraS0*>(chip);
  return bus ? board->Connect(port, bus) : board->End(port);
}

// E1: the Velmora PCI E1/T1 boards (the QuadFALC ones); two ports joined by
// a cable share one E1 line.
constexpr uint32_t kVelmoraPciId = 0x104CAC60;

// The T1 models (24 channels a line) have a row of their own: a cable joins
// two lines of one standard.
constexpr uint8_t kT1Channels = 24;

std::unique_ptr<platform::sim::PciModel> VelmoraFor(const AdapterModel& model, unsigned* ports, bool t1) {
  if (model.hardwareId1 != kVelmoraPciId || model.lines == 0 || model.lines > 2) return nullptr;
  if ((model.channels == kT1Channels) != t1) return nullptr;
  *ports = model.lines;
  return std::make_unique<platform::sim::SimVelmora>(model.lines);
}
std::unique_ptr<platform::sim::PciModel> VelmoraE1For(const AdapterModel& model, unsigned* ports) {
  return VelmoraFor(model, ports, false);
}
std::unique_ptr<platform::sim::PciModel> VelmoraT1For(const AdapterModel& model, unsigned* ports) {
  return VelmoraFor(model, ports, true);
}

void WireVelmora(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimVelmora*>(chip)->SetFunction(function);
}

// An E1 board model's framer channel of a port (`Port` the model's call
// for it), and whether its host is behind.
template <class Chip, auto Port>
platform::sim::E1Endpoint* FramerOfPort(platform::sim::PciModel* chip, unsigned port) {
  return &(static_cast<Chip*>(chip)->*Port)(port);
}
template <class Chip>
bool HostBehindOf(const platform::sim::PciModel* chip) {
  return static_cast<const Chip*>(chip)->HostBehind();
}

// An E1 line has two ends: the first two ports that join it take them, in
// the order of the cables; a third port stays off the line. The ends may
// be framer channels of boards of any E1 kind.
struct E1Line : SimulatedHardware::Line {
  platform::sim::E1Line line;
  std::vector<SimulatedHardware::Board*> boards;
  unsigned ends = 0;
  // Which end each joined port is: (board, port) in joining order.
  std::vector<std::pair<SimulatedHardware::Board*, unsigned>> endPorts;

  int EndOf(SimulatedHardware::Board* board, unsigned port) const {
    for (size_t i = 0; i < endPorts.size(); ++i)
      if (endPorts[i] == std::make_pair(board, port)) return int(i);
    return -1;
  }

  void Join(SimulatedHardware::Board* board, unsigned port) override {
    if (ends == 2) return;
    endPorts.emplace_back(board, port);
    line.Attach(ends++, board->kind->e1End(board->chip.get(), port));
    if (std::find(boards.begin(), boards.end(), board) == boards.end()) boards.push_back(board);
  }
  void Start() override {
    line.Start([this] {
      for (const SimulatedHardware::Board* board : boards)
        if (board->kind->hostBehind && board->kind->hostBehind(board->chip.get())) return true;
      return DriverBehind();
    });
  }
  void Stop() override { line.Stop(); }
  // Either end pulled takes the signal away both ways.
  void Plug(SimulatedHardware::Board* board, unsigned port, bool connected) override {
    if (EndOf(board, port) >= 0) line.SetPlugged(connected);
  }
  bool SendAis(SimulatedHardware::Board* board, unsigned port, bool on) override {
    const int end = EndOf(board, port);
    if (end < 0) return false;
    line.InjectAis(end, on);
    return true;
  }
};

std::unique_ptr<SimulatedHardware::Line> NewE1Line() { return std::unique_ptr<SimulatedHardware::Line>(new E1Line()); }

// E1: the Exar E1 boards, one framer channel per port.
constexpr uint32_t kExarPciId = 0x104CA106;

std::unique_ptr<platform::sim::PciModel> ExarFor(const AdapterModel& model, unsigned* ports) {
  if (model.hardwareId1 != kExarPciId) return nullptr;
  const ExarVariant* variant = FindExarVariant(model.hardwareId2);
  if (!variant) return nullptr;
  *ports = variant->lines;
  return std::make_unique<platform::sim::SimExarBoard>(variant->lines);
}
void WireExar(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimExarBoard*>(chip)->SetFunction(function);
}

// E1: the Velmora6205 boards, a QuadFALC behind a C6205 DSP.
constexpr uint32_t kC6205PciId = 0x104CA106;
constexpr uint32_t kVelmora6205Ids[] = {0x12340109, 0x1234010F, 0x12340110, 0x12340111, 0x12340112};

std::unique_ptr<platform::sim::PciModel> Velmora6205For(const AdapterModel& model, unsigned* ports) {
  if (model.hardwareId1 != kC6205PciId || std::find(std::begin(kVelmora6205Ids), std::end(kVelmora6205Ids),
                                                     model.hardwareId2) == std::end(kVelmora6205Ids))
    return nullptr;
  *ports = model.lines;
  return std::make_unique<platform::sim::SimVelmora6205>();
}

void WireVelmora6205(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimVelmora6205*>(chip)->SetFunction(function);
}

// The express boards ("Velmora Grauk" E1, "Velmora Nebb" S0): their logic
// model with the Exar framer's channels on E1 lines or the HFC chips' ports
// on S0 buses; a line waits while the board's last ring half is not taken.
constexpr uint32_t kExpressPciId = 0x1204E236;

std::unique_ptr<platform::sim::PciModel> ExpressFor(const AdapterModel& model, unsigned* ports, bool e1) {
  if (model.hardwareId1 != kExpressPciId) return nullptr;
  const ExpressKind kind = e1 ? ExpressE1KindOf(model.hardwareId2) : ExpressS0KindOf(model.hardwareId2);
  if (kind.lines == 0) return nullptr;
  *ports = kind.lines;
  using platform::sim::SimExpress;
  return std::make_unique<SimExpress>(e1 ? SimExpress::Kind::kE1 : SimExpress::Kind::kS0, kind.lines);
}
std::unique_ptr<platform::sim::PciModel> ExpressE1For(const AdapterModel& model, unsigned* ports) {
  return ExpressFor(model, ports, true);
}
std::unique_ptr<platform::sim::PciModel> ExpressS0For(const AdapterModel& model, unsigned* ports) {
  return ExpressFor(model, ports, false);
}
void WireExpress(platform::sim::PciModel* chip, platform::sim::SimPciFunction* function) {
  static_cast<platform::sim::SimExpress*>(chip)->SetFunction(function);
}
platform::sim::S0End* ExpressS0End(platform::sim::PciModel* chip, unsigned port, platform::sim::S0Bus* bus) {
  return HfcMultiEnd(&static_cast<platform::sim::SimExpress*>(chip)->Chip(port), port % 4, bus);
}


const SimulatedHardware::LineKind kLineKinds[] = {
    {"S0", &HfcMultiFor, &NewS0Line, &HfcMultiBars, &WireHfcMulti, &HfcMultiEnd},
    {"S0", &HfcSingleFor, &NewS0Line, &HfcSingleBars, &WireHfcSingle, &HfcSingleEnd},
    {"S0", &Tj300For, &NewS0Line, &platform::sim::SimTj300::Bars, &WireTj300, &Tj300End},
    // The multi-port S0 boards with DSP and CPLD.
    {"S0", &VelmoraS0For, &NewS0Line, &platform::sim::SimVelmoraS0::Bars, &WireVelmoraS0, &VelmoraS0End, nullptr,
     &HostBehindOf<platform::sim::SimVelmoraS0>},
    {"E1", &VelmoraE1For, &NewE1Line, &platform::sim::SimVelmora::Bars, &WireVelmora, nullptr,
     &FramerOfPort<platform::sim::SimVelmora, &platform::sim::SimVelmora::Framer>,
     &HostBehindOf<platform::sim::SimVelmora>},
    // The same line carries 24 channels in SF or ESF frames when the lines'
    // framers are set up for T1.
    {"T1", &VelmoraT1For, &NewE1Line, &platform::sim::SimVelmora::Bars, &WireVelmora, nullptr,
     &FramerOfPort<platform::sim::SimVelmora, &platform::sim::SimVelmora::Framer>,
     &HostBehindOf<platform::sim::SimVelmora>},
    // The Exar E1 boards (C6205 DSP, Exar framer).
    {"E1", &ExarFor, &NewE1Line, &platform::sim::SimC6205::Bars, &WireExar, nullptr,
     &FramerOfPort<platform::sim::SimExarBoard, &platform::sim::SimExarBoard::LineChannel>,
     &HostBehindOf<platform::sim::SimExarBoard>},
    // The Velmora6205 boards (C6205 DSP, QuadFALC).
    {"E1", &Velmora6205For, &NewE1Line, &platform::sim::SimC6205::Bars, &WireVelmora6205, nullptr,
     &FramerOfPort<platform::sim::SimVelmora6205, &platform::sim::SimVelmora6205::Framer>,
     &HostBehindOf<platform::sim::SimVelmora6205>},
    // The express boards: the E1 board's framer channels share the E1 line
    // with the other families' framers.
    {"E1", &ExpressE1For, &NewE1Line, &platform::sim::SimExpress::Bars, &WireExpress, nullptr,
     &FramerOfPort<platform::sim::SimExpress, &platform::sim::SimExpress::E1End>,
     &HostBehindOf<platform::sim::SimExpress>},
    {"S0", &ExpressS0For, &NewS0Line,
     &platform::sim::SimExpress::Bars, &WireExpress, &ExpressS0End, nullptr,
     &HostBehindOf<platform::sim::SimExpress>},
};

// USB: the S0 adapters, each with its device model on the simulated USB
// bus, its one port an end of the same S0 buses as the PCI boards': the
// "Velmora Pipit" a terminal, the "Velmora Pipit 2" terminal or network side
// as its registers choose.
const SimulatedHardware::LineKind kUsbS0 = {
    "S0", [](const AdapterModel&, unsigned*) { return std::unique_ptr<platform::sim::PciModel>(); }, &NewS0Line,
    nullptr, nullptr, nullptr};

struct UsbRow {
  uint32_t usbId;
  std::unique_ptr<UsbS0Device> (*make)();
};

const UsbRow kUsbRows[] = {
    {0x06E60024, [] { return std::unique_ptr<UsbS0Device>(new UsbS0DeviceOf<platform::sim::SimPipit>()); }},
    {0x04D8FA0D, [] { return std::unique_ptr<UsbS0Device>(new UsbS0DeviceOf<platform::sim::SimPipit2>()); }},
};

const UsbRow* UsbRowOf(const AdapterModel* model) {
  if (!model || model->bus != ADAPTER_BUS_USB) return nullptr;
  for (const UsbRow& row : kUsbRows)
    if (row.usbId == model->hardwareId1) return &row;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

SimulatedHardware::SimulatedHardware() = default;

SimulatedHardware::~SimulatedHardware() {
  Stop();
  // The lines go before the chips their ends belong to; the bus, which
  // calls into the chips, before both.
  bus_.reset();
  lines_.clear();
  boards_.clear();
}

platform::sim::SimPciFunction* SimulatedHardware::AddBoard(const std::string& name) {
  boards_.push_back(std::make_unique<Board>());
  Board& board = *boards_.back();
  const AdapterModel* model = FindAdapterModel(Crc16Text(name.c_str()));
  if (const UsbRow* row = UsbRowOf(model)) {
    if (!bus_) bus_ = std::make_unique<platform::sim::SimBus>();
    board.kind = &kUsbS0;
    board.ports = 1;
    board.usbModel = row->make();
    board.usbDevice = bus_->AddUsbDevice(board.usbModel->Model());
    board.usbModel->Attach(board.usbDevice);
    return nullptr;
  }
  if (!model || model->bus != ADAPTER_BUS_PCI) return nullptr;
  for (const LineKind& kind : kLineKinds) {
    board.chip = kind.chipFor(*model, &board.ports);
    if (!board.chip) continue;
    board.kind = &kind;
    break;
  }
  if (!board.kind) return nullptr;
  if (!bus_) bus_ = std::make_unique<platform::sim::SimBus>();
  const platform::sim::PciIdentity identity{
      uint16_t(model->hardwareId1 >> 16), uint16_t(model->hardwareId1),  uint16_t(model->hardwareId2 >> 16),
      uint16_t(model->hardwareId2),       0x020400 /* ISDN controller */, 1};
  board.function = bus_->AddPciFunction(identity, board.kind->bars(), board.chip.get());
  board.kind->wire(board.chip.get(), board.function);
  return board.function;
}

platform::DEVICE_OBJECT* SimulatedHardware::UsbPdo(size_t board) const {
  return board < boards_.size() && boards_[board]->usbDevice ? boards_[board]->usbDevice->Pdo() : nullptr;
}

bool SimulatedHardware::Connect(const std::vector<Cable>& cables, std::string* error) {
  // Groups of joined ports: each port's group, merged cable by cable.
  std::map<std::pair<unsigned, unsigned>, unsigned> group;
  unsigned groups = 0;
  auto check = [&](const CableEnd& end) {
    if (end.board >= boards_.size() || !boards_[end.board]->kind) {
      *error = "--cable names board " + std::to_string(end.board) + ", which has no simulated hardware";
      return false;
    }
    if (end.port >= boards_[end.board]->ports) {
      *error = "--cable names port " + std::to_string(end.port) + " of board " + std::to_string(end.board) +
               ", which has " + std::to_string(boards_[end.board]->ports);
      return false;
    }
    return true;
  };
  for (const Cable& cable : cables) {
    if (!check(cable.a) || !check(cable.b)) return false;
    // Rows of one line kind (the S0 chips) join the same lines.
    if (std::string_view(boards_[cable.a.board]->kind->name) != boards_[cable.b.board]->kind->name) {
      *error = "--cable joins boards of different line kinds";
      return false;
    }
    const auto a = std::make_pair(cable.a.board, cable.a.port);
    const auto b = std::make_pair(cable.b.board, cable.b.port);
    const bool hasA = group.count(a) != 0;
    const bool hasB = group.count(b) != 0;
    if (!hasA && !hasB) {
      group[a] = group[b] = groups++;
    } else if (hasA && !hasB) {
      group[b] = group[a];
    } else if (!hasA && hasB) {
      group[a] = group[b];
    } else {
      const unsigned from = group[b], to = group[a];
      for (auto& [port, g] : group) {
        if (g == from) g = to;
      }
    }
  }
  std::map<unsigned, Line*> made;
  for (const auto& [port, g] : group) {
    Board* board = boards_[port.first].get();
    Line*& line = made[g];
    if (!line) {
      lines_.push_back(board->kind->newLine());
      line = lines_.back().get();
    }
    line->Join(board, port.second);
    joined_.push_back({{port.first, port.second}, line});
  }
  // A port on no cable stays on no line: it hears nothing.
  return true;
}

void SimulatedHardware::Start() {
  for (auto& line : lines_) line->Start();
  const char* control = std::getenv("MORVANE_CABLE_CONTROL");
  if (!control || !*control || watcher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this, path = std::string(control)] { WatchControl(path); });
}

void SimulatedHardware::Stop() {
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watching_ = false;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (auto& line : lines_) line->Stop();
}

SimulatedHardware::Line* SimulatedHardware::LineOf(const CableEnd& end) const {
  for (const PortOnLine& joined : joined_)
    if (joined.end == end) return joined.line;
  return nullptr;
}

bool SimulatedHardware::PlugPort(const CableEnd& end, bool connected) {
  Line* line = LineOf(end);
  if (!line) return false;
  line->Plug(boards_[end.board].get(), end.port, connected);
  return true;
}

bool SimulatedHardware::ControlUsb(std::string_view verb, std::string_view what, std::string* error) {
  const size_t space = what.find(' ');
  unsigned index = 0;
  const bool stall = verb == "stall";
  unsigned endpoint = 0;
  bool good = ParseNumber(what.substr(0, space), &index);
  if (stall) {
    const std::string_view address = space == std::string_view::npos ? std::string_view() : what.substr(space + 1);
    good = good && address.size() == 4 && address.substr(0, 2) == "0x";
    if (good) {
      const auto [at, ec] = std::from_chars(address.data() + 2, address.data() + 4, endpoint, 16);
      good = ec == std::errc() && at == address.data() + 4;
    }
  } else {
    good = good && space == std::string_view::npos;
  }
  if (!good) {
    *error = "cable control: \"" + std::string(verb) + " " + std::string(what) + "\" is not " +
             (stall ? "stall BOARD 0xEP" : "unplug BOARD");
    return false;
  }
  Board* board = index < boards_.size() ? boards_[index].get() : nullptr;
  if (!board || !board->usbDevice) {
    *error = "cable control: board " + std::to_string(index) + " is no USB adapter";
    return false;
  }
  if (stall) {
    board->usbDevice->Stall(uint8_t(endpoint));
    return true;
  }
  board->usbModel->Unplug(board->usbDevice);
  if (removalNotice_) removalNotice_(board->usbDevice->Pdo());
  return true;
}

bool SimulatedHardware::Control(std::string_view line, std::string* error) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return true;
  const size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  if ((verb == "unplug" || verb == "stall") && space != std::string_view::npos)
    return ControlUsb(verb, line.substr(space + 1), error);
  CableEnd end;
  const bool known = verb == "pull" || verb == "plug" || verb == "ais" || verb == "noais";
  if (space == std::string_view::npos || !known || !ParseEnd(line.substr(space + 1), &end)) {
    *error = "cable control: \"" + std::string(line) +
             "\" is not pull, plug, ais or noais BOARD:PORT, unplug BOARD or stall BOARD 0xEP";
    return false;
  }
  Line* joined = LineOf(end);
  if (!joined) {
    *error = "cable control: port " + std::to_string(end.board) + ":" + std::to_string(end.port) + " is on no cable";
    return false;
  }
  if (verb == "pull" || verb == "plug") {
    joined->Plug(boards_[end.board].get(), end.port, verb == "plug");
  } else if (!joined->SendAis(boards_[end.board].get(), end.port, verb == "ais")) {
    *error = "cable control: the line of port " + std::to_string(end.board) + ":" + std::to_string(end.port) +
             " carries no alarm indication signal";
    return false;
  }
  return true;
}

void SimulatedHardware::WatchControl(std::string path) {
  // A file that appears is taken whole: renamed first, so that a writer
  // that is still at it writes a new one, then read and removed.
  const std::string taken = path + ".taken";
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (watching_) {
    watchWake_.wait_for(lock, std::chrono::milliseconds(10));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    std::filesystem::rename(path, taken, ec);
    if (ec) continue;
    std::ifstream in(taken);
    for (std::string line; std::getline(in, line);) {
      std::string error;
      if (!Control(line, &error)) std::fprintf(stderr, "%s\n", error.c_str());
    }
    in.close();
    std::filesystem::remove(taken, ec);
  }
}

}  // namespace morvane::host
