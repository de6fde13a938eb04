#!/usr/bin/python3
"""Asks the teacher's Epoptes daemon what its own window would ask, over the same unix socket.

  epoptes_query.py clients                  one connected client handle per line
  epoptes_query.py command HANDLE COMMAND   runs COMMAND (a client-functions call) on that
                                            client, its output raw on stdout

The socket's folder is open only to root and the group epoptes, so running this as an account
proves that account's membership. The daemon speaks AMP: boxes of (2-byte length, key,
2-byte length, value) pairs ended by an empty key.
"""
import os
import socket
import struct
import sys

SOCKET = "/run/epoptes/epoptes.socket"


def encode_box(box):
    out = b""
    for key, value in box.items():
        out += struct.pack(">H", len(key)) + key + struct.pack(">H", len(value)) + value
    return out + b"\0\0"


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.buffer = b""
        self.asked = 0

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the daemon closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _box(self):
        box = {}
        while True:
            (n,) = struct.unpack(">H", self._read(2))
            if n == 0:
                return box
            key = self._read(n)
            (m,) = struct.unpack(">H", self._read(2))
            box[key] = self._read(m)

    def call(self, name, arguments=None):
        self.asked += 1
        tag = str(self.asked).encode()
        box = {b"_ask": tag, b"_command": name.encode()}
        box.update(arguments or {})
        self.sock.sendall(encode_box(box))
        while True:
            reply = self._box()
            # The daemon also tells us of clients coming and going; those need no answer here.
            if reply.get(b"_answer") == tag:
                return reply
            if reply.get(b"_error") == tag:
                raise SystemExit("daemon error: %r" % reply)


def list_of_unicode(value):
    items = []
    while value:
        (n,) = struct.unpack(">H", value[:2])
        items.append(value[2 : 2 + n].decode())
        value = value[2 + n :]
    return items


def main(argv):
    connection = Connection(SOCKET)
    if argv[1:] == ["clients"]:
        for handle in list_of_unicode(connection.call("EnumerateClients")[b"handles"]):
            print(handle)
        return 0
    if len(argv) == 4 and argv[1] == "command":
        reply = connection.call("ClientCommand", {b"handle": argv[2].encode(), b"command": argv[3].encode()})
        # Long answers come as a file under /run/epoptes instead of inline.
        filename = reply.get(b"filename", b"").decode()
        if filename:
            with open(filename, "rb") as f:
                data = f.read()
            os.unlink(filename)
        else:
            data = reply.get(b"result", b"")
        sys.stdout.buffer.write(data)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
