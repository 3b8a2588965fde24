#!/usr/bin/env python3
"""Clients that stall inside large request bodies: each opens a connection, sends a request head
that announces the whole of a file as its body, sends the first part of it and then nothing.

Usage: stall_clients.py HOST PORT TARGET FILE CLIENTS SENT_BYTES
Prints "sent" once every client has handed its part to the system, then "dropped N.N" (seconds
since then) once the server has closed every connection, or exits with status 1 after 300 s.
"""
import socket
import sys
import time


def main() -> None:
    host, port, target, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    clients, sent_bytes = int(sys.argv[5]), int(sys.argv[6])
    with open(path, "rb") as f:
        body = f.read()
    head = (
        f"POST {target} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode()
    part = body[: min(sent_bytes, len(body) - 1)]
    socks = []
    for _ in range(clients):
        s = socket.create_connection((host, port))
        s.sendall(head)
        socks.append(s)
    for s in socks:
        s.sendall(part)
    print("sent", flush=True)
    start = time.monotonic()
    for s in socks:
        s.settimeout(max(1.0, 300 - (time.monotonic() - start)))
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            print("a stalled connection was never closed", file=sys.stderr)
            sys.exit(1)
    print(f"dropped {time.monotonic() - start:.1f}", flush=True)


if __name__ == "__main__":
    main()
