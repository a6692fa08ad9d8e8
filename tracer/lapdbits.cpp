/*
 * Turns the octets of a D-channel frame into lines of bits with their meanings, written to a
 * TextSink. DecodeLapdFrame takes the address and control octets and hands what follows to TEI
 * management, the frame reject listing or DecodeLayer3Bits, which can also be entered directly.
 * Layer 3 is table driven: discriminator and message type select an element table, code set and
 * element id select a row, and the row may link to a decode program for the element's contents.
 * The functions keep no state between calls; they pass a read position forward and test it against
 * the end, so a truncated frame gives a shorter listing.
 */
#include "tracer/lapdbits.h"

#include <array>
#include <string>

#include "tracer/rosebits.h"

namespace tracer {

using namespace ops;

namespace {

// ---------------------------------------------------------------------------
// Value lists of the LAPD fields (Q.921).

constexpr DecodeRow kSapiNames[] = {
    {0, 0, 0x3F, {}, "call control procedures"},
    {0, 1, 0x3F, {}, "reserved for packet mode communications using Q.931 call control procedures"},
    {0, 16, 0x3F, {}, "packet communication conforming to X.25 level 3 procedures"},
    {0, 63, 0x3F, {}, "layer 2 management procedures"},
    {0, 0, 0, {}, "reserved for future standardization"},
};
// Serves the lowest bit of the address octets and of the TEI action indicator, where 1 marks the
// last octet. Layer 3 has its extension bit at 0x80 instead and uses kExtension.
constexpr DecodeRow kExtensionNames[] = {
    {0, 0, 0x01, {}, "with extension"},
    {0, 1, 0x01, {}, "without extension"},
};
// Compared with the TEI number after it has been shifted down, not with the raw octet. 127 also
// has bit 0x40 set, so the group row must stand before the automatic row, and the row with mask 0,
// which fits every number, must stay last.
constexpr DecodeRow kTeiNames[] = {
    {0, 127, 0x7F, {}, "group TEI"},
    {0, 64, 0x40, {}, "automatic TEI assignment user equipment"},
    {0, 0, 0, {}, "non-automatic TEI assignment user equipment"},
};
// Mask 0xEF leaves out the P/F bit 0x10, so one row serves both settings: a SABME sent as 0x7F
// gives 0x7F & 0xEF = 0x6F. DecodeLapdFrame writes the P/F bit on a line of its own.
constexpr DecodeRow kUnnumberedNames[] = {
    {0, 0x6F, 0xEF, {}, "SABME (set asynchronous balanced mode extended)"},
    {0, 0x0F, 0xEF, {}, "DM (disconnected mode)"},
    {0, 0x03, 0xEF, {}, "UI (unnumbered information)"},
    {0, 0x43, 0xEF, {}, "DISC (disconnect)"},
    {0, 0x63, 0xEF, {}, "UA (unnumbered acknowledgement)"},
    {0, 0x87, 0xEF, {}, "FRMR (frame reject)"},
    {0, 0xAF, 0xEF, {}, "XID (exchange identification note)"},
    {0, 0, 0, {}, "invalid command"},
};
constexpr DecodeRow kTeiMessageNames[] = {
    {0, 1, 0xFF, {}, "identity request (user to network)"},
    {0, 2, 0xFF, {}, "identity assigned (network to user)"},
    {0, 3, 0xFF, {}, "identity denied (network to user)"},
    {0, 4, 0xFF, {}, "identity check request (network to user)"},
    {0, 5, 0xFF, {}, "identity check response (user to network)"},
    {0, 6, 0xFF, {}, "identity remove (network to user)"},
    {0, 7, 0xFF, {}, "identity verify (user to network)"},
    {0, 0, 0, {}, "invalid message"},
};
// Mask 0xFE lets one row name both 1TR6 discriminators: 0x41 & 0xFE is 0x40. The message types of
// the two differ, so kMessageTypes keeps them apart.
constexpr DecodeRow kDiscriminatorNames[] = {
    {0, 0x08, 0xFF, {}, "DSS1"},
    {0, 0x40, 0xFE, {}, "1TR6"},
    {0, 0, 0, {}, "unsupported protocol"},
};
// The two rows cover both values of the bit, so no closing row with mask 0 is needed.
constexpr DecodeRow kCallRefFlagNames[] = {
    {0, 0x80, 0x80, {}, "Destination side"},
    {0, 0x00, 0x80, {}, "Origination side"},
};
// Applied to the identifier octet itself, because the congestion level is a single-octet element
// with its value in the low four bits. 0xBF therefore reads as receiver not ready.
constexpr DecodeRow kCongestionNames[] = {
    {0, 0x00, 0x0F, {}, "receiver ready"},
    {0, 0x0F, 0x0F, {}, "receiver not ready"},
    {0, 0, 0, {}, "invalid"},
};

// ---------------------------------------------------------------------------
// Decode programs of the information elements. Q.931 numbers the bits 8 to 1;
// here bit 8 is 0x80.

constexpr auto kExtension = Ops(Named(0x80, "Extension bit: "), Val(0x80, 0x80, "no extension"),
                                Val(0x00, 0x80, "with extension"));
// The same values as kCodingStandardCap; the two differ in the first letter of the heading. This
// one serves octet 3 of the two capability elements, the other the remaining DSS1 elements and the
// 1TR6 channel id, so a change to the values belongs in both.
constexpr auto kCodingStandard =
    Ops(Named(0x60, "coding standard: "), Val(0x00, 0x60, "CCITT standardized coding"),
        Val(0x20, 0x60, "ISO/IEC standard"), Val(0x40, 0x60, "national standard"),
        Val(0x60, 0x60, "standard defined for the network"));
constexpr auto kCodingStandardCap =
    Ops(Named(0x60, "Coding standard: "), Val(0x00, 0x60, "CCITT standardized coding"),
        Val(0x20, 0x60, "ISO/IEC standard"), Val(0x40, 0x60, "national standard"),
        Val(0x60, 0x60, "standard defined for the network"));
// Shared by the cause and the progress indicator, which both carry the location in the low four
// bits of octet 3.
constexpr auto kLocation =
    Ops(Named(0x0F, "Location: "), Val(0x00, 0x0F, "user"), Val(0x01, 0x0F, "private network serving the local user"),
        Val(0x02, 0x0F, "public network serving the local user"), Val(0x03, 0x0F, "transit network"),
        Val(0x04, 0x0F, "public network serving the remote user"),
        Val(0x05, 0x0F, "private network serving the remote user"), Val(0x07, 0x0F, "international network"),
        Val(0x0A, 0x0F, "network beyond interworking point"));

// Occupies the low five bits of octet 3, below the extension bit and the coding standard. 0x90
// gives 0x10, 3.1 kHz audio, and 0x88 gives 0x08, unrestricted digital information.
constexpr auto kTransferCapability = Ops(
    Named(0x1F, "information transfer capability: "), Val(0x00, 0x1F, "speech"),
    Val(0x08, 0x1F, "unrestricted digital information"), Val(0x09, 0x1F, "restricted digital information"),
    Val(0x10, 0x1F, "3.1 kHz audio"), Val(0x11, 0x1F, "unrestricted digital information with tones/announcements"),
    Val(0x18, 0x1F, "video"));
// Values without a heading, because two fields use them under different headings: the rate in
// octet 4 and the rate of the opposite direction in octet 4b. The Named entry has to stand
// directly before the place where they are joined in.
constexpr auto kTransferRateValues =
    Ops(Val(0x00, 0x1F, "packet mode"), Val(0x10, 0x1F, "64 kbit/s"), Val(0x11, 0x1F, "2 x 64 kbit/s"),
        Val(0x13, 0x1F, "384 kbit/s"), Val(0x15, 0x1F, "1536 kbit/s"), Val(0x17, 0x1F, "1920 kbit/s"),
        Val(0x18, 0x1F, "multirate (64 kbit/s base rate)"));
// The codes do not rise with the rate: 0x10 is 64 kbit/s, 0x12 is 57.6 kbit/s and 0x1F is 12
// kbit/s. 0x11 has no entry. The heading "user rate" comes from the program that joins these
// values in.
constexpr auto kUserRateValues = Ops(
    Val(0x00, 0x1F, "rate indicated by E-bits"), Val(0x01, 0x1F, "0.6 kbit/s"), Val(0x02, 0x1F, "1.2 kbit/s"),
    Val(0x03, 0x1F, "2.4 kbit/s"), Val(0x04, 0x1F, "3.6 kbit/s"), Val(0x05, 0x1F, "4.8 kbit/s"),
    Val(0x06, 0x1F, "7.2 kbit/s"), Val(0x07, 0x1F, "8 kbit/s"), Val(0x08, 0x1F, "9.6 kbit/s"),
    Val(0x09, 0x1F, "14.4 kbit/s"), Val(0x0A, 0x1F, "16 kbit/s"), Val(0x0B, 0x1F, "19.2 kbit/s"),
    Val(0x0C, 0x1F, "32 kbit/s"), Val(0x0D, 0x1F, "38.4 kbit/s"), Val(0x0E, 0x1F, "48 kbit/s"),
    Val(0x0F, 0x1F, "56 kbit/s"), Val(0x10, 0x1F, "64 kbit/s"), Val(0x12, 0x1F, "57.6 kbit/s"),
    Val(0x13, 0x1F, "28.8 kbit/s"), Val(0x14, 0x1F, "24 kbit/s"), Val(0x15, 0x1F, "0.1345 kbit/s"),
    Val(0x16, 0x1F, "0.100 kbit/s"), Val(0x17, 0x1F, "0.075/1.2 kbit/s"), Val(0x18, 0x1F, "1.2/0.075 kbit/s"),
    Val(0x19, 0x1F, "0.050 kbit/s"), Val(0x1A, 0x1F, "0.075 kbit/s"), Val(0x1B, 0x1F, "0.110 kbit/s"),
    Val(0x1C, 0x1F, "0.150 kbit/s"), Val(0x1D, 0x1F, "0.200 kbit/s"), Val(0x1E, 0x1F, "0.300 kbit/s"),
    Val(0x1F, 0x1F, "12 kbit/s"));
// Two of these codes also decide the layout of later octets: kCapabilityOctets4To5d has separate
// branches for 0x01 (V.110/X.30) and 0x08 (V.120). A change to either code has to be made there
// too.
constexpr auto kLayer1Values = Ops(
    Val(0x01, 0x1F, "CCITT standardized rate adaption V.110/X.30"), Val(0x02, 0x1F, "Recommendation G.711 u-law"),
    Val(0x03, 0x1F, "Recommendation G.711 A-law"),
    Val(0x04, 0x1F, "Recommendation G.721 32 kbit/s ADPCM and Recommendation I.460"),
    Val(0x05, 0x1F, "Recommendations H.221 and H.242"), Val(0x06, 0x1F, "Recommendations H.223 and H.245"),
    Val(0x07, 0x1F, "non-CCITT standardized rate adaption"), Val(0x08, 0x1F, "CCITT standardized rate adaption V.120"),
    Val(0x09, 0x1F, "CCITT standardized rate adaption X.31 HDLC flag stuffing"));

// Octets 3 to 5d of the bearer capability and the low layer compatibility.
constexpr auto kCapabilityOctet3 = Join(kExtension, kCodingStandard, kTransferCapability);
// Follows the octet groups of Q.931, where a lettered octet such as 4a or 5b is present when the
// octet before it has bit 0x80 clear. Octet 5b has two layouts: intermediate rate and clock flags
// for protocol 0x01, header and negotiation flags for 0x08; other protocols get the octet in
// hexadecimal. Octets 5c and 5d have one layout for both protocols, which is why a second If with
// an Or follows the first EndIf.
constexpr auto kCapabilityOctets4To5d = Join(
    Ops(NextGroup("Octet 4")), kExtension,
    Ops(Named(0x60, "transfer mode: "), Val(0x00, 0x60, "circuit mode"), Val(0x40, 0x60, "packet mode"),
        Named(0x1F, "information transfer rate: ")),
    kTransferRateValues,
    Ops(Optional("Octet 4a"), Named(0x70, "structure: "), Val(0x00, 0x70, "default"),
        Val(0x10, 0x70, "8 kHz integrity"), Val(0x40, 0x70, "service data unit integrity"),
        Val(0x70, 0x70, "unstructured"), Named(0x0C, "configuration: "), Val(0x00, 0x0C, "point-to-point"),
        Named(0x03, "establishment: "), Val(0x00, 0x03, "demand"), Optional("Octet 4b"),
        Named(0x60, "symmetry: "), Val(0x00, 0x60, "bidirectional symmetric"),
        Named(0x1F, "information transfer rate (destination to origination): ")),
    kTransferRateValues, Ops(NextGroup("Octet 5")), kExtension,
    Ops(Named(0x60, "layer 1 identifier: "), Val(0x20, 0x60, "layer 1"),
        Named(0x1F, "user information layer 1 protocol: ")),
    kLayer1Values,
    Ops(Optional("Octet 5a"), Named(0x40, "synchronous/asynchronous: "), Val(0x00, 0x40, "synchronous"),
        Val(0x40, 0x40, "asynchronous"), Named(0x20, "negotiation: "),
        Val(0x00, 0x20, "in-band negotiation not possible"), Val(0x20, 0x20, "in-band negotiation possible"),
        Named(0x1F, "user rate: ")),
    kUserRateValues,
    Ops(If(0, 0x01, 0x1F), Optional("Octet 5b"), Named(0x60, "intermediate rate: "), Val(0x00, 0x60, "not used"),
        Val(0x20, 0x60, "8 kbit/s"), Val(0x40, 0x60, "16 kbit/s"), Val(0x60, 0x60, "32 kbit/s"),
        Flag(0x10, "Network independent clock on transmission (Tx)"),
        Flag(0x08, "Network independent clock on reception (Rx)"), Flag(0x04, "Flow control on transmission (Tx)"),
        Flag(0x02, "Flow control on reception (Rx)"), Label(0x01, "Spare"), ElseIf(0x08, 0x1F),
        Optional("Octet 5b"), Flag(0x40, "Rate adaption header included"),
        Flag(0x20, "Multiple frame establishment supported"), Flag(0x10, "Protocol sensitive mode of operation"),
        Flag(0x08, "Full protocol negotiation (LLI other than default)"),
        Flag(0x04, "Message originator is assignor"), Flag(0x02, "Negotiation is done in-band"),
        Label(0x01, "Spare"), Else(), Optional("Octet 5b"), Hex(0x7F, "Unknown extension octet: "), EndIf(),
        If(0, 0x01, 0x1F), Or(0x08, 0x1F), Optional("Octet 5c"), Named(0x60, "number of stop bits: "),
        Val(0x00, 0x60, "not used"), Val(0x20, 0x60, "1 bit"), Val(0x40, 0x60, "1.5 bits"), Val(0x60, 0x60, "2 bits"),
        Named(0x18, "number of data bits: "), Val(0x00, 0x18, "not used"), Val(0x08, 0x18, "5 bits"),
        Val(0x10, 0x18, "7 bits"), Val(0x18, 0x18, "8 bits"), Named(0x07, "parity: "), Val(0x00, 0x07, "odd"),
        Val(0x02, 0x07, "even"), Val(0x03, 0x07, "none"), Val(0x04, 0x07, "forced to 0"),
        Val(0x05, 0x07, "forced to 1"), Optional("Octet 5d"), Named(0x40, "Duplex mode: "),
        Val(0x00, 0x40, "half duplex"), Val(0x40, 0x40, "full duplex"), Hex(0x3F, "Modem type: "), EndIf()));
// Holds octet 6 alone. Octet 7 is kept in kLayer3 so that the low layer compatibility can place
// its octet 6a between the two.
constexpr auto kLayer2And3 =
    Ops(NextGroup("Octet 6"), Named(0x1F, "user information layer 2 protocol: "), Val(0x02, 0x1F, "Q.921/I.441"),
        Val(0x06, 0x1F, "X.25 link level"), Val(0x0C, 0x1F, "LAN logical link control (ISO/IEC 8802-2)"));
// Begins a new group, so it can follow octet 6 directly, as in the bearer capability, or the
// optional octet 6a of the low layer compatibility.
constexpr auto kLayer3 =
    Ops(NextGroup("Octet 7"), Named(0x1F, "user information layer 3 protocol: "), Val(0x02, 0x1F, "Q.931"),
        Val(0x06, 0x1F, "X.25 packet layer"));

// For the contents 80 90 A3 the program gives speech in CCITT coding from 0x80, circuit mode at 64
// kbit/s from 0x90, and from 0xA3 layer 1 identifier 0x20 with protocol 0x03, G.711 A-law. Octets
// after the known groups fall to RestUnknown.
constexpr auto kBearerCapability =
    Join(Ops(Read("Octet 3")), kCapabilityOctet3, kCapabilityOctets4To5d, kLayer2And3, kLayer3, Ops(RestUnknown()));
// Shares its parts with the bearer capability and adds octets 3a, 6a and 7a. Octet 3a belongs
// between octets 3 and 4, which is why those two are separate parts. A change to a shared part
// alters both elements.
constexpr auto kLowLayerCompatibility =
    Join(Ops(Read("Octet 3")), kCapabilityOctet3,
         Ops(Optional("Octet 3a"), Named(0x40, "negotiation indicator: "),
             Val(0x00, 0x40, "out-band negotiation not possible"), Val(0x40, 0x40, "out-band negotiation possible")),
         kCapabilityOctets4To5d, kLayer2And3,
         Ops(Optional("Octet 6a"), Hex(0x7F, "user specified layer 2 protocol information: ")), kLayer3,
         Ops(Optional("Octet 7a"), Hex(0x7F, "optional layer 3 protocol information: "), RestUnknown()));

// Splits the low seven bits of octet 3 into type (0x70) and plan (0x0F). 0xA1 gives 0x20, national
// number, and 0x01, the E.164 plan; its top bit is shown by kExtension.
constexpr auto kTypeOfNumber = Ops(
    Named(0x70, "Type of number: "), Val(0x00, 0x70, "unknown"), Val(0x10, 0x70, "international number"),
    Val(0x20, 0x70, "national number"), Val(0x30, 0x70, "network specific number"),
    Val(0x40, 0x70, "subscriber number"), Val(0x60, 0x70, "abbreviated number"),
    Val(0x70, 0x70, "reserved for extension"), Named(0x0F, "Numbering plan identification: "),
    Val(0x00, 0x0F, "unknown"), Val(0x01, 0x0F, "ISDN/telephony numbering plan (E.164)"),
    Val(0x03, 0x0F, "data numbering plan (X.121)"), Val(0x04, 0x0F, "telex numbering plan (F.69)"),
    Val(0x08, 0x0F, "national standard numbering plan"), Val(0x09, 0x0F, "private numbering plan"),
    Val(0x0F, 0x0F, "reserved for extension"));
// Has no octet 3a, so the digits begin directly after octet 3. A program that closes with Text or
// HexText needs no RestUnknown, as the text takes the remaining contents.
constexpr auto kCalledPartyNumber = Join(Ops(Read("Octet 3")), kExtension, kTypeOfNumber, Ops(Text("Number digits: ")));
// Octet 3a is optional and depends on the extension bit of octet 3. In 21 83 the first octet has
// bit 0x80 clear, so 0x83 is octet 3a: presentation allowed, network provided. After 0xA1 there is
// no octet 3a and the next octet is already the first digit.
constexpr auto kCallingPartyNumber = Join(
    Ops(Read("Octet 3")), kExtension, kTypeOfNumber,
    Ops(Optional("Octet 3a"), Named(0x60, "Presentation indicator: "), Val(0x00, 0x60, "presentation allowed"),
        Val(0x20, 0x60, "presentation restricted"), Val(0x40, 0x60, "number not available due to interworking"),
        Named(0x03, "Screening indicator: "), Val(0x00, 0x03, "user-provided, not screened"),
        Val(0x01, 0x03, "user-provided, verified and passed"), Val(0x02, 0x03, "user-provided, verified and failed"),
        Val(0x03, 0x03, "network provided"), Text("Number digits: ")));
// Linked from two rows of kElementsDSS1, the calling and the called party subaddress, since both
// have the same layout. The information is written in hexadecimal because it need not be text.
constexpr auto kSubaddress = Join(
    Ops(Read("Octet 3")), kExtension,
    Ops(Named(0x70, "Type of subaddress: "), Val(0x00, 0x70, "NSAP (X.213/ISO 8348 AD2)"),
        Val(0x20, 0x70, "user specified"), Named(0x08, "Odd/even indicator: "),
        Val(0x00, 0x08, "even number of address signals"), Val(0x08, 0x08, "odd number of address signals"),
        HexText("Subaddress information: ")));

// The causes of Q.850 (and ETS 300 102), bit 8 left out.
constexpr auto kCauseValues = Ops(
    Named(0x7F, "Cause Value: "), Val(1, 0x7F, "Unallocated (unassigned) number"),
    Val(2, 0x7F, "No route to specified transit network"), Val(3, 0x7F, "No route to destination"),
    Val(6, 0x7F, "Channel unacceptable"), Val(7, 0x7F, "Call awarded and being delivered in an established channel"),
    Val(16, 0x7F, "Normal call clearing"), Val(17, 0x7F, "User busy"), Val(18, 0x7F, "No user responding"),
    Val(19, 0x7F, "No answer from user (user alerted)"), Val(21, 0x7F, "Call rejected"),
    Val(22, 0x7F, "Number changed"), Val(26, 0x7F, "Non-selected user clearing"),
    Val(27, 0x7F, "Destination out of order"), Val(28, 0x7F, "Invalid number format (address incomplete)"),
    Val(29, 0x7F, "Facility rejected"), Val(30, 0x7F, "Response to STATUS ENQUIRY"),
    Val(31, 0x7F, "Normal, unspecified"), Val(34, 0x7F, "No circuit/channel available"),
    Val(38, 0x7F, "Network out of order"), Val(41, 0x7F, "Temporary failure"),
    Val(42, 0x7F, "Switching equipment congestion"), Val(43, 0x7F, "Access information discarded"),
    Val(44, 0x7F, "Requested circuit/channel not available"), Val(47, 0x7F, "Resource unavailable, unspecified"),
    Val(49, 0x7F, "Quality of service not available"), Val(50, 0x7F, "Requested facility not subscribed"),
    Val(57, 0x7F, "Bearer capability not authorized"), Val(58, 0x7F, "Bearer capability not presently available"),
    Val(63, 0x7F, "Service or option not available, unspecified"),
    Val(65, 0x7F, "Bearer capability not implemented"), Val(66, 0x7F, "Channel type not implemented"),
    Val(69, 0x7F, "Requested facility not implemented"),
    Val(70, 0x7F, "Only restricted digital information bearer capability is available"),
    Val(79, 0x7F, "Service or option not implemented, unspecified"), Val(81, 0x7F, "Invalid call reference value"),
    Val(82, 0x7F, "Identified channel does not exist"),
    Val(83, 0x7F, "A suspended call exists, but this call identity does not"), Val(84, 0x7F, "Call identity in use"),
    Val(85, 0x7F, "No call suspended"), Val(86, 0x7F, "Call having the requested call identity has been cleared"),
    Val(88, 0x7F, "Incompatible destination"), Val(91, 0x7F, "Invalid transit network selection"),
    Val(95, 0x7F, "Invalid message, unspecified"), Val(96, 0x7F, "Mandatory information element is missing"),
    Val(97, 0x7F, "Message type non-existent or not implemented"),
    Val(98, 0x7F, "Message not compatible with call state or message type non-existent or not implemented"),
    Val(99, 0x7F, "Information element/parameter non-existent or not implemented"),
    Val(100, 0x7F, "Invalid information element contents"), Val(101, 0x7F, "Message not compatible with call state"),
    Val(102, 0x7F, "Recovery on timer expiry"), Val(111, 0x7F, "Protocol error, unspecified"),
    Val(127, 0x7F, "Interworking, unspecified"));
// Octet 3a may be absent, so octet 4 starts with NextGroup and not at a fixed distance. The
// contents 80 90 give location user and cause 16, normal call clearing: 0x90 & 0x7F = 16. Octets
// after the cause value are diagnostics.
constexpr auto kCause =
    Join(Ops(Read("Octet 3")), kExtension, kCodingStandardCap, Ops(Label(0x10, "Spare")), kLocation,
         Ops(Optional("Octet 3a"), Named(0x7F, "Recommendation: "), Val(0x00, 0x7F, "Q.931"),
             Val(0x03, 0x7F, "X.21"), Val(0x04, 0x7F, "X.25"), Val(0x05, 0x7F, "Q.1031/Q.1051"),
             NextGroup("Octet 4")),
         kExtension, kCauseValues, Ops(HexText("Diagnostics: ")));

constexpr auto kCallIdentity = Ops(HexText("Call identity: "));
// This octet has no extension bit. The coding standard sits in the top two bits (0xC0), so
// kCodingStandard with its mask 0x60 does not fit. 0x0A gives CCITT coding and state 10.
constexpr auto kCallState =
    Ops(Read("Octet 3"), Named(0xC0, "Coding standard: "), Val(0x00, 0xC0, "CCITT standardized coding"),
        Val(0x40, 0xC0, "ISO/IEC standard"), Val(0x80, 0xC0, "national standard"),
        Val(0xC0, 0xC0, "standard defined for the network"),
        Dec(0x3F, "Call state value/global interface state value: "), RestUnknown());

// The channel selection is headed by mask 0x03, but its values use 0x23, because bit 0x20, the
// interface type, changes their meaning: 0x01 is the B1 channel on a basic interface and 0x21
// points to the following octets. Octet 3.1 is read when bit 0x40 is set, and bit 0x10 of octet
// 3.2 decides between number and slot map. The contents A9 83 81 mean other interface, exclusive,
// B-channel units, channel number 1.
constexpr auto kChannelIdentification = Join(
    Ops(Read("Octet 3")), kExtension,
    Ops(Named(0x40, "Interface identifier present: "), Val(0x00, 0x40, "interface implicitly identified"),
        Val(0x40, 0x40, "interface explicitly identified"), Named(0x20, "Interface type: "),
        Val(0x00, 0x20, "basic interface"), Val(0x20, 0x20, "other interface"), Label(0x10, "Spare"),
        Named(0x08, "Preferred/exclusive: "), Val(0x00, 0x08, "indicated channel is preferred"),
        Val(0x08, 0x08, "exclusive; only the indicated channel is acceptable"), Named(0x04, "D-channel indicator: "),
        Val(0x00, 0x04, "the channel identified is not the D-channel"),
        Val(0x04, 0x04, "the channel identified is the D-channel"), Named(0x03, "Information channel selection: "),
        Val(0x00, 0x23, "no channel"), Val(0x01, 0x23, "B1 channel"), Val(0x02, 0x23, "B2 channel"),
        Val(0x03, 0x23, "any channel"), Val(0x20, 0x23, "no channel"),
        Val(0x21, 0x23, "as indicated in the following octets"), Val(0x22, 0x23, "reserved"),
        Val(0x23, 0x23, "any channel"), If(0, 0x40, 0x40), Read("Octet 3.1"), SetMark(),
        Hex(0x7F, "Interface identifier: "), Repeat(), EndIf(), NextGroup("Octet 3.2")),
    kExtension, kCodingStandardCap,
    Ops(Named(0x10, "Number/map: "), Val(0x00, 0x10, "channel is indicated by the number in the following octet"),
        Val(0x10, 0x10, "channel is indicated by the slot map in the following octet(s)"),
        Named(0x0F, "Channel type/map identifier type: "), Val(0x03, 0x0F, "B-channel units"),
        Val(0x06, 0x0F, "H0-channel units"), Val(0x08, 0x0F, "H11-channel units"),
        Val(0x09, 0x0F, "H12-channel units"), If(0, 0x00, 0x10), Read("Octet 3.3"), SetMark(),
        Dec(0x7F, "Number: "), Repeat(), Else(), HexText("Slot map: "), EndIf(), RestUnknown()));

// The contents 82 88 give the public network serving the local user from the low four bits of
// octet 3, and description 8, in-band information available, from 0x88 & 0x7F.
constexpr auto kProgressIndicator = Join(
    Ops(Read("Octet 3")), kExtension, kCodingStandardCap, Ops(Label(0x10, "Spare")), kLocation,
    Ops(NextGroup("Octet 4")), kExtension,
    Ops(Named(0x7F, "Progress description: "),
        Val(1, 0x7F, "Call is not end-to-end ISDN; further call progress information may be available in-band"),
        Val(2, 0x7F, "Destination address is non-ISDN"), Val(3, 0x7F, "Origination address is non-ISDN"),
        Val(4, 0x7F, "Call has returned to the ISDN"),
        Val(5, 0x7F, "Interworking has occurred and has resulted in a telecommunication service change"),
        Val(8, 0x7F, "In-band information or an appropriate pattern is now available"), RestUnknown()));

// The network identification has a length octet of its own inside the element. Length and
// EndLength bracket it, so that Text stops at its end and does not run into the facility octets,
// which the closing HexText takes.
constexpr auto kNetworkSpecificFacilities =
    Ops(Length("Length of network identification"), Read("Octet 3.1"), Named(0x80, "Extension bit: "),
        Val(0x80, 0x80, "no extension"), Val(0x00, 0x80, "with extension"),
        Named(0x70, "Type of network identification: "), Val(0x00, 0x70, "user specified"),
        Val(0x20, 0x70, "national network identification"), Val(0x30, 0x70, "international network identification"),
        Named(0x0F, "Network identification plan: "), Val(0x00, 0x0F, "unknown"),
        Val(0x01, 0x0F, "carrier identification code"), Val(0x03, 0x0F, "data network identification code (X.121)"),
        Text("Network identification: "), EndLength(), HexText("Network-specific facility: "));

// The description is seven bits wide: 0xF9 & 0x7F = 0x79, remote hold. The extension bit is shown
// before it.
constexpr auto kNotificationIndicator = Join(
    Ops(Read("Octet 3")), kExtension,
    Ops(Named(0x7F, "Notification description: "), Val(0x00, 0x7F, "user suspended"),
        Val(0x01, 0x7F, "user resumed"), Val(0x02, 0x7F, "bearer service change"),
        Val(0x03, 0x7F, "discriminator for extension to ASN.1 encoded component"),
        Val(0x60, 0x7F, "call is a waiting call"), Val(0x68, 0x7F, "diversion activated"),
        Val(0x69, 0x7F, "call transferred, alerting"), Val(0x6A, 0x7F, "call transferred, active"),
        Val(0x79, 0x7F, "remote hold"), Val(0x7A, 0x7F, "remote retrieval"), Val(0x7B, 0x7F, "call is diverting"),
        RestUnknown()));
constexpr auto kDisplay = Ops(Text("Display information: "));
constexpr auto kKeypad = Ops(Text("Keypad information: "));
// Takes each octet as a binary number, so 0x0C in octet 4 appears as month 12. The headings are
// padded to equal width to keep the colons in line.
constexpr auto kDateTime = Ops(Read("Octet 3"), Dec(0xFF, "Year  : "), Read("Octet 4"), Dec(0xFF, "Month : "),
                               Read("Octet 5"), Dec(0xFF, "Day   : "), Read("Octet 6"), Dec(0xFF, "Hour  : "),
                               Read("Octet 7"), Dec(0xFF, "Minute: "), Read("Octet 8"), Dec(0xFF, "Second: "),
                               RestUnknown());
// Alerting on covers the eight patterns 0x40 to 0x47 through mask 0xF8. Alerting off does not
// collide with it: 0x4F & 0xF8 is 0x48. The whole octet is the value here, so there is no
// extension bit.
constexpr auto kSignal = Ops(
    Read("Octet 3"), Named(0xFF, "Signal value: "), Val(0x00, 0xFF, "Dial tone on"),
    Val(0x01, 0xFF, "Ring back tone on"), Val(0x02, 0xFF, "Intercept tone on"),
    Val(0x03, 0xFF, "Network congestion tone on"), Val(0x04, 0xFF, "Busy tone on"), Val(0x05, 0xFF, "Confirm tone on"),
    Val(0x06, 0xFF, "Answer tone on"), Val(0x07, 0xFF, "Call waiting tone on"),
    Val(0x08, 0xFF, "Off-hook warning tone on"), Val(0x09, 0xFF, "Preemption tone on"),
    Val(0x3F, 0xFF, "Tones off"), Val(0x40, 0xF8, "Alerting on"), Val(0x4F, 0xFF, "Alerting off"), RestUnknown());
// The class is in the low three bits: 0x80 means the indicated channels, 0x86 a single interface
// and 0x87 all interfaces.
constexpr auto kRestartIndicator =
    Join(Ops(Read("Octet 3")), kExtension,
         Ops(Named(0x07, "Class: "), Val(0x00, 0x07, "Indicated channels"), Val(0x06, 0x07, "Single interface"),
             Val(0x07, 0x07, "All interfaces"), RestUnknown()));
// Values without a heading, joined in twice by the high layer compatibility: for octet 4 and,
// under the heading for the extended identification, for octet 4a.
constexpr auto kCharacteristics = Ops(
    Val(0x01, 0x7F, "Telephony"), Val(0x04, 0x7F, "Facsimile Group 2/3"),
    Val(0x21, 0x7F, "Facsimile Group 4 Class I"),
    Val(0x24, 0x7F, "Teletex service, basic and mixed mode / Facsimile Group 4 Classes II and III"),
    Val(0x28, 0x7F, "Teletex service, basic and processable mode"), Val(0x31, 0x7F, "Teletex service, basic mode"),
    Val(0x32, 0x7F, "Syntax based Videotex"), Val(0x33, 0x7F, "International Videotex interworking"),
    Val(0x35, 0x7F, "Telex service"), Val(0x38, 0x7F, "Message Handling Systems"),
    Val(0x41, 0x7F, "OSI application"), Val(0x42, 0x7F, "FTAM application"),
    Val(0x5E, 0x7F, "Reserved for maintenance"), Val(0x5F, 0x7F, "Reserved for management"),
    Val(0x60, 0x7F, "Videotelephony"), Val(0x61, 0x7F, "Videoconferencing"),
    Val(0x62, 0x7F, "Audiographic conferencing"), Val(0x68, 0x7F, "Multimedia services"));
// For the contents 91 81, octet 3 gives interpretation 0x10 and presentation method 0x01, and
// octet 4 gives 0x81 & 0x7F = 0x01, telephony. Octet 4a is present when the extension bit of octet
// 4 is clear.
constexpr auto kHighLayerCompatibility = Join(
    Ops(Read("Octet 3")), kExtension, kCodingStandardCap,
    Ops(Named(0x1C, "Interpretation: "),
        Val(0x10, 0x1C, "first high layer characteristics identification to be used in the call"),
        Named(0x03, "Presentation method of protocol profile: "), Val(0x01, 0x03, "high layer protocol profile"),
        NextGroup("Octet 4")),
    kExtension, Ops(Named(0x7F, "High layer characteristics identification: ")), kCharacteristics,
    Ops(Optional("Octet 4a"), Named(0x7F, "Extended high layer characteristics identification: ")), kCharacteristics,
    Ops(RestUnknown()));
// The discriminator uses the full octet, so bit 0x80 belongs to its value. The information after
// it is written in hexadecimal whatever the discriminator says, IA5 characters included.
constexpr auto kUserUser =
    Ops(Read("Octet 3"), Named(0xFF, "Protocol discriminator: "), Val(0x00, 0xFF, "user-specific protocol"),
        Val(0x01, 0xFF, "OSI high layer protocols"), Val(0x02, 0xFF, "X.244"),
        Val(0x04, 0xFF, "IA5 characters"), Val(0x05, 0xFF, "X.208 and X.209 coded user information"),
        Val(0x07, 0xFF, "rate adaption V.120"), Val(0x08, 0xFF, "Q.931 user-network call control messages"),
        HexText("User information: "));
// Not linked from an element row; FacilityProfileProgram hands it out. It ends with Return and not
// with RestUnknown, so the octets after the profile octet are not listed as unknown and stay for
// the caller. 0x91 gives 0x11, Supplementary Service Applications.
constexpr auto kFacilityProfile =
    Join(Ops(Read("Octet 3")), kExtension,
         Ops(Label(0x60, "Spare"), Named(0x1F, "Protocol profile: "),
             Val(0x11, 0x1F, "Supplementary Service Applications"), Val(0x1F, 0x1F, "Networking Extensions"),
             Return()));

// 1TR6 (FTZ 1 TR 6).
constexpr auto k1tr6Causes = Ops(
    Named(0x7F, "Cause value: "), Val(0x00, 0x7F, "normal call clearing"),
    Val(0x01, 0x7F, "invalid call reference value"), Val(0x03, 0x7F, "bearer service not implemented"),
    Val(0x07, 0x7F, "call identity does not exist"), Val(0x08, 0x7F, "call identity in use"),
    Val(0x0A, 0x7F, "no channel available"), Val(0x10, 0x7F, "requested facility not implemented"),
    Val(0x11, 0x7F, "requested facility not subscribed"), Val(0x20, 0x7F, "outgoing calls barred"),
    Val(0x21, 0x7F, "user access busy"), Val(0x22, 0x7F, "negative closed user group comparison"),
    Val(0x23, 0x7F, "non-existent closed user group"), Val(0x25, 0x7F, "SPV not allowed"),
    Val(0x35, 0x7F, "destination not obtainable"), Val(0x38, 0x7F, "number changed"),
    Val(0x39, 0x7F, "out of order"), Val(0x3A, 0x7F, "no user responding"), Val(0x3B, 0x7F, "user busy"),
    Val(0x3D, 0x7F, "incoming calls barred"), Val(0x3E, 0x7F, "call rejected"),
    Val(0x59, 0x7F, "network congestion"), Val(0x5A, 0x7F, "remote user initiated clearing"),
    Val(0x70, 0x7F, "local procedure error"), Val(0x71, 0x7F, "remote procedure error"),
    Val(0x72, 0x7F, "remote user suspended"), Val(0x73, 0x7F, "remote user resumed"),
    Val(0x7F, 0x7F, "user info discarded locally"));
// The order is the reverse of the DSS1 cause: the cause value comes first, in octet 3, and coding
// standard and location follow in octet 4. BB E4 gives 0x3B, user busy, then the national standard
// and the public network.
constexpr auto k1tr6Cause = Join(
    Ops(Read("Octet 3")), kExtension, k1tr6Causes,
    Ops(Read("Octet 4"), Named(0x60, "Coding standard: "), Val(0x00, 0x60, "CCITT standardized coding"),
        Val(0x60, 0x60, "national standard (1TR6)"), Label(0x10, "Spare"), Named(0x0F, "Location: "),
        Val(0x04, 0x0F, "public network"), Val(0x05, 0x0F, "private network"), Val(0x0F, 0x0F, "no information"),
        RestUnknown()));
// One layout for three elements of kElements1TR6: the connected, origination and destination
// address. Unlike the DSS1 calling party number it has no octet 3a, so the digits follow octet 3
// directly.
constexpr auto k1tr6Address = Join(
    Ops(Read("Octet 3")), kExtension,
    Ops(Named(0x70, "Type of address: "), Val(0x00, 0x70, "unknown"), Val(0x10, 0x70, "international number"),
        Val(0x20, 0x70, "national number"), Val(0x40, 0x70, "subscriber number"),
        Named(0x0F, "Numbering/Addressing Plan identification: "), Val(0x00, 0x0F, "unknown"),
        Val(0x01, 0x0F, "ISDN numbering plan (E.164)"), Text("Address digits: ")));
constexpr auto k1tr6CallIdentity = Ops(HexText("Call identity: "));
// The channel selection is read with mask 0x03 alone, whatever the interface type, unlike the DSS1
// element. 0x89 gives basic interface, exclusive, B1 channel.
constexpr auto k1tr6ChannelId = Join(
    Ops(Read("Octet 3")), kExtension,
    Ops(Label(0x40, "Spare"), Named(0x20, "Interface type: "), Val(0x00, 0x20, "basic interface"),
        Val(0x20, 0x20, "primary rate interface"), Label(0x10, "Spare"), Named(0x08, "P/E: "),
        Val(0x00, 0x08, "preferred"), Val(0x08, 0x08, "exclusive"), Label(0x04, "Spare"), Named(0x03, "ICS: "),
        Val(0x00, 0x03, "no channel"), Val(0x01, 0x03, "B1 channel"), Val(0x02, 0x03, "B2 channel"),
        Val(0x03, 0x03, "any channel"), Read("Octet 4")),
    kExtension, kCodingStandardCap,
    Ops(Named(0x10, "Number/map: "), Val(0x00, 0x10, "channel number"), Val(0x10, 0x10, "slot map"),
        Named(0x0F, "Channel type/map identifier type: "), Val(0x03, 0x0F, "B-channel units"), Read("Octet 5"),
        Dec(0xFF, "Channel Number: "), RestUnknown()));
constexpr auto k1tr6Display = Ops(Text("Display information: "));
constexpr auto k1tr6Keypad = Ops(Text("Keypad information: "));
constexpr auto k1tr6UserUser = Ops(HexText("User information: "));

// Values without a heading, joined in by the network specific facilities, the service indicator
// and the facility select. The codes 0x01, 0x02 and 0x07 also choose the branch in
// k1tr6AdditionalInfo, so they have to agree with it.
constexpr auto k1tr6ServiceValues = Ops(
    Val(0x01, 0xFF, "Fernsprechen"), Val(0x02, 0xFF, "a/b-Dienste"), Val(0x03, 0xFF, "X.21-Dienste"),
    Val(0x04, 0xFF, "Telefax Gruppe 4"), Val(0x05, 0xFF, "Bildschirmtext (64 kbit/s)"),
    Val(0x07, 0xFF, "Datenübertragung 64 kbit/s"), Val(0x08, 0xFF, "X.25-Dienste"),
    Val(0x09, 0xFF, "Teletex 64"), Val(0x0A, 0xFF, "Mischkommunikation"), Val(0x0D, 0xFF, "Fernwirken"),
    Val(0x0E, 0xFF, "Grafiktelefondienste"), Val(0x0F, 0xFF, "Bildschirmtext (neues Konzept)"),
    Val(0x10, 0xFF, "Bildtelefon"));
// The additional information octet, named by the service before it (h1).
constexpr auto k1tr6AdditionalInfo = Ops(
    If(1, 0x01, 0xFF), Named(0xFF, "Additional Information: "), Val(0x01, 0xFF, "ISDN-Fernsprechen (3,1 kHz)"),
    Val(0x02, 0xFF, "analoges Fernsprechen"), Val(0x03, 0xFF, "ISDN-Fernsprechen (7 kHz)"),
    ElseIf(0x02, 0xFF), Named(0xFF, "Additional Information: "), Val(0x01, 0xFF, "Telefax Gruppe 2"),
    Val(0x02, 0xFF, "Telefax Gruppe 3"), Val(0x03, 0xFF, "Datenübertragung über Modem"),
    Val(0x04, 0xFF, "Bildschirmtext über Modem"), Val(0x05, 0xFF, "Sprache"), ElseIf(0x07, 0xFF),
    Select(0x00, 0xFF, "Additional Information: Digitale Daten"),
    Choice(0xC0, 0xC0,
           "Additional Information: Asynchrone Übertragung mit Bitratenadaption gem. CCITT V.110, X.30 (ECMA 102)"),
    Named(0x30, "Number of Databits: "), Val(0x00, 0x30, "5"), Val(0x10, 0x30, "7"), Val(0x20, 0x30, "8"),
    Named(0x08, "Number of Stopbits: "), Val(0x00, 0x08, "1"), Val(0x08, 0x08, "2"), Named(0x04, "Parity: "),
    Val(0x00, 0x04, "keine"), Val(0x04, 0x04, "gerade"), Hex(0x03, "User Rate: "),
    Choice(0xA0, 0xE0, "Additional Information: Synchrone Übertragung mit Bitratenadaption gem. CCITT"),
    Hex(0x10, "User Info Layer 1 Protocol: "), Hex(0x0F, "User Rate: "),
    Choice(0x80, 0xE0, "Additional Information: Private Anwendungen"),
    Choice(0x40, 0xC0, "Additional Information: reserviert (Vergabe durch ZVEI)"),
    LastChoice(0xFF, "Additional Information: reserviert (Vergabe durch DBP TELEKOM)"), Else(),
    Hex(0xFF, "Additional Information: "), EndIf());
// Shared by the network specific facilities and the facility select. In the first of these the
// code also decides how the octets from 7 on are read.
constexpr auto k1tr6FacilityCodeValues =
    Ops(Val(0x01, 0xFF, "Sperre"), Val(0x02, 0xFF, "Anrufweiterschaltung I"),
        Val(0x03, 0xFF, "Anrufweiterschaltung II"), Val(0x06, 0xFF, "Konferenz"),
        Val(0x0F, 0xFF, "B-Kanal übernehmen"), Val(0x10, 0xFF, "Reaktivierung"), Val(0x11, 0xFF, "Dreierkonferenz"),
        Val(0x12, 0xFF, "Dienstwechsel einseitig"), Val(0x13, 0xFF, "Dienstwechsel zweiseitig"),
        Val(0x14, 0xFF, "Identifizieren"), Val(0x15, 0xFF, "Geschlossene Benutzergruppe"),
        Val(0x17, 0xFF, "Anzeige übergebener Ruf"), Val(0x1A, 0xFF, "Anzeige umgeleiteter Ruf"),
        Val(0x1B, 0xFF, "Unterdrücken"), Val(0x1D, 0xFF, "Aktivieren"), Val(0x1E, 0xFF, "Deaktivieren"),
        Val(0x1F, 0xFF, "SPV"), Val(0x23, 0xFF, "Rückwechsel"), Val(0x24, 0xFF, "Umleitung"));
// If(2, ...) looks back from octet 6 over the service in octet 5 to the facility code in octet 4.
// That code sets the layout from octet 7 on: a list of barring values for 0x01, an address for
// 0x02 and 0x03, a channel number for 0x0F, one or two EAZ characters for 0x12 and 0x13, a text
// index for 0x15. Other codes have no branch, so their octets fall to RestUnknown. An octet added
// before octet 6 would shift these back references.
constexpr auto k1tr6NetworkSpecificFacilities = Join(
    Ops(Read("Octet 3"), Label(0xFF, "not used"), Read("Octet 4"), Named(0xFF, "Facility code: ")),
    k1tr6FacilityCodeValues, Ops(Read("Octet 5"), Named(0xFF, "Service: ")), k1tr6ServiceValues,
    Ops(Read("Octet 6")), k1tr6AdditionalInfo,
    Ops(If(2, 0x01, 0xFF), SetMark(), Read("Octet 7"), Named(0xFF, "Sperre: "), Val(0x01, 0xFF, "alle Rufe"),
        Val(0x02, 0xFF, "abgehende Rufe"), Val(0x03, 0xFF, "ankommende Rufe"), Loop(), ElseIf(0x02, 0xFF),
        Or(0x03, 0xFF), Read("Octet 7"), Named(0x70, "Type of address: "), Val(0x00, 0x70, "unknown"),
        Val(0x10, 0x70, "international number"), Val(0x20, 0x70, "national number"),
        Named(0x0F, "Numbering/Addressing Plan identification: "), Val(0x00, 0x0F, "unknown"),
        Val(0x01, 0x0F, "ISDN numbering plan (E.164)"), Text("Address digits: "), ElseIf(0x0F, 0xFF),
        Read("Octet 7"), Dec(0xFF, "B-Kanal-Nummer: "), ElseIf(0x12, 0xFF), Read("Octet 7"), Char(0xFF, "EAZ: "),
        ElseIf(0x13, 0xFF), Read("Octet 7"), Char(0xFF, "EAZ der initiierenden Seite: "), Read("Octet 8"),
        Char(0xFF, "EAZ der abhängigen Seite: "), ElseIf(0x15, 0xFF), Text("GBG-Index: "), EndIf(),
        RestUnknown()));
// The service must be the octet read directly before the additional information, because
// k1tr6AdditionalInfo looks one octet back for it. The contents 01 02 give Fernsprechen and then
// analoges Fernsprechen; after service 0x02 the same second octet would mean Telefax Gruppe 3.
constexpr auto k1tr6ServiceIndicator =
    Join(Ops(Read("Octet 3"), Named(0xFF, "Service: ")), k1tr6ServiceValues, Ops(Read("Octet 4")),
         k1tr6AdditionalInfo, Ops(RestUnknown()));
// The first octet is written in hexadecimal, and the count after it is sent as characters, hence
// Text.
constexpr auto k1tr6ChargingInfo = Ops(Read("Octet 3"), Hex(0xFF, "GEA: "), Text("Anzahl: "));
constexpr auto k1tr6DateTime = Ops(Text("Date: "));
// Code and service stand in octets 3 and 4 here, one place earlier than in the network specific
// facilities, which have an unused octet before them.
constexpr auto k1tr6FacilitySelect =
    Join(Ops(Read("Octet 3"), Named(0xFF, "Facility code: ")), k1tr6FacilityCodeValues,
         Ops(Read("Octet 4"), Named(0xFF, "Service: ")), k1tr6ServiceValues, Ops(RestUnknown()));
// The mark is set before the Read, so Loop goes back to reading and the program lists one octet
// after another. In the channel identification the mark stands after the Read and the round closes
// with Repeat instead.
constexpr auto k1tr6StatusOfFacilities = Ops(SetMark(), Read("Octet 3"), Hex(0xFF, "Aktiviertes DM: "), Loop());
constexpr auto k1tr6StatusOfOtherParty = Ops(Read("Octet 3"), Hex(0xFF, "Status: "), RestUnknown());
// Runs through the contents like the status of facilities, but splits an octet into its top bit
// and the seven attribute bits: 0x83 gives flag 1 and attributes 03.
constexpr auto k1tr6AdditionalAttributes =
    Ops(SetMark(), Read("Octet 3"), Hex(0x80, "Flag: "), Hex(0x7F, "Attributes: "), Loop());

// Makes a link that has a program, no table and no facility flag. The parameter is const auto&
// because the programs built by Ops and Join need not share one type.
constexpr DecodeLink P(const auto& program) { return {DecodeProgram(program), {}, false}; }
// Carries no program; the flag alone tells DecodeContents to pass the contents to
// DecodeFacilityContents.
constexpr DecodeLink kFacility{{}, {}, true};

// Every row has key 0, so an element read in another code set finds no row and is listed as
// unknown. Identifiers from 0x80 up are single octets without a length; several of them carry data
// in their low bits, which is why their masks are narrower than 0xFF. A row with an empty link
// gives the element its name, and the contents then appear as bare octets.
constexpr DecodeRow kElementsDSS1[] = {
    {0, 0x80, 0xF0, {}, "Reserved"},
    {0, 0x98, 0xF8, {}, "Non-locking shift"},
    {0, 0x90, 0xF8, {}, "Locking shift"},
    {0, 0xA0, 0xFF, {}, "More data"},
    {0, 0xA1, 0xFF, {}, "Sending complete"},
    {0, 0xB0, 0xF0, {}, "Congestion level"},
    {0, 0x00, 0xFF, {}, "Segmented message"},
    {0, 0x04, 0xFF, P(kBearerCapability), "Bearer capability"},
    {0, 0x08, 0xFF, P(kCause), "Cause"},
    {0, 0x10, 0xFF, P(kCallIdentity), "Call identity"},
    {0, 0x14, 0xFF, P(kCallState), "Call state"},
    {0, 0x18, 0xFF, P(kChannelIdentification), "Channel identification"},
    {0, 0x1C, 0xFF, kFacility, "Facility"},
    {0, 0x1E, 0xFF, P(kProgressIndicator), "Progress indicator"},
    {0, 0x20, 0xFF, P(kNetworkSpecificFacilities), "Network-specific facilities"},
    {0, 0x27, 0xFF, P(kNotificationIndicator), "Notification indicator"},
    {0, 0x28, 0xFF, P(kDisplay), "Display"},
    {0, 0x29, 0xFF, P(kDateTime), "Date/time"},
    {0, 0x2C, 0xFF, P(kKeypad), "Keypad facility"},
    {0, 0x34, 0xFF, P(kSignal), "Signal"},
    {0, 0x40, 0xFF, {}, "Information rate"},
    {0, 0x42, 0xFF, {}, "End-to-end transit delay"},
    {0, 0x43, 0xFF, {}, "Transit delay selection and indication"},
    {0, 0x44, 0xFF, {}, "Packet layer binary parameters"},
    {0, 0x45, 0xFF, {}, "Packet layer window size"},
    {0, 0x46, 0xFF, {}, "Packet size"},
    {0, 0x6C, 0xFF, P(kCallingPartyNumber), "Calling party number"},
    {0, 0x6D, 0xFF, P(kSubaddress), "Calling party subaddress"},
    {0, 0x70, 0xFF, P(kCalledPartyNumber), "Called party number"},
    {0, 0x71, 0xFF, P(kSubaddress), "Called party subaddress"},
    {0, 0x74, 0xFF, {}, "Redirecting number"},
    {0, 0x78, 0xFF, {}, "Transit network selection"},
    {0, 0x79, 0xFF, P(kRestartIndicator), "Restart indicator"},
    {0, 0x7C, 0xFF, P(kLowLayerCompatibility), "Low layer compatibility"},
    {0, 0x7D, 0xFF, P(kHighLayerCompatibility), "High layer compatibility"},
    {0, 0x7E, 0xFF, P(kUserUser), "User-user"},
    {0, 0x7F, 0xFF, {}, "Escape for extension"},
};

// The first column is the code set. Rows with 6 are found after a shift to code set 6, by 0x96 for
// the rest of the message or 0x9E for one element. Identifier 0x01 is thus the service indicator
// there, and unknown in code set 0.
constexpr DecodeRow kElements1TR6[] = {
    {0, 0x80, 0xF0, {}, "Reserved"},
    {0, 0x98, 0xF8, {}, "Non-locking shift"},
    {0, 0x90, 0xF8, {}, "Locking shift"},
    {0, 0x08, 0xFF, P(k1tr6Cause), "Cause"},
    {0, 0x0C, 0xFF, P(k1tr6Address), "Connected address"},
    {0, 0x10, 0xFF, P(k1tr6CallIdentity), "Call identity"},
    {0, 0x18, 0xFF, P(k1tr6ChannelId), "Channel id"},
    {0, 0x20, 0xFF, P(k1tr6NetworkSpecificFacilities), "Network specific fac"},
    {0, 0x28, 0xFF, P(k1tr6Display), "Display"},
    {0, 0x2C, 0xFF, P(k1tr6Keypad), "Keypad"},
    {0, 0x6C, 0xFF, P(k1tr6Address), "Origination address"},
    {0, 0x70, 0xFF, P(k1tr6Address), "Destination address"},
    {0, 0x7E, 0xFF, P(k1tr6UserUser), "User user info"},
    {0, 0x7F, 0xFF, {}, "Reserved"},
    {6, 0x01, 0xFF, P(k1tr6ServiceIndicator), "Service indicator"},
    {6, 0x02, 0xFF, P(k1tr6ChargingInfo), "Charging info"},
    {6, 0x03, 0xFF, P(k1tr6DateTime), "Date/Time"},
    {6, 0x05, 0xFF, P(k1tr6FacilitySelect), "Facility select"},
    {6, 0x06, 0xFF, P(k1tr6StatusOfFacilities), "Status of facilities"},
    {6, 0x07, 0xFF, P(k1tr6StatusOfOtherParty), "Status of other party"},
    {6, 0x08, 0xFF, P(k1tr6AdditionalAttributes), "Addl tx attributes"},
};

// Message rows use these links to name the element table that applies to the rest of the message,
// so the walk needs no separate test of the protocol.
constexpr DecodeLink kDss1{{}, DecodeTable(kElementsDSS1), false};
constexpr DecodeLink k1tr6{{}, DecodeTable(kElements1TR6), false};

// Keyed by the protocol discriminator, since a type code depends on it: 0x02 is CALL PROCEEDING
// under 0x08 and CALL SENT under 0x41. The three closing rows have mask 0 and match any type, so
// an unknown message still gets the right element table. They must stay behind the specific rows,
// or a search from the top would stop at them.
constexpr DecodeRow kMessageTypes[] = {
    {0x08, 0x00, 0xFF, kDss1, "Escape to nationally specific message type"},
    {0x08, 0x01, 0xFF, kDss1, "ALERTING"},
    {0x08, 0x02, 0xFF, kDss1, "CALL PROCEEDING"},
    {0x08, 0x07, 0xFF, kDss1, "CONNECT"},
    {0x08, 0x0F, 0xFF, kDss1, "CONNECT ACKNOWLEDGE"},
    {0x08, 0x03, 0xFF, kDss1, "PROGRESS"},
    {0x08, 0x05, 0xFF, kDss1, "SETUP"},
    {0x08, 0x0D, 0xFF, kDss1, "SETUP ACK"},
    {0x08, 0x26, 0xFF, kDss1, "RESUME"},
    {0x08, 0x2E, 0xFF, kDss1, "RESUME ACKNOWLEDGE"},
    {0x08, 0x22, 0xFF, kDss1, "RESUME REJECT"},
    {0x08, 0x25, 0xFF, kDss1, "SUSPEND"},
    {0x08, 0x2D, 0xFF, kDss1, "SUSPEND ACKNOWLEDGE"},
    {0x08, 0x21, 0xFF, kDss1, "SUSPEND REJECT"},
    {0x08, 0x20, 0xFF, kDss1, "USER INFORMATION"},
    {0x08, 0x45, 0xFF, kDss1, "DISCONNECT"},
    {0x08, 0x4D, 0xFF, kDss1, "RELEASE"},
    {0x08, 0x5A, 0xFF, kDss1, "RELEASE COMPLETE"},
    {0x08, 0x46, 0xFF, kDss1, "RESTART"},
    {0x08, 0x4E, 0xFF, kDss1, "RESTART ACKNOWLEDGE"},
    {0x08, 0x60, 0xFF, kDss1, "SEGMENT"},
    {0x08, 0x79, 0xFF, kDss1, "CONGESTION CONTROL"},
    {0x08, 0x7B, 0xFF, kDss1, "INFORMATION"},
    {0x08, 0x62, 0xFF, kDss1, "FACILITY"},
    {0x08, 0x6E, 0xFF, kDss1, "NOTIFY"},
    {0x08, 0x7D, 0xFF, kDss1, "STATUS"},
    {0x08, 0x75, 0xFF, kDss1, "STATUS ENQUIRY"},
    {0x40, 0x61, 0xFF, k1tr6, "REG IND"},
    {0x40, 0x62, 0xFF, k1tr6, "CANC IND"},
    {0x40, 0x63, 0xFF, k1tr6, "FAC STA"},
    {0x40, 0x64, 0xFF, k1tr6, "STA ACK"},
    {0x40, 0x65, 0xFF, k1tr6, "STA REJ"},
    {0x40, 0x66, 0xFF, k1tr6, "FAC INF"},
    {0x40, 0x67, 0xFF, k1tr6, "INF ACK"},
    {0x40, 0x68, 0xFF, k1tr6, "INF REJ"},
    {0x40, 0x75, 0xFF, k1tr6, "CLOSE"},
    {0x40, 0x77, 0xFF, k1tr6, "CLOSE ACK"},
    {0x41, 0x01, 0xFF, k1tr6, "ALERT"},
    {0x41, 0x02, 0xFF, k1tr6, "CALL SENT"},
    {0x41, 0x05, 0xFF, k1tr6, "SETUP"},
    {0x41, 0x07, 0xFF, k1tr6, "CONN"},
    {0x41, 0x0D, 0xFF, k1tr6, "SETUP ACK"},
    {0x41, 0x0F, 0xFF, k1tr6, "CONN ACK"},
    {0x41, 0x20, 0xFF, k1tr6, "USER INFO"},
    {0x41, 0x21, 0xFF, k1tr6, "SUSP REJ"},
    {0x41, 0x22, 0xFF, k1tr6, "RES REJ"},
    {0x41, 0x25, 0xFF, k1tr6, "SUSP"},
    {0x41, 0x26, 0xFF, k1tr6, "RES"},
    {0x41, 0x2D, 0xFF, k1tr6, "SUSP ACK"},
    {0x41, 0x2E, 0xFF, k1tr6, "RES ACK"},
    {0x41, 0x40, 0xFF, k1tr6, "DET"},
    {0x41, 0x45, 0xFF, k1tr6, "DISC"},
    {0x41, 0x4D, 0xFF, k1tr6, "REL"},
    {0x41, 0x5A, 0xFF, k1tr6, "REL ACK"},
    {0x41, 0x60, 0xFF, k1tr6, "FAC"},
    {0x41, 0x63, 0xFF, k1tr6, "STATUS"},
    {0x41, 0x64, 0xFF, k1tr6, "FAC REG"},
    {0x41, 0x65, 0xFF, k1tr6, "FAC REJ"},
    {0x41, 0x66, 0xFF, k1tr6, "FAC CANC"},
    {0x41, 0x67, 0xFF, k1tr6, "CANC REJ"},
    {0x41, 0x68, 0xFF, k1tr6, "FAC ACK"},
    {0x41, 0x69, 0xFF, k1tr6, "CON CON"},
    {0x41, 0x6C, 0xFF, k1tr6, "REG ACK"},
    {0x41, 0x6D, 0xFF, k1tr6, "INFO"},
    {0x41, 0x6E, 0xFF, k1tr6, "CANC ACK"},
    {0x41, 0x6F, 0xFF, k1tr6, "REG REJ"},
    {0x08, 0x00, 0x00, kDss1, "unknown"},
    {0x40, 0x00, 0x00, k1tr6, "unknown"},
    {0x41, 0x00, 0x00, k1tr6, "unknown"},
};

// Lists by name the programs linked from the two element tables, and the facility profile. A
// layout shared by several elements, such as the subaddress, appears once. The last two values are
// the ones DecodeContents passes to RunDecodeProgram, so a program run from this list meets the
// same conditions. A new program needs an entry here as well as its element row.
constexpr NamedProgram kLayer3Programs[] = {
    {"Bearer capability", kBearerCapability, 0, 0x80},
    {"Low layer compatibility", kLowLayerCompatibility, 0, 0x80},
    {"Called party number", kCalledPartyNumber, 0, 0x80},
    {"Calling party number", kCallingPartyNumber, 0, 0x80},
    {"Subaddress", kSubaddress, 0, 0x80},
    {"Cause", kCause, 0, 0x80},
    {"Call identity", kCallIdentity, 0, 0x80},
    {"Call state", kCallState, 0, 0x80},
    {"Channel identification", kChannelIdentification, 0, 0x80},
    {"Progress indicator", kProgressIndicator, 0, 0x80},
    {"Network-specific facilities", kNetworkSpecificFacilities, 0, 0x80},
    {"Notification indicator", kNotificationIndicator, 0, 0x80},
    {"Display", kDisplay, 0, 0x80},
    {"Keypad facility", kKeypad, 0, 0x80},
    {"Date/time", kDateTime, 0, 0x80},
    {"Signal", kSignal, 0, 0x80},
    {"Restart indicator", kRestartIndicator, 0, 0x80},
    {"High layer compatibility", kHighLayerCompatibility, 0, 0x80},
    {"User-user", kUserUser, 0, 0x80},
    {"Facility protocol profile", kFacilityProfile, 0, 0x80},
    {"1TR6 Cause", k1tr6Cause, 0, 0x80},
    {"1TR6 address", k1tr6Address, 0, 0x80},
    {"1TR6 Call identity", k1tr6CallIdentity, 0, 0x80},
    {"1TR6 Channel id", k1tr6ChannelId, 0, 0x80},
    {"1TR6 Display", k1tr6Display, 0, 0x80},
    {"1TR6 Keypad", k1tr6Keypad, 0, 0x80},
    {"1TR6 User user info", k1tr6UserUser, 0, 0x80},
    {"1TR6 Network specific fac", k1tr6NetworkSpecificFacilities, 0, 0x80},
    {"1TR6 Service indicator", k1tr6ServiceIndicator, 0, 0x80},
    {"1TR6 Charging info", k1tr6ChargingInfo, 0, 0x80},
    {"1TR6 Date/Time", k1tr6DateTime, 0, 0x80},
    {"1TR6 Facility select", k1tr6FacilitySelect, 0, 0x80},
    {"1TR6 Status of facilities", k1tr6StatusOfFacilities, 0, 0x80},
    {"1TR6 Status of other party", k1tr6StatusOfOtherParty, 0, 0x80},
    {"1TR6 Addl tx attributes", k1tr6AdditionalAttributes, 0, 0x80},
};

// ---------------------------------------------------------------------------
// The frame walk.

std::string Decimal(unsigned value) { return std::to_string(value); }

// The number is taken out of the field, but the name is looked up with the whole octet, so the
// masks in names must fit the octet as it stands. An octet 0x81 with mask 0x01 gives "1 (without
// extension)".
std::string ValueAndName(DecodeTable names, uint8_t octet, uint8_t mask) {
  return FieldDecimal(octet, mask) + " (" + ValueName(names, octet) + ")";
}

// TEI management (SAPI 63) from octet 4 on.
void DecodeTeiManagement(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  // The end is tested again before each further octet, so a short frame keeps the lines written so
  // far.
  if (p >= end) return;
  WriteBitLine(sink, *p++, 0xFF, "layer management entity identifier");
  if (p >= end) return;
  const uint8_t high = *p++;
  // The reference number needs both octets; a frame that ends after the
  // first shows it alone.
  if (p >= end) {
    WriteBitLine(sink, high, 0xFF, "reference number: " + Decimal(high));
    return;
  }
  const uint8_t low = *p++;
  // The two octets form one number, high octet first: 0x12 0x34 gives 18 * 256 + 52 = 4660. The
  // low octet then gets a bare line, as its value is already in this text.
  WriteBitLine(sink, high, 0xFF, "reference number: " + Decimal(high * 256u + low));
  WriteBareLine(sink, low);
  if (p >= end) return;
  const uint8_t type = *p++;
  WriteBitLine(sink, type, 0xFF, "message type: " + ValueAndName(kTeiMessageNames, type, 0xFF));
  // Action indicators follow one another until one has bit 0x01 set. 0xFF gives indicator 127 and
  // ends the list; 0x82 gives 65 and lets another octet follow.
  while (p < end) {
    const uint8_t action = *p++;
    WriteBitLine(sink, action, 0xFE, "Action indicator: " + FieldDecimal(action, 0xFE));
    WriteBitLine(sink, action, 0x01, "Extension bit: " + ValueAndName(kExtensionNames, action, 0x01));
    if (action & 0x01) return;
  }
}

// Lists the five octets that a frame reject carries: two for the control field of the rejected
// frame, the counters V(S) and V(R), and the reason bits W to Z. Returns the position reached, so
// a short field ends early and octets after the fifth are left to the caller.
const uint8_t* DecodeFrameReject(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (p >= end) return p;
  WriteBitLine(sink, *p++, 0xFF, "rejected frame");
  if (p >= end) return p;
  WriteBitLine(sink, *p++, 0xFF, "control field ");
  if (p >= end) return p;
  // The counter is in the upper seven bits, so 0x0A means V(S) = 5. The lowest bit is written as a
  // number without a name.
  const uint8_t vs = *p++;
  WriteBitLine(sink, vs, 0xFE, "V(S): " + FieldDecimal(vs, 0xFE));
  WriteBitLine(sink, vs, 0x01, FieldDecimal(vs, 0x01));
  if (p >= end) return p;
  const uint8_t vr = *p++;
  WriteBitLine(sink, vr, 0xFE, "V(R): " + FieldDecimal(vr, 0xFE));
  WriteBitLine(sink, vr, 0x01, "C/R Bit: " + FieldDecimal(vr, 0x01));
  if (p >= end) return p;
  const uint8_t bits = *p++;
  // The upper four bits have no meaning to name, so their line shows the bits with an empty text.
  WriteBitLine(sink, bits, 0xF0, "");
  WriteBitLine(sink, bits, 0x08, "Z Bit: " + FieldDecimal(bits, 0x08));
  WriteBitLine(sink, bits, 0x04, "Y Bit: " + FieldDecimal(bits, 0x04));
  WriteBitLine(sink, bits, 0x02, "X Bit: " + FieldDecimal(bits, 0x02));
  WriteBitLine(sink, bits, 0x01, "W Bit: " + FieldDecimal(bits, 0x01));
  return p;
}

// The octets of an element without a program: one bare line each.
const uint8_t* BareOctets(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  for (; p < end; ++p) WriteBareLine(sink, *p);
  return p;
}

// The contents of one variable-length element [p, contentsEnd).
const uint8_t* DecodeContents(TextSink& sink, const DecodeRow* row, const uint8_t* p, const uint8_t* contentsEnd) {
  // A facility link has an empty program too. Its flag is therefore part of this test; without it
  // a facility would be listed as bare octets. A null row is an element the table does not know.
  if (!row || (!row->link.facility && row->link.program.empty())) return BareOctets(sink, p, contentsEnd);
  if (row->link.facility) {
    DecodeFacilityContents(sink, p, contentsEnd);
    return contentsEnd;
  }
  // The contents end bounds the program, not the frame end, so a program cannot run into the next
  // element. The last two arguments match the extension bit of layer 3: value 0x00 under mask 0x80
  // means another octet follows. When the result is null, the whole contents are listed bare from
  // p.
  const uint8_t* stopped =
      RunDecodeProgram(sink, p, contentsEnd, row->link.program, uint16_t(contentsEnd - p), 0x00, 0x80);
  // Octets a program left unread are shown, not lost; the next element
  // starts after the contents.
  return BareOctets(sink, stopped ? stopped : p, contentsEnd);
}

}  // namespace

DecodeTable ElementTableDSS1() { return kElementsDSS1; }
DecodeTable ElementTable1TR6() { return kElements1TR6; }
DecodeTable MessageTypes() { return kMessageTypes; }
DecodeProgram FacilityProfileProgram() { return kFacilityProfile; }
// The span refers to a constant array with static storage, so a caller may keep it for the whole
// run.
std::span<const NamedProgram> Layer3DecodePrograms() { return kLayer3Programs; }

// Returns null when there is no octet to read, otherwise the position after the octets used. The
// length is in the low four bits and the flag in the top bit of the first value octet, so 01 81 is
// reference 1 with the flag for the destination side.
const uint8_t* DecodeCallReference(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p || p >= end) return nullptr;
  const uint8_t length = *p++ & 0x0F;
  // A length of 0 is the dummy reference, which has no flag and no value octets, so the message
  // type follows at once.
  if (length == 0) {
    WriteBitLine(sink, 0, 0xFF, "Dummy call reference: 0");
    return p;
  }
  WriteBitLine(sink, p[-1], 0xFF, "Length of call reference value: " + Decimal(length));
  if (p >= end) return p;
  const uint8_t first = *p++;
  WriteBitLine(sink, first, 0x80, std::string("Call reference flag: ") + ValueName(kCallRefFlagNames, first));
  // The flag bit is removed before the octets are joined: 0x81 0x05 gives 1 * 256 + 5 = 261. If
  // the frame ends after the first octet, the code below shows the seven bits of that octet alone.
  if (length == 2 && p < end) {
    const uint8_t second = *p++;
    WriteBitLine(sink, first, 0x7F, "Call reference: " + Decimal((first & 0x7Fu) * 256u + second));
    WriteBareLine(sink, second);
    return p;
  }
  WriteBitLine(sink, first, 0x7F, "Call reference: " + FieldDecimal(first, 0x7F));
  // Starts at 1 because the first value octet has been used. With length 1 the loop does nothing;
  // from length 3 on the further octets are listed without meaning, up to the length or the frame
  // end, whichever comes first.
  for (unsigned i = 1; i < length && p < end; ++i) WriteBitLine(sink, *p++, 0xFF, "unknown data");
  return p;
}

