#!/usr/bin/env python3
"""Replaces the Simple Index object of an ASF file by an Index object (what
other encoders write) holding the same packets for the video stream and a
second, bogus column for the audio stream. Usage: to_index_object.py IN OUT"""
import struct
import sys

SIMPLE_INDEX = bytes.fromhex("90080033B1E5CF1189F400A0C90349CB")
INDEX = bytes.fromhex("D329E2D6DA35D1119034 00A0C90349BE".replace(" ", ""))
FILE_PROPS = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")

src, dst = sys.argv[1], sys.argv[2]
d = open(src, "rb").read()
fp = d.find(FILE_PROPS)
packet_size = struct.unpack_from("<I", d, fp + 24 + 16 + 8 * 6 + 4 + 4)[0]
pos = struct.unpack_from("<Q", d, 16)[0]
out = bytearray(d[:pos])
while pos + 24 <= len(d):
    size = struct.unpack_from("<Q", d, pos + 16)[0]
    obj = d[pos:pos + size]
    if obj[:16] == SIMPLE_INDEX:
        interval = struct.unpack_from("<Q", obj, 40)[0] // 10000
        count = struct.unpack_from("<I", obj, 52)[0]
        packets = [struct.unpack_from("<I", obj, 56 + 6 * i)[0] for i in range(count)]
        body = struct.pack("<IHI", interval, 2, 1) + struct.pack("<HHHH", 1, 3, 2, 1)
        body += struct.pack("<IQQ", count, 0, 0)
        body += b"".join(struct.pack("<II", p * packet_size, 0xFFFFFFF0) for p in packets)
        obj = INDEX + struct.pack("<Q", 24 + len(body)) + body
    out += obj
    pos += size
open(dst, "wb").write(out)
