#!/usr/bin/python3
"""An HTTP sink that reads a request body in 1 MiB pieces and throws it away.

A second measure of what one curl can send (beside nginx discarding the body, which reads in
4 KiB pieces): POST /upload with a Content-Length answers 200 once the whole body has been read.
Usage: sink.py PORT
"""
import socket
import sys
import threading

PIECE = 1024 * 1024


def serve(conn):
    with conn:
        conn.settimeout(120)
        buf = bytearray(PIECE)
        view = memoryview(buf)
        pending = b""
        for _ in range(100000):  # requests on one connection
            while b"\r\n\r\n" not in pending:
                n = conn.recv_into(view)
                if n == 0:
                    return
                pending += bytes(view[:n])
                if len(pending) > 65536 and b"\r\n\r\n" not in pending[:65536]:
                    return
            head, _, rest = pending.partition(b"\r\n\r\n")
            length = None
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length is None:
                conn.sendall(b"HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            left = length - len(rest)
            pending = rest[length:] if left < 0 else b""
            while left > 0:
                n = conn.recv_into(view, min(PIECE, left))
                if n == 0:
                    return
                left -= n
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
                         b"discarded\n")


def main():
    port = int(sys.argv[1])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(128)
    for _ in range(10_000_000):  # bench/run ends this server long before
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
