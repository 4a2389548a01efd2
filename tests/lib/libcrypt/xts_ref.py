#!/usr/bin/env python3
"""Reference XTS-AES over 512-byte data units for the cipher tests.

usage: xts_ref.py MODE KEYHEX FIRST_UNIT < plain > cipher

MODE "xts": KEYHEX is 64 bytes (data key, then tweak key); the library's own
XTS mode is used, one data unit at a time.
MODE "onekey": KEYHEX is one 32-byte key used as both data and tweak key. The
library refuses equal key halves in XTS mode, so the units are computed from
its AES-ECB with the IEEE 1619 formula.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512


def xts_library(key, unit, data):
    enc = Cipher(algorithms.AES(key), modes.XTS(unit.to_bytes(16, "little"))).encryptor()
    return enc.update(data) + enc.finalize()


def mul_x(t):
    n = int.from_bytes(t, "little") << 1
    if n >> 128:
        n = (n & ((1 << 128) - 1)) ^ 0x87
    return n.to_bytes(16, "little")


def xts_one_key(key, unit, data):
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    t = ecb.update(unit.to_bytes(8, "little") + bytes(8))
    out = bytearray()
    for j in range(0, len(data), 16):
        p = bytes(a ^ b for a, b in zip(data[j:j + 16], t))
        c = ecb.update(p)
        out += bytes(a ^ b for a, b in zip(c, t))
        t = mul_x(t)
    return bytes(out)


def main():
    mode, key, unit = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3], 0)
    data = sys.stdin.buffer.read()
    fn = xts_library if mode == "xts" else xts_one_key
    out = bytearray()
    for at in range(0, len(data), UNIT):
        out += fn(key, unit, data[at:at + UNIT])
        unit += 1
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
