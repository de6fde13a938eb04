#!/usr/bin/python3
"""A listening VNC viewer of the test's own, as the Epoptes window starts one for watching a pupil:
it waits on PORT for the pupil's reverse connection (x11vnc -connect_or_exit TEACHER:PORT), asks
for the whole screen in raw encoding, takes updates until none comes for a few seconds, and writes
the frame to OUT as a binary PPM, then hangs up.

  rfb_listen.py PORT OUT [SECONDS]

RFB 3.3, 3.7 and 3.8 with security None (x11vnc -nopw); the pixel format is set to 32 bits
little-endian true colour, so each pixel arrives as B, G, R, padding.
"""
import os
import socket
import struct
import sys
import time

CURSOR = -239  # the Cursor pseudo-encoding
QUIET = 3  # seconds without an update after which the frame counts as settled


def main(argv):
    port, out = int(argv[1]), argv[2]
    wait = float(argv[3]) if len(argv) > 3 else 120
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", port))
    listener.listen(1)
    listener.settimeout(wait)
    conn, peer = listener.accept()
    listener.close()
    conn.settimeout(60)
    buffer = bytearray()

    def recv(n):
        while len(buffer) < n:
            chunk = conn.recv(max(65536, n - len(buffer)))
            if not chunk:
                raise SystemExit("the VNC server hung up")
            buffer.extend(chunk)
        data = bytes(buffer[:n])
        del buffer[:n]
        return data

    version = recv(12)
    if not version.startswith(b"RFB 003."):
        raise SystemExit("not an RFB server: %r" % version)
    minor = min(int(version[8:11]), 8)
    conn.sendall(b"RFB 003.%03d\n" % minor)
    if minor >= 7:
        types = recv(recv(1)[0])
        if 1 not in types:
            raise SystemExit("no security type None offered: %r" % types)
        conn.sendall(b"\x01")
        if minor == 8 and struct.unpack(">I", recv(4))[0] != 0:
            raise SystemExit("security handshake failed")
    elif struct.unpack(">I", recv(4))[0] != 1:
        raise SystemExit("the server wants a password")
    conn.sendall(b"\x01")  # shared
    width, height = struct.unpack(">HH", recv(4))
    recv(16)
    recv(struct.unpack(">I", recv(4))[0])

    conn.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
    # Raw, and the cursor as a shape of its own so it is not painted into the frame (the pupil's
    # screenshot has none either).
    conn.sendall(struct.pack(">BxHii", 2, 2, 0, CURSOR))
    conn.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))

    frame = bytearray(width * height * 3)
    painted = bytearray(width * height)
    left = width * height
    # x11vnc fills its copy of the screen by polling: after the first whole frame, take its
    # updates until it has nothing more to send for a while.
    settle_until = None
    while True:
        if left == 0:
            if settle_until is None:
                settle_until = time.monotonic() + 30
                conn.settimeout(QUIET)
            if time.monotonic() > settle_until:
                break
        try:
            kind = recv(1)[0]
        except socket.timeout:
            if left == 0:
                break
            raise
        if kind == 0:
            (count,) = struct.unpack(">xH", recv(3))
            for _ in range(count):
                x, y, w, h, encoding = struct.unpack(">HHHHi", recv(12))
                if encoding == CURSOR:
                    recv(w * h * 4 + (w + 7) // 8 * h)
                    continue
                if encoding != 0:
                    raise SystemExit("unexpected encoding %d" % encoding)
                pixels = recv(w * h * 4)
                for row in range(h):
                    line = pixels[row * w * 4:(row + 1) * w * 4]
                    at = (y + row) * width + x
                    rgb = bytearray(w * 3)
                    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                    frame[at * 3:(at + w) * 3] = rgb
                    left -= w - painted[at:at + w].count(1)
                    painted[at:at + w] = b"\x01" * w
            conn.sendall(struct.pack(">BBHHHH", 3, 1 if left == 0 else 0, 0, 0, width, height))
        elif kind == 1:
            _, count = struct.unpack(">xHH", recv(5))
            recv(count * 6)
        elif kind == 2:
            pass
        elif kind == 3:
            recv(struct.unpack(">3xI", recv(7))[0])
        else:
            raise SystemExit("unexpected message %d" % kind)
    conn.close()
    with open(out + ".part", "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(frame))
    os.rename(out + ".part", out)
    print("%s:%d sent a %dx%d frame" % (peer[0], peer[1], width, height))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