// Walks a layer 3 message: discriminator, call reference, message type, then the elements to the
// end. The message row supplies the element table, and the current code set is part of the key for
// an element. Returns null when there is no octet, else the position reached.
const uint8_t* DecodeLayer3Bits(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p || p >= end) return nullptr;
  const uint8_t discriminator = *p++;
  WriteBitLine(sink, discriminator, 0xFF,
               std::string("Protocol discriminator: ") + ValueName(kDiscriminatorNames, discriminator));
  // For other protocols the layout of what follows is unknown, so one octet is used and the rest
  // is left to the caller.
  if (discriminator != 0x08 && discriminator != 0x40 && discriminator != 0x41) return p;
  // A message that ends after its discriminator has used that octet alone.
  if (const uint8_t* afterReference = DecodeCallReference(sink, p, end)) p = afterReference;
  if (p >= end) return p;
  const uint8_t type = *p++;
  // For the three discriminators that get this far, kMessageTypes has a closing row that fits any
  // type, which keeps the element table right for unknown messages.
  const DecodeRow* message = FindKeyedRow(kMessageTypes, discriminator, type);
  WriteBitLine(sink, type, 0xFF, std::string("Message type: ") + (message ? message->label : "unknown"));
  const DecodeTable elements = message ? message->link.table : DecodeTable(kElementsDSS1);

  uint8_t codeset = 0;
  int pending = -1;  // the code set a non-locking shift returns to
  while (p < end) {
    const uint8_t id = *p++;
    // Shifts are handled before the lookup, because they change the code set the lookup uses. They
    // are single octets, so no length follows.
    if ((id & 0xF0) == 0x90) {
      const bool locking = !(id & 0x08);
      // Bit 0x08 clear means locking: 0x96 selects code set 6 until the next shift, 0x9E selects
      // it for the following element.
      WriteBitLine(sink, id, 0xF8, locking ? "Locking shift" : "Non-locking shift");
      WriteBitLine(sink, id, 0x07, "Code set: " + FieldDecimal(id, 0x07));
      // The current code set has to be saved before the next line overwrites it.
      if (!locking) pending = codeset;
      codeset = id & 0x07;
      // Skips the return to the saved code set at the end of the loop; otherwise a non-locking
      // shift would be undone before its element was read.
      continue;
    }
    const DecodeRow* row = FindKeyedRow(elements, codeset, id);
    if (row) {
      // The row's mask marks the bits that identify the element. For a congestion level that is
      // 0xF0, and the next line explains the low four bits; most other rows cover the whole octet.
      WriteBitLine(sink, id, row->mask, std::string("I-Element: ") + row->label);
      if ((id & 0xF0) == 0xB0) WriteBitLine(sink, id, 0x0F, ValueName(kCongestionNames, id));
    } else {
      WriteBitLine(sink, id, 0xFF, "Unknown I-Element");
    }
    // An identifier with bit 0x80 set is a complete element, such as 0xA1, sending complete. The
    // others have a length octet, unless the frame ends at the identifier.
    if (!(id & 0x80) && p < end) {
      const uint8_t length = *p++;
      WriteBitLine(sink, length, 0xFF, "Length = " + Decimal(length));
      // An element never reaches past the frame.
      const uint8_t* contentsEnd = size_t(end - p) < length ? end : p + length;
      // DecodeContents lists what a program leaves over, so reading goes on at the next identifier
      // even when the element is unknown or its program stops early.
      p = DecodeContents(sink, row, p, contentsEnd);
    }
    // A non-locking shift holds for one element, known or not and with or without contents. After
    // 9E 01 02 01 02, a service indicator in code set 6, the next identifier is looked up in the
    // earlier code set again.
    if (pending >= 0) {
      codeset = uint8_t(pending);
      pending = -1;
    }
  }
  return p;
}

