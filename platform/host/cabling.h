// The simulated hardware of the host's boards and the cables between their
// ports.
//
// A board whose model has a chip model gets a PCI function on the host's
// simulated bus, with that model behind its registers; the device manager
// hands the function's physical device object to the driver (the USB
// adapters "Velmora Pipit" and "Velmora Pipit 2" get a device with their
// model on the simulated USB bus instead, the one port an S0 end like the
// PCI boards'). A cable joins
// two ports: "--cable BOARD:PORT-BOARD:PORT", boards counted from 0 in the
// order of their --board options, ports from 0 on each board. Ports that
// cables join into one group share one line: for the S0 boards one S0 bus
// (the chip's registers choose which port is its network side; a TJ300
// card's one port is a terminal), for the Velmora E1 boards one E1 line
// (its two ends the first two ports), for the Velmora T1 boards the same
// line in its T1 form, for the Velmora6205 boards (a QuadFALC behind a
// C6205 DSP) an E1 line between their own ports. Each line
// kind is one row of a small table (which boards it serves, how a line is
// made and how a port joins it), so another kind joins the table without
// touching the rest.
//
// Tests change the lines at run time: with MORVANE_CABLE_CONTROL naming a
// file, the running lines look at that file every few milliseconds and
// carry out its lines, "pull BOARD:PORT" (the port hears nothing and is
// heard by nobody; on an E1 line either end pulled is loss of signal both
// ways) or "plug BOARD:PORT" (back on its line), "ais BOARD:PORT" or
// "noais BOARD:PORT" (that end of an E1 line sends all ones, or stops),
// "unplug BOARD" (a USB adapter vanishes from its bus and from its S0 line;
// the removal notice tells the device manager) or "stall BOARD ENDPOINT"
// (that endpoint of a USB adapter halts until the driver resets its pipe;
// the endpoint's address in hex, "0x81"), then remove it. Writers write
// another name and rename it into place.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/bus_sim.h"

namespace morvane::host {

struct CableEnd {
  unsigned board = 0;
  unsigned port = 0;
  bool operator==(const CableEnd&) const = default;
};

struct Cable {
  CableEnd a;
  CableEnd b;
};

// "B:P-B:P" with decimal numbers; false with a message for anything else.
bool ParseCable(std::string_view text, Cable* cable, std::string* error);

class SimulatedHardware {
 public:
  SimulatedHardware();
  ~SimulatedHardware();
  SimulatedHardware(const SimulatedHardware&) = delete;
  SimulatedHardware& operator=(const SimulatedHardware&) = delete;

  // The board at the next place: its PCI function when its model has a
  // chip model, else null (the board runs without hardware). Boards are
  // counted either way.
  platform::sim::SimPciFunction* AddBoard(const std::string& model);
  // The physical device object of a USB board's simulated device (the
  // "Velmora Pipit" and "Velmora Pipit 2"), else null.
  platform::DEVICE_OBJECT* UsbPdo(size_t board) const;
  // Joins the ports as the cables say; false with a message for a board or
  // port that does not exist or a cable between boards of different kinds.
  bool Connect(const std::vector<Cable>& cables, std::string* error);
  // The lines run from now on (in real time, or on the settable clock).
  void Start();
  void Stop();
  // Pulls the port's cable out (false) or plugs it back (true); false for
  // a port on no line.
  bool PlugPort(const CableEnd& end, bool connected);
  // Carries out one line of the control file; false with a message for a
  // line it does not understand.
  bool Control(std::string_view line, std::string* error);
  // Called (on the control file's thread) with the physical device object
  // of a USB board that was unplugged, after its device vanished from the
  // bus: the bus driver's report of a surprise removal. Set before Start.
  using RemovalNotice = std::function<void(platform::DEVICE_OBJECT* pdo)>;
  void OnRemoval(RemovalNotice notice) { removalNotice_ = std::move(notice); }

  // A line kind: which boards it serves and how their ports join.
  struct Board;
  struct LineKind;
  struct Line;

 private:
  std::unique_ptr<platform::sim::SimBus> bus_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::unique_ptr<Line>> lines_;
  struct PortOnLine {
    CableEnd end;
    Line* line;
  };
  std::vector<PortOnLine> joined_;

  Line* LineOf(const CableEnd& end) const;
  bool ControlUsb(std::string_view verb, std::string_view what, std::string* error);
  RemovalNotice removalNotice_;
  void WatchControl(std::string path);
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watching_ = false;
};

}  // namespace morvane::host
