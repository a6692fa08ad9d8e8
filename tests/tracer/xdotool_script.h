// Shell pieces shared by the tests that drive the trace viewer under its
// own X server with xdotool.
#pragma once

namespace tracer::testing {

// `window NAME`: the first visible window of that name, once it is there.
// xdotool's search fails at once when a window it walks past is destroyed
// meanwhile (BadWindow, as a closing dialog goes), so it is asked again
// until the window is there or a minute has passed; empty then.
inline constexpr char kWindowFunction[] =
    "window() {\n"
    "  for i in $(seq 600); do\n"
    "    v=$(xdotool search --onlyvisible --name \"^$1\\$\" 2>/dev/null | head -1)\n"
    "    [ -n \"$v\" ] && { echo $v; return 0; }; sleep 0.1\n"
    "  done\n"
    "}\n";

}  // namespace tracer::testing
