#!/usr/bin/env python3
"""A remote CAPI client of Tarnel, written apart from the server's code.

Usage: remote_client.py PORT CASE. Each case talks to a running Tarnel on
127.0.0.1:PORT (in front of a running driver host) and exits 0 when the
server answered as a remote client relies on, else prints why and exits 1.
"""
import socket
import struct
import sys
import time

BOUND = 30.0  # only a server that hangs gets near this


def frame(ftype, payload=b"", length=None):
    return struct.pack("<II", ftype, len(payload) if length is None else length) + payload


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk

    def read_frame(self):
        self._fill(8)
        ftype, length = struct.unpack("<II", self.buf[:8])
        self._fill(8 + length)
        payload = self.buf[8:8 + length]
        self.buf = self.buf[8 + length:]
        return ftype, payload

    def reply(self, ftype):
        """The next reply of `ftype`; NET_MESSAGE frames in between are kept."""
        while True:
            t, p = self.read_frame()
            if t == ftype:
                return p
            if t != 13:
                raise AssertionError("expected type %d, got %d" % (ftype, t))
            self.messages.append(p)

    messages = []

    def closed_by_server(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def register(c, b3_length=2048):
    c.send(frame(1, struct.pack("<IIII", 1024 + 7 * b3_length, 2, 7, b3_length)))
    info, appl = struct.unpack("<II", c.reply(1))
    return info, appl


def listen_req(appl, number=1, controller=1):
    body = struct.pack("<III", controller, 0, 0x1FFF03FF) + b"\x00\x00"
    msg = struct.pack("<HHBBH", 8 + len(body), appl, 0x05, 0x80, number) + body
    return frame(3, struct.pack("<I", 0) + msg)


def check(condition, why):
    if not condition:
        print("FAILED: " + why)
        sys.exit(1)


def case_register(port):
    c = Client(port)
    info, appl = register(c)
    check(info == 0 and appl != 0, "first register gives {0, id}, got {%#x, %d}" % (info, appl))
    info2, appl2 = register(c)
    check(info2 == 0x1001 and appl2 == 0, "second register gives 0x1001, got {%#x, %d}" % (info2, appl2))
    c.send(listen_req(appl))
    t, p = c.read_frame()
    check(t == 13, "LISTEN_REQ brings a type-13 frame, got type %d" % t)
    length, msg_appl, cmd, sub = struct.unpack("<HHBB", p[:6])
    check((cmd, sub) == (0x05, 0x81), "the message is LISTEN_CONF, got %02x/%02x" % (cmd, sub))
    check(msg_appl == appl and length == len(p), "LISTEN_CONF of our application, whole")
    c.send(frame(2))
    check(c.reply(2) == b"", "release answers an empty type-2 frame")
    c.send(frame(2))
    check(c.reply(2) == b"", "release without an application answers an empty type-2 frame")


def case_simple(port):
    c = Client(port)
    c.send(frame(8, b"ignored"))
    check(c.read_frame() == (8, struct.pack("<I", 0)), "type 8 answers {8, 4, 0}")
    c.send(frame(6, b"payload that is read and ignored"))
    t, p = c.read_frame()
    check(t == 6 and len(p) == 8, "type 6 answers the 8-byte version, got %d/%d" % (t, len(p)))
    check(struct.unpack("<HH", p[:4]) == (2, 0), "the version is CAPI 2.0")
    # Type 12 gets nothing: the next frame back answers the type 8 behind it.
    c.send(frame(12, b"abc") + frame(8))
    check(c.read_frame()[0] == 8, "type 12 gets no reply")
    c.send(frame(4))
    t, p = c.read_frame()
    check(t == 4 and len(p) > 5 and struct.unpack("<I", p[:4])[0] == 0 and p[-1] == 0,
          "type 4 answers info 0 and the manufacturer text")


def case_pieces(port):
    requests = [frame(8), frame(6, b"xy"), frame(13, b"from a client: skipped"), frame(8)]
    whole = Client(port)
    whole.send(b"".join(requests))  # several frames in one send
    expected = [whole.read_frame() for _ in range(3)]
    split = Client(port)
    for byte in b"".join(requests):  # every byte on its own
        split.send(bytes([byte]))
        time.sleep(0)
    got = [split.read_frame() for _ in range(3)]
    check(got == expected, "frames byte by byte answer as three in one send: %r / %r" % (got, expected))


def case_hostile(port):
    c = Client(port)
    c.send(frame(1, b"\x01\x02\x03"))
    check(c.reply(1) == b"\x00" * 8, "a register under 16 bytes answers 8 zero bytes")
    c.send(frame(1, struct.pack("<IIII", 1024, 2, 7, 0xFFFFFFFF)))
    check(struct.unpack("<II", c.reply(1)) == (0x1003, 0), "a B3 length beyond the block is refused with 0x1003")
    c.send(frame(1, struct.pack("<IIII", 1024, 2, 7, 8192 - 256 + 1)))
    check(struct.unpack("<II", c.reply(1)) == (0x1003, 0), "receive size one beyond the block is refused")
    # A put whose CAPI length disagrees with L reaches the driver, which
    # refuses it; the connection goes on.
    msg = struct.pack("<HHBBH", 200, 0, 0x05, 0x80, 1) + b"\x00" * 4
    c.send(frame(3, struct.pack("<I", 0) + msg) + frame(8))
    check(c.read_frame() == (8, struct.pack("<I", 0)), "after a short put the connection still answers")
    for length in (8193, 0x10000, 0xFFFFFFFF):
        h = Client(port)
        h.send(frame(3, b"", length=length) + b"\x00" * 64)
        check(h.closed_by_server(), "L = %#x closes the connection" % length)
    half = Client(port)
    half.send(b"\x08\x00\x00")  # a half header held open
    c.send(frame(8))
    check(c.read_frame()[0] == 8, "a half header on another connection holds up nobody")
    half.sock.close()


def case_loss(port):
    c = Client(port)
    info, appl = register(c)
    check(info == 0, "register")
    c.sock.close()
    # The next client's application may reuse the id only once the first
    # was released; the host accepts a new register either way.
    d = Client(port)
    info, appl2 = register(d)
    check(info == 0 and appl2 != 0, "a new client registers after another vanished")


CASES = {
    "register": case_register,
    "simple": case_simple,
    "pieces": case_pieces,
    "hostile": case_hostile,
    "loss": case_loss,
}

if __name__ == "__main__":
    try:
        CASES[sys.argv[2]](int(sys.argv[1]))
    except (EOFError, OSError, AssertionError, struct.error) as e:
        print("FAILED: %s" % e)
        sys.exit(1)
    sys.exit(0)
