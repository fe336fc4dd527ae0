#!/usr/bin/python3
"""A Wayland socket in front of the compositor's that hides some of its
globals, so that a client meets a desktop without those protocols (as on
GNOME, which offers ordinary clients no data control and no virtual
keyboard) while everything else is the real compositor's.

    wayland_filter.py --upstream <socket> --listen <socket> --hide iface[,iface...]

Every byte and file descriptor is passed through unchanged, except the
registry's announcements (wl_registry.global, and global_remove) of the
hidden interfaces. Its socket appears, and it prints "ready", once it listens.
"""
import argparse
import array
import os
import signal
import socket
import struct
import sys
import threading

MAX_FDS = 28  # libwayland's limit per message
CMSG_LEN = socket.CMSG_SPACE(MAX_FDS * 4)


def recv(sock):
    data, anc, _, _ = sock.recvmsg(65536, CMSG_LEN)
    fds = []
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            a = array.array("i")
            a.frombytes(payload[: len(payload) - (len(payload) % a.itemsize)])
            fds.extend(a)
    return data, fds


def send(sock, data, fds):
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds).tobytes())] if fds else []
    sent = sock.sendmsg([data], anc)
    for fd in fds:
        os.close(fd)
    if sent < len(data):
        sock.sendall(data[sent:])


def messages(buf):
    """Splits whole messages off the front: (list of (object, opcode, bytes), rest)."""
    out = []
    at = 0
    while len(buf) - at >= 8:
        obj, word = struct.unpack_from("=II", buf, at)
        size = word >> 16
        if size < 8 or len(buf) - at < size:
            break
        out.append((obj, word & 0xFFFF, buf[at:at + size]))
        at += size
    return out, buf[at:]


class Link:
    def __init__(self, client, upstream, hidden):
        self.client, self.upstream, self.hidden = client, upstream, hidden
        self.registries = set()
        self.hidden_names = set()
        self.lock = threading.Lock()

    def run(self):
        threading.Thread(target=self.pump, args=(self.client, self.upstream, self.requests), daemon=True).start()
        self.pump(self.upstream, self.client, self.events)

    def close(self):
        for s in (self.client, self.upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def pump(self, src, dst, keep):
        buf = b""
        pending = []
        try:
            while True:
                data, fds = recv(src)
                if not data and not fds:
                    break
                pending.extend(fds)
                msgs, buf = messages(buf + data)
                out = b"".join(m for o, op, m in msgs if keep(o, op, m))
                if out:
                    send(dst, out, pending)
                    pending = []
        except OSError:
            pass
        self.close()

    def requests(self, obj, opcode, msg):
        # wl_display.get_registry(new_id)
        if obj == 1 and opcode == 1 and len(msg) >= 12:
            with self.lock:
                self.registries.add(struct.unpack_from("=I", msg, 8)[0])
        return True

    def events(self, obj, opcode, msg):
        with self.lock:
            if obj == 1 and opcode == 1 and len(msg) >= 12:  # wl_display.delete_id
                self.registries.discard(struct.unpack_from("=I", msg, 8)[0])
                return True
            if obj not in self.registries:
                return True
            if opcode == 0 and len(msg) >= 16:  # global(name, interface, version)
                name, length = struct.unpack_from("=II", msg, 8)
                interface = msg[16:16 + max(length - 1, 0)].decode("utf-8", "replace")
                if interface in self.hidden:
                    self.hidden_names.add(name)
                    return False
            if opcode == 1 and len(msg) >= 12:  # global_remove(name)
                return struct.unpack_from("=I", msg, 8)[0] not in self.hidden_names
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--hide", required=True)
    args = parser.parse_args()
    hidden = set(filter(None, args.hide.split(",")))
    try:
        os.unlink(args.listen)
    except FileNotFoundError:
        pass
    # The socket's name appears only once it listens: bound under another
    # name and renamed, so that a client that sees the file can connect.
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    binding = args.listen + ".binding"
    try:
        os.unlink(binding)
    except FileNotFoundError:
        pass
    server.bind(binding)
    server.listen(16)
    os.rename(binding, args.listen)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("ready", flush=True)
    while True:
        client, _ = server.accept()
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(args.upstream)
        except OSError:
            client.close()
            continue
        threading.Thread(target=Link(client, upstream, hidden).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
