"""One-connection rendezvous server that starts (or skips) the signed key exchange.

Usage: fake_rendezvous.py SCENARIO. Prints "<port> <server key in Base64>" once listening, serves
one client on 127.0.0.1, then exits. After a completed exchange it opens one sealed frame from the
client and answers with a sealed frame "<reply length>:<reply version>:<client body in hex>".

The "proxy..." scenarios run the "v1" exchange and then take the client's sealed frame as a
TcpProxyRequest: "proxy" answers a TcpProxyResponse (status 200) whose body is the request as JSON
(method, path, headers as [name, value] pairs, body); "proxy_500" answers status 500 with the body
"proxied error page"; "proxy_error" answers with the error "upstream refused"; "proxy_other" answers
a TestNatResponse; "proxy_garbage" a frame that is no message; "proxy_close" closes without an
answer; "proxy_silent" never answers.
"""
import json
import base64
import hashlib
import socket
import struct
import sys

import nacl.bindings as nb
import nacl.public
import nacl.signing


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def key_exchange(keys, version, signed_params=b""):
    body = b"".join(field_bytes(1, k) for k in keys)
    if version:
        body += field_varint(2, version)
    if signed_params:
        body += field_bytes(3, signed_params)
    return field_bytes(25, body)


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


def send_frame(conn, body):
    n = len(body)
    for size in (1, 2, 3, 4):
        if n < 1 << (8 * size - 2):
            conn.sendall((n << 2 | (size - 1)).to_bytes(size, "little") + body)
            return
    raise ValueError("frame too long")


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


def nonce(counter):
    return struct.pack("<Q", counter) + bytes(16)


def ephemeral(top_bit):
    # X25519 keys never have the top bit set and the curve ignores it; a server sets it to demand
    # signed parameters.
    sk = nacl.public.PrivateKey.generate()
    pk = bytes(sk.public_key)
    if top_bit:
        pk = pk[:31] + bytes([pk[31] | 0x80])
    return sk, pk


def params(sign, public_key, version, label=b"vemq-params"):
    return sign(label + field_bytes(1, public_key) + field_varint(2, version) + field_bytes(9, b"ignored"))


def proxy_answer(scenario, frame):
    request = dict(parse_fields(frame))[27]
    fields = parse_fields(request)
    seen = {"method": "", "path": "", "headers": [], "body": ""}
    for number, value in fields:
        if number == 1:
            seen["method"] = value.decode()
        elif number == 2:
            seen["path"] = value.decode()
        elif number == 3:
            entry = dict(parse_fields(value))
            seen["headers"].append([entry.get(1, b"").decode(), entry.get(2, b"").decode()])
        elif number == 4:
            seen["body"] = value.decode("latin-1")
    if scenario == "proxy":
        return field_bytes(28, field_varint(1, 200) + field_bytes(3, json.dumps(seen).encode()))
    if scenario == "proxy_500":
        return field_bytes(28, field_varint(1, 500) + field_bytes(3, b"proxied error page"))
    if scenario == "proxy_error":
        return field_bytes(28, field_varint(1, 502) + field_bytes(4, b"upstream refused"))
    if scenario == "proxy_other":
        return field_bytes(21, b"")
    if scenario == "proxy_garbage":
        return b"\xff\xff\xff"
    return None


def main():
    scenario = sys.argv[1]
    server = nacl.signing.SigningKey.generate()
    other = nacl.signing.SigningKey.generate()

    def sign(data):
        return bytes(server.sign(data))

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)  # a client that never comes ends the run
    print(listener.getsockname()[1], base64.b64encode(bytes(server.verify_key)).decode(), flush=True)
    conn, _ = listener.accept()

    proxy = scenario.startswith("proxy")
    if proxy:
        scenario, proxy = "v1", scenario
    version = {"v0": 0, "v1": 1, "v5": 5, "params_version": 2}.get(scenario, 1)
    sk, pk = ephemeral(top_bit=scenario in ("v1", "topbit_no_params"))
    first = {
        "v0": lambda: key_exchange([sign(pk)], 0),
        "v1": lambda: key_exchange([sign(pk)], 1, params(sign, pk, 1)),
        "v5": lambda: key_exchange([sign(pk)], 5, params(sign, pk, 5)),
        "nat": lambda: field_bytes(21, b""),
        "two_keys": lambda: key_exchange([sign(pk), sign(pk)], 1),
        "bad_signature": lambda: key_exchange([bytes(other.sign(pk))], 1),
        "short_key": lambda: key_exchange([sign(pk[:31])], 1),
        "topbit_no_params": lambda: key_exchange([sign(pk)], 1),
        "params_foreign": lambda: key_exchange([sign(pk)], 1, bytes(other.sign(b"vemq-params" + field_bytes(1, pk)))),
        "params_label": lambda: key_exchange([sign(pk)], 1, params(sign, pk, 1, b"vemq-param!")),
        "params_version": lambda: key_exchange([sign(pk)], 2, params(sign, pk, 1)),
        "params_key": lambda: key_exchange([sign(pk)], 1, params(sign, bytes(32), 1)),
        # 2^32 + 1: its low 32 bits would match the version
        "params_overflow": lambda: key_exchange(
            [sign(pk)], 1, sign(b"vemq-params" + field_bytes(1, pk) + field_varint(2, 2**32 + 1))
        ),
    }.get(scenario)
    if first is None:  # "silent": say nothing until the client gives up
        conn.recv(1)
        return
    send_frame(conn, first())
    if scenario == "nat":
        body = recv_frame(conn)
        send_frame(conn, b"plain:" + body.hex().encode())
        return
    try:
        reply = recv_frame(conn)
    except EOFError:
        return  # the client refused the exchange
    arm = dict(parse_fields(reply))[25]
    fields = parse_fields(arm)
    keys = [v for f, v in fields if f == 1]
    reply_version = dict(fields).get(2, 0)
    client_pk, sealed = keys
    sym = nb.crypto_box_open(sealed, bytes(24), client_pk, bytes(sk))
    if reply_version == 0:
        recv_key = send_key = sym
    else:
        def derive(direction):
            data = (b"vemq-spl" + bytes([direction]) + struct.pack("<II", version, reply_version) +
                    client_pk + pk)
            return hashlib.blake2b(data, key=sym, digest_size=32).digest()
        recv_key, send_key = derive(1), derive(2)
    body = nb.crypto_secretbox_open(recv_frame(conn), nonce(1), recv_key)
    if proxy:
        answer = proxy_answer(proxy, body)
        if answer is None:
            if proxy == "proxy_silent":
                conn.recv(1)
            return
        send_frame(conn, nb.crypto_secretbox(answer, nonce(1), send_key))
        return
    answer = b"%d:%d:%s" % (len(reply), reply_version, body.hex().encode())
    send_frame(conn, nb.crypto_secretbox(answer, nonce(1), send_key))


if __name__ == "__main__":
    main()
