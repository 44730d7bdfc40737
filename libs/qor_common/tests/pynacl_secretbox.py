#!/usr/bin/env python3
"""Independent implementation of the sealed-text forms, driven by password_security_test.

Usage:
  pynacl_secretbox.py check                 exit 0 when PyNaCl is importable, 3 otherwise
  pynacl_secretbox.py open KEYHEX TEXT      print the opened text of a "00"/"01" sealed text
  pynacl_secretbox.py seal KEYHEX PLAIN     print "00" + Base64(0x01 | nonce | box)
  pynacl_secretbox.py seal-old KEYHEX PLAIN print "00" + Base64(box under the zero nonce)
The key is the 32-byte machine key in hex; texts are passed hex-encoded (UTF-8 bytes) so that any
byte survives the command line.
"""
import base64
import sys

try:
    import nacl.secret
    import nacl.utils
except ImportError:
    sys.exit(3)


def main(argv):
    if argv[1] == "check":
        return 0
    key = bytes.fromhex(argv[2])
    arg = bytes.fromhex(argv[3])
    box = nacl.secret.SecretBox(key)
    if argv[1] == "open":
        text = arg.decode()
        if text[:2] not in ("00", "01"):
            return 2
        raw = base64.b64decode(text[2:], validate=True)
        if len(raw) < 41 or raw[0] != 1:
            return 2
        plain = box.decrypt(raw[25:], raw[1:25])
    elif argv[1] == "seal":
        nonce = nacl.utils.random(24)
        sealed = box.encrypt(arg, nonce)
        plain = b"00" + base64.b64encode(b"\x01" + nonce + sealed.ciphertext)
    elif argv[1] == "seal-old":
        sealed = box.encrypt(arg, bytes(24))
        plain = b"00" + base64.b64encode(sealed.ciphertext)
    else:
        return 2
    sys.stdout.write(plain.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
