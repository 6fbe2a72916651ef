#!/usr/bin/env python3
"""Writes tests/data/sample.qcp: a small QCELP-13K file (RIFF/QLCM with fmt,
vrat and data chunks) of 4 seconds with varied rate bytes. No encoder writes
QCP here, so the packets are synthetic: rate bytes as a speech coder would
choose them and pseudo-random payload bytes."""
import random
import struct
import sys

SIZES = {0: 0, 1: 3, 2: 7, 3: 16, 4: 34}
GUID = bytes([0x41, 0x6D, 0x7F, 0x5E, 0x15, 0xB1, 0xD0, 0x11, 0xBA, 0x91, 0x00, 0x80, 0x5F, 0xB4, 0xB9, 0x7E])


def chunk(cid, body):
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack("<I", len(body)) + body + pad


def main(out):
    rnd = random.Random(1234)
    fmt = bytes([1, 0]) + GUID + struct.pack("<H", 2) + b"Qcelp 13K".ljust(80, b"\0")
    fmt += struct.pack("<HHHHHI", 14000, 35, 160, 8000, 16, 5)
    # rate map: {payload bytes, rate byte} per rate, largest first
    for rate in (4, 3, 2, 1, 0):
        fmt += bytes([SIZES[rate], rate])
    fmt += bytes(150 - len(fmt))
    packets = []
    for n in range(200):
        rate = rnd.choice([4, 4, 4, 4, 3, 3, 2, 1])
        packets.append(bytes([rate]) + bytes(rnd.randrange(256) for _ in range(SIZES[rate])))
    body = b"QLCM" + chunk(b"fmt ", fmt) + chunk(b"vrat", struct.pack("<II", 1, len(packets)))
    body += chunk(b"data", b"".join(packets))
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample.qcp")
