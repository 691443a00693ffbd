#!/usr/bin/env python3
"""Holds N change-notice streams open against one server for a while.

usage: followers.py HOST PORT PATH N SECONDS
Opens N connections to GET PATH (a database's events), reads whatever
arrives, and after SECONDS prints "<streams open> <change events seen>"
and closes them. Loopback only.
"""
import selectors
import socket
import sys
import time


def main():
    host, port, path, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    if host not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("followers.py: loopback only")
    sel = selectors.DefaultSelector()
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    events = 0
    open_streams = set()
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        for key, _ in sel.select(timeout=min(left, 0.5)):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
                continue
            if b"event: hello" in data:
                open_streams.add(key.fileobj.fileno())
            events += data.count(b"event: change")
    print(len(open_streams), events)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