// Reads a frame from its address octet on. Returns null when it is empty, otherwise the position
// up to which it was decoded; octets from there on have not been listed and are left to the
// caller.
const uint8_t* DecodeLapdFrame(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p || p >= end) return nullptr;
  const uint8_t address = *p++;
  WriteBitLine(sink, address, 0xFC, "Sapi value: " + FieldValueName(kSapiNames, address, 0xFC));
  WriteBitLine(sink, address, 0x02, "C/R Bit: " + FieldDecimal(address, 0x02));
  WriteBitLine(sink, address, 0x01, "Extension bit: " + ValueAndName(kExtensionNames, address, 0x01));
  if (p >= end) return p;
  const uint8_t teiOctet = *p++;
  // The number is shifted down first because kTeiNames compares plain TEI values. 0xFF gives 127,
  // the group TEI, and 0x81 gives 64, the lowest automatically assigned one.
  WriteBitLine(sink, teiOctet, 0xFE, "TEI value: " + NumberWithName(kTeiNames, teiOctet >> 1));
  WriteBitLine(sink, teiOctet, 0x01, "Extension bit: " + ValueAndName(kExtensionNames, teiOctet, 0x01));
  if (p >= end) return p;
  const uint8_t control = *p++;
  // The low bits of the control octet give the frame kind: bit 0x01 clear is an information frame,
  // 01 a supervisory frame and 11 an unnumbered frame.
  const bool information = !(control & 0x01);
  const bool supervisory = (control & 0x03) == 0x01;
  if (information) {
    WriteBitLine(sink, control, 0xFE, "N(S): " + FieldDecimal(control, 0xFE));
    WriteBitLine(sink, control, 0x01, "I-Frame");
  } else if (control == 0x01 || control == 0x05 || control == 0x09) {
    WriteBitLine(sink, control, 0xFF,
                 control == 0x01 ? "RR (receive ready)" : control == 0x05 ? "RNR (receive not ready)" : "REJ (reject)");
  } else {
    // Supervisory codes other than 0x01, 0x05 and 0x09 also arrive here, for example 0x0D. They
    // match no named row and are shown as an invalid command.
    WriteBitLine(sink, control, 0xEF, ValueName(kUnnumberedNames, control));
    WriteBitLine(sink, control, 0x10, "P/F: " + FieldDecimal(control, 0x10));
  }
  const unsigned sapi = address >> 2;
  // Tested before the frame kind, so management contents are listed by their own layout whatever
  // the control octet was. The result is end, because the frame counts as used up even if the
  // action list stopped earlier.
  if (sapi == 63) {
    DecodeTeiManagement(sink, p, end);
    return end;
  }
  // The contents of other SAPIs are not interpreted; their listing ends with the first control
  // octet.
  if (sapi != 0) return p;
  // These two kinds have a second control octet, which holds N(R) in its upper seven bits. Control
  // octets 02 04 give N(S) = 1 and N(R) = 2 with the poll bit clear.
  if (information || supervisory) {
    if (p >= end) return p;
    const uint8_t second = *p++;
    WriteBitLine(sink, second, 0xFE, "N(R): " + FieldDecimal(second, 0xFE));
    WriteBitLine(sink, second, 0x01, (information ? "P: " : "P/F: ") + FieldDecimal(second, 0x01));
    // DecodeLayer3Bits returns null for an empty range, so an information frame without contents
    // must not reach it; the position is returned instead.
    if (information && p < end) return DecodeLayer3Bits(sink, p, end);
    return p;
  }
  // Only unnumbered frames are left, with both low bits set. Mask 0xEC drops these and the P/F
  // bit, so UI matches as 0x03 or 0x13, and FRMR below as 0x87 or 0x97: 0x97 & 0xEC = 0x84.
  if ((control & 0xEC) == 0x00) return p < end ? DecodeLayer3Bits(sink, p, end) : p;
  if ((control & 0xEC) == 0x84) return DecodeFrameReject(sink, p, end);
  // The remaining unnumbered frames, such as SABME, DISC or XID, have no contents listing, so
  // octets after the control octet are left to the caller.
  return p;
}

}  // namespace tracer
