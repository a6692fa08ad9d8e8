// The Velmora6205 E1 boards: one, two or four E1 lines of a QuadFALC behind
// the C6205 DSP board base. The DSP program, the sample ring, the crossbar,
// the EEPROM and the LEDs are the base's; this board boots its own DSP
// program, finds and sets up the QuadFALC, selects the clock line and
// drives its LED register. The framer is reached through the DSP's external
// memory spaces: a read of CE2 (0x02000000 + 4 x register) selects a
// register, which is then read or written at CE1 (0x01400000 + 4 x
// register), one register per 32-bit word, the low byte the value.
//
// The DSP program is not part of the driver: it is read at switch-on from
// the firmware file Velmora6205FirmwarePath() (1,400 + 192 little-endian
// 32-bit words); without it, or with a file of another size, the board
// stays off and the trace names the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/boards/c6205.h"
#include "morvane/boards/falc.h"

namespace morvane {

class Velmora6205Adapter;

namespace velmora6205 {
inline constexpr uint32_t kPartOne = 1400;
inline constexpr uint32_t kPartTwo = 192;
inline constexpr uint32_t kLedRegister = 0x00400000;
inline constexpr uint32_t kFramerData = 0x01400000;    // CE1
inline constexpr uint32_t kFramerSelect = 0x02000000;  // CE2
// The external memory interface's control words of CE1 and CE2.
inline constexpr uint32_t kEmifCe1 = 0x04;
inline constexpr uint32_t kEmifCe1Value = 0xF57F1523;
inline constexpr uint32_t kEmifCe2 = 0x10;
inline constexpr uint32_t kEmifCe2Value = 0x30F30323;
inline constexpr uint8_t kVersion = 0x4A;
inline constexpr uint8_t kQuadFalcVersion = 2;
inline constexpr uint8_t kGpc1 = 0x85;
inline constexpr uint8_t kCmr1 = 0x44;
inline constexpr uint8_t kSic2 = 0x3F;
inline constexpr uint8_t kLim0 = 0x36;
inline constexpr uint8_t kIpc = 0x08;
}  // namespace velmora6205

// <state directory>/firmware/velmora6205-dsp.bin
std::string Velmora6205FirmwarePath();
// The board's DSP program: exactly (1,400 + 192) x 4 bytes; false (traced
// with the board's name and the file) otherwise.
bool LoadVelmora6205Program(const char* boardName, std::vector<uint32_t>* image);

// A line: the Controller with its QuadFALC framer part and the C6205 DSP
// side.
class Velmora6205Controller : public FalcController, public C6205Controller {
 public:
  Velmora6205Controller(const AdapterContext& context, Velmora6205Adapter* adapter, uint8_t lineIndex);

  uint8_t ReadReg(uint8_t reg) override;
  void WriteReg(uint8_t reg, uint8_t value) override;
  // Line start: the framer channel of this line set up again, then the
  // QuadFALC line start.
  void DoActivateHardware() override;
  // The line's LED follows the synchronisation.
  void OnSync(bool synchronised) override;

 private:
  Velmora6205Adapter* Framers() const;
  uint16_t Base() const { return uint16_t(256 * LineIndex()); }
};

class Velmora6205Adapter : public C6205Adapter, public FalcAdapter {
 public:
  Velmora6205Adapter(const AdapterContext& context, const char* name, uint32_t lines);

  void UpdateLEDs() override;
  uint32_t StartBoard() override { return ProbeFramer(); }
  // GPC1 of framer channel 0 chooses the line whose receive clock the
  // board follows.
  void SelectClock(uint8_t lineIndex) override;

  // 1 when the DSP runs and the QuadFALC is found and set up, else 0.
  uint32_t ProbeFramer();
  // A framer register (channel base + register), selected first; under
  // DriverLock.
  uint8_t ReadFramer(uint16_t reg);
  void WriteFramer(uint16_t reg, uint8_t value);

  Velmora6205Controller* Line(size_t index) const { return index < kMaxLines ? lines_[index] : nullptr; }

 private:
  Velmora6205Controller* lines_[kMaxLines] = {};
};

// The model rows of the family ("Velmora Karst 4", "Velmora Karst 1 B",
// "Velmora Karst 2 B" and the NT forms): the variant by the PCI subsystem id.
Adapter* CreateVelmora6205Adapter(const AdapterContext& context);

}  // namespace morvane
