"""Loopback rendezvous server for the NAT-type and latency tests of a whole process.

Usage: fake_nat_server.py LOG. Listens on 127.0.0.1 on a pair of ports P - 1 and P, prints P once
both listen, and serves until it is killed. Every connection appends to LOG one line
"connect LISTEN_PORT" when it comes and, for each TestNatRequest read from it, one line
"nat LISTEN_PORT serial=N" before answering a TestNatResponse whose port is the client's own
source port (so two connections from one local address see one port). A connection that sends
nothing (a latency probe) leaves only its "connect" line.
"""
import socket
import sys
import threading

lock = threading.Lock()


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def read_varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def parse_fields(buf):
    i, out = 0, []
    while i < len(buf):
        tag, i = read_varint(buf, i)
        if tag & 7 == 2:
            n, i = read_varint(buf, i)
            out.append((tag >> 3, buf[i:i + n]))
            i += n
        elif tag & 7 == 0:
            v, i = read_varint(buf, i)
            out.append((tag >> 3, v))
        else:
            raise ValueError("unexpected wire type")
    return out


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_frame(conn):
    first = recv_exact(conn, 1)
    size = (first[0] & 3) + 1
    head = first + recv_exact(conn, size - 1)
    return recv_exact(conn, int.from_bytes(head, "little") >> 2)


def send_frame(conn, body):
    n = len(body)
    size = next(s for s in (1, 2, 3, 4) if n < 1 << (8 * s - 2))
    conn.sendall((n << 2 | (size - 1)).to_bytes(size, "little") + body)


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
            response = varint(1 << 3) + varint(conn.getpeername()[1])
            send_frame(conn, varint(21 << 3 | 2) + varint(len(response)) + response)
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
