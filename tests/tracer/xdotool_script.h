// Shell pieces shared by the tests that drive the trace viewer under its
// own X server with xdotool.
#pragma once

#include <string>
#include <vector>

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

// Runs the script $1 under an X server of its own. Xvfb picks a free
// display itself and names it on a descriptor once it accepts clients:
// `xvfb-run -a` guesses a number from the lock files instead, and two
// tests starting together can take the same one, leaving one program
// without a display. Exit 98 when the server never came up.
inline constexpr char kOwnXServer[] =
    "d=$(mktemp -d) || exit 98\n"
    "Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$d/display\" 2>\"$d/xvfb.err\" & x=$!\n"
    "for i in $(seq 600); do [ -s \"$d/display\" ] && break; kill -0 $x 2>/dev/null || break; sleep 0.1; done\n"
    "n=$(head -1 \"$d/display\")\n"
    "if [ -z \"$n\" ]; then echo 'Xvfb gave no display:' >&2; cat \"$d/xvfb.err\" >&2; kill $x 2>/dev/null; exit 98; fi\n"
    "DISPLAY=:$n sh \"$1\"; rc=$?\n"
    "kill $x 2>/dev/null; wait $x 2>/dev/null; rm -rf \"$d\"; exit $rc\n";

// The argument list that runs `script` under its own X server.
inline std::vector<std::string> UnderOwnX(const std::string& script) {
  return {"sh", "-c", kOwnXServer, "own-x", script};
}

}  // namespace tracer::testing
