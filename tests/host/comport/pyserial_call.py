#!/usr/bin/python3
"""A call between two virtual COM ports driven by pyserial, as a serial
program of its own would: ATI0, COM2 answering at its second ring, text
both ways, "+++" between pauses and ATO, then ATH with NO CARRIER at the
peer. Prints what went wrong and exits 1, or exits 0."""
import sys
import time

import serial

START = time.monotonic()


def fail(what, seen):
    print("FAILED: %s; seen %r" % (what, seen))
    sys.exit(1)


def expect(port, what, seconds=10):
    seen = b""
    print("%.1f s: awaiting %r on %s" % (time.monotonic() - START, what, port.port[-4:]))
    until = time.monotonic() + seconds
    while what not in seen:
        if time.monotonic() > until:
            fail("no %r on %s after %.1f s" % (what, port.port, time.monotonic() - START), seen)
        seen += port.read(port.in_waiting or 1)
    return seen


def command(port, text, answer=b"OK"):
    port.write(text.encode() + b"\r")
    return expect(port, answer)


def main(first, second):
    com1 = serial.Serial(first, 9600, timeout=0.05)
    com2 = serial.Serial(second, 9600, timeout=0.05)
    seen = command(com1, "ATI0")
    if not seen.startswith(b"ATI0\r"):
        fail("ATI0 not echoed", seen)
    command(com2, "ATE0S34=2S0=2")
    command(com1, "ATE0S34=1")
    com1.write(b"ATD1234\r")
    seen = expect(com2, b"CONNECT", 15)
    if seen.count(b"RING") != 2:
        fail("COM2 did not ring twice", seen)
    expect(com1, b"CONNECT", 5)
    time.sleep(0.6)
    com1.reset_input_buffer()
    com2.reset_input_buffer()

    com1.write(b"hello from COM1")
    com2.write(b"hello from COM2")
    expect(com2, b"hello from COM1")
    expect(com1, b"hello from COM2")

    time.sleep(1.2)
    com1.write(b"+++")
    seen = expect(com1, b"OK", 5)
    if seen != b"\r\nOK\r\n":
        fail("the escape said more than OK", seen)
    command(com1, "ATO", b"CONNECT")
    com1.write(b"back online")
    expect(com2, b"back online")

    time.sleep(1.2)
    com1.write(b"+++")
    expect(com1, b"OK", 5)
    command(com1, "ATH")
    # OK first; NO CARRIER when the call is gone, and only then does the
    # modem take commands again.
    expect(com1, b"NO CARRIER")
    expect(com2, b"NO CARRIER")
    command(com1, "AT")
    com1.close()
    com2.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
