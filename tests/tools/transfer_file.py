#!/usr/bin/python3
"""Builds or opens a vault transfer file independently of the agent, with argon2-cffi and
cryptography.

  transfer_file.py seal PASSWORD SALT_HEX NONCE_HEX [MEMORY_KIB ITERATIONS PARALLELISM] < bundle > file
  transfer_file.py open PASSWORD < file > bundle
"""
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QFVTX"


def derive(password: bytes, salt: bytes, memory: int, iterations: int, parallelism: int) -> bytes:
    return hash_secret_raw(password, salt, time_cost=iterations, memory_cost=memory, parallelism=parallelism,
                           hash_len=32, type=Type.ID, version=19)


def seal(password: bytes, bundle: bytes, salt: bytes, nonce: bytes, memory=65536, iterations=3, parallelism=1) -> bytes:
    header = MAGIC + bytes([1]) + struct.pack("<III", memory, iterations, parallelism) + salt
    assert len(header) == 34 and len(nonce) == 12
    key = derive(password, salt, memory, iterations, parallelism)
    return header + nonce + AESGCM(key).encrypt(nonce, bundle, header)


def open_file(password: bytes, data: bytes) -> bytes:
    if len(data) < 46 or data[:5] != MAGIC or data[5] != 1:
        raise ValueError("not a transfer file")
    memory, iterations, parallelism = struct.unpack("<III", data[6:18])
    key = derive(password, data[18:34], memory, iterations, parallelism)
    return AESGCM(key).decrypt(data[34:46], data[46:], data[:34])


def main() -> None:
    mode, password = sys.argv[1], sys.argv[2].encode()
    data = sys.stdin.buffer.read()
    if mode == "seal":
        params = [int(v) for v in sys.argv[5:8]] or [65536, 3, 1]
        out = seal(password, data, bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), *params)
    else:
        out = open_file(password, data)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
