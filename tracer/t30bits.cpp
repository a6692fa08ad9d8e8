/*
 * Describes the information fields of T.30 fax frames as constexpr decode programs and picks one
 * by the frame's control field octet. Cap, Set and kExtend supply recurring pieces, which Ops and
 * Join combine into one op array for each layout. kFaxControlFields ties octet patterns to names
 * and, for signals with a field laid out here, to a program. DecodeT30Frame writes the address,
 * control and control field octets itself and hands the rest to RunDecodeProgram. Within an octet
 * the programs list bits from the top downward.
 */
#include "tracer/t30bits.h"

#include <array>
#include <string>


namespace tracer {

using namespace ops;

namespace {

// A capability bit of DIS and DTC.
constexpr std::array<DecodeOp, 3> Cap(uint8_t mask, const char* label) {
  // Three ops: a label over the bit, then one text for each of its two states. Values stay in
  // place and are not shifted down, so mask 0x20 is compared with 0x00 and 0x20.
  return {Named(mask, label), Val(0, mask, "not supported"), Val(mask, mask, "supported")};
}
// A setting bit of DCS and CTC.
constexpr std::array<DecodeOp, 1> Set(uint8_t mask, const char* label) { return {Flag(mask, label)}; }

// Used for octets 3 and 3a to 3d of both layouts, where the top bit tells whether another octet
// follows.
constexpr auto kExtend =
    Ops(Named(0x80, "Extension bit: "), Val(0x80, 0x80, "with extension"), Val(0x00, 0x80, "no extension"));

// Octet 1: bits 1 to 8 of T.30 Table 2.
constexpr auto kCapabilitiesOctet1 =
    Join(Ops(Read("Octet 1"), Label(0x80, "Reserved"), Named(0x40, "Octet preference: "),
             Val(0x00, 0x40, "256 octets preferred"), Val(0x40, 0x40, "64 octets preferred")),
         Cap(0x20, "V.8 capabilities: "), Ops(Label(0x10, "Reserved")), Cap(0x08, "3rd Generation Mobile Network: "),
         Cap(0x04, "Real-time Internet fax (ITU-T Rec. T.38): "), Ops(Label(0x02, "Reserved")),
         Cap(0x01, "Store and forward fax-Simple Mode (ITU-T Rec. T.37): "));
constexpr auto kCapabilitiesOctet2 =
    Join(Ops(Read("Octet 2")), Cap(0x80, "Two-dimensional coding: "),
         Cap(0x40, "R8 x 7.7 lines/mm and/or 200 x 200 pels/25.4mm: "),
         Ops(Named(0x3C, "Data signalling rate(s): "), Val(0x00, 0x3C, "ITU-T Rec. V.27 ter fall-back mode"),
             Val(0x08, 0x3C, "ITU-T Rec. V.27 ter"), Val(0x04, 0x3C, "ITU-T Rec. V.29"),
             Val(0x0C, 0x3C, "ITU-T Rec. V.27 ter and V.29"), Val(0x2C, 0x3C, "ITU-T Rec. V.27 ter, V.29 and V.17")),
         Cap(0x02, "Receiver fax operation: "), Cap(0x01, "Ready to transmit a facsimile document (polling): "));
// All eight values of the scan time field have a text. T7.7 and T3.85 are the times at the two
// line densities, so 0x60 means 10 ms at 3.85 l/mm and half of that at 7.7 l/mm.
constexpr auto kCapabilitiesOctet3 = Join(
    Ops(Read("Octet 3")), kExtend,
    Ops(Named(0x70, "Minimum scan line time capability: "), Val(0x00, 0x70, "20 ms at 3.85 l/mm: T7.7 = T3.85"),
        Val(0x40, 0x70, "40 ms at 3.85 l/mm: T7.7 = T3.85"), Val(0x20, 0x70, "10 ms at 3.85 l/mm: T7.7 = T3.85"),
        Val(0x10, 0x70, "5 ms at 3.85 l/mm: T7.7 = T3.85"),
        Val(0x60, 0x70, "10 ms at 3.85 l/mm: T7.7 = 1/2 T3.85"),
        Val(0x30, 0x70, "20 ms at 3.85 l/mm: T7.7 = 1/2 T3.85"),
        Val(0x50, 0x70, "40 ms at 3.85 l/mm: T7.7 = 1/2 T3.85"), Val(0x70, 0x70, "0 ms at 3.85 l/mm: T7.7 = T3.85"),
        Named(0x0C, "Recording length capabilities: "), Val(0x00, 0x0C, "A4 (297 mm)"),
        Val(0x04, 0x0C, "A4 (297 mm) and B4 (364 mm)"), Val(0x08, 0x0C, "Unlimited"), Val(0x0C, 0x0C, "Invalid"),
        Named(0x03, "Recording width capabilities: "), Val(0x00, 0x03, "215 mm"),
        Val(0x01, 0x03, "215 mm and 255 mm"), Val(0x02, 0x03, "215 mm and 255 mm and 303 mm"),
        Val(0x03, 0x03, "Invalid")));
// These octets come in through Optional, where the first three use Read, because a frame need not
// carry them. Each starts with its own extension bit, and RestUnknown takes whatever follows octet
// 3d.
constexpr auto kCapabilitiesOctets3aTo3d = Join(
    Ops(Optional("Octet 3a")), kExtend, Cap(0x40, "T.6 coding capability: "), Ops(Label(0x30, "Reserved")),
    Ops(Label(0x08, "Set to '0'")), Cap(0x04, "Error correction mode: "), Cap(0x02, "Uncompressed mode: "),
    Cap(0x01, "2400 bit/s handshaking: "), Ops(Optional("Octet 3b")), kExtend,
    Ops(Label(0x40, "Reserved")), Cap(0x20, "Voice coding with 32 k ADPCM (ITU-T Rec. G.726): "),
    Cap(0x10, "Plane interleave: "), Cap(0x08, "T.43 coding: "), Cap(0x04, "Polled subaddress: "),
    Cap(0x02, "Multiple selective polling capability: "), Cap(0x01, "Field not valid capability: "),
    Ops(Optional("Octet 3c")), kExtend, Cap(0x40, "Selective polling: "),
    Ops(Named(0x20, "Minimum scan line time capability for higher resolutions: "),
        Val(0x00, 0x20, "T15.4 = T7.7"), Val(0x20, 0x20, "T15.4 = 1/2 T7.7")),
    Cap(0x10, "Metric-based resolution: "), Cap(0x08, "Inch-based resolution: "),
    Cap(0x04, "R16 x 15.4 lines/mm and/or 400 x 400 pels/25.4 mm: "), Cap(0x02, "300 x 300 pels/25.4 mm: "),
    Cap(0x01, "R8 x 15.4 lines/mm: "), Ops(Optional("Octet 3d")), kExtend,
    Cap(0x40, "Electronic Data Interchange (EDI): "), Cap(0x20, "Document Transfer Mode (DTM): "),
    Cap(0x10, "Binary File Transfer (BFT): "), Ops(Label(0x08, "Reserved")),
    Cap(0x04, "Ready to transmit a data file (polling): "), Cap(0x02, "Password: "),
    Cap(0x01, "Subaddressing capability: "), Ops(RestUnknown()));
// The parts must be joined in octet order, as the program walks through the field once from the
// front. DIS and DTC share the result.
constexpr auto kCapabilities =
    Join(kCapabilitiesOctet1, kCapabilitiesOctet2, kCapabilitiesOctet3, kCapabilitiesOctets3aTo3d);

// Same octet layout as kCapabilities, but it states what was chosen, not what is possible. The
// same bits can therefore read differently: 0x04 under mask 0x0C is "A4 and B4" there and B4 alone
// here. Rate bits 0x20 mean 14400 bit/s here and have no text there. A change to one layout should
// be checked against the other.
constexpr auto kSettings = Join(
    Ops(Read("Octet 1"), Label(0x80, "Reserved"), Label(0x40, "Set to '0'")), Set(0x20, "V.8 capabilities"),
    Ops(Label(0x10, "Reserved")), Set(0x08, "3rd Generation Mobile Network"),
    Set(0x04, "Real-time Internet fax (ITU-T Rec. T.38)"), Ops(Label(0x02, "Reserved")),
    Set(0x01, "Store and forward fax-Simple Mode (ITU-T Rec. T.37)"), Ops(Read("Octet 2")),
    Set(0x80, "Two-dimensional coding"), Set(0x40, "R8 x 7.7 lines/mm and/or 200 x 200 pels/25.4mm"),
    Ops(Named(0x3C, "Data signalling rate: "), Val(0x00, 0x3C, "2400 bit/s, ITU-T Rec. V.27 ter"),
        Val(0x08, 0x3C, "4800 bit/s, ITU-T Rec. V.27 ter"), Val(0x04, 0x3C, "9600 bit/s, ITU-T Rec. V.29"),
        Val(0x0C, 0x3C, "7200 bit/s, ITU-T Rec. V.29"), Val(0x20, 0x3C, "14400 bit/s, ITU-T Rec. V.17"),
        Val(0x28, 0x3C, "12000 bit/s, ITU-T Rec. V.17"), Val(0x24, 0x3C, "9600 bit/s, ITU-T Rec. V.17"),
        Val(0x2C, 0x3C, "7200 bit/s, ITU-T Rec. V.17")),
    Set(0x02, "Receiver fax operation"), Ops(Label(0x01, "Don't care"), Read("Octet 3")), kExtend,
    Ops(Named(0x70, "Minimum scan line time: "), Val(0x00, 0x70, "20 ms"), Val(0x40, 0x70, "40 ms"),
        Val(0x20, 0x70, "10 ms"), Val(0x10, 0x70, "5 ms"), Val(0x70, 0x70, "0 ms"),
        Named(0x0C, "Recording length: "), Val(0x00, 0x0C, "A4 (297 mm)"), Val(0x04, 0x0C, "B4 (364 mm)"),
        Val(0x08, 0x0C, "Unlimited"), Named(0x03, "Recording width: "), Val(0x00, 0x03, "215 mm"),
        Val(0x01, 0x03, "255 mm"), Val(0x02, 0x03, "303 mm"), Optional("Octet 3a")),
    kExtend, Set(0x40, "T.6 coding"), Ops(Label(0x30, "Reserved")),
    Ops(Named(0x08, "Frame size: "), Val(0x00, 0x08, "256 octets"), Val(0x08, 0x08, "64 octets")),
    Set(0x04, "Error correction mode"), Set(0x02, "Uncompressed mode"), Ops(Label(0x01, "Set to '0'")),
    Ops(Optional("Octet 3b")), kExtend, Ops(Label(0x40, "Reserved")),
    Set(0x20, "Voice coding with 32 k ADPCM (ITU-T Rec. G.726)"), Set(0x10, "Plane interleave"),
    Set(0x08, "T.43 coding"), Ops(Label(0x04, "Set to '0'"), Label(0x02, "Set to '0'")),
    Set(0x01, "Field not valid capability"), Ops(Optional("Octet 3c")), kExtend, Ops(Label(0x40, "Set to '0'")),
    Ops(Label(0x20, "Set to '0'"), Label(0x10, "Don't care")),
    Ops(Named(0x08, "Resolution-type selection: "), Val(0x00, 0x08, "metric based"), Val(0x08, 0x08, "inch based")),
    Set(0x04, "R16 x 15.4 lines/mm and/or 400 x 400 pels/25.4 mm"), Set(0x02, "300 x 300 pels/25.4 mm"),
    Set(0x01, "R8 x 15.4 lines/mm"), Ops(Optional("Octet 3d")), kExtend,
    Set(0x40, "Electronic Data Interchange (EDI)"), Set(0x20, "Document Transfer Mode (DTM)"),
    Set(0x10, "Binary File Transfer (BFT)"), Ops(Label(0x08, "Reserved"), Label(0x04, "Set to '0'")),
    Set(0x02, "Sender identification transmission"), Set(0x01, "Subaddress transmission"), Ops(RestUnknown()));

// T.30 sends these numbers with the last digit first, so the text has to be turned round to be
// readable.
constexpr auto kIdentification = Ops(Reversed("Number digits: "));
// Only the country code is interpreted; what follows is defined by the manufacturer and is shown
// in hexadecimal.
constexpr auto kNonStandard =
    Ops(Read("Octet 1"), Dec(0xFF, "Country Code: "), HexText("Non-standard capabilities: "));
// The first octet holds two fields: 0x83 is a non-last frame with sequence number 3. Length and
// EndLength enclose the address, so HexText covers the address alone and any surplus is left to
// RestUnknown.
constexpr auto kInternetAddress =
    Ops(Read("Octet 1"), Named(0x80, "Extend bit: "), Val(0x00, 0x80, "last frame"), Val(0x80, 0x80, "non-last frame"),
        Dec(0x7F, "Sequence number: "), Read("Octet 2"), Hex(0xFF, "Type of internet address: "),
        Length("Length of internet address: "), HexText("Internet address: "), EndLength(), RestUnknown());
// Octets 1 and 1a flag what was invalid, and octet 2 gives the frame number. SetMark stands before
// the type octet and Loop at the end, so type, length and value can repeat while the octets before
// them are read once. The type values and masks repeat those in kFaxControlFields, NSS being 0x22
// under 0xFE in both, and have to be kept in step with it.
constexpr auto kFieldNotValid =
    Ops(Read("Octet 1"), Named(0x80, "Extend bit: "), Val(0x00, 0x80, "not extended"), Val(0x80, 0x80, "extended"),
        Flag(0x40, "Invalid called subscriber internet address"), Flag(0x20, "Invalid internet routing address"),
        Flag(0x10, "Invalid internet selective polling address"), Flag(0x08, "Invalid sender identification"),
        Flag(0x04, "Invalid selective polling address"), Flag(0x02, "Invalid password"),
        Flag(0x01, "Invalid subaddress"), Optional("Octet 1a"), Flag(0x04, "Invalid transmitting internet address"),
        Flag(0x02, "Invalid calling subscriber internet address"), Flag(0x01, "Invalid non-standard facilities"),
        NextGroup("Octet 2"), Dec(0xFF, "Frame number: "), SetMark(), Read("Octet 3"), Named(0xFF, "Type: "),
        Val(0x22, 0xFE, "NSS"), Val(0xC2, 0xFE, "SUB"), Val(0xA2, 0xFE, "SID"), Val(0xC1, 0xFF, "PWD"),
        Val(0xA1, 0xFF, "SEP"), Val(0x61, 0xFF, "PSA"), Val(0x62, 0xFE, "TSA"), Val(0xE2, 0xFE, "IRA"),
        Val(0x11, 0xFF, "ISP"), Length("Length: "), HexText("Value: "), EndLength(), Loop());
// Serves both PPS and EOR. Apart from NULL, the command values are those of the separate signals
// in kFaxControlFields with bit 0x01 set, EOM being 0x8E there and 0x8F here, and the whole octet
// is compared.
constexpr auto kPartialPage =
    Ops(Read("Octet 1"), Named(0xFF, "Post-message command: "), Val(0x00, 0xFF, "NULL"), Val(0x8F, 0xFF, "EOM"),
        Val(0x4F, 0xFF, "MPS"), Val(0x2F, 0xFF, "EOP"), Val(0x1F, 0xFF, "EOS"), Val(0x9F, 0xFF, "PRI-EOM"),
        Val(0x5F, 0xFF, "PRI-MPS"), Val(0x3F, 0xFF, "PRI-EOP"), Read("Octet 2"), Dec(0xFF, "Page counter: "),
        Read("Octet 3"), Dec(0xFF, "Block counter: "), Read("Octet 4"), Dec(0xFF, "Number of frames: "),
        RestUnknown());
// The field is a bit map with one bit for each frame of the block; it is shown as plain
// hexadecimal.
constexpr auto kPartialPageResponse = Ops(HexText("Information field: "));

// Lets programs of different lengths sit in one table. Rows with {} in this place have an empty
// program, which DecodeT30Frame takes as having no information field to decode.
constexpr DecodeLink P(const auto& program) { return {DecodeProgram(program), {}, false}; }

// Mask 0xFE leaves out bit 0x01, which then gives the direction: 0x82 and 0x83 are both DCS. Mask
// 0xFF is for signals where that bit is part of the code, as with DIS 0x80 and DTC 0x81. The last
// row has mask 0x00 and fits any octet; DecodeT30Frame uses the row it finds without a null test,
// so that row must stay, and stay last.
constexpr DecodeRow kFaxControlFields[] = {
    {0, 0x80, 0xFF, P(kCapabilities), "Digital Identification Signal (DIS)"},
    {0, 0x82, 0xFE, P(kSettings), "Digital Command Signal (DCS)"},
    {0, 0x81, 0xFF, P(kCapabilities), "Digital Transmit Command (DTC)"},
    {0, 0x40, 0xFF, P(kIdentification), "Called Subscriber Identification (CSI)"},
    {0, 0x41, 0xFF, P(kIdentification), "Calling Subscriber Identification (CIG)"},
    {0, 0x42, 0xFE, P(kIdentification), "Transmitting Subscriber Identification (TSI)"},
    {0, 0x21, 0xFF, P(kNonStandard), "Non-Standard Facilities Command (NSC)"},
    {0, 0x20, 0xFF, P(kNonStandard), "Non-Standard Facilities (NSF)"},
    {0, 0x22, 0xFE, P(kNonStandard), "Non-Standard Facilities Set-up (NSS)"},
    {0, 0xC1, 0xFF, P(kIdentification), "Password (PWD)"},
    {0, 0xA1, 0xFF, P(kIdentification), "Selective Polling (SEP)"},
    {0, 0xC2, 0xFE, P(kIdentification), "Subaddress (SUB)"},
    {0, 0xA2, 0xFE, P(kIdentification), "Sender Identification (SID)"},
    {0, 0x61, 0xFF, P(kIdentification), "Polled Subaddress (PSA)"},
    {0, 0x24, 0xFE, P(kInternetAddress), "Called Subscriber Internet Address (CSA)"},
    {0, 0x62, 0xFE, P(kInternetAddress), "Transmitting Subscriber Internet Address (TSA)"},
    {0, 0xE1, 0xFF, P(kInternetAddress), "Calling Subscriber Internet Address (CSA)"},
    {0, 0xE2, 0xFE, P(kInternetAddress), "Internet Routing Address (IRA)"},
    {0, 0x11, 0xFF, P(kInternetAddress), "Internet Selective Polling Address (ISP)"},
    {0, 0xCA, 0xFE, P(kFieldNotValid), "Field Not Valid (FNV)"},
    {0, 0x12, 0xFE, P(kSettings), "Continue To Correct (CTC)"},
    {0, 0xC4, 0xFE, {}, "Response for Continue To Correct (CTR)"},
    {0, 0xBE, 0xFE, P(kPartialPage), "Partial Page Signal (PPS)"},
    {0, 0xBC, 0xFE, P(kPartialPageResponse), "Partial Page Response (PPR)"},
    {0, 0xCE, 0xFE, P(kPartialPage), "End Of Retransmission (EOR)"},
    {0, 0x6E, 0xFE, {}, "Receive Ready (RR)"},
    {0, 0xEC, 0xFE, {}, "Receive Not Ready (RNR)"},
    {0, 0x1C, 0xFE, {}, "Response for End Of Retransmission (ERR)"},
    {0, 0x84, 0xFE, {}, "Confirmation To Receive (CFR)"},
    {0, 0x44, 0xFE, {}, "Failure To Train (FTT)"},
    {0, 0x8E, 0xFE, {}, "End Of Message (EOM)"},
    {0, 0x4E, 0xFE, {}, "MultiPage Signal (MPS)"},
    {0, 0x2E, 0xFE, {}, "End Of Procedure (EOP)"},
    {0, 0x9E, 0xFE, {}, "Procedure Interrupt-End Of Message (PRI-EOM)"},
    {0, 0x5E, 0xFE, {}, "Procedure Interrupt-MultiPage Signal (PRI-MPS)"},
    {0, 0x3E, 0xFE, {}, "Procedure Interrupt-End Of Procedure (PRI-EOP)"},
    {0, 0x1E, 0xFE, {}, "End Of Selection (EOS)"},
    {0, 0x8C, 0xFE, {}, "Message Confirmation (MCF)"},
    {0, 0xCC, 0xFE, {}, "Retrain Positive (RTP)"},
    {0, 0x4C, 0xFE, {}, "Retrain Negative (RTN)"},
    {0, 0xAC, 0xFE, {}, "Procedure Interrupt Positive (PIP)"},
    {0, 0x2C, 0xFE, {}, "Procedure Interrupt Negative (PIN)"},
    {0, 0xFA, 0xFE, {}, "Disconnect (DCN)"},
    {0, 0x1A, 0xFE, {}, "Command Repeat (CRP)"},
    {0, 0xEA, 0xFE, {}, "Transmit Not Ready (TNR)"},
    {0, 0x6A, 0xFE, {}, "Transmit Ready (TR)"},
    {0, 0xFC, 0xFE, {}, "File Diagnostics Message (FDM)"},
    {0, 0x00, 0x00, {}, "unknown"},
};

// Tested in place against the unmasked control octet, hence 0x10 and not 1.
constexpr DecodeRow kFinalBitNames[] = {
    {0, 0x00, 0x10, {}, "non-final frame"},
    {0, 0x10, 0x10, {}, "final frame"},
};
// Consulted only for rows with mask 0xFE, where bit 0x01 is not part of the signal's code.
constexpr DecodeRow kDirectionNames[] = {
    {0, 0, 0x01, {}, "Receiver"},
    {0, 1, 0x01, {}, "Transmitter"},
};

// Lists each distinct program once under a name, although several signals share one. The two
// trailing values equal those DecodeT30Frame passes to RunDecodeProgram, so both places should
// change together.
constexpr NamedProgram kT30Programs[] = {
    {"T.30 capabilities", kCapabilities, 0x80, 0x80},
    {"T.30 settings", kSettings, 0x80, 0x80},
    {"T.30 identification", kIdentification, 0x80, 0x80},
    {"T.30 non-standard", kNonStandard, 0x80, 0x80},
    {"T.30 internet address", kInternetAddress, 0x80, 0x80},
    {"T.30 FNV", kFieldNotValid, 0x80, 0x80},
    {"T.30 PPS and EOR", kPartialPage, 0x80, 0x80},
    {"T.30 PPR", kPartialPageResponse, 0x80, 0x80},
};

std::string Hex2(uint8_t octet) { return FieldHex(octet, 0xFF); }

}  // namespace

// The table has static storage, so the result can be kept for as long as the program runs.
DecodeTable FaxControlFields() { return kFaxControlFields; }
// A span over a static array: nothing is copied, and it stays valid for the whole run. A new
// program has to be added to the array to appear here.
std::span<const NamedProgram> T30DecodePrograms() { return kT30Programs; }

// Writes as much as the frame holds and stops quietly where it ends, so a frame cut off after the
// address or control octet still shows those. Every path returns end, so the caller has nothing
// left to decode, even for an empty or null frame.
const uint8_t* DecodeT30Frame(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p || p >= end) return end;
  const uint8_t* const frame = p;
  const uint8_t address = *p++;
  WriteBitLine(sink, address, 0xFF, "Address: " + Hex2(address));
  if (p >= end) return end;
  const uint8_t control = *p++;
  // Bit 0x10 is left out here because it gets the next line to itself: control 0x13 is shown as
  // 0x03, then as a final frame.
  WriteBitLine(sink, control, 0xEF, "Control: " + Hex2(uint8_t(control & 0xEF)));
  WriteBitLine(sink, control, 0x10, "Final bit: " + FieldDecimal(control, 0x10) + " (" +
                                        ValueName(kFinalBitNames, control) + ")");
  if (p >= end) return end;
  const uint8_t fcf = *p++;
  const DecodeRow* row = FindRow(kFaxControlFields, fcf);
  // The row's mask is passed on, so the line marks just the bits that identify the signal.
  WriteBitLine(sink, fcf, row->mask, std::string("Facsimile Control Field: ") + row->label);
  // With mask 0xFF the low bit has already served to tell two signals apart, so calling it a
  // direction would be misleading.
  if (row->mask == 0xFE)
    WriteBitLine(sink, fcf, 0x01, "Direction: " + FieldDecimal(fcf, 0x01) + " (" + ValueName(kDirectionNames, fcf) + ")");
  // Signals without a program end here, and octets that may follow them are not written.
  if (!row->link.program.empty()) {
    // Three octets have been consumed by now. The count is capped before the cast, because 65536
    // would otherwise become 0 in 16 bits.
    const size_t left = size_t(end - frame) - 3;
    RunDecodeProgram(sink, p, end, row->link.program, uint16_t(left > 0xFFFF ? 0xFFFF : left), 0x80, 0x80);
  }
  return end;
}

}  // namespace tracer
