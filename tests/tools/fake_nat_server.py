"""Loopback rendezvous server for the NAT-type and latency tests of a whole process.

Usage: fake_nat_server.py LOG. Listens on 127.0.0.1 on a pair of ports P - 1 and P, prints P once
both listen, and serves until it is killed. Every connection appends to LOG one line
"connect LISTEN_PORT" when it comes and, for each TestNatRequest read from it, one line
"nat LISTEN_PORT serial=N" before answering a TestNatResponse whose port is the client's own
source port (so two connections from one local address see one port). A connection that sends
nothing (a latency probe) leaves only its "connect" line.
"""
import os
import socket
import sys
import threading

# The rendezvous wire helpers are those of the key-exchange fake beside the library tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from fake_rendezvous import field_bytes, field_varint, parse_fields, recv_frame, send_frame  # noqa: E402

lock = threading.Lock()


def note(path, line):
    with lock:
        with open(path, "a") as f:
            f.write(line + "\n")


def serve(conn, listen_port, log):
    note(log, "connect %d" % listen_port)
    try:
        while True:
            fields = dict(parse_fields(recv_frame(conn)))
            if 20 not in fields:
                continue
            serial = dict(parse_fields(fields[20])).get(1, 0)
            note(log, "nat %d serial=%d" % (listen_port, serial))
            send_frame(conn, field_bytes(21, field_varint(1, conn.getpeername()[1])))
    except (EOFError, OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def accept_loop(listener, log):
    port = listener.getsockname()[1]
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, port, log), daemon=True).start()


def bind_pair():
    for _ in range(200):
        high = socket.socket()
        high.bind(("127.0.0.1", 0))
        port = high.getsockname()[1]
        low = socket.socket()
        try:
            low.bind(("127.0.0.1", port - 1))
        except OSError:
            high.close()
            low.close()
            continue
        return low, high
    raise SystemExit("no free pair of ports")


def main():
    log = sys.argv[1]
    low, high = bind_pair()
    for s in (low, high):
        s.listen(8)
        threading.Thread(target=accept_loop, args=(s, log), daemon=True).start()
    print(high.getsockname()[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
