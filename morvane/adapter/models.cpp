// The table of adapter models. Names and families are exact byte strings:
// the codes computed from the names are stored in configuration blocks and
// in the driver's own table, so not one character of a name may change.
#include "morvane/adapter/models.h"

namespace morvane {

// clang-format off
const AdapterModel AdapterModelTable[] = {
    /*   0 */ {"Loopback BRI", "Loopback", ADAPTER_BUS_VIRTUAL, 2, 2, 0x057, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*   1 */ {"Loopback PRI", "Loopback", ADAPTER_BUS_VIRTUAL, 2, 30, 0x05D, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*   2 */ {"Velmora SIP Adapter", "", ADAPTER_BUS_VIRTUAL, 1, 120, 0x400, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*   3 */ {"Lumo Card", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x60009621, 0xFFFFFFFF, 0},
    /*   4 */ {"Calder ISA-Adapter", "Halvern AG", ADAPTER_BUS_ISA, 1, 2, 0x007, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*   5 */ {"Calder", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x10009621, 0xFFFFFFFF, 0},
    /*   6 */ {"Calder Mini a/b", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x20009621, 0xFFFFFFFF, 0},
    /*   7 */ {"Calder Ost", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x40009621, 0xFFFFFFFF, 0},
    /*   8 */ {"Calder Ost Pro", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x50009621, 0xFFFFFFFF, 0},
    /*   9 */ {"Calder PCI", "Halvern AG", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00020055, 0},
    /*  10 */ {"Calder Lite", "Halvern AG", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00010059, 0},
    /*  11 */ {"Ormsby Start", "Halvern AG", ADAPTER_BUS_SERIAL, 1, 1, 0x007, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  12 */ {"Halvern AG Quenbox", "Halvern AG", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /*  13 */ {"Brisko all inclusive", "Brisko", ADAPTER_BUS_SERIAL, 1, 1, 0x007, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  14 */ {"Brisko ISDN PCI a/b", "Brisko", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00020055, 0},
    /*  15 */ {"Brisko ISDN PCI", "Brisko", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00004055, 0},
    /*  16 */ {"Brisko ISDN USB", "Brisko", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /*  17 */ {"Velmora Pipit", "", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /*  18 */ {"Velmora Pipit 2", "", ADAPTER_BUS_USB, 1, 2, 0x037, 0x04D8FA0D, 0x00000000, 0},
    /*  19 */ {"Velmora Karst 1", "Velmora Karst", ADAPTER_BUS_PCI, 1, 30, 0x01D, 0x104CAC60, 0xEFBEADDE, 0},
    /*  20 */ {"Velmora Karst 1", "Velmora Karst", ADAPTER_BUS_PCI, 1, 30, 0x01D, 0x104CAC60, 0x12340101, 0},
    /*  21 */ {"Velmora Karst 2", "Velmora Karst", ADAPTER_BUS_PCI, 2, 30, 0x01D, 0x104CAC60, 0x12340103, 0},
    /*  22 */ {"Velmora Karst 4", "Velmora Karst", ADAPTER_BUS_PCI, 4, 30, 0x1DD, 0x104CA106, 0x12340109, 0},
    /*  23 */ {"Velmora Karst 1 B", "Velmora Karst", ADAPTER_BUS_PCI, 1, 30, 0x19D, 0x104CA106, 0x1234010F, 0},
    /*  24 */ {"Velmora Karst 1 B NT", "Velmora Karst", ADAPTER_BUS_PCI, 1, 30, 0x1DD, 0x104CA106, 0x12340110, 0},
    /*  25 */ {"Velmora Karst 2 B", "Velmora Karst", ADAPTER_BUS_PCI, 2, 30, 0x19D, 0x104CA106, 0x12340111, 0},
    /*  26 */ {"Velmora Karst 2 B NT", "Velmora Karst", ADAPTER_BUS_PCI, 2, 30, 0x1DD, 0x104CA106, 0x12340112, 0},
    /*  27 */ {"Velmora Karst 1 NT", "Velmora Karst", ADAPTER_BUS_PCI, 1, 30, 0x05D, 0x104CAC60, 0x12340105, 0},
    /*  28 */ {"Velmora Karst 2 NT", "Velmora Karst", ADAPTER_BUS_PCI, 2, 30, 0x05D, 0x104CAC60, 0x12340106, 0},
    /*  29 */ {"Velmora Karst T1 1", "Velmora Karst", ADAPTER_BUS_PCI, 1, 24, 0x01D, 0x104CAC60, 0x12340102, 0},
    /*  30 */ {"Velmora Karst T1 2", "Velmora Karst", ADAPTER_BUS_PCI, 2, 24, 0x01D, 0x104CAC60, 0x12340104, 0},
    /*  31 */ {"Velmora Karst T1 1 NT", "Velmora Karst", ADAPTER_BUS_PCI, 1, 24, 0x05D, 0x104CAC60, 0x12340107, 0},
    /*  32 */ {"Velmora Karst T1 2 NT", "Velmora Karst", ADAPTER_BUS_PCI, 2, 24, 0x05D, 0x104CAC60, 0x12340108, 0},
    /*  33 */ {"Velmora Dorne 1", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 30, 0x1BD, 0x104CA106, 0x1234010A, 0},
    /*  34 */ {"Velmora Dorne 2", "Velmora Dorne", ADAPTER_BUS_PCI, 2, 30, 0x1BD, 0x104CA106, 0x1234010C, 0},
    /*  35 */ {"Velmora Dorne 4", "Velmora Dorne", ADAPTER_BUS_PCI, 4, 30, 0x1FD, 0x104CA106, 0x1234010E, 0},
    /*  36 */ {"Velmora Dorne 1 NT", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 30, 0x1FD, 0x104CA106, 0x1234010B, 0},
    /*  37 */ {"Velmora Dorne 2 NT", "Velmora Dorne", ADAPTER_BUS_PCI, 2, 30, 0x1FD, 0x104CA106, 0x1234010D, 0},
    /*  38 */ {"Velmora Dorne 10", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 10, 0x19D, 0x104CA106, 0x12340113, 0},
    /*  39 */ {"Velmora Dorne 20", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 20, 0x19D, 0x104CA106, 0x12340114, 0},
    /*  40 */ {"Velmora Dorne 10 NT", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 10, 0x1DD, 0x104CA106, 0x12340115, 0},
    /*  41 */ {"Velmora Dorne 20 NT", "Velmora Dorne", ADAPTER_BUS_PCI, 1, 20, 0x1DD, 0x104CA106, 0x12340116, 0},
    /*  42 */ {"Velmora Fjell 1", "Velmora Fjell", ADAPTER_BUS_PCI, 1, 30, 0x1BD, 0x104CA106, 0x12340117, 0},
    /*  43 */ {"Velmora Fjell 1 NT", "Velmora Fjell", ADAPTER_BUS_PCI, 1, 30, 0x1FD, 0x104CA106, 0x12340118, 0},
    /*  44 */ {"Velmora Fjell 2", "Velmora Fjell", ADAPTER_BUS_PCI, 2, 30, 0x1BD, 0x104CA106, 0x12340119, 0},
    /*  45 */ {"Velmora Fjell 2 NT", "Velmora Fjell", ADAPTER_BUS_PCI, 2, 30, 0x1FD, 0x104CA106, 0x1234011A, 0},
    /*  46 */ {"Velmora Fjell 4", "Velmora Fjell", ADAPTER_BUS_PCI, 4, 30, 0x1FD, 0x104CA106, 0x1234011B, 0},
    /*  47 */ {"Velmora Lisk", "Velmora Lisk", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00020000, 0},
    /*  48 */ {"Velmora Lisk 2", "Velmora Lisk", ADAPTER_BUS_PCI, 2, 2, 0x017, 0x104CAC60, 0x12340301, 0},
    /*  49 */ {"Velmora Lisk 4", "Velmora Lisk", ADAPTER_BUS_PCI, 4, 2, 0x017, 0x104CAC60, 0x12340302, 0},
    /*  50 */ {"Velmora Lisk 8", "Velmora Lisk", ADAPTER_BUS_PCI, 8, 2, 0x017, 0x104CAC60, 0x12340303, 0},
    /*  51 */ {"Velmora Lisk 2 NT", "Velmora Lisk", ADAPTER_BUS_PCI, 2, 2, 0x057, 0x104CAC60, 0x12340304, 0},
    /*  52 */ {"Velmora Lisk 4 NT", "Velmora Lisk", ADAPTER_BUS_PCI, 4, 2, 0x057, 0x104CAC60, 0x12340305, 0},
    /*  53 */ {"Velmora Lisk 8 NT", "Velmora Lisk", ADAPTER_BUS_PCI, 8, 2, 0x057, 0x104CAC60, 0x12340306, 0},
    /*  54 */ {"Velmora Moor", "Velmora Moor", ADAPTER_BUS_PCI, 1, 2, 0x017, 0x1397B700, 0x00000000, 0},
    /*  55 */ {"Velmora Moor 2", "Velmora Moor", ADAPTER_BUS_PCI, 2, 2, 0x097, 0x139708B4, 0x12340301, 0},
    /*  56 */ {"Velmora Moor 4", "Velmora Moor", ADAPTER_BUS_PCI, 4, 2, 0x097, 0x139708B4, 0x12340302, 0},
    /*  57 */ {"Velmora Moor 8", "Velmora Moor", ADAPTER_BUS_PCI, 8, 2, 0x097, 0x139716B8, 0x12340303, 0},
    /*  58 */ {"Velmora Moor 1 NT", "Velmora Moor", ADAPTER_BUS_PCI, 1, 2, 0x057, 0x1397B701, 0x00000000, 0},
    /*  59 */ {"Velmora Moor 2 NT", "Velmora Moor", ADAPTER_BUS_PCI, 2, 2, 0x0F7, 0x139708B4, 0x12340304, 0},
    /*  60 */ {"Velmora Moor 4 NT", "Velmora Moor", ADAPTER_BUS_PCI, 4, 2, 0x0F7, 0x139708B4, 0x12340305, 0},
    /*  61 */ {"Velmora Moor 8 NT", "Velmora Moor", ADAPTER_BUS_PCI, 8, 2, 0x0F7, 0x139716B8, 0x12340306, 0},
    /*  62 */ {"Velmora Grauk 1", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 30, 0x0BD, 0x1204E236, 0x12340101, 0},
    /*  63 */ {"Velmora Grauk 2", "Velmora Grauk", ADAPTER_BUS_PCI, 2, 30, 0x0BD, 0x1204E236, 0x12340102, 0},
    /*  64 */ {"Velmora Grauk 4", "Velmora Grauk", ADAPTER_BUS_PCI, 4, 30, 0x0FD, 0x1204E236, 0x12340103, 0},
    /*  65 */ {"Velmora Grauk 1 NT", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 30, 0x0FD, 0x1204E236, 0x12340104, 0},
    /*  66 */ {"Velmora Grauk 2 NT", "Velmora Grauk", ADAPTER_BUS_PCI, 2, 30, 0x0FD, 0x1204E236, 0x12340105, 0},
    /*  67 */ {"Velmora Grauk 10", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 10, 0x09D, 0x1204E236, 0x12340106, 0},
    /*  68 */ {"Velmora Grauk 20", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 20, 0x09D, 0x1204E236, 0x12340108, 0},
    /*  69 */ {"Velmora Grauk 10 NT", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 10, 0x0DD, 0x1204E236, 0x12340107, 0},
    /*  70 */ {"Velmora Grauk 20 NT", "Velmora Grauk", ADAPTER_BUS_PCI, 1, 20, 0x0DD, 0x1204E236, 0x12340109, 0},
    /*  71 */ {"Velmora Nebb", "Velmora Nebb", ADAPTER_BUS_PCI, 1, 2, 0x097, 0x1204E236, 0x12340207, 0},
    /*  72 */ {"Velmora Nebb 2", "Velmora Nebb", ADAPTER_BUS_PCI, 2, 2, 0x097, 0x1204E236, 0x12340201, 0},
    /*  73 */ {"Velmora Nebb 4", "Velmora Nebb", ADAPTER_BUS_PCI, 4, 2, 0x097, 0x1204E236, 0x12340202, 0},
    /*  74 */ {"Velmora Nebb 8", "Velmora Nebb", ADAPTER_BUS_PCI, 8, 2, 0x097, 0x1204E236, 0x12340203, 0},
    /*  75 */ {"Velmora Nebb 1 NT", "Velmora Nebb", ADAPTER_BUS_PCI, 1, 2, 0x0F7, 0x1204E236, 0x12340208, 0},
    /*  76 */ {"Velmora Nebb 2 NT", "Velmora Nebb", ADAPTER_BUS_PCI, 2, 2, 0x0F7, 0x1204E236, 0x12340204, 0},
    /*  77 */ {"Velmora Nebb 4 NT", "Velmora Nebb", ADAPTER_BUS_PCI, 4, 2, 0x0F7, 0x1204E236, 0x12340205, 0},
    /*  78 */ {"Velmora Nebb 8 NT", "Velmora Nebb", ADAPTER_BUS_PCI, 8, 2, 0x0F7, 0x1204E236, 0x12340206, 0},
    /*  79 */ {"PnP Terminal Adapter TRICCY", "Dr. Neuhaus GmbH", ADAPTER_BUS_SERIAL, 1, 1, 0x002, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  80 */ {"Dr. Neuhaus NICCY FLASH@", "Dr. Neuhaus GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x622AD411, 0xFFFFFFFF, 0},
    /*  81 */ {"Dr. Neuhaus NICCY FLASH@ plus", "Dr. Neuhaus GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x622BD411, 0xFFFFFFFF, 0},
    /*  82 */ {"Dr. Neuhaus NICCY GO@", "Dr. Neuhaus GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x5001814C, 0xFFFFFFFF, 0},
    /*  83 */ {"NICCY Card 2000 plus", "Dr. Neuhaus GmbH", ADAPTER_BUS_PC_CARD, 1, 2, 0x007, 0x0000BFB2, 0xFFFFFFFF, 0},
    /*  84 */ {"Dr. Neuhaus NICCY EASY@", "Dr. Neuhaus GmbH", ADAPTER_BUS_PCI, 1, 2, 0x007, 0x12671016, 0xFFFFFFFF, 0},
    /*  85 */ {"Dr. Neuhaus NICCY 1016", "Dr. Neuhaus GmbH", ADAPTER_BUS_ISA, 1, 2, 0x007, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  86 */ {"Woerltronic A16", "Woerlein GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x40009621, 0xFFFFFFFF, 0},
    /*  87 */ {"Woerltronic A16 Pro", "Woerlein GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x50009621, 0xFFFFFFFF, 0},
    /*  88 */ {"Woerltronic SA16 PCI", "Woerlein GmbH", ADAPTER_BUS_PCI, 1, 2, 0x017, 0xE1590001, 0x00020055, 0},
    /*  89 */ {"Sedlbauer S0 2.0", "Tessaro", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  90 */ {"AVM Fritz!", "Tessaro", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  91 */ {"Teles S0 16.0", "Tessaro", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  92 */ {"Teles S0 16.3", "Tessaro", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  93 */ {"TELES.S0 16.3 Plug & Play", "Tessaro", ADAPTER_BUS_ISA_PNP, 1, 2, 0x017, 0x10212750, 0xFFFFFFFF, 0},
    /*  94 */ {"ELSA QuickStep 1000", "Tessaro", ADAPTER_BUS_ISA_PNP, 1, 2, 0x017, 0x33019315, 0xFFFFFFFF, 0},
    /*  95 */ {"ITK Columbus One", "Tessaro", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /*  96 */ {"Columbus Card", "Tessaro", ADAPTER_BUS_ISA_PNP, 1, 2, 0x017, 0x25008B26, 0xFFFFFFFF, 0},
    /*  97 */ {"CREATIX ISDN S0 PnP", "Tessaro", ADAPTER_BUS_ISA_PNP, 1, 2, 0x017, 0x0000980E, 0xFFFFFFFF, 0},
    /*  98 */ {"Cybermod ISDN ISA", "Tessaro", ADAPTER_BUS_ISA_PNP, 1, 2, 0x017, 0x5001814C, 0xFFFFFFFF, 0},
    /*  99 */ {"Cybermod ISDN PCI", "Tessaro", ADAPTER_BUS_PCI, 1, 2, 0x017, 0x12671016, 0xFFFFFFFF, 0},
    /* 100 */ {"LinTech C4", "LinTech AG", ADAPTER_BUS_ISA, 1, 2, 0x017, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /* 101 */ {"Miratel ISDN Phone", "Miratel Oy", ADAPTER_BUS_SERIAL, 1, 2, 0x002, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /* 102 */ {"tiptel 31 data", "tiptel AG", ADAPTER_BUS_SERIAL, 1, 1, 0x007, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    /* 103 */ {"tiptel 412 USB", "tiptel AG", ADAPTER_BUS_USB, 1, 2, 0x017, 0x0F290001, 0x00000000, 0},
    /* 104 */ {"tiptel ISDN-Mouse", "tiptel AG", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /* 105 */ {"USB ISDN-Adapter", "Diverse", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /* 106 */ {"Quick Com 128 USB", "Diverse", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /* 107 */ {"ISDN Internet TA USB", "Diverse", ADAPTER_BUS_USB, 1, 2, 0x017, 0x06E60024, 0x00000000, 0},
    /* 108 */ {"HFC-S-USB", "Diverse", ADAPTER_BUS_USB, 1, 2, 0x077, 0x07B00007, 0x00000000, 0},
    /* end */ {"", "", ADAPTER_BUS_END, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
};
// clang-format on

static_assert(sizeof(AdapterModelTable) / sizeof(AdapterModelTable[0]) == kAdapterModelCount + 1);
// The limit counts real rows and leaves out the end row, which the assertion above covers with its
// + 1: 109 models make an array of 110 entries. With 109 models the highest row index is 108. The
// largest count that still compiles is 255, whose last index is 254. A new model therefore needs
// two edits that go together, a row before the end row here and a higher kAdapterModelCount in
// models.h; with only one of them the assertion above stops the build.
static_assert(kAdapterModelCount < 256, "the adapter-add menu marks rows in a 256-bit set");

// Access by position, for callers that walk the table or hold a row number; FindAdapterModel is
// the way in by code. The result points into the constant table itself, so it stays valid for the
// whole run, is not owned by the caller and must not be freed. The table is built from constants
// alone and needs no start-up code, so this may be called even while other static objects are
// being constructed. An index is only a place in this table: inserting a row shifts the index of
// those after it, while their codes stay the same.
const AdapterModel* AdapterModelAt(size_t index) {
  // The bound is the number of real rows, so the end row never gets out as if it were a model.
  // Index 108 yields "HFC-S-USB", the last real row; index 109 would be the end row and yields
  // null, like any larger value. Because size_t is unsigned, a negative number converted to it
  // becomes very large and yields null too. A caller can thus count up from 0 until it gets null,
  // without knowing kAdapterModelCount. Only an index tells rows 19 and 20 apart from each other
  // by lookup, since both carry the name "Velmora Karst 1".
  return index < kAdapterModelCount ? &AdapterModelTable[index] : nullptr;
}

// A linear scan that recomputes every code: at this size it costs nothing,
// and no second copy of the codes can drift from the names.
const AdapterModel* FindAdapterModel(ModelCode code) {
  // The walk ends on the bus value and does not use kAdapterModelCount, so the end row must stay
  // last and keep ADAPTER_BUS_END. The bus is the field to test because the others can look empty
  // in a real row: rows 2, 17 and 18 have an empty family, and bus 0 is the valid ADAPTER_BUS_ISA,
  // as in row 4. The test runs before the body, so the code of the end row's empty name is never
  // compared and cannot match a caller's code. A real row given ADAPTER_BUS_END by mistake would
  // hide itself and the rows behind it.
  for (const AdapterModel* model = AdapterModelTable; model->bus != ADAPTER_BUS_END; ++model) {
    // Row order decides between equal codes. Rows 19 and 20 are both "Velmora Karst 1" and so have
    // the same code: the scan returns row 19, with hardwareId2 0xEFBEADDE, and does not get to row
    // 20, with 0x12340101. A caller that needs the exact board has to compare the hardware ids
    // itself. The ids could not replace the name as the key, though: rows 9, 14 and 88 share both
    // ids and are still three models. Only the name enters the code, so a change to a row's
    // family, bus or features leaves stored codes matching, while a changed letter or space in the
    // name does not.
    if (CodeOf(*model) == code) return model;
  }
  // Reached only after the code of all 109 real rows has been computed and compared, so a miss is
  // the most expensive case, while a match on row 0 takes a single CRC. Null means that no name in
  // the table has this code, which can happen with a code read from a stored configuration if its
  // model was renamed or removed here. There is no default model to fall back on, so callers must
  // test the result before they read a field or pass it to CodeOf, which takes a reference.
  return nullptr;
}

}  // namespace morvane
