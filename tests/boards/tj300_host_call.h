// The TJ300 card (board 0, terminal side) cabled to port 1 of a "Velmora
// Moor 2 NT" (board 1, network side) for the host calls.
#pragma once
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline const S0CallBoards kTj300ToHfcNt{
    {"--board", "Velmora Lisk", "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:1"},
    "--adapter 'Velmora Lisk' --network-adapter 'Velmora Moor 2 NT'"};

}  // namespace morvane::testing
