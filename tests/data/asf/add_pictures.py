#!/usr/bin/env python3
"""Adds WM/Picture attributes (one per image given) and a WM/PartOfSet DWORD
to the Extended Content Description of an ASF file.
Usage: add_pictures.py IN IMAGE... OUT"""
import struct
import sys

ECD = bytes.fromhex("40A4D0D207E3D21197F000A0C95EA850")


def utf16z(s):
    return (s + "\0").encode("utf-16-le")


def attribute(name, vtype, value):
    n = utf16z(name)
    return struct.pack("<H", len(n)) + n + struct.pack("<HH", vtype, len(value)) + value


def picture(path):
    image = open(path, "rb").read()
    mime = "image/png" if image[:4] == b"\x89PNG" else "image/jpeg"
    value = struct.pack("<BI", 3, len(image)) + utf16z(mime) + utf16z("cover") + image
    return attribute("WM/Picture", 1, value)


src, images, dst = sys.argv[1], sys.argv[2:-1], sys.argv[-1]
d = bytearray(open(src, "rb").read())
hsize, hcount = struct.unpack_from("<QI", d, 16)
pos = 30
while pos < hsize:
    size = struct.unpack_from("<Q", d, pos + 16)[0]
    if d[pos:pos + 16] == ECD:
        break
    pos += size
else:
    sys.exit("no extended content description")
count = struct.unpack_from("<H", d, pos + 24)[0]
extra = b"".join(picture(p) for p in images) + attribute("WM/PartOfSet", 3, struct.pack("<I", 2))
body = d[pos + 26:pos + size] + extra
obj = d[pos:pos + 16] + struct.pack("<QH", 26 + len(body) - 0, count + len(images) + 1) + body
obj = obj[:16] + struct.pack("<Q", len(obj)) + obj[24:]
out = d[:pos] + obj + d[pos + size:]
struct.pack_into("<Q", out, 16, hsize + len(obj) - size)
open(dst, "wb").write(out)
