/*
 * Turns numeric CAPI values into text for display, from constant tables of two shapes. Sparse
 * codes sit in key and text rows closed by an end row, which LookupText scans. Small dense values
 * index plain name arrays directly; the Cip, B2 and B3 accessors read theirs through one
 * bounds-checked helper that gives an empty string when the value is too large. The tables hold
 * only constants, so they need no setup call and can be read from other static initialisers.
 * Position carries meaning in MessageTable and in the name arrays, while the info tables are
 * matched by key alone.
 */
#include "tracer/capitables.h"

namespace tracer {

// The scan is linear and takes the rows as they stand, so a table need not be sorted; MessageTable
// is not, with 0x0009 standing after 0x0302 and before 0x0203. The table argument may point into
// the middle of a table, as MessageRows() does: 0xF002 finds its category text from MessageTable
// but gives nullptr from MessageRows(), because the seven category rows lie before the start. It
// must not be null, and an end row must follow it. The returned pointer is the row's own literal,
// which lives as long as the program and is not the caller's to free.
const char* LookupText(uint16_t key, const TextRow* table) {
  // The end row is the only bound, as the function is given no length; a table without one would
  // be read past its end. The loop tests for it before comparing, so asking for 0xFFFF finds
  // nothing, even though the end row carries exactly that key. It follows that no real row can use
  // 0xFFFF: such a row would cut off the rows behind it. Where a key stands twice the earlier row
  // wins, the same choice the capture store makes when it maps keys to filter bits.
  for (const TextRow* row = table; row->key != kTableEnd; ++row)
    if (row->key == key) return row->text;
  // A null result means that no row has the key, and callers must test for it before using it as a
  // string. The gaps in the tables make this an ordinary outcome: Capi20InfoTexts goes from 0x3483
  // to 0x3486, so 0x3484 ends up here. The name accessors at the end of this file behave
  // differently and give an empty string for an unknown value, so code that switches between the
  // two kinds of lookup has to change its test too.
  return nullptr;
}

// The row order is the order of the filter list and the bit number of each
// row in the capture store's filter mask: rows are only ever appended.
const TextRow MessageTable[kMessageTableRows + 1] = {
    {0xF002, "CAPI Statusmeldungen\n"},
    {0xF003, "Datenpakete D-Kanal\n"},
    {0xF004, "Datenpakete B-Kanal\n"},
    {0xF005, "Konstruktoren/Destruktoren\n"},
    {0xF006, "Diverse Meldungen\n"},
    {0xF007, "Speicherverwaltung\n"},
    {0xF008, "Interne Nachrichten\n"},
    // CAPI 1.1
    {0x0002, "CONNECT_REQ"
              "\nController           %B"
              "\nB-Channel            %B"
              "\nInfomask             %D"
              "\nService              %B"
              "\nService-Add          %B"
              "\nEAZ                  %e"
              "\nDestination Address  %1"},
    {0x0102, "CONNECT_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0202, "CONNECT_IND"
              "\nPLCI                 %W"
              "\nController           %B"
              "\nService              %B"
              "\nService-Add          %B"
              "\nEAZ                  %e"
              "\nCaller address       %1"},
    {0x0302, "CONNECT_RESP"
              "\nPLCI                 %W"
              "\nReject               %c"},
    {0x0009, "CONNECT_INFO_REQ"
              "\nPLCI                 %W"
              "\nDestination address  %1"},
    {0x0109, "CONNECT_INFO_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0203, "CONNECT_ACTIVE_IND"
              "\nPLCI                 %W"
              "\nConnected address    %1"},
    {0x0303, "CONNECT_ACTIVE_RESP"
              "\nPLCI                 %W"},
    {0x0004, "DISCONNECT_REQ"
              "\nPLCI                 %W"
              "\nCause                %c"},
    {0x0104, "DISCONNECT_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0204, "DISCONNECT_IND"
              "\nPLCI                 %W"
              "\nReason               %i"},
    {0x0304, "DISCONNECT_RESP"
              "\nPLCI                 %W"},
    {0x0005, "LISTEN_REQ"
              "\nController           %B"
              "\nInfomask             %D"
              "\nEAZ Mask             %W"
              "\nSI Mask              %W"},
    {0x0105, "LISTEN_CONF"
              "\nController           %B"
              "\nInfo                 %i"},
    {0x0006, "GET_PARAMS_REQ"
              "\nPLCI                 %W"},
    {0x0106, "GET_PARAMS_CONF"
              "\nPLCI                 %W"
              "\nController           %B"
              "\nB-Channel            %B"
              "\nInfo                 %i"
              "\nB3-Link-Count        %B"
              "\nService              %B"
              "\nService-Add          %B"
              "\nEAZ                  %B"
              "\nConnected address    %1"},
    {0x0007, "INFO_REQ"
              "\nPLCI                 %W"
              "\nInfomask             %D"},
    {0x0107, "INFO_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0207, "INFO_IND"
              "\nPLCI                 %W"
              "\nInfonumber           %W"
              "\nInfoelement          %S"},
    {0x0307, "INFO_RESP"
              "\nPLCI                 %W"},
    {0x0008, "DATA_REQ"
              "\nPLCI                 %W"
              "\nUserdata             %S"},
    {0x0108, "DATA_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0208, "DATA_IND"
              "\nPLCI                 %W"
              "\nUserdata             %S"},
    {0x0308, "DATA_RESP"
              "\nPLCI                 %W"},
    {0x0040, "SELECT_B2_PROT_REQ"
              "\nPLCI                 %W"
              "\nB2 protocol          %2"
              "\nDLPD                 %S"},
    {0x0140, "SELECT_B2_PROT_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0080, "SELECT_B3_PROT_REQ"
              "\nPLCI                 %W"
              "\nB3 protocol          %3"
              "\nNCPD                 %S"},
    {0x0180, "SELECT_B3_PROT_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0081, "LISTEN_B3_REQ"
              "\nPLCI                 %W"},
    {0x0181, "LISTEN_B3_CONF"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0082, "CONNECT_B3_REQ"
              "\nPLCI                 %W"
              "\nNCPI                 %S"},
    {0x0182, "CONNECT_B3_CONF"
              "\nPLCI                 %W"
              "\nNCCI                 %W"
              "\nInfo                 %i"},
    {0x0282, "CONNECT_B3_IND"
              "\nNCCI                 %W"
              "\nPLCI                 %W"
              "\nNCPI                 %S"},
    {0x0382, "CONNECT_B3_RESP"
              "\nNCCI                 %W"
              "\nReject               %B"
              "\nNCPI                 %S"},
    {0x0283, "CONNECT_B3_ACT_IND"
              "\nNCCI                 %W"
              "\nNCPI                 %S"},
    {0x0383, "CONNECT_B3_ACT_RESP"
              "\nNCCI                 %W"},
    {0x0084, "DISCONNECT_B3_REQ"
              "\nNCCI                 %W"
              "\nNCPI                 %S"},
    {0x0184, "DISCONNECT_B3_CONF"
              "\nNCCI                 %W"
              "\nInfo                 %i"},
    {0x0284, "DISCONNECT_B3_IND"
              "\nNCCI                 %W"
              "\nReason               %i"
              "\nNCPI                 %S"},
    {0x0384, "DISCONNECT_B3_RESP"
              "\nNCCI                 %W"},
    {0x0085, "GET_B3_PARAMS_REQ"
              "\nNCCI                 %W"},
    {0x0185, "GET_B3_PARAMS_CONF"
              "\nNCCI                 %W"
              "\nPLCI                 %W"
              "\nInfo                 %i"},
    {0x0086, "DATA_B3_REQ"
              "\nNCCI                 %W"
              "\nLength               %W"
              "\nData                 %D"
              "\nNumber               %B"
              "\nFlags                %f"},
    {0x0186, "DATA_B3_CONF"
              "\nNCCI                 %W"
              "\nNumber               %B"
              "\nInfo                 %i"},
    {0x0286, "DATA_B3_IND"
              "\nNCCI                 %W"
              "\nLength               %W"
              "\nData                 %D"
              "\nNumber               %B"
              "\nFlags                %f"},
    {0x0386, "DATA_B3_RESP"
              "\nNCCI                 %W"
              "\nNumber               %B"},
    {0x0001, "RESET_B3_REQ"
              "\nNCCI                 %W"},
    {0x0101, "RESET_B3_CONF"
              "\nNCCI                 %W"
              "\nInfo                 %i"},
    {0x0201, "RESET_B3_IND"
              "\nNCCI                 %W"},
    {0x0301, "RESET_B3_RESP"
              "\nNCCI                 %W"},
    {0x00FF, "MANUFACTURER_REQ" "\n"},
    {0x01FF, "MANUFACTURER_CONF" "\n"},
    {0x02FF, "MANUFACTURER_IND" "\n"},
    {0x03FF, "MANUFACTURER_RESP" "\n"},
    // CAPI 2.0
    {0x8001, "ALERT_REQ"
              "\nPLCI                      %D"
              "\nAdditional info           %S"},
    {0x8101, "ALERT_CONF"
              "\nPLCI                      %D"
              "\nInfo                      %i"},
    {0x8002, "CONNECT_REQ"
              "\nController                %D"
              "\nCIP Value                 %c"
              "\nCalled party number       %1"
              "\nCalling party number      %1"
              "\nCalled party subaddress   %S"
              "\nCalling party subaddress  %S"
              "\nB protocol                %b"
              "\nBC                        %5"
              "\nLLC                       %6"
              "\nHLC                       %7"
              "\nAdditional info           %S"},
    {0x8102, "CONNECT_CONF"
              "\nPLCI                      %D"
              "\nInfo                      %i"},
    {0x8202, "CONNECT_IND"
              "\nPLCI                      %D"
              "\nCIP Value                 %c"
              "\nCalled party number       %1"
              "\nCalling party number      %1"
              "\nCalled party subaddress   %S"
              "\nCalling party subaddress  %S"
              "\nBC                        %5"
              "\nLLC                       %6"
              "\nHLC                       %7"
              "\nAdditional info           %S"
              "\nRedirected number         %1"},
    {0x8302, "CONNECT_RESP"
              "\nPLCI                      %D"
              "\nReject                    %r"
              "\nB protocol                %b"
              "\nConnected number          %1"
              "\nConnected subaddress      %S"
              "\nLLC                       %6"
              "\nAdditional info           %S"},
    {0x8203, "CONNECT_ACT_IND"
              "\nPLCI                      %D"
              "\nConnected number          %1"
              "\nConnected subaddress      %S"
              "\nLLC                       %6"},
    {0x8303, "CONNECT_ACT_RESP"
              "\nPLCI                      %D"},
    {0x8283, "CONNECT_B3_ACT_IND"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8383, "CONNECT_B3_ACT_RESP"
              "\nNCCI                      %D"},
    {0x8082, "CONNECT_B3_REQ"
              "\nPLCI                      %D"
              "\nNCPI                      %S"},
    {0x8182, "CONNECT_B3_CONF"
              "\nNCCI                      %D"
              "\nInfo                      %i"},
    {0x8282, "CONNECT_B3_IND"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8382, "CONNECT_B3_RESP"
              "\nNCCI                      %D"
              "\nReject                    %r"
              "\nNCPI                      %S"},
    {0x8288, "CONNECT_B3_T90_ACT_IND"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8388, "CONNECT_B3_T90_ACT_RESP"
              "\nNCCI                      %D"},
    {0x8086, "DATA_B3_REQ"
              "\nNCCI                      %D"
              "\nData                      %D"
              "\nLength                    %W"
              "\nHandle                    %W"
              "\nFlags                     %f"
              "\nData64                    %Q"},
    {0x8186, "DATA_B3_CONF"
              "\nNCCI                      %D"
              "\nHandle                    %W"
              "\nInfo                      %i"},
    {0x8286, "DATA_B3_IND"
              "\nNCCI                      %D"
              "\nData                      %D"
              "\nLength                    %W"
              "\nHandle                    %W"
              "\nFlags                     %f"
              "\nData64                    %Q"},
    {0x8386, "DATA_B3_RESP"
              "\nNCCI                      %D"
              "\nHandle                    %W"},
    {0x8084, "DISCONNECT_B3_REQ"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8184, "DISCONNECT_B3_CONF"
              "\nNCCI                      %D"
              "\nInfo                      %i"},
    {0x8284, "DISCONNECT_B3_IND"
              "\nNCCI                      %D"
              "\nReason                    %i"
              "\nNCPI                      %S"},
    {0x8384, "DISCONNECT_B3_RESP"
              "\nNCCI                      %D"},
    {0x8004, "DISCONNECT_REQ"
              "\nPLCI                      %D"
              "\nAdditional info           %S"},
    {0x8104, "DISCONNECT_CONF"
              "\nPLCI                      %D"
              "\nInfo                      %i"},
    {0x8204, "DISCONNECT_IND"
              "\nPLCI                      %D"
              "\nReason                    %i"},
    {0x8304, "DISCONNECT_RESP"
              "\nPLCI                      %D"
              "\nAdditional info           %S"},
    {0x8080, "FACILITY_REQ"
              "\nController/PLCI/NCCI      %D"
              "\nSelector                  %W"
              "\nParameter                 %S"},
    {0x8180, "FACILITY_CONF"
              "\nController/PLCI/NCCI      %D"
              "\nInfo                      %i"
              "\nSelector                  %W"
              "\nParameter                 %S"},
    {0x8280, "FACILITY_IND"
              "\nController/PLCI/NCCI      %D"
              "\nSelector                  %W"
              "\nParameter                 %S"},
    {0x8380, "FACILITY_RESP"
              "\nController/PLCI/NCCI      %D"
              "\nSelector                  %W"
              "\nParameter                 %S"},
    {0x8008, "INFO_REQ"
              "\nController/PLCI           %D"
              "\nCalled party number       %1"
              "\nAdditional info           %S"},
    {0x8108, "INFO_CONF"
              "\nPLCI                      %D"
              "\nInfo                      %i"},
    {0x8208, "INFO_IND"
              "\nController/PLCI           %D"
              "\nInfo number               %W"
              "\nInfo element              %S"},
    {0x8308, "INFO_RESP"
              "\nController/PLCI           %D"},
    {0x8005, "LISTEN_REQ"
              "\nController                %D"
              "\nInfomask                  %D"
              "\nCIP mask                  %D"
              "\nCIP mask 2                %D"
              "\nCalling party number      %1"
              "\nCalling party subaddress  %S"},
    {0x8105, "LISTEN_CONF"
              "\nController                %D"
              "\nInfo                      %i"},
    {0x80FF, "MANUFACTURER_REQ" "\n"},
    {0x81FF, "MANUFACTURER_CONF" "\n"},
    {0x82FF, "MANUFACTURER_IND" "\n"},
    {0x83FF, "MANUFACTURER_RESP" "\n"},
    {0x8087, "RESET_B3_REQ"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8187, "RESET_B3_CONF"
              "\nNCCI                      %D"
              "\nInfo                      %i"},
    {0x8287, "RESET_B3_IND"
              "\nNCCI                      %D"
              "\nNCPI                      %S"},
    {0x8387, "RESET_B3_RESP"
              "\nNCCI                      %D"},
    {0x8041, "SELECT_B_PROT_REQ"
              "\nPLCI                      %D"
              "\nB protocol                %b"},
    {0x8141, "SELECT_B_PROT_CONF"
              "\nPLCI                      %D"
              "\nInfo                      %i"},
    {kTableEnd, nullptr},
};

// These codes have to be looked up in the table of the message's own CAPI version, since the two
// versions use some of the same numbers for different things: 0x2002 is "illegal PLCI" here and
// "illegal Controller/PLCI/NCCI" in Capi20InfoTexts, and 0x3491 is "Requested facility not
// subscribed" here but "User busy" there. A text does not lead back to one code, as 0x34B3 and
// 0x34BB both read "User busy". Zero is a normal key with a row of its own. The header declares
// the array without a length, so users elsewhere rely on the end row, and new rows must go before
// it.
const TextRow Capi11InfoTexts[] = {
    {0x0000, "no error"},
    {0x2001, "illegal Controller"},
    {0x2002, "illegal PLCI"},
    {0x2003, "illegal NCCI"},
    {0x2004, "illegal message parameter coding"},
    {0x3101, "illegal B channel coding"},
    {0x3102, "illegal info mask coding"},
    {0x3103, "illegal EAZ mask coding"},
    {0x3104, "illegal SI mask coding"},
    {0x3105, "illegal B2 protocol coding"},
    {0x3106, "illegal B2 protocol parameter coding"},
    {0x3107, "illegal B3 protocol coding"},
    {0x3108, "illegal B3 protocol parameter coding"},
    {0x3109, "illegal NCPI coding"},
    {0x310A, "illegal flags coding"},
    {0x3201, "Controller error"},
    {0x3202, "Multiple LISTEN-REQs"},
    {0x3203, "Function not supported"},
    {0x3204, "PLCI not active"},
    {0x3205, "NCCI not active"},
    {0x3206, "B2 protocol not supported"},
    {0x3207, "B2 protocol selection not possible in this state"},
    {0x3208, "B3 protocol not supported"},
    {0x3209, "B3 protocol selection not possible in this state"},
    {0x320A, "B2 protocol parameter not supported"},
    {0x320B, "B3 protocol parameter not supported"},
    {0x320C, "NCPI not supported"},
    {0x320D, "data length not supported"},
    {0x3301, "protocol error D channel layer 1"},
    {0x3302, "protocol error D channel layer 2"},
    {0x3303, "protocol error B channel layer 1"},
    {0x3304, "protocol error B channel layer 2"},
    {0x3305, "connection aborted D channel layer 1"},
    {0x3306, "connection aborted D channel layer 2"},
    {0x3307, "connection aborted D channel layer 3"},
    {0x3308, "connection aborted B channel layer 1"},
    {0x3309, "connection aborted B channel layer 2"},
    {0x330A, "connection aborted B channel layer 3"},
    {0x330B, "connection reestablished B channel layer 2"},
    {0x330C, "connection reestablished B channel layer 3"},
    {0x3480, "Normal call clearing"},
    {0x3481, "Invalid call reference value"},
    {0x3483, "Bearer service not implemented"},
    {0x3487, "Call identity does not exist"},
    {0x3488, "Call identity in use"},
    {0x348A, "No channel available"},
    {0x3490, "Requested facility not implemented"},
    {0x3491, "Requested facility not subscribed"},
    {0x34A0, "Outgoing calls barred"},
    {0x34A1, "User access busy"},
    {0x34A2, "CUG comparison negative"},
    {0x34A3, "Non existent CUG"},
    {0x34A5, "SPV communication not available"},
    {0x34B3, "User busy"},
    {0x34B5, "Destination not obtainable"},
    {0x34B8, "Number changed"},
    {0x34B9, "Out of order"},
    {0x34BA, "No user responding"},
    {0x34BB, "User busy"},
    {0x34BD, "Incoming calls barred"},
    {0x34BE, "Call rejected"},
    {0x34D9, "Network congestion"},
    {0x34DA, "Remote user initiated"},
    {0x34F0, "Local procedure error"},
    {0x34F1, "Remote procedure error"},
    {0x34F2, "Remote user suspended"},
    {0x34F3, "Remote user resumed"},
    {0x34FF, "User info discarded locally"},
    {kTableEnd, nullptr},
};

// The 0x34xx rows are the network causes, 0x3480 + the cause value.
const TextRow Capi20InfoTexts[] = {
    {0x0000, "no error"},
    {0x0001, "NCPI not supported by current protocol, ignored"},
    {0x0002, "flags not supported by current protocol, ignored"},
    {0x0003, "alert already sent by another application"},
    {0x2001, "message not supported in current state"},
    {0x2002, "illegal Controller/PLCI/NCCI"},
    {0x2003, "out of PLCI"},
    {0x2004, "out of NCCI"},
    {0x2005, "out of LISTEN"},
    {0x2006, "out of FAX resources"},
    {0x2007, "illegal message parameter coding"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP value unknown"},
    {0x300A, "flags not supported"},
    {0x300B, "facility not supported"},
    {0x300C, "data length not supported by current protocol"},
    {0x300D, "reset procedure not supported by current protocol"},
    {0x300E, "TEI assignment failed"},
    {0x3301, "protocol error layer 1"},
    {0x3302, "protocol error layer 2"},
    {0x3303, "protocol error layer 3"},
    {0x3311, "connecting not successful (remote station is no fax G3 machine)"},
    {0x3312, "connecting not successful (training error)"},
    {0x3313, "disconnected before transfer"},
    {0x3314, "disconnected during transfer (remote abort)"},
    {0x3315, "disconnected during transfer (remote procedure error)"},
    {0x3316, "disconnected during transfer (local tx data underrun)"},
    {0x3317, "disconnected during transfer (local rx data overflow)"},
    {0x3318, "disconnected during transfer (local abort)"},
    {0x3319, "illegal parameter coding"},
    {0x3480, "Normal call clearing"},
    {0x3481, "Unassigned number"},
    {0x3482, "No route to specified transit network"},
    {0x3483, "No route to destination"},
    {0x3486, "Channel unacceptable"},
    {0x3487, "Call awarded and being delivered in an established channel"},
    {0x3490, "Normal call clearing"},
    {0x3491, "User busy"},
    {0x3492, "No user responding"},
    {0x3493, "No answer from user (user alerted)"},
    {0x3495, "Call rejected"},
    {0x3496, "Number changed"},
    {0x349A, "Non-selected user clearing"},
    {0x349B, "Destination out of order"},
    {0x349C, "Invalid number format"},
    {0x349D, "Facility rejected"},
    {0x349E, "Response to STATUS ENQUIRY"},
    {0x349F, "Normal, unspecified"},
    {0x34A2, "No circuit/channel available"},
    {0x34A6, "Network out of order"},
    {0x34A9, "Temporary failure"},
    {0x34AA, "Switching equipment congestion"},
    {0x34AB, "Access information discarded"},
    {0x34AC, "Requested circuit/channel not available"},
    {0x34AF, "Resources unavailable, unspecified"},
    {0x34B1, "Quality of service unavailable"},
    {0x34B2, "Requested facility not subscribed"},
    {0x34B9, "Bearer capability not authorized"},
    {0x34BA, "Bearer capability not presently available"},
    {0x34BF, "Service or option not available, unspecified"},
    {0x34C1, "Bearer capability not implemented"},
    {0x34C2, "Channel type not implemented"},
    {0x34C5, "Requested facility not implemented"},
    {0x34C6, "Only restricted digital information bearer capability is available"},
    {0x34CF, "Service or option not implemented, unspecified"},
    {0x34D1, "Invalid call reference value"},
    {0x34D2, "Identified channel does not exist"},
    {0x34D3, "A suspended call exists, but this call identity does not"},
    {0x34D4, "Call identity in use"},
    {0x34D5, "No call suspended"},
    {0x34D6, "Call having the requested call identity has been cleared"},
    {0x34D8, "Incompatible destination"},
    {0x34DB, "Invalid transit network selection"},
    {0x34DF, "Invalid message, unspecified"},
    {0x34E0, "Mandatory information element is missing"},
    {0x34E1, "Message type non-existent or not implemented"},
    {0x34E2, "Message not compatible with call state or message type non-existent or not implemented"},
    {0x34E3, "Information element non-existent or not implemented"},
    {0x34E4, "Invalid information element contents"},
    {0x34E5, "Message not compatible with call state"},
    {0x34E6, "Recovery on timer expiry"},
    {0x34EF, "Protocol error, unspecified"},
    {0x34FF, "Interworking, unspecified"},
    {0x3500, "normal end of connection"},
    {0x3501, "carrier lost"},
    {0x3502, "error on negotiation"},
    {0x3503, "no answer to protocol request"},
    {0x3504, "modem on the other side only works in sync. mode"},
    {0x3505, "framing fails"},
    {0x3506, "protocol negotiation fails"},
    {0x3507, "other modem sends wrong protocol request"},
    {0x3508, "sync information missing"},
    {0x3509, "normal end of connection from the other modem"},
    {0x350A, "no answer from the other modem"},
    {0x350B, "protocol error"},
    {0x350C, "error on compression"},
    {0x350D, "no connect"},
    {0x350E, "no fallback of protocol allowed"},
    {0x350F, "no modem or fax on requested number"},
    {0x3510, "handshake error"},
    {kTableEnd, nullptr},
};

// The index is the CIP value itself, so each string has to keep its place. The empty strings stand
// for 0 and for 10 to 15, and without them the second group would not begin at 16: dropping one
// would make 16 read "Facsimile Group 2/3" instead of "Telephony". The compiler rejects too many
// strings for kCipNames but accepts too few; a missing one leaves a null pointer in the last slot,
// which CipName would hand out as it is. Adding a name for 29 therefore means raising kCipNames in
// the header together with the new string.
const char* const CipNames[kCipNames] = {
    "",
    "Speech",
    "unrestricted digital information",
    "restricted digital information",
    "3.1 kHz audio",
    "7 kHz audio",
    "video",
    "packet mode",
    "56 kBit/s rate adaptation",
    "unrestricted digital information with tones/announcements",
    "",
    "",
    "",
    "",
    "",
    "",
    "Telephony",
    "Facsimile Group 2/3",
    "Facsimile Group 4 Class 1",
    "Teletex service basic and mixed mode and facsimile service Group 4 Classes II and III",
    "Teletex service basic and processable mode",
    "Teletex service basic mode",
    "International interworking for Videotex",
    "Telex",
    "Message Handling Systems according to X.400",
    "OSI application according to X.200",
    "7 kHz Telephony",
    "Video Telephony, first connection",
    "Video Telephony, second connection",
};

// The index is the reject value, from 0 for accepting the call to 8 for "destination out of
// order"; 2 to 8 all reject it and differ in the reason given. Unlike the other three name arrays
// this one has no accessor here, so code that indexes it must compare the value with kRejectNames
// first: 9 is already outside the array. Zero has a real text, not an empty placeholder, so a zero
// parameter reads as "accept call". Order and kRejectNames must change together, as with CipNames.
const char* const RejectNames[kRejectNames] = {
    "accept call",
    "ignore call",
    "reject call (normal call clearing)",
    "reject call (user busy)",
    "reject call (requested circuit/channel not available)",
    "reject call (facility rejected)",
    "reject call (channel unacceptable)",
    "reject call (incompatible destination)",
    "reject call (destination out of order)",
};

// The index is the B2 protocol number in the CAPI 1.1 numbering, the parameter that
// SELECT_B2_PROT_REQ marks with %2. It starts at 1 for X.75 SLP, and the empty string fills slot 0
// so that the others land on their numbers: 3 gives "Bittransparent". CAPI 2.0 numbers its B2
// protocols differently, with X.75 SLP as 0, so a value from a CAPI 2.0 message does not fit this
// list unchanged. The last valid index is 5.
const char* const B2ProtocolNames[kB2ProtocolNames] = {
    "", "X.75 SLP", "Transparent HDLC", "Bittransparent", "SNA-SDLC", "X.25 BTX",
};

// B3 numbers are a separate series from the B2 ones and must go to this array: 1 is "T.70 NL" here
// but "X.75 SLP" in B2ProtocolNames. Slot 0 is again a blank so that numbering begins at 1, which
// makes 4 the "Transparent" entry and the last one. In CAPI 2.0 the transparent B3 protocol is 0,
// so the two versions cannot share an index here either. SELECT_B3_PROT_REQ marks this parameter
// with %3.
const char* const B3ProtocolNames[kB3ProtocolNames] = {
    "", "T.70 NL", "ISO 8208", "T.90 Appendix II", "Transparent",
};

// The mark shows which way a message goes: v from the application down to CAPI (request,
// response), ^ back up from CAPI (confirmation, indication). The index is the high byte of the
// command word with its top bit removed, which makes both versions agree: CONNECT_IND is 0x0202 in
// CAPI 1.1 and 0x8202 in CAPI 2.0, and 0x02 and 0x82 both reduce to 2, the second ^. Seven bits
// reach up to 127, so a caller must first make sure that the index is below 4. These are four
// single characters without a closing zero, not a string.
const char DirectionMarks[4] = {'v', '^', '^', 'v'};

namespace {
// N is deduced from the array argument, so the bound is the declared length of that very array and
// cannot drift from it when a list grows. This works only because the parameter is a reference to
// an array: a plain pointer would have lost its length, and passing one does not compile. The
// unnamed namespace keeps the helper local to this file; other files go through the three
// functions below.
template <size_t N>
const char* NameOrEmpty(const char* const (&names)[N], unsigned value) {
  // An index equal to N is already out, so for CipNames 28 gives the last text and 29 gives the
  // empty string. The argument is unsigned, which makes the one comparison enough: a caller's -1
  // arrives as a very large number and ends up empty as well. An empty result does not tell an
  // unknown value from a placeholder slot, since 0, 12 and 29 all look alike for CipNames. The
  // result is non-null as long as each slot of the array has a string.
  return value < N ? names[value] : "";
}
}  // namespace

// For example 4 gives "3.1 kHz audio" and 16 gives "Telephony". The argument must be a CIP value
// and not a CIP mask as LISTEN_REQ carries it: there the 3.1 kHz audio service is bit 4, that is
// 0x10, and passing that number here would read "Telephony".
const char* CipName(unsigned value) { return NameOrEmpty(CipNames, value); }
// Takes the number as CAPI 1.1 counts it. Both 0 and 6 give the empty string, but by different
// routes: 0 through its blank slot and 6 through the bounds check. A caller that prints the result
// needs no null test.
const char* B2ProtocolName(unsigned value) { return NameOrEmpty(B2ProtocolNames, value); }
// The valid range is one shorter than for B2: 5 is "X.25 BTX" there but past the end here, and
// gives the empty string. Both functions take a plain unsigned, so the compiler cannot notice a B2
// number passed to this one; 2 would come back as "ISO 8208" instead of "Transparent HDLC".
const char* B3ProtocolName(unsigned value) { return NameOrEmpty(B3ProtocolNames, value); }

}  // namespace tracer
