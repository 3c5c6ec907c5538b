#!/usr/bin/env python3
"""Attacks the real server one way after another and checks after each that it still
answers /robots.txt within a second and keeps its memory.

    attack.py BINARY    (MYSQL_HOST, _PORT, _USER, _PASSWORD name the MariaDB to use)
"""
import os
import socket
import sys
import threading
import time

from harness import Server, expect_alive

MAX_RSS_MB = int(os.environ.get("VORKEL_HOSTILE_MAX_RSS_MB", "200"))


def read_status(s, timeout=5):
    s.settimeout(timeout)
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0


def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        while s.recv(65536):
            pass
        return True
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        return True


def oversized_fields(server):
    big = "a" * 70000
    for name, header in (("value", "Accept-Language: " + big), ("name", big + ": 1")):
        s = server.connect()
        s.sendall(("GET / HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % header).encode())
        status = read_status(s)
        assert status == 431, "oversized header %s: status %d" % (name, status)
        s.close()


def unfinished_big_bodies(server):
    held = []
    # Declared far over the limit: refused at once.
    for _ in range(16):
        s = server.connect()
        s.sendall(b"POST /api/locale/switch HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n")
        held.append(s)
    for s in held:
        assert read_status(s) == 413, "60 MiB body was not refused"
    # Under the limit but never finished: held until the body deadline.
    chunk = b"x" * (1 << 19)
    for _ in range(16):
        s = server.connect()
        s.sendall(b"POST /api/locale/switch HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n")
        s.sendall(chunk)
        held.append(s)
    time.sleep(0.5)
    expect_alive(server, "unfinished bodies (held)", MAX_RSS_MB)
    for s in held:
        s.close()


def slow_body_and_slow_reader(server):
    stop = threading.Event()

    def trickle(s):
        try:
            s.sendall(b"POST /api/locale/switch HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
            while not stop.is_set():
                s.sendall(b"x")
                stop.wait(0.5)
        except OSError:
            pass

    writers = [server.connect() for _ in range(50)]
    threads = [threading.Thread(target=trickle, args=(s,)) for s in writers]
    for t in threads:
        t.start()
    # Readers that ask for a large file over and over and never read.
    readers = []
    for _ in range(20):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n" * 4)
        readers.append(s)
    time.sleep(2)
    expect_alive(server, "slow body and slow reader", MAX_RSS_MB)
    stop.set()
    for t in threads:
        t.join()
    for s in writers + readers:
        s.close()


def bad_transfer_encodings(server):
    for coding in ("gzip", "xchunked", "chunked, identity"):
        s = server.connect()
        s.sendall(("POST /api/locale/switch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n"
                   "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n" % coding).encode())
        status = read_status(s)
        assert status == 400, "Transfer-Encoding %r: status %d" % (coding, status)
        assert closed_within(s, 5), "Transfer-Encoding %r: connection left open" % coding
        s.close()


def many_keepalive_connections(server):
    conns = []
    for i in range(2000):
        s = server.connect()
        s.sendall(b"GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        conns.append(s)
        if i % 200 == 199:
            for c in conns[-200:]:
                assert read_status(c) == 200, "keep-alive connection %d got no answer" % i
    expect_alive(server, "2000 keep-alive connections", MAX_RSS_MB)
    for s in conns:
        s.close()


def header_slowloris(server):
    conns = [server.connect() for _ in range(300)]
    for s in conns:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    for _ in range(4):
        for s in conns:
            try:
                s.sendall(b"X-a: b\r\n")
            except OSError:
                pass
        time.sleep(0.5)
    expect_alive(server, "header slowloris", MAX_RSS_MB)
    for s in conns:
        s.close()


def main():
    db = {k: os.environ[k] for k in ("MYSQL_HOST", "MYSQL_PORT", "MYSQL_USER", "MYSQL_PASSWORD")}
    server = Server(sys.argv[1], db)
    try:
        expect_alive(server, "start", MAX_RSS_MB)
        for attack in (oversized_fields, unfinished_big_bodies, slow_body_and_slow_reader,
                       bad_transfer_encodings, many_keepalive_connections, header_slowloris):
            attack(server)
            expect_alive(server, attack.__name__, MAX_RSS_MB)
    except Exception:
        print(server.log_tail(), file=sys.stderr)
        raise
    finally:
        server.close()
    print("hostile: attacks passed")


if __name__ == "__main__":
    main()
