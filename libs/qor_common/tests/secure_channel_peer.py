#!/usr/bin/python3
"""Independent reference for sealed frames and the directional key derivation (PyNaCl).

Reads commands from stdin, one per line, hex arguments; prints one result line per command:
  derive KEY CLIENT_PK SERVER_PK SERVER_VERSION CLIENT_VERSION -> "DIR1 DIR2"
  seal KEY COUNTER BODY                                         -> sealed body
  open KEY COUNTER SEALED                                       -> body, or "ERR"
"""
import struct
import sys

import nacl.exceptions
import nacl.hash
import nacl.encoding
import nacl.secret


def nonce(counter):
    return struct.pack("<Q", counter) + bytes(16)


def derive(key, cpk, spk, sver, cver, direction):
    data = b"vemq-spl" + bytes([direction]) + struct.pack("<II", sver, cver) + cpk + spk
    return nacl.hash.blake2b(data, digest_size=32, key=key, encoder=nacl.encoding.RawEncoder)


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        cmd = parts[0]
        if cmd == "derive":
            key, cpk, spk = (bytes.fromhex(p) for p in parts[1:4])
            sver, cver = int(parts[4]), int(parts[5])
            print(derive(key, cpk, spk, sver, cver, 1).hex(), derive(key, cpk, spk, sver, cver, 2).hex())
        elif cmd == "seal":
            box = nacl.secret.SecretBox(bytes.fromhex(parts[1]))
            body = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
            print(box.encrypt(body, nonce(int(parts[2]))).ciphertext.hex())
        elif cmd == "open":
            box = nacl.secret.SecretBox(bytes.fromhex(parts[1]))
            try:
                print(box.decrypt(bytes.fromhex(parts[3]), nonce(int(parts[2]))).hex() or "-")
            except nacl.exceptions.CryptoError:
                print("ERR")
        else:
            print("?")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
